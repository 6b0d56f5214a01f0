"""The many-core run, projected from one on this machine.

We have two cores. This records what a run on them does, task by task, and
computes from it what P ideal cores would take:

1. A run at P = 2 with the default logical workers records each task's
   processor time (the kernels time their own tasks with the thread's
   processor clock, so load from elsewhere does not inflate them): the
   layout's 2 S phases per epoch of T tasks each; the kNN search's phases
   (forest, merge, each descent iteration) and the work its calling thread
   does alone between them.
2. For P cores, each phase takes as long as P cores claiming its tasks in
   order as they come free take (a task never splits), plus the cost of the
   meeting that ends it; work done by one thread alone counts in full. The
   meeting's cost is measured on two threads (meeting_seconds: a small
   layout's wall time beyond its tasks, per phase, the least of seven runs)
   and taken to grow by that much again for each doubling of the cores.
3. Each phase is also bounded by memory: the bytes it moves at
   --bandwidth GB/s (a two-socket server has about 200). The layout counts
   every random row as a whole cache line from memory, as if nothing stayed
   in the caches (an upper bound on its traffic); the search counts what it
   must move at least (see project_knn). The projected time of a phase is
   the larger of the two.

The speed-up is the processor time of all tasks (one core, no meetings)
against the projected time. Data: --rows x 50 PCA-like clustered rows
(bench_knn.py's): the kNN search runs on them, the layout on their graph
(bench_workers.py's cache; --graph ring for its ring graph instead).

    PYTHONPATH=src python bench/bench_manycore.py layout --rows 1000000 --epochs 4
    PYTHONPATH=src python bench/bench_manycore.py knn --rows 1000000
"""

import argparse
import heapq
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import results  # noqa: E402

CORES = (1, 2, 8, 16, 32, 64, 128)
LINE = 64


def phase_span(tasks, cores):
    """Time for `cores` ideal cores to run tasks claimed in order as cores come free."""
    tasks = [float(x) for x in tasks if x > 0]
    if not tasks:
        return 0.0
    if cores >= len(tasks):
        return max(tasks)
    free = [0.0] * cores
    for x in tasks:
        heapq.heappush(free, heapq.heappop(free) + x)
    return max(free)


def meeting_seconds(native, repeats=7):
    """What ending a phase costs two threads: a layout of T = 2 workers
    whose tasks are each some tens of microseconds, its wall time beyond the
    larger task of each phase, per phase; the least of a few runs, since
    load from elsewhere only adds to it."""
    n, per = 4000, 8
    head = np.repeat(np.arange(n, dtype=np.int32), per)
    tail = ((head + 1 + np.arange(head.size) % 97) % n).astype(np.int32)
    eps = np.ones(head.size, np.float32)  # every edge due every epoch
    start = np.random.default_rng(0).uniform(-10, 10, (n, 2)).astype(np.float32)
    best = float("inf")
    for _ in range(repeats):
        emb = start.copy()
        state = np.empty(native.umap_layout_state_bytes(head.size), np.uint8)
        assert native.umap_layout_state_init_f32(state, head, tail, eps, n, 5.0, 2, 0) == 0
        S = native.umap_layout_state_info(state)[3]
        sec = np.zeros((10, 2 * S, 2))
        t0 = time.perf_counter()
        assert native.umap_layout_epochs_f32(emb, state, n, 2, 20, 5, 15, 1.577, 0.895, 1.0, 1.0, 7, 2, sec) == 0
        wall = time.perf_counter() - t0
        best = min(best, (wall - sec.max(axis=2).sum()) / sec[:, :, 0].size)
    return max(best, 0.0)


def meeting_at(meet2, cores):
    """A phase's meeting on P cores: each doubling of the cores beyond two
    adds what two pay (one more round of a shared cache line)."""
    return 0.0 if cores == 1 else meet2 * (1 + np.log2(cores / 2))


def layout_bytes(eps, first, epochs, n, dim, substeps, rate=5.0):
    """Bytes each epoch's phases move, all from memory: per edge sample its
    record, two embedding rows and two gradient rows (read and written), its
    spilled entries written and read; per negative sample one row; per
    substep the due array, and the reduction's pass over the embedding and
    the sums (read and written)."""
    from bench_layout import sample_counts

    per_epoch = []
    prev = sample_counts(eps, first, rate)
    for e in range(first + 1, first + epochs + 1):
        a, neg = sample_counts(eps, e, rate)
        per_epoch.append((a - prev[0], neg - prev[1]))
        prev = (a, neg)
    row = dim * 4
    out = []
    for a, neg in per_epoch:
        gradient = a * (36 + 2 * LINE + 4 * LINE + 2 * 2 * (4 + row)) + neg * LINE + eps.size * 4
        reduction = substeps * n * row * 4 + a * 2 * (4 + row)
        out.append((gradient, reduction))
    return out


def project_layout(args, native):
    from bench_workers import build_clustered_graph, build_ring_graph

    from corvane.ostrel._layout import default_layout_workers

    z = np.load(build_ring_graph(args.rows) if args.graph == "ring" else build_clustered_graph(args.rows))
    emb, head, tail, eps = z["emb"].copy(), z["head"], z["tail"], z["eps"]
    n = emb.shape[0]
    T = args.workers or default_layout_workers(n, head.size)
    state = np.empty(native.umap_layout_state_bytes(head.size), np.uint8)
    assert native.umap_layout_state_init_f32(state, head, tail, eps, n, 5.0, T, 0) == 0
    S = native.umap_layout_state_info(state)[3]
    E, F = args.epochs, args.from_epoch
    a, b = (float(v) for v in z["ab"])
    # The first epochs sample few edges: the recorded ones start later.
    assert native.umap_layout_epochs_f32(emb, state, n, 2, 200, 0, F, a, b, 1.0, 1.0, 42, 2) == 0
    sec = np.zeros((E, 2 * S, T))
    t0 = time.perf_counter()
    assert native.umap_layout_epochs_f32(emb, state, n, 2, 200, F, F + E, a, b, 1.0, 1.0, 42, 2, sec) == 0
    wall = time.perf_counter() - t0
    meet2 = meeting_seconds(native)
    traffic = layout_bytes(eps, F, E, n, 2, S)
    work = float(sec.sum())
    print(f"layout: {n:,} rows, {head.size:,} edges, T = {T}, S = {S}, {E} epochs recorded on 2 threads "
          f"({wall:.2f} s wall, {work:.2f} s of tasks); meeting {meet2 * 1e6:.1f} us a phase at P = 2")
    rows = []
    for P in CORES:
        compute = memory = total = 0.0
        for e in range(E):
            g_bytes, r_bytes = traffic[e]
            for ph in range(2 * S):
                span = phase_span(sec[e, ph], P) + meeting_at(meet2, P)
                mem = (g_bytes if ph % 2 == 0 else r_bytes) / S / (args.bandwidth * 1e9)
                compute += span
                memory += mem
                total += max(span, mem)
        rows.append(dict(part="layout", rows=n, workers=T, cores=P, seconds=total, compute=compute,
                         memory=memory, speedup=work / total, speedup_compute=work / compute))
    return rows


def project_knn(args, native):
    """The search recorded with as many OS threads as the most cores
    projected (on this machine's two cores: a task's processor time does not
    grow with the threads that share them), so that its row ranges are cut as
    a run on that many cores would cut them."""
    from bench_knn import clustered

    from corvane.ostrel._neighbors import default_knn_params, default_knn_workers

    n, d, K = args.rows, 50, 15
    k = K - 1
    X = clustered(n, d)
    prm = default_knn_params(n, d)
    W = args.workers or default_knn_workers(n, K, prm["n_trees"])
    threads = max(CORES)
    prof = np.full((200_000, 3), np.nan)
    idx = np.empty((n, k), np.int32)
    dist = np.empty((n, k), np.float32)
    t0 = time.perf_counter()
    c0 = time.process_time()
    rc = native.knn_descent_workers_f32(X, idx, dist, n, d, k, prm["n_trees"], prm["n_iters"], 42, prm["leaf_size"],
                                        W, threads, prof)
    wall, cpu = time.perf_counter() - t0, time.process_time() - c0
    assert rc == 0
    prof = prof[~np.isnan(prof[:, 0])]
    runs = sorted(set(prof[:, 0].astype(int)))
    serial = {r: float(prof[(prof[:, 0] == r) & (prof[:, 1] < 0), 2].sum()) for r in runs}
    tasks = {r: prof[(prof[:, 0] == r) & (prof[:, 1] >= 0), 2] for r in runs}
    work = sum(serial.values()) + sum(float(t.sum()) for t in tasks.values())
    leaf = max(prm["leaf_size"], K)
    levels = max(1, int(np.ceil(np.log2(max(n / leaf, 1)))))
    # Bytes: a tree reads every row once a level and once at its leaf, and
    # writes each row's heap; a fold reads a heap set and writes the rows; a
    # descent iteration reads its snapshot, flags and reverse lists, reads
    # and writes the heaps and reads every row of X once. That is what the
    # search must move at least: its candidate rows (up to k(k + 1) a row)
    # are counted as read from cache, which the leaf-by-leaf row order makes
    # likely but no count here shows (--pessimistic counts each from memory).
    tree_bytes = n * (4 * d * (levels + 1) + 8 * levels + 9 * k + 4)
    run_bytes = {}
    n_forest = 1 + prm["n_trees"] + W  # the splits, a run per tree, a fold per worker
    for r in runs:
        if r == 0:
            run_bytes[r] = prm["n_trees"] * tree_bytes
        elif r < n_forest:
            run_bytes[r] = tree_bytes // max(1, 1 + levels) + 2 * 9 * n * k  # a tree's leaves, or a fold
        else:
            run_bytes[r] = 28 * n * k + 4 * n * d + (n * k * (k + 1) * 4 * d if args.pessimistic else 0)
    print(f"kNN: {n:,} x {d}, k {k}, {prm['n_trees']} trees, W = {W}, recorded with {threads} threads on this "
          f"machine ({wall:.1f} s wall, {cpu:.1f} s processor; {work:.1f} s in tasks and alone); "
          f"{len(runs)} runs: " + ", ".join(f"{len(tasks[r])} tasks" for r in runs[:3]) + ", ...")
    for r in runs:
        print(f"  run {r}: alone {serial[r]:.3f} s, tasks {tasks[r].sum():.3f} s (largest {tasks[r].max():.3f} s)")
    rows = []
    for P in CORES:
        compute = memory = total = 0.0
        for r in runs:
            span = serial[r] + phase_span(tasks[r], P)
            mem = run_bytes[r] / (args.bandwidth * 1e9)
            compute += span
            memory += mem
            total += max(span, mem)
        rows.append(dict(part="kNN", rows=n, workers=W, cores=P, seconds=total, compute=compute, memory=memory,
                         speedup=work / total, speedup_compute=work / compute))
    return rows


def print_table(rows):
    print(f"{'part':7} {'rows':>11} {'cores':>5} {'projected s':>12} {'compute s':>10} {'memory s':>9} "
          f"{'speed-up':>9} {'compute only':>12}")
    for r in rows:
        print(f"{r['part']:7} {r['rows']:11,} {r['cores']:5d} {r['seconds']:12.3f} {r['compute']:10.3f} "
              f"{r['memory']:9.3f} {r['speedup']:9.1f} {r['speedup_compute']:12.1f}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("part", choices=["layout", "knn"])
    p.add_argument("--rows", type=int, default=1_000_000)
    p.add_argument("--graph", choices=["real", "ring"], default="real",
                   help="layout: the graph of --rows x 50 clustered rows, or a ring graph")
    p.add_argument("--epochs", type=int, default=4, help="layout: epochs recorded")
    p.add_argument("--from-epoch", type=int, default=20, help="layout: the first epoch recorded (of 200)")
    p.add_argument("--workers", type=int, help="logical workers (default: the package's default for the size)")
    p.add_argument("--bandwidth", type=float, default=200.0, help="memory bandwidth in GB/s")
    p.add_argument("--pessimistic", action="store_true",
                   help="kNN: count every candidate row of the descent as read from memory")
    results.add_json_option(p)
    args = p.parse_args()
    from corvane.ostrel import _native_ostrel as native

    from bench_workers import size_label

    run = results.Run(f"manycore-{args.part}-{size_label(args.rows)}")
    rows = project_layout(args, native) if args.part == "layout" else project_knn(args, native)
    print_table(rows)
    if args.json:
        run.write(args.json, [{k: (round(v, 4) if isinstance(v, float) else v) for k, v in r.items()}
                              for r in rows],
                  notes="A projection from task times recorded on this machine; the script's docstring says how.")


if __name__ == "__main__":
    main()
