"""The cost of running a layout in ranges of epochs against one call.

"one": one call of umap_layout_workers_f32 (T logical workers on P threads);
"ranges": Layout(...).run(), which optimize_layout and UMAP use: ranges of
about half a second each, sized from the measured speed, with a Python
callback after each. Both on the real graph of bench_layout.py (100,000 x
50 clustered rows, built once and cached), each run in a fresh process,
interleaved (one, ranges, ranges, one, ...); prints the medians of wall and
CPU seconds and of their pairwise ratios, and checks that both give the
same bytes.

    PYTHONPATH=src python bench/bench_ranges.py [--pairs 5] [--threads 2] [--workers T] [--epochs 200]
                                                [--json PATH]
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import time

import numpy as np

import results

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = 42


def child(mode, epochs, workers, threads):
    sys.path.insert(0, HERE)
    from bench_layout import load_graph

    from corvane.ostrel import Layout
    from corvane.ostrel import _native_ostrel as native
    from corvane.ostrel._common import LAYOUT_STREAM, stream_seed

    emb, head, tail, eps, a, b = load_graph("real", epochs, 15)
    n = emb.shape[0]
    ranges = []
    cpu0 = time.process_time()
    t0 = time.perf_counter()
    if mode == "one":
        rc = native.umap_layout_workers_f32(emb, head, tail, eps, n, 2, epochs, a, b, 1.0, 1.0, 5.0,
                                            stream_seed(SEED, LAYOUT_STREAM), workers, threads)
        assert rc == 0, rc
    else:
        layout = Layout(emb, head, tail, eps, epochs, a, b, random_state=SEED, layout_workers=workers)
        layout.run(n_jobs=threads, callback=lambda epoch, n_epochs, Y: ranges.append(epoch))
    seconds = time.perf_counter() - t0
    print(json.dumps({"seconds": seconds, "cpu_seconds": time.process_time() - cpu0, "ranges": len(ranges) or 1,
                      "digest": hashlib.sha256(emb.tobytes()).hexdigest()[:16]}))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--pairs", type=int, default=5)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--workers", type=int, help="logical workers T (default: the package's default for this graph)")
    p.add_argument("--epochs", type=int, default=200)
    p.add_argument("--child", choices=["one", "ranges"], help=argparse.SUPPRESS)
    results.add_json_option(p)
    a = p.parse_args()
    if a.child:
        return child(a.child, a.epochs, a.workers, a.threads)
    run, rows = results.Run("ranges"), []
    sys.path.insert(0, HERE)
    from bench_layout import build_real_graph

    build_real_graph(a.epochs)
    if a.workers is None:
        from bench_layout import load_graph

        from corvane.ostrel import default_layout_workers

        emb, head = load_graph("real", a.epochs, 15)[:2]
        a.workers = default_layout_workers(emb.shape[0], head.size)
    runs = {"one": [], "ranges": []}
    for pair in range(a.pairs):
        # Alternate which runs first, so that a drifting load favours neither.
        for mode in ("one", "ranges") if pair % 2 == 0 else ("ranges", "one"):
            cmd = [sys.executable, __file__, "--child", mode, "--epochs", str(a.epochs), "--workers",
                   str(a.workers), "--threads", str(a.threads)]
            runs[mode].append(json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout))
        print(f"  one {runs['one'][-1]['seconds']:.2f} s, ranges {runs['ranges'][-1]['seconds']:.2f} s "
              f"({runs['ranges'][-1]['ranges']} ranges)", flush=True)
    same = len({r["digest"] for r in runs["one"] + runs["ranges"]}) == 1
    print(f"real graph, {a.epochs} epochs, T = {a.workers}, {a.threads} threads; same bytes: {same}")
    for key, what in (("seconds", "wall"), ("cpu_seconds", "CPU")):
        one = [r[key] for r in runs["one"]]
        ranged = [r[key] for r in runs["ranges"]]
        ratios = [r / o for o, r in zip(one, ranged)]
        print(f"  {what}: one call median {np.median(one):.2f} s, ranges median {np.median(ranged):.2f} s, "
              f"ranges/one median {np.median(ratios):.3f} (pairs {', '.join(f'{r:.3f}' for r in ratios)})")
        rows.append({"measure": what, "epochs": a.epochs, "workers": a.workers, "threads": a.threads,
                     "pairs": a.pairs, "one_s": round(float(np.median(one)), 2),
                     "ranges_s": round(float(np.median(ranged)), 2),
                     "ranges_over_one": round(float(np.median(ratios)), 3), "same_bytes": same,
                     "ranges_per_run": [r["ranges"] for r in runs["ranges"]]})
    run.write(a.json, rows)


if __name__ == "__main__":
    main()
