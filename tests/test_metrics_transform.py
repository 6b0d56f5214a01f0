"""transform of models fitted under the metric search (every metric beyond
the Euclidean engine's, and sparse rows): the new rows' neighbours against
exact ones from SciPy's cdist, fitted rows placed on themselves, each row
independent of its batch and of n_jobs, pickling, and sparse rows never
densified."""

import pickle
import tracemalloc

import numpy as np
import pytest
from scipy import sparse
from test_metrics import data_for, reference

from corvane.ostrel import UMAP
from corvane.ostrel._metric_transform import transform_neighbors
from corvane.ostrel._umap import TransformNotSupported

K = 10
# (metric, sparse fit): the dense metrics of the metric search, and sparse rows.
CASES = [("manhattan", False), ("chebyshev", False), ("minkowski", False), ("canberra", False),
         ("braycurtis", False), ("hellinger", False), ("haversine", False), ("jaccard", False), ("hamming", False),
         ("euclidean", True), ("cosine", True), ("correlation", True), ("jaccard", True)]


def fitted_and_new(metric, as_sparse):
    """A model fitted on 300 rows and 100 new rows of the same kind."""
    X = data_for(metric, seed=0)
    new = data_for(metric, seed=7)[:100]
    if as_sparse:
        X, new = sparse.csr_matrix(X), sparse.csr_matrix(new)
    kwds = {"p": 3.0} if metric == "minkowski" else None
    model = UMAP(n_neighbors=K, metric=metric, metric_kwds=kwds, n_epochs=30, random_state=1, n_jobs=2).fit(X)
    return model, X, new


def exact_against(X, new, metric):
    dense_x = X.toarray() if sparse.issparse(X) else X
    dense_new = new.toarray() if sparse.issparse(new) else new
    both = np.vstack([dense_new, dense_x])
    return reference(both, metric)[: len(dense_new), len(dense_new):]


@pytest.mark.parametrize("metric, as_sparse", CASES)
def test_neighbours_of_new_rows_match_cdist(metric, as_sparse):
    model, X, new = fitted_and_new(metric, as_sparse)
    idx, dist, _, _ = transform_neighbors(model, model._fit_data, new, K, 2)
    D = exact_against(X, new, metric)
    rows = np.arange(len(D))[:, None]
    assert (np.diff(dist, axis=1) >= 0).all() and all(len(set(r)) == K for r in idx)
    true = D[rows, idx]
    np.testing.assert_allclose(dist, true, rtol=2e-6, atol=2e-6)
    kth = np.sort(D, axis=1)[:, K - 1]
    recall = np.mean(true <= kth[:, None] * (1 + 1e-6) + 1e-7)
    assert recall >= 0.95, f"{metric}: recall {recall:.3f}"


@pytest.mark.parametrize("metric, as_sparse", CASES)
def test_rows_land_alike_whatever_the_batch_threads_or_pickling(metric, as_sparse):
    model, X, new = fitted_and_new(metric, as_sparse)
    Y = model.transform(new)
    assert Y.shape == (100, 2) and Y.dtype == np.float32 and np.isfinite(Y).all()
    # Fitted rows go where they were fitted (rows with no other at distance 0:
    # a repeated row goes where its first copy was fitted).
    dense = X.toarray() if as_sparse else X
    alone = np.flatnonzero((reference(dense, metric) == 0).sum(1) == 1)[:12]
    assert model.transform(X[alone]).tobytes() == model.embedding_[alone].tobytes()
    # A row alone, or in another batch, lands where it landed in the first.
    assert model.transform(new[5:6]).tobytes() == Y[5:6].tobytes()
    assert model.transform(new[[9, 3, 5]]).tobytes() == Y[[9, 3, 5]].tobytes()
    model.n_jobs = 1
    assert model.transform(new).tobytes() == Y.tobytes()
    assert pickle.loads(pickle.dumps(model)).transform(new).tobytes() == Y.tobytes()


@pytest.mark.parametrize("metric, as_sparse", [("manhattan", False), ("cosine", True), ("jaccard", True)])
def test_new_rows_of_either_kind(metric, as_sparse):
    """A sparse fit takes dense rows and a dense fit sparse rows, with the
    same result as rows of its own kind."""
    model, X, new = fitted_and_new(metric, as_sparse)
    other = new.toarray() if as_sparse else sparse.csr_matrix(new)
    assert model.transform(other).tobytes() == model.transform(new).tobytes()
    if not as_sparse:  # CSC is read as CSR
        assert model.transform(sparse.csc_matrix(new)).tobytes() == model.transform(new).tobytes()


def test_euclidean_engine_takes_sparse_new_rows():
    X = data_for("manhattan")
    model = UMAP(n_neighbors=K, metric="cosine", n_epochs=30, random_state=1).fit(X)
    new = data_for("manhattan", seed=7)[:20]
    assert model.transform(sparse.csr_matrix(new)).tobytes() == model.transform(new).tobytes()


def test_fit_keeps_its_own_rows():
    """A later change to the caller's arrays does not move new rows."""
    X = sparse.csr_matrix(data_for("manhattan"))
    new = data_for("manhattan", seed=7)[:20]
    model = UMAP(n_neighbors=K, metric="manhattan", n_epochs=30, random_state=1).fit(X)
    Y = model.transform(new)
    X.data[:] = 0.0
    assert model.transform(new).tobytes() == Y.tobytes()
    D = data_for("canberra")
    model = UMAP(n_neighbors=K, metric="canberra", n_epochs=30, random_state=1).fit(D)
    Y = model.transform(new)
    D[:] = 0.0
    assert model.transform(new).tobytes() == Y.tobytes()


def test_refusals_of_new_rows():
    model, X, new = fitted_and_new("hellinger", False)
    bad = new.copy()
    bad[2, 3] = -1.0
    with pytest.raises(ValueError, match="non-negative"):
        model.transform(bad)
    with pytest.raises(ValueError, match="features"):
        model.transform(new[:, :5])
    model, X, new = fitted_and_new("cosine", True)
    with pytest.raises(ValueError, match="inverse_transform needs dense fitted data"):
        model.inverse_transform(model.embedding_[:3])


def test_models_pickled_before():
    """A dense fit kept its rows for inverse_transform only: it now
    transforms as a new model does. A sparse fit kept none: it refuses."""
    model, X, new = fitted_and_new("manhattan", False)
    want = model.transform(new)
    old = pickle.loads(pickle.dumps(model))
    old._inverse_rows, old._fit_data = old._fit_data, None
    old._transform_refusal = "transform does not support metric='manhattan'"
    del old._transform_entries, old._transform_start
    old = pickle.loads(pickle.dumps(old))
    assert old.transform(new).tobytes() == want.tobytes()
    np.testing.assert_array_equal(old.inverse_transform(old.embedding_[:2]), model.inverse_transform(model.embedding_[:2]))

    model, X, new = fitted_and_new("cosine", True)
    old = pickle.loads(pickle.dumps(model))
    old._fit_data = None
    old._transform_refusal = "transform does not support metric='cosine' on sparse data"
    with pytest.raises(TransformNotSupported, match="on sparse data.*fit it again"):
        old.transform(new)
    with pytest.raises(NotImplementedError):
        old.transform(new)


def test_sparse_transform_never_densified():
    """A fit on 4000 x 30000 CSR rows at 0.1% non-zero, then 1000 new rows:
    a dense copy of the new rows alone would take 120 MB."""
    S = sparse.random(5000, 30000, density=0.001, format="csr", dtype=np.float32, random_state=0)
    fit, new = S[:4000], S[4000:]
    sparse_bytes = S.data.nbytes + S.indices.nbytes + S.indptr.nbytes
    model = UMAP(n_neighbors=K, metric="cosine", n_epochs=5, random_state=0, n_jobs=2).fit(fit)
    model.transform(new[:5])  # modules loaded on first use
    tracemalloc.start()
    try:
        model.transform(new)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 4 * sparse_bytes + 1000 * K * 8 * 8, f"traced peak {peak} bytes"


def test_query_method_refuses_short_mixed_or_overlapping_buffers():
    from corvane.ostrel import _native_ostrel as native

    x = np.arange(20, dtype=np.float32).reshape(5, 4)
    ptr = np.array([0, 1, 2, 3, 4, 5], np.int64)
    graph = np.array([1, 2, 3, 4, 0], np.int32)
    entries = np.array([0, 3], np.int32)
    q = np.ones((3, 4), np.float32)
    q_ptr = np.array([0, 4, 8, 12], np.int64)
    q_cols = np.tile(np.arange(4, dtype=np.int32), 3)

    def call(x=x, xp=None, xi=None, q=q, qp=None, qi=None, own=None, n_own=0, oi=None, od=None, **kw):
        oi = np.full((3, 2), -7, np.int32) if oi is None else oi
        od = np.full((3, 2), -7, np.float32) if od is None else od
        args = dict(n=5, d=4, m=3, k=2, metric=2)
        args.update(kw)
        return native.knn_query_metric_f32(x, xp, xi, ptr, graph, entries, own, q, qp, qi, oi, od, args["n"],
                                           args["d"], 2, n_own, args["m"], args["k"], args["metric"], 1.0, 0.2, 2)

    oi, od = np.full((3, 2), -7, np.int32), np.full((3, 2), -7, np.float32)
    assert call(oi=oi, od=od) == 0 and oi[0, 0] == 0
    for kw, match in [(dict(n=0), "must be positive"), (dict(q=q[:2]), "q must be"),
                      (dict(qp=q_ptr, qi=q_cols, q=q.ravel()), "both dense or both CSR"),
                      (dict(xp=ptr, xi=graph, x=x.ravel(), qp=q_ptr, qi=q_cols[:5], q=q.ravel()), "q_indices must be"),
                      (dict(own=np.zeros(5, np.int32), n_own=2), "query_entries must be"),
                      (dict(own=np.zeros(6, np.int32), n_own=0), "n_query_entries must be"),
                      (dict(oi=x.ravel()[:6].view(np.int32)), "overlap the inputs")]:
        with pytest.raises(ValueError, match=match):
            call(**kw)
    # The kernel's own refusals come back as its status, nothing written.
    oi, od = np.full((3, 2), -7, np.int32), np.full((3, 2), -7, np.float32)
    assert call(metric=18, oi=oi, od=od) == -1 and (oi == -7).all() and (od == -7).all()


def test_anndata_cells_onto_a_sparse_reference():
    anndata = pytest.importorskip("anndata")
    from corvane.ostrel import umap_anndata

    model, X, new = fitted_and_new("cosine", True)
    cells = anndata.AnnData(X=new)
    umap_anndata(cells, reference=model, use_rep="X")
    assert cells.obsm["X_umap"].tobytes() == model.transform(new).tobytes()
