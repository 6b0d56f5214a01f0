"""New points into a fitted embedding: their fitted neighbours, their
membership strengths, and their layout against the fixed embedding."""

import math

import numpy as np

from . import _native_ostrel as native
from ._common import resolve_n_jobs

QUERY_EPSILON = 0.2  # expand candidates up to 1.2 x the current k-th squared distance
ENTRY_SAMPLE = 64  # random entry rows, beside one row of every connected component
FOREST_TREES = 4  # random-projection trees kept from the fit, whose leaves seed each query's search
FOREST_LEAF = 32  # a tree's node with more rows than this is split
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


class Forest:
    """Random-projection trees over the fitted rows, built natively at fit
    from the seed alone and kept in the model: each query descends every
    tree to a leaf, in the search kernel, and the leaf's rows are where its
    search starts. A node splits its rows by the plane halfway between two of
    them, drawn at random; a node whose draws all leave one side empty
    (repeated rows) stays a leaf.

    Plain arrays, so the model pickles: the trees' nodes one after another
    (tree t's from tree_nodes[t]): their plane rows (`split_a`, `split_b`),
    offsets and children (tree-local; a leaf is -1 - its tree-local number);
    the leaves (from tree_leaves[t]) as ranges of their tree's permutation of
    the rows, the permutations one after another in `rows`."""

    def __init__(self, X, seed, n_trees=FOREST_TREES, leaf_size=FOREST_LEAF, n_threads=1):
        n, d = X.shape
        cap = max(1, n - 1)
        split_a, split_b = np.empty(n_trees * cap, np.int32), np.empty(n_trees * cap, np.int32)
        offset = np.empty(n_trees * cap, np.float32)
        children = np.empty(2 * n_trees * cap, np.int32)
        bounds = np.empty(2 * n_trees * n, np.int32)
        self.rows = np.empty(n_trees * n, np.int32)
        counts = np.empty(2 * n_trees, np.int64)
        rc = native.knn_forest_build_f32(np.ascontiguousarray(X, np.float32), n, d, n_trees, leaf_size,
                                         int(seed) & _MASK64, split_a, split_b, offset, children, bounds,
                                         self.rows, counts, n_threads)
        if rc == -2:
            raise MemoryError("not enough memory for the trees where new points' searches start")
        if rc != 0:
            raise ValueError(f"the trees where new points' searches start refused their arguments (status {rc})")
        nodes, leaves = counts[0::2], counts[1::2]
        self.tree_nodes = np.concatenate([[0], np.cumsum(nodes)]).astype(np.int64)
        self.tree_leaves = np.concatenate([[0], np.cumsum(leaves)]).astype(np.int64)
        keep = np.concatenate([np.arange(t * cap, t * cap + nodes[t]) for t in range(n_trees)])
        lkeep = np.concatenate([np.arange(t * n, t * n + leaves[t]) for t in range(n_trees)])
        self.split_a, self.split_b, self.offset = split_a[keep], split_b[keep], offset[keep]
        self.children = children.reshape(-1, 2)[keep].ravel()
        self.leaf_bounds = bounds.reshape(-1, 2)[lkeep].ravel()
        self.leaf_size = leaf_size
        # Rows visited beyond twice a leaf (only a node that would not split):
        # the entries of a query stay bounded.
        self.width = int(min(2 * leaf_size, np.diff(self.leaf_bounds.reshape(-1, 2), axis=1).max()))

    @property
    def n_trees(self):
        return len(self.tree_nodes) - 1

    def arrays(self):
        """The trees as the search kernel takes them."""
        return (self.tree_nodes, self.split_a, self.split_b, self.offset, self.children, self.tree_leaves,
                self.leaf_bounds, self.rows, self.width)

    def __setstate__(self, state):
        if "trees" in state:  # pickled when the trees were per-tree dicts of arrays: the same trees, flat
            trees = state.pop("trees")
            n = len(trees[0]["perm"])
            state.update(
                tree_nodes=np.concatenate([[0], np.cumsum([len(t["a"]) for t in trees])]).astype(np.int64),
                tree_leaves=np.concatenate([[0], np.cumsum([len(t["leaf"]) for t in trees])]).astype(np.int64),
                split_a=np.concatenate([t["a"] for t in trees]).astype(np.int32),
                split_b=np.concatenate([t["b"] for t in trees]).astype(np.int32),
                offset=np.concatenate([t["offset"] for t in trees]).astype(np.float32),
                children=np.concatenate([t["children"].ravel() for t in trees]).astype(np.int32),
                leaf_bounds=np.concatenate([t["leaf"].ravel() for t in trees]).astype(np.int32),
                rows=np.concatenate([t["perm"] for t in trees]).astype(np.int32))
            assert state["rows"].size == n * len(trees)
        self.__dict__.update(state)


class RowIndex:
    """Fitted rows by the bits of their float32 values: a query equal to a
    fitted row is given that row to start from, so it is always found."""

    def __init__(self, X, keys=None):
        keys = row_keys(X) if keys is None else keys
        self.order = np.argsort(keys, kind="stable").astype(np.int32)
        self.keys = keys[self.order]

    def lookup(self, Q, keys=None):
        """(m, 1) int32: a fitted row with the query's key, or -1."""
        keys = row_keys(Q) if keys is None else keys
        pos = np.minimum(np.searchsorted(self.keys, keys), len(self.keys) - 1)
        return np.where(self.keys[pos] == keys, self.order[pos], -1).astype(np.int32)[:, None]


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


def query_neighbors(X, indptr, indices, Q, k, entries, *, own=None, forest=None, epsilon=QUERY_EPSILON,
                    n_threads=1):
    """k nearest rows of X for every row of Q by the native graph search.

    X, Q: C-contiguous float32 with the same columns; (indptr, indices): a
    neighbour graph of X's rows as CSR; entries: rows every search starts
    from; own: None or (m, w) int32, rows each query's search visits first
    (-1 for none); forest: None or a Forest over X, whose leaves each query
    visits next. Returns (indices, squared distances), m x k, rows
    ascending."""
    n, d = X.shape
    m = Q.shape[0]
    idx = np.empty((m, k), np.int32)
    dist = np.empty((m, k), np.float32)
    rc = native.knn_query_f32(
        X, np.ascontiguousarray(indptr, dtype=np.int64), np.ascontiguousarray(indices, dtype=np.int32),
        np.ascontiguousarray(entries, dtype=np.int32), Q, idx, dist, n, d, len(entries), m, k,
        float(epsilon), n_threads,
        *(() if own is None and forest is None else
          (None, 0) if own is None else (np.ascontiguousarray(own, np.int32), own.shape[1])),
        *(() if forest is None else (forest.arrays(),)),
    )
    if rc == -2:
        raise MemoryError("not enough memory for the neighbour search of the new points")
    if rc != 0:
        raise ValueError(f"neighbour search of the new points refused its arguments (status {rc})")
    short = np.flatnonzero(idx[:, -1] < 0)
    if len(short):
        idx[short], dist[short] = _exact_query_rows(X, Q, short, k)
    return idx, dist


class QueryStart:
    """Where each query's search starts, kept in the fitted model: the row
    equal to it, if any, and the leaves of a random-projection forest."""

    def __init__(self, X, seed, n_threads=1):
        self.rows = RowIndex(X)
        self.forest = Forest(X, seed, n_threads=n_threads)

    def own_entries(self, Q, keys=None):
        """(m, 1) int32: the fitted row equal to each query, or -1; keys:
        row_keys(Q) when the caller has them. The forest's leaves are found
        by the search itself."""
        return self.rows.lookup(Q, keys)


def query_graph(idx, dist, local_connectivity=1.0, disconnection_distance=math.inf, n_jobs=1):
    """Membership strength of each new row to each of its fitted neighbours
    (m x k float32), smoothed as the fitted graph's rows are; entries at or
    beyond disconnection_distance get 0. Rows in blocks on n_jobs threads."""
    idx = np.ascontiguousarray(idx, np.int32)
    dist = np.ascontiguousarray(dist, np.float32)
    m, k = idx.shape
    vals = np.empty((m, k), np.float32)
    cut = float(np.float32(disconnection_distance)) if disconnection_distance < math.inf else math.inf
    native.umap_query_graph_f32(idx, dist, vals, m, k, float(local_connectivity), cut, resolve_n_jobs(n_jobs))
    return vals


def initial_positions(embedding, idx, vals, n_jobs=1):
    """Membership-weighted mean of each new row's neighbours' positions,
    summed neighbour by neighbour in a fixed order (float64), by blocks of
    rows on n_jobs threads."""
    (m, k), (n_ref, dim) = idx.shape, embedding.shape
    if embedding.dtype == np.float32 and vals.dtype == np.float32 and min(m, k, n_ref, dim) > 0:
        out = np.empty((m, dim), np.float32)
        if native.umap_weighted_positions_f32(np.ascontiguousarray(idx, np.int32), np.ascontiguousarray(vals),
                                              np.ascontiguousarray(embedding), out, m, k, dim, n_ref,
                                              resolve_n_jobs(n_jobs)) == 0:
            return out
    # Other types, empty sizes, or indices outside the embedding (NumPy's reading of them).
    acc = np.zeros((m, dim))
    total = np.zeros(m)
    for j in range(k):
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
    Y = initial_positions(embedding, idx, vals, n_jobs=n_threads)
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
