"""Time the whole UMAP pipeline, phase by phase, with trustworthiness and peak memory.

Each case runs in a fresh process so that its peak memory can be read; the
peak is compared with corvane.ostrel.estimate_memory.
Usage: PYTHONPATH=src python bench/bench_umap.py [--threads 2] [--cases digits,clustered-100k] [--json PATH]
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_knn import PeakRss, load  # noqa: E402
import results  # noqa: E402

SAMPLE = 5_000


def labels_of(case, X):
    if case == "digits":
        from sklearn.datasets import load_digits

        return load_digits().target
    return None


def run_case(case, threads, seed):
    from sklearn.manifold import trustworthiness
    from sklearn.neighbors import KNeighborsClassifier

    from corvane.ostrel import UMAP, estimate_memory

    # A tiny run first, so that the modules loaded on first use do not count
    # as the measured run's memory.
    UMAP(n_epochs=2, random_state=0, n_jobs=threads).fit(np.random.default_rng(0).standard_normal((100, 5)))
    X = load(case)
    n, d = X.shape
    model = UMAP(random_state=seed, n_jobs=threads)
    with PeakRss() as mem:
        t0 = time.perf_counter()
        Y = model.fit_transform(X)
        total = time.perf_counter() - t0
    rng = np.random.default_rng(0)
    s = np.sort(rng.choice(n, SAMPLE, replace=False)) if n > SAMPLE else np.arange(n)
    out = {
        "case": case, "n": n, "d": d, "threads": threads, "n_epochs": model.n_epochs_,
        "edges": int(model.graph_.nnz),
        "phases_s": {k: round(v, 3) for k, v in model.timings_.items()},
        "total_s": round(total, 2),
        "trustworthiness": round(float(trustworthiness(X[s], Y[s], n_neighbors=15)), 4),
        "trust_rows": len(s),
        "peak_rss_growth_mb": round(mem.growth / 2**20, 1),
        "estimate_mb": round(estimate_memory(n, d, 15, threads) / 2**20, 1),
    }
    y = labels_of(case, X)
    if y is not None:
        # 1-NN accuracy in the embedding, leave-one-out.
        clf = KNeighborsClassifier(n_neighbors=2).fit(Y, y)
        nn = clf.kneighbors(Y, return_distance=False)[:, 1]
        out["one_nn_accuracy"] = round(float((y[nn] == y).mean()), 4)
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cases", default="digits,clustered-100k")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--seed", type=int, default=42)
    p.add_argument("--one", action="store_true", help=argparse.SUPPRESS)
    results.add_json_option(p)
    a = p.parse_args()
    if a.one:
        print(json.dumps(run_case(a.cases, a.threads, a.seed)))
        return
    run, rows = results.Run("umap"), []
    for case in a.cases.split(","):
        cmd = [sys.executable, __file__, "--one", "--cases", case, "--threads", str(a.threads), "--seed", str(a.seed)]
        line = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.strip()
        print(line, flush=True)
        rows.append(json.loads(line))
    run.write(a.json, rows)


if __name__ == "__main__":
    main()
