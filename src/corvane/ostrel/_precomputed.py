"""metric="precomputed": the neighbours of each row read exactly from a
distance matrix given instead of the data (dense, or sparse CSR holding
each row's distances to at least its nearest rows)."""

import numpy as np

# Two distances d_ij and d_ji count as equal within this fraction of the
# matrix's largest distance: float32 round-off of one distance computed in
# two orders stays far below it, a matrix of directed scores does not.
SYMMETRY_RTOL = 1e-5

# Rows of a dense matrix handled at a time: about 4 million distances.
_BLOCK_VALUES = 1 << 22


def _is_sparse(X):
    return hasattr(X, "toarray") and hasattr(X, "nnz")


def as_distance_matrix(X, name="X"):
    """X as a distance matrix without reading its values: a NumPy array of
    float32 or float64 (integers become float64), or a scipy.sparse CSR
    matrix (other sparse formats converted). ValueError for anything else."""
    if _is_sparse(X):
        from scipy import sparse

        if X.ndim != 2:
            raise ValueError(f"{name} must be a 2-D distance matrix, got {X.ndim} dimension(s)")
        D = sparse.csr_matrix(X)
        if D.dtype.kind not in "biuf":
            raise ValueError(f"{name} must hold distances (numbers), got dtype {D.dtype}")
        if D.dtype not in (np.float32, np.float64):
            D = D.astype(np.float64)
        return D
    try:
        D = np.asarray(X)
    except Exception as e:
        raise ValueError(f"{name} cannot be read as a distance matrix: {e}") from None
    if D.ndim != 2:
        raise ValueError(f"{name} must be a 2-D distance matrix, got {D.ndim} dimension(s)")
    if D.dtype.kind not in "biuf":
        raise ValueError(f"{name} must hold distances (numbers), got dtype {D.dtype}")
    if 0 in D.shape:
        raise ValueError(f"{name} is empty: shape {D.shape}")
    if D.dtype not in (np.float32, np.float64):
        D = D.astype(np.float64)
    return D


def _check_values(values, name, where):
    """ValueError at the first NaN, infinite or negative distance; where(pos)
    names its place from its flat position in values."""
    bad = ~np.isfinite(values) | (values < 0)
    if bad.any():
        pos = int(np.argmax(bad))
        v = values.flat[pos]
        what = "negative" if np.isfinite(v) else "NaN or infinite"
        raise ValueError(f"{name} must hold finite, non-negative distances; {where(pos)} is {what} ({v})")


def _check_dense(D, name, square):
    n, m = D.shape
    block = max(1, _BLOCK_VALUES // m)
    top = 0.0
    for s in range(0, n, block):
        B = D[s : s + block]
        _check_values(B, name, lambda pos, s=s: f"{name}[{s + pos // m}, {pos % m}]")
        top = max(top, float(B.max()))
    if not square:
        return
    diag = np.diagonal(D)
    off = np.flatnonzero(diag != 0)
    if len(off):
        i = off[0]
        raise ValueError(f"{name}'s diagonal must be 0 (a row's distance to itself); "
                         f"{name}[{i}, {i}] is {diag[i]}")
    tol = SYMMETRY_RTOL * top
    for s in range(0, n, block):
        B = D[s : s + block]
        T = D[:, s : s + block].T
        far = np.abs(B.astype(np.float64) - T) > tol
        if far.any():
            r, j = np.unravel_index(int(np.argmax(far)), far.shape)
            i = s + r
            raise ValueError(f"{name} must be symmetric: {name}[{i}, {j}] = {D[i, j]} but {name}[{j}, {i}] = "
                             f"{D[j, i]} (they may differ by at most {SYMMETRY_RTOL:g} of the largest distance)")


def _sparse_entries(D, name, n_columns):
    """(rows, columns, values) of a CSR matrix's stored entries, checked."""
    rows = np.repeat(np.arange(D.shape[0], dtype=np.int64), np.diff(D.indptr))
    cols = D.indices.astype(np.int64)
    vals = D.data
    _check_values(vals, name, lambda pos: f"{name}[{rows[pos]}, {cols[pos]}]")
    keys = rows * n_columns + cols
    if len(keys) > 1 and not (np.diff(keys) > 0).all():
        sorted_keys = np.sort(keys)
        twice = np.flatnonzero(np.diff(sorted_keys) == 0)
        if len(twice):
            i, j = divmod(int(sorted_keys[twice[0]]), n_columns)
            raise ValueError(f"{name} stores the distance {name}[{i}, {j}] more than once")
    return rows, cols, vals


def _check_sparse_symmetry(rows, cols, vals, name, n):
    diag = rows == cols
    if (vals[diag] != 0).any():
        i = int(rows[diag][np.argmax(vals[diag] != 0)])
        raise ValueError(f"{name}'s diagonal must be 0 (a row's distance to itself); "
                         f"{name}[{i}, {i}] is {vals[diag][np.argmax(vals[diag] != 0)]}")
    keys = rows * n + cols
    order = np.argsort(keys, kind="stable")
    sorted_keys = keys[order]
    mirror = cols * n + rows
    pos = np.minimum(np.searchsorted(sorted_keys, mirror), len(keys) - 1)
    both = sorted_keys[pos] == mirror
    partner = vals[order[pos]]
    tol = SYMMETRY_RTOL * (float(vals.max()) if len(vals) else 0.0)
    far = both & (np.abs(vals.astype(np.float64) - partner) > tol)
    if far.any():
        e = int(np.argmax(far))
        i, j = int(rows[e]), int(cols[e])
        raise ValueError(f"{name} must be symmetric: {name}[{i}, {j}] = {vals[e]} but {name}[{j}, {i}] = "
                         f"{partner[e]} (where both are stored they may differ by at most {SYMMETRY_RTOL:g} "
                         "of the largest distance)")


def _dense_nearest(D, k, self_first):
    """The k smallest of each row, ascending, ties to the lower column; with
    self_first, row i's own column first whatever its value."""
    n, m = D.shape
    idx = np.empty((n, k), np.int32)
    dist = np.empty((n, k), np.float32)
    block = max(1, _BLOCK_VALUES // m)
    for s in range(0, n, block):
        B = np.array(D[s : s + block], dtype=np.float64)
        r = np.arange(len(B))
        if self_first:
            B[r, s + r] = -1.0
        kth = np.partition(B, k - 1, axis=1)[:, k - 1]
        less = B < kth[:, None]
        equal = B == kth[:, None]
        need = k - less.sum(1)
        chosen = less | (equal & (np.cumsum(equal, axis=1) <= need[:, None]))
        cols = np.nonzero(chosen)[1].reshape(len(B), k)  # ascending columns, row by row
        vals = np.take_along_axis(B, cols, 1)
        order = np.lexsort((cols, vals))
        idx[s : s + len(B)] = np.take_along_axis(cols, order, 1)
        dist[s : s + len(B)] = np.take_along_axis(vals, order, 1)
    if self_first:
        dist[:, 0] = 0.0
    return idx, dist


def _sparse_nearest(rows, cols, vals, n, k, name, flag="to fitted rows"):
    """The k smallest stored entries of each row, ascending, ties to the
    lower column."""
    counts = np.bincount(rows, minlength=n)
    short = np.flatnonzero(counts < k)
    if len(short):
        i = short[0]
        raise ValueError(f"{name} stores {counts[i]} distance(s) {flag} in row {i}, fewer than n_neighbors={k} "
                         f"({len(short)} row(s) are short); store at least each row's {k} nearest")
    order = np.lexsort((cols, vals, rows))
    start = np.concatenate([[0], np.cumsum(counts)[:-1]])
    keep = order[np.arange(len(order)) - start[rows[order]] < k]
    return (cols[keep].astype(np.int32).reshape(n, k), vals[keep].astype(np.float32).reshape(n, k))


def check_distance_matrix(D, n_neighbors, name="X"):
    """ValueError unless D is a distance matrix precomputed_neighbors takes;
    returns D as as_distance_matrix gives it."""
    D = as_distance_matrix(D, name)
    _checked_entries(D, n_neighbors, name)
    return D


def _checked_entries(D, n_neighbors, name):
    n, m = D.shape
    if n != m:
        raise ValueError(f"{name} must be a square distance matrix (n x n) for metric='precomputed', "
                         f"got shape {D.shape}")
    k = int(n_neighbors)
    if n < k:
        raise ValueError(f"{name} has {n} row{'' if n == 1 else 's'}, fewer than n_neighbors={k}")
    if not _is_sparse(D):
        _check_dense(D, name, square=True)
        return None
    rows, cols, vals = _sparse_entries(D, name, n)
    _check_sparse_symmetry(rows, cols, vals, name, n)
    off = rows != cols
    rows, cols, vals = rows[off], cols[off], vals[off]
    counts = np.bincount(rows, minlength=n)
    short = np.flatnonzero(counts < k - 1)
    if len(short):
        i = short[0]
        raise ValueError(f"{name} stores {counts[i]} distance(s) to other rows in row {i}, fewer than the {k - 1} "
                         f"n_neighbors={k} needs ({len(short)} row(s) are short); store at least each row's "
                         f"{k - 1} nearest")
    return rows, cols, vals


def precomputed_neighbors(D, n_neighbors, name="X"):
    """Exact kNN table (indices int32, distances float32; rows ascending,
    each row itself in column 0 at distance 0) of a square distance matrix.

    Dense: the n_neighbors - 1 nearest other rows (ties to the lower index);
    the diagonal must be 0. Sparse CSR: each row's stored entries are its
    known distances (the diagonal may be left out); a row with fewer than
    n_neighbors - 1 off the diagonal is refused. The matrix must be
    symmetric, finite and non-negative."""
    D = as_distance_matrix(D, name)
    entries = _checked_entries(D, n_neighbors, name)
    n, k = D.shape[0], int(n_neighbors)
    if entries is None:
        return _dense_nearest(D, k, self_first=True)
    nb_idx, nb_dist = _sparse_nearest(*entries, n, k - 1, name, "to other rows")
    idx = np.empty((n, k), np.int32)
    dist = np.zeros((n, k), np.float32)
    idx[:, 0] = np.arange(n)
    idx[:, 1:], dist[:, 1:] = nb_idx, nb_dist
    return idx, dist


def query_neighbors(D, n_neighbors, n_train, name="X"):
    """The n_neighbors nearest fitted rows of each new row, from D, m x
    n_train distances to the fitted rows (dense, or CSR storing at least
    n_neighbors of each row): indices int32, distances float32, ascending,
    ties to the lower index."""
    D = as_distance_matrix(D, name)
    if D.shape[1] != n_train:
        raise ValueError(f"{name} must hold distances to the {n_train} fitted rows (m x {n_train}), "
                         f"got shape {D.shape}")
    k = int(n_neighbors)
    if not _is_sparse(D):
        _check_dense(D, name, square=False)
        return _dense_nearest(D, k, self_first=False)
    rows, cols, vals = _sparse_entries(D, name, n_train)
    return _sparse_nearest(rows, cols, vals, D.shape[0], k, name)
