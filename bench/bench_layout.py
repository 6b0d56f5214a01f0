"""Time one umap_layout_euclidean_f32 call on a synthetic kNN-like graph.

Each vertex is linked to k vertices near it in index order, with UMAP-like
epochs_per_sample values (1 for the nearest neighbour up to about 16 for the
k-th). Every thread count runs in its own process so that its peak RSS is its
own.

    PYTHONPATH=src python bench/bench_layout.py            # 100,000 vertices, 1.5M edges, 200 epochs
    PYTHONPATH=src python bench/bench_layout.py --n 20000 --epochs 50 --threads 1 2
"""

import argparse
import ctypes
import json
import resource
import subprocess
import sys
import time

import numpy as np


def make_graph(n, k, seed=0):
    rng = np.random.default_rng(seed)
    head = np.repeat(np.arange(n, dtype=np.int32), k)
    offsets = rng.integers(1, 3 * k, size=n * k) * rng.choice([-1, 1], size=n * k)
    tail = ((head.astype(np.int64) + offsets) % n).astype(np.int32)
    rank = np.tile(np.arange(k), n)
    eps = np.exp(0.2 * rank).astype(np.float32)
    emb = rng.uniform(-10, 10, size=(n, 2)).astype(np.float32)
    return emb, head, tail, eps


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

    emb, head, tail, eps = make_graph(args.n, args.k)
    peak_reset = _reset_peak_rss()
    rss_before = _status_kib("VmRSS")
    cpu0 = time.process_time()
    t0 = time.perf_counter()
    rc = native.umap_layout_euclidean_f32(emb, head, tail, eps, args.n, 2, args.epochs, 1.577, 0.895,
                                          1.0, 1.0, 5.0, 42, args.child)
    seconds = time.perf_counter() - t0
    cpu_seconds = time.process_time() - cpu0
    rss_peak = _status_kib("VmHWM") if peak_reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps(dict(threads=args.child, rc=rc, seconds=seconds, cpu_seconds=cpu_seconds,
                          rss_before_mib=rss_before / 1024, rss_peak_mib=rss_peak / 1024,
                          finite=bool(np.isfinite(emb).all()))))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--n", type=int, default=100_000)
    p.add_argument("--k", type=int, default=15)
    p.add_argument("--epochs", type=int, default=200)
    p.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    p.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child is not None:
        return child(args)

    n_edges = args.n * args.k
    print(f"{args.n} vertices, {n_edges} edges, dim 2, {args.epochs} epochs")
    for t in args.threads:
        out = subprocess.run([sys.executable, __file__, "--n", str(args.n), "--k", str(args.k),
                              "--epochs", str(args.epochs), "--child", str(t)],
                             check=True, capture_output=True, text=True).stdout
        r = json.loads(out)
        # Sequential: three doubles of schedule per edge. Threaded: one 40-byte
        # record per edge and a gradient buffer per worker.
        workers = min(t, n_edges)
        working = 24 * n_edges if workers < 2 else 40 * n_edges + workers * args.n * 2 * 4
        print(f"threads {t}: status {r['rc']}, {r['seconds']:.2f} s, "
              f"{args.epochs / r['seconds']:.2f} epochs/s, CPU {r['cpu_seconds']:.2f} s, working memory {working / 2**20:.1f} MiB, "
              f"RSS {r['rss_before_mib']:.1f} MiB before the call, peak {r['rss_peak_mib']:.1f} MiB during it, "
              f"finite {r['finite']}")


if __name__ == "__main__":
    main()
