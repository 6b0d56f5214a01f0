"""The layout's cost per edge sample as the rows grow: 100k, 1M, 3M, 10M.

Each size's graph is the fuzzy graph of n x 50 PCA-like clustered rows
(bench_knn's generator, 15 neighbours, random_state 42), built once into the
cache of bench_layout.py / bench_workers.py (the 10M one takes about an hour
of search). A run is a child process that sets up the layout state, runs
epochs [0, W) of a 200-epoch layout (the pages of the state and embedding
are touched, and the first epochs sample few edges), then epochs [W, W + E),
the last call alone timed, with the default logical workers for the size
(default_layout_workers) on --threads OS threads.
The cost per edge sample is wall time x threads / edge samples (the
schedule's own count of attractive updates in those epochs; each brings about
five negative samples), and processor time / edge samples beside it.

--huge-state also runs this build with the state in a private mapping marked
for huge pages (the kernels mark their own scratch); --vs DIR adds another
build's runs (PYTHONPATH=DIR), round by round.

    PYTHONPATH=src python bench/bench_sizes.py --sizes 100k 1m --rounds 3 --huge-state
    PYTHONPATH=src python bench/bench_sizes.py --sizes 10m --warm 2 --epochs 3 --rounds 2 --vs /work/old/src
"""

import argparse
import json
import mmap
import os
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import results  # noqa: E402

SIZES = {"100k": 100_000, "1m": 1_000_000, "3m": 3_000_000, "10m": 10_000_000}
N_EPOCHS = 200


def graph_path(n):
    if n == 100_000:
        from bench_layout import build_real_graph, real_graph_path

        path = real_graph_path(N_EPOCHS)
        if not os.path.exists(path):
            build_real_graph(N_EPOCHS)
        return path
    from bench_workers import build_clustered_graph

    return build_clustered_graph(n)


def child(args):
    from corvane.ostrel import _native_ostrel as native
    from corvane.ostrel._layout import default_layout_workers

    z = np.load(args.child)
    head, tail, eps = z["head"], z["tail"], z["eps"]
    a, b = (float(v) for v in z["ab"])
    n = z["emb"].shape[0]
    workers = default_layout_workers(n, head.size)
    emb = np.array(z["emb"], np.float32)
    n_bytes = native.umap_layout_state_bytes(head.size)
    if args.huge:
        block = mmap.mmap(-1, n_bytes, flags=mmap.MAP_PRIVATE)
        block.madvise(mmap.MADV_HUGEPAGE)
        state = np.frombuffer(block, np.uint8)
    else:
        state = np.zeros(n_bytes, np.uint8)
    del z
    rc = native.umap_layout_state_init_f32(state, head, tail, eps, n, 5.0, workers, 0)
    rc = rc or native.umap_layout_epochs_f32(emb, state, n, 2, N_EPOCHS, 0, args.warm, a, b, 1.0, 1.0, 42,
                                             args.threads)
    cpu0, t0 = time.process_time(), time.perf_counter()
    rc = rc or native.umap_layout_epochs_f32(emb, state, n, 2, N_EPOCHS, args.warm, args.warm + args.epochs, a, b,
                                             1.0, 1.0, 42, args.threads)
    seconds, cpu = time.perf_counter() - t0, time.process_time() - cpu0
    print(json.dumps(dict(rc=rc, seconds=seconds, cpu_seconds=cpu, workers=workers,
                          finite=bool(np.isfinite(emb).all()))))


def run_child(args, path, pythonpath, huge):
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    cmd = [sys.executable, __file__, "--child", path, "--threads", str(args.threads), "--epochs", str(args.epochs),
           "--warm", str(args.warm)]
    if huge:
        cmd.append("--huge")
    r = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout)
    if r["rc"] != 0 or not r["finite"]:
        raise SystemExit(f"layout failed: {r}")
    return r


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sizes", nargs="+", choices=sorted(SIZES), default=["100k", "1m", "10m"])
    p.add_argument("--warm", type=int, default=3, help="epochs [0, W) run first, not timed")
    p.add_argument("--epochs", type=int, default=4, help="epochs [W, W + E) of a 200-epoch layout, timed")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--huge-state", action="store_true",
                   help="also run with the state on huge pages (Linux: a private mapping marked MADV_HUGEPAGE)")
    p.add_argument("--vs", metavar="DIR", help="PYTHONPATH of another build, run round by round with this one")
    p.add_argument("--child", help=argparse.SUPPRESS)
    p.add_argument("--huge", action="store_true", help=argparse.SUPPRESS)
    results.add_json_option(p)
    args = p.parse_args()
    if args.child:
        return child(args)
    from bench_layout import sample_counts

    record, rows = results.Run("sizes"), []
    variants = [("this build", None, False)]
    if args.huge_state:
        variants.append(("this build, state on huge pages", None, True))
    if args.vs:
        # Named by its commit when it is a git checkout.
        head = subprocess.run(["git", "-C", args.vs, "rev-parse", "--short=7", "HEAD"], capture_output=True,
                              text=True).stdout.strip()
        variants.append((f"build {head}" if head else f"build at {args.vs}", args.vs, False))
    for size in args.sizes:
        n = SIZES[size]
        path = graph_path(n)
        eps = np.load(path)["eps"]
        hi, lo = sample_counts(eps, args.warm + args.epochs), sample_counts(eps, args.warm)
        edge_samples, negative_samples = hi[0] - lo[0], hi[1] - lo[1]
        print(f"{size}: {eps.size:,} edges, epochs [{args.warm}, {args.warm + args.epochs}) of {N_EPOCHS}: "
              f"{edge_samples:,} edge samples, "
              f"{negative_samples:,} negative samples", flush=True)
        runs = {label: [] for label, _, _ in variants}
        for _ in range(args.rounds):
            for label, pythonpath, huge in variants:
                runs[label].append(run_child(args, path, pythonpath, huge))
        for label, _, _ in variants:
            wall = statistics.median(r["seconds"] for r in runs[label])
            cpu = statistics.median(r["cpu_seconds"] for r in runs[label])
            ns_wall = wall * args.threads / edge_samples * 1e9
            ns_cpu = cpu / edge_samples * 1e9
            print(f"  {label}: T {runs[label][0]['workers']}, wall {wall:.2f} s, CPU {cpu:.2f} s; per edge sample "
                  f"{ns_wall:.0f} ns of a thread's wall time, {ns_cpu:.0f} ns of processor time", flush=True)
            rows.append({"size": size, "rows": n, "edges": int(eps.size), "warm": args.warm, "epochs": args.epochs,
                         "threads": args.threads, "workers": runs[label][0]["workers"], "build": label,
                         "edge_samples": int(edge_samples), "rounds": args.rounds, "wall_s": round(wall, 3),
                         "cpu_s": round(cpu, 3), "ns_per_edge_sample_wall": round(ns_wall, 1),
                         "ns_per_edge_sample_cpu": round(ns_cpu, 1)})
    record.write(args.json, rows)


if __name__ == "__main__":
    main()
