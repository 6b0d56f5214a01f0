"""New points into a fitted embedding: their fitted neighbours, their
membership strengths, and their layout against the fixed embedding."""

import numpy as np

from . import _native_ostrel as native

QUERY_EPSILON = 0.2  # expand candidates up to 1.2 x the current k-th squared distance
ENTRY_SAMPLE = 64  # random entry rows, beside one row of every connected component
FOREST_TREES = 4  # random-projection trees kept from the fit, whose leaves seed each query's search
FOREST_LEAF = 32  # a tree's node with more rows than this is split
_PROJECT_BLOCK = 4096  # queries sorted into the trees at once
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


def _normal(X, a, b):
    """The normal of the plane between fitted rows a and b."""
    return X[a] - X[b]


def _project(rows, normal):
    """Each row's product with the normal, summed along the row by one loop
    per row (no BLAS, whose blocking depends on the batch): a row's value
    depends on that row and the plane alone, so a fitted row descends a tree
    at query time exactly as it was sorted at fit time."""
    return np.einsum("ij,j->i", rows, normal)


class Forest:
    """Random-projection trees over the fitted rows, built at fit (from the
    seed alone) and kept in the model: a query descends each tree to a leaf
    and the leaf's rows are where its search starts. A node splits its rows
    by the plane halfway between two of them, drawn at random; a node whose
    draws all leave one side empty (repeated rows) stays a leaf.

    Plain arrays, so the model pickles: per tree the nodes' plane rows
    (`a`, `b`), their offsets, their children (a leaf is -1 - its number)
    and the leaves' rows as ranges of one permutation."""

    def __init__(self, X, seed, n_trees=FOREST_TREES, leaf_size=FOREST_LEAF):
        rng = np.random.default_rng(seed & _MASK64)
        self.leaf_size = leaf_size
        self.trees = [self._grow(X, rng, leaf_size) for _ in range(n_trees)]
        # Rows kept beyond twice a leaf (only a node that would not split):
        # the width of a query's entry list stays bounded.
        self.width = min(2 * leaf_size, max(int(np.diff(t["leaf"], axis=1).max()) for t in self.trees))

    @staticmethod
    def _grow(X, rng, leaf_size):
        n = X.shape[0]
        perm = np.arange(n, dtype=np.int32)
        a, b, offset, children, leaves = [], [], [], [], []
        # Open nodes of the current level: (node number, start, end) in perm.
        level = [(None, 0, n)]
        while level:
            nxt = []
            for parent_slot, start, end in level:
                node = len(a)
                if end - start > leaf_size:
                    members = perm[start:end]
                    split = None
                    rows = X[members]
                    for _ in range(3):
                        i, j = rng.choice(end - start, 2, replace=False)
                        pa, pb = int(members[i]), int(members[j])
                        normal = _normal(X, pa, pb)
                        mid = (0.5 * (X[pa].astype(np.float64) + X[pb].astype(np.float64))).astype(X.dtype)
                        off = float(_project(mid[None, :], normal)[0])
                        right = _project(rows, normal) > off
                        if 0 < right.sum() < end - start:
                            split = (pa, pb, off, right)
                            break
                    if split is not None:
                        pa, pb, off, right = split
                        order = np.argsort(right, kind="stable")
                        perm[start:end] = members[order]
                        cut = start + int((~right).sum())
                        a.append(pa)
                        b.append(pb)
                        offset.append(off)
                        children.append([0, 0])
                        if parent_slot is not None:
                            children[parent_slot[0]][parent_slot[1]] = node
                        nxt += [((node, 0), start, cut), ((node, 1), cut, end)]
                        continue
                leaf = -1 - len(leaves)
                leaves.append((start, end))
                if parent_slot is None:  # the whole set is one leaf: a root that always goes left to it
                    a.append(0)
                    b.append(0)
                    offset.append(np.inf)
                    children.append([leaf, leaf])
                else:
                    children[parent_slot[0]][parent_slot[1]] = leaf
            level = nxt
        return {
            "a": np.asarray(a, np.int32), "b": np.asarray(b, np.int32), "offset": np.asarray(offset),
            "children": np.asarray(children, np.int32).reshape(-1, 2), "leaf": np.asarray(leaves, np.int64),
            "perm": perm,
        }

    def entries(self, X, Q):
        """(m, n_trees * width) int32: the rows of each query's leaf in every
        tree, -1 where a leaf has fewer."""
        m, w = Q.shape[0], self.width
        out = np.full((m, len(self.trees) * w), -1, np.int32)
        cols = np.arange(w)
        for s in range(0, m, _PROJECT_BLOCK):
            e = min(m, s + _PROJECT_BLOCK)
            for t, tree in enumerate(self.trees):
                node = self._descend(tree, X, Q[s:e])
                leaf = tree["leaf"][-1 - node]
                size = np.minimum(leaf[:, 1] - leaf[:, 0], w)
                take = cols[None, :] < size[:, None]
                pos = np.where(take, leaf[:, :1] + cols[None, :], 0)
                out[s:e, t * w : (t + 1) * w] = np.where(take, tree["perm"][pos], -1)
        return out

    @staticmethod
    def _descend(tree, X, Qb):
        """Each query's leaf (-1 - its number), level by level; the queries
        at one node are projected together on its plane."""
        node = np.zeros(len(Qb), np.int64)
        active = np.arange(len(Qb))
        while active.size:
            order = active[np.argsort(node[active], kind="stable")]
            nodes = node[order]
            cuts = np.flatnonzero(np.diff(nodes)) + 1
            for group, nd in zip(np.split(order, cuts), nodes[np.r_[0, cuts]]):
                proj = _project(Qb[group], _normal(X, tree["a"][nd], tree["b"][nd]))
                node[group] = tree["children"][nd, (proj > tree["offset"][nd]).astype(np.intp)]
            active = active[node[active] >= 0]
        return node


class RowIndex:
    """Fitted rows by the bits of their float32 values: a query equal to a
    fitted row is given that row to start from, so it is always found."""

    def __init__(self, X):
        keys = row_keys(X)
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


def query_neighbors(X, indptr, indices, Q, k, entries, *, own=None, epsilon=QUERY_EPSILON, n_threads=1):
    """k nearest rows of X for every row of Q by the native graph search.

    X, Q: C-contiguous float32 with the same columns; (indptr, indices): a
    neighbour graph of X's rows as CSR; entries: rows every search starts
    from; own: None or (m, w) int32, rows each query's search visits first
    (-1 for none). Returns (indices, squared distances), m x k, rows
    ascending."""
    n, d = X.shape
    m = Q.shape[0]
    idx = np.empty((m, k), np.int32)
    dist = np.empty((m, k), np.float32)
    rc = native.knn_query_f32(
        X, np.ascontiguousarray(indptr, dtype=np.int64), np.ascontiguousarray(indices, dtype=np.int32),
        np.ascontiguousarray(entries, dtype=np.int32), Q, idx, dist, n, d, len(entries), m, k,
        float(epsilon), n_threads, *(() if own is None else (np.ascontiguousarray(own, np.int32), own.shape[1])),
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

    def __init__(self, X, seed):
        self.rows = RowIndex(X)
        self.forest = Forest(X, seed)

    def own_entries(self, X, Q, keys=None):
        """(m, 1 + n_trees * width) int32 entry rows of each query; keys:
        row_keys(Q) when the caller has them."""
        return np.hstack([self.rows.lookup(Q, keys), self.forest.entries(X, Q)])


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
