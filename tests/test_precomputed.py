"""metric="precomputed": neighbours read from a distance matrix against
brute force, the embedding against a fit on the same exact neighbours, sparse
input as scikit-learn's neighbour graphs give it, the refusals, and
transform from distances to the fitted rows."""

import numpy as np
import pytest
from scipy import sparse
from scipy.spatial.distance import cdist

import corvane.ostrel as ostrel
from conftest import gaussian_blobs
from corvane.ostrel._precomputed import precomputed_neighbors, query_neighbors

FAST = {"random_state": 0, "n_jobs": 2, "n_epochs": 40}


def brute(D, k, self_first=True):
    """k nearest of each row: ascending, ties to the lower index, the row itself first."""
    D = np.array(D, dtype=np.float64)
    if self_first:
        np.fill_diagonal(D, -1)
    idx = np.argsort(D, axis=1, kind="stable")[:, :k]
    dist = np.take_along_axis(D, idx, 1)
    if self_first:
        dist[:, 0] = 0
    return idx, dist.astype(np.float32)


@pytest.fixture(scope="module")
def grid():
    # Coarse values: many equal distances, so the tie rule shows.
    return np.round(gaussian_blobs(300, 5, 4, seed=2, spread=2.0))


@pytest.mark.parametrize("metric", ["euclidean", "cityblock", "chebyshev"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_dense_neighbours_are_brute_force_and_the_embedding_is_the_precomputed_knn_fit(grid, metric, dtype):
    D = cdist(grid, grid, metric).astype(dtype)
    idx, dist = brute(D, 12)
    got_idx, got_dist = precomputed_neighbors(D, 12)
    np.testing.assert_array_equal(got_idx, idx)
    np.testing.assert_array_equal(got_dist, dist)
    m = ostrel.UMAP(n_neighbors=12, metric="precomputed", **FAST).fit(D)
    ref = ostrel.UMAP(n_neighbors=12, precomputed_knn=(idx, dist), **FAST).fit(None)
    assert m.embedding_.tobytes() == ref.embedding_.tobytes()
    assert m.n_features_in_ == len(D) and set(m.timings_) >= {"neighbors", "layout"}


@pytest.mark.parametrize("build", ["kneighbors", "kneighbors with self", "radius", "coo", "dense as csr"])
def test_sparse_distances_give_the_dense_matrixs_embedding(build):
    from sklearn.neighbors import kneighbors_graph, radius_neighbors_graph

    X = gaussian_blobs(250, 6, 3, seed=4)  # no ties
    D = cdist(X, X)
    G = {
        "kneighbors": lambda: kneighbors_graph(X, 12, mode="distance"),  # asymmetric pattern
        "kneighbors with self": lambda: kneighbors_graph(X, 10, mode="distance", include_self=True),
        "radius": lambda: radius_neighbors_graph(X, np.sort(D, 1)[:, 12].max(), mode="distance"),
        "coo": lambda: sparse.coo_matrix(kneighbors_graph(X, 12, mode="distance")),
        "dense as csr": lambda: sparse.csr_matrix(D),
    }[build]()
    idx, dist = brute(D, 10)
    got_idx, got_dist = precomputed_neighbors(G, 10)
    np.testing.assert_array_equal(got_idx, idx)
    np.testing.assert_allclose(got_dist, dist, rtol=1e-6)
    m = ostrel.UMAP(n_neighbors=10, metric="precomputed", **FAST).fit(G)
    ref = ostrel.UMAP(n_neighbors=10, metric="precomputed", **FAST).fit(D)
    np.testing.assert_allclose(m.knn_dists_, ref.knn_dists_, rtol=1e-6)
    if build != "radius":  # radius_neighbors_graph computes its distances its own way: the last bits differ
        assert m.embedding_.tobytes() == ref.embedding_.tobytes()


def nearest_stored(Q, k):
    """CSR holding each row's k smallest entries of Q, zeros stored explicitly
    (a distance of 0 is known; an entry not stored is unknown)."""
    idx, dist = brute(Q, k, self_first=False)
    return sparse.csr_matrix((dist.ravel(), idx.ravel(), np.arange(0, Q.shape[0] * k + 1, k)), shape=Q.shape)


def test_transform_reads_neighbours_from_distances_to_the_fitted_rows():
    X = gaussian_blobs(300, 6, 3, seed=6)
    fit, new = X[:240], X[240:]
    # Enough epochs for the fitted clusters to settle, so that where new rows
    # land says something about the placement (after 40 the median distance
    # to their neighbours' mean was 8 to 10.5% of the embedding's width,
    # after 200 about 5%, whatever the seed).
    m = ostrel.UMAP(n_neighbors=10, metric="precomputed", **{**FAST, "n_epochs": 200}).fit(cdist(fit, fit))
    # The fitted rows' duplicates go exactly where those rows are, dense or sparse.
    dup = cdist(fit[:20], fit)
    np.testing.assert_array_equal(m.transform(dup), m.embedding_[:20])
    np.testing.assert_array_equal(m.transform(nearest_stored(dup, 12)), m.embedding_[:20])
    # New rows: the neighbours are the exact ones; each row's place does not depend on its batch.
    Q = cdist(new, fit)
    idx, dist = query_neighbors(Q, 10, len(fit))
    ref_idx, ref_dist = brute(Q, 10, self_first=False)
    np.testing.assert_array_equal(idx, ref_idx)
    np.testing.assert_array_equal(dist, ref_dist)
    Y = m.transform(Q)
    assert Y.tobytes() == np.concatenate([m.transform(Q[:25]), m.transform(Q[25:])]).tobytes()
    # Sparse queries storing each row's 10 nearest give the same places as the dense ones.
    assert m.transform(nearest_stored(Q, 10)).tobytes() == Y.tobytes()
    # and each lands among its neighbours' places, like the Euclidean model's new rows.
    spread = np.linalg.norm(Y - m.embedding_[idx].mean(1), axis=1)
    assert np.median(spread) < 0.1 * np.ptp(m.embedding_, axis=0).max()


def asymmetric():
    D = cdist(np.arange(20.0)[:, None], np.arange(20.0)[:, None])
    D[3, 7] *= 1.01
    return D


def with_value(i, j, v):
    D = cdist(np.arange(20.0)[:, None], np.arange(20.0)[:, None])
    D[i, j] = v
    return D


def short_sparse():
    D = sparse.lil_matrix(cdist(np.arange(20.0)[:, None], np.arange(20.0)[:, None]))
    D[6, 9:] = 0  # row 6 keeps 8 stored distances to other rows (entries below 9)
    D = D.tocsr()
    D.eliminate_zeros()
    return D


def sparse_asymmetric():
    D = sparse.csr_matrix(cdist(np.arange(20.0)[:, None], np.arange(20.0)[:, None]))
    D[2, 5] = 9.0
    return D


@pytest.mark.parametrize("X, kw, message", [
    (asymmetric(), {}, "X must be symmetric: X[3, 7] = 4.04 but X[7, 3] = 4.0"),
    (with_value(4, 2, -1.0), {}, "finite, non-negative distances; X[4, 2] is negative (-1.0)"),
    (with_value(1, 2, np.nan), {}, "X[1, 2] is NaN or infinite"),
    (with_value(5, 5, 0.5), {}, "X's diagonal must be 0 (a row's distance to itself); X[5, 5] is 0.5"),
    (np.zeros((20, 19)), {}, "X must be a square distance matrix (n x n) for metric='precomputed', got shape (20, 19)"),
    (np.zeros(20), {}, "X must be a 2-D distance matrix"),
    (np.zeros((3, 3)), {}, "X has 3 rows, fewer than n_neighbors=10"),
    (short_sparse(), {}, "X stores 8 distance(s) to other rows in row 6, fewer than the 9 n_neighbors=10 needs"),
    (sparse_asymmetric(), {}, "X must be symmetric: X[2, 5] = 9.0 but X[5, 2] = 3.0"),
    (with_value(0, 0, 0.0), {"init": "pca"}, 'init="pca" needs the data'),
    (with_value(0, 0, 0.0), {"precomputed_knn": (np.zeros((20, 10), int), np.zeros((20, 10)))}, "not both"),
    (None, {}, 'metric="precomputed" needs X'),
    (np.full((20, 20), "a"), {}, "X must hold distances (numbers)"),
])
def test_bad_distance_matrices_are_refused(X, kw, message):
    with pytest.raises(ValueError) as e:
        ostrel.UMAP(n_neighbors=10, metric="precomputed", **FAST, **kw).fit(X)
    assert message in str(e.value)


@pytest.mark.parametrize("Q, message", [
    (np.zeros((3, 19)), "X has 19 features, but UMAP is expecting 20 features"),
    (np.full((3, 20), -2.0), "X[0, 0] is negative"),
    (sparse.csr_matrix(np.eye(3, 20)), "X stores 1 distance(s) to fitted rows in row 0, fewer than n_neighbors=10"),
])
def test_bad_query_distances_are_refused(Q, message):
    line = np.arange(20.0)[:, None]
    m = ostrel.UMAP(n_neighbors=10, metric="precomputed", **FAST).fit(cdist(line, line))
    with pytest.raises(ValueError) as e:
        m.transform(Q)
    assert message in str(e.value)
