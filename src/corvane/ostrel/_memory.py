"""Peak memory of a run, known before it starts."""

import math
import os

from . import _layout
from ._common import resolve_n_jobs
from ._layout import check_worker_count, default_layout_workers
from ._metrics import BINARY_METRICS, EUCLIDEAN_ENGINE, check_metric
from ._neighbors import default_knn_params, default_knn_workers, knn_threads


def estimate_memory(n_samples, n_features, n_neighbors=15, n_jobs=-1, n_components=2, n_trees=None,
                    init="spectral", *, knn_workers=None, layout_workers=None, keep_graph=True,
                    metric="euclidean", nnz_per_row=None):
    """Upper bound, in bytes, of the memory a UMAP run (the UMAP estimator)
    holds beyond its input at its peak, from its sizes alone: the largest of
    the phases below, where n = n_samples, d = n_features, K = n_neighbors,
    k = K - 1, c = n_components, t = the trees, W = knn_workers, P = the search's OS threads
    for n_jobs (one per 512 rows at most), Q = min(P, W), T = layout_workers
    (the defaults when None), E = 2nk (the most edges the graph can have),
    L = min(n, leaf size), S = 4Ld when Ld <= 2^18, else 0 (a search thread's
    copy of one leaf, column by column), R = min(trees, 16) when d >= 96,
    else 0 (each row's leaf remembered in up to R trees), M = min(T, the OS
    threads of n_jobs) and G the layout's gradient memory: T·(4nc + 8) when
    T <= 8, else M·(4nc + n/8) + 4nc + 4(1 + c)·min(Tn, 2·max(n, E/64 + 1) + 2T)
    + 8T(T + 2)::

        kNN     4nd + 18nk + 12n + 4nR + 4tn + max(Q·(12n + 4d), 9nk + 64 + P·(S + 20L), 4Pn)
        graph   4nd + 8nK + max(44nK + 8n, 24E + 4n)
        init    4nd + 8nK + 24E + 8n·(max(2c + 3, 20) + c + 7)
        layout  4nd + 8nK + 56E + 128 + 4nc + G + 4n

    With init="pca", or the default "spectral" on more rows than the spectral
    solver takes (it then falls back to PCA), the init phase is instead::

        pca     4nd + 8nK + 8E + 4n + 8md + 40d² + 64d + 24nc

    with m = min(n, max(1, 2^20/d)) rows, the chunk the PCA takes through the
    data at a time. 4nd is the float32 copy of the input (absent when it
    already is C-contiguous float32; twice that with metric="cosine" or
    "correlation"); the forest keeps each tree's permutation (4n bytes) and
    one set of private heaps (9nk) whatever W is;
    8nK are the kNN arrays, 8E the graph, 12E the edge list (until the layout
    state has copied it), 36E the layout state (its header and alignment
    128); G a gradient buffer per logical layout worker, or from nine workers
    on a buffer and a bit per row for each OS thread and compact stores of
    the rows each worker touched.
    Between phases the estimator hands freed memory back to the system, so
    phases do not stack up.

    keep_graph=False is the estimate for a run that lets go of the kNN arrays
    once the graph exists and of the graph once the edge list exists, as
    `ostrel embed` does when it writes only the embedding: the init phases
    lose their 8nK and the layout phase becomes::

        layout  4nd + 48E + 128 + 4nc + G

    Divisions round down.

    The metric search (any other metric than "euclidean", "cosine" and
    "correlation", or sparse input) replaces the kNN phase by
    4nd + 28nk + 36n + B + max(W·(8nk + 16n + 8d), 4Pn), where B is 8n·⌈d/64⌉
    for a binary metric on dense rows (the rows packed to bits), else 0: its
    outputs and the rows' ascending order, its descent's arrays, each logical
    worker's private heaps and tree scratch (all W at once), or the descent's
    stamps. nnz_per_row (the mean count of stored entries per row) says the
    input is a sparse matrix: 4nd then becomes 24Z + 16n in every phase, with
    Z = ⌈n·nnz_per_row⌉ (copies of the values, column indices and row starts
    in the types the search takes); the default search's column term for the
    trees is left out.
    """
    return max(_phases(n_samples, n_features, n_neighbors, n_jobs, n_components, n_trees, init,
                       knn_workers=knn_workers, layout_workers=layout_workers, keep_graph=keep_graph,
                       metric=metric, nnz_per_row=nnz_per_row)[0].values())


def _phases(n_samples, n_features, n_neighbors=15, n_jobs=-1, n_components=2, n_trees=None, init="spectral", *,
            knn_workers=None, layout_workers=None, keep_graph=True, metric="euclidean", nnz_per_row=None):
    """estimate_memory's phases in bytes ({"kNN", "graph", "init", "layout"})
    and the sizes they are computed from, by the names its docstring uses."""
    n, d, K, c = int(n_samples), int(n_features), int(n_neighbors), int(n_components)
    k = K - 1
    resolve_n_jobs(n_jobs)
    if metric != "precomputed":
        check_metric(metric)
    sparse_rows = nnz_per_row is not None
    if sparse_rows and not (isinstance(nnz_per_row, (int, float)) and 0 <= nnz_per_row <= d):
        raise ValueError(f"nnz_per_row must be a number in [0, n_features], got {nnz_per_row!r}")
    defaults = default_knn_params(n, None if sparse_rows else d)
    trees = defaults["n_trees"] if n_trees is None else max(1, int(n_trees))
    W = check_worker_count(knn_workers, "knn_workers") or default_knn_workers(n, K, trees)
    W = min(W, trees)
    P = knn_threads(n, n_jobs)
    Q = min(P, W)
    E = 2 * n * k
    T = check_worker_count(layout_workers, "layout_workers") or default_layout_workers(n, E)
    Z = math.ceil(n * nnz_per_row) if sparse_rows else 0
    data = 24 * Z + 16 * n if sparse_rows else 4 * n * d
    L = min(n, defaults["leaf_size"])
    S = 4 * L * d if L * d <= 1 << 18 else 0
    R = min(trees, 16) if d >= 96 else 0
    m = min(n, max(1, _layout.PCA_CHUNK_ELEMENTS // d))
    # The forest keeps every tree's permutation and one set of private heaps
    # whatever W is; its splits' scratch (Q threads) is gone before the
    # heaps come, and the descent's stamps after both.
    knn = data + 18 * n * k + 12 * n + 4 * n * R + 4 * trees * n \
        + max(Q * (12 * n + 4 * d), 9 * n * k + 64 + P * (S + 20 * L), 4 * P * n)
    if sparse_rows or metric not in EUCLIDEAN_ENGINE:
        B = 8 * n * ((d + 63) // 64) if metric in BINARY_METRICS and not sparse_rows else 0
        knn = data + 28 * n * k + 36 * n + B + max(W * (8 * n * k + 16 * n + 8 * d), 4 * P * n)
    graph = data + 8 * n * K + max(44 * n * K + 8 * n, 24 * E + 4 * n)
    knn_arrays = 8 * n * K if keep_graph else 0
    if init == "pca" or (init == "spectral" and n > _layout.SPECTRAL_MAX_ROWS):
        initial = data + knn_arrays + 8 * E + 4 * n + 8 * m * d + 40 * d * d + 64 * d + 24 * n * c
    else:
        initial = data + knn_arrays + 24 * E + 8 * n * (max(2 * c + 3, 20) + c + 7)
    # Edge list (12 bytes an edge) and layout state (36) together while the
    # state is set up; the estimator also keeps the kNN arrays and the graph.
    # The layout's gradient memory G: a buffer per worker, or with nine
    # workers or more a buffer and a bit per row for each of its M threads,
    # the reduction's sums, and the workers' stores (at most two rows per
    # edge of a substep, which holds at most max(n, E/64 + 1) edges; T + 1
    # slice starts each).
    M = min(T, resolve_n_jobs(n_jobs))
    if T <= 8:
        G = T * (4 * n * c + 8)
    else:
        G = M * (4 * n * c + n // 8) + 4 * n * c + 4 * (1 + c) * min(T * n, 2 * max(n, E // 64 + 1) + 2 * T) \
            + 8 * T * (T + 2)
    layout = data + 48 * E + 128 + 4 * n * c + G
    if keep_graph:
        layout += knn_arrays + 8 * E + 4 * n
    sizes = dict(n=n, d=d, K=K, k=k, c=c, W=W, P=P, Q=Q, T=T, E=E, L=L, S=S, R=R, m=m, M=M, G=G, t=trees)
    return {"kNN": knn, "graph": graph, "init": initial, "layout": layout}, sizes


def _read_int(path):
    """The number in a one-line file, None when it holds none (or "max")."""
    try:
        with open(path) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def _meminfo_available(path="/proc/meminfo"):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024  # reported in kB
    except (OSError, ValueError, IndexError):
        pass
    return None


def _cgroup_room(proc_cgroup="/proc/self/cgroup", root="/sys/fs/cgroup"):
    """Room left under this process's cgroup memory limits: the least of
    limit - usage over its cgroup and the cgroups above it (cgroup v2's
    memory.max - memory.current, or v1's limit_in_bytes - usage_in_bytes);
    None when no limit applies or none can be read."""
    try:
        with open(proc_cgroup) as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    places = []
    for line in lines:
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        _, controllers, path = parts
        if controllers == "":
            places.append((root, path, "memory.max", "memory.current"))
        elif "memory" in controllers.split(","):
            places.append((os.path.join(root, "memory"), path, "memory.limit_in_bytes", "memory.usage_in_bytes"))
    room = None
    for base, path, limit_file, usage_file in places:
        parts = [p for p in path.split("/") if p]
        for depth in range(len(parts), -1, -1):
            folder = os.path.join(base, *parts[:depth])
            limit, usage = _read_int(os.path.join(folder, limit_file)), _read_int(os.path.join(folder, usage_file))
            # v1 writes "no limit" as a number near 2^63.
            if limit is None or usage is None or limit >= 1 << 60:
                continue
            left = max(0, limit - usage)
            room = left if room is None else min(room, left)
    return room


def available_memory():
    """Bytes a new run may still take: MemAvailable from /proc/meminfo, or
    the room under the cgroup's memory limit when that is smaller; None when
    neither can be read (not Linux, a locked-down /proc)."""
    known = [v for v in (_meminfo_available(), _cgroup_room()) if v is not None]
    return min(known) if known else None
