"""Cost of fixing the number of logical forest workers W, against today's
thread kernel, on real data.

knn_descent_workers_f32 with W logical workers on P threads gives the bytes
of knn_descent_f32 with n_threads = W on any machine. This benchmark runs,
round after round, the thread kernel with --today-threads threads and then
the worker kernel for every W in --workers at every P in --threads, so each
round's runs see the same machine load; it prints per configuration the
medians over the rounds of the wall and CPU seconds, the median of the
per-round ratios to the thread kernel, the recall@k against exact neighbours
and the forest heaps' memory (9 n k bytes per logical worker).

Usage: python bench/bench_knn_workers.py [--cases mnist,pca30-100k] [--rounds 5]
       [--workers 2,4,8,trees] [--threads 2,1] [--today-threads 2] [--json PATH]
n_trees, n_iters and leaf_size come from default_knn_params(n, d); k = 14.
"""

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import results  # noqa: E402
from bench_knn import cpu_seconds, exact_sample, load, sample_recall  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cases", default="mnist,pca30-100k")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--workers", default="2,4,8,trees")
    ap.add_argument("--threads", default="2,1")
    ap.add_argument("--today-threads", type=int, default=2)
    ap.add_argument("-k", type=int, default=14)
    results.add_json_option(ap)
    args = ap.parse_args()
    record, rows = results.Run("knn-workers"), []

    from corvane.ostrel import _native_ostrel as native
    from corvane.ostrel import default_knn_params
    from corvane.ostrel._neighbors import default_knn_workers

    for case in args.cases.split(","):
        X = load(case)
        n, d = X.shape
        k = args.k
        p = default_knn_params(n, d)
        trees, iters, leaf = p["n_trees"], p["n_iters"], p["leaf_size"]
        ws = sorted({trees if w == "trees" else min(int(w), trees) for w in args.workers.split(",")})
        ps = [int(t) for t in args.threads.split(",")]
        configs = [("today", args.today_threads, args.today_threads)]
        configs += [(f"W={w} P={t}", w, t) for w in ws for t in ps]
        default_w = default_knn_workers(n, k + 1, trees)
        print(f"== {case}: n={n} d={d} k={k} trees={trees} iters={iters} leaf={leaf} "
              f"default W={default_w}", flush=True)
        q, nn = exact_sample(X, k, case)
        idx = np.empty((n, k), np.int32)
        dist = np.empty((n, k), np.float32)
        wall = {c[0]: [] for c in configs}
        cpu = {c[0]: [] for c in configs}
        recall = {}
        for r in range(args.rounds):
            # Rotate the order so that no configuration always runs first.
            order = configs[r % len(configs):] + configs[: r % len(configs)]
            for name, w, t in order:
                c0, t0 = cpu_seconds(), time.perf_counter()
                if name == "today":
                    rc = native.knn_descent_f32(X, idx, dist, n, d, k, trees, iters, 42, leaf, t)
                else:
                    rc = native.knn_descent_workers_f32(X, idx, dist, n, d, k, trees, iters, 42, leaf, w, t)
                wall[name].append(time.perf_counter() - t0)
                cpu[name].append(cpu_seconds() - c0)
                assert rc == 0, rc
                if r == 0:
                    recall[name] = sample_recall(idx, q, nn)
        base_w = np.array(wall["today"])
        base_c = np.array(cpu["today"])
        print(f"{'config':>12} {'wall s':>8} {'cpu s':>8} {'wall/today':>10} {'cpu/today':>9} "
              f"{'recall':>7} {'heaps MB':>9}")
        for name, w, t in configs:
            hw = np.array(wall[name])
            hc = np.array(cpu[name])
            heaps = 9 * n * k * min(w, trees) / 2**20
            print(f"{name:>12} {np.median(hw):8.3f} {np.median(hc):8.3f} "
                  f"{np.median(hw / base_w):10.3f} {np.median(hc / base_c):9.3f} "
                  f"{recall[name]:7.4f} {heaps:9.1f}", flush=True)
            rows.append({"case": case, "n": n, "d": d, "k": k, "config": name, "workers": w, "threads": t,
                         "rounds": args.rounds, "seconds": round(float(np.median(hw)), 3),
                         "cpu_seconds": round(float(np.median(hc)), 3),
                         "wall_over_today": round(float(np.median(hw / base_w)), 3),
                         "cpu_over_today": round(float(np.median(hc / base_c)), 3),
                         "recall": round(float(recall[name]), 4), "heaps_mb": round(heaps, 1)})
    record.write(args.json, rows)


if __name__ == "__main__":
    main()
