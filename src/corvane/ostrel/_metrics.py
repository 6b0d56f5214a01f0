"""Every metric of the neighbour search beyond the Euclidean engine's, on
dense or sparse (CSR) rows: names, their parameters, the checks of the data
they take, and the call of the metric search.

Names and meanings are SciPy's (scipy.spatial.distance.cdist), with
"manhattan" for its "cityblock", and "hellinger" (sqrt(1 - sum sqrt(x y) /
sqrt(sum x sum y)), rows of non-negative numbers) and "haversine" (the
great-circle angle between (latitude, longitude) rows in radians, as
scikit-learn's haversine_distances) besides. The binary metrics read each
row as the pattern of its non-zero entries (x != 0), as SciPy does for
boolean data.

Where SciPy divides 0 by 0 the search takes 0: canberra's terms where both
entries are 0, braycurtis between two zero rows, jaccard, dice and
sokalsneath between two all-zero rows, yule without disagreements. A zero
row is at cosine, correlation or hellinger distance 0 from another zero row
(a constant row, for correlation) and 1 from any other row.
"""

import numpy as np

from . import _native_ostrel as native

# The search's code of each metric, in trovak_knn_metric_f32's order.
METRIC_CODES = {
    "euclidean": 0, "sqeuclidean": 1, "manhattan": 2, "chebyshev": 3, "minkowski": 4, "canberra": 5,
    "braycurtis": 6, "cosine": 7, "correlation": 8, "hellinger": 9, "haversine": 10, "hamming": 11,
    "jaccard": 12, "dice": 13, "russellrao": 14, "rogerstanimoto": 15, "sokalsneath": 16, "yule": 17,
}
METRIC_NAMES = tuple(METRIC_CODES)

# The largest distance each metric can give whatever the rows (None: none
# such); haversine's is pi. braycurtis stays within 1 only on non-negative
# rows and canberra within the column count, so neither has one constant.
# disconnection_distance=None cuts the kNN entries at it: pairs as far apart
# as the metric allows.
METRIC_MAXIMA = {
    "euclidean": None, "sqeuclidean": None, "manhattan": None, "chebyshev": None, "minkowski": None,
    "canberra": None, "braycurtis": None, "cosine": 2.0, "correlation": 2.0, "hellinger": 1.0,
    "haversine": float(np.pi), "hamming": 1.0, "jaccard": 1.0, "dice": 1.0, "russellrao": 1.0,
    "rogerstanimoto": 1.0, "sokalsneath": 1.0, "yule": 2.0,
}

BINARY_METRICS = ("hamming", "jaccard", "dice", "russellrao", "rogerstanimoto", "sokalsneath", "yule")

# Metrics on rows of any length that take sparse rows: all but haversine.
SPARSE_METRICS = tuple(m for m in METRIC_NAMES if m != "haversine")

# What the Euclidean engine searches (dense rows, unchanged bytes).
EUCLIDEAN_ENGINE = ("euclidean", "cosine", "correlation")


def is_sparse(X):
    return hasattr(X, "toarray") and hasattr(X, "nnz")


def check_metric(metric, metric_kwds=None):
    """The Minkowski order p for metric (1.0 for the others), or ValueError
    for an unknown metric or unusable metric_kwds."""
    if not isinstance(metric, str) or metric not in METRIC_CODES:
        raise ValueError(f"metric must be one of {', '.join(METRIC_NAMES)}, got {metric!r}")
    if metric_kwds is None:
        metric_kwds = {}
    if not isinstance(metric_kwds, dict):
        raise ValueError(f"metric_kwds must be a dict or None, got {metric_kwds!r}")
    if metric != "minkowski":
        if metric_kwds:
            raise ValueError(f"metric_kwds: metric={metric!r} takes no parameters, got {metric_kwds!r}")
        return 1.0
    unknown = set(metric_kwds) - {"p"}
    if unknown:
        raise ValueError(f"metric_kwds: minkowski takes only p, got {', '.join(sorted(map(str, unknown)))}")
    p = metric_kwds.get("p", 2.0)
    if isinstance(p, (bool, np.bool_)) or not isinstance(p, (int, float, np.integer, np.floating)) \
            or not p >= 1:
        raise ValueError(f"metric_kwds: minkowski needs p >= 1 (a number; np.inf for chebyshev), got p={p!r}")
    return float(p)


def check_sparse(X, n_neighbors=None, name="X"):
    """X as a CSR matrix with float32 values and column indices in ascending
    order without duplicates, or ValueError.
    Copies only the sparse arrays that need converting, never a dense form."""
    from scipy import sparse

    if len(X.shape) != 2:
        raise ValueError(f"{name} must be a 2-D sparse matrix")
    n, d = X.shape
    if n == 0 or d == 0:
        raise ValueError(f"{name} is empty: shape {X.shape}")
    if n > 2**31 - 1 or d > 2**31 - 1:
        raise ValueError(f"{name} is too large: shape {X.shape}")
    if X.dtype.kind not in "biuf":
        raise ValueError(f"{name} must hold real numbers, got dtype {X.dtype}")
    if X.format != "csr":
        if X.format != "csc":
            raise ValueError(f"{name} is a sparse matrix in {X.format.upper()} format; pass CSR or CSC "
                             f"(for example {name}.tocsr())")
        X = X.tocsr()
    A = sparse.csr_matrix((X.data, X.indices, X.indptr), shape=X.shape, copy=False)
    if not A.has_canonical_format:
        A = A.copy()
        A.sum_duplicates()
    with np.errstate(over="ignore"):
        data = np.ascontiguousarray(A.data, dtype=np.float32)
    bad = ~np.isfinite(data)
    if bad.any():
        at = int(np.argmax(bad))
        row = int(np.searchsorted(A.indptr, at, side="right")) - 1
        raise ValueError(f"{name} contains NaN or infinite values (or values too large for float32); "
                         f"the first at row {row}, column {int(A.indices[at])} (from 0): {data[at]}")
    if n_neighbors is not None and n < n_neighbors:
        raise ValueError(f"{name} has {n} row{'' if n == 1 else 's'}, fewer than n_neighbors={n_neighbors}")
    if data is not A.data:
        A = sparse.csr_matrix((data, A.indices, A.indptr), shape=A.shape, copy=False)
    return A


def check_metric_data(X, metric, name="X"):
    """ValueError when checked data (dense float32 or CSR) does not suit metric."""
    sparse_rows = is_sparse(X)
    if sparse_rows and metric not in SPARSE_METRICS:
        raise ValueError(f"metric={metric!r} does not take sparse rows; pass a dense array")
    if metric == "haversine" and X.shape[1] != 2:
        raise ValueError(f"metric='haversine' needs exactly 2 columns (latitude, longitude in radians), "
                         f"{name} has {X.shape[1]}")
    if metric == "hellinger":
        values = X.data if sparse_rows else X
        if values.size and values.min() < 0:
            raise ValueError(f"metric='hellinger' needs non-negative entries; {name} holds negative ones")


def metric_neighbors(X, k, metric, p, *, n_trees, n_iters, leaf_size, seed, knn_workers, n_threads):
    """The k nearest other rows of every row of checked X (dense float32 or
    CSR from check_sparse) under metric: (indices, distances), n x k, rows
    unordered, true distances. knn_workers=None builds the forest by trees,
    W the forest of W logical workers."""
    n, d = X.shape
    idx = np.empty((n, k), np.int32)
    dist = np.empty((n, k), np.float32)
    if is_sparse(X):
        # SciPy keeps both index arrays in one dtype; the search takes int64 row
        # starts and int32 columns (copies of n + 1 and at most nnz integers).
        rows = (X.data, np.ascontiguousarray(X.indptr, dtype=np.int64),
                np.ascontiguousarray(X.indices, dtype=np.int32))
    else:
        rows = (X, None, None)
    # knn_workers None: the forest by trees (worker count 0).
    rc = native.knn_metric_f32(rows[0], rows[1], rows[2], idx, dist, n, d, k, METRIC_CODES[metric], float(p),
                               int(n_trees), int(n_iters), seed, int(leaf_size), int(knn_workers or 0),
                               int(n_threads))
    if rc == -2:
        raise MemoryError("not enough memory for the neighbour search")
    if rc != 0:
        raise ValueError(f"neighbour search refused its arguments (status {rc})")
    return idx, dist
