"""Instruction count of one knn_descent_f32 call, from valgrind's callgrind.

Counts are repeatable for the same binary and inputs whatever else the machine
does, so they show what each change to the kernel buys.
Usage: python bench/callgrind_knn.py [--n 2000] [--d 32]"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

import numpy as np


def run_kernel(n, d):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from bench_knn import clustered

    from corvane.ostrel import _native_ostrel as native

    X = clustered(n, d, centers=20)
    idx = np.empty((n, 15), np.int32)
    dist = np.empty((n, 15), np.float32)
    assert native.knn_descent_f32(X, idx, dist, n, d, 15, 8, 10, 42, 30, 2) == 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--n", type=int, default=2000)
    p.add_argument("--d", type=int, default=32)
    p.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.inner:
        run_kernel(a.n, a.d)
        return
    with tempfile.TemporaryDirectory() as tmp:
        out = subprocess.run(
            ["valgrind", "--tool=callgrind", "--toggle-collect=trovak_knn_descent_f32", "--toggle-collect=*worker*",
             f"--callgrind-out-file={tmp}/cg.out", sys.executable, __file__, "--inner",
             "--n", str(a.n), "--d", str(a.d)],
            capture_output=True, text=True, check=True,
        ).stderr
    total = re.search(r"Collected : (\d+)", out).group(1)
    print(f"knn_descent_f32, {a.n} x {a.d}, k 15, 8 trees, 10 iterations, leaf 30: {int(total):,} instructions")


if __name__ == "__main__":
    main()
