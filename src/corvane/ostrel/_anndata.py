"""UMAP of an AnnData object, stored where single-cell tools look for it."""

import numpy as np


def umap_anndata(adata, use_rep="X_pca", *, copy=False, reference=None, **params):
    """Embed ``adata.obsm[use_rep]`` (or ``adata.X`` for use_rep="X").

    Stores obsm["X_umap"], obsp["connectivities"] (the fuzzy graph),
    obsp["distances"] (each point's neighbour distances, itself left out) and
    the parameters in uns["neighbors"] and uns["umap"]. params go to UMAP.
    Returns the AnnData object when copy is true, else None.

    With reference, a UMAP fitted on a reference data set (the same use_rep
    columns, e.g. the reference's PCA applied to this data), the cells are
    placed into that fitted embedding instead (UMAP.transform): only
    obsm["X_umap"] and uns["umap"] are written, and params must be empty.
    """
    from scipy import sparse

    from ._umap import UMAP

    if copy:
        adata = adata.copy()
    if use_rep == "X":
        X = adata.X
        if sparse.issparse(X):
            X = X.toarray()
    elif use_rep in adata.obsm:
        X = adata.obsm[use_rep]
    else:
        raise ValueError(f"adata.obsm has no {use_rep!r}; available: {', '.join(adata.obsm.keys()) or 'none'}")
    if reference is not None:
        if params:
            raise ValueError(f"with a reference the fitted model's parameters apply; got {', '.join(params)}")
        adata.obsm["X_umap"] = reference.transform(np.asarray(X))
        adata.uns["umap"] = {"params": {"a": reference.a_, "b": reference.b_, "use_rep": use_rep,
                                        "mapped_onto_reference": True}}
        return adata if copy else None
    model = UMAP(**params).fit(np.asarray(X))
    n = model.embedding_.shape[0]
    idx, dist = model.knn_indices_, model.knn_dists_
    K = idx.shape[1]
    rows = np.repeat(np.arange(n, dtype=np.int32), K - 1)
    distances = sparse.csr_matrix((dist[:, 1:].ravel(), (rows, idx[:, 1:].ravel())), shape=(n, n))

    adata.obsm["X_umap"] = model.embedding_
    adata.obsp["connectivities"] = model.graph_
    adata.obsp["distances"] = distances
    neighbor_params = {"n_neighbors": int(K), "method": "umap", "metric": model.metric, "use_rep": use_rep}
    umap_params = {"a": model.a_, "b": model.b_, "min_dist": float(model.min_dist),
                   "spread": float(model.spread), "n_epochs": int(model.n_epochs_)}
    if isinstance(model.random_state, (int, np.integer)):
        neighbor_params["random_state"] = int(model.random_state)
        umap_params["random_state"] = int(model.random_state)
    adata.uns["neighbors"] = {
        "connectivities_key": "connectivities",
        "distances_key": "distances",
        "params": neighbor_params,
    }
    adata.uns["umap"] = {"params": umap_params}
    return adata if copy else None
