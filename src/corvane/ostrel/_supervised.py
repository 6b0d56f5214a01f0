"""Labels in the fuzzy graph: the data's graph intersected with the graph of
a target y (categorical labels or numbers), between the graph step and the
layout. The layout then runs on the result as on any fuzzy graph."""

import numpy as np

from ._fixed_math import exp, log

TARGET_METRICS = ("categorical", "l2", "euclidean", "l1", "manhattan")

# How far apart two different labels are, in units of the graph's own
# distances: an edge between them keeps exp(-far) of its membership, with
# far = LABEL_SCALE * w / (1 - w) for target_weight w. 0 leaves the graph
# alone, 1 cuts every such edge, and the default 0.5 keeps exp(-5) = 0.7%.
LABEL_SCALE = 5.0


def check_target_params(target_metric, target_n_neighbors, target_weight):
    """ValueError for the first unusable target parameter."""
    if not isinstance(target_metric, str) or target_metric not in TARGET_METRICS:
        raise ValueError(f"target_metric must be one of {', '.join(TARGET_METRICS)}, got {target_metric!r}")
    k = target_n_neighbors
    if isinstance(k, (bool, np.bool_)) or not isinstance(k, (int, np.integer)) or not (k == -1 or k >= 2):
        raise ValueError(f"target_n_neighbors must be -1 (n_neighbors) or an integer of at least 2, got {k!r}")
    w = target_weight
    if isinstance(w, (bool, np.bool_)) or not isinstance(w, (int, float, np.integer, np.floating)) \
            or not 0 <= w <= 1:
        raise ValueError(f"target_weight must be a number in [0, 1], got {w!r}")


def _unknown(value):
    """True for a label that marks an unlabelled row: None, NaN, -1."""
    if value is None:
        return True
    if isinstance(value, (float, np.floating)):
        return bool(np.isnan(value)) or value == -1
    if isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)):
        return value == -1
    return False


def label_codes(y, n):
    """Integer codes (int32, length n) of categorical labels y: equal labels
    get equal codes, an unknown label (-1, NaN, None) gets -1. Any hashable
    labels: numbers, strings, a pandas Categorical (whose missing values
    are unknown)."""
    if hasattr(y, "codes") and hasattr(y, "categories"):  # a pandas Categorical: -1 already marks a missing value
        codes = np.asarray(y.codes)
    else:
        labels = np.asarray(y)
        if labels.ndim != 1:
            raise ValueError(f"y must be 1-D for target_metric='categorical', got shape {labels.shape}")
        if labels.dtype.kind == "c":
            raise ValueError("y must hold labels, not complex numbers")
        if labels.dtype.kind in "biu":
            known = labels != -1
        elif labels.dtype.kind == "f":
            known = ~(np.isnan(labels) | (labels == -1))
        elif labels.dtype.kind in "US":
            known = np.ones(len(labels), bool)
        else:
            known = np.array([not _unknown(v) for v in labels], dtype=bool)
        codes = np.full(len(labels), -1, np.int64)
        try:
            _, inverse = np.unique(labels[known], return_inverse=True)
        except TypeError:  # labels of several types that do not sort together
            seen = {}
            inverse = np.array([seen.setdefault(v, len(seen)) for v in labels[known]], dtype=np.int64)
        codes[known] = np.ravel(inverse)
    if len(codes) != n:
        raise ValueError(f"y has {len(codes)} labels for {n} rows")
    return codes.astype(np.int32)


def _rows(graph):
    return np.repeat(np.arange(graph.shape[0], dtype=np.int64), np.diff(graph.indptr))


def renormalise(graph):
    """The fuzzy set of a graph whose memberships were changed: each row
    divided by its largest membership, then the fuzzy union a + b - ab with
    the transpose. Float32 CSR, symmetric, sorted, without zeros."""
    from scipy import sparse

    g = sparse.csr_matrix(graph, dtype=np.float64, copy=True)
    g.eliminate_zeros()
    counts = np.diff(g.indptr)
    top = np.zeros(g.shape[0])
    full = counts > 0
    top[full] = np.maximum.reduceat(g.data, g.indptr[:-1][full])
    g.data /= np.repeat(top, counts)
    t = g.T.tocsr()
    out = (g + t - g.multiply(t)).tocsr()
    out.eliminate_zeros()
    out.sort_indices()
    return sparse.csr_matrix(out, dtype=np.float32)


def categorical_intersection(graph, codes, target_weight):
    """The graph with each edge between two different known labels scaled by
    exp(-far), far = LABEL_SCALE * w / (1 - w) (removed at w = 1), then
    renormalised. An edge with an unknown end (code -1) keeps its membership.
    When no edge changes (w = 0, every label unknown, a single label) the
    graph itself is returned, untouched."""
    w = float(target_weight)
    if w == 0.0:
        return graph
    rows = _rows(graph)
    a, b = codes[rows], codes[graph.indices]
    apart = (a >= 0) & (b >= 0) & (a != b)
    del rows, a, b
    if not apart.any():
        return graph
    # exp of our own, as below: the factor's bits must not depend on the C library.
    factor = 0.0 if w == 1.0 else float(exp(np.array([-LABEL_SCALE * w / (1.0 - w)]))[0])
    scaled = graph.copy()
    scaled.data = scaled.data.astype(np.float64)
    scaled.data[apart] *= factor
    return renormalise(scaled)


def _target_rows(y, n, metric):
    """y as a float64 n x d matrix for a numeric target metric."""
    t = np.asarray(y)
    if t.dtype.kind not in "biuf":
        raise ValueError(f"y must hold numbers for target_metric={metric!r}, got dtype {t.dtype}")
    t = t.astype(np.float64)
    if t.ndim == 1:
        t = t[:, None]
    if t.ndim != 2 or t.shape[0] != n or t.shape[1] == 0:
        raise ValueError(f"y must have {n} rows (1-D, or 2-D with columns) for target_metric={metric!r}, "
                         f"got shape {np.shape(y)}")
    if not np.isfinite(t).all():
        raise ValueError(f"y must be finite for target_metric={metric!r} (no unknown values: use "
                         "target_metric='categorical' for partly labelled data)")
    return t


def _nearest_1d(t, k):
    """Exact k - 1 nearest other rows of a 1-D target, from its sorted order:
    they lie within k - 1 places of a row on either side."""
    n = len(t)
    order = np.argsort(t, kind="stable")
    pos = np.empty(n, np.int64)
    pos[order] = np.arange(n)
    span = np.arange(-(k - 1), k)
    span = span[span != 0]
    cand_pos = pos[:, None] + span[None, :]
    outside = (cand_pos < 0) | (cand_pos >= n)
    cand = order[np.clip(cand_pos, 0, n - 1)]
    d = np.abs(t[cand] - t[:, None])
    d[outside] = np.inf
    pick = np.argsort(d, axis=1, kind="stable")[:, : k - 1]
    return np.take_along_axis(cand, pick, 1), np.take_along_axis(d, pick, 1)


def _nearest_brute(t, k, metric):
    """Exact k - 1 nearest other rows by brute force, block by block."""
    n = len(t)
    idx = np.empty((n, k - 1), np.int64)
    dist = np.empty((n, k - 1))
    block = max(1, min(1024, (1 << 22) // (n * t.shape[1])))
    for s in range(0, n, block):
        r = np.arange(s, min(n, s + block))
        diff = t[r, None, :] - t[None, :, :]
        D = np.abs(diff).sum(2) if metric in ("l1", "manhattan") else np.sqrt((diff * diff).sum(2))
        D[np.arange(len(r)), r] = np.inf
        part = np.argpartition(D, k - 2, axis=1)[:, : k - 1]
        order = np.lexsort((part, np.take_along_axis(D, part, 1)), axis=1)
        idx[r] = np.take_along_axis(part, order, 1)
        dist[r] = np.take_along_axis(D, idx[r], 1)
    return idx, dist


def target_knn(y, k, metric):
    """Exact kNN table of a numeric target (rows ascending, each row itself
    in column 0 at distance 0): by sorting for one column, brute force for
    more."""
    t = y
    n = len(t)
    if t.shape[1] == 1:
        idx, dist = _nearest_1d(t[:, 0], k)
    else:
        idx, dist = _nearest_brute(t, k, metric)
    out_idx = np.empty((n, k), np.int32)
    out_dist = np.zeros((n, k), np.float32)
    out_idx[:, 0] = np.arange(n)
    out_idx[:, 1:] = idx
    out_dist[:, 1:] = dist
    return out_idx, out_dist


def _floor(g):
    """Half the smallest positive membership of a graph: what an edge missing
    from it counts as in the intersection."""
    positive = g.data[g.data > 0]
    return 0.5 * float(positive.min()) if positive.size else 1e-8


def numeric_intersection(graph, target, target_weight):
    """Weighted fuzzy intersection of the data's graph and the target's, on
    the union of their edges: exp((1 - w) log a + w log b), an edge missing
    from one graph taking half that graph's smallest membership; then
    renormalised."""
    from scipy import sparse

    w = float(target_weight)
    n = graph.shape[0]
    ka = _rows(graph) * n + graph.indices
    kb = _rows(target) * n + target.indices
    keys = np.union1d(ka, kb)
    a = np.full(len(keys), _floor(graph))
    b = np.full(len(keys), _floor(target))
    a[np.searchsorted(keys, ka)] = graph.data
    b[np.searchsorted(keys, kb)] = target.data
    # Our own log and exp: NumPy's run vector code on some processors whose last bits differ.
    vals = exp((1.0 - w) * log(a) + w * log(b))
    rows, cols = np.divmod(keys, n)
    mixed = sparse.csr_matrix((vals, (rows, cols)), shape=(n, n))
    return renormalise(mixed)


def prepare_target(y, n, target_metric):
    """y checked against the n rows: label codes (int32, -1 unknown) for
    "categorical", a float64 n x d matrix for a numeric metric."""
    if target_metric == "categorical":
        return label_codes(y, n)
    return _target_rows(y, n, target_metric)


def supervised_graph(graph, y, target_metric="categorical", target_n_neighbors=15, target_weight=0.5):
    """The fuzzy graph of the data (symmetric CSR) combined with the target y.

    target_metric "categorical": y holds one label per row, -1 (or NaN,
    None) for an unlabelled row; see categorical_intersection. A numeric
    metric ("l2"/"euclidean", "l1"/"manhattan"): y is 1-D or 2-D numbers;
    the target's own fuzzy graph from its exact target_n_neighbors nearest
    rows is intersected with the data's (numeric_intersection).
    target_weight 0 returns the graph itself: the labels have no effect."""
    check_target_params(target_metric, target_n_neighbors, target_weight)
    n = graph.shape[0]
    t = prepare_target(y, n, target_metric)
    if target_metric == "categorical":
        return categorical_intersection(graph, t, target_weight)
    if float(target_weight) == 0.0:
        return graph
    k = int(target_n_neighbors)
    if k > n:
        raise ValueError(f"target_n_neighbors={k} is more than the {n} rows")
    from ._graph import fuzzy_graph

    target = fuzzy_graph(*target_knn(t, k, target_metric))
    return numeric_intersection(graph, target, target_weight)
