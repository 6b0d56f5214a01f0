"""The same fits on x86-64 and on aarch64 (under qemu-user), step by step.

Fits digits, MNIST's test digits and pbmc68k with UMAP(random_state=0,
n_jobs=2) on this machine and inside a Debian arm64 root run by
qemu-user-static, and prints the SHA-256 of every step's bytes side by side:
the input, the kNN indices and distances, the fuzzy graph, a and b, the
spectral and PCA initialisations, the edge list and the embedding.

The aarch64 column is computed twice. "own" chains aarch64's steps, as the
estimator does there; "fed" gives each step x86-64's output of the step
before (kNN table, graph, initial embedding), so that a step that differs
shows up in its own row and not only in every row after it. A fed step
whose input already is x86-64's is the own step again: it shows "(= own)".

Run on 17 December 2026 (main at 226cb29 and at 9cc037f; NumPy 2.4.6, SciPy 1.17.1,
scikit-learn 1.9.1 on both; x86-64 AVX2 on an AMD EPYC, aarch64 the portable
kernels under qemu 7.2): every step of the three data sets had the same bytes.

The root gets NumPy, SciPy, scikit-learn and threadpoolctl from PyPI at the
versions this interpreter has (each run checks them); the package itself is
built inside the root from this working tree.

Needs: root (chroot, mounts), binfmt_misc with qemu-aarch64 (Debian's
qemu-user-static and binfmt-support register it), network access to
deb.debian.org and PyPI, the data of /work/shared/data, and an interpreter
with corvane.ostrel installed (the repository's .venv).

    # once: debootstrap, Debian's python3/g++/cmake, a venv at the pinned versions
    # (about 50 minutes on two busy cores: each stage under emulation)
    .venv/bin/python bench/arm_end_to_end.py make-root --root /work/arm64-root
    # each time: host fits, the package built in the root, the root's fits, the comparison
    # (about 27 minutes: 10 to build, 16 for the three fits; MNIST alone 9)
    .venv/bin/python bench/arm_end_to_end.py compare --root /work/arm64-root
    # without the native module (it is not built in the root): the curve and the initialisations only
    .venv/bin/python bench/arm_end_to_end.py compare --root /work/arm64-root --python-only

`steps` is the part that runs on each side; compare calls it in the root.
"""

import argparse
import gzip
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
import types

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
DATA = "/work/shared/data"
DATA_FILES = {"mnist": "mnist-t10k/t10k-images-idx3-ubyte.gz", "pbmc68k": "pbmc68k-reduced/X_pca.npy"}
DATASETS = ("digits", "mnist", "pbmc68k")
SEED = 0
# A fed step not run because its input was already the reference's.
SAME = "own"
N_JOBS = 2
# Paths inside the root.
ROOT_VENV = "/opt/ostrel-venv"
ROOT_WORK = "/opt/ostrel-e2e"
PINNED = ("numpy", "scipy", "scikit-learn", "threadpoolctl")
ROOT_DEBS = "python3 python3-venv python3-dev g++ cmake make ninja-build ca-certificates"
MIRROR = "http://deb.debian.org/debian"
# Environment variables that change the bytes or the code path; both sides run without them.
CLEARED_ENV = ("TROVAK_UMAP_SUBSTEPS", "OSTREL_SIMD", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS")

STEPS = (
    ("input", "the data as float32"),
    ("knn_indices", "kNN indices"),
    ("knn_dists", "kNN distances"),
    ("graph", "fuzzy graph (indptr, indices, data)"),
    ("ab", "a and b (float64)"),
    ("init_spectral", "spectral initialisation"),
    ("init_pca", "PCA initialisation"),
    ("edges", "edge list (head, tail, epochs per sample)"),
    ("embedding", "embedding"),
)


def sha(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()


def load(name, data_dir):
    if name == "digits":
        from sklearn.datasets import load_digits

        return np.ascontiguousarray(load_digits().data, dtype=np.float32)
    path = os.path.join(data_dir, DATA_FILES[name])
    if name == "mnist":
        with gzip.open(path) as f:
            return np.frombuffer(f.read(), np.uint8, offset=16).reshape(-1, 784).astype(np.float32)
    return np.ascontiguousarray(np.load(path), dtype=np.float32)


def import_package(python_only):
    """corvane.ostrel; with python_only, from the source tree beside this
    script with a stand-in for the native module, whose kernels the curve
    and the initialisations do not call. The package asks for the
    instruction-set level on import: the stand-in says portable."""
    if python_only:
        sys.path.insert(0, os.path.join(REPO, "src"))
        stand_in = types.ModuleType("corvane.ostrel._native_ostrel")
        stand_in.simd_levels = lambda: (0, 0)
        sys.modules["corvane.ostrel._native_ostrel"] = stand_in
    import corvane.ostrel

    return corvane.ostrel


def graph_arrays(graph):
    return graph.indptr, graph.indices, graph.data


def run_steps(args):
    """One side's steps for every data set: hashes and seconds to args.out;
    with --save, the arrays each step hands on, for the other side's fed
    steps; with --reference, those steps fed with the saved arrays."""
    from scipy import sparse
    from threadpoolctl import threadpool_limits

    ost = import_package(args.python_only)
    from corvane.ostrel._common import BLAS_THREADS, SeedStreams, seed_streams
    from corvane.ostrel._layout import Layout, default_layout_workers

    seeds = SeedStreams(seed_streams(SEED))
    out = {"machine": os.uname().machine, "python": sys.version.split()[0], "versions": versions(),
           "python_only": args.python_only, "datasets": {}}
    for name in args.datasets.split(","):
        print(f"[{out['machine']}] {name}", file=sys.stderr, flush=True)
        own, fed, seconds = {}, {}, {}
        X = load(name, args.data)
        own["input"] = sha(X)
        ref = None
        if args.reference:
            with np.load(os.path.join(args.reference, f"{name}.npz")) as f:
                ref = dict(f)
            ref_graph = sparse.csr_matrix((ref["graph_data"], ref["graph_indices"], ref["graph_indptr"]),
                                          shape=(X.shape[0],) * 2)

        def timed(key, fn, *a, **kw):
            t0 = time.perf_counter()
            with threadpool_limits(limits=BLAS_THREADS):
                r = fn(*a, **kw)
            seconds[key] = seconds.get(key, 0.0) + time.perf_counter() - t0
            return r

        def initialisations(graph, into):
            into["init_spectral"] = sha(timed("init_spectral", ost.initialize, graph, 2, "spectral", data=X,
                                              random_state=seeds))
            into["init_pca"] = sha(timed("init_pca", ost.initialize, graph, 2, "pca", data=X, random_state=seeds))

        a, b = timed("ab", ost.find_ab_params, 1.0, 0.1)
        own["ab"] = sha(np.array([a, b]))
        out_ab = [a, b]
        if not args.python_only:
            model = ost.UMAP(random_state=SEED, n_jobs=N_JOBS)
            t0 = time.perf_counter()
            model.fit(X)
            seconds["fit"] = time.perf_counter() - t0
            seconds.update({f"fit:{k}": v for k, v in model.timings_.items()})
            own["knn_indices"] = sha(model.knn_indices_)
            own["knn_dists"] = sha(model.knn_dists_)
            own["graph"] = sha(*graph_arrays(model.graph_))
            if sha(np.array([model.a_, model.b_])) != own["ab"]:
                raise AssertionError("the estimator's a and b are not find_ab_params'")
            initialisations(model.graph_, own)
            head, tail, eps = ost.make_epochs_per_sample(model.graph_, model.n_epochs_)
            own["edges"] = sha(head, tail, eps)
            own["embedding"] = sha(model.embedding_)
            if args.save:
                init = ost.initialize(model.graph_, 2, "spectral", data=X, random_state=seeds)
                indptr, indices, data = graph_arrays(model.graph_)
                np.savez(os.path.join(args.save, f"{name}.npz"), knn_indices=model.knn_indices_,
                         knn_dists=model.knn_dists_, graph_indptr=indptr, graph_indices=indices, graph_data=data,
                         init=init, n_epochs=model.n_epochs_)
                # The steps recomputed one by one must be the estimator's, or fed rows would mislead.
                check = {}
                lay_out(ost, Layout, default_layout_workers, seeds, init, head, tail, eps, model.n_epochs_, a, b,
                        check)
                if check["embedding"] != own["embedding"]:
                    raise AssertionError("the layout run step by step is not the estimator's")
        if ref is not None:
            # A fed step whose input is already the reference's (own chain agrees so far) is the own
            # step again: it is marked so rather than run twice.
            same_knn = own.get("knn_indices") == sha(ref["knn_indices"]) and \
                own.get("knn_dists") == sha(ref["knn_dists"])
            same_graph = own.get("graph") == sha(ref["graph_indptr"], ref["graph_indices"], ref["graph_data"])
            same_init = own.get("init_spectral") == sha(ref["init"])
            if not args.python_only:
                fed["graph"] = SAME if same_knn else sha(*graph_arrays(
                    timed("graph", ost.fuzzy_graph, ref["knn_indices"], ref["knn_dists"])))
            if same_graph:
                fed.update(init_spectral=SAME, init_pca=SAME, edges=SAME)
            else:
                initialisations(ref_graph, fed)
                head, tail, eps = timed("edges", ost.make_epochs_per_sample, ref_graph, int(ref["n_epochs"]))
                fed["edges"] = sha(head, tail, eps)
            if not args.python_only:
                if same_graph and same_init:
                    fed["embedding"] = SAME
                else:
                    head, tail, eps = ost.make_epochs_per_sample(ref_graph, int(ref["n_epochs"]))
                    t0 = time.perf_counter()
                    lay_out(ost, Layout, default_layout_workers, seeds, ref["init"], head, tail, eps,
                            int(ref["n_epochs"]), a, b, fed)
                    seconds["layout"] = time.perf_counter() - t0
        out["datasets"][name] = {"own": own, "fed": fed, "seconds": seconds, "ab": out_ab, "shape": list(X.shape)}
        # After each data set, so that a run stopped during a long emulated fit keeps the ones done.
        with open(args.out, "w") as f:
            json.dump(out, f, indent=1)


def lay_out(ost, Layout, default_layout_workers, seeds, init, head, tail, eps, n_epochs, a, b, into):
    """The estimator's layout (its defaults) from a given start and edge list."""
    Y = np.array(init, dtype=np.float32, order="C")
    workers = default_layout_workers(Y.shape[0], head.size)
    Layout(Y, head, tail, eps, n_epochs, a, b, random_state=seeds, layout_workers=workers).run(n_jobs=N_JOBS)
    into["embedding"] = sha(Y)


def versions():
    from importlib.metadata import version

    return {p: version(p) for p in PINNED}


def sh(cmd, **kw):
    print("+", cmd if isinstance(cmd, str) else " ".join(cmd), file=sys.stderr, flush=True)
    return subprocess.run(cmd, shell=isinstance(cmd, str), check=True, **kw)


def in_root(root, cmd):
    """cmd (a shell line) in the root; the CA bundle for pip, no host variables
    that change the bytes."""
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "HOME": "/root", "LANG": "C.UTF-8",
           "PIP_CERT": "/etc/ssl/certs/host-ca-bundle.crt", "PIP_DISABLE_PIP_VERSION_CHECK": "1",
           "DEBIAN_FRONTEND": "noninteractive"}
    return sh(["chroot", root, "/bin/sh", "-c", cmd], env=env)


class Mounted:
    """/proc and /dev inside the root while something runs there."""

    def __init__(self, root):
        self.points = [(os.path.join(root, "proc"), ["-t", "proc", "proc"]),
                       (os.path.join(root, "dev"), ["--bind", "/dev"])]
        self.done = []

    def __enter__(self):
        for point, how in self.points:
            if not os.path.ismount(point):
                sh(["mount", *how, point])
                self.done.append(point)
        return self

    def __exit__(self, *exc):
        for point in reversed(self.done):
            subprocess.run(["umount", point], check=False)


def binfmt_ready():
    """qemu-aarch64 registered with binfmt_misc (mounted first if need be)."""
    misc = "/proc/sys/fs/binfmt_misc"
    if not os.path.exists(os.path.join(misc, "register")):
        sh(["mount", "-t", "binfmt_misc", "binfmt_misc", misc])
    if not os.path.exists(os.path.join(misc, "qemu-aarch64")):
        sh(["update-binfmts", "--enable", "qemu-aarch64"])


def host_files_into(root):
    os.makedirs(os.path.join(root, "etc/ssl/certs"), exist_ok=True)
    shutil.copyfile("/etc/ssl/certs/ca-certificates.crt", os.path.join(root, "etc/ssl/certs/host-ca-bundle.crt"))
    shutil.copyfile("/etc/resolv.conf", os.path.join(root, "etc/resolv.conf"))


def pin_root_packages(root):
    pins = " ".join(f"{p}=={v}" for p, v in versions().items())
    in_root(root, f"{ROOT_VENV}/bin/pip install -q {pins} pytest hypothesis")


def make_root(args):
    root = args.root
    sh("apt-get install -y qemu-user-static binfmt-support debootstrap")
    if not os.path.exists(os.path.join(root, "debootstrap")) and not os.path.exists(os.path.join(root, "usr/bin")):
        sh(["debootstrap", "--arch=arm64", "--foreign", "bookworm", root, MIRROR])
    shutil.copy2("/usr/bin/qemu-aarch64-static", os.path.join(root, "usr/bin/"))
    binfmt_ready()
    if os.path.exists(os.path.join(root, "debootstrap/debootstrap")):
        sh(["chroot", root, "/debootstrap/debootstrap", "--second-stage"])
    host_files_into(root)
    with Mounted(root):
        in_root(root, f"apt-get update -q && apt-get install -y -q --no-install-recommends {ROOT_DEBS}")
        in_root(root, f"[ -x {ROOT_VENV}/bin/python ] || python3 -m venv {ROOT_VENV}")
        in_root(root, f"{ROOT_VENV}/bin/pip install -q --upgrade pip")
        pin_root_packages(root)


def copy_tree(root):
    """This working tree (tracked and new files, not ignored ones) to ROOT_WORK/src in the root."""
    dst = os.path.join(root, ROOT_WORK.lstrip("/"), "src")
    shutil.rmtree(dst, ignore_errors=True)
    files = subprocess.run(["git", "-C", REPO, "ls-files", "-co", "--exclude-standard", "-z"], check=True,
                           capture_output=True).stdout.decode().split("\0")
    for rel in filter(None, files):
        src = os.path.join(REPO, rel)
        if os.path.isfile(src):
            os.makedirs(os.path.dirname(os.path.join(dst, rel)), exist_ok=True)
            shutil.copy2(src, os.path.join(dst, rel))


def compare(args):
    root = args.root
    work = os.path.join(root, ROOT_WORK.lstrip("/"))
    ref = os.path.join(work, "ref")
    for d in (ref, os.path.join(work, "data")):
        os.makedirs(d, exist_ok=True)
    for rel in DATA_FILES.values():
        os.makedirs(os.path.dirname(os.path.join(work, "data", rel)), exist_ok=True)
        shutil.copyfile(os.path.join(args.data, rel), os.path.join(work, "data", rel))
    env = {k: v for k, v in os.environ.items() if k not in CLEARED_ENV}
    common = ["--datasets", args.datasets] + (["--python-only"] if args.python_only else [])
    host_json = os.path.join(work, "x86_64.json")
    t0 = time.perf_counter()
    # The host always runs the whole pipeline: the fed steps need its kNN tables and graphs.
    sh([sys.executable, os.path.abspath(__file__), "steps", "--data", args.data, "--out", host_json, "--save", ref,
        "--datasets", args.datasets], env=env)
    host_seconds = time.perf_counter() - t0
    copy_tree(root)
    binfmt_ready()
    host_files_into(root)
    timings = {"x86-64 steps": host_seconds}
    with Mounted(root):
        t0 = time.perf_counter()
        pin_root_packages(root)
        if not args.python_only:
            in_root(root, f"{ROOT_VENV}/bin/pip install -q {ROOT_WORK}/src")
        timings["aarch64 pins and build"] = time.perf_counter() - t0
        t0 = time.perf_counter()
        in_root(root, f"cd /tmp && {ROOT_VENV}/bin/python {ROOT_WORK}/src/bench/arm_end_to_end.py steps "
                      f"--data {ROOT_WORK}/data --reference {ROOT_WORK}/ref --out {ROOT_WORK}/aarch64.json "
                      + " ".join(common))
        timings["aarch64 steps"] = time.perf_counter() - t0
    with open(host_json) as f:
        host = json.load(f)
    with open(os.path.join(work, "aarch64.json")) as f:
        arm = json.load(f)
    report(host, arm, timings)


def report(host, arm, timings):
    print(f"x86-64:  Python {host['python']}, " + ", ".join(f"{k} {v}" for k, v in host["versions"].items()))
    print(f"aarch64: Python {arm['python']}, " + ", ".join(f"{k} {v}" for k, v in arm["versions"].items()))
    if host["versions"] != arm["versions"]:
        print("the versions differ: a difference below may be theirs")
    differ = []
    for name, a in arm["datasets"].items():
        h = host["datasets"][name]
        print(f"\n{name} ({h['shape'][0]} x {h['shape'][1]}), a = {h['ab'][0]!r}, b = {h['ab'][1]!r}")
        print(f"  {'step':<14} {'x86-64':<16} {'aarch64 own':<16} {'aarch64 fed':<16}")
        for step, _ in STEPS:
            ref = h["own"].get(step)
            cells = []
            for col in ("own", "fed"):
                v = a[col].get(step)
                if v is None:
                    cells.append("-")
                elif v == SAME:
                    cells.append("(= own)")
                else:
                    cells.append(v[:12] + ("" if v == ref else " DIFF"))
                    if v != ref:
                        differ.append(f"{name}:{step} ({col})")
            print(f"  {step:<14} {(ref or '-')[:12]:<16} {cells[0]:<16} {cells[1]:<16}")
        print("  seconds, x86-64:  " + ", ".join(f"{k} {v:.2f}" for k, v in h["seconds"].items()))
        print("  seconds, aarch64: " + ", ".join(f"{k} {v:.2f}" for k, v in a["seconds"].items()))
    print("\nfull hashes (x86-64; aarch64's below a step where it differs):")
    for name in arm["datasets"]:
        for step, v in host["datasets"][name]["own"].items():
            print(f"  {name:<8} {step:<14} {v}")
            for col in ("own", "fed"):
                w = arm["datasets"][name][col].get(step)
                if w not in (None, SAME, v):
                    print(f"  {'':<8} {'aarch64 ' + col:<14} {w}")
    print("\n" + ", ".join(f"{k} {v:.0f} s" for k, v in timings.items()))
    print("differ: " + ("; ".join(differ) if differ else "nothing, every step has the same bytes"))
    return differ


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="mode", required=True)
    for mode in ("make-root", "compare"):
        p = sub.add_parser(mode)
        p.add_argument("--root", required=True, help="the arm64 root, outside the repository")
    cmp_ = sub.choices["compare"]
    cmp_.add_argument("--data", default=DATA)
    cmp_.add_argument("--datasets", default=",".join(DATASETS))
    cmp_.add_argument("--python-only", action="store_true",
                      help="in the root only the curve and the initialisations, without the native module")
    st = sub.add_parser("steps")
    st.add_argument("--data", required=True)
    st.add_argument("--out", required=True)
    st.add_argument("--datasets", default=",".join(DATASETS))
    st.add_argument("--save", help="directory for the arrays the other side's fed steps start from")
    st.add_argument("--reference", help="directory written by --save on the other side")
    st.add_argument("--python-only", action="store_true")
    args = ap.parse_args(argv)
    {"make-root": make_root, "compare": compare, "steps": run_steps}[args.mode](args)


if __name__ == "__main__":
    main()
