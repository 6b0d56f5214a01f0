"""The memory estimate against the measured peak of `ostrel embed`.

For 100,000, 1,000,000 and 10,000,000 rows x 50 columns (bench_million's
clustered blobs, made once in $OSTREL_BENCH_CACHE) the command runs in a
child process on --threads threads; a sampler reads the child's resident set
(/proc/PID/status, VmRSS) every 20 ms and books it to the phase the child's
--verbose lines say is running, and the child's ru_maxrss gives the peak.
Reported per size: the peak, the interpreter's own resident set before the
run (python -c "import corvane.ostrel._cli" and the step modules), the peak
of each phase, and estimate_memory(..., keep_graph=False) as the command
checks it, against the peak less that baseline (the estimate covers the run
and its input, not the interpreter).

--epochs N shortens the layout (its memory does not depend on the epochs);
the neighbour search, graph and initialisation run as usual.

Not run by the tests: the 10M run takes about 12 GiB and tens of minutes.
Usage: PYTHONPATH=src python bench/bench_memory.py [--rows 100k 1m 10m] [--threads 2] [--epochs 20]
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


def baseline():
    """Resident bytes of an interpreter that has imported what the command imports."""
    code = ("import corvane.ostrel._cli as c, numpy, scipy.sparse, scipy.sparse.linalg, threadpoolctl, "
            "resource; print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    return int(out.split()[-1]) * 1024


def run(x_path, y_path, threads, epochs):
    cmd = [sys.executable, "-m", "corvane.ostrel", "embed", x_path, "-o", y_path, "--threads", str(threads),
           "--seed", "0", "--no-memory-check"]
    if epochs:
        cmd += ["--n-epochs", str(epochs)]
    proc = subprocess.Popen(cmd, stderr=subprocess.PIPE, text=True)
    # The phase a sample belongs to: the one after the last finished.
    order = ["neighbors", "graph", "curve", "init", "edges", "layout"]
    state = {"done": None, "peaks": {}, "read": 0}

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
    return usage.ru_maxrss * 1024, state["peaks"], state["read"]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rows", nargs="+", choices=ROWS, default=["100k", "1m"])
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--epochs", type=int, default=20)
    results.add_json_option(p)
    a = p.parse_args()
    from corvane.ostrel._memory import _phases

    run_ = results.Run("memory")
    base = baseline()
    rows = []
    for name in a.rows:
        n = ROWS[name]
        x_path = os.path.join(cache_dir(), f"clustered-{name}x{COLS}.npy")
        make_data(n, x_path)
        y_path = os.path.join(cache_dir(), f"memory-{name}.npy")
        # Each child's ru_maxrss is the largest so far among children: the sizes run smallest first.
        peak, phases, read = run(x_path, y_path, a.threads, a.epochs)
        est, _ = _phases(n, COLS, 15, a.threads, 2, keep_graph=False)
        row = {"rows": n, "cols": COLS, "threads": a.threads, "epochs": a.epochs,
               "peak_rss_gib": round(peak / GIB, 3), "baseline_gib": round(base / GIB, 3),
               "at_read_gib": round(read / GIB, 3),
               "input_gib": round(4 * n * COLS / GIB, 3),
               "phase_peak_gib": {k: round((v - base) / GIB, 3) for k, v in phases.items()},
               "estimate_gib": {k: round(v / GIB, 3) for k, v in est.items()},
               "estimate_over_peak": round(max(est.values()) / (peak - base), 3)}
        print(row, flush=True)
        rows.append(row)
    if a.json:
        run_.write(a.json, rows, notes="estimate_memory(n, 50, 15, threads, keep_graph=False) against the peak "
                   "resident set of `ostrel embed` less the interpreter's (baseline); the input is a memory-mapped "
                   "float32 .npy, so its pages are in the peak as they are in the estimate.")


if __name__ == "__main__":
    main()
