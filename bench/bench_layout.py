"""Time one umap_layout_euclidean_f32 call on a real and on a synthetic graph.

real: the fuzzy graph of 100,000 x 50 PCA-like clustered rows (bench_knn's
generator), built by the package's own steps (kNN, graph, curve fit, spectral
initialisation, edge list; random_state 42) and cached outside the repository
($OSTREL_BENCH_CACHE, default ~/.cache/corvane-ostrel), 2.3 million edges.
synthetic: each vertex linked to k vertices near it in index order, with
UMAP-like epochs_per_sample values (1 for the nearest neighbour up to about
16 for the k-th). Its rows are nearly all in cache, so it runs about three
times faster than a real graph of the same size and hides memory traffic.

Every thread count runs in its own process, so that its peak RSS is its own.
Edge and negative samples per second count what the schedule makes the
optimiser do (one attractive update per due edge, every negative sample drawn).
--vs DIR compares with another build: the same runs with PYTHONPATH=DIR,
interleaved (old, new, old, new, ...), and the median of the pairwise ratios.
--workers T runs the new side as T logical workers on the --threads count P
(umap_layout_workers_f32; the old side stays the threaded kernel with P
threads, or runs the same T with --vs-workers), and --range-epochs R runs it in ranges of R epochs on a layout
state (umap_layout_state_init_f32, then umap_layout_epochs_f32 per range),
as a caller that reports progress would. --vs src with --workers P compares
the engine with itself: one call against ranges.

    PYTHONPATH=src python bench/bench_layout.py                   # both graphs, 1 and 2 threads
    PYTHONPATH=src python bench/bench_layout.py --graphs real --threads 2 --vs /tmp/old/src --pairs 7
    PYTHONPATH=src python bench/bench_layout.py --graphs synthetic --n 1800 --k 19 --epochs 500   # barrier-bound
    PYTHONPATH=src python bench/bench_layout.py --graphs real --threads 2 --workers 2 4 8 16 --vs /tmp/old/src
    PYTHONPATH=src python bench/bench_layout.py --graphs real --threads 2 --workers 2 4 --vs-workers --vs /tmp/old/src
    PYTHONPATH=src python bench/bench_layout.py --graphs real --threads 2 --workers 2 --range-epochs 10 --vs src

--json PATH also writes the rows as a results file (bench/results.py).
"""

import argparse
import ctypes
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

import results

REAL_N, REAL_D, REAL_SEED = 100_000, 50, 42


def make_graph(n, k, seed=0):
    rng = np.random.default_rng(seed)
    head = np.repeat(np.arange(n, dtype=np.int32), k)
    offsets = rng.integers(1, 3 * k, size=n * k) * rng.choice([-1, 1], size=n * k)
    tail = ((head.astype(np.int64) + offsets) % n).astype(np.int32)
    rank = np.tile(np.arange(k), n)
    eps = np.exp(0.2 * rank).astype(np.float32)
    emb = rng.uniform(-10, 10, size=(n, 2)).astype(np.float32)
    return emb, head, tail, eps


def real_graph_path(epochs):
    root = os.environ.get("OSTREL_BENCH_CACHE") or os.path.join(os.path.expanduser("~"), ".cache", "corvane-ostrel")
    return os.path.join(root, f"layout-graph-{REAL_N}x{REAL_D}-seed{REAL_SEED}-epochs{epochs}.npz")


def build_real_graph(epochs):
    """The layout inputs that UMAP(random_state=42, n_jobs=2) would build for
    the clustered rows, written once to the cache."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from bench_knn import clustered

    from corvane.ostrel import find_ab_params, fuzzy_graph, initialize, make_epochs_per_sample, nearest_neighbors

    path = real_graph_path(epochs)
    if os.path.exists(path):
        return path
    X = clustered(REAL_N, REAL_D)
    knn = nearest_neighbors(X, 15, random_state=REAL_SEED, n_jobs=2)
    graph = fuzzy_graph(*knn)
    a, b = find_ab_params(1.0, 0.1)
    emb = initialize(graph, 2, "spectral", data=X, random_state=REAL_SEED)
    head, tail, eps = make_epochs_per_sample(graph, epochs)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + f".{os.getpid()}.npz"
    np.savez(tmp, emb=emb, head=head, tail=tail, eps=eps, ab=np.array([a, b], np.float32))
    os.replace(tmp, path)
    return path


def load_graph(name, epochs, k, n=100_000):
    if name == "real":
        z = np.load(real_graph_path(epochs))
        a, b = (float(v) for v in z["ab"])
        return z["emb"].copy(), z["head"], z["tail"], z["eps"], a, b
    emb, head, tail, eps = make_graph(n, k)
    return emb, head, tail, eps, 1.577, 0.895


def sample_counts(eps, epochs, negative_sample_rate=5.0):
    """Attractive updates and negative samples of a whole run, by the schedule's
    own double-precision rule."""
    e = eps.astype(np.float64)
    live = eps > 0
    eons, epn = e.copy(), e / np.float64(np.float32(negative_sample_rate))
    eonn = epn.copy()
    edge_samples = negative_samples = 0
    for n in range(epochs):
        due = np.flatnonzero(live & ~(eons > n))
        edge_samples += due.size
        eons[due] += e[due]
        q = (n - eonn[due]) / epn[due]
        n_neg = np.where((q >= 1) & (q < 2**31), np.trunc(np.nan_to_num(q)), 0)
        negative_samples += int(n_neg.sum())
        eonn[due] += n_neg * epn[due]
    return edge_samples, negative_samples


def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def _reset_peak_rss():
    # Hand freed heap memory back first, or the call would reuse pages that
    # already count. Then (Linux) writing 5 resets VmHWM to the current RSS,
    # so the peak after the call belongs to the call, not to building the graph.
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def child(args):
    from corvane.ostrel import _native_ostrel as native

    emb, head, tail, eps, a, b = load_graph(args.graphs[0], args.epochs, args.k, args.n)
    peak_reset = _reset_peak_rss()
    rss_before = _status_kib("VmRSS")
    cpu0 = time.process_time()
    t0 = time.perf_counter()
    if not args.child_workers:
        rc = native.umap_layout_euclidean_f32(emb, head, tail, eps, emb.shape[0], 2, args.epochs, a, b,
                                              1.0, 1.0, 5.0, 42, args.child)
    elif not args.range_epochs:
        rc = native.umap_layout_workers_f32(emb, head, tail, eps, emb.shape[0], 2, args.epochs, a, b, 1.0, 1.0,
                                            5.0, 42, args.child_workers, args.child)
    else:
        # Set-up counts: a caller running in ranges pays for it.
        state = np.empty(native.umap_layout_state_bytes(head.size), np.uint8)
        rc = native.umap_layout_state_init_f32(state, head, tail, eps, emb.shape[0], 5.0, args.child_workers, 0)
        for lo in range(0, args.epochs, args.range_epochs):
            hi = min(lo + args.range_epochs, args.epochs)
            rc = rc or native.umap_layout_epochs_f32(emb, state, emb.shape[0], 2, args.epochs, lo, hi, a, b, 1.0,
                                                     1.0, 42, args.child)
    seconds = time.perf_counter() - t0
    cpu_seconds = time.process_time() - cpu0
    rss_peak = _status_kib("VmHWM") if peak_reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps(dict(rc=rc, seconds=seconds, cpu_seconds=cpu_seconds,
                          rss_before_mib=rss_before / 1024, rss_peak_mib=rss_peak / 1024,
                          finite=bool(np.isfinite(emb).all()))))


def run_child(args, graph, threads, pythonpath=None, workers=0):
    """workers 0: the threaded kernel with `threads` threads."""
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    cmd = [sys.executable, __file__, "--graphs", graph, "--n", str(args.n), "--k", str(args.k),
           "--epochs", str(args.epochs), "--child", str(threads), "--child-workers", str(workers)]
    if workers and args.range_epochs:
        cmd += ["--range-epochs", str(args.range_epochs)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout
    return json.loads(out)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--graphs", nargs="+", choices=["real", "synthetic"], default=["real", "synthetic"])
    p.add_argument("--n", type=int, default=100_000, help="synthetic graph: vertices")
    p.add_argument("--k", type=int, default=15, help="synthetic graph: edges per vertex")
    p.add_argument("--epochs", type=int, default=200)
    p.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    p.add_argument("--vs", metavar="DIR", help="PYTHONPATH of the build to compare with")
    p.add_argument("--pairs", type=int, default=5, help="with --vs: interleaved pairs per case")
    p.add_argument("--workers", type=int, nargs="+", default=[0],
                   help="logical workers T of the new side (0: the threaded kernel with --threads threads)")
    p.add_argument("--vs-workers", action="store_true",
                   help="with --vs and --workers: the old side runs the same T (a build that has the engine)")
    p.add_argument("--range-epochs", type=int, default=0, help="with --workers: epochs per range (0: one call)")
    p.add_argument("--child", type=int, help=argparse.SUPPRESS)
    p.add_argument("--child-workers", type=int, default=0, help=argparse.SUPPRESS)
    results.add_json_option(p)
    args = p.parse_args()
    if args.child is not None:
        return child(args)
    record, rows = results.Run("layout"), []

    for graph in args.graphs:
        if graph == "real" and not os.path.exists(real_graph_path(args.epochs)):
            print(f"building the real graph once: {real_graph_path(args.epochs)}", flush=True)
            build_real_graph(args.epochs)
        _, head, _, eps, _, _ = load_graph(graph, args.epochs, args.k, args.n)
        n_edges = head.size
        edge_samples, negative_samples = sample_counts(eps, args.epochs)
        print(f"{graph}: {n_edges} edges, dim 2, {args.epochs} epochs, {edge_samples / 1e6:.1f} M edge samples, "
              f"{negative_samples / 1e6:.1f} M negative samples", flush=True)
        for t, w in ((t, w) for t in args.threads for w in args.workers):
            label = f"threads {t}" + (f", workers {w}" if w else "") + (
                f", ranges of {args.range_epochs} epochs" if w and args.range_epochs else "")
            if args.vs:
                old_runs, new_runs = [], []
                for _ in range(args.pairs):
                    old_runs.append(run_child(args, graph, t, args.vs, workers=w if args.vs_workers else 0))
                    new_runs.append(run_child(args, graph, t, workers=w))
                for key, what in (("seconds", "wall"), ("cpu_seconds", "CPU")):
                    old_s = [r[key] for r in old_runs]
                    new_s = [r[key] for r in new_runs]
                    ratios = [o / n for o, n in zip(old_s, new_s)]
                    print(f"  {label}, {what}: old median {np.median(old_s):.2f} s, new median "
                          f"{np.median(new_s):.2f} s, old/new median {np.median(ratios):.3f}x "
                          f"(pairs {', '.join(f'{r:.3f}' for r in ratios)})", flush=True)
                    rows.append({"graph": graph, "edges": int(n_edges), "epochs": args.epochs, "threads": t,
                                 "workers": w, "measure": what, "vs": args.vs, "pairs": args.pairs,
                                 "old_s": round(float(np.median(old_s)), 3), "new_s": round(float(np.median(new_s)), 3),
                                 "old_over_new": round(float(np.median(ratios)), 3),
                                 "pair_ratios": [round(r, 3) for r in ratios]})
                continue
            r = run_child(args, graph, t, workers=w)
            s = r["seconds"]
            print(f"  {label}: status {r['rc']}, {s:.2f} s, {args.epochs / s:.2f} epochs/s, "
                  f"{edge_samples / s / 1e6:.1f} M edge samples/s, {negative_samples / s / 1e6:.1f} M negative samples/s, "
                  f"CPU {r['cpu_seconds']:.2f} s, RSS {r['rss_before_mib']:.1f} MiB before the call, "
                  f"peak {r['rss_peak_mib']:.1f} MiB during it, finite {r['finite']}", flush=True)
            rows.append({"graph": graph, "edges": int(n_edges), "epochs": args.epochs, "threads": t, "workers": w,
                         "range_epochs": args.range_epochs if w else 0, "seconds": round(s, 3),
                         "cpu_seconds": round(r["cpu_seconds"], 3), "epochs_per_s": round(args.epochs / s, 2),
                         "edge_samples_per_s": round(edge_samples / s), "negative_samples_per_s":
                         round(negative_samples / s), "rss_peak_mib": round(r["rss_peak_mib"], 1)})
    record.write(args.json, rows)


if __name__ == "__main__":
    main()
