"""The kNN search alone on 1, 2, 4, 8 and all cores: the forest by trees
(the package's default from 0.3.0) against another build's default search.

Each run is pinned to the first P processors of this process's set (the
calling thread's affinity, which the search's threads inherit: what taskset
does), with n_threads = P. Rounds are interleaved: every round runs each
(engine, P) once, in an order rotated from round to round, so that both
engines see the same machine load. Per configuration the medians over the
rounds of the wall and processor seconds are printed, the speed-up against
the same engine on one core (medians of per-round ratios), the processor
time against the baseline at the same P, and recall@k against exact
neighbours on a sample of rows.

--baseline names the _native_ostrel extension of another build (e.g. one
installed from 54fc8c3); its default search is knn_descent_workers_f32 with
default_knn_workers(n, k + 1, n_trees) logical workers, as the package ran
it before 0.3.0. Without --baseline only the forest by trees is measured.

Usage: python bench/bench_knn_cores.py [--cases clustered-100k,clustered-1m]
       [--cores 1,2,4,8,15] [--rounds 5] [--baseline PATH.so] [--json PATH]
"""

import argparse
import importlib.machinery
import importlib.util
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import results  # noqa: E402
from bench_knn import FAMILIES, clustered, cpu_seconds, exact_sample, load, sample_recall  # noqa: E402


def load_case(case):
    family, _, size = case.rpartition("-")
    if size == "1m":
        return clustered(1_000_000, 50, **FAMILIES[family])
    return load(case)


def load_extension(path):
    """Another build's extension, beside this one (same module name, own file)."""
    loader = importlib.machinery.ExtensionFileLoader("_native_ostrel", path)
    found = importlib.util.spec_from_file_location("_native_ostrel", path, loader=loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cases", default="clustered-100k,clustered-1m")
    ap.add_argument("--cores", default="1,2,4,8,15")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--baseline", help="path of another build's _native_ostrel extension")
    ap.add_argument("-k", type=int, default=14)
    results.add_json_option(ap)
    args = ap.parse_args()
    record, rows = results.Run("knn-cores"), []

    from corvane.ostrel import _native_ostrel as native
    from corvane.ostrel import default_knn_params
    from corvane.ostrel._neighbors import default_knn_workers

    old = load_extension(args.baseline) if args.baseline else None
    cpus = sorted(os.sched_getaffinity(0))
    cores = [int(c) for c in args.cores.split(",")]
    if max(cores) > len(cpus):
        raise SystemExit(f"--cores asks for {max(cores)} processors, this process has {len(cpus)}")
    engines = ["trees"] + (["baseline"] if old else [])
    for case in args.cases.split(","):
        X = load_case(case)
        n, d = X.shape
        k = args.k
        p = default_knn_params(n, d)
        trees, iters, leaf = p["n_trees"], p["n_iters"], p["leaf_size"]
        W = default_knn_workers(n, k + 1, trees)
        print(f"== {case}: n={n} d={d} k={k} trees={trees} iters={iters} leaf={leaf}; baseline W={W}; "
              f"load {os.getloadavg()[0]:.1f}", flush=True)
        q, nn = exact_sample(X, k, case)
        idx = np.empty((n, k), np.int32)
        dist = np.empty((n, k), np.float32)
        configs = [(e, c) for e in engines for c in cores]
        wall = {c: [] for c in configs}
        cpu = {c: [] for c in configs}
        recall = {}
        try:
            for r in range(args.rounds):
                order = configs[r % len(configs):] + configs[: r % len(configs)]
                for engine, P in order:
                    os.sched_setaffinity(0, cpus[:P])
                    c0, t0 = cpu_seconds(), time.perf_counter()
                    if engine == "trees":
                        rc = native.knn_descent_trees_f32(X, idx, dist, n, d, k, trees, iters, 42, leaf, P)
                    else:
                        rc = old.knn_descent_workers_f32(X, idx, dist, n, d, k, trees, iters, 42, leaf, W, P)
                    wall[engine, P].append(time.perf_counter() - t0)
                    cpu[engine, P].append(cpu_seconds() - c0)
                    os.sched_setaffinity(0, cpus)
                    assert rc == 0, rc
                    if engine not in recall:
                        recall[engine] = sample_recall(idx, q, nn)
        finally:
            os.sched_setaffinity(0, cpus)
        print(f"{'engine':>9} {'cores':>5} {'wall s':>8} {'cpu s':>8} {'speed-up':>8} {'cpu/base':>8} {'recall':>7}")
        for engine, P in configs:
            w, c = np.array(wall[engine, P]), np.array(cpu[engine, P])
            speedup = float(np.median(np.array(wall[engine, cores[0]]) / w)) * cores[0]
            vs = float(np.median(c / np.array(cpu["baseline", P]))) if old else float("nan")
            print(f"{engine:>9} {P:5d} {np.median(w):8.3f} {np.median(c):8.3f} {speedup:8.2f} {vs:8.3f} "
                  f"{recall[engine]:7.4f}", flush=True)
            rows.append({"case": case, "n": n, "d": d, "k": k, "engine": engine, "cores": P,
                         "rounds": args.rounds, "seconds": round(float(np.median(w)), 4),
                         "cpu_seconds": round(float(np.median(c)), 4), "speedup": round(speedup, 2),
                         "cpu_over_baseline": None if not old else round(vs, 3),
                         "recall": round(float(recall[engine]), 4)})
    record.write(args.json, rows)


if __name__ == "__main__":
    main()
