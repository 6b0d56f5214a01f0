#!/bin/sh
# The wheels of `make wheels` as a user gets them: each installed by pip from
# the wheel alone (binary packages only) into a fresh environment whose PATH
# has no C or C++ compiler, then the golden-hash tests and a small fit run
# there. The x86-64 wheel goes into a new venv; the aarch64 wheel into a
# Debian arm64 root run by qemu-user, as bench/arm_end_to_end.py makes one
# (debootstrap's first stage, whose packages are unpacked here, so nothing
# runs under emulation but the tests; the root has no compiler at all). The
# fit's hashes must equal the development build's on both.
# The x86-64 wheel's extension is also loaded in a Debian bullseye root
# (glibc 2.31) by its own Python. The roots are kept under build/ and reused. Debian's debootstrap and
# qemu-user are installed when missing and apt can (as root); without them
# the aarch64 half skips, or fails when OSTREL_REQUIRE_PLATFORMS or CI is set.
# Make passes PYTHON (the development venv's interpreter).
set -u
cd "$(dirname "$0")/.."
repo=$PWD
PYTHON=${PYTHON:-$repo/.venv/bin/python}
work=$repo/build/wheel-test
mirror=http://deb.debian.org/debian
required=0
case "${OSTREL_REQUIRE_PLATFORMS:-}" in "" | 0) ;; *) required=1 ;; esac
case "${CI:-}" in "" | 0 | false) ;; *) required=1 ;; esac
failed=""
fail() { echo "== wheel test ($1): FAILED, $2"; failed="$failed $1"; }

# NumPy, SciPy, scikit-learn and their own needs at the development venv's
# versions, so that both sides compute with the same libraries.
pins=$("$PYTHON" -c "from importlib.metadata import version as v
print(' '.join(f'{p}=={v(p)}' for p in ('numpy', 'scipy', 'scikit-learn', 'threadpoolctl', 'joblib', 'pytest')))")
expected_version=$("$PYTHON" -c "import tomllib; print(tomllib.load(open('pyproject.toml', 'rb'))['project']['version'])")

# A PATH of one folder, the environment's own; no compiler may be found on it.
no_compiler() {
    for tool in cc c++ gcc g++ clang clang++ x86_64-linux-gnu-gcc aarch64-linux-gnu-gcc zig; do
        if PATH=$1 command -v "$tool" >/dev/null 2>&1; then echo "$tool is on $1"; return 1; fi
    done
}

# The tests and the fit, copied out of the checkout so that nothing but the
# installed package can be imported.
copy_tests() {
    rm -rf "$1"; mkdir -p "$1"
    cp tests/test_golden.py tests/conftest.py tests/wheel_fit.py "$1/"
}

# same NAME FILE: the fit's hashes in FILE against the development build's.
same() {
    if ! grep -q "^version $expected_version\$" "$2"; then
        fail "$1" "the installed package's __version__ is not pyproject's $expected_version"
    elif ! diff "$work/dev.fit" "$2" >/dev/null; then
        fail "$1" "the fit's hashes differ from the development build's"; diff "$work/dev.fit" "$2"
    else
        echo "== wheel test ($1): the fit has the development build's bytes ($(sed -n 's/^embedding //p' "$2" | cut -c1-16))"
    fi
}

missing=""
command -v debootstrap >/dev/null 2>&1 || missing="$missing debootstrap"
command -v qemu-aarch64 >/dev/null 2>&1 || missing="$missing qemu-user"
if [ -n "$missing" ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "installing Debian packages:$missing"
    timeout 900 sh -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
        --no-install-recommends$missing" >/dev/null 2>&1 || echo "apt-get could not install:$missing"
fi

# debian_root ROOT ARCH SUITE PROGRAM: a Debian root with PROGRAM (its
# package's name is the program's), made once by debootstrap's first stage,
# whose packages are then unpacked here: nothing runs under emulation.
debian_root() {
    [ -x "$1$4" ] && return 0
    rm -rf "$1"
    echo "making the $3 $2 root (once; kept in ${1#"$repo"/})"
    if debootstrap --arch="$2" --foreign --variant=minbase --include="${4##*/}" "$3" "$1" "$mirror" \
        >"$work/debootstrap-$3.log" 2>&1; then
        for deb in "$1"/var/cache/apt/archives/*.deb; do dpkg-deb -x "$deb" "$1"; done
    fi
    [ -x "$1$4" ] && return 0
    tail -5 "$work/debootstrap-$3.log"
    rm -rf "$1"
    return 1
}

mkdir -p "$work"
"$PYTHON" tests/wheel_fit.py >"$work/dev.fit" ||
    fail dev "the development build's fit (the checkout must be installed into $PYTHON's venv, as make test does)"

# x86-64: a new venv from the base interpreter, PATH its bin folder alone.
start=$(date +%s)
wheel=$(ls build/wheels/corvane_ostrel-*manylinux*_x86_64.whl 2>/dev/null | head -1)
if [ -z "$wheel" ]; then
    fail x86_64 "no wheel in build/wheels (make wheels)"
else
    echo "== wheel test (x86_64): $(basename "$wheel")"
    venv=$work/venv-x86_64
    rm -rf "$venv"
    base=$("$PYTHON" -c 'import sys; print(getattr(sys, "_base_executable", sys.executable))')
    "$base" -m venv "$venv"
    bare=$venv/bin
    # pip's own settings (index, certificates) stay; what changes bytes goes.
    bare_env="env -u PYTHONPATH -u OSTREL_SIMD -u TROVAK_UMAP_SUBSTEPS PATH=$bare"
    tests=$work/x86_64
    copy_tests "$tests"
    if ! no_compiler "$bare"; then
        fail x86_64 "a compiler is reachable"
    elif ! $bare_env "$venv/bin/python" -m pip install --quiet --only-binary=:all: "$wheel" $pins 2>&1 | grep -v "^WARNING: Location"; \
        ! "$venv/bin/python" -c 'import corvane.ostrel' 2>/dev/null; then
        fail x86_64 "pip could not install the wheel without a compiler"
    else
        ( cd "$tests" && $bare_env "$venv/bin/python" -m pytest -q -p no:cacheprovider \
            test_golden.py ) || fail x86_64 "golden tests"
        ( cd "$tests" && $bare_env "$venv/bin/python" -c \
            'import corvane.ostrel._native_ostrel as m, sys; sys.exit(not m.__file__.startswith(sys.prefix))' ) ||
            fail x86_64 "the module imported is not the installed wheel's"
        ( cd "$tests" && $bare_env "$venv/bin/python" wheel_fit.py >"$work/x86_64.fit" ) &&
            same x86_64 "$work/x86_64.fit" || fail x86_64 "the fit"
    fi
    echo "== wheel test (x86_64): $(($(date +%s) - start)) s"
fi

# x86-64 on an older glibc than this machine's: Debian bullseye's (2.31; the
# older releases are gone from Debian's mirror), whose root is made the same
# way; its Python 3.9 loads the extension and runs a kernel (wheel_load.py).
start=$(date +%s)
wheel=$(ls build/wheels/corvane_ostrel-*manylinux*_x86_64.whl 2>/dev/null | head -1)
old_root=$repo/build/bullseye-root
if [ -z "$wheel" ]; then
    fail old-glibc "no wheel in build/wheels (make wheels)"
elif ! command -v debootstrap >/dev/null 2>&1 || [ "$(id -u)" != 0 ]; then
    if [ "$required" = 1 ]; then fail old-glibc "no debootstrap, or not root (chroot)"
    else echo "== wheel test (old-glibc): skipped, no debootstrap or not root (chroot)"; fi
else
    if ! debian_root "$old_root" amd64 bullseye /usr/bin/python3.9; then
        fail old-glibc "debootstrap could not make the bullseye root"
    else
        rm -rf "$old_root/opt/wheel"
        mkdir -p "$old_root/opt/wheel"
        "$PYTHON" -m zipfile -e "$wheel" "$old_root/opt/wheel"
        cp tests/wheel_load.py "$old_root/opt/wheel/"
        so=$(cd "$old_root/opt/wheel" && ls corvane/ostrel/_native_ostrel*.so)
        if ! "$PYTHON" tests/wheel_load.py "$old_root/opt/wheel/$so" >"$work/load-here.txt"; then
            fail old-glibc "the extension does not load here"
        elif ! env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin chroot "$old_root" /usr/bin/python3.9 /opt/wheel/wheel_load.py \
            "/opt/wheel/$so" >"$work/load-bullseye.txt"; then
            fail old-glibc "the extension does not load with bullseye's glibc"
        elif ! diff "$work/load-here.txt" "$work/load-bullseye.txt"; then
            fail old-glibc "the kernel's bytes differ with bullseye's glibc"
        else
            echo "== wheel test (old-glibc): loads with glibc $(cd "$old_root" && ls lib/x86_64-linux-gnu/libc-*.so | sed 's/.*libc-//; s/\.so//'), same kNN bytes"
        fi
    fi
    echo "== wheel test (old-glibc): $(($(date +%s) - start)) s"
fi

# aarch64: the root's own Python 3.11 under qemu-user, the wheel and the
# pinned packages put into its site folder by this machine's pip.
start=$(date +%s)
wheel=$(ls build/wheels/corvane_ostrel-*manylinux*_aarch64.whl 2>/dev/null | head -1)
root=$repo/build/arm64-root
if [ -z "$wheel" ]; then
    fail aarch64 "no wheel in build/wheels (make wheels)"
elif ! command -v debootstrap >/dev/null 2>&1 || ! command -v qemu-aarch64 >/dev/null 2>&1; then
    if [ "$required" = 1 ]; then fail aarch64 "no debootstrap or qemu-aarch64"
    else echo "== wheel test (aarch64): skipped, no debootstrap or qemu-aarch64"; fi
else
    echo "== wheel test (aarch64): $(basename "$wheel")"
    if ! debian_root "$root" arm64 bookworm /usr/bin/python3.11; then
        fail aarch64 "debootstrap could not make the arm64 root"
    else
        site=$root/opt/site
        rm -rf "$site"
        tests=$root/opt/tests
        copy_tests "$tests"
        if ! "$PYTHON" -m pip install --quiet --disable-pip-version-check --target "$site" --only-binary=:all: \
            --implementation cp --python-version 3.11 --abi cp311 \
            --platform manylinux_2_28_aarch64 --platform manylinux_2_17_aarch64 --platform manylinux2014_aarch64 \
            "$wheel" $pins 2>&1 | grep -v "^WARNING: Location"; [ ! -d "$site/corvane" ]; then
            fail aarch64 "pip could not put the wheel into the root"
        else
            # qemu-user looks up absolute paths inside the root first, so the
            # root's loader, libraries and interpreter serve the program.
            run() {
                ( cd "$tests" && env -i HOME=/root PATH=/usr/bin:/bin LANG=C.UTF-8 PYTHONPATH=/opt/site PYTHONDONTWRITEBYTECODE=1 \
                    qemu-aarch64 -L "$root" "$root/usr/bin/python3.11" "$@" )
            }
            if ! run -c 'import platform, sys; sys.exit(platform.machine() != "aarch64")'; then
                fail aarch64 "the root's interpreter does not run as aarch64"
            else
                run -m pytest -q -p no:cacheprovider test_golden.py || fail aarch64 "golden tests"
                run wheel_fit.py >"$work/aarch64.fit" && same aarch64 "$work/aarch64.fit" || fail aarch64 "the fit"
            fi
        fi
    fi
    echo "== wheel test (aarch64): $(($(date +%s) - start)) s"
fi

if [ -n "$failed" ]; then
    echo "== wheel tests failed:$failed"
    exit 1
fi
echo "== wheel tests passed"
