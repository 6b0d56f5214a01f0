"""Seeded fits on an idle machine and beside busy loops.

Each fit runs in a fresh process (loading the data is not timed); "busy" runs
it while BUSY other processes spin (pure-Python loops, one core each). The
loops are started for every busy fit and always killed, on errors, Ctrl-C
and SIGTERM as well (and end by themselves should this script die). Cases: pbmc (700 x 50, the reduced pbmc68k PCA), digits (1,797 x
64), mnist (the 10,000 x 784 MNIST test digits). Prints the median wall and
CPU seconds of each case and the busy/idle ratio of the medians.

--vs PYTHON compares with another installation (for example a virtual
environment with the main branch installed): every run of this one is
interleaved with a run of that interpreter, in the order old, new.

    python bench/bench_busy.py                             # n_jobs=-1, 3 repeats
    python bench/bench_busy.py --vs /tmp/old/.venv/bin/python --repeats 5
    python bench/bench_busy.py --json bench/results/busy.json   # also a results file
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import results  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# A spinning loop that ends by itself once the process that started it is
# gone, however that one ended.
SPIN = "import os\nparent = os.getppid()\nwhile os.getppid() == parent:\n    for _ in range(100000):\n        pass\n"


def child(case, n_jobs, seed):
    sys.path.insert(0, HERE)
    from bench_knn import cpu_seconds, load

    from corvane.ostrel import UMAP

    X = load(case)
    UMAP(n_epochs=2, random_state=0, n_jobs=n_jobs).fit(X[:100])  # modules loaded before timing
    cpu0 = cpu_seconds()
    t0 = time.perf_counter()
    Y = UMAP(random_state=seed, n_jobs=n_jobs).fit_transform(X)
    wall = time.perf_counter() - t0
    print(json.dumps({"wall": wall, "cpu": cpu_seconds() - cpu0, "rows": len(X),
                      "digest": float(np.abs(Y.astype(np.float64)).sum())}))


class Busy:
    """`count` spinning processes for the life of the with block."""

    def __init__(self, count):
        self.count = count
        self.procs = []

    def __enter__(self):
        try:
            for _ in range(self.count):
                self.procs.append(subprocess.Popen([sys.executable, "-c", SPIN]))
        except BaseException:
            self.__exit__()
            raise
        time.sleep(0.2)  # let them take their share of the cores
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()
        self.procs = []


def run(python, case, n_jobs, seed, busy):
    cmd = [python, os.path.abspath(__file__), "--child", case, "--n-jobs", str(n_jobs), "--seed", str(seed)]
    with Busy(busy):
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cases", default="pbmc,digits,mnist")
    p.add_argument("--n-jobs", type=int, default=-1)
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--busy", type=int, default=2, help="spinning processes beside a busy fit")
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--vs", metavar="PYTHON", help="interpreter of the installation to compare with")
    p.add_argument("--child", help=argparse.SUPPRESS)
    results.add_json_option(p)
    a = p.parse_args()
    if a.child:
        return child(a.child, a.n_jobs, a.seed)
    record, rows = results.Run("busy"), []
    # A plain kill runs the clean-up too (Ctrl-C already does).
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(143))
    builds = [("old", a.vs), ("new", sys.executable)] if a.vs else [("", sys.executable)]
    for case in a.cases.split(","):
        runs = {(b, load): [] for b, _ in builds for load in ("idle", "busy")}
        for _ in range(a.repeats):
            for load, busy in (("idle", 0), ("busy", a.busy)):
                for build, python in builds:
                    runs[build, load].append(run(python, case, a.n_jobs, a.seed, busy))
        for build, _ in builds:
            idle, busy = runs[build, "idle"], runs[build, "busy"]
            med = {k: {m: float(np.median([r[m] for r in v])) for m in ("wall", "cpu")}
                   for k, v in (("idle", idle), ("busy", busy))}
            walls = ", ".join(f"{r['wall']:.2f}" for r in busy)
            print(f"{case} ({idle[0]['rows']} rows) {build} n_jobs={a.n_jobs}: idle {med['idle']['wall']:.2f} s "
                  f"(CPU {med['idle']['cpu']:.2f} s), busy {med['busy']['wall']:.2f} s "
                  f"(CPU {med['busy']['cpu']:.2f} s; runs {walls}), "
                  f"busy/idle {med['busy']['wall'] / med['idle']['wall']:.1f}x", flush=True)
            rows.append({"case": case, "rows": idle[0]["rows"], "build": build, "n_jobs": a.n_jobs,
                         "busy_loops": a.busy, "repeats": a.repeats,
                         "idle_s": round(med["idle"]["wall"], 2), "busy_s": round(med["busy"]["wall"], 2),
                         "busy_range_s": [round(min(r["wall"] for r in busy), 2), round(max(r["wall"] for r in busy), 2)],
                         "idle_cpu_s": round(med["idle"]["cpu"], 2), "busy_cpu_s": round(med["busy"]["cpu"], 2)})
    record.write(a.json, rows)


if __name__ == "__main__":
    main()
