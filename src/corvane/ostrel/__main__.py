"""Command line of corvane.ostrel: ``python -m corvane.ostrel demo``."""

import argparse
import sys
import time

import numpy as np


def exact_neighbours(X, k):
    """Indices of the k nearest other rows, by brute force (the reference)."""
    X = X.astype(np.float64)
    sq = (X * X).sum(1)
    D = sq[:, None] + sq[None, :] - 2.0 * (X @ X.T)
    np.fill_diagonal(D, np.inf)
    return np.argpartition(D, k, axis=1)[:, :k]


def recall(found, exact):
    k = exact.shape[1]
    return float(np.mean([len(set(a) & set(b)) / k for a, b in zip(found, exact)]))


def demo(args):
    from sklearn.datasets import load_digits

    from . import _native_ostrel as native

    X = np.ascontiguousarray(load_digits().data, dtype=np.float32)
    n, d = X.shape
    k = args.k
    idx = np.empty((n, k), np.int32)
    dist = np.empty((n, k), np.float32)
    t0 = time.perf_counter()
    rc = native.knn_descent_f32(X, idx, dist, n, d, k, 8, 10, args.seed, 30, args.threads)
    elapsed = time.perf_counter() - t0
    if rc != 0:
        print(f"kNN failed with status {rc}", file=sys.stderr)
        return 1
    print(f"digits: {n} rows x {d} columns, k = {k}")
    print(f"approximate kNN: {elapsed * 1000:.1f} ms")
    print(f"recall@{k} against exact neighbours: {recall(idx, exact_neighbours(X, k)):.4f}")
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m corvane.ostrel")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("demo", help="approximate kNN of scikit-learn's digits, with recall")
    p.add_argument("--k", type=int, default=15)
    p.add_argument("--seed", type=int, default=42)
    p.add_argument("--threads", type=int, default=0, help="0: every online processor")
    args = parser.parse_args(argv)
    return demo(args)


if __name__ == "__main__":
    sys.exit(main())
