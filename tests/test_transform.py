"""New points into a fitted embedding: the query search against exact
neighbours, the query memberships against the smoothing's own target, the
placement's quality and determinism, and scikit-learn's estimator checks."""

import os
import pickle

import numpy as np
import pytest

import corvane.ostrel as ostrel
from conftest import gaussian_blobs
from corvane.ostrel import _native_ostrel as native
from corvane.ostrel import _transform

DATA = os.path.join(os.path.dirname(__file__), "..", "..", "shared", "data")


def exact_sq(X, Q, k):
    """Exact k nearest rows of X per row of Q: indices and squared distances, float64."""
    D = ((Q.astype(np.float64)[:, None, :] - X.astype(np.float64)[None, :, :]) ** 2).sum(-1)
    idx = np.argsort(D, axis=1, kind="stable")[:, :k]
    return idx, np.take_along_axis(D, idx, 1)


@pytest.fixture(scope="module")
def digits_split():
    from sklearn.datasets import load_digits

    X, y = load_digits(return_X_y=True)
    X = X.astype(np.float32)
    order = np.random.default_rng(0).permutation(len(X))
    fit, new = order[:1400], order[1400:]
    model = ostrel.UMAP(random_state=42, n_jobs=2).fit(X[fit])
    return model, X[fit], y[fit], X[new], y[new]


# ---------------------------------------------------------------- the search


def test_query_search_recall_against_exact_neighbours():
    # Separate clusters make separate graph components: the entry rows must
    # reach every one of them.
    X = gaussian_blobs(3000, 10, 12, seed=1, spread=8.0)
    Q = gaussian_blobs(300, 10, 12, seed=2, spread=8.0)
    knn = ostrel.nearest_neighbors(X, 15, random_state=0, n_jobs=2)
    graph = ostrel.fuzzy_graph(*knn)
    entries = _transform.entry_rows(graph, 5)
    idx, dist = _transform.query_neighbors(X, graph.indptr, graph.indices, Q, 15, entries, n_threads=2)
    ex_idx, ex_d = exact_sq(X, Q, 15)
    recall = np.mean([len(set(a) & set(b)) / 15 for a, b in zip(idx.tolist(), ex_idx.tolist())])
    assert recall >= 0.95
    assert (np.diff(dist, axis=1) >= 0).all()
    found = np.take_along_axis(((Q[:, None, :] - X[idx]) ** 2).sum(-1), np.arange(15)[None, :], 1)
    np.testing.assert_allclose(dist, found, rtol=1e-5)
    # Started from every row, the search sees every row: exact.
    every = np.arange(len(X), dtype=np.int32)
    idx_all, d_all = _transform.query_neighbors(X, graph.indptr, graph.indices, Q, 15, every, n_threads=2)
    assert (idx_all == ex_idx).all()
    np.testing.assert_allclose(d_all, ex_d, rtol=1e-5)


def _recall(X, Q, idx):
    """Share of found neighbours within the exact k-th distance (digits tie
    often, so indices alone would count an equally near row as a miss)."""
    ex_idx, ex_d = exact_sq(X, Q, idx.shape[1])
    found = ((Q.astype(np.float64)[:, None, :] - X.astype(np.float64)[idx]) ** 2).sum(-1)
    return np.mean(found <= ex_d[:, -1:])


@pytest.mark.parametrize("split, seed", [(0, 42), (1, 42), (2, 7), (5, 3)])
def test_transform_finds_every_training_row_and_held_out_neighbours(split, seed):
    # Best-first walks from shared entry rows alone stalled in the wrong
    # region for a few digits (split 0 and 1 with seed 42 each lost two
    # training rows, placed 5 to 10 units off among other classes).
    from sklearn.datasets import load_digits
    from sklearn.model_selection import train_test_split

    X, _ = load_digits(return_X_y=True)
    Xf, Xn = train_test_split(X.astype(np.float32), test_size=0.2, random_state=split)
    model = ostrel.UMAP(random_state=seed, n_epochs=30, n_jobs=2).fit(Xf)
    graph, start = model.graph_, model._transform_start
    idx, dist = _transform.query_neighbors(Xf, graph.indptr, graph.indices, Xf, 15, model._transform_entries,
                                           own=start.own_entries(Xf), forest=start.forest, n_threads=2)
    assert (dist[:, 0] == 0).all() and (idx == np.arange(len(Xf))[:, None]).any(axis=1).all()
    assert _recall(Xf, Xf, idx) >= 0.999
    assert model.transform(Xf).tobytes() == model.embedding_.tobytes()
    # The forest alone (no row matched by its bits) sorts a fitted row into
    # the leaf it was built into.
    alone = visited(start.forest, Xf, Xf)
    assert all(i in rows for i, rows in enumerate(alone))
    idx, _ = _transform.query_neighbors(Xf, graph.indptr, graph.indices, Xn, 15, model._transform_entries,
                                        own=start.own_entries(Xn), forest=start.forest, n_threads=2)
    assert _recall(Xf, Xn, idx) >= 0.99


@pytest.mark.skipif(not os.path.exists(os.path.join(DATA, "pbmc68k-reduced", "X_pca.npy")),
                    reason="shared pbmc68k data not present")
def test_held_out_recall_on_pbmc68k():
    X = np.load(os.path.join(DATA, "pbmc68k-reduced", "X_pca.npy"))
    order = np.random.default_rng(0).permutation(len(X))
    Xf, Xn = X[order[:560]], X[order[560:]]
    model = ostrel.UMAP(random_state=0, n_epochs=30, n_jobs=2).fit(Xf)
    graph = model.graph_
    idx, _ = _transform.query_neighbors(Xf, graph.indptr, graph.indices, Xn, 15, model._transform_entries,
                                        own=model._transform_start.own_entries(Xn),
                                        forest=model._transform_start.forest, n_threads=2)
    assert _recall(Xf, Xn, idx) >= 0.99


def visited(forest, X, Q, shared=0, n_threads=2):
    """The rows each query's search visits when the graph has no edges: its
    leaves, capped at the forest's width, and the one shared entry row (the
    search returns every visited row, k being at least their number)."""
    n, d = X.shape
    k = min(n, forest.n_trees * forest.width + 1)
    idx = np.empty((len(Q), k), np.int32)
    dist = np.empty((len(Q), k), np.float32)
    rc = native.knn_query_f32(X, np.zeros(n + 1, np.int64), np.zeros(1, np.int32), np.array([shared], np.int32),
                              np.ascontiguousarray(Q), idx, dist, n, d, 1, len(Q), k, 0.2, n_threads, None, 0,
                              forest.arrays())
    assert rc == 0
    return [set(row[row >= 0].tolist()) for row in idx]


def model_leaves(forest, X, q):
    """The rows of the leaves q reaches, by a plain model of the descent: the
    product with each plane a float32 sum in column order."""
    rows = set()
    n = len(X)
    for t in range(forest.n_trees):
        base, node = forest.tree_nodes[t], 0
        while node >= 0:
            g = base + node
            a, b = X[forest.split_a[g]], X[forest.split_b[g]]
            s = np.float32(0)
            for j in range(X.shape[1]):
                s = np.float32(s + np.float32(a[j] - b[j]) * q[j])
            node = forest.children[2 * g + int(s > forest.offset[g])]
        leaf = forest.tree_leaves[t] + (-1 - node)
        lo, hi = forest.leaf_bounds[2 * leaf], forest.leaf_bounds[2 * leaf + 1]
        rows |= set(forest.rows[t * n + lo : t * n + min(hi, lo + forest.width)].tolist())
    return rows


def test_forest_is_fixed_by_the_seed_and_splits_repeated_rows():
    X = np.repeat(gaussian_blobs(40, 5, 2, seed=8), 10, axis=0)  # every row ten times
    a, b = _transform.Forest(X, 3), _transform.Forest(X, 3, n_threads=3)
    assert all(np.array_equal(x, y) for x, y in zip(a.arrays(), b.arrays()))
    assert not np.array_equal(a.rows, _transform.Forest(X, 4).rows)
    n = len(X)
    for t in range(a.n_trees):
        assert np.array_equal(np.sort(a.rows[t * n : (t + 1) * n]), np.arange(n))
        bounds = a.leaf_bounds[2 * a.tree_leaves[t] : 2 * a.tree_leaves[t + 1]].reshape(-1, 2)
        assert (np.diff(bounds, axis=1) > 0).all() and np.diff(bounds, axis=1).sum() == n
    # Each row, fitted or new, visits the leaves of the plain model's descent
    # (a fitted row: the leaf that holds it), and the shared entry.
    new = gaussian_blobs(30, 5, 2, seed=9)
    for Q in (X, new):
        got = visited(a, X, Q, shared=7)
        assert got == [model_leaves(a, X, q) | {7} for q in Q]
    assert all(i in rows for i, rows in enumerate(visited(a, X, X)))


def test_forest_refuses_malformed_trees():
    X = gaussian_blobs(300, 4, 3, seed=2)
    forest = _transform.Forest(X, 1, leaf_size=8)
    n = len(X)
    args = (X, np.zeros(n + 1, np.int64), np.zeros(1, np.int32), np.array([0], np.int32), X[:5].copy())

    def query(arrays):
        idx, dist = np.full((5, 3), -7, np.int32), np.full((5, 3), -7, np.float32)
        rc = native.knn_query_f32(*args, idx, dist, n, 4, 1, 5, 3, 0.2, 2, None, 0, arrays)
        assert (rc == 0) == (idx >= 0).all() and (rc != 0) == (idx == -7).all()
        return rc

    assert query(forest.arrays()) == 0
    # (array position, index, value): a child before its node (a loop), a
    # child past its tree, a leaf past its tree, a plane row, a leaf's end
    # and a permuted row outside the data, a negative width.
    for pos, at, value in [(4, 0, 0), (4, 2, int(forest.tree_nodes[1])), (4, 1, -1 - int(forest.tree_leaves[1])),
                           (1, 0, n), (6, 1, n + 1), (7, 3, -1), (8, None, -1)]:
        arrays = [x.copy() if isinstance(x, np.ndarray) else x for x in forest.arrays()]
        if at is None:
            arrays[pos] = value
        else:
            arrays[pos][at] = value
        assert query(tuple(arrays)) == -1, (pos, at, value)
    with pytest.raises(ValueError, match="split_a must be"):
        query((forest.tree_nodes, forest.split_a[:1], *forest.arrays()[2:]))
    with pytest.raises(TypeError):
        query(forest.arrays()[:-1])


def test_forest_pickled_as_per_tree_arrays_loads_as_the_same_trees():
    X = gaussian_blobs(200, 4, 3, seed=5)
    forest = _transform.Forest(X, 2, leaf_size=8)
    n, trees = len(X), []
    for t in range(forest.n_trees):
        nodes = slice(forest.tree_nodes[t], forest.tree_nodes[t + 1])
        trees.append({"a": forest.split_a[nodes], "b": forest.split_b[nodes],
                      "offset": forest.offset[nodes].astype(np.float64),
                      "children": forest.children.reshape(-1, 2)[nodes],
                      "leaf": forest.leaf_bounds.reshape(-1, 2)[forest.tree_leaves[t]:forest.tree_leaves[t + 1]]
                      .astype(np.int64), "perm": forest.rows[t * n : (t + 1) * n]})
    old = _transform.Forest.__new__(_transform.Forest)
    old.__setstate__({"leaf_size": 8, "width": forest.width, "trees": trees})
    assert all(np.array_equal(x, y) for x, y in zip(old.arrays(), forest.arrays()))


def test_query_memberships_follow_the_smoothing_rule():
    X = gaussian_blobs(800, 6, 4, seed=3)
    Q = gaussian_blobs(50, 6, 4, seed=4)
    idx, sq = exact_sq(X, Q, 15)
    dist = np.sqrt(sq).astype(np.float32)
    vals = _transform.query_graph(idx.astype(np.int32), dist)
    assert vals.shape == (50, 15) and ((vals > 0) & (vals <= 1)).all()
    # rho is the first positive distance: that neighbour is fully a member;
    # sigma makes the rest of the row (column 0 left out) sum to log2(k).
    assert (vals[:, 0] == 1.0).all()
    np.testing.assert_allclose(vals[:, 1:].sum(1), np.log2(15), rtol=1e-3)
    assert (np.diff(vals, axis=1) <= 0).all()


# ---------------------------------------------------------------- the placement


def test_transform_places_new_digits_among_their_class(digits_split):
    from sklearn.neighbors import KNeighborsClassifier

    model, Xf, yf, Xn, yn = digits_split
    Y = model.transform(Xn)
    assert Y.shape == (len(Xn), 2) and Y.dtype == np.float32
    acc = KNeighborsClassifier(1).fit(model.embedding_, yf).score(Y, yn)
    assert acc >= 0.9


def test_training_rows_land_on_their_positions_and_near_ones_close_by(digits_split):
    model, Xf, *_ = digits_split
    # The search finds each training row itself (at distance 0) and puts it
    # where it was fitted.
    assert model.transform(Xf).tobytes() == model.embedding_.tobytes()
    near = Xf + np.random.default_rng(0).normal(0, 1e-3, Xf.shape).astype(np.float32)
    moved = np.linalg.norm(model.transform(near) - model.embedding_, axis=1)
    span = np.ptp(model.embedding_, axis=0).min()
    assert np.median(moved) < 0.05 * span


def test_a_row_is_placed_the_same_in_any_batch_order_and_thread_count(digits_split):
    from sklearn.base import clone

    model, _, _, Xn, _ = digits_split
    Y = model.transform(Xn)
    assert model.transform(Xn[::-1])[::-1].tobytes() == Y.tobytes()
    assert model.transform(Xn[7:8]).tobytes() == Y[7:8].tobytes()
    one = clone(model).set_params(n_jobs=1)
    one.__dict__.update({k: v for k, v in model.__dict__.items() if k.endswith("_") or k.startswith("_")})
    assert one.transform(Xn).tobytes() == Y.tobytes()


def test_concurrent_transforms_give_the_single_call_result(digits_split):
    from concurrent.futures import ThreadPoolExecutor

    model, _, _, Xn, _ = digits_split
    parts = np.array_split(Xn, 4)
    want = [model.transform(p).tobytes() for p in parts]
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda p: model.transform(p).tobytes(), parts * 2))
    assert got == want * 2


def test_pickled_model_transforms_the_same(digits_split):
    model, _, _, Xn, _ = digits_split
    back = pickle.loads(pickle.dumps(model))
    assert back.transform(Xn).tobytes() == model.transform(Xn).tobytes()


@pytest.mark.parametrize("metric, shift", [("cosine", 0.0), ("correlation", 2.5)])
def test_angular_model_transforms_with_its_metric(metric, shift):
    X = gaussian_blobs(400, 8, 3, seed=5, spread=6.0)
    model = ostrel.UMAP(metric=metric, n_epochs=60, random_state=0, n_jobs=2).fit(X)
    # Scaling a row (and, for correlation, shifting it) does not change its
    # neighbours (up to rounding): it lands where the row itself was fitted.
    moved = np.linalg.norm(model.transform(X[:50] * 3.0 + shift) - model.embedding_[:50], axis=1)
    assert np.median(moved) < 0.1 * np.ptp(model.embedding_, axis=0).min()


def test_transform_refuses_what_it_cannot_place(digits_split):
    from sklearn.exceptions import NotFittedError

    model, Xf, *_ = digits_split
    with pytest.raises(NotFittedError):
        ostrel.UMAP().transform(Xf)
    with pytest.raises(ValueError, match="features"):
        model.transform(Xf[:, :10])
    with pytest.raises(ValueError, match="NaN"):
        model.transform(np.full((2, 64), np.nan))
    idx, dist = ostrel.nearest_neighbors(Xf, 15, random_state=0, n_jobs=2)
    knn_only = ostrel.UMAP(precomputed_knn=(idx, dist), n_epochs=10, random_state=0).fit(None)
    with pytest.raises(ValueError, match="precomputed_knn"):
        knn_only.transform(Xf)


@pytest.mark.parametrize(
    "call, match",
    [
        (lambda x, p, i, e, q, oi, od: native.knn_query_f32(x, p, i, e, q, oi, od, 0, 4, 2, 3, 2, 0.1, 1),
         "must be positive"),
        (lambda x, p, i, e, q, oi, od: native.knn_query_f32(x, p, i[:2], e, q, oi, od, 5, 4, 2, 3, 2, 0.1, 1),
         "indices must hold"),
        (lambda x, p, i, e, q, oi, od: native.knn_query_f32(x, p, i, e, q[:2], oi, od, 5, 4, 2, 3, 2, 0.1, 1),
         "q must be"),
        (lambda x, p, i, e, q, oi, od: native.knn_query_f32(x, p.astype(np.int32), i, e, q, oi, od, 5, 4, 2, 3,
                                                            2, 0.1, 1), "indptr must be"),
        (lambda x, p, i, e, q, oi, od: native.knn_query_f32(x, p, i, e, q, oi, od, 5, 4, 2, 3, 2, 0.1, 1,
                                                            np.zeros(5, np.int32), 2), "query_entries must be"),
        (lambda x, p, i, e, q, oi, od: native.knn_query_f32(x, p, i, e, q, oi, od, 5, 4, 2, 3, 2, 0.1, 1,
                                                            np.zeros(6, np.int32), 0), "n_query_entries must be"),
    ],
)
def test_query_method_refuses_short_or_mistyped_buffers(call, match):
    x = np.zeros((5, 4), np.float32)
    indptr = np.array([0, 1, 2, 3, 4, 5], np.int64)
    indices = np.array([1, 2, 3, 4, 0], np.int32)
    entries = np.array([0, 3], np.int32)
    q = np.zeros((3, 4), np.float32)
    oi = np.full((3, 2), -7, np.int32)
    od = np.full((3, 2), -7, np.float32)
    with pytest.raises(ValueError, match=match):
        call(x, indptr, indices, entries, q, oi, od)
    assert (oi == -7).all() and (od == -7).all()


def test_threaded_methods_refuse_outputs_sharing_memory_with_inputs():
    # Workers write their outputs while others read the inputs.
    block = np.zeros(64, np.float32)
    x, q = block[:20], np.zeros(12, np.float32)
    indptr = np.array([0, 1, 2, 3, 4, 5], np.int64)
    indices = np.array([1, 2, 3, 4, 0], np.int32)
    entries = np.array([0, 3], np.int32)
    od = np.full(6, -7, np.float32)
    for oi, dist, match in ((block[18:24].view(np.int32), od, "overlap the inputs"),
                            (np.zeros(6, np.int32), block[40:46], None),
                            (block[40:46].view(np.int32), block[45:51], "must not overlap")):
        args = (x, indptr, indices, entries, q, oi, dist, 5, 4, 2, 3, 2, 0.1, 2)
        if match is None:
            assert native.knn_query_f32(*args) == 0
        else:
            with pytest.raises(ValueError, match=match):
                native.knn_query_f32(*args)
    assert (od == -7).all()
    ref = np.ones(6, np.float32)
    keys, eps = np.zeros(2, np.uint64), np.ones(2, np.float32)
    head, tail = np.array([0, 1], np.int32), np.array([0, 1], np.int32)
    with pytest.raises(ValueError, match="embedding must not overlap"):
        native.umap_layout_transform_f32(ref[2:6], ref, head, tail, eps, keys, 2, 3, 2, 10,
                                         1.0, 1.0, 1.0, 1.0, 5.0, 0, 2)
    assert (ref == 1).all()


def test_layout_method_reports_refused_edges():
    emb = np.zeros((2, 2), np.float32)
    ref = np.ones((3, 2), np.float32)
    keys = np.zeros(2, np.uint64)
    eps = np.ones(2, np.float32)
    for head, tail in (([1, 0], [0, 1]), ([0, 1], [0, 3])):  # heads out of order, tail out of range
        rc = native.umap_layout_transform_f32(emb, ref, np.array(head, np.int32), np.array(tail, np.int32), eps,
                                              keys, 2, 3, 2, 10, 1.0, 1.0, 1.0, 1.0, 5.0, 0, 1)
        assert rc == -1 and not emb.any()


# ---------------------------------------------------------------- scikit-learn


# scikit-learn skips its array-API check unless SCIPY_ARRAY_API is set, and says so.
@pytest.mark.filterwarnings("ignore:Skipping check check_array_api_input")
def test_scikit_learn_estimator_checks_pass():
    from sklearn.utils.estimator_checks import check_estimator

    results = check_estimator(ostrel.UMAP(n_neighbors=5, n_jobs=2), on_fail=None)
    failed = [(r["check_name"], str(r["exception"])[:200]) for r in results if r["status"] == "failed"]
    assert failed == []


def test_feature_names_pandas_output_and_unlabelled_y():
    pd = pytest.importorskip("pandas")
    X = gaussian_blobs(200, 5, 3, seed=6, spread=6.0)
    df = pd.DataFrame(X, columns=[f"pc{i}" for i in range(5)])
    model = ostrel.UMAP(n_neighbors=8, n_epochs=30, random_state=1, n_jobs=2).set_output(transform="pandas")
    # y is used as labels since fit(X, y) embeds with them; every row unlabelled (-1) is the fit without y.
    out = model.fit_transform(df, y=pd.Series(np.full(200, -1)))
    assert list(model.feature_names_in_) == list(df.columns)
    assert list(model.get_feature_names_out()) == ["umap0", "umap1"]
    assert isinstance(out, pd.DataFrame) and list(out.columns) == ["umap0", "umap1"]
    assert out.to_numpy().tobytes() == ostrel.UMAP(n_neighbors=8, n_epochs=30, random_state=1,
                                                   n_jobs=2).fit_transform(X).tobytes()
    placed = model.transform(df.iloc[:20])
    assert isinstance(placed, pd.DataFrame) and list(placed.index) == list(range(20))
    with pytest.warns(UserWarning, match="feature names"):
        model.transform(X[:5])


def test_umap_anndata_maps_a_query_onto_a_reference():
    anndata = pytest.importorskip("anndata")
    path = os.path.join(DATA, "pbmc68k-reduced", "X_pca.npy")
    X = np.load(path).astype(np.float32) if os.path.exists(path) else gaussian_blobs(700, 50, 8)
    ref, query = X[:500], X[500:]
    model = ostrel.UMAP(random_state=0, n_jobs=2, n_epochs=60).fit(ref)
    adata = anndata.AnnData(obsm={"X_pca": query}, obs={"i": np.arange(len(query)).astype(str)})
    ostrel.umap_anndata(adata, reference=model)
    assert adata.obsm["X_umap"].tobytes() == model.transform(query).tobytes()
    assert adata.uns["umap"]["params"]["mapped_onto_reference"]
    with pytest.raises(ValueError, match="parameters"):
        ostrel.umap_anndata(adata, reference=model, n_neighbors=5)
