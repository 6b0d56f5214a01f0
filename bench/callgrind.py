"""Instruction counts of one kNN call and one layout call, from valgrind's callgrind.

Counts are repeatable for the same binary and inputs whatever else the machine
does, so they show what each change to a kernel buys. Only the kernels and
their worker threads are counted, not Python. The threads' functions are found
by name, so the extension must keep its symbols: install it unstripped,
    pip install --config-settings=install.strip=false .
(a stripped build counts only the calling thread, a few million instructions).
Usage: python bench/callgrind.py [knn|layout ...] [--json PATH]"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import results  # noqa: E402

CASES = {
    "knn": ("knn_descent_f32, 2000 x 32 clustered, k 15, 8 trees, 10 iterations, leaf 30, 2 threads",
            ["trovak_knn_descent_workers_f32", "*worker(void*)"]),
    "layout": ("umap_layout_euclidean_f32, 5000 vertices, 75,000 edges, dim 2, 20 epochs, 2 threads",
               ["trovak_umap_optimize_layout_euclidean_f32*", "*executor_main(void*)"]),
}


def run_kernel(case):
    from corvane.ostrel import _native_ostrel as native

    if case == "knn":
        from bench_knn import clustered

        X = clustered(2000, 32, centers=20)
        idx = np.empty((2000, 15), np.int32)
        dist = np.empty((2000, 15), np.float32)
        assert native.knn_descent_f32(X, idx, dist, 2000, 32, 15, 8, 10, 42, 30, 2) == 0
    else:
        from bench_layout import make_graph

        emb, head, tail, eps = make_graph(5000, 15)
        rc = native.umap_layout_euclidean_f32(emb, head, tail, eps, 5000, 2, 20, 1.577, 0.895, 1.0, 1.0, 5.0, 42, 2)
        assert rc == 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("cases", nargs="*", help="knn, layout (default: both)")
    p.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    results.add_json_option(p)
    a = p.parse_args()
    if a.inner:
        run_kernel(a.cases[0])
        return
    record, rows = results.Run("callgrind"), []
    for case in a.cases or sorted(CASES):
        title, functions = CASES[case]
        toggles = [f"--toggle-collect={f}" for f in functions]
        with tempfile.TemporaryDirectory() as tmp:
            out = subprocess.run(
                ["valgrind", "--tool=callgrind", *toggles, f"--callgrind-out-file={tmp}/cg.out",
                 sys.executable, __file__, "--inner", case],
                capture_output=True, text=True, check=True,
            ).stderr
        total = int(re.search(r"Collected : (\d+)", out).group(1))
        print(f"{title}: {total:,} instructions")
        rows.append({"case": case, "title": title, "instructions": total})
    record.write(a.json, rows)


if __name__ == "__main__":
    main()
