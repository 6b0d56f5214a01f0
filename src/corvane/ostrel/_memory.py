"""Peak memory of a run, known before it starts."""

import math
import os

import numpy as np

from ._common import resolve_n_jobs
from ._layout import check_worker_count, default_layout_workers
from ._metrics import BINARY_METRICS, EUCLIDEAN_ENGINE, check_metric
from ._neighbors import default_knn_params, knn_threads


def estimate_memory(n_samples, n_features, n_neighbors=15, n_jobs=-1, n_components=2, n_trees=None,
                    init="spectral", *, knn_workers=None, layout_workers=None, keep_graph=True,
                    metric="euclidean", nnz_per_row=None, densmap=False, supervised=None, target_n_neighbors=-1,
                    target_columns=1, unique=False):
    """Upper bound, in bytes, of the memory a UMAP run (the UMAP estimator)
    holds beyond its input at its peak, from its sizes alone: the largest of
    the phases below, where n = n_samples, d = n_features, K = n_neighbors,
    k = K - 1, c = n_components, t = the trees, W = knn_workers, P = the search's OS threads
    for n_jobs (one per 512 rows at most), Q = min(P, W) (min(P, 16) for the
    default Euclidean forest, which has no W), T = layout_workers
    (the defaults when None), E = 2nk (the most edges the graph can have),
    L = min(n, leaf size), S = 4Ld when Ld <= 2^18, else 0 (a search thread's
    copy of one leaf, column by column), R = min(trees, 16) when d >= 96,
    else 0 (each row's leaf remembered in up to R trees), M = min(T, the OS
    threads of n_jobs) and G the layout's gradient memory: 12E + 4n + 260 +
    8c·max(n, E/64 + 1) when T = 0 (edge order), T·(4nc + 8) when
    T <= 8, else M·(4nc + n/8) + 4nc + 4(1 + c)·min(Tn, 2·max(n, E/64 + 1) + 2T)
    + 8T(T + 2)::

        kNN     4nd + 18nk + 12n + 4nR + 4tn + max(Q·(12n + 4d), 9nk + 64 + P·(S + 20L), 4Pn)
        graph   4nd + 16nK + 5nk + 16E + 44n
        init    4nd + 8nK + 24E + 8n·(max(2c + 3, 20) + c + 7)
        layout  4nd + 8nK + 8E + 4n + 128 + 4nc + max(48E, 36E + G)

    With init="pca" the init phase is instead::

        pca     4nd + 8nK + 8E + 4n + 8md + 40d² + 64d + 24nc

    with m = min(n, max(1, 2^20/d)) rows, a margin over the PCA's own d x d
    scratch. 4nd is the float32 copy of the input (absent when it
    already is C-contiguous float32; twice that with metric="cosine" or
    "correlation"); the forest keeps each tree's permutation (4n bytes) and
    one set of private heaps (9nk) whatever W is;
    8nK are the kNN arrays (in the graph phase also their sorted copy, for
    rows that come unsorted; 5nk + 16E + 44n is the graph's native build),
    8E the graph, 12E the edge list (until the layout state has copied it,
    before the first epoch), 36E the layout state (its header and alignment
    128); G, from the first epoch on, a gradient buffer per logical layout
    worker, or from nine workers on a buffer and a bit per row for each OS
    thread and compact stores of the rows each worker touched.
    Between phases the estimator hands freed memory back to the system, so
    phases do not stack up.

    keep_graph=False is the estimate for a run that lets go of the kNN arrays
    once the graph exists and of the graph once the edge list exists, as
    `ostrel embed` does when it writes only the embedding: the init phases
    lose their 8nK and the layout phase becomes::

        layout  4nd + 128 + 4nc + max(48E, 36E + G)

    Divisions round down. Sizes that describe no run (n_samples or
    n_features below 1, n_neighbors below 2, n_components below 1) raise
    ValueError.

    The metric search (any other metric than "euclidean", "cosine" and
    "correlation", or sparse input) replaces the kNN phase by
    4nd + 28nk + 36n + B + max(F, 4Pn), where B is 8n·⌈d/64⌉
    for a binary metric on dense rows (the rows packed to bits), else 0: its
    outputs and the rows' ascending order, its descent's arrays, the forest F,
    or the descent's stamps. F = 4tn + Q·(12n + 8d) + 4PL for the forest by
    trees (its permutations, split scratch and leaf distances), and with
    knn_workers W·(8nk + 16n + 8d) (each logical worker's private heaps and
    tree scratch, all W at once). nnz_per_row (the mean count of stored entries per row) says the
    input is a sparse matrix: 4nd then becomes 24Z + 16n in every phase, with
    Z = ⌈n·nnz_per_row⌉ (copies of the values, column indices and row starts
    in the types the search takes); the default search's column term for the
    trees is left out.

    The options that add steps::

        density (densmap)           4nd + 8nK + 8E + 4n + 32nK + 100E + 128n
        + layout (densmap)          8E + 40n + 8nc + 48·(n/1024 + 1)
        radii (densmap)             4nd + 8nK + 8F + 4n + H + 4nc + D + 8nc + (4c + 48)·E + 64n
        supervised (categorical)    4nd + 8nK + 8E + 4n + D + 120E + 32n
        supervised (numeric)        4nd + 8nK + 8E + 4n + D + 8nd_t + 8nK_t + 176F + 64n + 8V_t·(2d_t + 3)
        unique (unique)             4nd + 12nd + 48n
        kNN (precomputed)           8nK + 40V + 16n
        kNN (precomputed, sparse)   8nK + 96Z + 32n

    densmap=True (for output_dens too: the same inputs) adds the density
    phase (a row number per kNN entry, the entries' sorted keys, distances
    and order; the float64 symmetric graph, its upper triangle, the edges'
    arrays, the symmetric CSR being sorted) and, after the layout, the radii
    phase (the embedding's radii, per edge in float64); D = 24E + 17n, the
    density inputs kept to the end (each undirected edge's u, v and w, the
    symmetric CSR with float64 weights, the rows' log radii), is added to
    the init and layout phases, and the layout phase also takes the native
    density step's scratch (the "+ layout" row).
    supervised ("categorical", or a numeric target metric: "l2",
    "euclidean", "l1", "manhattan"; None without labels) adds the phase of
    combining the graph with the target: for labels the edges' labels and
    float64 copies of the graph (renormalise's, its transpose, their sum,
    product and difference); for numbers the target in float64 (d_t =
    target_columns columns), its exact kNN table of K_t = target_n_neighbors
    (K when -1) rows each, its search's scratch (V_t = n·min(1024,
    max(1, 2^22/(nd_t))) for d_t > 1 by blocks of rows, else 0: one column
    is searched by sorting), its fuzzy graph and the two graphs' union,
    renormalised. A numeric target's graph holds both graphs' edges: F = E +
    E_t with E_t = 2n(K_t - 1) then takes E's place in the init and layout
    rows and in T and G (else F = E). H = 8E + 4n, the data's own graph kept
    beside the combined one, is added to the init and layout phases with
    labels and keep_graph (else H = 0).
    unique=True adds the phase that finds the distinct rows (their copy
    sorted as byte strings, the distinct rows, the order and inverse) and
    U = 4nd + 16n (the distinct rows' copy and the pair first, inverse) to
    every other phase; n counts every row given, so with many duplicates
    the run takes less.
    metric="precomputed" takes the n x n distance matrix (n_features = n)
    as its input: 4nd is 0 in every phase and the kNN phase reads the
    matrix by blocks of V = n·min(n, max(1, 2^22/n)) values (a float64 copy
    of the block, its partition, masks and their cumulative sums) or, with
    nnz_per_row, its Z stored entries (their rows, keys, order and the
    symmetry check's lookups). With keep_graph=False the radii phase lacks
    8nK + 8F + 4n + H.
    """
    return max(_phases(n_samples, n_features, n_neighbors, n_jobs, n_components, n_trees, init,
                       knn_workers=knn_workers, layout_workers=layout_workers, keep_graph=keep_graph,
                       metric=metric, nnz_per_row=nnz_per_row, densmap=densmap, supervised=supervised,
                       target_n_neighbors=target_n_neighbors, target_columns=target_columns,
                       unique=unique)[0].values())


def _phases(n_samples, n_features, n_neighbors=15, n_jobs=-1, n_components=2, n_trees=None, init="spectral", *,
            knn_workers=None, layout_workers=None, keep_graph=True, metric="euclidean", nnz_per_row=None,
            densmap=False, supervised=None, target_n_neighbors=-1, target_columns=1, unique=False):
    """estimate_memory's phases in bytes ({"kNN", "graph", "init", "layout"},
    and "density", "supervised", "radii", "unique" when those steps run) and
    the sizes they are computed from, by the names its docstring uses."""
    for name, v, least in (("n_samples", n_samples, 1), ("n_features", n_features, 1),
                           ("n_neighbors", n_neighbors, 2), ("n_components", n_components, 1)):
        if isinstance(v, (bool, np.bool_)) or not isinstance(v, (int, np.integer)) or v < least:
            raise ValueError(f"{name} must be an integer of at least {least}, got {v!r}")
    n, d, K, c = int(n_samples), int(n_features), int(n_neighbors), int(n_components)
    k = K - 1
    resolve_n_jobs(n_jobs)
    precomputed = metric == "precomputed"
    if not precomputed:
        check_metric(metric)
    sparse_rows = nnz_per_row is not None
    if sparse_rows and not (isinstance(nnz_per_row, (int, float)) and 0 <= nnz_per_row <= d):
        raise ValueError(f"nnz_per_row must be a number in [0, n_features], got {nnz_per_row!r}")
    steps = _steps(n, d, K, init, precomputed, sparse_rows, densmap, supervised, target_n_neighbors,
                   target_columns, unique)
    defaults = default_knn_params(n, None if sparse_rows else d)
    trees = defaults["n_trees"] if n_trees is None else max(1, int(n_trees))
    W = check_worker_count(knn_workers, "knn_workers")
    P = knn_threads(n, n_jobs)
    # The forest by trees (W None) splits on every thread, with scratch for
    # at most 16 nodes of all n rows at once.
    W = None if W is None else min(W, trees)
    Q = min(P, 16) if W is None else min(P, W)
    E = 2 * n * k
    Z = math.ceil(n * nnz_per_row) if sparse_rows else 0
    data = 24 * Z + 16 * n if sparse_rows else 4 * n * d
    L = min(n, defaults["leaf_size"])
    S = 4 * L * d if L * d <= 1 << 18 else 0
    R = min(trees, 16) if d >= 96 else 0
    # The PCA start's d x d matrices and rows are native now; m, a block of
    # 2^20 float64 elements, keeps the estimate's margin over them.
    m = min(n, max(1, (1 << 20) // d))
    # The forest keeps every tree's permutation and one set of private heaps
    # whatever W is; its splits' scratch (Q threads) is gone before the
    # heaps come, and the descent's stamps after both.
    knn = data + 18 * n * k + 12 * n + 4 * n * R + 4 * trees * n \
        + max(Q * (12 * n + 4 * d), 9 * n * k + 64 + P * (S + 20 * L), 4 * P * n)
    if sparse_rows or metric not in EUCLIDEAN_ENGINE:
        B = 8 * n * ((d + 63) // 64) if metric in BINARY_METRICS and not sparse_rows else 0
        # The forest by trees: every tree's permutation, the split scratch,
        # then a leaf's distances per thread; the heaps are the outputs.
        forest = W * (8 * n * k + 16 * n + 8 * d) if W else 4 * trees * n + Q * (12 * n + 8 * d) + 4 * P * L
        knn = data + 28 * n * k + 36 * n + B + max(forest, 4 * P * n)
    if precomputed:
        # The neighbours read from the n x n distances (the input); no float32
        # copy of data is made, and none is kept past this phase.
        data = 0
        knn = 8 * n * K + (96 * Z + 32 * n if sparse_rows else 40 * steps["V"] + 16 * n)
    # unique=True: the distinct rows' copy (at most n of them) and the pair
    # (first, inverse) beside every phase after the one that finds them.
    U = 4 * n * d + 16 * n if unique else 0
    # The graph's native build: its per-point scratch and row starts (44n),
    # the combined strengths and their slots (5nk), every row's entries
    # before and after their duplicates are summed (16E at most); beside a
    # copy of the kNN table when its rows come unsorted (8nK).
    graph = data + 16 * n * K + 5 * n * k + 16 * E + 44 * n
    knn_arrays = 8 * n * K if keep_graph else 0
    # The density inputs kept from their phase to the end: each undirected
    # edge's u, v, w (24 bytes), the symmetric CSR (indices, float64 weights,
    # int64 row starts), the rows' log radii and whether they have an edge.
    D = 24 * E + 17 * n if densmap else 0
    # With a numeric target the layout's graph holds the union of the data's
    # and the target's edges: F of them at most, F = E + E_t.
    F = E + steps["Et"] if steps["numeric"] else E
    # With labels and keep_graph the data's own graph may stay beside the
    # mixed one (the fitted model's data_graph).
    H = 8 * E + 4 * n if supervised is not None and keep_graph else 0
    if steps["pca"]:
        initial = data + knn_arrays + 8 * F + 4 * n + 8 * m * d + 40 * d * d + 64 * d + 24 * n * c
    else:
        initial = data + knn_arrays + 24 * F + 8 * n * (max(2 * c + 3, 20) + c + 7)
    T = check_worker_count(layout_workers, "layout_workers") or default_layout_workers(n, F)
    # Edge list (12 bytes an edge) and layout state (36) together while the
    # state is set up; the edge list goes before the first epoch, when the
    # gradient memory G comes.
    # The estimator also keeps the kNN arrays and the graph throughout.
    # The layout's gradient memory G: a buffer per worker, or with nine
    # workers or more a buffer and a bit per row for each of its M threads,
    # the reduction's sums, and the workers' stores (at most two rows per
    # edge of a substep, which holds at most max(n, F/64 + 1) edges; T + 1
    # slice starts each).
    M = min(T, resolve_n_jobs(n_jobs))
    if T == 0:
        # Edge order: each substep's slots by row (two per edge and a start
        # per row, at most 64 substeps), and two slot rows per edge of one substep.
        G = 12 * F + 4 * n + 260 + 8 * c * max(n, F // 64 + 1)
    elif T <= 8:
        G = T * (4 * n * c + 8)
    else:
        G = M * (4 * n * c + n // 8) + 4 * n * c + 4 * (1 + c) * min(T * n, 2 * max(n, F // 64 + 1) + 2 * T) \
            + 8 * T * (T + 2)
    layout = data + 128 + 4 * n * c + max(48 * F, 36 * F + G)
    if keep_graph:
        layout += knn_arrays + 8 * F + 4 * n
    sizes = dict(n=n, d=d, K=K, k=k, c=c, W=W, P=P, Q=Q, T=T, E=E, L=L, S=S, R=R, m=m, M=M, G=G, t=trees,
                 Z=Z, D=D, F=F, H=H, U=U, V=steps["V"], K_t=steps["Kt"], E_t=steps["Et"], d_t=steps["dt"],
                 V_t=steps["Vt"])
    phases = {"kNN": knn, "graph": graph, "init": initial + D + H, "layout": layout + D + H}
    if densmap:
        # Kept: the graph, the kNN arrays; passing: a row number per kNN
        # entry, the entries' sorted keys, distances and order (32nK), the
        # float64 symmetric graph, its upper triangle, the edges' arrays and
        # distances, and the symmetric CSR being sorted (100E at most).
        phases["density"] = data + 8 * n * K + 8 * E + 4 * n + 32 * n * K + 100 * E + 128 * n
        # The native step's scratch: five float64 arrays a row, one an edge,
        # the float64 gradient and each block of 1024 rows' six sums.
        phases["layout"] += 8 * E + 40 * n + 8 * n * c + 48 * (n // 1024 + 1)
        # After the layout: the embedding's radii, per edge in float64.
        phases["radii"] = data + knn_arrays + H + (8 * F + 4 * n if keep_graph else 0) + 4 * n * c + D \
            + 8 * n * c + (4 * c + 48) * E + 64 * n
    if supervised is not None:
        kept = data + 8 * n * K + 8 * E + 4 * n + D
        if steps["numeric"]:
            # The target's rows in float64 and its kNN table; the search's
            # blocks of rows for d_t > 1 columns (differences, distances,
            # partition: 8V_t(2d_t + 3)), for one column its sorting (within
            # the per-edge bytes); then the target's fuzzy graph, both
            # graphs' keys, their union with a and b, and the mixed graph
            # renormalised: 176 bytes an edge of the two graphs.
            dt = steps["dt"]
            phases["supervised"] = kept + 8 * n * dt + 8 * n * steps["Kt"] + 176 * F + 64 * n \
                + 8 * steps["Vt"] * (2 * dt + 3)
        else:
            # The edges' rows and labels, a float64 copy of the graph, in
            # renormalise another, its transpose, their sum, product and
            # difference (each sized for both operands' entries).
            phases["supervised"] = kept + 120 * E + 32 * n
    if unique:
        # Sorting the rows as byte strings: their sorted copy, the distinct
        # rows, the order and inverse.
        phases["unique"] = data + 12 * n * d + 48 * n
        for name in phases:
            if name != "unique":
                phases[name] += U
    return phases, sizes


def _steps(n, d, K, init, precomputed, sparse_rows, densmap, supervised, target_n_neighbors, target_columns,
           unique):
    """The option checks of _phases and the sizes of its optional steps."""
    from ._supervised import TARGET_METRICS, check_target_params

    for name, flag in (("densmap", densmap), ("unique", unique)):
        if not isinstance(flag, (bool, np.bool_)):
            raise ValueError(f"{name} must be True or False, got {flag!r}")
    if supervised is not None and (not isinstance(supervised, str) or supervised not in TARGET_METRICS):
        raise ValueError(f"supervised must be None or one of {', '.join(TARGET_METRICS)}, got {supervised!r}")
    check_target_params("categorical", target_n_neighbors, 0.5)
    dt = target_columns
    if isinstance(dt, bool) or not isinstance(dt, int) or dt < 1:
        raise ValueError(f"target_columns must be a positive integer, got {dt!r}")
    if precomputed:
        if d != n:
            raise ValueError(f"metric='precomputed' takes an n x n distance matrix: n_features must be n_samples "
                             f"({n}), got {d}")
        if init == "pca":
            raise ValueError('init="pca" needs the data, and metric="precomputed" has only distances')
        if unique:
            raise ValueError('unique=True needs the data: metric="precomputed" gives distances only')
    if unique and sparse_rows:
        raise ValueError("unique=True needs dense data: nnz_per_row says the input is sparse")
    numeric = supervised not in (None, "categorical")
    Kt = K if target_n_neighbors == -1 else int(target_n_neighbors)
    return {
        "numeric": numeric, "Kt": Kt, "dt": dt,
        "Et": 2 * n * (Kt - 1) if numeric else 0,
        # A row block of a dense distance matrix: min(n, 2^22/n) rows.
        "V": n * min(n, max(1, (1 << 22) // n)) if precomputed else 0,
        # A row block of a many-column target's search: min(1024, 2^22/(n d_t)) rows.
        "Vt": n * min(1024, max(1, (1 << 22) // (n * dt))) if numeric and dt > 1 else 0,
        "pca": not precomputed and init == "pca",
    }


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
