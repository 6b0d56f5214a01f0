"""Time of transform, and recall@15 of its neighbour search, for models
fitted under the metric search: 2,000 MNIST test digits placed into a model
fitted on the other 8,000, under manhattan (raw pixels) and jaccard (pixels
above 127); and 4,000 generated TF-IDF rows placed into a model fitted on
16,000 (20,000 terms, 0.5% non-zero, as CSR rows) under cosine.

Recall counts a found neighbour when its distance is at most the exact 15th
(SciPy's cdist; for TF-IDF, whose rows have unit length, 1 - the sparse dot
products). "search s" is the neighbour search of the new rows alone,
"transform s" the whole call (search, memberships and layout).

Usage: python bench/bench_metrics_transform.py [--threads 2] [--json PATH]
"""

import argparse
import os
import sys
import time

import numpy as np
from scipy import sparse
from scipy.spatial.distance import cdist

import results
from bench_metrics import mnist, tfidf_matrix

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
from corvane.ostrel import UMAP  # noqa: E402
from corvane.ostrel._metric_transform import transform_neighbors  # noqa: E402

K = 15


def recall(D, idx):
    kth = np.sort(D, axis=1)[:, K - 1]
    found = np.take_along_axis(D, idx.astype(np.intp), 1)
    return float(np.mean(found <= kth[:, None] * (1 + 1e-6) + 1e-7))


def cases():
    raw = mnist()
    yield "manhattan", "mnist", raw[:8000], raw[8000:], lambda A, B: cdist(A, B, "cityblock")
    binary = (raw > 127).astype(np.float32)
    yield "jaccard", "mnist>127", binary[:8000], binary[8000:], lambda A, B: cdist(A != 0, B != 0, "jaccard")
    S = tfidf_matrix(n=20_000, d=20_000, per_row=135, topics=100)  # 0.5% non-zero once repeated terms merge
    yield "cosine", "tfidf-20k", S[:16_000], S[16_000:], lambda A, B: 1.0 - (A @ B.T).toarray().astype(np.float64)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--threads", type=int, default=2)
    results.add_json_option(ap)
    args = ap.parse_args()
    run = results.Run("metrics-transform")
    rows = []
    for metric, data, fit, new, exact in cases():
        t0 = time.perf_counter()
        model = UMAP(n_neighbors=K, metric=metric, random_state=0, n_jobs=args.threads).fit(fit)
        fit_s = time.perf_counter() - t0
        t0 = time.perf_counter()
        model.transform(new)
        transform_s = time.perf_counter() - t0
        t0 = time.perf_counter()
        idx, _, _, _ = transform_neighbors(model, model._fit_data, new, K, args.threads)
        search_s = time.perf_counter() - t0
        r = recall(exact(new, fit), idx)
        row = {"metric": metric, "data": data, "n_fit": fit.shape[0], "n_new": new.shape[0], "d": fit.shape[1],
               "sparse": bool(sparse.issparse(fit)), "threads": args.threads, "fit_seconds": round(fit_s, 2),
               "transform_seconds": round(transform_s, 2), "search_seconds": round(search_s, 2),
               "recall": round(r, 4)}
        if sparse.issparse(fit):
            row["nnz"] = int(fit.nnz + new.nnz)
        rows.append(row)
        print(row, flush=True)
    run.write(args.json, rows, notes="Recall of all new rows against exact neighbours; a found neighbour counts "
              "when its distance is at most the exact 15th. Seconds on 2 cores shared with other engineers' "
              "builds and tests.")


if __name__ == "__main__":
    main()
