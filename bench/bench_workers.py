"""Processor time of the layout for T logical workers on the same graph.

Each run is a child process that lays out one graph with
umap_layout_workers_f32 (T workers on --threads OS threads) and reports the
processor time and wall time of that call alone. Runs go round by round: in
each round every T (and, with --vs, the other build at every T of
--vs-workers) once, in a shuffled order, so load that comes and goes falls on
all of them alike. The table gives medians and each T's time against T = 4.

Graphs:
  real     the fuzzy graph of 100,000 x 50 PCA-like clustered rows
           (bench_layout.py's, built once into its cache); with --n other
           than 100,000, of that many such rows, from a random start
  ring N   N vertices on a ring, each joined to its 2 x 6 nearest along it,
           the rows numbered in a random order as a data set's are: every
           tail is a random row, as in a kNN graph of real data, and the
           weights fall with the rank (epochs per sample 1 to 7.4). Cheap to
           build at 10,000,000 rows, where the search alone takes an hour.

    PYTHONPATH=src python bench/bench_workers.py --graph real --epochs 30 --rounds 5
    PYTHONPATH=src python bench/bench_workers.py --graph real --n 1000000 --epochs 6
    PYTHONPATH=src python bench/bench_workers.py --graph ring --n 1000000 --epochs 6 --vs /work/old/src
    PYTHONPATH=src python bench/bench_workers.py --graph ring --n 10000000 --epochs 2 --workers 4 16 64 128
"""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import results  # noqa: E402

RING_SIDE = 6


def size_label(n):
    """100k, 1m, 10m: the results file's name for n rows."""
    return f"{n // 1_000_000}m" if n % 1_000_000 == 0 else f"{n // 1000}k"


def cache_dir():
    return os.environ.get("OSTREL_BENCH_CACHE") or os.path.join(os.path.expanduser("~"), ".cache", "corvane-ostrel")


def ring_graph_path(n):
    return os.path.join(cache_dir(), f"ring-graph-{n}-side{RING_SIDE}.npz")


def build_ring_graph(n):
    path = ring_graph_path(n)
    if os.path.exists(path):
        return path
    rng = np.random.default_rng(7)
    at = rng.permutation(n).astype(np.int64)      # ring position of row i
    row_at = np.empty(n, np.int64)
    row_at[at] = np.arange(n)                      # row at ring position p
    offsets = np.array([o for d in range(1, RING_SIDE + 1) for o in (d, -d)], np.int64)
    head = np.repeat(np.arange(n, dtype=np.int32), offsets.size)
    tail = row_at[(at[:, None] + offsets[None, :]) % n].astype(np.int32).ravel()
    rank = np.tile(np.abs(offsets) - 1, n)
    eps = np.exp(rank / 2.5).astype(np.float32)
    emb = rng.uniform(-10, 10, size=(n, 2)).astype(np.float32)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + f".{os.getpid()}.npz"
    np.savez(tmp, emb=emb, head=head, tail=tail, eps=eps, ab=np.array([1.577, 0.895], np.float32))
    os.replace(tmp, path)
    return path


def build_clustered_graph(n):
    """The layout inputs of n x 50 clustered rows (bench_knn's) as UMAP
    (random_state=42) would build them, but from a uniform random start:
    where the rows start does not change what the layout reads."""
    from bench_knn import clustered

    from corvane.ostrel import find_ab_params, fuzzy_graph, make_epochs_per_sample, nearest_neighbors

    path = os.path.join(cache_dir(), f"layout-graph-{n}x50-seed42-epochs200.npz")
    if os.path.exists(path):
        return path
    graph = fuzzy_graph(*nearest_neighbors(clustered(n, 50), 15, random_state=42, n_jobs=2))
    a, b = find_ab_params(1.0, 0.1)
    head, tail, eps = make_epochs_per_sample(graph, 200)
    emb = np.random.default_rng(0).uniform(-10, 10, (n, 2)).astype(np.float32)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + f".{os.getpid()}.npz"
    np.savez(tmp, emb=emb, head=head, tail=tail, eps=eps, ab=np.array([a, b], np.float32))
    os.replace(tmp, path)
    return path


def graph_path(args):
    if args.graph == "real":
        if args.n == 100_000:
            from bench_layout import build_real_graph
            return build_real_graph(200)
        return build_clustered_graph(args.n)
    return build_ring_graph(args.n)


def child(args):
    from corvane.ostrel import _native_ostrel as native

    z = np.load(args.path)
    emb, head, tail, eps = z["emb"].copy(), z["head"], z["tail"], z["eps"]
    a, b = (float(v) for v in z["ab"])
    cpu0 = time.process_time()
    t0 = time.perf_counter()
    rc = native.umap_layout_workers_f32(emb, head, tail, eps, emb.shape[0], 2, args.epochs, a, b, 1.0, 1.0,
                                        5.0, 42, args.child_workers, args.threads)
    seconds = time.perf_counter() - t0
    cpu = time.process_time() - cpu0
    print(json.dumps(dict(rc=rc, seconds=seconds, cpu_seconds=cpu, finite=bool(np.isfinite(emb).all()))))


def run_child(args, path, workers, pythonpath):
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    cmd = [sys.executable, __file__, "--child-path", path, "--child-workers", str(workers),
           "--threads", str(args.threads), "--epochs", str(args.epochs)]
    r = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout)
    if r["rc"] != 0 or not r["finite"]:
        raise SystemExit(f"layout failed: {r}")
    return r


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--graph", choices=["real", "ring"], default="real")
    p.add_argument("--n", type=int, default=100_000, help="vertices (rows)")
    p.add_argument("--epochs", type=int, default=30)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--workers", type=int, nargs="+", default=[4, 8, 16, 32, 64, 128])
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--vs", metavar="DIR", help="PYTHONPATH of a build to run beside this one")
    p.add_argument("--vs-workers", type=int, nargs="+", help="T values the --vs build runs (default: --workers)")
    p.add_argument("--child-path", help=argparse.SUPPRESS)
    p.add_argument("--child-workers", type=int, help=argparse.SUPPRESS)
    results.add_json_option(p)
    args = p.parse_args()
    if args.child_path:
        args.path = args.child_path
        return child(args)

    run = results.Run(f"workers-{size_label(args.n)}")
    path = graph_path(args)
    n_edges = int(np.load(path)["head"].size)
    sides = [("new", None, w) for w in args.workers]
    if args.vs:
        sides += [("old", args.vs, w) for w in (args.vs_workers or args.workers)]
    times = {(side, w): [] for side, _, w in sides}
    rng = random.Random(0)
    for r in range(args.rounds):
        order = list(sides)
        rng.shuffle(order)
        for side, pp, w in order:
            times[(side, w)].append(run_child(args, path, w, pp))
        print(f"round {r + 1} of {args.rounds} done", file=sys.stderr)

    base = statistics.median(x["cpu_seconds"] for x in times[("new", args.workers[0])])
    rows = []
    print(f"{args.graph} graph, {n_edges:,} edges, {args.epochs} epochs, {args.threads} threads, "
          f"{args.rounds} rounds; medians, processor time against new T = {args.workers[0]}")
    print(f"{'build':5} {'T':>5} {'cpu s':>9} {'wall s':>9} {'cpu ratio':>10}")
    for side, _, w in sides:
        cpu = statistics.median(x["cpu_seconds"] for x in times[(side, w)])
        wall = statistics.median(x["seconds"] for x in times[(side, w)])
        print(f"{side:5} {w:5d} {cpu:9.2f} {wall:9.2f} {cpu / base:10.3f}")
        rows.append({"graph": args.graph, "n": args.n, "edges": n_edges, "epochs": args.epochs,
                     "threads": args.threads, "build": side, "workers": w, "cpu_seconds": round(cpu, 3),
                     "seconds": round(wall, 3), "cpu_vs_first": round(cpu / base, 3),
                     "rounds": args.rounds})
    if args.json:
        run.write(args.json, rows, notes="Medians of interleaved rounds; processor time of the layout call.")


if __name__ == "__main__":
    main()
