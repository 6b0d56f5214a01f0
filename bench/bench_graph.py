"""Time umap_graph_f32 on the exact kNN of 100,000 x 50 clustered rows.

The kNN (k = 30, rows ascending, the point itself in column 0 at distance 0,
Euclidean distances) is computed once by blockwise brute force and cached under
build/; k = 15 uses its first 15 columns. The graph runs on one thread.

    PYTHONPATH=src python bench/bench_graph.py [--n 100000] [--repeat 3] [--json PATH]
"""

import argparse
import pathlib
import time

import numpy as np

import results
from corvane.ostrel import _native_ostrel as native

ROOT = pathlib.Path(__file__).resolve().parents[1]


def clustered(n, dim, blobs, seed):
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=8.0, size=(blobs, dim)).astype(np.float32)
    x = centres[rng.integers(0, blobs, n)]
    x += rng.normal(size=(n, dim)).astype(np.float32)
    return x


def exact_knn(x, k, block=500):
    n = x.shape[0]
    sq = np.einsum("ij,ij->i", x, x)
    idx = np.empty((n, k), np.int32)
    dist = np.empty((n, k), np.float32)
    for s in range(0, n, block):
        e = min(n, s + block)
        d2 = sq[s:e, None] + sq[None, :] - 2.0 * (x[s:e] @ x.T)
        rows = np.arange(e - s)
        d2[rows, np.arange(s, e)] = -np.inf  # the point itself comes first
        part = np.argpartition(d2, k - 1, axis=1)[:, :k]
        order = np.argsort(np.take_along_axis(d2, part, 1), axis=1)
        idx[s:e] = np.take_along_axis(part, order, 1)
        dist[s:e] = np.sqrt(np.maximum(np.take_along_axis(d2, idx[s:e], 1), 0.0))
        dist[s:e, 0] = 0.0
    return idx, dist


def load_knn(n, dim, k):
    cache = ROOT / "build" / f"bench_graph_knn_{n}x{dim}_k{k}.npz"
    if cache.exists():
        with np.load(cache) as f:
            return f["idx"], f["dist"]
    print(f"computing the exact kNN of {n} x {dim} (cached in {cache.relative_to(ROOT)}) ...")
    t = time.perf_counter()
    idx, dist = exact_knn(clustered(n, dim, 100, seed=0), k)
    print(f"  {time.perf_counter() - t:.1f} s")
    cache.parent.mkdir(exist_ok=True)
    np.savez(cache, idx=idx, dist=dist)
    return idx, dist


def run(idx, dist, repeat):
    n, k = idx.shape
    idx, dist = np.ascontiguousarray(idx), np.ascontiguousarray(dist)
    outs = [np.empty(2 * n * k, np.int32), np.empty(2 * n * k, np.int32),
            np.empty(2 * n * k, np.float32)]
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        native.umap_graph_f32(idx, dist, *outs, n, k)
        times.append(time.perf_counter() - t)
    edges = int(np.count_nonzero(outs[2]))
    scratch = 8 * n + 12 * n * k
    print(f"k={k:3d}: best {min(times) * 1e3:8.1f} ms, median {np.median(times) * 1e3:8.1f} ms "
          f"over {repeat}; scratch {scratch / 2**20:6.1f} MiB ({scratch} bytes); "
          f"{edges} directed edges written")
    return {"n": n, "k": k, "repeat": repeat, "best_s": round(min(times), 4), "median_s": round(float(np.median(times)), 4),
            "scratch_mib": round(scratch / 2**20, 1), "directed_edges": edges}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=3)
    results.add_json_option(ap)
    args = ap.parse_args()
    record = results.Run("graph")
    idx, dist = load_knn(args.n, args.dim, 30)
    rows = [dict(run(idx[:, :k], dist[:, :k], args.repeat), d=args.dim) for k in (15, 30)]
    record.write(args.json, rows)


if __name__ == "__main__":
    main()
