#!/bin/sh
# The C test programs, with their golden values, on other platforms than the
# host build's: cross-compiled for aarch64 and run under qemu-user, built with
# Clang (warnings as errors, the Python module included), built against
# musl instead of glibc, and cross-compiled for 64-bit Windows with MinGW-w64
# (the kernels on their Win32 threads layer) and run under Wine. Debian's packages for them are installed when missing
# and apt can (as root). A stage whose tools cannot be had skips, or fails
# when OSTREL_REQUIRE_PLATFORMS (which .ci/run sets) or CI is set.
# Make passes CMAKE, CTEST, NINJA and PYTHON (the venv's).
set -u
cd "$(dirname "$0")/../.."

packages="g++-aarch64-linux-gnu qemu-user clang musl-tools g++-mingw-w64-x86-64 wine64"
required=0
case "${OSTREL_REQUIRE_PLATFORMS:-}" in "" | 0) ;; *) required=1 ;; esac
case "${CI:-}" in "" | 0 | false) ;; *) required=1 ;; esac

has() {
    for tool in "$@"; do command -v "$tool" >/dev/null 2>&1 || return 1; done
}

# The tools among the arguments that are not on PATH.
lacking() {
    for tool in "$@"; do command -v "$tool" >/dev/null 2>&1 || printf ' %s' "$tool"; done
}

missing=""
has aarch64-linux-gnu-gcc aarch64-linux-gnu-g++ || missing="$missing g++-aarch64-linux-gnu"
has qemu-aarch64 || missing="$missing qemu-user"
has clang clang++ || missing="$missing clang"
has musl-gcc || missing="$missing musl-tools"
has x86_64-w64-mingw32-gcc x86_64-w64-mingw32-g++ || missing="$missing g++-mingw-w64-x86-64"
# Debian's wine64 keeps its program out of PATH.
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
[ -x "$wine" ] || missing="$missing wine64"
echo "== C tests on other platforms; Debian packages: $packages"
if [ -n "$missing" ]; then
    echo "installing Debian packages:$missing"
    if [ "$(id -u)" = 0 ] && has apt-get; then
        timeout 900 sh -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
            --no-install-recommends$missing" >/dev/null 2>&1 || echo "apt-get could not install:$missing"
    else
        echo "cannot install (needs root and apt-get):$missing"
    fi
fi

failed=""
# unavailable STAGE WHAT: skip the stage, or fail it when platforms are required.
unavailable() {
    if [ "$required" = 1 ]; then
        echo "== C tests ($1): FAILED, $2 (required: OSTREL_REQUIRE_PLATFORMS or CI is set)"
        failed="$failed $1"
    else
        echo "== C tests ($1): skipped, $2"
    fi
}

# stage NAME DIR CHECK [cmake options...]: configure, build, CHECK the
# programs, run them; prints the seconds each part took.
stage() {
    name=$1 dir=$2 check=$3
    shift 3
    start=$(date +%s)
    echo "== C tests ($name)"
    mkdir -p "$dir"
    if ! "$CMAKE" -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$NINJA" -DOSTREL_BUILD_TESTS=ON "$@" \
        >"$dir/platform-build.log" 2>&1 || ! "$CMAKE" --build "$dir" -j2 >>"$dir/platform-build.log" 2>&1; then
        grep -v '^\[' "$dir/platform-build.log" | tail -40
        echo "== C tests ($name): FAILED to build"
        failed="$failed $name"
        return
    fi
    built=$(date +%s)
    if ! $check "$dir"; then
        failed="$failed $name"
        return
    fi
    "$CTEST" --test-dir "$dir" -j2 --output-on-failure || failed="$failed $name"
    echo "== C tests ($name): built in $((built - start)) s, ran in $(($(date +%s) - built)) s"
}

# The programs ctest runs, by the names CMake gave them.
programs() {
    for f in "$1"/test_* "$1"/c_example; do [ -x "$f" ] && echo "$f"; done
}

is_aarch64() {
    for f in $(programs "$1"); do
        readelf -h "$f" | grep -q 'Machine:.*AArch64' || { echo "$f is not an aarch64 program"; return 1; }
    done
}

is_musl() {
    for f in $(programs "$1"); do
        readelf -l "$f" | grep -q 'interpreter: /lib/ld-musl-' ||
            { echo "$f is not loaded by musl's loader"; return 1; }
        if readelf -d "$f" | grep 'NEEDED' | grep -v -e 'libc\.so\]' -e 'libostrel_kernels\.so\]' >/dev/null; then
            echo "$f needs a library besides musl's libc and the kernels"
            return 1
        fi
    done
}

nothing() { :; }

# PE programs for x86-64, and the build's Wine prefix made before ctest
# starts several programs at once (which would each try to make it).
is_windows() {
    for f in $(programs "$1"); do
        objdump -f "$f" 2>/dev/null | grep -q 'file format pei-x86-64' || { echo "$f is not a 64-bit Windows program"; return 1; }
    done
    WINEPREFIX="$PWD/$1/wine-prefix" WINEDEBUG=-all timeout 300 "$wine" wineboot --init >/dev/null 2>&1 ||
        { echo "Wine could not make its prefix in $1/wine-prefix"; return 1; }
}

gone=$(lacking aarch64-linux-gnu-gcc aarch64-linux-gnu-g++ qemu-aarch64)
[ -d /usr/aarch64-linux-gnu/lib ] || gone="$gone /usr/aarch64-linux-gnu/lib"
if [ -z "$gone" ]; then
    stage aarch64 build/ctest-aarch64 is_aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
        -DOSTREL_BUILD_PYTHON=OFF
else
    unavailable aarch64 "missing:$gone"
fi

gone=$(lacking clang clang++)
if [ -z "$gone" ]; then
    stage clang build/ctest-clang nothing -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_C_FLAGS=-Werror -DCMAKE_CXX_FLAGS=-Werror -DPython_EXECUTABLE="$PYTHON" \
        -DOSTREL_MODULE_DIR="$PWD/build/ctest-clang/module"
else
    unavailable clang "missing:$gone"
fi

gone=$(lacking musl-gcc g++)
if [ -z "$gone" ]; then
    stage musl build/ctest-musl is_musl -DCMAKE_TOOLCHAIN_FILE=cmake/musl.cmake -DOSTREL_BUILD_PYTHON=OFF
else
    unavailable musl "missing:$gone"
fi

gone=$(lacking x86_64-w64-mingw32-gcc x86_64-w64-mingw32-g++)
[ -x "$wine" ] || gone="$gone wine64"
if [ -z "$gone" ]; then
    stage windows build/ctest-windows is_windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
        -DOSTREL_BUILD_PYTHON=OFF -DOSTREL_WINE="$wine"
else
    unavailable windows "missing:$gone"
fi

if [ -n "$failed" ]; then
    echo "== C tests on other platforms failed:$failed"
    exit 1
fi
