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
in the same rounds, and their processor times are compared. Results go to
bench/results/scaling.json.

    python bench/bench_scaling.py --rounds 3 --baseline /tmp/old/src
    python bench/bench_scaling.py --million --rounds 2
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
    ap.add_argument("--out", default=os.path.join(HERE, "results", "scaling.json"))
    ap.add_argument("--child", nargs=2, metavar=("DATA", "THREADS"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return one_fit(args.child[0], int(args.child[1]), args.cache)

    cores = len(os.sched_getaffinity(0))
    counts = sorted({c for c in (1, 2, 4, 8, cores) if c <= cores})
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

    report = {"machine": {"cores": cores, "load_during": [min(loads), statistics.median(loads), max(loads)]},
              "rounds": args.rounds, "data": {}}
    for n in names:
        digests = {t["digest"] for c in counts for t in runs[n][c]}
        rows = {}
        print(f"\n{n}: seconds, median of {args.rounds} rounds (speed-up against 1 thread); init left out of fit")
        print("  " + "".join(f"{c:>16}" for c in counts))
        for key in ("fit",) + PHASES:
            one = med(n, 1, key)
            rows[key] = {c: med(n, c, key) for c in counts}
            cells = "".join(f"{rows[key][c]:9.3f} ({one / rows[key][c]:4.1f}x)" if rows[key][c] > 0 else f"{'-':>16}"
                            for c in counts)
            print(f"  {key:<10}{cells}")
        entry = {"seconds": rows, "same_bytes_across_threads": len(digests) == 1,
                 "layout_workers": runs[n][1][0]["layout_workers"],
                 "cpu_2_threads": statistics.median(t["cpu"] for t in runs[n][2]) if 2 in counts else None}
        print(f"  same embedding on every thread count: {len(digests) == 1}")
        targets = []
        for what, c, least in TARGETS.get(n, []):
            if c not in counts:
                continue
            got = rows[what][1] / rows[what][c]
            targets.append({"what": what, "threads": c, "target": least, "measured": got})
            print(f"  target {what} on {c} threads >= {least}x: {got:.2f}x {'met' if got >= least else 'NOT met'}")
        if base[n]:
            old = statistics.median(t["cpu"] for t in base[n])
            pairs = [a["cpu"] / b["cpu"] for a, b in zip(runs[n][2], base[n])]
            entry["cpu_2_threads_baseline"] = old
            entry["cpu_2_threads_ratio_median"] = statistics.median(pairs)
            print(f"  processor time on 2 threads: {entry['cpu_2_threads']:.2f} s against the baseline's "
                  f"{old:.2f} s; per round {statistics.median(pairs):.3f}x (target <= 1.10x)")
        entry["targets"] = targets
        report["data"][n] = entry
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(report, f, indent=1)
    print(f"\nload average during the runs: min {min(loads):.1f}, median {statistics.median(loads):.1f}, "
          f"max {max(loads):.1f}; written to {args.out}")


if __name__ == "__main__":
    main()
