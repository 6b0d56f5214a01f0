"""The spectral start: the native solver against SciPy's eigsh, and against
the start it replaced (eigsh with 20 restarts at tol 1e-4, kept here as
old_spectral_layout).

--part angles   largest subspace angle between the native eigenvectors 2..3
                of each connected component and eigsh's (tol 0; NumPy's eigh
                up to 3,000 rows), on digits, pbmc68k, MNIST's test digits,
                100,000 clustered rows (100 components), digits with labels
                on every row, two far blobs, and three identical blobs joined
                in a ring (eigenvalues 2 and 3 coincide but for noise).
--part speed    old and new on a cached graph of --rows clustered rows
                (bench_million's data, 15 neighbours; 100 components), or
                with --graph blob of one Gaussian blob (one component),
                interleaved in --pairs pairs, on 8 threads and on one
                (taskset), BLAS on one thread.
--part large    the new start alone on --rows rows (4,000,000: where the old
                start fell back to PCA).
--part quality  trustworthiness (15 neighbours, at most 5,000 rows) and label
                1-NN accuracy of whole fits started from the old and the new
                spectral start (same seed, 200 epochs) on MNIST's test
                digits, pbmc68k and 100,000 clustered rows.

    PYTHONPATH=src python bench/bench_spectral.py --part angles
    PYTHONPATH=src python bench/bench_spectral.py --part speed --rows 1000000 --pairs 5
    PYTHONPATH=src python bench/bench_spectral.py --part large --rows 4000000

Graphs are cached in $OSTREL_BENCH_CACHE (default ~/.cache/corvane-ostrel).
--json PATH also writes the rows as a results file (bench/results.py).
"""

import argparse
import gzip
import os
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np

import results
from bench_million import cache_dir

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "..", "shared", "data")
OLD_MAX_RESTARTS = 20
OLD_TOL = 1e-4
OLD_RETRY_ROWS = 100_000
OLD_RETRY_RESTARTS = 200




def mnist():
    with gzip.open(os.path.join(DATA, "mnist-t10k", "t10k-images-idx3-ubyte.gz")) as f:
        X = np.frombuffer(f.read(), np.uint8, offset=16).reshape(-1, 784).astype(np.float32)
    with gzip.open(os.path.join(DATA, "mnist-t10k", "t10k-labels-idx1-ubyte.gz")) as f:
        y = np.frombuffer(f.read(), np.uint8, offset=8).astype(np.int64)
    return X, y


def pbmc():
    p = os.path.join(DATA, "pbmc68k-reduced")
    return np.load(os.path.join(p, "X_pca.npy")), np.load(os.path.join(p, "bulk_labels.npy"))


def clustered(n, d=50, centers=100, seed=0):
    """bench_million's blobs: 100 Gaussian clusters whose spread decays by 0.93 per column."""
    rng = np.random.default_rng(seed)
    scale = 2.0 * 0.93 ** np.arange(d)
    c = rng.standard_normal((centers, d)) * 4.0 * scale
    X = np.empty((n, d), np.float32)
    y = np.empty(n, np.int64)
    for s in range(0, n, 250_000):
        e = min(n, s + 250_000)
        lab = rng.integers(0, centers, e - s)
        X[s:e] = c[lab] + rng.standard_normal((e - s, d)) * scale
        y[s:e] = lab
    return X, y


def graph_of(X, threads=8):
    import corvane.ostrel as ost

    return ost.fuzzy_graph(*ost.nearest_neighbors(X, 15, random_state=0, n_jobs=threads))


def blob(n, d=10, seed=0):
    """One Gaussian blob: a graph that is one connected component."""
    return np.random.default_rng(seed).standard_normal((n, d)).astype(np.float32), None


def cached_graph(n, kind="clustered"):
    from scipy import sparse

    path = os.path.join(cache_dir(), f"spectral-graph-{n}.npz" if kind == "clustered" else
                        f"spectral-graph-{kind}-{n}.npz")
    if not os.path.exists(path):
        X, _ = clustered(n) if kind == "clustered" else blob(n)
        g = graph_of(X, threads=max(1, os.cpu_count() - 2))
        del X
        sparse.save_npz(path + ".part.npz", g, compressed=False)
        os.replace(path + ".part.npz", path)
    return sparse.load_npz(path).tocsr()


# The start this package used before 0.3.0, for comparison.
def old_component(graph, n_components, seed):
    """Eigenvectors 1..n_components of the normalised Laplacian of one
    connected graph; raises on non-convergence."""
    from scipy import sparse
    from scipy.sparse.linalg import ArpackNoConvergence, eigsh

    n = graph.shape[0]
    deg = np.asarray(graph.sum(axis=1)).ravel()
    inv_sqrt = 1.0 / np.sqrt(deg)
    D = sparse.diags(inv_sqrt)
    # The top of the normalised adjacency's spectrum is the bottom of the
    # Laplacian's: I - D^-1/2 W D^-1/2.
    A = (D @ graph.astype(np.float64) @ D).tocsr()
    k = n_components + 1
    if n <= max(3 * k, 50):
        vals, vecs = np.linalg.eigh(A.toarray())
        order = np.argsort(vals)[::-1][:k]
        vecs = vecs[:, order]
    else:
        v0 = np.random.default_rng(seed).uniform(-1.0, 1.0, n)
        ncv = min(n, max(2 * k + 1, 20))
        try:
            vals, vecs = eigsh(A, k=k, which="LA", v0=v0, ncv=ncv, tol=OLD_TOL, maxiter=OLD_MAX_RESTARTS)
        except ArpackNoConvergence:
            if n > OLD_RETRY_ROWS:
                raise
            vals, vecs = eigsh(A, k=k, which="LA", v0=v0, ncv=ncv, tol=OLD_TOL,
                               maxiter=OLD_RETRY_RESTARTS)
        order = np.argsort(vals)[::-1]
        vecs = vecs[:, order]
    Y = vecs[:, 1:k]
    signs = np.sign(Y[np.abs(Y).argmax(axis=0), np.arange(Y.shape[1])])
    signs[signs == 0] = 1.0
    return Y * signs


def old_spectral_layout(graph, n_components, seed):
    """Spectral embedding; connected components are embedded one by one and
    placed side by side on a grid (largest first), so that no component's
    eigenvectors are swamped by another's."""
    from scipy.sparse.csgraph import connected_components

    n = graph.shape[0]
    n_comp, labels = connected_components(graph, directed=False)
    if n_comp == 1:
        return old_component(graph, n_components, seed)
    sizes = np.bincount(labels)
    order = np.argsort(-sizes, kind="stable")
    side = int(np.ceil(np.sqrt(n_comp)))
    rng = np.random.default_rng(seed)
    # Rows grouped by component, so that each component is one contiguous
    # block: slicing it costs its own edges, not the whole graph's.
    rows_by_comp = np.argsort(labels, kind="stable")
    starts = np.concatenate([[0], np.cumsum(sizes)])
    grouped = graph.tocsr()[rows_by_comp][:, rows_by_comp].tocsr()
    Y = np.zeros((n, n_components))
    for rank, c in enumerate(order):
        members = rows_by_comp[starts[c] : starts[c + 1]]
        if len(members) > n_components + 1:
            sub = grouped[starts[c] : starts[c + 1], starts[c] : starts[c + 1]]
            part = old_component(sub, n_components, int(rng.integers(0, 2**63 - 1)))
            lo, hi = part.min(axis=0), part.max(axis=0)
            span = np.where(hi > lo, hi - lo, 1.0)
            part = (part - lo) / span - 0.5
        else:
            part = rng.uniform(-0.5, 0.5, (len(members), n_components))
        # A component's box shrinks with its share of the points.
        part = part * np.sqrt(len(members) / sizes.max())
        offset = np.zeros(n_components)
        offset[0] = 1.5 * (rank % side)
        if n_components > 1:
            offset[1] = 1.5 * (rank // side)
        Y[members] = part + offset
    return Y




def reference(sub, c):
    """Eigenvectors 2..c+1 of D^-1/2 W D^-1/2 of one connected graph, by eigh or eigsh at tol 0."""
    from scipy import sparse
    from scipy.sparse.linalg import eigsh

    G = sparse.csr_matrix(sub, dtype=np.float64)
    r = 1.0 / np.sqrt(np.asarray(G.sum(axis=1)).ravel())
    A = (sparse.diags(r) @ G @ sparse.diags(r)).tocsr()
    if A.shape[0] <= 3000:
        vals, vecs = np.linalg.eigh(A.toarray())
    else:
        vals, vecs = eigsh(A, k=c + 2, which="LA", tol=0, ncv=40)
    order = np.argsort(vals)[::-1]
    return vecs[:, order[1:c + 1]], vals[order[:c + 2]]


def angles_of(name, g, c=2):
    from scipy.linalg import subspace_angles
    from scipy.sparse.csgraph import connected_components

    from corvane.ostrel import _layout

    n_comp, labels = connected_components(g, directed=False)
    worst, worst_gap, checked = 0.0, None, 0
    for comp in range(n_comp):
        members = np.flatnonzero(labels == comp)
        if len(members) <= c + 1:
            continue
        sub = g[members][:, members]
        got = _layout.spectral_layout(sub, c, 12345)
        ref, vals = reference(sub, c)
        angle = float(subspace_angles(got, ref).max())
        checked += 1
        if angle >= worst:
            worst, worst_gap = angle, float(vals[c] - vals[c + 1])
    return {"graph": name, "rows": int(g.shape[0]), "components": int(n_comp), "checked": checked,
            "max_angle": worst, "gap_after_wanted": worst_gap}


def ring_of_blobs(n=600, d=5, seed=3):
    """Three copies of one blob, their points' mirror images chained in a ring:
    a graph whose eigenvalues 2 and 3 coincide up to the kNN's ties."""
    from scipy import sparse

    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, d)).astype(np.float32)
    g = graph_of(X).tocoo()
    rows, cols, vals = [], [], []
    for k in range(3):
        rows.append(g.row + k * n)
        cols.append(g.col + k * n)
        vals.append(g.data)
        link = rng.choice(n, 20, replace=False)
        rows += [link + k * n, link + ((k + 1) % 3) * n]
        cols += [link + ((k + 1) % 3) * n, link + k * n]
        vals += [np.full(20, 0.5, np.float32)] * 2
    return sparse.csr_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))),
                             shape=(3 * n, 3 * n))


def part_angles(args):
    import corvane.ostrel as ost
    from sklearn.datasets import load_digits

    digits, labels = load_digits(return_X_y=True)
    rng = np.random.default_rng(5)
    blobs = np.vstack([rng.standard_normal((150, 5)), rng.standard_normal((90, 5)) + 100]).astype(np.float32)
    graphs = [
        ("digits", lambda: graph_of(digits.astype(np.float32))),
        ("pbmc68k", lambda: graph_of(pbmc()[0])),
        ("mnist-test", lambda: graph_of(mnist()[0])),
        ("100k clustered", lambda: cached_graph(100_000)),
        ("digits, labelled", lambda: ost.UMAP(n_epochs=1, random_state=42).fit(digits, labels).graph_),
        ("two blobs (disconnected)", lambda: graph_of(blobs)),
        ("ring of three blobs", ring_of_blobs),
    ]
    rows = []
    for name, make in graphs:
        row = angles_of(name, make())
        print(row, flush=True)
        rows.append(row)
    return rows


def timed(f, *a):
    t0 = time.perf_counter()
    f(*a)
    return time.perf_counter() - t0


def child(args):
    """One timing in this process: --child old|new THREADS ROWS."""
    from corvane.ostrel import _layout

    which, threads, n = args.child[0], int(args.child[1]), int(args.child[2])
    g = cached_graph(n, args.graph)
    if which == "old":
        seconds = timed(old_spectral_layout, g, 2, 7)
    else:
        seconds = timed(_layout.spectral_layout, g, 2, 7, threads)
    print(seconds)


def run_child(which, threads, n, kind):
    cpus = f"0-{threads - 1}"
    out = subprocess.run(["taskset", "-c", cpus, sys.executable, os.path.abspath(__file__), "--child", which,
                          str(threads), str(n), "--graph", kind], capture_output=True, text=True, check=True)
    return float(out.stdout.split()[-1])


def part_speed(args):
    cached_graph(args.rows, args.graph)
    rows = []
    for threads in (8, 1):
        old, new = [], []
        for _ in range(args.pairs):
            old.append(run_child("old", threads, args.rows, args.graph))
            new.append(run_child("new", threads, args.rows, args.graph))
        ratio = float(np.median(np.array(old) / np.array(new)))
        row = {"graph": args.graph, "rows": args.rows, "threads": threads, "old_s": float(np.median(old)),
               "new_s": float(np.median(new)), "speedup": ratio, "old_all": old, "new_all": new}
        print(row, flush=True)
        rows.append(row)
    return rows


def part_large(args):
    from corvane.ostrel import _layout, _native_ostrel as native

    g = cached_graph(args.rows, args.graph)
    ip, ix, w = _layout._csr_arrays(g)
    Y = np.zeros((args.rows, 2))
    t0 = time.perf_counter()
    rc, comps, products, resid = native.spectral_layout_f64(ip, ix, w, args.rows, 2, 7, 8, Y)
    row = {"graph": args.graph, "rows": args.rows, "threads": 8, "seconds": time.perf_counter() - t0, "status": rc,
           "components": comps, "block_products": products, "largest_residual": resid}
    print(row, flush=True)
    return [row]


def quality_of(X, y, init, seed=0):
    import corvane.ostrel as ost
    from sklearn.manifold import trustworthiness

    emb = ost.UMAP(n_epochs=200, random_state=seed, init=init, n_jobs=8).fit_transform(X)
    rng = np.random.default_rng(1)
    pick = rng.choice(len(X), min(5000, len(X)), replace=False)
    trust = trustworthiness(X[pick], emb[pick], n_neighbors=15)
    half = len(pick) // 2
    a, b = pick[:half], pick[half:]
    d = ((emb[b][:, None, :] - emb[a][None, :, :]) ** 2).sum(-1)
    acc = float((y[a][d.argmin(1)] == y[b]).mean())
    return float(trust), acc


def part_quality(args):
    import corvane.ostrel as ost
    from corvane.ostrel._common import INIT_STREAM, stream_seed

    rows = []
    for name, (X, y) in (("mnist-test", mnist()), ("pbmc68k", pbmc()), ("100k clustered", clustered(100_000))):
        g = ost.UMAP(n_epochs=1, random_state=0, n_jobs=8).fit(X).graph_
        old_start = old_spectral_layout(g, 2, stream_seed(0, INIT_STREAM))
        t_new, a_new = quality_of(X, y, "spectral")
        t_old, a_old = quality_of(X, y, old_start)
        row = {"data": name, "trust_old": t_old, "trust_new": t_new, "knn1_old": a_old, "knn1_new": a_new}
        print(row, flush=True)
        rows.append(row)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--part", choices=("angles", "speed", "large", "quality"), default="angles")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--graph", choices=("clustered", "blob"), default="clustered",
                        help="speed and large: bench_million's 100 clusters, or one blob of 10 columns (one component)")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    results.add_json_option(parser)
    args = parser.parse_args()
    if args.child:
        return child(args)
    run = results.Run("spectral-" + args.part)
    rows = {"angles": part_angles, "speed": part_speed, "large": part_large, "quality": part_quality}[args.part](args)
    run.write(args.json, rows)


if __name__ == "__main__":
    main()
