"""Time knn_descent_f32 and measure recall@k against exact neighbours.

Each case runs in a fresh process so that its peak memory can be read.
Usage: python bench/bench_knn.py [--threads 2] [--defaults]
       [--cases pbmc,digits,mnist,clustered-20k,clustered-100k,isotropic-100k]
With --defaults, n_trees, n_iters and leaf_size come from
corvane.ostrel.default_knn_params(n) (the rule the UMAP pipeline uses; n_neighbors=15
searches k = 14 other points).
"""

import argparse
import gzip
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
MNIST = os.path.join(HERE, "..", "..", "shared", "data", "mnist-t10k", "t10k-images-idx3-ubyte.gz")
PBMC = os.path.join(HERE, "..", "..", "shared", "data", "pbmc68k-reduced", "X_pca.npy")


def clustered(n, d, centers=100, seed=0, isotropic=False):
    """Gaussian blobs. By default the spread falls off along the columns as in
    the leading principal components of single-cell data; isotropic blobs (the
    same spread in every column) are the hardest case for any kNN method."""
    rng = np.random.default_rng(seed)
    scale = np.ones(d) if isotropic else 2.0 * 0.93 ** np.arange(d)
    c = rng.standard_normal((centers, d)) * 4 * scale
    noise = rng.standard_normal((n, d)) * scale
    return (c[rng.integers(0, centers, n)] + noise).astype(np.float32)


def load(case):
    if case == "digits":
        from sklearn.datasets import load_digits

        return np.ascontiguousarray(load_digits().data, dtype=np.float32)
    if case == "pbmc":
        return np.ascontiguousarray(np.load(PBMC), dtype=np.float32)
    if case == "mnist":
        with gzip.open(MNIST) as f:
            return np.frombuffer(f.read(), np.uint8, offset=16).reshape(-1, 784).astype(np.float32)
    n = {"20k": 20_000, "100k": 100_000}[case.split("-")[1]]
    return clustered(n, 50, isotropic=case.startswith("isotropic"))


def exact_recall(X, idx, k):
    """recall@k against exact neighbours (scikit-learn's exhaustive search)."""
    from sklearn.neighbors import NearestNeighbors

    ex = NearestNeighbors(n_neighbors=k + 1, algorithm="brute").fit(X).kneighbors(X, return_distance=False)
    hits = 0
    for row, (got, want) in enumerate(zip(idx, ex)):
        hits += len(set(got) & set(want[want != row][:k]))
    return hits / (len(X) * k)


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class PeakRss:
    """Samples the resident set while the kernel runs (it releases the GIL)."""

    def __enter__(self):
        import threading

        self.base = self.peak = rss_bytes()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._poll)
        self.thread.start()
        return self

    def _poll(self):
        while not self.done.wait(0.002):
            self.peak = max(self.peak, rss_bytes())

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        self.growth = self.peak - self.base


def run_case(case, k, threads, n_trees, n_iters, leaf):
    from corvane.ostrel import _native_ostrel as native

    X = load(case)
    n, d = X.shape
    idx = np.empty((n, k), np.int32)
    dist = np.empty((n, k), np.float32)
    idx.fill(0)  # touch the outputs so that only scratch counts as growth
    dist.fill(0)
    with PeakRss() as mem:
        t0 = time.perf_counter()
        rc = native.knn_descent_f32(X, idx, dist, n, d, k, n_trees, n_iters, 42, leaf, threads)
        secs = time.perf_counter() - t0
    assert rc == 0, rc
    teff = min(threads, n_trees)
    formula = 10 * n * k + 4 * n + teff * (9 * n * k + 12 * n + 4 * d)
    return {
        "case": case, "n": n, "d": d, "k": k, "threads": threads, "n_trees": n_trees,
        "n_iters": n_iters, "leaf": leaf, "seconds": round(secs, 3),
        "recall": round(exact_recall(X, idx, k), 4),
        "peak_rss_growth_mb": round(mem.growth / 2**20, 1),
        "scratch_formula_mb": round(formula / 2**20, 1),
    }


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cases", default="digits,clustered-20k,clustered-100k,isotropic-100k,mnist")
    p.add_argument("--k", type=int, default=15)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--n-trees", type=int, default=8)
    p.add_argument("--n-iters", type=int, default=10)
    p.add_argument("--leaf", type=int, default=30)
    p.add_argument("--defaults", action="store_true", help="parameters from default_knn_params(n)")
    p.add_argument("--one", action="store_true", help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.one and a.defaults:
        from corvane.ostrel import default_knn_params

        prm = default_knn_params(len(load(a.cases)))
        print(json.dumps(run_case(a.cases, a.k, a.threads, prm["n_trees"], prm["n_iters"], prm["leaf_size"])))
        return
    if a.one:
        print(json.dumps(run_case(a.cases, a.k, a.threads, a.n_trees, a.n_iters, a.leaf)))
        return
    for case in a.cases.split(","):
        cmd = [sys.executable, __file__, "--one", "--cases", case, "--k", str(a.k),
               "--threads", str(a.threads), "--n-trees", str(a.n_trees),
               "--n-iters", str(a.n_iters), "--leaf", str(a.leaf)] + (["--defaults"] if a.defaults else [])
        print(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()
