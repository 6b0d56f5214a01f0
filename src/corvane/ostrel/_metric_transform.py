"""New points into a model fitted under the metric search (every metric
beyond the Euclidean engine's, and every sparse fit): the fitted rows as
they were searched, each query's own entry rows, and the native walk over
the fitted graph under the metric's own distance.

The fitted rows are kept as fit checked them: dense float32, or CSR with
float32 values, never densified. Queries are brought to the fitted rows'
kind: dense queries to CSR for a sparse fit (the queries only), sparse
queries to dense rows for a dense fit."""

import numpy as np

from . import _native_ostrel as native
from ._metrics import METRIC_CODES, check_metric, check_metric_data, check_sparse, is_sparse
from ._transform import QUERY_EPSILON, RowIndex, _splitmix, row_keys

OWN_DRAWS = 16  # fitted rows drawn from each query's own stream, beside the shared entries
_OWN_STEP = np.uint64(0xD1B54A32D192ED03)


def sparse_row_keys(A):
    """A 64-bit key per CSR row from its non-zero (column, float32 bits)
    pairs: equal rows get equal keys, whatever batch they come in, and
    stored zeros count as absent."""
    vals = np.ascontiguousarray(A.data, dtype=np.float32)
    pair = (np.asarray(A.indices, np.uint64) << np.uint64(32)) | vals.view(np.uint32).astype(np.uint64)
    h = np.where(vals != 0, _splitmix(pair ^ np.uint64(0x243F6A8885A308D3)), np.uint64(0))
    # Per-row sums of the pairs' hashes (wrapping), from the running sum at the row starts.
    run = np.concatenate([[np.uint64(0)], np.cumsum(h, dtype=np.uint64)])
    ptr = np.asarray(A.indptr, np.int64)
    return _splitmix(run[ptr[1:]] - run[ptr[:-1]])


def keys_of(Q):
    return sparse_row_keys(Q) if is_sparse(Q) else row_keys(Q)


def kept_rows(rows, X):
    """The checked fitted rows, copied when they share memory with the
    caller's X (which the caller may change later)."""
    if not is_sparse(rows):
        return rows.copy() if np.may_share_memory(rows, X) else rows
    theirs = [getattr(X, name, None) for name in ("data", "indices", "indptr")]
    shared = any(isinstance(t, np.ndarray) and np.may_share_memory(mine, t)
                 for mine in (rows.data, rows.indices, rows.indptr) for t in theirs)
    return rows.copy() if shared else rows


class MetricStart:
    """Where each query's search starts, kept in the fitted model: the fitted
    row equal to it (by key), if any, then OWN_DRAWS fitted rows drawn from
    a stream seeded by its key."""

    def __init__(self, rows):
        self.rows = RowIndex(rows, keys_of(rows))
        self.n = rows.shape[0]

    def own_entries(self, keys):
        """(m, 1 + OWN_DRAWS) int32: the equal fitted row (or -1), then the draws."""
        draws = np.arange(1, OWN_DRAWS + 1, dtype=np.uint64) * _OWN_STEP
        picked = (_splitmix(keys[:, None] ^ draws[None, :]) % np.uint64(self.n)).astype(np.int32)
        return np.ascontiguousarray(np.hstack([self.rows.lookup(None, keys), picked]))


def query_rows(Q, fitted):
    """Checked queries (dense float32 or CSR) in the fitted rows' kind."""
    from scipy import sparse

    if is_sparse(fitted) and not is_sparse(Q):
        return check_sparse(sparse.csr_matrix(Q))
    if not is_sparse(fitted) and is_sparse(Q):
        return np.ascontiguousarray(Q.toarray(), dtype=np.float32)
    return Q


def _csr_parts(A):
    return (A.data, np.ascontiguousarray(A.indptr, dtype=np.int64), np.ascontiguousarray(A.indices, dtype=np.int32))


def query_neighbors(fitted, graph, Q, k, metric, p, entries, own, *, epsilon=QUERY_EPSILON, n_threads=1):
    """k nearest fitted rows of every query under metric: (indices, true
    distances), m x k, rows ascending. fitted and Q of one kind."""
    n, d = fitted.shape
    m = Q.shape[0]
    idx = np.empty((m, k), np.int32)
    dist = np.empty((m, k), np.float32)
    x = _csr_parts(fitted) if is_sparse(fitted) else (fitted, None, None)
    q = _csr_parts(Q) if is_sparse(Q) else (Q, None, None)
    rc = native.knn_query_metric_f32(
        *x, np.ascontiguousarray(graph.indptr, dtype=np.int64), np.ascontiguousarray(graph.indices, dtype=np.int32),
        np.ascontiguousarray(entries, dtype=np.int32), own, *q, idx, dist, n, d, len(entries),
        0 if own is None else own.shape[1], m, k, METRIC_CODES[metric], float(p), float(epsilon), n_threads)
    if rc == -2:
        raise MemoryError("not enough memory for the neighbour search of the new points")
    if rc != 0:
        raise ValueError(f"neighbour search of the new points refused its arguments (status {rc})")
    return idx, dist


def transform_neighbors(model, fitted, Q, k, n_threads):
    """(idx, dist, keys, same) of checked queries Q for a model fitted under
    the metric search: a query equal to a fitted row has that row first, at
    distance 0 (the metric's own sum may leave a round-off there)."""
    from ._transform import entry_rows

    p = check_metric(model.metric, model.metric_kwds)
    Q = query_rows(Q, fitted)
    check_metric_data(Q, model.metric)
    # Models pickled before this search existed kept neither entries nor starts.
    entries = getattr(model, "_transform_entries", None)
    if entries is None:
        entries = entry_rows(model._searched_graph(), model._transform_seed)
    start = getattr(model, "_transform_start", None)
    if not isinstance(start, MetricStart):
        start = MetricStart(fitted)
    keys = keys_of(Q)
    own = start.own_entries(keys)
    idx, dist = query_neighbors(fitted, model._searched_graph(), Q, k, model.metric, p, entries, own,
                                n_threads=n_threads)
    equal = own[:, 0]
    for q in np.flatnonzero(equal >= 0):
        at = np.flatnonzero(idx[q] == equal[q])
        if len(at):
            j = at[0]
            idx[q, 1:j + 1], dist[q, 1:j + 1] = idx[q, :j].copy(), dist[q, :j].copy()
            idx[q, 0], dist[q, 0] = equal[q], 0.0
    return idx, dist, keys, dist[:, 0] == 0
