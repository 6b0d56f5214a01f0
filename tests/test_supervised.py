"""Labels in the fit: the graph rules against plain-Python models, the cases
that must leave the unsupervised bytes alone, and the embedding's class
separation on digits (fitted rows and new rows through transform)."""

import math

import numpy as np
import pytest
from scipy.spatial.distance import cdist

import corvane.ostrel as ostrel
from conftest import gaussian_blobs
from corvane.ostrel import _supervised


def one_nn_loo(Y, labels):
    """Leave-one-out 1-NN accuracy of the rows of Y."""
    D = cdist(Y, Y)
    np.fill_diagonal(D, np.inf)
    return float((labels[D.argmin(1)] == labels).mean())


def one_nn(Y_ref, ref_labels, Y, labels):
    return float((ref_labels[cdist(Y, Y_ref).argmin(1)] == labels).mean())


def small_graph(n=40, seed=3):
    X = gaussian_blobs(n, 4, 3, seed=seed, spread=2.0)
    return ostrel.fuzzy_graph(*ostrel.nearest_neighbors(X, 6, random_state=0, n_jobs=1))


def edges(graph):
    g = graph.tocoo()
    return {(int(i), int(j)): float(v) for i, j, v in zip(g.row, g.col, g.data)}


def renormalised(e, n):
    """Each row over its largest membership, then a + b - ab with the transpose."""
    top = [max([v for (i, _), v in e.items() if i == r and v > 0], default=0.0) for r in range(n)]
    scaled = {(i, j): v / top[i] for (i, j), v in e.items() if v > 0}
    out = {}
    for i, j in set(scaled) | {(j, i) for (i, j) in scaled}:
        a, b = scaled.get((i, j), 0.0), scaled.get((j, i), 0.0)
        out[(i, j)] = a + b - a * b
    return {k: v for k, v in out.items() if v != 0}


def assert_same_edges(graph, expected):
    got = edges(graph)
    assert set(got) == set(expected)
    for key, v in expected.items():
        assert got[key] == pytest.approx(v, rel=2e-6), key


@pytest.mark.parametrize("weight", [0.3, 0.5, 1.0])
def test_categorical_rule_against_a_plain_model(weight):
    graph = small_graph()
    n = graph.shape[0]
    codes = np.random.default_rng(1).integers(-1, 3, n).astype(np.int32)
    far = 0.0 if weight == 1.0 else math.exp(-5.0 * weight / (1 - weight))
    e = {(i, j): v * (far if codes[i] >= 0 and codes[j] >= 0 and codes[i] != codes[j] else 1.0)
         for (i, j), v in edges(graph).items()}
    out = _supervised.categorical_intersection(graph, codes, weight)
    assert_same_edges(out, renormalised(e, n))
    assert out.dtype == np.float32 and abs(out - out.T).max() == 0
    if weight == 1.0:
        g = out.tocoo()
        a, b = codes[g.row], codes[g.col]
        assert not ((a >= 0) & (b >= 0) & (a != b)).any()


def test_numeric_intersection_against_a_plain_model():
    graph = small_graph()
    target = small_graph(seed=9)
    w = 0.3
    a, b = edges(graph), edges(target)
    fa, fb = min(a.values()) / 2, min(b.values()) / 2
    mixed = {key: math.exp((1 - w) * math.log(a.get(key, fa)) + w * math.log(b.get(key, fb))) for key in set(a) | set(b)}
    assert_same_edges(_supervised.numeric_intersection(graph, target, w), renormalised(mixed, graph.shape[0]))


@pytest.mark.parametrize("metric", ["l2", "l1"])
@pytest.mark.parametrize("columns", [1, 3])
def test_target_neighbours_are_exact(metric, columns):
    rng = np.random.default_rng(columns)
    y = np.round(rng.standard_normal((300, columns)) * 4)  # coarse: many ties
    k = 8
    idx, dist = _supervised.target_knn(y.astype(np.float64), k, metric)
    D = cdist(y, y, "euclidean" if metric == "l2" else "cityblock")
    np.fill_diagonal(D, -1)  # the row itself first
    ref = np.sort(D, axis=1)[:, :k]
    ref[:, 0] = 0
    assert (idx[:, 0] == np.arange(300)).all()
    np.testing.assert_allclose(dist, ref, rtol=1e-6)
    np.testing.assert_allclose(np.take_along_axis(D, idx.astype(np.intp), 1)[:, 1:], dist[:, 1:], rtol=1e-6)
    assert len({tuple(sorted(r)) for r in idx[:, 1:].tolist()}) > 1 and (idx[:, 1:] != idx[:, :1]).all()


@pytest.mark.parametrize("y, same", [
    (np.array([3, -1, 3, 7, -1]), [[0, 2], [3], [1], [4]]),
    (np.array([0.5, np.nan, 0.5, -1.0, 2.0]), [[0, 2], [4], [1], [3]]),
    (np.array(["b", "a", "b", "c", "a"]), [[0, 2], [1, 4], [3]]),
    (np.array(["x", None, 1, "x", float("nan")], dtype=object), [[0, 3], [2], [1], [4]]),
])
def test_label_codes(y, same):
    codes = _supervised.label_codes(y, len(y))
    for group in same:
        known = codes[group[0]] >= 0
        if len(group) == 1 and not known:
            continue
        assert len(set(codes[group])) == 1
    unknown = {i for i in range(len(y)) if codes[i] == -1}
    expected = {i for i, v in enumerate(y) if v is None or (isinstance(v, float) and (np.isnan(v) or v == -1))
                or (isinstance(v, (int, np.integer)) and v == -1)}
    assert unknown == expected


def test_label_codes_of_a_categorical():
    pd = pytest.importorskip("pandas")
    y = pd.Categorical(["t", None, "b", "t"])
    codes = _supervised.label_codes(y, 4)
    assert codes[1] == -1 and codes[0] == codes[3] != codes[2] >= 0


@pytest.fixture(scope="module")
def blobs():
    X = gaussian_blobs(400, 8, 4, seed=5, spread=3.0)
    labels = np.random.default_rng(0).integers(0, 4, len(X))
    plain = ostrel.UMAP(random_state=1, n_jobs=2, n_epochs=60).fit(X)
    return X, labels, plain


@pytest.mark.parametrize("case", ["all unknown", "one label", "weight 0", "numeric weight 0", "nan unknown"])
def test_labels_without_effect_give_the_unsupervised_bytes(blobs, case):
    X, labels, plain = blobs
    n = len(X)
    y, kw = {
        "all unknown": (np.full(n, -1), {}),
        "one label": (np.where(np.arange(n) % 3 == 0, 7, -1), {}),
        "weight 0": (labels, {"target_weight": 0.0}),
        "numeric weight 0": (labels.astype(float), {"target_weight": 0, "target_metric": "l2"}),
        "nan unknown": (np.full(n, np.nan), {"target_weight": 1.0}),
    }[case]
    m = ostrel.UMAP(random_state=1, n_jobs=2, n_epochs=60, **kw).fit(X, y)
    assert m.embedding_.tobytes() == plain.embedding_.tobytes()
    assert (m.graph_ != plain.graph_).nnz == 0
    assert m.transform(X[:20]).tobytes() == plain.transform(X[:20]).tobytes()


def test_weight_one_cuts_the_edges_between_labels_and_transform_keeps_the_data_graph(blobs):
    X, labels, plain = blobs
    y = labels.copy()
    y[::5] = -1
    m = ostrel.UMAP(random_state=1, n_jobs=2, n_epochs=60, target_weight=1.0).fit(X, y)
    g = m.graph_.tocoo()
    a, b = y[g.row], y[g.col]
    assert not ((a >= 0) & (b >= 0) & (a != b)).any()
    assert ((a == -1) | (b == -1)).any()  # edges to unlabelled rows stay
    assert m.graph_.nnz < plain.graph_.nnz
    # The new points' search walks the data's graph: the same neighbours as the unsupervised model's.
    Q = X[:50] + np.float32(0.05)
    assert np.array_equal(m._searched_graph().indices, plain.graph_.indices)
    np.testing.assert_array_equal(m.transform(X[:30]), m.embedding_[:30])
    assert np.isfinite(m.transform(Q)).all()


@pytest.fixture(scope="module")
def digits():
    from sklearn.datasets import load_digits

    X, y = load_digits(return_X_y=True)
    return X.astype(np.float32), y


def test_digits_labels_separate_the_classes(digits):
    X, y = digits
    m = ostrel.UMAP(random_state=0, n_jobs=2).fit(X, y)
    assert one_nn_loo(m.embedding_, y) >= 0.99
    # Half the labels unknown: the classes still separate, and the unlabelled rows fall among their own.
    half = np.random.default_rng(0).permutation(len(X))[: len(X) // 2]
    ys = y.copy()
    ys[half] = -1
    semi = ostrel.UMAP(random_state=0, n_jobs=2).fit(X, ys)
    known = ys >= 0
    assert one_nn_loo(semi.embedding_[known], y[known]) >= 0.99
    assert one_nn(semi.embedding_[known], y[known], semi.embedding_[~known], y[~known]) >= 0.97


def test_digits_transform_of_a_labelled_model(digits):
    X, y = digits
    order = np.random.default_rng(0).permutation(len(X))
    fit, new = order[:1300], order[1300:]
    plain = ostrel.UMAP(random_state=0, n_jobs=2).fit(X[fit])
    labelled = ostrel.UMAP(random_state=0, n_jobs=2).fit(X[fit], y[fit])
    acc_plain = one_nn(plain.embedding_, y[fit], plain.transform(X[new]), y[new])
    acc_labelled = one_nn(labelled.embedding_, y[fit], labelled.transform(X[new]), y[new])
    assert acc_labelled >= acc_plain - 0.01
    assert one_nn_loo(labelled.embedding_, y[fit]) >= 0.99


def test_continuous_target_pulls_neighbours_together():
    rng = np.random.default_rng(0)
    X = rng.standard_normal((600, 6)).astype(np.float32)
    y = rng.uniform(0, 1, len(X))  # unrelated to X
    spread = []
    for w in (0.0, 0.5):
        Y = ostrel.UMAP(random_state=0, n_jobs=2, n_epochs=100, target_metric="l2", target_weight=w).fit(X, y).embedding_
        D = cdist(Y, Y)
        np.fill_diagonal(D, np.inf)
        spread.append(np.abs(y[D.argmin(1)] - y).mean())
    assert spread[0] > 0.25 and spread[1] < 0.05


@pytest.mark.parametrize("kw, y, message", [
    ({"target_metric": "cosine"}, None, "target_metric must be one of"),
    ({"target_weight": 1.5}, None, "target_weight must be a number in [0, 1]"),
    ({"target_weight": "high"}, None, "target_weight must be a number in [0, 1]"),
    ({"target_n_neighbors": 1}, None, "target_n_neighbors must be -1"),
    ({}, np.zeros(10), "y has 10 labels for 30 rows"),
    ({}, np.zeros((30, 2)), "y must be 1-D for target_metric='categorical'"),
    ({"target_metric": "l2"}, np.full(30, np.nan), "y must be finite"),
    ({"target_metric": "l2"}, np.array(["a"] * 30), "y must hold numbers"),
    ({"target_metric": "l1"}, np.zeros(29), "y must have 30 rows"),
    ({"target_metric": "l2", "target_n_neighbors": 31}, np.zeros(30), "target_n_neighbors=31 is more than"),
])
def test_bad_targets_are_refused(kw, y, message):
    X = gaussian_blobs(30, 3, 2)
    with pytest.raises(ValueError) as e:
        ostrel.UMAP(n_neighbors=5, n_jobs=1, **kw).fit(X, np.arange(30) % 2 if y is None else y)
    assert message in str(e.value)
