"""Two builds' layout speed in one process, in alternating short runs.

On a shared machine a whole process's time drifts by 20% or more from one run
to the next, which hides a change of a few percent. Here both builds'
extension modules are loaded into one process (from SRC_A and SRC_B, each a
source tree with its module built in place), each sets up the same layout
state of the real 100k graph (bench_layout's) and runs epochs [0, W) untimed,
then they take turns: A runs E epochs, B the same E epochs, B then A the next
E, and so on round the epochs [W, 200), starting again from epoch 0 when the
layout ends. Each pair's ratio A/B is taken; the median and quartiles of the
ratios are printed (above 1: B is faster). The two embeddings must stay equal
byte for byte unless --different is given (a build that changes results).

    python bench/ab_layout.py /work/old/src src --pairs 80
    python bench/ab_layout.py /work/old/src src --threads 2 --epochs 3 --pairs 40
    python bench/ab_layout.py /work/old/src src --workers-b 0 --different --threads 2

Each side's logical workers are --workers-a and --workers-b (0: edge
order); processor time is compared as well as wall time.
"""

import argparse
import glob
import importlib
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_layout import load_graph  # noqa: E402

N_EPOCHS, WORKERS, SEED = 200, 4, 42


def load_module(src, package, root):
    """The extension module built under src, imported as package._native_ostrel:
    a package of its own (a directory in root) lets two builds of the same
    module live in one process."""
    found = glob.glob(os.path.join(src, "corvane", "ostrel", "_native_ostrel*.so"))
    if not found:
        sys.exit(f"no built module under {src}/corvane/ostrel")
    folder = os.path.join(root, package)
    os.mkdir(folder)
    open(os.path.join(folder, "__init__.py"), "w").close()
    os.symlink(os.path.abspath(found[0]), os.path.join(folder, os.path.basename(found[0])))
    return importlib.import_module(f"{package}._native_ostrel")


class Side:
    def __init__(self, native, graph, threads, workers=WORKERS):
        self.native, self.graph, self.threads, self.workers = native, graph, threads, workers
        self.times, self.cpu = [], []

    def start(self, warm):
        emb, head, tail, eps, _, _ = self.graph
        self.emb = np.array(emb, np.float32)
        self.state = np.zeros(self.native.umap_layout_state_bytes(head.size), np.uint8)
        rc = self.native.umap_layout_state_init_f32(self.state, head, tail, eps, self.emb.shape[0], 5.0, self.workers, 0)
        assert rc == 0
        self.run(0, warm, timed=False)

    def run(self, lo, hi, timed=True):
        a, b = self.graph[4], self.graph[5]
        t0, c0 = time.perf_counter(), time.process_time()
        rc = self.native.umap_layout_epochs_f32(self.emb, self.state, self.emb.shape[0], 2, N_EPOCHS, lo, hi, a, b,
                                                1.0, 1.0, SEED, self.threads)
        assert rc == 0
        if timed:
            self.times.append(time.perf_counter() - t0)
            self.cpu.append(time.process_time() - c0)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("src_a")
    ap.add_argument("src_b")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--pairs", type=int, default=60)
    ap.add_argument("--epochs", type=int, default=3, help="epochs per run")
    ap.add_argument("--warm", type=int, default=100, help="epochs run untimed after each start")
    ap.add_argument("--different", action="store_true", help="the builds may give different bytes")
    ap.add_argument("--workers-a", type=int, default=WORKERS, help="logical workers of A (0: edge order)")
    ap.add_argument("--workers-b", type=int, default=WORKERS, help="logical workers of B (0: edge order)")
    args = ap.parse_args()

    graph = load_graph("real", N_EPOCHS, 15)
    root = tempfile.mkdtemp(prefix="ab_layout_")
    sys.path.insert(0, root)
    try:
        sides = [Side(load_module(args.src_a, "build_a", root), graph, args.threads, args.workers_a),
                 Side(load_module(args.src_b, "build_b", root), graph, args.threads, args.workers_b)]
    finally:
        shutil.rmtree(root)  # the loaded libraries stay mapped
    for side in sides:
        side.start(args.warm)
    epoch = args.warm
    for p in range(args.pairs):
        hi = min(epoch + args.epochs, N_EPOCHS)
        for side in sides if p % 2 == 0 else sides[::-1]:
            side.run(epoch, hi)
        if not args.different and sides[0].emb.tobytes() != sides[1].emb.tobytes():
            sys.exit(f"the builds' embeddings differ after epoch {hi}")
        epoch = hi
        if epoch == N_EPOCHS:
            for side in sides:
                side.start(args.warm)
            epoch = args.warm
    for what, a, b in (("wall", sides[0].times, sides[1].times), ("processor", sides[0].cpu, sides[1].cpu)):
        ratios = [x / y for x, y in zip(a, b)]
        q1, _, q3 = statistics.quantiles(ratios, n=4)
        print(f"{what} time, {args.pairs} pairs of {args.epochs} epochs on {args.threads} thread(s): "
              f"A median {statistics.median(a):.4f} s, B median {statistics.median(b):.4f} s; "
              f"A/B per pair: median {statistics.median(ratios):.3f} (quartiles {q1:.3f}, {q3:.3f})")


if __name__ == "__main__":
    main()
