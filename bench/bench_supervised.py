"""Labels in the fit: class separation of the embedding with all labels,
half the labels (the rest -1) and none, on scikit-learn's digits and the
MNIST test digits.

For each: the fit's time; the leave-one-out 1-NN accuracy of the fitted
rows in the embedding; the 1-NN accuracy of held-out rows placed by
transform, against the fitted rows' labels; with half the labels, the 1-NN
accuracy of the unlabelled fitted rows against the labelled ones.
Usage: python bench/bench_supervised.py [--cases digits,mnist] [--threads 2] [--json PATH]
"""

import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_transform import mnist  # noqa: E402
import results  # noqa: E402


def data(case):
    if case == "digits":
        from sklearn.datasets import load_digits

        X, y = load_digits(return_X_y=True)
        X = X.astype(np.float32)
        order = np.random.default_rng(0).permutation(len(X))
        cut = len(X) * 4 // 5
        return X[order[:cut]], y[order[:cut]], X[order[cut:]], y[order[cut:]]
    X, y = mnist()
    return X[:8000], y[:8000], X[8000:], y[8000:]


def nearest_label(ref, ref_y, Y, exclude_self=False):
    from sklearn.neighbors import NearestNeighbors

    nn = NearestNeighbors(n_neighbors=2 if exclude_self else 1).fit(ref)
    idx = nn.kneighbors(Y, return_distance=False)
    return ref_y[idx[:, 1] if exclude_self else idx[:, 0]]


def measure(case, threads):
    from corvane.ostrel import UMAP

    X, y, Xn, yn = data(case)
    half = np.random.default_rng(1).permutation(len(X))[: len(X) // 2]
    y_half = y.copy()
    y_half[half] = -1
    rows = []
    for labels, target in (("none", None), ("all", y), ("half", y_half)):
        t0 = time.perf_counter()
        model = UMAP(random_state=42, n_jobs=threads).fit(X, target)
        fit_s = time.perf_counter() - t0
        E = model.embedding_
        loo = float((nearest_label(E, y, E, exclude_self=True) == y).mean())
        new = float((nearest_label(E, y, model.transform(Xn)) == yn).mean())
        row = {"case": case, "fitted": len(X), "new": len(Xn), "labels": labels, "fit_s": round(fit_s, 2),
               "loo_accuracy": round(loo, 4), "transform_accuracy": round(new, 4), "unlabelled_accuracy": None}
        if labels == "half":
            known = y_half >= 0
            row["unlabelled_accuracy"] = round(float((nearest_label(E[known], y[known], E[~known]) == y[~known]).mean()), 4)
        print(row, flush=True)
        rows.append(row)
    return rows


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--cases", default="digits,mnist")
    p.add_argument("--threads", type=int, default=2)
    results.add_json_option(p)
    args = p.parse_args()
    run = results.Run("supervised")
    rows = [r for case in args.cases.split(",") for r in measure(case, args.threads)]
    run.write(args.json, rows, notes="random_state=42; half: a random half of the fitted rows' labels set to -1.")


if __name__ == "__main__":
    main()
