"""neighbors_anndata and umap_anndata on the pbmc68k reduced cells: scanpy's
keys, formats and uns entries, its choice of representation, and reuse of a
stored graph. References: exact distances by brute force, and the pipeline
functions and estimator run on the same matrix."""

import os

import numpy as np
import pytest
from scipy import sparse
from scipy.spatial.distance import cdist

import corvane.ostrel as ostrel
from corvane.ostrel import _graph, _neighbors

anndata = pytest.importorskip("anndata")

PBMC = os.path.join(os.path.dirname(__file__), "..", "..", "shared", "data", "pbmc68k-reduced")
FAST = {"random_state": 0, "n_jobs": 2}


@pytest.fixture(scope="module")
def pbmc():
    path = os.path.join(PBMC, "X_pca.npy")
    if not os.path.exists(path):
        pytest.skip("pbmc68k reduced data not found")
    return np.load(path), np.load(os.path.join(PBMC, "bulk_labels.npy"))


@pytest.fixture(scope="module")
def pbmc_expression():
    """The 700 x 765 expression matrix, read from the zarr zip, or None."""
    try:
        import zarr

        store = zarr.storage.ZipStore(os.path.join(PBMC, "pbmc68k_reduced.zarr.zip"), mode="r")
        return np.asarray(zarr.open_array(store, path="X", mode="r")[:], dtype=np.float32)
    except Exception:
        return None


def cells(X_pca, labels, X=None):
    obs = {"bulk_labels": labels.astype(str)}
    return anndata.AnnData(X=X, obsm={"X_pca": X_pca}, obs=obs) if X is not None else \
        anndata.AnnData(obsm={"X_pca": X_pca}, obs=obs)


def graph_of(X, K, metric="euclidean"):
    return ostrel.fuzzy_graph(*ostrel.nearest_neighbors(X, K, metric, **FAST))


def same_sparse(a, b):
    return a.shape == b.shape and (a != b).nnz == 0


@pytest.mark.parametrize("key_added, metric", [(None, "euclidean"), ("pbmc", "correlation")])
def test_neighbors_are_stored_as_scanpy_stores_them(pbmc, tmp_path, key_added, metric):
    X, labels = pbmc
    adata = cells(X, labels)
    ostrel.neighbors_anndata(adata, metric=metric, key_added=key_added, **FAST)
    key, ck, dk = ("neighbors", "connectivities", "distances") if key_added is None else \
        (key_added, f"{key_added}_connectivities", f"{key_added}_distances")
    assert adata.uns[key] == {"connectivities_key": ck, "distances_key": dk,
                              "params": {"n_neighbors": 15, "method": "umap", "metric": metric, "random_state": 0}}
    assert set(adata.obsp.keys()) == {ck, dk} and set(adata.obsm.keys()) == {"X_pca"}

    conn, dist = adata.obsp[ck], adata.obsp[dk]
    # The graph float32, the distances float64 as scanpy writes them.
    for m, dtype in ((conn, np.float32), (dist, np.float64)):
        assert sparse.issparse(m) and m.format == "csr" and m.dtype == dtype and m.shape == (700, 700)
    assert same_sparse(conn, graph_of(X, 15, metric))
    # Distances: 14 per row in ascending order, never the cell itself, each the true distance.
    assert (np.diff(dist.indptr) == 14).all() and (np.diff(dist.data.reshape(700, 14), axis=1) >= 0).all()
    rows = np.repeat(np.arange(700), 14)
    assert (dist.indices != rows).all()
    Z = X.astype(np.float64)
    if metric == "correlation":
        Z = Z - Z.mean(1, keepdims=True)
        Z /= np.linalg.norm(Z, axis=1, keepdims=True)
        true = 1.0 - (Z[rows] * Z[dist.indices]).sum(1)
        full = 1.0 - np.corrcoef(X.astype(np.float64))
    else:
        true = np.linalg.norm(Z[rows] - Z[dist.indices], axis=1)
        full = cdist(Z, Z)
    np.testing.assert_allclose(dist.data, true, rtol=1e-4, atol=1e-5)
    np.fill_diagonal(full, np.inf)
    exact = np.argsort(full, axis=1)[:, :14]
    recall = np.mean([len(set(dist.indices[14 * i : 14 * i + 14]) & set(exact[i])) / 14 for i in range(700)])
    assert recall >= 0.95

    adata.write_h5ad(tmp_path / "n.h5ad")
    back = anndata.read_h5ad(tmp_path / "n.h5ad")
    assert back.uns[key]["params"]["metric"] == metric and same_sparse(back.obsp[ck], conn)


def test_use_rep_and_n_pcs_follow_scanpys_rule(pbmc):
    X_pca, labels = pbmc
    wide = np.hstack([X_pca, X_pca[:, :20] * 0.5])  # 70 columns: more than 50
    other = X_pca[:, ::-1].copy()
    cases = [  # (X, use_rep, n_pcs, the matrix scanpy would use)
        (X_pca[:, :20], None, None, X_pca[:, :20]),  # few columns: X itself
        (X_pca[:, :20], None, 5, X_pca[:, :20]),  # n_pcs does not cut X
        (wide, None, None, X_pca),  # many columns: X_pca
        (wide, None, 10, X_pca[:, :10]),
        (wide, None, 0, wide),  # n_pcs=0 means X
        (wide, "X", None, wide),
        (wide, "other", 7, other[:, :7]),
        (None, None, None, X_pca),  # no X at all: X_pca
    ]
    for X, use_rep, n_pcs, want in cases:
        adata = cells(X_pca, labels, X)
        adata.obsm["other"] = other
        ostrel.neighbors_anndata(adata, 10, n_pcs, use_rep=use_rep, **FAST)
        assert same_sparse(adata.obsp["connectivities"], graph_of(want, 10)), (use_rep, n_pcs)
        params, given = adata.uns["neighbors"]["params"], {"use_rep": use_rep, "n_pcs": n_pcs}
        assert {k: params[k] for k in given if k in params} == {k: v for k, v in given.items() if v is not None}

    adata = cells(X_pca, labels, wide)
    for kwargs, match in [({"use_rep": "X_umap"}, "no 'X_umap'"), ({"n_pcs": 51}, "fewer than n_pcs=51"),
                          ({"metric": "mahalanobis"}, "metric must be"), ({"method": "gauss"}, "method='gauss'"),
                          ({"knn": False}, "knn=False"), ({"metric_kwds": {"p": 3}}, "no parameters")]:
        with pytest.raises(ValueError, match=match):
            ostrel.neighbors_anndata(adata, **kwargs, **FAST)
        assert not adata.obsp.keys() and "neighbors" not in adata.uns


def test_many_genes_without_x_pca_are_reduced_by_pca_first(pbmc, pbmc_expression):
    if pbmc_expression is None:
        pytest.skip("the expression matrix of the zarr zip cannot be read here")
    _, labels = pbmc
    adata = anndata.AnnData(X=pbmc_expression, obs={"bulk_labels": labels.astype(str)})
    with pytest.warns(UserWarning, match="PCA of X with 50 components"):
        ostrel.neighbors_anndata(adata, **FAST)
    pcs = adata.obsm["X_pca"]
    assert pcs.shape == (700, 50) and pcs.dtype == np.float32
    # The leading principal components of the centred matrix, up to sign.
    centred = pbmc_expression.astype(np.float64) - pbmc_expression.mean(0)
    u, s, _ = np.linalg.svd(centred, full_matrices=False)
    cos = np.abs((u[:, :10] * s[:10] * pcs[:, :10]).sum(0)) / (s[:10] * np.linalg.norm(pcs[:, :10], axis=0))
    assert cos.min() > 0.999
    assert same_sparse(adata.obsp["connectivities"], graph_of(pcs, 15))


def test_umap_has_scanpys_defaults_and_keys(pbmc):
    X, labels = pbmc
    adata = cells(X, labels)
    ostrel.neighbors_anndata(adata, 12, **FAST)
    ostrel.umap_anndata(adata, maxiter=60, n_jobs=2)
    a, b = ostrel.find_ab_params(1.0, 0.5)
    assert adata.uns["umap"] == {"params": {"a": a, "b": b}}  # random_state 0 is not recorded
    Y = adata.obsm["X_umap"]
    assert Y.shape == (700, 2) and Y.dtype == np.float32
    ref = ostrel.UMAP(n_neighbors=12, min_dist=0.5, n_epochs=60, precomputed_knn=ostrel.nearest_neighbors(X, 12, **FAST),
                      **FAST).fit(X)
    assert Y.tobytes() == ref.embedding_.tobytes()

    adata.obsm["start"] = X[:, :2]
    ostrel.umap_anndata(adata, maxiter=60, n_jobs=2, random_state=3, key_added="umap3", alpha=0.5, gamma=2.0,
                        init_pos="start")
    assert adata.uns["umap3"]["params"]["random_state"] == 3
    assert adata.obsm["X_umap"].tobytes() == Y.tobytes()  # left alone
    ref = ostrel.UMAP(n_neighbors=12, min_dist=0.5, n_epochs=60, random_state=3, learning_rate=0.5,
                      repulsion_strength=2.0, init=X[:, :2], n_jobs=2,
                      precomputed_knn=ostrel.nearest_neighbors(X, 12, **FAST)).fit(X)
    assert adata.obsm["umap3"].tobytes() == ref.embedding_.tobytes()


def test_stored_graph_is_reused_not_recomputed(pbmc, monkeypatch):
    X, labels = pbmc
    adata = cells(X, labels)
    ostrel.neighbors_anndata(adata, 8, key_added="nb", **FAST)
    stored = adata.obsp["nb_connectivities"].copy()

    def refuse(*args, **kwargs):
        raise AssertionError("neighbours recomputed")

    with monkeypatch.context() as m:
        m.setattr(_neighbors, "nearest_neighbors", refuse)
        m.setattr(_graph, "fuzzy_graph", refuse)
        out = ostrel.umap_anndata(adata, neighbors_key="nb", key_added="emb", maxiter=40, n_jobs=2, copy=True)
    assert "emb" not in adata.obsm and set(out.obsm.keys()) == {"X_pca", "emb"}
    assert same_sparse(out.obsp["nb_connectivities"], stored) and "connectivities" not in out.obsp
    ref = ostrel.UMAP(n_neighbors=8, min_dist=0.5, n_epochs=40, precomputed_knn=ostrel.nearest_neighbors(X, 8, **FAST),
                      **FAST).fit(X)
    assert out.obsm["emb"].tobytes() == ref.embedding_.tobytes()

    with pytest.raises(ValueError, match="n_neighbors=8, not 15"):
        ostrel.umap_anndata(adata, neighbors_key="nb", n_neighbors=15, maxiter=40, n_jobs=2)
    # No graph under the key: computed with the given parameters and stored there.
    ostrel.umap_anndata(adata, neighbors_key="fresh", n_neighbors=10, metric="cosine", maxiter=40, n_jobs=2)
    assert adata.uns["fresh"]["params"] == {"n_neighbors": 10, "method": "umap", "metric": "cosine",
                                            "random_state": 0}
    assert same_sparse(adata.obsp["fresh_connectivities"], graph_of(X, 10, "cosine"))
    assert adata.uns["fresh"]["distances_key"] == "fresh_distances" and "X_umap" in adata.obsm


def test_labels_from_an_obs_column_are_the_estimators_labels(pbmc):
    import pandas as pd

    X, labels = pbmc
    adata = cells(X, labels)
    names = adata.obs["bulk_labels"].to_numpy().astype(object)
    names[::4] = None  # unlabelled cells
    adata.obs["part"] = pd.Categorical(names)
    ostrel.neighbors_anndata(adata, 12, **FAST)
    stored = adata.obsp["connectivities"].copy()
    ostrel.umap_anndata(adata, maxiter=60, n_jobs=2, labels="part", target_weight=0.8)
    y = labels.copy()
    y[::4] = -1
    ref = ostrel.UMAP(n_neighbors=12, min_dist=0.5, n_epochs=60, target_weight=0.8,
                      precomputed_knn=ostrel.nearest_neighbors(X, 12, **FAST), **FAST).fit(X, y)
    assert adata.obsm["X_umap"].tobytes() == ref.embedding_.tobytes()
    assert same_sparse(adata.obsp["connectivities"], stored)  # the data's own graph stays stored
    params = adata.uns["umap"]["params"]
    assert params["labels"] == "part" and params["target_weight"] == 0.8

    # A numeric column with a numeric metric, as values given directly.
    ostrel.umap_anndata(adata, maxiter=60, n_jobs=2, labels=X[:, 0], target_metric="l2", key_added="by_pc1")
    ref = ostrel.UMAP(n_neighbors=12, min_dist=0.5, n_epochs=60, target_metric="l2",
                      precomputed_knn=ostrel.nearest_neighbors(X, 12, **FAST), **FAST).fit(X, X[:, 0])
    assert adata.obsm["by_pc1"].tobytes() == ref.embedding_.tobytes()


def test_bad_umap_arguments_write_nothing(pbmc):
    X, labels = pbmc
    adata = cells(X, labels)
    cases = [
        ({"alpha": -1.0}, ValueError, r"alpha must lie in \(0, 1000\]"),
        ({"maxiter": 0}, ValueError, "maxiter must be"),
        ({"min_dist": 2.0}, ValueError, "min_dist"),
        ({"init_pos": "paga"}, ValueError, "paga"),
        ({"init_pos": np.zeros((5, 2))}, ValueError, "shape"),
        ({"method": "rapids"}, ValueError, "method='rapids'"),
        ({"n_neighbors": 1}, ValueError, "at least 2"),
        ({"maxiter": 10, "n_epochs": 20}, TypeError, "both maxiter and n_epochs"),
        ({"spreadd": 1.0}, TypeError, "unexpected keyword argument 'spreadd'"),
        ({"labels": "cell_type"}, ValueError, "adata.obs has no column 'cell_type'"),
        ({"labels": np.zeros(5)}, ValueError, "labels has 5 values for 700 cells"),
        ({"labels": "bulk_labels", "target_weight": 2}, ValueError, "target_weight must be"),
        ({"labels": "bulk_labels", "target_metric": "l2"}, ValueError, "y must hold numbers"),
    ]
    for kwargs, error, match in cases:
        with pytest.raises(error, match=match):
            ostrel.umap_anndata(adata, n_jobs=2, **kwargs)
        assert not adata.obsp.keys() and not adata.uns.keys() and set(adata.obsm.keys()) == {"X_pca"}


@pytest.mark.parametrize("given", [{"densmap": True}, {"dens_lambda": 1.0}, {"dens_frac": 0.5},
                                   {"dens_var_shift": 0.2}, {"labels": "bulk_labels"}, {"target_metric": "l2"},
                                   {"target_weight": 0.9}, {"target_n_neighbors": 5}])
def test_a_reference_refuses_the_layouts_own_parameters(pbmc, given):
    X, labels = pbmc
    model = ostrel.UMAP(n_neighbors=10, n_epochs=20, **FAST).fit(X[:400])
    adata = cells(X[400:], labels[400:])
    with pytest.raises(ValueError, match=f"the fitted model's parameters apply; got {next(iter(given))}$"):
        ostrel.umap_anndata(adata, reference=model, **given)
    assert "X_umap" not in adata.obsm
