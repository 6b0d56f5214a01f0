"""The memory estimate against the measured peak of `ostrel embed`.

For 100,000, 1,000,000 and 10,000,000 rows x 50 columns (bench_million's
clustered blobs, made once in $OSTREL_BENCH_CACHE) the command runs in a
child process on --threads threads; a sampler reads the child's resident set
(/proc/PID/status, VmRSS) every 20 ms and books it to the phase the child's
phase lines say is running, and the child's ru_maxrss gives the peak. The
baseline is the child's resident set when it has read its input, less the
input: the interpreter and its modules, already resident when the command
checks the memory, and outside the estimate. Reported per size: the peak,
the baseline, each phase's peak less the baseline, the layout's edge count
(per row and neighbour, K - 1 = 14), estimate_memory(..., keep_graph=False)
as the command checks it, and its ratio to the peak less the baseline; and
the layout phase's model at the edge count the run had rather than the most
a graph can have, 2n(K - 1), to show what the bound gives away.

--epochs N stops the layout after N epochs (0: the whole layout). Its peak
is there from its first range on; n_epochs itself stays the default, as
it decides which edges the layout keeps (with --n-epochs 3 most are
dropped: the 10M run's layout then took 4.7 GiB instead of 12).

Not run by the tests: the 10M run takes about 12 GiB and tens of minutes.
Usage: PYTHONPATH=src python bench/bench_memory.py [--rows 100k 1m 10m] [--threads 2] [--epochs 4]
                                                   [--json PATH]
"""

import argparse
import os
import re
import resource
import subprocess
import sys
import threading
import time

import results
from bench_million import COLS, cache_dir, make_data

ROWS = {"100k": 100_000, "1m": 1_000_000, "10m": 10_000_000}
PHASE = re.compile(r"^\[ostrel\] (\S+)\s+([0-9.]+) s\s+\(elapsed")
GIB = 2**30


def rss(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def run(x_path, y_path, threads, epochs):
    cmd = [sys.executable, __file__, "--child", "embed", x_path, "-o", y_path, "--threads", str(threads),
           "--seed", "0", "--no-memory-check"]
    if epochs:
        cmd += ["--stop-after", str(epochs)]
    proc = subprocess.Popen(cmd, stderr=subprocess.PIPE, text=True)
    # The phase a sample belongs to: the one after the last finished.
    order = ["neighbors", "graph", "curve", "init", "edges", "layout"]
    state = {"done": None, "peaks": {}, "read": 0, "edges": 0}

    def sample():
        while proc.poll() is None:
            done = state["done"]
            phase = order[0] if done is None else order[min(order.index(done) + 1, len(order) - 1)] \
                if done in order else done
            state["peaks"][phase] = max(state["peaks"].get(phase, 0), rss(proc.pid))
            time.sleep(0.02)

    t = threading.Thread(target=sample, daemon=True)
    t.start()
    for line in proc.stderr:
        if line.startswith("[bench] edges "):
            state["edges"] = int(line.split()[-1])
        if line.startswith("[ostrel] read "):
            state["read"] = rss(proc.pid)  # the interpreter, its modules and the input's pages
        m = PHASE.match(line)
        if m:
            state["done"] = m.group(1)
    proc.wait()
    t.join()
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        raise SystemExit(f"ostrel embed failed with status {proc.returncode}")
    return usage.ru_maxrss * 1024, state["peaks"], state["read"], state["edges"]


def child(argv, stop_after):
    """`ostrel embed` in this process, its layout stopped after stop_after
    epochs: the layout's memory is all there from its first range on, while
    the number of epochs (n_epochs, unchanged) decides which edges it keeps."""
    from corvane.ostrel import _cli, _layout

    count_edges()
    if not stop_after:
        sys.exit(_cli.main(argv))
    full = _layout.Layout._run

    def shortened(self, until=None, *args, **kwargs):
        until = self.n_epochs if until is None else until
        return full(self, min(until, self._epoch + stop_after), *args, **kwargs)

    _layout.Layout._run = shortened
    sys.exit(_cli.main(argv))


def count_edges():
    """Has each Layout say its edge count on stderr, for the parent."""
    from corvane.ostrel import _layout

    made = _layout.Layout.__init__

    def init(self, embedding, head, *args, **kwargs):
        print(f"[bench] edges {len(head)}", file=sys.stderr, flush=True)
        made(self, embedding, head, *args, **kwargs)

    _layout.Layout.__init__ = init


def main():
    if "--child" in sys.argv:
        at = sys.argv.index("--child")
        argv = sys.argv[at + 1:]
        stop = 0
        if "--stop-after" in argv:
            i = argv.index("--stop-after")
            stop = int(argv[i + 1])
            del argv[i:i + 2]
        return child(argv, stop)
    p = argparse.ArgumentParser()
    p.add_argument("--rows", nargs="+", choices=ROWS, default=["100k", "1m"])
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--epochs", type=int, default=4, help="epochs the layout runs before it is stopped "
                   "(0: all); n_epochs stays the default, so the layout keeps the edges a full run keeps")
    results.add_json_option(p)
    a = p.parse_args()
    from corvane.ostrel._memory import _phases

    run_ = results.Run("memory")
    rows = []
    for name in a.rows:
        n = ROWS[name]
        x_path = os.path.join(cache_dir(), f"clustered-{name}x{COLS}.npy")
        make_data(n, x_path)
        y_path = os.path.join(cache_dir(), f"memory-{name}.npy")
        # Each child's ru_maxrss is the largest so far among children: the sizes run smallest first.
        peak, phases, read, edges = run(x_path, y_path, a.threads, a.epochs)
        est, sizes = _phases(n, COLS, 15, a.threads, 2, keep_graph=False)
        # The interpreter and its modules: resident before the run, outside the estimate.
        base = read - 4 * n * COLS
        # The layout phase's model at the edge count the run had instead of the
        # most a graph can have (2n(K - 1)): what the bound gives away.
        at_edges = 4 * n * COLS + 128 + 8 * n + max(48 * edges, 36 * edges + sizes["G"])
        row = {"rows": n, "cols": COLS, "threads": a.threads, "epochs": a.epochs,
               "peak_rss_gib": round(peak / GIB, 3), "baseline_gib": round(base / GIB, 3),
               "input_gib": round(4 * n * COLS / GIB, 3), "edges_per_row_k": round(edges / (n * 14), 3),
               "phase_peak_gib": {k: round((v - base) / GIB, 3) for k, v in phases.items()},
               "estimate_gib": {k: round(v / GIB, 3) for k, v in est.items()},
               "estimate_over_peak": round(max(est.values()) / (peak - base), 3),
               "layout_at_the_edges_gib": round(at_edges / GIB, 3),
               "layout_at_the_edges_over_peak": round(at_edges / (peak - base), 3)}
        print(row, flush=True)
        rows.append(row)
    if a.json:
        run_.write(a.json, rows, notes="estimate_memory(n, 50, 15, threads, keep_graph=False) against the peak "
                   "resident set of `ostrel embed` less the interpreter's (baseline); the input is a memory-mapped "
                   "float32 .npy, so its pages are in the peak as they are in the estimate.")


if __name__ == "__main__":
    main()
