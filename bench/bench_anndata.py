"""Time scanpy's two steps as neighbors_anndata and umap_anndata, with their
defaults, and the trustworthiness of the result.

Each case is an AnnData object holding the rows as obsm["X_pca"]; every run
starts from a fresh copy, so that umap_anndata finds the neighbours of the
run before it only when neighbors_anndata made them. Times are medians over
--repeats runs; the embedding of every run must be the same bit for bit.
Usage: PYTHONPATH=src python bench/bench_anndata.py [--threads 2] [--repeats 5] [--cases pbmc,mixture-50k]
       [--json PATH]
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_knn import PBMC, clustered  # noqa: E402
import results  # noqa: E402

SAMPLE = 5_000


def load(case):
    if case == "pbmc":
        if not os.path.exists(PBMC):
            sys.exit(f"no {PBMC}")
        return np.ascontiguousarray(np.load(PBMC), dtype=np.float32)
    n = int(case.split("-")[1].rstrip("k")) * 1000
    return clustered(n, 50)


def main():
    import anndata
    from sklearn.manifold import trustworthiness

    from corvane.ostrel import default_n_epochs, neighbors_anndata, umap_anndata

    p = argparse.ArgumentParser()
    p.add_argument("--cases", default="pbmc,mixture-50k")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--repeats", type=int, default=5)
    results.add_json_option(p)
    a = p.parse_args()
    run, rows = results.Run("anndata"), []
    for case in a.cases.split(","):
        X = load(case)
        base = anndata.AnnData(obsm={"X_pca": X})
        t_nb, t_umap, first = [], [], None
        for _ in range(a.repeats):
            adata = base.copy()
            t0 = time.perf_counter()
            neighbors_anndata(adata, n_jobs=a.threads)
            t1 = time.perf_counter()
            umap_anndata(adata, n_jobs=a.threads)
            t2 = time.perf_counter()
            t_nb.append(t1 - t0)
            t_umap.append(t2 - t1)
            Y = adata.obsm["X_umap"]
            if first is None:
                first = Y.tobytes()
            elif Y.tobytes() != first:
                sys.exit(f"{case}: the embedding differs between runs")
        n = len(X)
        s = np.sort(np.random.default_rng(0).choice(n, SAMPLE, replace=False)) if n > SAMPLE else np.arange(n)
        trust = trustworthiness(X[s], Y[s], n_neighbors=15)
        print(f"{case}: {n} x {X.shape[1]}, {a.threads} threads, {a.repeats} runs; "
              f"neighbors {statistics.median(t_nb):.2f} s (range {min(t_nb):.2f}-{max(t_nb):.2f}), "
              f"umap {statistics.median(t_umap):.2f} s (range {min(t_umap):.2f}-{max(t_umap):.2f}), "
              f"total {statistics.median(np.add(t_nb, t_umap)):.2f} s; "
              f"trustworthiness {trust:.4f} on {len(s)} cells; identical embeddings", flush=True)
        rows.append({"case": case, "n": n, "d": X.shape[1], "threads": a.threads, "repeats": a.repeats,
                     "n_epochs": default_n_epochs(n),
                     "neighbors_s": round(statistics.median(t_nb), 3), "umap_s": round(statistics.median(t_umap), 3),
                     "umap_range_s": [round(min(t_umap), 3), round(max(t_umap), 3)],
                     "total_s": round(statistics.median(np.add(t_nb, t_umap)), 3),
                     "trustworthiness": round(float(trust), 4), "trust_rows": len(s)})
    run.write(a.json, rows)


if __name__ == "__main__":
    main()
