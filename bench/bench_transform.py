"""New points into a fitted embedding.

search:  recall@15 of the query search (the fitted kNN graph searched from
         shared entry rows, without and with each query's own starts: the
         fitted row equal to it and its random-projection leaves) against
         exact neighbours, and its time beside exact brute force with NumPy
         (BLAS, blocks of queries). The two searches run interleaved.
quality: MNIST test digits, fit 8,000 / transform 2,000: 1-NN accuracy of the
         transformed points against the fitted embedding's labels, beside a
         fit of all 10,000; transform time per 1,000 points; how close
         transform puts (slightly perturbed) training rows to embedding_.
Usage: python bench/bench_transform.py [search|quality] [--threads 2]
       [--cases digits,pbmc68k,mnist,clustered-100k,isotropic-100k] [--epsilon E] [--entries N] [--json PATH]
"""

import argparse
import gzip
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_knn import MNIST, clustered  # noqa: E402
import results  # noqa: E402


def mnist():
    with gzip.open(MNIST) as f:
        X = np.frombuffer(f.read(), np.uint8, offset=16).reshape(-1, 784).astype(np.float32)
    with gzip.open(MNIST.replace("images-idx3", "labels-idx1")) as f:
        y = np.frombuffer(f.read(), np.uint8, offset=8).astype(np.int64)
    return X, y


def split(case):
    if case in ("digits", "pbmc68k"):
        if case == "digits":
            from sklearn.datasets import load_digits

            X = load_digits().data.astype(np.float32)
        else:
            X = np.load(os.path.join(os.path.dirname(MNIST), "..", "pbmc68k-reduced", "X_pca.npy"))
        order = np.random.default_rng(0).permutation(len(X))
        cut = len(X) * 4 // 5
        return X[order[:cut]], X[order[cut:]]
    if case == "mnist":
        X, _ = mnist()
        return X[:8000], X[8000:]
    X = clustered(110_000, 50, isotropic=case.startswith("isotropic"))
    return X[:100_000], X[100_000:]


def brute_force(X, Q, k, block=1024):
    """Exact k nearest rows of X for each row of Q: NumPy, float32 BLAS."""
    sq = np.einsum("ij,ij->i", X, X)
    out = np.empty((len(Q), k), np.int64)
    for s in range(0, len(Q), block):
        q = Q[s : s + block]
        D = sq[None, :] - 2.0 * (q @ X.T)
        part = np.argpartition(D, k - 1, axis=1)[:, :k]
        order = np.argsort(np.take_along_axis(D, part, 1), axis=1)
        out[s : s + block] = np.take_along_axis(part, order, 1)
    return out


def exact64(X, Q, k, block=512):
    X64 = X.astype(np.float64)
    sq = (X64 * X64).sum(1)
    out = np.empty((len(Q), k), np.int64)
    for s in range(0, len(Q), block):
        q = Q[s : s + block].astype(np.float64)
        D = sq[None, :] - 2.0 * (q @ X64.T)
        out[s : s + block] = np.argpartition(D, k - 1, axis=1)[:, :k]
    return out


def search(args):
    from threadpoolctl import threadpool_limits

    from corvane.ostrel import fuzzy_graph, nearest_neighbors
    from corvane.ostrel import _transform as tr

    k = 15
    rows = []
    print("| data | fitted × cols | queries | entries | search s, shared entries | with own starts "
          "(start lists s) | NumPy brute force s | recall@15 shared | with own starts |")
    print("|---|---|---|---|---|---|---|---|---|")
    for case in args.cases.split(","):
        X, Q = split(case)
        knn = nearest_neighbors(X, k, random_state=0, n_jobs=args.threads)
        graph = fuzzy_graph(*knn)
        if args.entries is not None:
            tr.ENTRY_SAMPLE = args.entries
        entries = tr.entry_rows(graph, 1)
        start = tr.QueryStart(X, 1)
        before, after, lists = [], [], []
        for _ in range(args.repeats):
            t0 = time.perf_counter()
            idx0, _ = tr.query_neighbors(X, graph.indptr, graph.indices, Q, k, entries, epsilon=args.epsilon,
                                         n_threads=args.threads)
            t1 = time.perf_counter()
            own = start.own_entries(X, Q)
            t2 = time.perf_counter()
            idx1, _ = tr.query_neighbors(X, graph.indptr, graph.indices, Q, k, entries, own=own,
                                         epsilon=args.epsilon, n_threads=args.threads)
            t3 = time.perf_counter()
            before.append(t1 - t0)
            after.append(t3 - t1)
            lists.append(t2 - t1)
        with threadpool_limits(limits=args.threads):
            bt = []
            for _ in range(args.repeats):
                t0 = time.perf_counter()
                brute_force(X, Q, k)
                bt.append(time.perf_counter() - t0)
        ex = exact64(X, Q, k)
        r0, r1 = (np.mean([len(set(a) & set(b)) for a, b in zip(i.tolist(), ex.tolist())]) / k for i in (idx0, idx1))
        print(f"| {case} | {len(X):,} × {X.shape[1]} | {len(Q):,} | {len(entries)} | {np.median(before):.3f} | "
              f"{np.median(after):.3f} ({np.median(lists):.3f}) | {np.median(bt):.2f} | {r0:.4f} | {r1:.4f} |",
              flush=True)
        rows.append({"case": case, "n": len(X), "d": X.shape[1], "queries": len(Q), "entries": len(entries),
                     "search_shared_s": round(float(np.median(before)), 3),
                     "search_s": round(float(np.median(after)), 3),
                     "start_lists_s": round(float(np.median(lists)), 3),
                     "brute_force_s": round(float(np.median(bt)), 3),
                     "recall_shared": round(float(r0), 4), "recall": round(float(r1), 4)})
    return rows


def quality(args):
    from sklearn.neighbors import KNeighborsClassifier

    from corvane.ostrel import UMAP

    X, y = mnist()
    fit, new = slice(0, 8000), slice(8000, 10000)
    model = UMAP(random_state=42, n_jobs=args.threads).fit(X[fit])
    times = []
    for _ in range(args.repeats):
        t0 = time.perf_counter()
        Y = model.transform(X[new])
        times.append(time.perf_counter() - t0)
    acc = KNeighborsClassifier(1).fit(model.embedding_, y[fit]).score(Y, y[new])
    full = UMAP(random_state=42, n_jobs=args.threads).fit(X)
    acc_full = KNeighborsClassifier(1).fit(full.embedding_[fit], y[fit]).score(full.embedding_[new], y[new])
    rng = np.random.default_rng(0)
    near = X[fit] + rng.normal(0, 1e-3, X[fit].shape).astype(np.float32)
    moved = np.linalg.norm(model.transform(near) - model.embedding_, axis=1)
    span = np.ptp(model.embedding_, axis=0)
    per_row = model._fit_data.nbytes + model.graph_.data.nbytes + model.graph_.indices.nbytes \
        + model.graph_.indptr.nbytes + model.embedding_.nbytes + model.knn_indices_.nbytes + model.knn_dists_.nbytes
    print(f"transform of 2,000: {np.median(times):.2f} s ({np.median(times) / 2:.2f} s per 1,000 points; "
          f"runs {', '.join(f'{t:.2f}' for t in times)})")
    print(f"1-NN accuracy: transformed {acc:.3f}; fit of all 10,000 {acc_full:.3f}")
    print(f"training rows + N(0, 1e-3) noise: distance to embedding_ median {np.median(moved):.3f}, "
          f"90th percentile {np.percentile(moved, 90):.3f}, max {moved.max():.2f} (embedding spans "
          f"{span[0]:.1f} × {span[1]:.1f})")
    print(f"fitted model: {per_row / 8000:.0f} bytes per fitted row")
    return [{"case": "mnist", "fitted": 8000, "new": 2000, "transform_s": round(float(np.median(times)), 3),
             "one_nn_accuracy": round(float(acc), 4), "one_nn_accuracy_full_fit": round(float(acc_full), 4),
             "noise_moved_median": round(float(np.median(moved)), 3),
             "noise_moved_p90": round(float(np.percentile(moved, 90)), 3),
             "bytes_per_fitted_row": int(per_row / 8000)}]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("what", nargs="?", default="search", choices=["search", "quality"])
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--cases", default="digits,pbmc68k,mnist,clustered-100k,isotropic-100k")
    p.add_argument("--epsilon", type=float, default=None)
    p.add_argument("--entries", type=int, default=None)
    p.add_argument("--repeats", type=int, default=5)
    results.add_json_option(p)
    args = p.parse_args()
    run = results.Run(f"transform-{args.what}")
    if args.epsilon is None:
        from corvane.ostrel._transform import QUERY_EPSILON

        args.epsilon = QUERY_EPSILON
    rows = search(args) if args.what == "search" else quality(args)
    run.write(args.json, rows)


if __name__ == "__main__":
    main()
