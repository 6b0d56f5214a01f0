"""The density-preserving layout against the plain one: fit times, the cost of
one density step next to one layout epoch, and the Spearman rank correlation
between each row's local radius in the data and in the embedding.

Each case is fitted twice with the defaults and random_state=0, once plain
and once with densmap=True (both with output_dens=True, which only adds the
radii). The layout epoch is the plain fit's layout time over its epochs. The
density step is timed on the fitted embedding, the NumPy reference step and
the native one on 1 and on 2 threads taking turns, --repeats rounds: medians
of wall and process (processor, every thread) seconds.
Usage: PYTHONPATH=src python bench/bench_densmap.py [--threads 2] [--repeats 5] [--cases mnist,pbmc,mixture-100k]
       [--json PATH]
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_knn import PBMC, clustered  # noqa: E402
from bench_transform import mnist  # noqa: E402
import results  # noqa: E402


def load(case):
    if case == "mnist":
        return mnist()[0]
    if case == "pbmc":
        if not os.path.exists(PBMC):
            sys.exit(f"no {PBMC}")
        return np.ascontiguousarray(np.load(PBMC), dtype=np.float32)
    n = int(case.split("-")[1].rstrip("k")) * 1000
    return clustered(n, 50)


def spearman(r_data, r_emb):
    from scipy.stats import spearmanr

    ok = np.isfinite(r_data) & np.isfinite(r_emb)
    return float(spearmanr(r_data[ok], r_emb[ok])[0])


def main():
    from corvane.ostrel import UMAP, _densmap

    p = argparse.ArgumentParser()
    p.add_argument("--cases", default="mnist,pbmc,mixture-100k")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--repeats", type=int, default=5)
    results.add_json_option(p)
    a = p.parse_args()
    run, rows = results.Run("densmap"), []
    for case in a.cases.split(","):
        X = load(case)
        fits = {}
        for name, kw in (("plain", {}), ("densmap", {"densmap": True})):
            model = UMAP(random_state=0, n_jobs=a.threads, output_dens=True, **kw)
            t0 = time.perf_counter()
            model.fit(X)
            fits[name] = (model, time.perf_counter() - t0)
        model = fits["densmap"][0]
        dens = _densmap.density_inputs(model.graph_, model.knn_indices_, model.knn_dists_)
        step_args = (dens, model.a_, model.b_, model.dens_lambda, model.dens_var_shift, 0.5)
        variants = {"numpy": lambda Y: _densmap.density_step_numpy(Y, *step_args),
                    "native1": lambda Y: _densmap.density_step(Y, *step_args, n_jobs=1),
                    "native2": lambda Y: _densmap.density_step(Y, *step_args, n_jobs=2)}
        wall = {k: [] for k in variants}
        cpu = {k: [] for k in variants}
        for _ in range(a.repeats):
            for name, step in variants.items():
                Y = model.embedding_.copy()
                t0, c0 = time.perf_counter(), time.process_time()
                step(Y)
                wall[name].append(time.perf_counter() - t0)
                cpu[name].append(time.process_time() - c0)
        plain = fits["plain"][0]
        epoch_s = plain.timings_["layout"] / plain.n_epochs_
        row = {"case": case, "n": X.shape[0], "d": X.shape[1], "threads": a.threads, "n_epochs": plain.n_epochs_,
               "edges": int(dens.u.size), "density_epochs": plain.n_epochs_ - _densmap.density_epochs(
                   plain.n_epochs_, model.dens_frac),
               "plain_s": round(fits["plain"][1], 2), "densmap_s": round(fits["densmap"][1], 2),
               "layout_epoch_s": round(epoch_s, 4),
               **{f"step_{k}_s": round(statistics.median(v), 4) for k, v in wall.items()},
               **{f"step_{k}_cpu_s": round(statistics.median(v), 4) for k, v in cpu.items()},
               "spearman_plain": round(spearman(plain.rad_orig_, plain.rad_emb_), 3),
               "spearman_densmap": round(spearman(model.rad_orig_, model.rad_emb_), 3)}
        print(row, flush=True)
        rows.append(row)
    run.write(a.json, rows, notes="Fits with the defaults and random_state=0; the layout epoch is the plain fit's "
              f"layout time over its epochs; the density steps (NumPy, native on 1 and 2 threads) took turns, "
              f"{a.repeats} rounds, medians of wall seconds with process seconds in brackets.")


if __name__ == "__main__":
    main()
