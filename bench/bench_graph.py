"""The fuzzy graph and the edge list on 1, 2, 4, 8, 15 cores, against the
SciPy route the package took before (one thread: COO slots from
umap_graph_f32, then coo -> csr with summed duplicates, and the edge list from
scipy's COO form).

    PYTHONPATH=src python bench/bench_graph.py threads [--rows 100000] [--cores 1,2,4,8,15] [--rounds 5] [--json PATH]
    PYTHONPATH=src python bench/bench_graph.py [--n 100000] [--repeat 3] [--json PATH]

The rows are bench_million's PCA-like clustered rows (--rows x 50), their
kNN (k = 15) found once by the package's search on every core and cached.
Each measurement runs in its own process pinned with taskset to the first P
cores and passes n_jobs = P; rounds interleave the core counts and the old
and new routes, and the figures are medians. Each process also reports the
graph's processor seconds (all its threads; other work on the machine
inflates them less than the wall time) and its peak resident memory above
what it held once the kNN table was loaded. The bytes of both routes are
compared once, on all cores.

Without `threads` it times the single-threaded umap_graph_f32 (the exported kernels'
chain) on the exact kNN of 100,000 x 50 clustered rows at k = 15 and 30.
"""

import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import results  # noqa: E402
from corvane.ostrel import _native_ostrel as native  # noqa: E402

ROOT = HERE.parent
K = 15
EPOCHS = 200


# --- the route the package took before, kept as the reference --------------


def scipy_graph(idx, dist):
    from scipy import sparse

    from corvane.ostrel._graph import graph_slots

    n = idx.shape[0]
    rows, cols, vals = graph_slots(idx, dist)
    keep = vals != 0.0
    vals, rows, cols = vals[keep], rows[keep], cols[keep]
    del keep
    graph = sparse.csr_matrix((vals, (rows, cols)), shape=(n, n))
    del vals, rows, cols
    graph.sum_duplicates()
    graph.sort_indices()
    return graph


def scipy_edges(graph, n_epochs):
    from scipy import sparse

    coo = sparse.coo_matrix(graph)
    w = coo.data.astype(np.float64)
    w_max = w.max()
    keep = w >= w_max / n_epochs
    return (np.ascontiguousarray(coo.row[keep], dtype=np.int32), np.ascontiguousarray(coo.col[keep], dtype=np.int32),
            np.ascontiguousarray(w_max / w[keep], dtype=np.float32))


# --- data --------------------------------------------------------------------


def knn_cache(rows):
    import bench_million

    folder = bench_million.cache_dir()
    x_path = os.path.join(folder, f"clustered-{rows}x{bench_million.COLS}.npy")
    knn_path = os.path.join(folder, f"clustered-{rows}x{bench_million.COLS}-knn{K}.npz")
    if not os.path.exists(knn_path):
        from corvane.ostrel import nearest_neighbors

        bench_million.make_data(rows, x_path)
        print(f"searching the kNN of {rows} rows (cached in {knn_path}) ...", flush=True)
        idx, dist = nearest_neighbors(np.load(x_path), K, random_state=0, n_jobs=-1)
        np.savez(knn_path, idx=idx, dist=dist)
    return knn_path


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def child(knn_path, route, threads):
    """One measurement in this process: graph and edge list by `route`."""
    from scipy import sparse  # noqa: F401  (imported before the clock starts, for both routes)

    from corvane.ostrel import _graph, _layout

    with np.load(knn_path) as f:
        idx, dist = f["idx"], f["dist"]
    base = rss_bytes()
    c0 = cpu_seconds()
    t0 = time.perf_counter()
    graph = scipy_graph(idx, dist) if route == "scipy" else _graph.fuzzy_graph(idx, dist, n_jobs=threads)
    t1 = time.perf_counter()
    c1 = cpu_seconds()
    edges = scipy_edges(graph, EPOCHS) if route == "scipy" else _layout.make_epochs_per_sample(graph, EPOCHS,
                                                                                              n_jobs=threads)
    t2 = time.perf_counter()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"graph_s": t1 - t0, "graph_cpu_s": c1 - c0, "edges_s": t2 - t1, "peak_above_input": peak - base,
                      "edges": int(edges[0].size)}))


def same_bytes(knn_path):
    from corvane.ostrel import _graph, _layout

    with np.load(knn_path) as f:
        idx, dist = f["idx"], f["dist"]
    old, new = scipy_graph(idx, dist), _graph.fuzzy_graph(idx, dist)
    equal = all(np.array_equal(a, b) and a.dtype == b.dtype for a, b in
                ((old.indptr, new.indptr), (old.indices, new.indices), (old.data.view(np.uint32), new.data.view(np.uint32))))
    equal &= all(np.array_equal(a, b) for a, b in zip(scipy_edges(old, EPOCHS), _layout.make_epochs_per_sample(new, EPOCHS)))
    return equal


def measure(args):
    knn_path = knn_cache(args.rows)
    cores = [int(c) for c in args.cores.split(",")]
    load_start = os.getloadavg()[0]
    record = results.Run("graph-threads")
    runs = {}
    for r in range(args.rounds):
        for p in cores:
            for route in ("scipy", "native") if p == 1 or args.scipy_all else ("native",):
                out = subprocess.run(["taskset", "-c", f"0-{p - 1}", sys.executable, __file__, "child", knn_path, route,
                                      str(p)], capture_output=True, text=True, check=True).stdout
                runs.setdefault((route, p), []).append(json.loads(out.splitlines()[-1]))
        print(f"round {r + 1}/{args.rounds} done (load {os.getloadavg()[0]:.2f})", flush=True)
    med = {key: {f: float(np.median([x[f] for x in v])) for f in v[0]} for key, v in runs.items()}
    one = med[("native", 1)]
    old = med[("scipy", 1)]
    print(f"{args.rows} x 50, k = {K}, {args.rounds} rounds, load {load_start:.2f} -> {os.getloadavg()[0]:.2f}")
    print(f"scipy route, 1 core: graph {old['graph_s']:.3f} s, edges {old['edges_s']:.3f} s, "
          f"peak {old['peak_above_input'] / 2**20:.0f} MiB above the kNN")
    print(" cores   graph s  x1 core  x scipy  graph CPU s   edges s  x1 core  x scipy   peak MiB")
    rows = []
    for p in cores:
        m = med[("native", p)]
        row = {"rows": args.rows, "cores": p, "graph_s": round(m["graph_s"], 4), "edges_s": round(m["edges_s"], 4),
               "graph_cpu_s": round(m["graph_cpu_s"], 4), "graph_speedup": round(one["graph_s"] / m["graph_s"], 2),
               "graph_vs_scipy": round(old["graph_s"] / m["graph_s"], 2),
               "edges_speedup": round(one["edges_s"] / m["edges_s"], 2),
               "edges_vs_scipy": round(old["edges_s"] / m["edges_s"], 2),
               "peak_mib": round(m["peak_above_input"] / 2**20, 1),
               "scipy_graph_s": round(old["graph_s"], 4), "scipy_edges_s": round(old["edges_s"], 4),
               "scipy_peak_mib": round(old["peak_above_input"] / 2**20, 1)}
        rows.append(row)
        print(f"{p:6d} {row['graph_s']:9.3f} {row['graph_speedup']:8.2f} {row['graph_vs_scipy']:8.2f} "
              f"{row['graph_cpu_s']:12.3f} "
              f"{row['edges_s']:9.3f} {row['edges_speedup']:8.2f} {row['edges_vs_scipy']:8.2f} {row['peak_mib']:10.0f}")
    equal = same_bytes(knn_path)
    print("same bytes as the scipy route:", equal)
    record.write(args.json, rows, notes=f"Rounds: {args.rounds}; {'the same' if equal else 'NOT the same'} bytes as "
                                        f"the SciPy route; load {load_start:.2f} -> {os.getloadavg()[0]:.2f}.")


# --- the exported kernels' chain on one thread --------------------------------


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


def kernel(args):
    record = results.Run("graph")
    idx, dist = load_knn(args.n, args.dim, 30)
    rows = [dict(run(idx[:, :k], dist[:, :k], args.repeat), d=args.dim) for k in (15, 30)]
    record.write(args.json, rows)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=3)
    results.add_json_option(ap)
    sub = ap.add_subparsers(dest="mode")
    t = sub.add_parser("threads", help="the package's graph and edge list on 1-15 cores against the SciPy route")
    t.add_argument("--rows", type=int, default=100_000)
    t.add_argument("--cores", default="1,2,4,8,15")
    t.add_argument("--rounds", type=int, default=5)
    t.add_argument("--scipy-all", action="store_true", help="time the scipy route at every core count too")
    results.add_json_option(t)
    args = ap.parse_args()
    if args.mode == "threads":
        measure(args)
    else:
        kernel(args)


if __name__ == "__main__":
    main()
