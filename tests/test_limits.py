"""Input that used to give a silent wrong result, a NaN embedding or a run
without end: the shape asked for, or a clear refusal before any work.
References: limits computed by hand from float32's largest value, brute
force, and the results of calls that stay within the limits."""

import inspect
import math
import re
import warnings

import numpy as np
import pytest
from scipy import sparse

import corvane.ostrel as ostrel
from conftest import gaussian_blobs
from corvane.ostrel import UMAP
from corvane.ostrel._cli import main

FLT_MAX = float(np.finfo(np.float32).max)
FAST = {"n_epochs": 5, "random_state": 0, "n_jobs": 2}


@pytest.fixture(scope="module")
def small():
    X = gaussian_blobs(300, 10, 4, seed=1)
    idx, dist = ostrel.nearest_neighbors(X, 10, random_state=0, n_jobs=2)
    return X, idx, dist, ostrel.fuzzy_graph(idx, dist)


# ---------------------------------------------------------------- the shape asked for

def test_spectral_start_with_more_components_than_eigenvectors_is_padded():
    X = gaussian_blobs(50, 10, 1, seed=2)  # one blob: a connected graph, embedded as a whole
    sub = ostrel.fuzzy_graph(*ostrel.nearest_neighbors(X, 10, random_state=0))
    with pytest.warns(ostrel.InitFallbackWarning, match="48 components, fewer than n_components=60"):
        Y = ostrel.initialize(sub, 60, "spectral", random_state=0)
    assert Y.shape == (50, 60) and np.isfinite(Y).all()
    # The 48 eigenvectors the solver gives a 50-row graph (it needs a row to
    # spare beyond them) are kept as they are; the rest start at random.
    np.testing.assert_array_equal(Y[:, :48], ostrel.initialize(sub, 48, "spectral", random_state=0))
    assert len(np.unique(Y[:, 48:])) > 50
    with pytest.warns(ostrel.InitFallbackWarning):
        model = UMAP(n_components=100, n_neighbors=10, **FAST).fit(X[:16])
    assert model.embedding_.shape == (16, 100) == (16, len(model.get_feature_names_out()))


# ---------------------------------------------------------------- parameters

@pytest.mark.parametrize("params, message", [
    ({"a": np.nan, "b": 1.0}, "a must be a positive finite number"),
    ({"a": 1.0, "b": np.inf}, "b must be a positive finite number"),
    ({"a": -1.0, "b": 1.0}, "a must be a positive finite number"),
    ({"a": 1.0, "b": 16.0}, r"a=1 and b=16 overflow float32"),
    ({"a": 1e30, "b": 4.0}, r"a=1e\+30 and b=4 overflow float32"),
    ({"learning_rate": np.inf}, r"learning_rate must lie in \(0, 1000\]"),
    ({"learning_rate": 1e30}, r"learning_rate must lie in \(0, 1000\]"),
    ({"repulsion_strength": np.inf}, "repulsion_strength must be a finite non-negative number"),
    ({"negative_sample_rate": 1e9}, r"negative_sample_rate must lie in \(0, 1000\]"),
    ({"n_components": 2**31}, r"n_components must be an integer in \[1, 1000\]"),
    ({"n_trees": 1}, "the leaves of one tree are disjoint"),
    ({"n_iters": 2**31 - 1}, r"n_iters must be an integer in \[1, 1000\]"),
])
def test_estimator_refuses_parameters_that_give_nan_or_no_end(small, params, message):
    with pytest.raises(ValueError, match=message):
        UMAP(**{**FAST, **params}).fit(small[0])


@pytest.mark.parametrize("params, message", [
    ({"a": np.nan}, "a must be a positive finite number"),
    ({"b": -np.inf}, "b must be a positive finite number"),
    ({"a": 1e30, "b": 4.0}, "overflow float32"),
    ({"initial_alpha": np.nan}, r"initial_alpha must lie in \(0, 1000\]"),
    ({"initial_alpha": 1e20}, r"initial_alpha must lie in \(0, 1000\]"),
    ({"gamma": np.inf}, "gamma must be a finite non-negative number"),
    ({"negative_sample_rate": 1e9}, "negative_sample_rate must lie in"),
])
def test_layout_refuses_parameters_that_give_nan(small, params, message):
    G = small[3]
    E = ostrel.initialize(G, 2, "random", random_state=0)
    edges = ostrel.make_epochs_per_sample(G, 20)
    args = {"a": 1.58, "b": 0.9, **params}
    a, b = args.pop("a"), args.pop("b")
    for run in (lambda: ostrel.optimize_layout(E, *edges, 20, a, b, **args),
                lambda: ostrel.Layout(E, *edges, 20, a, b, **args)):
        before = E.copy()
        with pytest.raises(ValueError, match=message):
            run()
        np.testing.assert_array_equal(E, before)  # refused before a step


def test_the_largest_accepted_curve_and_rate_give_finite_layouts(small):
    # The pairs at the edge of what is accepted: the steepest curve find_ab_params
    # fits at a tiny spread, and the largest learning rate.
    G = small[3]
    edges = ostrel.make_epochs_per_sample(G, 50)
    a, b = ostrel.find_ab_params(1e-3, 1e-3)
    assert a > 1e10 and 1.92 < b < 1.93
    for a, b, alpha in ((a, b, 1.0), (1e19, 1.93, 1.0), (1.58, 0.9, 1000.0)):
        E = ostrel.initialize(G, 2, "random", random_state=0)
        ostrel.optimize_layout(E, *edges, 50, a, b, initial_alpha=alpha, random_state=0)
        assert np.isfinite(E).all()


@pytest.mark.parametrize("spread", [0.1, 10.0, 1e3])
@pytest.mark.parametrize("ratio", [0.0, 0.1, 0.9])
def test_find_ab_params_scales_with_spread(spread, ratio):
    # x -> x / spread maps one curve onto the other: b stays, a goes as spread^(-2b).
    # Fitted at the scale itself, spread 0.1 and 10 gave negative a and b.
    a1, b1 = ostrel.find_ab_params(1.0, ratio)
    a, b = ostrel.find_ab_params(spread, ratio * spread)
    assert a > 0 and b == pytest.approx(b1, rel=1e-6)
    assert a == pytest.approx(a1 * spread ** (-2 * b), rel=1e-5)


# ---------------------------------------------------------------- data too large for float32's sums

@pytest.mark.parametrize("metric, kwds, limit", [
    # Squared distances stay below the heaps' empty-slot mark, 1e30.
    ("euclidean", None, math.sqrt(1e30 / (4 * 10))),
    ("sqeuclidean", None, math.sqrt(1e30 / (4 * 10))),
    ("manhattan", None, math.sqrt(FLT_MAX / (2 * 10))),
    ("minkowski", {"p": 3}, math.sqrt(FLT_MAX / (2 * 10))),
    ("chebyshev", None, math.sqrt(FLT_MAX / (2 * 10))),
])
def test_values_beyond_the_metrics_float32_limit_are_refused(small, metric, kwds, limit):
    X = small[0] / np.abs(small[0]).max()
    for rows in (X, sparse.csr_matrix(X)):
        below = rows * np.float32(0.98 * limit)
        idx, dist = ostrel.nearest_neighbors(below, 15, metric, metric_kwds=kwds, random_state=0)
        assert (idx >= 0).all() and np.isfinite(dist).all() and (dist < 1e30).all()
        with pytest.raises(ValueError, match=re.escape(f"at most {limit:.3g}, so that the search's")):
            ostrel.nearest_neighbors(rows * np.float32(1.02 * limit), 15, metric, metric_kwds=kwds)


def test_large_values_are_refused_by_fit_transform_and_the_command(small, tmp_path, capsys):
    X = small[0]
    big = X * np.float32(1e19)
    with pytest.raises(ValueError, match=r"X holds values as large as .* metric='euclidean' on 10 columns"):
        UMAP(**FAST).fit(big)
    model = UMAP(**FAST).fit(X)
    with pytest.raises(ValueError, match="at most 1.58e\\+14"):
        model.transform(X[:5] * np.float32(1e15))
    # Metrics that scale the rows first have no limit.
    idx, dist = ostrel.nearest_neighbors(X * np.float32(1e30), 10, "cosine", random_state=0)
    np.testing.assert_array_equal(idx, ostrel.nearest_neighbors(X, 10, "cosine", random_state=0)[0])
    path = tmp_path / "big.npy"
    np.save(path, big)
    assert main(["embed", str(path), "-o", str(tmp_path / "e.npy"), "--seed", "0", "-q"]) == 2
    err = capsys.readouterr().err
    assert "big.npy holds values as large as" in err and "internal error" not in err


# ---------------------------------------------------------------- tables from outside

def test_repeated_neighbours_are_refused(small):
    X, idx, dist, _ = small
    bad = idx.copy()
    bad[7, 4] = bad[7, 2]
    for call in (lambda: ostrel.fuzzy_graph(bad, dist),
                 lambda: UMAP(precomputed_knn=(bad, dist), n_neighbors=10, **FAST).fit(None)):
        with pytest.raises(ValueError, match=f"1 row.s. repeat one, the first is row 7, which lists point "
                                             f"{idx[7, 2]} 2 times"):
            call()


def test_anndata_tables_with_a_neighbour_stored_twice_are_refused(small):
    anndata = pytest.importorskip("anndata")
    X = small[0]
    adata = anndata.AnnData(X=X)
    ostrel.neighbors_anndata(adata, 10, random_state=0)
    assert adata.obsp["distances"].dtype == np.float64  # as scanpy writes it
    for key in ("distances", "connectivities"):
        copy = adata.copy()
        M = sparse.csr_matrix(copy.obsp[key])
        # Row 3's first entry stored a second time, its indices as they were otherwise.
        at = M.indptr[3]
        indices = np.insert(M.indices, at + 1, M.indices[at])
        data = np.insert(M.data, at + 1, M.data[at])
        indptr = M.indptr + (np.arange(len(M.indptr)) > 3)
        copy.obsp[key] = sparse.csr_matrix((data, indices, indptr), shape=M.shape)
        with pytest.raises(ValueError, match=f"obsp\\['{key}'\\] stores column {M.indices[at]} twice in row 3"):
            ostrel.umap_anndata(copy, densmap=True, maxiter=5)


# ---------------------------------------------------------------- smaller ones

def test_one_tree_and_unbounded_iterations_are_refused_and_the_ceiling_holds(small):
    X = small[0]
    with pytest.raises(ValueError, match="n_trees must be at least 2"):
        ostrel.nearest_neighbors(X, 10, n_trees=1)
    with pytest.raises(ValueError, match=r"n_iters must be an integer in \[1, 1000\]"):
        ostrel.nearest_neighbors(X[:40], 2, n_iters=2**31 - 1)
    # At the ceiling, small data (where every iteration runs) ends at once.
    idx, _ = ostrel.nearest_neighbors(X[:40], 2, n_iters=1000, random_state=0)
    D = ((X[:40, None].astype(np.float64) - X[None, :40]) ** 2).sum(-1)
    np.fill_diagonal(D, np.inf)
    np.testing.assert_array_equal(idx[:, 1], D.argmin(1))


@pytest.mark.parametrize("args, message", [
    ((1000, 0), "n_features must be an integer of at least 1, got 0"),
    ((-5, 10), "n_samples must be an integer of at least 1, got -5"),
    ((1000, 10, 1), "n_neighbors must be an integer of at least 2"),
    ((1000, 10, 15, -1, 0), "n_components must be an integer of at least 1"),
])
def test_estimate_memory_refuses_sizes_that_are_none(args, message):
    with pytest.raises(ValueError, match=message):
        ostrel.estimate_memory(*args)


def test_pca_start_and_edge_list_refuse_non_finite_input(small):
    X, _, _, G = small
    data = X.astype(np.float64)
    data[123, 4] = np.inf
    with pytest.raises(ValueError, match=r"the first at row 123, column 4 \(from 0\): inf"):
        ostrel.initialize(G, 2, "pca", data=data)
    with pytest.raises(ValueError, match="too large for the PCA start"):
        ostrel.initialize(G, 2, "pca", data=X.astype(np.float64) * 1e160)
    for value in (np.inf, np.nan, -1.0):
        H = G.copy()
        H.data[5] = value
        with pytest.raises(ValueError, match="graph must hold finite, non-negative weights"):
            ostrel.make_epochs_per_sample(H, 200)
    zero = G.copy()
    zero.data[:] = 0
    assert all(a.size == 0 for a in ostrel.make_epochs_per_sample(zero, 200))


def test_public_surface_hides_private_names():
    assert "_native_ostrel" not in ostrel.__all__
    assert "_callback_at" not in inspect.signature(ostrel.Layout.run).parameters
    for fn in (ostrel.neighbors_anndata, ostrel.umap_anndata):
        assert "_phases" not in inspect.signature(fn).parameters
        with pytest.raises(TypeError, match="unexpected keyword argument '_phases'"):
            fn(None, _phases=None)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert all(hasattr(ostrel, name) for name in ostrel.__all__)
