"""Every metric of the neighbour search, on dense and sparse rows, against
exact neighbours from SciPy's cdist (scikit-learn's haversine_distances, and
a NumPy formula for hellinger, which cdist lacks)."""

import tracemalloc

import numpy as np
import pytest
from scipy import sparse
from scipy.spatial.distance import cdist
from sklearn.datasets import load_digits
from sklearn.metrics.pairwise import haversine_distances

from corvane.ostrel import UMAP
from corvane.ostrel._metrics import BINARY_METRICS, METRIC_NAMES, SPARSE_METRICS
from corvane.ostrel._neighbors import nearest_neighbors

N, D, K = 300, 12, 10
SCIPY_NAME = {"manhattan": "cityblock"}


def data_for(metric, seed=0):
    rng = np.random.default_rng(seed)
    if metric == "haversine":
        return np.c_[rng.uniform(-1.5, 1.5, N), rng.uniform(-3.1, 3.1, N)].astype(np.float32)
    if metric in BINARY_METRICS:
        X = (rng.random((N, D)) < 0.3).astype(np.float32)
        X[:3] = 0.0  # all-false rows: the 0/0 conventions
        return X
    # Clusters with a fifth of the entries 0 (sparse rows, canberra's 0/0 terms).
    X = rng.random((N, D)) + 3.0 * rng.integers(0, 5, (N, 1))
    X[rng.random((N, D)) < 0.2] = 0.0
    return X.astype(np.float32)


def reference(X, metric, p=3.0):
    A = np.asarray(X, np.float64)
    if metric == "haversine":
        return haversine_distances(A)
    if metric == "hellinger":
        S, s = np.sqrt(A), A.sum(1)
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.sqrt(np.maximum(0.0, 1.0 - (S @ S.T) / np.sqrt(np.outer(s, s))))
    if metric in BINARY_METRICS:
        with np.errstate(invalid="ignore", divide="ignore"):
            Dm = cdist(A != 0, A != 0, metric)
        # SciPy's 0/0 (all-false rows) is the search's 0.
        return np.nan_to_num(Dm, nan=0.0)
    if metric == "minkowski":
        return cdist(A, A, "minkowski", p=p)
    return cdist(A, A, SCIPY_NAME.get(metric, metric))


def check_against(X_search, D, metric, **kw):
    kwds = {"p": 3.0} if metric == "minkowski" else None
    idx, dist = nearest_neighbors(X_search, K + 1, metric, metric_kwds=kwds, n_trees=24, leaf_size=60,
                                  random_state=3, n_jobs=2, **kw)
    rows = np.arange(len(D))
    assert (idx[:, 0] == rows).all() and (dist[:, 0] == 0).all()
    assert (np.diff(dist, axis=1) >= 0).all()
    idx, dist = idx[:, 1:], dist[:, 1:]
    assert (idx != rows[:, None]).all()
    assert all(len(set(r)) == K for r in idx)
    # Returned pairs carry cdist's distances; recall counts ties with the k-th as found.
    true = D[rows[:, None], idx]
    np.testing.assert_allclose(dist, true, rtol=2e-6, atol=2e-6)
    np.fill_diagonal(D, np.inf)
    kth = np.sort(D, axis=1)[:, K - 1]
    recall = np.mean(true <= kth[:, None] * (1 + 1e-6) + 1e-7)
    assert recall >= 0.99, f"{metric}: recall {recall:.3f}"


@pytest.mark.parametrize("metric", METRIC_NAMES)
def test_dense_search_matches_cdist(metric):
    X = data_for(metric)
    check_against(X, reference(X, metric), metric)


@pytest.mark.parametrize("metric", SPARSE_METRICS)
def test_sparse_search_matches_cdist(metric):
    X = data_for(metric, seed=1)
    S = sparse.csr_matrix(X) if metric != "cosine" else sparse.csc_matrix(X)
    check_against(S, reference(X, metric), metric)


def test_sparse_rows_in_any_stored_form():
    """Unsorted column indices, duplicate entries and explicit zeros are the
    same rows as their canonical CSR."""
    X = data_for("manhattan", seed=2)
    C = sparse.csr_matrix(X)
    rng = np.random.default_rng(0)
    coo = C.tocoo()
    # Each entry split into two halves stored in a shuffled order, plus explicit zeros.
    order = rng.permutation(coo.nnz)
    rows = np.r_[coo.row[order], coo.row, [0, 5]]
    cols = np.r_[coo.col[order], coo.col, [1, 2]]
    vals = np.r_[coo.data[order] * 0.5, coo.data * 0.5, [0.0, 0.0]].astype(np.float32)
    messy = sparse.csr_matrix((vals, (rows, cols)), shape=X.shape)
    messy.has_canonical_format = False
    for metric in ("manhattan", "jaccard"):
        a = nearest_neighbors(C, 8, metric, random_state=1)
        b = nearest_neighbors(messy, 8, metric, random_state=1)
        np.testing.assert_array_equal(a[0], b[0])
        np.testing.assert_allclose(a[1], b[1], rtol=1e-6)


def test_minkowski_special_orders():
    X = data_for("manhattan")
    e_idx, e_dist = nearest_neighbors(X, 8, "manhattan", random_state=4)
    m_idx, m_dist = nearest_neighbors(X, 8, "minkowski", metric_kwds={"p": 1}, random_state=4)
    np.testing.assert_array_equal(e_idx, m_idx)
    np.testing.assert_array_equal(e_dist, m_dist)
    c = nearest_neighbors(X, 8, "chebyshev", random_state=4)
    m = nearest_neighbors(X, 8, "minkowski", metric_kwds={"p": np.inf}, random_state=4)
    np.testing.assert_array_equal(c[1], m[1])
    # p = 2 gives Euclidean values.
    idx, dist = nearest_neighbors(X, 8, "minkowski", metric_kwds={"p": 2.0}, random_state=4)
    np.testing.assert_allclose(dist, reference(X, "euclidean")[np.arange(N)[:, None], idx], rtol=1e-6)


@pytest.mark.parametrize("metric, as_sparse", [("manhattan", False), ("jaccard", False), ("canberra", True),
                                               ("cosine", True), ("haversine", False)])
def test_same_bytes_whatever_the_threads(metric, as_sparse):
    X = data_for(metric)
    if as_sparse:
        X = sparse.csr_matrix(X)
    runs = [nearest_neighbors(X, 10, metric, random_state=5, n_jobs=j, knn_workers=3) for j in (1, 2, 2, 4)]
    for idx, dist in runs[1:]:
        np.testing.assert_array_equal(idx, runs[0][0])
        np.testing.assert_array_equal(dist, runs[0][1])


@pytest.mark.parametrize("metric, as_sparse", [("manhattan", False), ("jaccard", False), ("canberra", True),
                                               ("cosine", True), ("haversine", False)])
def test_forest_by_trees_same_bytes_on_every_thread_count_and_level(metric, as_sparse, monkeypatch):
    from corvane.ostrel import _native_ostrel as native
    from corvane.ostrel._common import SIMD_LEVELS
    from corvane.ostrel._metrics import metric_neighbors

    X = data_for(metric, seed=3)
    if as_sparse:
        X = sparse.csr_matrix(X)
    kw = dict(n_trees=6, n_iters=4, leaf_size=12, seed=11, knn_workers=None)
    ref = metric_neighbors(X, K, metric, 2.0, n_threads=1, **kw)
    # the forest by trees, not the single worker's
    assert not np.array_equal(ref[0], metric_neighbors(X, K, metric, 2.0, n_threads=1, **{**kw, "knn_workers": 1})[0])
    for level in SIMD_LEVELS[: native.simd_levels()[1] + 1]:
        monkeypatch.setenv("OSTREL_SIMD", level)
        for n_threads in (1, 2, 3, 8, 15, 40):
            idx, dist = metric_neighbors(X, K, metric, 2.0, n_threads=n_threads, **kw)
            np.testing.assert_array_equal(idx, ref[0], err_msg=f"{level}, {n_threads} threads")
            np.testing.assert_array_equal(dist.view(np.uint32), ref[1].view(np.uint32))


REFUSALS = [
    (dict(metric="l7"), "metric must be one of"),
    (dict(metric="minkowski", metric_kwds={"p": 0.5}), "minkowski needs p >= 1"),
    (dict(metric="minkowski", metric_kwds={"p": "2"}), "minkowski needs p >= 1"),
    (dict(metric="minkowski", metric_kwds={"q": 2}), "minkowski takes only p"),
    (dict(metric="cosine", metric_kwds={"p": 2}), "takes no parameters"),
    (dict(metric="euclidean", metric_kwds=[("p", 2)]), "metric_kwds must be a dict"),
    (dict(metric="haversine"), "needs exactly 2 columns"),
    (dict(metric="hellinger", negative=True), "non-negative"),
    (dict(metric="manhattan", nan=True), "NaN"),
    (dict(metric="jaccard", nan=True, as_sparse=True), "NaN"),
    (dict(metric="haversine", as_sparse=True), "does not take sparse rows"),
]


@pytest.mark.parametrize("case, message", REFUSALS)
def test_refusals(case, message):
    case = dict(case)
    X = data_for("manhattan")[:, :3]
    if case.pop("negative", False):
        X[4, 1] = -1.0
    if case.pop("nan", False):
        X[7, 2] = np.nan
    if case.pop("as_sparse", False):
        X = sparse.csr_matrix(X)
    with pytest.raises(ValueError, match=message):
        nearest_neighbors(X, 5, random_state=0, **case)
    with pytest.raises(ValueError, match=message):
        UMAP(n_neighbors=5, n_epochs=5, random_state=0, **case).fit(X)


def test_sparse_fit_refuses_pca_init():
    X = sparse.csr_matrix(data_for("manhattan"))
    with pytest.raises(ValueError, match='init="pca" does not take sparse data'):
        UMAP(init="pca", n_epochs=5).fit(X)


def test_sparse_input_never_densified():
    """A 4000 x 30000 CSR matrix at 0.1% non-zero: a dense copy would take
    480 MB; the whole search may take a few times the sparse arrays."""
    S = sparse.random(4000, 30000, density=0.001, format="csr", dtype=np.float32, random_state=0)
    sparse_bytes = S.data.nbytes + S.indices.nbytes + S.indptr.nbytes
    for metric in ("cosine", "jaccard"):
        tracemalloc.start()
        nearest_neighbors(S, 10, metric, random_state=0, n_trees=2, n_iters=2)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        assert peak < 4 * sparse_bytes + 4000 * 10 * 8 * 4, f"{metric}: traced peak {peak} bytes"


@pytest.mark.parametrize("metric", METRIC_NAMES)
def test_umap_fits_digits_with_every_metric(metric):
    X = load_digits().data[:400]
    if metric == "haversine":
        X = X[:, :2] / 16.0
    kwds = {"p": 3} if metric == "minkowski" else None
    model = UMAP(metric=metric, metric_kwds=kwds, n_epochs=10, random_state=0).fit(X)
    assert model.embedding_.shape == (400, 2) and np.isfinite(model.embedding_).all()
    assert (model.knn_dists_[:, 1:] >= 0).all()


@pytest.mark.parametrize("metric, as_sparse", [("jaccard", False), ("manhattan", False), ("cosine", True),
                                               ("hamming", True)])
def test_memory_estimate_bounds_the_metric_search(metric, as_sparse):
    from corvane.ostrel import estimate_memory

    rng = np.random.default_rng(0)
    if as_sparse:
        X = sparse.random(3000, 2000, density=0.01, format="csc", dtype=np.float64, random_state=0)
    else:
        X = (rng.random((3000, 100)) < 0.2).astype(np.float64) * rng.random((3000, 100))
    UMAP(metric=metric, n_epochs=2, random_state=0).fit(X[:100])  # modules loaded on first use
    tracemalloc.start()
    try:
        UMAP(metric=metric, n_neighbors=15, n_epochs=5, random_state=0, n_jobs=2).fit(X)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    nnz = X.nnz / X.shape[0] if as_sparse else None
    assert peak <= estimate_memory(3000, X.shape[1], 15, n_jobs=2, metric=metric, nnz_per_row=nnz)


def test_command_line_reads_sparse_input_under_any_metric(tmp_path):
    """.npz and an .h5ad's sparse X (--use-rep X) give the estimator's bytes."""
    from corvane.ostrel._cli import main

    X = sparse.random(150, 400, density=0.05, format="csr", dtype=np.float32, random_state=1)
    sparse.save_npz(tmp_path / "x.npz", X)
    fast = ["--n-neighbors", "8", "--n-epochs", "20", "--seed", "3", "--threads", "2", "--quiet"]
    assert main(["embed", str(tmp_path / "x.npz"), "-o", str(tmp_path / "y.npy"), "--metric", "jaccard", *fast]) == 0
    want = UMAP(n_neighbors=8, n_epochs=20, random_state=3, n_jobs=2, metric="jaccard").fit_transform(X)
    assert np.load(tmp_path / "y.npy").tobytes() == want.tobytes()
    assert main(["embed", str(tmp_path / "x.npz"), "-o", str(tmp_path / "z.npy"), "--init", "pca", *fast]) == 2
    assert not (tmp_path / "z.npy").exists()

    anndata = pytest.importorskip("anndata")
    anndata.AnnData(X=X).write_h5ad(tmp_path / "x.h5ad")
    assert main(["embed", str(tmp_path / "x.h5ad"), "--use-rep", "X", "-o", str(tmp_path / "y.h5ad"),
                 "--metric", "minkowski", "--metric-p", "3", *fast]) == 0
    out = anndata.read_h5ad(tmp_path / "y.h5ad")
    params = out.uns["neighbors"]["params"]
    assert params["metric"] == "minkowski" and params["metric_kwds"]["p"] == 3.0
    exact = cdist(X.toarray(), X.toarray(), "minkowski", p=3)
    d = out.obsp["distances"].tocoo()
    np.testing.assert_allclose(d.data, exact[d.row, d.col], rtol=1e-5)
