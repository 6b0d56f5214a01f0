"""Step 1: nearest neighbours, with each point itself in column 0."""

import math

import numpy as np

from . import _native_ostrel as native
from ._common import INT32_MAX, KNN_STREAM, MAX_THREADS, check_data, check_n_neighbors, resolve_n_jobs, stream_seed
from ._metrics import BINARY_METRICS, EUCLIDEAN_ENGINE, METRIC_MAXIMA, METRIC_NAMES, check_metric, check_metric_data, \
    check_sparse, is_sparse, metric_neighbors

METRICS = METRIC_NAMES


def disconnection_threshold(disconnection_distance, metric):
    """The distance at or beyond which kNN entries carry no edge: the one
    given, else the metric's largest distance where that is a constant
    (METRIC_MAXIMA), else infinity."""
    if disconnection_distance is not None:
        return float(disconnection_distance)
    top = METRIC_MAXIMA.get(metric)
    return math.inf if top is None else top

# A ceiling on the descent's iterations: it converges within a few dozen
# (the default ceiling is log2 of the rows, at most 31), but on fewer than
# 5,000 neighbour slots (rows x (n_neighbors - 1)) it does not stop early,
# so every iteration asked for runs: 2**31 - 1 of them took minutes on 40
# rows.
MAX_KNN_ITERS = 1000


def check_knn_tuning(n_trees=None, n_iters=None, leaf_size=None):
    """ValueError for an unusable n_trees, n_iters or leaf_size (None: the default)."""
    def whole(v):
        return isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_))

    if n_trees is not None:
        if not whole(n_trees) or not 1 <= n_trees <= INT32_MAX:
            raise ValueError(f"n_trees must be a positive integer or None, got {n_trees!r}")
        if n_trees == 1:
            raise ValueError("n_trees must be at least 2, got 1: the leaves of one tree are disjoint, so each "
                             "row's first neighbours and all of theirs lie in its own leaf, and the descent "
                             "that refines them can find no neighbour outside it")
    if n_iters is not None and (not whole(n_iters) or not 1 <= n_iters <= MAX_KNN_ITERS):
        raise ValueError(f"n_iters must be an integer in [1, {MAX_KNN_ITERS}] or None (a ceiling: the search "
                         f"converges within a few dozen iterations), got {n_iters!r}")
    if leaf_size is not None and (not whole(leaf_size) or not 1 <= leaf_size <= INT32_MAX):
        raise ValueError(f"leaf_size must be a positive integer or None, got {leaf_size!r}")


FLOAT32_MAX = float(np.finfo(np.float32).max)
# Metrics whose search never sums the values themselves: rows scaled to unit
# length (or by their sum), angles, or the pattern of non-zero entries.
SCALE_FREE_METRICS = ("cosine", "correlation", "hellinger", "haversine") + BINARY_METRICS


# The distance the search's heaps give an empty slot: a candidate at or
# beyond it never enters a row, which keeps its empty slots.
EMPTY_SLOT_DISTANCE = 1e30


def magnitude_limit(metric, n_features):
    """(limit, what) for metric on n_features columns: the largest |value|
    for which what the search sums in float32 stays finite (and its heaps'
    squared distances below EMPTY_SLOT_DISTANCE), or (None, None) for a
    metric with no limit. The heaps keep Euclidean distances squared, up to
    d (2M)^2 for values within M (beyond the mark the Euclidean engine
    leaves every row to the exact search, the metric search and transform
    leave slots empty); every other such metric's trees project rows onto
    differences of rows, sums of up to d 2M^2."""
    if metric in SCALE_FREE_METRICS:
        return None, None
    d = max(1, int(n_features))
    if metric in ("euclidean", "sqeuclidean"):
        return math.sqrt(EMPTY_SLOT_DISTANCE / (4.0 * d)), \
            f"squared distances stay below its empty-slot mark of {EMPTY_SLOT_DISTANCE:g}"
    return math.sqrt(FLOAT32_MAX / (2.0 * d)), "projections onto differences of rows stay finite in float32"


def check_magnitude(X, metric, name="X"):
    """ValueError when checked X (dense float32 or CSR) holds values too
    large for metric's search: its sums would overflow into inf distances,
    or leave empty slots, with no error."""
    limit, what = magnitude_limit(metric, X.shape[1])
    if limit is None:
        return
    values = X.data if is_sparse(X) else X
    if not values.size:
        return
    top = max(float(values.max()), -float(values.min()))
    if top <= limit:
        return
    if is_sparse(X):
        at = int(np.argmax(np.abs(X.data) > limit))
        row, col = int(np.searchsorted(X.indptr, at, side="right")) - 1, int(X.indices[at])
    else:
        for start in range(0, len(X), 1 << 14):
            block = np.abs(X[start : start + (1 << 14)]) > limit
            if block.any():
                r, col = np.unravel_index(int(np.argmax(block)), block.shape)
                row = start + int(r)
                break
    raise ValueError(f"{name} holds values as large as {top:.3g} in magnitude (the first beyond the limit at "
                     f"row {row}, column {int(col)}, from 0); metric={metric!r} on {X.shape[1]} columns needs "
                     f"every |value| at most {limit:.3g}, so that the search's {what}: scale the data down")


# A self distance counts as 0 up to this fraction of the row's largest
# distance (or of the median row's, for rows of duplicates): round-off from
# computing |x|^2 - 2 x.y + |y|^2 leaves 1e-7 of it in scikit-learn's output.
SELF_DIST_RTOL = 1e-3


def default_knn_params(n_samples, n_features=None):
    """n_trees, n_iters and leaf_size used when they are not given.

    More rows need more trees for the same recall, and so do more columns.
    bench/bench_knn.py --front measured recall against time over trees, leaf
    sizes and iteration ceilings on pbmc68k, digits, MNIST and five families
    of 100,000 x 50 blobs (PCA-like spreads of several decays, cluster counts
    and overlaps, and isotropic). Leaves of up to 100 rows buy more recall per
    second than more trees of smaller leaves. Blobs whose spread decays
    slowly along the columns are the hardest family: they need 16 trees at
    100,000 rows for recall@15 >= 0.95 (0.965; 0.918 with 8). MNIST's 784
    columns need 12 trees at 10,000 rows for 0.99 (0.986 with 8), hence one
    tree more per doubling of the columns beyond 64. The descent stops by
    itself once it converges (a ceiling of 3 comes within 0.001 of the
    recall on all of these), so n_iters is only a ceiling. Without
    n_features the column term is left out.
    """
    n = max(int(n_samples), 2)
    n_trees = 4 + int(round(math.sqrt(n) / 26.0))
    if n_features is not None and n_features > 64:
        n_trees += int(round(math.log2(n_features / 64.0)))
    n_trees = min(32, n_trees)
    n_iters = max(5, int(round(math.log2(n))))
    return {"n_trees": n_trees, "n_iters": n_iters, "leaf_size": 100}


# Bounds of the number of logical forest workers that default_knn_workers
# gives below KNN_WORKERS_MANY_ROWS rows: what versions before 0.2.0 chose.
# The default forest (by trees) has no such count; these keep the counts of
# versions 0.2.x, whose bytes knn_workers=default_knn_workers(...) repeats.
# More workers cost more heap insertions and a longer merge (each worker's
# heaps start empty): against 2 workers,
# bench/bench_knn_workers.py measured 4, 8 and 12 or 16 workers at +4%, +9%
# and +13% instructions on MNIST's 10,000 digits and +10%, +21% and +56% CPU
# time on 100,000 x 50 blobs. The forest now holds one set of private heaps
# whatever W is, but the old rule lowered W while W sets (9 n k bytes each)
# would pass KNN_WORKER_HEAP_BYTES, and keeps doing so here for the bytes.
KNN_WORKERS_MAX = 4
KNN_WORKERS_MIN = 2
KNN_WORKER_HEAP_BYTES = 1 << 31
# From a million rows on, the workers' splits (a tree's random projections
# and median selections, each tree in turn) are the part of the search that
# cannot use more cores than W: 44% of its work at 1,000,000 x 50
# (bench/bench_manycore.py). 16 workers let 16 cores split the 32 trees, for
# 24% more processor time in the search than 4 (8: 9%, 32: 63%), about 5% of
# a whole fit at that size.
KNN_WORKERS_MANY_ROWS = 1_000_000
KNN_WORKERS_MANY = 16

# Rows per OS thread below which the search runs on fewer threads: each
# phase and descent iteration starts and joins its threads. On this 2-core
# machine under load, two threads instead of one took 1.07x the time on
# pbmc68k's 700 rows, 0.85x on digits' 1,797 and 0.72x on 5,000 MNIST rows.
KNN_ROWS_PER_THREAD = 512


def default_knn_workers(n_samples, n_neighbors, n_trees):
    """Number of logical forest workers W the search took by default before
    version 0.3.0 (knn_workers=W gives its bytes again); from 0.3.0 the
    default, knn_workers=None, is the forest by trees, which has none.

    That forest's result depends on W (each worker builds its own run of the
    trees with its own seed into its own heaps), never on the thread count,
    so W comes from the sizes alone. From 1,000,000 rows: min(n_trees, 16), so
    that 16 cores can split the trees. Below: min(n_trees, 4), lowered while
    9 * n_samples * (n_neighbors - 1) * W bytes would pass 2 GiB, but never
    below 2 (or n_trees when that is smaller), as before version 0.2.0. A
    larger W lets more cores build the forest at some extra work; see
    KNN_WORKERS_MAX and KNN_WORKERS_MANY."""
    if int(n_samples) >= KNN_WORKERS_MANY_ROWS:
        return max(1, min(int(n_trees), KNN_WORKERS_MANY))
    k = max(1, int(n_neighbors) - 1)
    heap = 9 * max(1, int(n_samples)) * k
    w = min(KNN_WORKERS_MAX, max(KNN_WORKERS_MIN, KNN_WORKER_HEAP_BYTES // heap))
    return max(1, min(int(n_trees), w))


def knn_threads(n_samples, n_jobs):
    """OS threads that run the search for n_jobs: at most one per
    KNN_ROWS_PER_THREAD rows. The result does not depend on it."""
    return max(1, min(resolve_n_jobs(n_jobs), int(n_samples) // KNN_ROWS_PER_THREAD))


def _exact_rows(X, rows, k):
    """Exact k nearest other points of the given rows (squared distances,
    ascending); used for the rare rows the approximate search left short."""
    X64 = X.astype(np.float64)
    sq = (X64 * X64).sum(1)
    idx = np.empty((len(rows), k), np.int32)
    dist = np.empty((len(rows), k), np.float32)
    block = max(1, min(256, (1 << 22) // len(X)))  # at most 32 MB of distances at a time
    for s in range(0, len(rows), block):
        r = rows[s : s + block]
        D = sq[r, None] + sq[None, :] - 2.0 * (X64[r] @ X64.T)
        np.maximum(D, 0.0, out=D)
        D[np.arange(len(r)), r] = np.inf
        part = np.argpartition(D, k - 1, axis=1)[:, :k]
        order = np.argsort(np.take_along_axis(D, part, 1), axis=1, kind="stable")
        idx[s : s + len(r)] = np.take_along_axis(part, order, 1)
        dist[s : s + len(r)] = np.take_along_axis(D, idx[s : s + len(r)].astype(np.intp), 1)
    return idx, dist


def fill_empty_slots(X, idx, dist):
    """Replace rows that still hold empty slots (index -1) by exact neighbours.

    The graph step would otherwise read the placeholder distance 1e30 as a real
    neighbour distance and give that row a meaningless bandwidth."""
    short = np.flatnonzero((idx < 0).any(axis=1))
    if len(short):
        idx[short], dist[short] = _exact_rows(X, short, idx.shape[1])
    return idx, dist


def _centred_unit_rows(X):
    """Each row minus its mean, scaled to unit length (float64 inside, float32
    out): the correlation of two rows is the cosine similarity of these.
    Block by block, so that the float64 scratch stays small."""
    out = np.empty(X.shape, np.float32)
    block = max(1, (1 << 20) // X.shape[1])
    for s in range(0, len(X), block):
        part = X[s : s + block].astype(np.float64)
        part -= part.mean(axis=1, keepdims=True)
        norms = np.sqrt(np.einsum("ij,ij->i", part, part))
        norms[norms == 0.0] = 1.0
        out[s : s + block] = part / norms[:, None]
    return out


def searched_rows(X, metric):
    """The rows as the Euclidean search sees them for metric: unit rows for
    "cosine", centred unit rows for "correlation" (on unit vectors the squared
    Euclidean distance is 2 (1 - cos))."""
    if metric == "correlation":
        return _centred_unit_rows(X)
    if metric == "cosine":
        norms = np.sqrt(np.einsum("ij,ij->i", X, X, dtype=np.float64))
        norms[norms == 0.0] = 1.0
        return np.ascontiguousarray(X / norms[:, None], dtype=np.float32)
    return X


def _with_self(idx, dist):
    """Ascending rows with the point itself prepended at distance 0."""
    n, k = idx.shape
    order = np.argsort(dist, axis=1, kind="stable")
    out_idx = np.empty((n, k + 1), np.int32)
    out_dist = np.empty((n, k + 1), np.float32)
    out_idx[:, 0] = np.arange(n, dtype=np.int32)
    out_dist[:, 0] = 0.0
    out_idx[:, 1:] = np.take_along_axis(idx, order, 1)
    out_dist[:, 1:] = np.take_along_axis(dist, order, 1)
    del order
    return out_idx, out_dist


def nearest_neighbors(
    X,
    n_neighbors=15,
    metric="euclidean",
    *,
    n_trees=None,
    n_iters=None,
    leaf_size=None,
    random_state=None,
    n_jobs=-1,
    knn_workers=None,
    metric_kwds=None,
):
    """Approximate nearest neighbours of every row of X (dense, or a SciPy
    CSR/CSC matrix, never densified).

    Returns (indices, distances), both n x n_neighbors (int32, float32), rows
    ascending by distance, column 0 the point itself at distance 0. Distances
    are the metric's own (METRICS; meanings as SciPy's cdist, see _metrics):
    Euclidean, 1 - cosine similarity for metric="cosine", 1 - Pearson
    correlation of the rows for metric="correlation", and so on;
    metric_kwds={"p": p} gives minkowski its order (p >= 1, default 2).
    Dense rows under "euclidean", "cosine" and "correlation" go through the
    Euclidean engine, every other case through the metric search.

    n_trees must be at least 2 (one tree's leaves are disjoint, and the
    descent cannot leave them) and n_iters at most MAX_KNN_ITERS; values too
    large for the search's float32 sums (magnitude_limit) raise ValueError.

    The same random_state and knn_workers give the same bytes whatever
    n_jobs is, which only bounds the OS threads. With knn_workers None (the
    default) both engines build their forest tree by tree, each tree node
    on its own random stream, on every thread: no count of workers enters
    the result. knn_workers=W selects the forest of W logical workers
    instead (each its own seed, run of trees and heaps; the default before
    version 0.3.0 was default_knn_workers(n, n_neighbors, n_trees)), which
    at most W threads build.
    """
    n_neighbors = check_n_neighbors(n_neighbors)
    p = check_metric(metric, metric_kwds)
    sparse_rows = is_sparse(X)
    X = check_sparse(X, n_neighbors) if sparse_rows else check_data(X, n_neighbors)
    check_metric_data(X, metric)
    check_magnitude(X, metric)
    check_knn_tuning(n_trees, n_iters, leaf_size)
    n, d = X.shape
    # Sparse rows' column count says little of their cost: no column term.
    defaults = default_knn_params(n, None if sparse_rows else d)
    n_trees = defaults["n_trees"] if n_trees is None else int(n_trees)
    n_iters = defaults["n_iters"] if n_iters is None else int(n_iters)
    leaf_size = defaults["leaf_size"] if leaf_size is None else int(leaf_size)
    metric_engine = sparse_rows or metric not in EUCLIDEAN_ENGINE
    if knn_workers is not None and (isinstance(knn_workers, (bool, np.bool_))
                                    or not isinstance(knn_workers, (int, np.integer))
                                    or not 1 <= knn_workers <= MAX_THREADS):
        raise ValueError(f"knn_workers must be an integer in [1, {MAX_THREADS}], got {knn_workers!r}")
    n_threads = knn_threads(n, n_jobs)
    seed = stream_seed(random_state, KNN_STREAM)

    if metric_engine:
        idx, dist = metric_neighbors(X, n_neighbors - 1, metric, p, n_trees=n_trees, n_iters=n_iters,
                                     leaf_size=leaf_size, seed=seed, knn_workers=knn_workers, n_threads=n_threads)
        return _with_self(idx, dist)

    X = searched_rows(X, metric)

    k = n_neighbors - 1
    idx = np.empty((n, k), np.int32)
    dist = np.empty((n, k), np.float32)
    if knn_workers is None:
        rc = native.knn_descent_trees_f32(X, idx, dist, n, d, k, n_trees, n_iters, seed, leaf_size, n_threads)
    else:
        rc = native.knn_descent_workers_f32(X, idx, dist, n, d, k, n_trees, n_iters, seed, leaf_size,
                                            int(knn_workers), n_threads)
    if rc == -2:
        raise MemoryError("not enough memory for the neighbour search")
    if rc != 0:
        raise ValueError(f"neighbour search refused its arguments (status {rc})")
    fill_empty_slots(X, idx, dist)
    idx, dist = _with_self(idx, dist)
    if metric != "euclidean":
        np.multiply(dist, np.float32(0.5), out=dist)
    else:
        np.sqrt(dist, out=dist)
    return idx, dist


def _repeated_rows(idx, block=1 << 16):
    """Rows of idx that hold an index more than once, ascending. A block of
    rows sorted at a time: a table from outside with a repeat would give an
    edge counted twice, a membership above 1 and an asymmetric graph."""
    found = []
    for s in range(0, len(idx), block):
        part = np.sort(idx[s : s + block], axis=1)
        found.append(s + np.flatnonzero((part[:, 1:] == part[:, :-1]).any(axis=1)))
    return np.concatenate(found)


def check_precomputed_knn(indices, distances, n_neighbors=None, name="precomputed"):
    """Validate a kNN table: n x k indices and distances, rows by ascending
    distance (they are sorted here if not), each point itself in column 0 at
    distance 0. Keeps the first n_neighbors columns when given.

    Round-off is repaired, nothing else: a self entry behind duplicates of the
    point moves to column 0, and a self distance within SELF_DIST_RTOL of the
    row's scale becomes exactly 0 (scikit-learn's kneighbors gives about 1e-6;
    left as it is, the graph would take it for the distance to the nearest
    neighbour). Any other fault raises ValueError, among them a row that
    lists a point twice. The caller's arrays are
    never written to."""
    idx = np.asarray(indices)
    dist = np.asarray(distances)
    if idx.ndim != 2 or dist.ndim != 2 or idx.shape != dist.shape:
        raise ValueError(
            f"{name} indices and distances must be 2-D arrays of one shape, got {idx.shape} and {dist.shape}"
        )
    n, k = idx.shape
    if n < 2 or k < 2:
        raise ValueError(f"{name} neighbours need at least 2 rows and 2 columns, got shape {idx.shape}")
    if idx.dtype.kind not in "iu":
        raise ValueError(f"{name} indices must be integers, got dtype {idx.dtype}")
    if dist.dtype.kind not in "biuf":
        raise ValueError(f"{name} distances must be numbers, got dtype {dist.dtype}")
    if n > 2**31 - 1 or idx.min() < 0 or idx.max() >= n:
        raise ValueError(f"{name} indices must lie in [0, {n})")
    repeated = _repeated_rows(idx)
    if len(repeated):
        i = repeated[0]
        values, counts = np.unique(idx[i], return_counts=True)
        raise ValueError(f"{name} neighbours must list each point at most once a row; {len(repeated)} row(s) "
                         f"repeat one, the first is row {i}, which lists point {values[counts > 1][0]} "
                         f"{counts[counts > 1][0]} times")
    dist = np.ascontiguousarray(dist, dtype=np.float32)
    if not np.isfinite(dist).all() or (dist < 0).any():
        raise ValueError(f"{name} distances must be finite and non-negative")
    idx = np.ascontiguousarray(idx, dtype=np.int32)
    if not (dist[:, 1:] >= dist[:, :-1]).all():
        order = np.argsort(dist, axis=1, kind="stable")
        idx = np.take_along_axis(idx, order, 1)
        dist = np.take_along_axis(dist, order, 1)
        del order
    rows = np.arange(n, dtype=np.int32)
    if not ((idx[:, 0] == rows).all() and not dist[:, 0].any()):
        own = idx == rows[:, None]
        missing = np.flatnonzero(~own.any(axis=1))
        if len(missing):
            raise ValueError(f"{name} neighbours must list each point itself (at distance 0); "
                             f"{len(missing)} rows do not, the first is row {missing[0]}")
        pos = own.argmax(axis=1)
        del own
        scale = np.maximum(dist[:, -1], np.median(dist[:, -1]))
        far = np.flatnonzero(dist[rows, pos] > SELF_DIST_RTOL * scale)
        if len(far):
            i = far[0]
            raise ValueError(f"{name} neighbours must list each point itself at distance 0; {len(far)} rows "
                             f"do not, the first is row {i}, at distance {dist[i, pos[i]]:.6g} from itself")
        # Self first, the entries it passed shift right by one: rows stay ascending.
        j = np.arange(k)
        perm = np.where(j == 0, pos[:, None], np.where(j <= pos[:, None], j - 1, j))
        idx = np.take_along_axis(idx, perm, 1)
        dist = np.take_along_axis(dist, perm, 1)
        dist[:, 0] = 0.0
    if n_neighbors is not None:
        n_neighbors = check_n_neighbors(n_neighbors)
        if n_neighbors > k:
            raise ValueError(f"{name} neighbours have {k} columns, fewer than n_neighbors={n_neighbors}")
        idx, dist = idx[:, :n_neighbors].copy(), dist[:, :n_neighbors].copy()
    return idx, dist
