"""The whole pipeline at 1,000,000 (or 10,000,000) rows x 50 columns, as users run it.

The rows are PCA-like clustered float32 data (the blobs of bench_knn.clustered:
100 Gaussian clusters whose spread decays by 0.93 per column), made in chunks
and written once to a .npy in $OSTREL_BENCH_CACHE (default ~/.cache/corvane-ostrel).
The run happens in a child process, either through the command line

    ostrel embed X.npy -o Y.npy --threads T --seed 0       (--via cli, the default)

or through UMAP(n_jobs=T, random_state=0).fit_transform (--via umap). Reported:
time per phase (the CLI's stderr lines, or the estimator's timings_), wall time,
the child's peak resident memory (its ru_maxrss, all of it: interpreter, input
and run) and estimate_memory, and trustworthiness over 15
neighbours on 5,000 rows drawn at random, with exact neighbours computed among
those rows only, in the input and in the embedding.

The input is C-contiguous float32, so the float32 copy that estimate_memory
counts is the input itself: the estimate is the whole run's, input included
(estimate + input bytes would count the input twice).

Not run by the tests; each 1M run takes minutes, the 10M run hours.
Usage: PYTHONPATH=src python bench/bench_million.py [--rows 1m|10m] [--via cli|umap] [--threads 2]
                                                    [--init spectral|pca|random] [--json PATH]
"""

import argparse
import json
import os
import re
import resource
import subprocess
import sys
import time

import numpy as np

import results

ROWS = {"1m": 1_000_000, "10m": 10_000_000}
COLS = 50
SAMPLE = 5_000
CHUNK = 250_000


def cache_dir():
    path = os.environ.get("OSTREL_BENCH_CACHE") or os.path.expanduser("~/.cache/corvane-ostrel")
    os.makedirs(path, exist_ok=True)
    return path


def make_data(n, path, centers=100, seed=0, decay=0.93, separation=4.0):
    """bench_knn.clustered's blobs, drawn chunk by chunk so that 10M rows never
    need more than a chunk of float64 scratch; written under a temporary name
    and renamed, so that an interrupted run leaves no partial cache."""
    if os.path.exists(path):
        return
    rng = np.random.default_rng(seed)
    scale = 2.0 * decay ** np.arange(COLS)
    c = rng.standard_normal((centers, COLS)) * separation * scale
    tmp = path + ".part.npy"
    out = np.lib.format.open_memmap(tmp, mode="w+", dtype=np.float32, shape=(n, COLS))
    for start in range(0, n, CHUNK):
        m = min(CHUNK, n - start)
        noise = rng.standard_normal((m, COLS)) * scale
        out[start:start + m] = c[rng.integers(0, centers, m)] + noise
    out.flush()
    del out
    os.replace(tmp, path)


PHASE_LINE = re.compile(r"^\[ostrel\] (\S+)\s+([0-9.]+) s\s+\(elapsed")


def run_cli(x_path, y_path, threads, init):
    cmd = [sys.executable, "-m", "corvane.ostrel", "embed", x_path, "-o", y_path,
           "--threads", str(threads), "--seed", "0", "--init", init]
    phases = {}
    proc = subprocess.Popen(cmd, stderr=subprocess.PIPE, text=True)
    for line in proc.stderr:
        sys.stderr.write(line)
        m = PHASE_LINE.match(line)
        if m:
            phases[m.group(1)] = float(m.group(2))
    if proc.wait() != 0:
        raise SystemExit(f"ostrel embed failed with status {proc.returncode}")
    return phases


def child_umap(x_path, y_path, threads, init):
    """The --via umap child: fit, save the embedding, print the timings."""
    from corvane.ostrel import UMAP

    X = np.load(x_path, mmap_mode="r")
    X = np.ascontiguousarray(X)  # a user's array in memory, as from an AnnData object
    model = UMAP(n_jobs=threads, random_state=0, init=init)
    Y = model.fit_transform(X)
    np.save(y_path, Y)
    print(json.dumps({k: round(v, 2) for k, v in model.timings_.items()}))


def run_umap(x_path, y_path, threads, init):
    cmd = [sys.executable, __file__, "--child", x_path, y_path, "--threads", str(threads), "--init", init]
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def trust(x_path, y_path):
    from sklearn.manifold import trustworthiness

    X = np.load(x_path, mmap_mode="r")
    Y = np.load(y_path)
    s = np.sort(np.random.default_rng(0).choice(len(X), SAMPLE, replace=False))
    return float(trustworthiness(np.asarray(X[s]), Y[s], n_neighbors=15))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rows", choices=ROWS, default="1m")
    p.add_argument("--via", choices=("cli", "umap"), default="cli")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--init", choices=("spectral", "pca", "random"), default="spectral",
                   help="pca: the initialisation used above the spectral solver's row limit")
    p.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    results.add_json_option(p)
    a = p.parse_args()
    if a.child:
        child_umap(*a.child, a.threads, a.init)
        return
    from corvane.ostrel import estimate_memory

    run = results.Run(f"million-{a.rows}")
    n = ROWS[a.rows]
    x_path = os.path.join(cache_dir(), f"clustered-{a.rows}x{COLS}.npy")
    y_path = os.path.join(cache_dir(), f"embedding-{a.rows}-{a.via}-{a.init}-t{a.threads}.npy")
    t0 = time.perf_counter()
    make_data(n, x_path)
    print(f"data {x_path} ready in {time.perf_counter() - t0:.1f} s", file=sys.stderr, flush=True)
    t0 = time.perf_counter()
    phases = (run_cli if a.via == "cli" else run_umap)(x_path, y_path, a.threads, a.init)
    wall = time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024  # Linux reports KiB
    # The command writes only the embedding, so it lets go of the kNN arrays and the graph.
    estimate = estimate_memory(n, COLS, 15, a.threads, init=a.init, keep_graph=a.via != "cli")
    row = {
        "rows": n, "cols": COLS, "via": a.via, "init": a.init, "threads": a.threads,
        "phases_s": phases, "wall_s": round(wall, 1),
        "peak_rss_gib": round(peak / 2**30, 3),
        "estimate_gib": round(estimate / 2**30, 3),
        "estimate_over_peak": round(estimate / peak, 3),
        "trustworthiness_5k": round(trust(x_path, y_path), 4),
    }
    print(json.dumps(row), flush=True)
    run.write(a.json, [row])


if __name__ == "__main__":
    main()
