"""Seeded whole fits on 1, 2, 4, 8 and all cores, each pinned with taskset.

Each fit runs in a process of its own, pinned to cores 0..P-1 with taskset,
and reports model.timings_ (neighbors, graph, curve, init, edges, layout)
and its processor time. Rounds are interleaved (every thread count once per
round, then the next round), and each figure is the median over the rounds.
The spectral start's time (init) is left out of every ratio: "fit" below is
the fit's phases without init. Data:

- 100k: 100,000 x 50 clustered PCA-like rows (bench_knn.clustered);
- 1m: 1,000,000 x 50 of the same kind (--million; long);
- mnist: MNIST's 10,000 test digits (../shared/data/mnist-t10k).

With --baseline SRC (a source tree whose module is built in place, such as
the build of another commit) the fits on 2 threads also run with that build,
in the same rounds, and their processor times are compared. With --json
PATH the results are written there (bench/results/scaling.json).

With --layout-only, the layout alone instead: epochs 5 to 5 + --epochs of
the 100,000-row graph (bench_layout's real graph) with the default edge
order (T = 0) on every thread count, and with T = 4 (0.2's default below
1,000,000 rows) as well; short runs, so more rounds fit
(bench/results/scaling-layout.json).

    python bench/bench_scaling.py --rounds 3 --baseline /tmp/old/src --json bench/results/scaling.json
    python bench/bench_scaling.py --million --rounds 2
    python bench/bench_scaling.py --layout-only --rounds 7 --json bench/results/scaling-layout.json
"""

import argparse
import gzip
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import results  # noqa: E402

DATA = os.path.join(ROOT, "..", "shared", "data")
PHASES = ("neighbors", "graph", "init", "edges", "layout")
TARGETS = {  # data -> (what, threads, least speed-up)
    "100k": [("fit", 8, 5.5), ("fit", 15, 9.0), ("layout", 8, 6.5), ("layout", 15, 11.0),
             ("neighbors", 15, 11.0), ("graph", 8, 5.0)],
    "1m": [("fit", 8, 6.5), ("fit", 15, 11.0)],
    "mnist": [("fit", 15, 6.0)],
}


def load(name, cache):
    if name == "mnist":
        with gzip.open(os.path.join(DATA, "mnist-t10k", "t10k-images-idx3-ubyte.gz")) as f:
            return np.frombuffer(f.read(), np.uint8, offset=16).reshape(-1, 784).astype(np.float32)
    path = os.path.join(cache, f"scaling-{name}.npy")
    if not os.path.exists(path):
        sys.path.insert(0, HERE)
        from bench_knn import clustered

        os.makedirs(cache, exist_ok=True)
        np.save(path, clustered(100_000 if name == "100k" else 1_000_000, 50))
    return np.load(path)


def one_fit(name, threads, cache):
    """Child: one seeded fit; prints its timings and processor time as JSON."""
    from corvane.ostrel import UMAP

    X = load(name, cache)
    c0, t0 = time.process_time(), time.perf_counter()
    m = UMAP(random_state=0, n_jobs=threads).fit(X)
    out = {k: float(v) for k, v in m.timings_.items()}
    out.update(wall=time.perf_counter() - t0, cpu=time.process_time() - c0,
               layout_workers=int(m.layout_workers_), digest=hashlib.sha256(m.embedding_.tobytes()).hexdigest()[:16])
    print(json.dumps(out))


def one_layout(workers, threads, epochs):
    """Child: epochs [5, 5 + epochs) of the 100k graph's layout; prints seconds and processor time."""
    sys.path.insert(0, HERE)
    from bench_layout import build_real_graph, load_graph

    from corvane.ostrel import _native_ostrel as native

    build_real_graph(200)
    emb, head, tail, eps, a, b = load_graph("real", 200, 15)
    state = np.zeros(native.umap_layout_state_bytes(head.size), np.uint8)
    assert native.umap_layout_state_init_f32(state, head, tail, eps, emb.shape[0], 5.0, workers, 0) == 0
    assert native.umap_layout_epochs_f32(emb, state, emb.shape[0], 2, 200, 0, 5, a, b, 1.0, 1.0, 42, threads) == 0
    c0, t0 = time.process_time(), time.perf_counter()
    assert native.umap_layout_epochs_f32(emb, state, emb.shape[0], 2, 200, 5, 5 + epochs, a, b, 1.0, 1.0, 42,
                                         threads) == 0
    print(json.dumps({"layout": time.perf_counter() - t0, "cpu": time.process_time() - c0,
                      "digest": hashlib.sha256(emb.tobytes()).hexdigest()[:16]}))


def layout_only(args, counts):
    runs = {(w, c): [] for w in (0, 4) for c in counts}
    loads = []
    for r in range(args.rounds):
        for w, c in runs:
            loads.append(os.getloadavg()[0])
            cmd = ["taskset", "-c", f"0-{c - 1}", sys.executable, os.path.abspath(__file__), "--child-layout",
                   str(w), str(c), str(args.epochs)]
            out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
            runs[(w, c)].append(json.loads(out.strip().splitlines()[-1]))
        print(f"round {r + 1} of {args.rounds} done (load {os.getloadavg()[0]:.1f})", flush=True)
    med = {k: statistics.median(t["layout"] for t in v) for k, v in runs.items()}
    cpu = {k: statistics.median(t["cpu"] for t in v) for k, v in runs.items()}
    one = med[(4, 1)]
    print(f"\nlayout of the 100k graph, {args.epochs} epochs: seconds, median of {args.rounds} rounds "
          f"(speed-up against T = 4 on 1 thread, 0.2's default)")
    for w in (0, 4):
        print(f"  T = {w}: " + "  ".join(f"{c} threads {med[(w, c)]:.3f} s ({one / med[(w, c)]:.1f}x)" for c in counts))
    same = len({t["digest"] for c in counts for t in runs[(0, c)]}) == 1
    print(f"  edge order gives the same bytes on every thread count: {same}")
    if 2 in counts:
        pairs = [a["cpu"] / b["cpu"] for a, b in zip(runs[(0, 2)], runs[(4, 2)])]
        print(f"  processor time on 2 threads, T = 0 against T = 4: {statistics.median(pairs):.3f}x per round")
    rows = [{"workers": w, "threads": c, "epochs": args.epochs, "seconds": med[(w, c)], "cpu_seconds": cpu[(w, c)],
             "speedup_vs_t4_one_thread": one / med[(w, c)]} for (w, c) in runs]
    notes = (f"Median of {args.rounds} interleaved rounds, each run pinned with taskset to cores 0..P-1; the machine "
             f"is shared with other jobs: load average min {min(loads):.1f}, median {statistics.median(loads):.1f}, "
             f"max {max(loads):.1f} during the runs. Epochs 5 to {5 + args.epochs} of the 200-epoch layout of the "
             f"100,000 x 50 clustered rows' graph; edge order gives the same bytes on every thread count: {same}.")
    args.run.write(args.json, rows, notes)


def run_child(name, threads, cache, src=None):
    env = dict(os.environ)
    if src:
        env["PYTHONPATH"] = os.pathsep.join([src, env.get("PYTHONPATH", "")])
    cmd = ["taskset", "-c", f"0-{threads - 1}", sys.executable, os.path.abspath(__file__), "--child", name,
           str(threads), "--cache", cache]
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def fit_seconds(t):
    return sum(t.get(p, 0.0) for p in PHASES if p != "init") + t.get("curve", 0.0)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--million", action="store_true", help="also 1,000,000 x 50 rows (long)")
    ap.add_argument("--data", nargs="*", default=None, help="a subset of 100k, mnist, 1m")
    ap.add_argument("--baseline", help="source tree of another build, for processor time on 2 threads")
    ap.add_argument("--cache", default=os.path.join(os.path.expanduser("~"), ".cache", "corvane-ostrel"))
    ap.add_argument("--json", metavar="PATH", help="write the results there (bench/results/scaling.json and "
                    "scaling-layout.json feed docs/benchmarks.md)")
    ap.add_argument("--layout-only", action="store_true", help="the layout of the 100k graph alone")
    ap.add_argument("--epochs", type=int, default=20, help="with --layout-only: epochs per run")
    ap.add_argument("--child", nargs=2, metavar=("DATA", "THREADS"), help=argparse.SUPPRESS)
    ap.add_argument("--child-layout", nargs=3, type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return one_fit(args.child[0], int(args.child[1]), args.cache)
    if args.child_layout:
        return one_layout(*args.child_layout)

    args.run = results.Run("scaling-layout" if args.layout_only else "scaling")
    cores = len(os.sched_getaffinity(0))
    counts = sorted({c for c in (1, 2, 4, 8, cores) if c <= cores})
    if args.layout_only:
        return layout_only(args, counts)
    names = args.data or (["100k", "mnist"] + (["1m"] if args.million else []))
    runs = {n: {c: [] for c in counts} for n in names}
    base = {n: [] for n in names}
    loads = []
    for r in range(args.rounds):
        for n in names:
            for c in counts:
                loads.append(os.getloadavg()[0])
                runs[n][c].append(run_child(n, c, args.cache))
            if args.baseline:
                base[n].append(run_child(n, 2, args.cache, args.baseline))
        print(f"round {r + 1} of {args.rounds} done (load {os.getloadavg()[0]:.1f})", flush=True)

    def med(n, c, key):
        vals = [fit_seconds(t) if key == "fit" else t.get(key, 0.0) for t in runs[n][c]]
        return statistics.median(vals)

    rows = []
    for n in names:
        digests = {t["digest"] for c in counts for t in runs[n][c]}
        print(f"\n{n}: seconds, median of {args.rounds} rounds (speed-up against 1 thread); init left out of fit")
        print("  " + "".join(f"{c:>16}" for c in counts))
        table = {key: {c: med(n, c, key) for c in counts} for key in ("fit",) + PHASES}
        for key, by in table.items():
            one = by[1]
            print(f"  {key:<10}" + "".join(f"{by[c]:9.3f} ({one / by[c]:4.1f}x)" if by[c] > 0 else f"{'-':>16}"
                                           for c in counts))
        print(f"  same embedding on every thread count: {len(digests) == 1}")
        for what, c, least in TARGETS.get(n, []):
            if c in counts:
                got = table[what][1] / table[what][c]
                print(f"  target {what} on {c} threads >= {least}x: {got:.2f}x {'met' if got >= least else 'NOT met'}")
        for c in counts:
            rows.append({"data": n, "threads": c, "build": "this", "same_bytes": len(digests) == 1,
                         "layout_workers": runs[n][c][0]["layout_workers"],
                         "cpu_seconds": statistics.median(t["cpu"] for t in runs[n][c]),
                         **{f"{k}_s": table[k][c] for k in table},
                         "fit_speedup": table["fit"][1] / table["fit"][c],
                         "layout_speedup": table["layout"][1] / table["layout"][c]})
        if base[n]:
            old = statistics.median(t["cpu"] for t in base[n])
            pairs = [a["cpu"] / b["cpu"] for a, b in zip(runs[n][2], base[n])]
            print(f"  processor time on 2 threads: {statistics.median(t['cpu'] for t in runs[n][2]):.2f} s against "
                  f"the baseline's {old:.2f} s; per round {statistics.median(pairs):.3f}x (target <= 1.10x)")
            keys = ("fit",) + PHASES
            rows.append({"data": n, "threads": 2, "build": "baseline", "same_bytes": None,
                         "layout_workers": base[n][0]["layout_workers"], "cpu_seconds": old,
                         **{f"{k}_s": statistics.median(fit_seconds(t) if k == "fit" else t.get(k, 0.0)
                                                        for t in base[n]) for k in keys},
                         "fit_speedup": None, "layout_speedup": None, "cpu_vs_baseline": statistics.median(pairs)})
    notes = (f"Median of {args.rounds} interleaved rounds of seeded fits (random_state=0), each pinned with taskset "
             f"to cores 0..P-1; fit is the phases without the spectral start (init). The machine is shared with "
             f"other jobs: load average min {min(loads):.1f}, median {statistics.median(loads):.1f}, max "
             f"{max(loads):.1f} during the runs."
             + (f" The baseline is the build at {args.baseline}, on 2 threads in the same rounds." if args.baseline
                else ""))
    args.run.write(args.json, rows, notes)

if __name__ == "__main__":
    main()
