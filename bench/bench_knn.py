"""Time knn_descent_f32 and measure recall@k against exact neighbours.

Each case runs in a fresh process so that its peak memory can be read.
Usage: python bench/bench_knn.py [--threads 2] [--defaults]
       [--cases pbmc,digits,mnist,clustered-20k,clustered-100k,isotropic-100k,
                pca30-100k,pca30-flat-100k,pca30-overlap-100k]
With --defaults, n_trees, n_iters and leaf_size come from
corvane.ostrel.default_knn_params(n, d) (the rule the UMAP pipeline uses; n_neighbors=15
searches k = 14 other points).

python bench/bench_knn.py --front [--cases ...] [--plot bench/knn_front.png] measures
recall against time over a grid of trees, leaf sizes and iteration ceilings for
each case, prints one line per run and the fastest run of each case that
reaches recall 0.95 and 0.99, and draws the fronts.

--json PATH also writes the rows as a results file (bench/results.py).
"""

import argparse
import gzip
import json
import os
import subprocess
import sys
import time

import numpy as np

import results

HERE = os.path.dirname(os.path.abspath(__file__))
MNIST = os.path.join(HERE, "..", "..", "shared", "data", "mnist-t10k", "t10k-images-idx3-ubyte.gz")
PBMC = os.path.join(HERE, "..", "..", "shared", "data", "pbmc68k-reduced", "X_pca.npy")


def clustered(n, d, centers=100, seed=0, isotropic=False, decay=0.93, separation=4.0):
    """Gaussian blobs. By default the spread falls off along the columns (by
    `decay` per column) as in the leading principal components of single-cell
    data; isotropic blobs (the same spread in every column) are the hardest
    case for any kNN method. A smaller `separation` lets the clusters overlap."""
    rng = np.random.default_rng(seed)
    scale = np.ones(d) if isotropic else 2.0 * decay ** np.arange(d)
    c = rng.standard_normal((centers, d)) * separation * scale
    noise = rng.standard_normal((n, d)) * scale
    return (c[rng.integers(0, centers, n)] + noise).astype(np.float32)


# Synthetic families beyond the README's blobs ("clustered"): 30 clusters with
# the same decay, with a flatter decay, and overlapping.
FAMILIES = {
    "clustered": {},
    "isotropic": {"isotropic": True},
    "pca30": {"centers": 30, "seed": 1},
    "pca30-flat": {"centers": 30, "seed": 2, "decay": 0.97},
    "pca30-overlap": {"centers": 30, "seed": 3, "separation": 2.0},
}


def load(case):
    if case == "digits":
        from sklearn.datasets import load_digits

        return np.ascontiguousarray(load_digits().data, dtype=np.float32)
    if case == "pbmc":
        return np.ascontiguousarray(np.load(PBMC), dtype=np.float32)
    if case == "mnist":
        with gzip.open(MNIST) as f:
            return np.frombuffer(f.read(), np.uint8, offset=16).reshape(-1, 784).astype(np.float32)
    family, size = case.rsplit("-", 1)
    n = {"20k": 20_000, "100k": 100_000, "200k": 200_000}[size]
    return clustered(n, 50, **FAMILIES[family])


def cpu_seconds():
    """User and system seconds of this process, all its threads: on a shared
    machine a steadier figure than the wall clock."""
    import resource

    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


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
        c0, t0 = cpu_seconds(), time.perf_counter()
        rc = native.knn_descent_f32(X, idx, dist, n, d, k, n_trees, n_iters, 42, leaf, threads)
        secs, cpu = time.perf_counter() - t0, cpu_seconds() - c0
    assert rc == 0, rc
    teff = min(threads, n_trees)
    # A forest worker packs a leaf's rows (leaf x d floats) where that is at most 2^18 floats.
    leaf_eff = min(max(leaf, k + 1), n)
    pack = 4 * leaf_eff * d if leaf_eff * d <= 1 << 18 else 0
    # With 96 columns or more the search remembers each row's leaf in up to 16 trees.
    leaves = 4 * n * min(n_trees, 16) if d >= 96 else 0
    formula = 10 * n * k + 8 * n + leaves + teff * (9 * n * k + 16 * n + 4 * d + pack + 20 * leaf_eff)
    q, nn = exact_sample(X, k, case)
    return {
        "case": case, "n": n, "d": d, "k": k, "threads": threads, "n_trees": n_trees,
        "n_iters": n_iters, "leaf": leaf, "seconds": round(secs, 3), "cpu_seconds": round(cpu, 3),
        "recall": round(sample_recall(idx, q, nn), 4),
        "peak_rss_growth_mb": round(mem.growth / 2**20, 1),
        "scratch_formula_mb": round(formula / 2**20, 1),
    }


def exact_sample(X, k, case, rows=2000):
    """Exact k nearest other points of every row (up to 20,000 rows) or of
    `rows` sampled rows; cached on disk, since the search is the slow part."""
    import hashlib

    n = len(X)
    q = np.arange(n) if n <= 20_000 else np.sort(np.random.default_rng(5).choice(n, rows, replace=False))
    key = hashlib.sha1(X.tobytes()).hexdigest()[:12]
    path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"ostrel-exact-{case}-{key}-{k}.npz")
    if os.path.exists(path):
        f = np.load(path)
        return f["q"], f["nn"]
    X64 = X.astype(np.float64)
    sq = (X64 * X64).sum(1)
    nn = np.empty((len(q), k), np.int64)
    for s in range(0, len(q), 500):
        r = q[s : s + 500]
        D = sq[r, None] + sq[None, :] - 2.0 * (X64[r] @ X64.T)
        D[np.arange(len(r)), r] = np.inf
        part = np.argpartition(D, k, axis=1)[:, :k]
        order = np.argsort(np.take_along_axis(D, part, 1), axis=1)
        nn[s : s + len(r)] = np.take_along_axis(part, order, 1)
    np.savez(path, q=q, nn=nn)
    return q, nn


def sample_recall(idx, q, nn):
    k = nn.shape[1]
    hits = sum(len(set(idx[i]) & set(want)) for i, want in zip(q, nn))
    return hits / (len(q) * k)


def front_grid(n):
    """(trees, leaf, iteration ceiling) of the grid: trees against leaf size at
    the default ceiling, and lower ceilings at leaves of 100."""
    from corvane.ostrel import default_knn_params

    ceiling = default_knn_params(n)["n_iters"]
    grid = [(t, leaf, ceiling) for t in (4, 6, 8, 12, 16) for leaf in (40, 70, 100, 150)]
    grid += [(24, leaf, ceiling) for leaf in (100, 150)]
    grid += [(t, 100, ceiling) for t in (10, 14)]
    grid += [(t, 200, ceiling) for t in (6, 8, 10, 12)]
    grid += [(t, 100, it) for t in (6, 8, 12, 16) for it in (3, 5) if it < ceiling]
    return grid


def run_front(case, k, threads):
    """Every grid point of one case: one JSON line each, on stdout."""
    from corvane.ostrel import _native_ostrel as native

    X = load(case)
    n, d = X.shape
    q, nn = exact_sample(X, k, case)
    idx = np.empty((n, k), np.int32)
    dist = np.empty((n, k), np.float32)

    for n_trees, leaf, n_iters in front_grid(n):
        c0, t0 = cpu_seconds(), time.perf_counter()
        rc = native.knn_descent_f32(X, idx, dist, n, d, k, n_trees, n_iters, 42, leaf, threads)
        wall, cpu_s = time.perf_counter() - t0, cpu_seconds() - c0
        assert rc == 0, rc
        print(json.dumps({"case": case, "n": n, "d": d, "n_trees": n_trees, "leaf": leaf, "n_iters": n_iters,
                          "seconds": round(wall, 3), "cpu_seconds": round(cpu_s, 3),
                          "recall": round(sample_recall(idx, q, nn), 4)}), flush=True)


def plot_front(rows, path):
    """Recall against CPU seconds, one panel per case; the Pareto front drawn
    as a line, every grid point as a dot, the defaults as a star."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    cases = list(dict.fromkeys(r["case"] for r in rows))
    cols = min(4, len(cases))
    lines = (len(cases) + cols - 1) // cols
    fig, axes = plt.subplots(lines, cols, figsize=(3.2 * cols, 2.7 * lines), squeeze=False)
    for ax, case in zip(axes.flat, cases):
        pts = [r for r in rows if r["case"] == case and not r.get("defaults")]
        ax.scatter([r["cpu_seconds"] for r in pts], [r["recall"] for r in pts], s=9, c=[r["leaf"] for r in pts],
                   cmap="viridis", vmin=40, vmax=200)
        front, best = [], -1.0
        for r in sorted(pts, key=lambda r: r["cpu_seconds"]):
            if r["recall"] > best:
                front.append(r)
                best = r["recall"]
        ax.plot([r["cpu_seconds"] for r in front], [r["recall"] for r in front], "k-", lw=0.8)
        for r in rows:
            if r["case"] == case and r.get("defaults"):
                ax.plot(r["cpu_seconds"], r["recall"], "r*", ms=10)
        ax.axhline(0.95, color="grey", lw=0.5, ls=":")
        ax.set_title(f"{case} ({pts[0]['n']:,} x {pts[0]['d']})", fontsize=8)
        ax.set_ylim(max(0.8, min(r["recall"] for r in pts) - 0.01), 1.0005)
        ax.tick_params(labelsize=7)
        ax.set_xlabel("CPU seconds (2 threads)", fontsize=7)
        ax.set_ylabel("recall@15", fontsize=7)
    for ax in list(axes.flat)[len(cases):]:
        ax.axis("off")
    fig.suptitle("kNN recall against time; colour: leaf size (40 to 200); red star: defaults", fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=72)


CASES_DEFAULT = "digits,clustered-20k,clustered-100k,isotropic-100k,mnist"
FRONT_CASES = "pbmc,digits,mnist,clustered-100k,pca30-100k,pca30-flat-100k,pca30-overlap-100k,isotropic-100k"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cases", default=CASES_DEFAULT)
    p.add_argument("--k", type=int, default=15)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--n-trees", type=int, default=8)
    p.add_argument("--n-iters", type=int, default=10)
    p.add_argument("--leaf", type=int, default=30)
    p.add_argument("--defaults", action="store_true", help="parameters from default_knn_params(n, d)")
    p.add_argument("--front", action="store_true", help="recall against time over a parameter grid")
    p.add_argument("--plot", default=os.path.join(HERE, "knn_front.png"), help="PNG of the fronts (with --front)")
    p.add_argument("--one", action="store_true", help=argparse.SUPPRESS)
    results.add_json_option(p)
    a = p.parse_args()
    if a.front and not a.one:
        front(a)
        return
    if a.one and a.front:
        run_front(a.cases, a.k, a.threads)
        return
    if a.one and a.defaults:
        from corvane.ostrel import default_knn_params

        prm = default_knn_params(*load(a.cases).shape)
        print(json.dumps(run_case(a.cases, a.k, a.threads, prm["n_trees"], prm["n_iters"], prm["leaf_size"])))
        return
    if a.one:
        print(json.dumps(run_case(a.cases, a.k, a.threads, a.n_trees, a.n_iters, a.leaf)))
        return
    run, rows = results.Run("knn-defaults" if a.defaults else "knn-fixed"), []
    for case in a.cases.split(","):
        cmd = [sys.executable, __file__, "--one", "--cases", case, "--k", str(a.k),
               "--threads", str(a.threads), "--n-trees", str(a.n_trees),
               "--n-iters", str(a.n_iters), "--leaf", str(a.leaf)] + (["--defaults"] if a.defaults else [])
        line = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.strip()
        print(line, flush=True)
        rows.append(json.loads(line))
    run.write(a.json, rows)


def front(a):
    """Runs the grid of every case in its own process, then the defaults, then
    prints the fastest point of each case at recall 0.95 and 0.99 and plots."""
    cases = FRONT_CASES if a.cases == CASES_DEFAULT else a.cases
    run, rows = results.Run("knn-front"), []
    for case in cases.split(","):
        base = [sys.executable, __file__, "--cases", case, "--k", str(a.k), "--threads", str(a.threads)]
        out = subprocess.run(base + ["--front", "--one"], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            rows.append(json.loads(line))
            print(line, flush=True)
        out = subprocess.run(base + ["--one", "--defaults"], check=True, capture_output=True, text=True).stdout
        r = json.loads(out)
        r["defaults"] = True
        rows.append(r)
        print(json.dumps(r), flush=True)
    print("\nfastest grid point (CPU seconds) reaching each recall:")
    for case in dict.fromkeys(r["case"] for r in rows):
        pts = sorted((r for r in rows if r["case"] == case and not r.get("defaults")), key=lambda r: r["cpu_seconds"])
        best = {}
        for floor in (0.95, 0.99):
            r = next((r for r in pts if r["recall"] >= floor), None)
            best[floor] = "-" if r is None else (
                f"{r['n_trees']} trees, leaf {r['leaf']}, ceiling {r['n_iters']}: {r['cpu_seconds']} s ({r['recall']})"
            )
        print(f"  {case}: >= 0.95: {best[0.95]}; >= 0.99: {best[0.99]}")
    plot_front(rows, a.plot)
    print(f"plot: {a.plot}")
    run.write(a.json, rows, notes=f"plot: {os.path.relpath(a.plot, os.path.dirname(HERE))}")


if __name__ == "__main__":
    main()
