"""Markdown tables for docs/benchmarks.md from the results files in bench/results/.

    python bench/tables.py [--check] [--page docs/benchmarks.md] [--results bench/results]

Between the lines <!-- table: NAME --> and <!-- end table --> of the page it
writes the table of bench/results/NAME.json, then where and when it was
measured (or from where it was transcribed) and the command. `make docs`
runs it; --check only reports the tables that differ from their files (the
tests run that), and every results file must have its place on the page.
"""

import argparse
import glob
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import results  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CASE_NAMES = {
    "pbmc": "pbmc68k reduced (PCA)",
    "digits": "scikit-learn digits",
    "mnist": "MNIST test digits",
    "clustered-20k": "clustered, PCA-like spread",
    "clustered-100k": "clustered, PCA-like spread",
    "clustered-1m": "clustered, PCA-like spread",
    "isotropic-100k": "clustered, isotropic",
    "pca30-100k": "30 clusters, PCA-like spread",
    "pca30-flat-100k": "30 clusters, slowly decaying spread",
    "pca30-overlap-100k": "30 overlapping clusters",
    "mixture-50k": "100 Gaussian clusters, PCA-like spread",
    "mixture-100k": "100 Gaussian clusters, PCA-like spread",
}


def case(r):
    return CASE_NAMES.get(r["case"], r["case"])


def size(n, d):
    return f"{n:,} × {d}"


def num(x, digits=2):
    """A number as the table shows it; text (a transcribed range such as
    "0.5–1.1") as it is."""
    if x is None:
        return "—"
    return x if isinstance(x, str) else f"{x:,.{digits}f}"


def phases(r, *names, digits=2):
    p = r["phases_s"]
    return [num(p.get(n), digits) for n in names]


def million_run(r):
    if r["via"] == "cli":
        init = "" if r["init"] == "spectral" else f" --init {r['init']}"
        return f"`ostrel embed X.npy -o Y.npy --threads {r['threads']} --seed 0{init}`"
    init = "" if r["init"] == "spectral" else f", init={r['init']!r}"
    return f"`UMAP(n_jobs={r['threads']}, random_state=0{init}).fit_transform`"


def fastest(rows, floor):
    pts = sorted((r for r in rows if not r.get("defaults")), key=lambda r: r["cpu_seconds"])
    r = next((r for r in pts if r["recall"] >= floor), None)
    if r is None:
        return "none"
    return f"{r['n_trees']} trees of {r['leaf']}, ceiling {r['n_iters']}: {r['cpu_seconds']:.2f} s ({r['recall']:.3f})"


def front_rows(rows):
    out = []
    for name in dict.fromkeys(r["case"] for r in rows):
        mine = [r for r in rows if r["case"] == name]
        out.append([case(mine[0]), size(mine[0]["n"], mine[0]["d"]), fastest(mine, 0.95), fastest(mine, 0.99)])
    return out


# For each benchmark: its column headers and one table row per results row
# (or, for a few, rows computed from all of them).
TABLES = {
    "umap": (
        ["data", "rows × cols", "epochs", "neighbours", "graph", "init", "layout", "total s", "trustworthiness",
         "1-NN accuracy", "peak MB (measured / estimate)"],
        lambda r: [case(r), size(r["n"], r["d"]), r["n_epochs"], *phases(r, "neighbors", "graph", "init", "layout"),
                   num(r["total_s"]), num(r["trustworthiness"], 4), num(r.get("one_nn_accuracy"), 3),
                   f"{r['peak_rss_growth_mb']:.1f} / {r['estimate_mb']:.1f}"],
    ),
    "memory": (
        ["rows × cols", "threads", "edges / n(K − 1)", "peak GiB (less the interpreter)", "estimate GiB",
         "estimate / peak", "model at the run's edges / peak"],
        lambda r: [size(r["rows"], r["cols"]), r["threads"], num(r["edges_per_row_k"], 3),
                   num(r["peak_rss_gib"] - r["baseline_gib"], 3), num(max(r["estimate_gib"].values()), 3),
                   num(r["estimate_over_peak"], 3), num(r["layout_at_the_edges_over_peak"], 3)],
    ),
    "million": (
        ["run", "neighbours", "graph", "init", "edges", "layout", "total s", "trustworthiness",
         "peak GiB (measured / estimate)"],
        lambda r: [million_run(r), *phases(r, "neighbors", "graph", "init", "edges", "layout", digits=1),
                   num(r["wall_s"], 0),
                   num(r["trustworthiness_5k"], 4), f"{r['peak_rss_gib']:.2f} / {r['estimate_gib']:.2f}"],
    ),
    "knn-defaults": (
        ["data", "rows × cols", "trees", "iterations (ceiling)", "CPU s", "wall s", "recall@15",
         "scratch MB (measured / formula)"],
        lambda r: [case(r), size(r["n"], r["d"]), r["n_trees"], r["n_iters"], num(r["cpu_seconds"], 3),
                   num(r["seconds"], 3), num(r["recall"], 3),
                   f"{r['peak_rss_growth_mb']:.1f} / {r['scratch_formula_mb']:.1f}"],
    ),
    "metrics": (
        ["metric", "data", "rows × cols", "trees", "wall s", "recall@15"],
        lambda r: [r["metric"], r["data"], size(r["n"], r["d"]), r["n_trees"], num(r["seconds"]),
                   num(r["recall"], 3)],
    ),
    "metrics-tfidf": (
        ["metric", "rows × cols", "non-zeros", "trees", "wall s", "recall@15", "sparse input MB",
         "traced Python peak MB", "process peak RSS MB"],
        lambda r: [r["metric"], size(r["n"], r["d"]), f"{r['nnz']:,}", r["n_trees"], num(r["seconds"]),
                   num(r["recall"], 3), num(r["sparse_mb"], 1), num(r["traced_peak_mb"], 1),
                   num(r["peak_rss_mb"], 0)],
    ),
    "metrics-transform": (
        ["metric", "data", "fitted rows", "new rows", "cols", "fit s", "transform s", "search s", "recall@15"],
        lambda r: [r["metric"], r["data"] + (" (CSR)" if r["sparse"] else ""), f"{r['n_fit']:,}", f"{r['n_new']:,}",
                   f"{r['d']:,}", num(r["fit_seconds"]), num(r["transform_seconds"]), num(r["search_seconds"]),
                   num(r["recall"], 3)],
    ),
    "knn-cores": (
        ["data", "rows × cols", "search", "cores", "wall s", "CPU s", "speed-up against its one core",
         "CPU against 0.2.x", "recall@15"],
        lambda r: [case(r), size(r["n"], r["d"]), "forest by trees" if r["engine"] == "trees" else "0.2.x (W workers)",
                   r["cores"], num(r["seconds"], 3), num(r["cpu_seconds"], 3), num(r["speedup"], 2),
                   num(r["cpu_over_baseline"], 3), num(r["recall"], 4)],
    ),
    "knn-fixed": (
        ["data", "rows × cols", "trees", "iterations", "leaf", "CPU s", "wall s", "recall@15"],
        lambda r: [case(r), size(r["n"], r["d"]), r["n_trees"], r["n_iters"], r["leaf"], num(r["cpu_seconds"], 3),
                   num(r["seconds"], 3), num(r["recall"], 3)],
    ),
    "knn-front": (
        ["data", "rows × cols", "fastest to recall 0.95 (CPU s)", "fastest to recall 0.99 (CPU s)"],
        None,
    ),
    "graph": (
        ["rows", "k", "seconds (best / median)", "scratch MiB", "directed edges"],
        lambda r: [f"{r['n']:,}", r["k"], f"{r['best_s']:.3f} / {r['median_s']:.3f}", num(r["scratch_mib"], 1),
                   f"{r['directed_edges']:,}"],
    ),
    "graph-threads": (
        ["rows", "cores", "graph s", "× 1 core", "× SciPy route", "graph CPU s", "edges s", "× SciPy route",
         "peak MiB (SciPy route)"],
        lambda r: [f"{r['rows']:,}", r["cores"], num(r["graph_s"], 3), num(r["graph_speedup"], 2),
                   num(r["graph_vs_scipy"], 2), num(r["graph_cpu_s"], 3), num(r["edges_s"], 3),
                   num(r["edges_vs_scipy"], 1), f"{num(r['peak_mib'], 0)} ({num(r['scipy_peak_mib'], 0)})"],
    ),
    "layout": (
        ["graph", "edges", "epochs", "threads P", "workers T", "seconds", "CPU s", "epochs/s",
         "edge samples/s (M)", "negative samples/s (M)"],
        lambda r: [r["graph"], f"{r['edges']:,}", r["epochs"], r["threads"], r["workers"] or "threaded kernel",
                   num(r["seconds"]), num(r["cpu_seconds"]), num(r["epochs_per_s"], 1),
                   num(r["edge_samples_per_s"] / 1e6, 1), num(r["negative_samples_per_s"] / 1e6, 1)],
    ),
    "ranges": (
        ["measure", "T", "threads", "pairs", "one call s", "ranges s", "ranges / one (median of pairs)",
         "same bytes"],
        lambda r: [r["measure"], r["workers"], r["threads"], r["pairs"], num(r["one_s"]), num(r["ranges_s"]),
                   num(r["ranges_over_one"], 3), "yes" if r["same_bytes"] else "no"],
    ),
    "busy": (
        ["data", "rows", "alone s", "beside busy loops s (range)", "busy / alone", "CPU s (alone / busy)"],
        lambda r: [case(r), f"{r['rows']:,}", num(r["idle_s"]),
                   f"{num(r['busy_s'])} ({num(r['busy_range_s'][0])}–{num(r['busy_range_s'][1])})",
                   f"{r['busy_s'] / r['idle_s']:.1f}×", f"{num(r['idle_cpu_s'])} / {num(r['busy_cpu_s'])}"],
    ),
    "transform-search": (
        ["data", "fitted × cols", "queries", "entry rows", "search s", "NumPy brute force s", "speed-up",
         "recall@15"],
        lambda r: [case(r), size(r["n"], r["d"]), f"{r['queries']:,}", r["entries"], num(r["search_s"]),
                   num(r["brute_force_s"], 1), f"{r['brute_force_s'] / r['search_s']:.0f}×", num(r["recall"], 3)],
    ),
    "transform-quality": (
        ["data", "fitted / new rows", "transform s", "1-NN accuracy (transformed / fit of all)",
         "noisy training rows moved (median / 90th percentile)", "bytes per fitted row"],
        lambda r: [case(r), f"{r['fitted']:,} / {r['new']:,}", num(r["transform_s"]),
                   f"{r['one_nn_accuracy']:.3f} / {r['one_nn_accuracy_full_fit']:.3f}",
                   f"{r['noise_moved_median']:.2f} / {r['noise_moved_p90']:.2f}", f"{r['bytes_per_fitted_row']:,}"],
    ),
    "anndata": (
        ["data", "cells × columns", "epochs", "runs", "`neighbors_anndata` s", "`umap_anndata` s (range)", "total s",
         "trustworthiness"],
        lambda r: [case(r), size(r["n"], r["d"]), r["n_epochs"], r["repeats"], num(r["neighbors_s"]),
                   f"{num(r['umap_s'])} ({num(r['umap_range_s'][0])}–{num(r['umap_range_s'][1])})",
                   num(r["total_s"]), num(r["trustworthiness"], 4)],
    ),
    "densmap": (
        ["data", "rows × columns", "epochs (density steps)", "plain fit s", "densmap fit s", "layout epoch s",
         "density step s: NumPy", "native, 1 thread", "native, 2 threads", "Spearman of radii, plain",
         "Spearman of radii, densmap"],
        lambda r: [case(r), size(r["n"], r["d"]), f"{r['n_epochs']} ({r['density_epochs']})", num(r["plain_s"]),
                   num(r["densmap_s"]), num(r["layout_epoch_s"], 4),
                   *(f"{num(r[f'step_{k}_s'], 4)} ({num(r[f'step_{k}_cpu_s'], 4)})"
                     for k in ("numpy", "native1", "native2")),
                   num(r["spearman_plain"], 3), num(r["spearman_densmap"], 3)],
    ),
    "view": (
        ["points", "groups", "page MB", "written in s", "every point shown after s", "frame, every point ms",
         "frame while moving ms"],
        lambda r: [f"{r['points']:,}", r["groups"], num(r["page_mb"], 1), num(r["write_s"]), num(r["load_s"]),
                   num(r["frame_full_ms"], 0), num(r["frame_moving_ms"], 0)],
    ),
    "workers": (
        ["graph", "rows", "edges", "epochs", "threads", "build", "workers T", "CPU s", "wall s",
         "CPU against the first T"],
        lambda r: [r["graph"], f"{r['n']:,}", f"{r['edges']:,}", r["epochs"], r["threads"], r["build"], r["workers"],
                   num(r["cpu_seconds"]), num(r["seconds"]), num(r["cpu_vs_first"], 3)],
    ),
    "manycore": (
        ["part", "rows", "workers", "cores", "projected s", "compute s", "memory bound s", "speed-up",
         "speed-up, compute only"],
        lambda r: [r["part"], f"{r['rows']:,}", r["workers"], r["cores"], num(r["seconds"], 3), num(r["compute"], 3),
                   num(r["memory"], 3), f"{r['speedup']:.1f}×", f"{r['speedup_compute']:.1f}×"],
    ),
    "scaling": (
        ["data", "threads", "build", "T", "fit s (no init)", "kNN s", "graph s", "init s", "edges s", "layout s",
         "fit speed-up", "layout speed-up", "CPU s"],
        lambda r: [r["data"], r["threads"], r["build"], r["layout_workers"], num(r["fit_s"]), num(r["neighbors_s"]),
                   num(r["graph_s"]), num(r["init_s"]), num(r["edges_s"], 3), num(r["layout_s"]),
                   "—" if r["fit_speedup"] is None else f"{r['fit_speedup']:.1f}×",
                   "—" if r["layout_speedup"] is None else f"{r['layout_speedup']:.1f}×", num(r["cpu_seconds"])],
    ),
    "scaling-layout": (
        ["layout workers T", "threads", "epochs", "s", "CPU s", "speed-up against T = 4 on 1 thread"],
        lambda r: [r["workers"], r["threads"], r["epochs"], num(r["seconds"], 3), num(r["cpu_seconds"], 3),
                   f"{r['speedup_vs_t4_one_thread']:.1f}×"],
    ),
    "budget": (
        ["part of an edge sample", "portable", "AVX2 with FMA", "AVX-512"],
        lambda r: [r["part"], num(r.get("portable"), 0), num(r.get("avx2"), 0), num(r.get("avx512"), 0)],
    ),
    "sizes": (
        ["rows", "edges", "workers T", "build", "edge samples", "wall s", "CPU s", "ns per edge sample (wall × threads)",
         "ns per edge sample (CPU)"],
        lambda r: [f"{r['rows']:,}", f"{r['edges']:,}", r["workers"], r["build"], f"{r['edge_samples']:,}",
                   num(r["wall_s"]), num(r["cpu_s"]), num(r["ns_per_edge_sample_wall"], 0),
                   num(r["ns_per_edge_sample_cpu"], 0)],
    ),
    "supervised": (
        ["data", "fitted / new rows", "labels", "fit s", "1-NN accuracy, fitted rows (leave-one-out)",
         "1-NN accuracy, new rows (transform)", "1-NN accuracy, unlabelled against labelled rows"],
        lambda r: [case(r), f"{r['fitted']:,} / {r['new']:,}", r["labels"], num(r["fit_s"]),
                   num(r["loo_accuracy"], 3), num(r["transform_accuracy"], 3), num(r["unlabelled_accuracy"], 3)],
    ),
    "spectral-angles": (
        ["graph", "rows", "components (checked)", "largest subspace angle to eigh / eigsh",
         "gap after the wanted eigenvalues"],
        lambda r: [r["graph"], f"{r['rows']:,}", f"{r['components']} ({r['checked']})", f"{r['max_angle']:.1e}",
                   f"{r['gap_after_wanted']:.2e}"],
    ),
    "spectral-speed": (
        ["graph", "rows", "threads", "eigsh start s (before 0.3.0)", "native start s", "speed-up (median of pairs)"],
        lambda r: [r.get("graph", "clustered"), f"{r['rows']:,}", r["threads"], num(r["old_s"]), num(r["new_s"]), f"{r['speedup']:.1f}×"],
    ),
    "spectral-large": (
        ["graph", "rows", "threads", "components", "block products", "largest residual", "s"],
        lambda r: [r.get("graph", "clustered"), f"{r['rows']:,}", r["threads"], r["components"], f"{r['block_products']:,}",
                   f"{r['largest_residual']:.1e}", num(r["seconds"])],
    ),
    "spectral-quality": (
        ["data", "trustworthiness, eigsh start", "trustworthiness, native start", "1-NN accuracy, eigsh start",
         "1-NN accuracy, native start"],
        lambda r: [r["data"], num(r["trust_old"], 4), num(r["trust_new"], 4), num(r["knn1_old"], 3),
                   num(r["knn1_new"], 3)],
    ),
    "callgrind": (
        ["case", "instructions"],
        lambda r: [r["title"], f"{r['instructions']:,}"],
    ),
}


def cell(x):
    return str(x).replace("|", "\\|")


def provenance(record):
    start, end = (list(record["load_average"]) + [None, None])[:2]
    if start is None and end is None:
        load = "unknown"
    elif record["transcribed"]:
        load = f"{start:g} to {end:g}" if start != end else f"{start:g}"  # the range the record gave
    else:
        load = f"{start:g} at the start, {end:g} at the end"
    m = record["machine"]
    where = f"{m.get('cpu', '?')}, {m.get('cores', '?')} cores"
    if record["transcribed"]:
        head = (f"Transcribed {record['transcribed']}. Measured by {record['date'][:10]} on {where}, "
                f"load average {load}.")
    else:
        head = f"Measured at commit `{record['commit']}`, {record['date'][:10]}, on {where}, load average {load}."
    notes = f" {record['notes']}" if record.get("notes") else ""
    return f"{head}{notes} Command: `{record['command']}`."


def table(record):
    name = record["benchmark"]
    for family in ("million", "workers", "manycore"):
        if name.startswith(family + "-"):
            name = family
    if name not in TABLES:
        raise ValueError(f"no table for benchmark {record['benchmark']!r}")
    headers, row = TABLES[name]
    rows = front_rows(record["rows"]) if name == "knn-front" else [row(r) for r in record["rows"]]
    lines = ["| " + " | ".join(headers) + " |", "|" + "---|" * len(headers)]
    lines += ["| " + " | ".join(cell(x) for x in r) + " |" for r in rows]
    return "\n".join(lines) + "\n\n" + provenance(record) + "\n"


MARKER = re.compile(r"(<!-- table: ([\w-]+) -->\n)(.*?)(<!-- end table -->)", re.S)


def render(page_text, results_dir):
    """The page with every marked table written from its results file; and
    the names of the results files that have no place on the page."""
    def fill(m):
        return m.group(1) + table(results.read(os.path.join(results_dir, f"{m.group(2)}.json"))) + m.group(4)

    text = MARKER.sub(fill, page_text)
    placed = {m.group(2) for m in MARKER.finditer(page_text)}
    files = {os.path.splitext(os.path.basename(p))[0] for p in glob.glob(os.path.join(results_dir, "*.json"))}
    return text, sorted(files - placed)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--page", default=os.path.join(ROOT, "docs", "benchmarks.md"))
    p.add_argument("--results", default=os.path.join(ROOT, "bench", "results"))
    p.add_argument("--check", action="store_true", help="change nothing; exit 1 when the page is out of date")
    a = p.parse_args()
    with open(a.page) as f:
        old = f.read()
    new, unplaced = render(old, a.results)
    if unplaced:
        sys.exit(f"{a.page} has no table for {', '.join(unplaced)}")
    if a.check:
        sys.exit(0 if new == old else f"{a.page} differs from its results files: run python bench/tables.py")
    if new != old:
        with open(a.page, "w") as f:
            f.write(new)
        print(f"updated {a.page}")


if __name__ == "__main__":
    main()
