"""Recall@15 and time of the neighbour search under every metric, with the
default parameters, on MNIST's 10,000 test digits (784 columns).

Manhattan, Chebyshev, Minkowski (p = 3), Canberra, Bray-Curtis,
sqeuclidean and Hellinger search the raw pixels; the binary metrics the
pixels above 127; Euclidean, cosine and correlation the raw pixels both
dense (the Euclidean engine) and as a CSR matrix (the metric search);
haversine 10,000 points in 30 clusters on the sphere. Recall is measured on
a sample of rows against exact neighbours from SciPy's cdist (scikit-learn's
haversine_distances; a NumPy formula for hellinger), a found neighbour
counting when its distance is at most the exact k-th (the binary metrics
have many ties).

--tfidf runs instead the sparse case of the issue: a generated TF-IDF
matrix of 100,000 documents over 50,000 terms at 0.1% non-zero (Zipf-like
term frequencies, scikit-learn's TfidfTransformer), searched under cosine
and jaccard with the defaults, with time, peak resident memory of the
process and traced Python-side peak, and recall on a sample.

Usage: python bench/bench_metrics.py [--metrics a,b] [--sample 500] [--threads 2] [--tfidf] [--json PATH]
"""

import argparse
import gzip
import os
import sys
import time

import numpy as np
from scipy import sparse
from scipy.spatial.distance import cdist
from sklearn.metrics.pairwise import haversine_distances

import results

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
from corvane.ostrel._metrics import BINARY_METRICS, METRIC_NAMES  # noqa: E402
from corvane.ostrel._neighbors import default_knn_params, nearest_neighbors  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
MNIST = os.path.join(HERE, "..", "..", "shared", "data", "mnist-t10k", "t10k-images-idx3-ubyte.gz")
K = 15
SCIPY_NAME = {"manhattan": "cityblock"}


def mnist():
    with gzip.open(MNIST, "rb") as f:
        return np.frombuffer(f.read(), np.uint8, offset=16).reshape(-1, 784).astype(np.float32)


def sphere_points(n=10_000, clusters=30, seed=0):
    rng = np.random.default_rng(seed)
    centres = np.c_[rng.uniform(-1.2, 1.2, clusters), rng.uniform(-np.pi, np.pi, clusters)]
    at = centres[rng.integers(0, clusters, n)] + rng.normal(0, 0.05, (n, 2))
    lat = np.clip(at[:, 0], -np.pi / 2, np.pi / 2)
    lon = (at[:, 1] + np.pi) % (2 * np.pi) - np.pi
    return np.c_[lat, lon].astype(np.float32)


def exact_distances(X, rows, metric, p):
    A = np.asarray(X[rows].toarray() if sparse.issparse(X) else X[rows], np.float64)
    B = np.asarray(X.toarray() if sparse.issparse(X) else X, np.float64)
    if metric == "haversine":
        return haversine_distances(A, B)
    if metric == "hellinger":
        SA, SB = np.sqrt(A), np.sqrt(B)
        return np.sqrt(np.maximum(0.0, 1.0 - (SA @ SB.T) / np.sqrt(np.outer(A.sum(1), B.sum(1)))))
    if metric in BINARY_METRICS:
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.nan_to_num(cdist(A != 0, B != 0, metric), nan=0.0)
    if metric == "minkowski":
        return cdist(A, B, "minkowski", p=p)
    return cdist(A, B, SCIPY_NAME.get(metric, metric))


def cases(names):
    raw = mnist()
    binary = (raw > 127).astype(np.float32)
    out = []
    for m in names:
        if m == "haversine":
            out.append((m, "sphere-10k", sphere_points(), None))
        elif m in BINARY_METRICS:
            out.append((m, "mnist>127", binary, None))
        elif m == "minkowski":
            out.append((m, "mnist", raw, {"p": 3.0}))
        else:
            out.append((m, "mnist", raw, None))
            if m in ("euclidean", "cosine", "correlation"):
                out.append((m, "mnist-csr", sparse.csr_matrix(raw), None))
    return out


def tfidf_matrix(n=100_000, d=50_000, per_row=50, topics=200, seed=0):
    """Documents as bags of words: each draws its terms from one of `topics`
    Zipf-weighted vocabularies (so neighbours exist), then TF-IDF rows."""
    from sklearn.feature_extraction.text import TfidfTransformer

    rng = np.random.default_rng(seed)
    ranks = np.arange(1, d + 1, dtype=np.float64)
    weights = 1.0 / ranks
    weights /= weights.sum()
    shift = rng.integers(0, d, topics)
    topic = rng.integers(0, topics, n)
    cols = (rng.choice(d, (n, per_row), p=weights) + shift[topic][:, None]) % d
    rows = np.repeat(np.arange(n), per_row)
    counts = sparse.csr_matrix((np.ones(n * per_row, np.float32), (rows, cols.ravel())), shape=(n, d))
    counts.sum_duplicates()
    return TfidfTransformer().fit_transform(counts).astype(np.float32).tocsr()


def run_tfidf(args, run):
    import resource
    import tracemalloc

    S = tfidf_matrix()
    n, d = S.shape
    rows = []
    for metric in ("cosine", "jaccard"):
        tracemalloc.start()
        t0 = time.perf_counter()
        idx, _ = nearest_neighbors(S, K, metric, random_state=0, n_jobs=args.threads)
        seconds = time.perf_counter() - t0
        traced = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        sample = np.random.default_rng(1).choice(n, min(args.sample, n), replace=False)
        if metric == "cosine":
            D = 1.0 - (S[sample] @ S.T).toarray().astype(np.float64)  # TF-IDF rows have unit length
        else:
            B = S.copy()
            B.data[:] = 1.0
            both = (B[sample] @ B.T).toarray().astype(np.float64)
            nz = np.asarray(B.sum(1)).ravel()
            union = nz[sample][:, None] + nz[None, :] - both
            D = np.where(union > 0, 1.0 - both / np.maximum(union, 1), 0.0)
        D[np.arange(len(sample)), sample] = 0.0
        kth = np.sort(D, axis=1)[:, K - 1]
        found = np.take_along_axis(D, idx[sample].astype(np.intp), 1)
        recall = float(np.mean(found <= kth[:, None] * (1 + 1e-6) + 1e-7))
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        row = {"metric": metric, "data": "tfidf-100k", "n": n, "d": d, "nnz": int(S.nnz), "k": K,
               "threads": args.threads, "n_trees": default_knn_params(n)["n_trees"], "seconds": round(seconds, 2),
               "recall": round(recall, 4), "sample": len(sample), "peak_rss_mb": round(peak, 1),
               "traced_peak_mb": round(traced / 2**20, 1),
               "sparse_mb": round((S.data.nbytes + S.indices.nbytes + S.indptr.nbytes) / 2**20, 1)}
        rows.append(row)
        print(row, flush=True)
    run.write(args.json, rows, notes="Generated TF-IDF rows; peak RSS is the whole process's (the matrix and "
              "the exact reference included), traced peak the Python-side allocations of the search alone.")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--metrics", default=",".join(METRIC_NAMES))
    ap.add_argument("--sample", type=int, default=500, help="rows whose recall is measured")
    ap.add_argument("--threads", type=int, default=2)
    results.add_json_option(ap)
    ap.add_argument("--tfidf", action="store_true", help="the 100,000 x 50,000 TF-IDF case instead")
    args = ap.parse_args()
    if args.tfidf:
        return run_tfidf(args, results.Run("metrics-tfidf"))
    run = results.Run("metrics")
    rows = []
    for metric, data, X, kwds in cases(args.metrics.split(",")):
        n, d = X.shape
        t0 = time.perf_counter()
        idx, _ = nearest_neighbors(X, K, metric, metric_kwds=kwds, random_state=0, n_jobs=args.threads)
        seconds = time.perf_counter() - t0
        sample = np.random.default_rng(1).choice(n, min(args.sample, n), replace=False)
        D = exact_distances(X, sample, metric, (kwds or {}).get("p", 2.0))
        kth = np.sort(D, axis=1)[:, K - 1]
        found = np.take_along_axis(D, idx[sample].astype(np.intp), 1)
        recall = float(np.mean(found <= kth[:, None] * (1 + 1e-6) + 1e-7))
        params = default_knn_params(n, None if sparse.issparse(X) else d)
        row = {"metric": metric, "data": data, "n": n, "d": d, "k": K, "threads": args.threads,
               "n_trees": params["n_trees"], "leaf_size": params["leaf_size"], "seconds": round(seconds, 2),
               "recall": round(recall, 4), "sample": len(sample)}
        rows.append(row)
        print(f"{metric:15s} {data:11s} {seconds:7.2f} s  recall@{K} {recall:.4f}", flush=True)
    run.write(args.json, rows, notes="Recall on a sample of rows against exact neighbours; a found neighbour "
              "counts when its distance is at most the exact k-th. Seconds of the search alone, on 2 cores "
              "shared with other engineers' builds and tests.")


if __name__ == "__main__":
    main()
