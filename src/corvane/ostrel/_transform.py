"""New points into a fitted embedding: their fitted neighbours, their
membership strengths, and their layout against the fixed embedding."""

import numpy as np

from . import _native_ostrel as native

QUERY_EPSILON = 0.2  # expand candidates up to 1.2 x the current k-th squared distance
ENTRY_SAMPLE = 64  # random entry rows, beside one row of every connected component
_MASK64 = (1 << 64) - 1


def _splitmix(h):
    """SplitMix64 finaliser on a uint64 array (wrapping arithmetic)."""
    h = h + np.uint64(0x9E3779B97F4A7C15)
    h = (h ^ (h >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    h = (h ^ (h >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return h ^ (h >> np.uint64(31))


def row_keys(Q):
    """A 64-bit key per row from its float32 bits: equal rows get equal keys,
    whatever batch they come in."""
    words = np.ascontiguousarray(Q, dtype=np.float32).view(np.uint32)
    h = np.full(words.shape[0], 0x243F6A8885A308D3, dtype=np.uint64)
    for j in range(words.shape[1]):
        h = _splitmix(h ^ words[:, j].astype(np.uint64))
    return h


def entry_rows(graph, seed):
    """The fitted rows every search starts from: a fixed random sample and
    the first row of every connected component of the graph, so that a query
    whose neighbours lie in a component of their own (a separate cluster)
    can reach them."""
    from scipy.sparse.csgraph import connected_components

    n = graph.shape[0]
    _, labels = connected_components(graph, directed=False)
    _, first = np.unique(labels, return_index=True)
    sample = np.random.default_rng(seed & _MASK64).choice(n, min(n, ENTRY_SAMPLE), replace=False)
    return np.union1d(sample, first).astype(np.int32)


def _exact_query_rows(X, Q, rows, k):
    """Exact k nearest fitted rows of the given query rows (squared distances,
    ascending); for the rare rows the graph search could not fill."""
    X64 = X.astype(np.float64)
    sq = (X64 * X64).sum(1)
    Q64 = Q[rows].astype(np.float64)
    D = np.maximum((Q64 * Q64).sum(1)[:, None] + sq[None, :] - 2.0 * (Q64 @ X64.T), 0.0)
    part = np.argpartition(D, k - 1, axis=1)[:, :k]
    order = np.argsort(np.take_along_axis(D, part, 1), axis=1, kind="stable")
    idx = np.take_along_axis(part, order, 1).astype(np.int32)
    return idx, np.take_along_axis(D, idx.astype(np.intp), 1).astype(np.float32)


def query_neighbors(X, indptr, indices, Q, k, entries, *, epsilon=QUERY_EPSILON, n_threads=1):
    """k nearest rows of X for every row of Q by the native graph search.

    X, Q: C-contiguous float32 with the same columns; (indptr, indices): a
    neighbour graph of X's rows as CSR. Returns (indices, squared distances),
    m x k, rows ascending."""
    n, d = X.shape
    m = Q.shape[0]
    idx = np.empty((m, k), np.int32)
    dist = np.empty((m, k), np.float32)
    rc = native.knn_query_f32(
        X, np.ascontiguousarray(indptr, dtype=np.int64), np.ascontiguousarray(indices, dtype=np.int32),
        np.ascontiguousarray(entries, dtype=np.int32), Q, idx, dist, n, d, len(entries), m, k,
        float(epsilon), n_threads,
    )
    if rc == -2:
        raise MemoryError("not enough memory for the neighbour search of the new points")
    if rc != 0:
        raise ValueError(f"neighbour search of the new points refused its arguments (status {rc})")
    short = np.flatnonzero(idx[:, -1] < 0)
    if len(short):
        idx[short], dist[short] = _exact_query_rows(X, Q, short, k)
    return idx, dist


def query_graph(idx, dist):
    """Membership strength of each new row to each of its fitted neighbours
    (m x k float32), smoothed as the fitted graph's rows are."""
    m, k = idx.shape
    vals = np.empty((m, k), np.float32)
    native.umap_query_graph_f32(np.ascontiguousarray(idx, np.int32), np.ascontiguousarray(dist, np.float32),
                                vals, m, k)
    return vals


def initial_positions(embedding, idx, vals):
    """Membership-weighted mean of each new row's neighbours' positions,
    summed neighbour by neighbour in a fixed order."""
    acc = np.zeros((idx.shape[0], embedding.shape[1]))
    total = np.zeros(idx.shape[0])
    for j in range(idx.shape[1]):
        w = vals[:, j].astype(np.float64)
        acc += w[:, None] * embedding[idx[:, j]]
        total += w
    total[total == 0] = 1.0
    return np.ascontiguousarray(acc / total[:, None], dtype=np.float32)


def place(embedding, idx, vals, keys, n_epochs, a, b, *, gamma, initial_alpha, negative_sample_rate, seed,
          n_threads):
    """Positions of the new rows: start at the weighted mean of their
    neighbours, then optimise them with the fitted embedding held fixed.

    Each edge's period is 1 / its strength (the strongest possible is 1), so
    a row's edges do not depend on the other rows of the batch; edges that
    would not be sampled once in n_epochs are dropped."""
    m, k = idx.shape
    Y = initial_positions(embedding, idx, vals)
    keep = vals >= 1.0 / n_epochs
    head = np.ascontiguousarray(np.nonzero(keep)[0], dtype=np.int32)
    tail = np.ascontiguousarray(idx[keep], dtype=np.int32)
    eps = np.ascontiguousarray(1.0 / vals[keep].astype(np.float64), dtype=np.float32)
    if head.size == 0:
        return Y
    n_ref, dim = embedding.shape
    rc = native.umap_layout_transform_f32(
        Y, np.ascontiguousarray(embedding, dtype=np.float32), head, tail, eps,
        np.ascontiguousarray(keys, dtype=np.uint64), m, n_ref, dim, int(n_epochs), float(a), float(b),
        float(gamma), float(initial_alpha), float(negative_sample_rate), int(seed) & _MASK64, n_threads,
    )
    if rc == -2:
        raise MemoryError("not enough memory for the layout of the new points")
    if rc != 0:
        raise ValueError(f"layout of the new points refused its arguments (status {rc})")
    return Y
