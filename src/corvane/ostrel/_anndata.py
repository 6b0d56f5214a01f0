"""scanpy's neighbours and UMAP steps for AnnData objects: the same parameter
names, defaults and storage keys, computed with the native kernels."""

import functools
import inspect

import numpy as np

from ._common import warn

# Like scanpy: X with more columns than this is reduced by PCA before the
# neighbour search unless use_rep says otherwise.
N_PCS = 50

# The estimator's names of scanpy's umap parameters; calls written with them
# keep working.
_ESTIMATOR_NAMES = {"n_epochs": "maxiter", "learning_rate": "alpha", "repulsion_strength": "gamma",
                    "init": "init_pos"}
_KNN_TUNING = ("n_trees", "n_iters", "leaf_size", "knn_workers")
# The fuzzy graph's options, not scanpy's: they go to neighbors_anndata.
_GRAPH_OPTIONS = ("local_connectivity", "set_op_mix_ratio", "disconnection_distance")


def _sparse_or_dense(X):
    """X as an array, or as it is when sparse: the metric search reads its
    CSR rows, so it is never densified."""
    from scipy import sparse

    if X is None:
        raise ValueError("adata.X is None: give use_rep, an obsm key")
    return X if sparse.issparse(X) else np.asarray(X)


def _pca(X, n_comps):
    from sklearn.decomposition import PCA

    n_comps = min(n_comps, min(X.shape) - 1)
    Y = PCA(n_components=n_comps, svd_solver="arpack", random_state=0).fit_transform(X)
    return np.ascontiguousarray(Y, dtype=np.float32)


def _representation(adata, use_rep, n_pcs, allow_pca=True):
    """(matrix, new X_pca or None) by scanpy's rule: use_rep=None (or n_pcs=0
    for X) takes X when it has at most N_PCS columns, else obsm["X_pca"],
    computed by PCA when absent (or (None, None) when allow_pca is false);
    n_pcs keeps the first columns of an obsm matrix, and is ignored for X.
    An AnnData object without X (X is None) goes straight to X_pca."""
    if use_rep is None and n_pcs == 0:
        use_rep = "X"
    pca = None
    if use_rep is None:
        if adata.n_vars <= N_PCS and adata.X is not None:
            return _sparse_or_dense(adata.X), None
        if "X_pca" not in adata.obsm:
            if adata.X is None:
                raise ValueError("adata has neither X nor obsm['X_pca']: give use_rep, an obsm key")
            if not allow_pca:
                return None, None
            n_comps = N_PCS if n_pcs is None else n_pcs
            warn(f"X has {adata.n_vars} columns and obsm has no 'X_pca': using a PCA of X with "
                 f"{n_comps} components, stored as obsm['X_pca']; pass use_rep='X' to use X itself",
                 UserWarning)
            pca = _pca(adata.X, n_comps)
        use_rep = "X_pca"
    if use_rep in adata.obsm or pca is not None:
        rep = pca if pca is not None else np.asarray(adata.obsm[use_rep])
        if n_pcs is not None:
            if n_pcs > rep.shape[1]:
                raise ValueError(f"obsm[{use_rep!r}] has {rep.shape[1]} columns, fewer than n_pcs={n_pcs}")
            rep = rep[:, :n_pcs]
        return rep, pca
    if use_rep == "X":
        return _sparse_or_dense(adata.X), None
    raise ValueError(f"adata.obsm has no {use_rep!r}; compute it first "
                     f"(obsm holds: {', '.join(adata.obsm.keys()) or 'nothing'})")


def _obs_labels(adata, labels, target_metric):
    """The target of each cell: an obs column by name (a categorical one by
    its codes, so that a missing value is unknown), or the values given."""
    if isinstance(labels, str):
        if labels not in adata.obs:
            raise ValueError(f"labels: adata.obs has no column {labels!r}")
        column = adata.obs[labels]
        if target_metric == "categorical" and hasattr(column, "cat"):
            return column.cat.codes.to_numpy()
        return column.to_numpy()
    values = np.asarray(labels)
    if len(values) != adata.n_obs:
        raise ValueError(f"labels has {len(values)} values for {adata.n_obs} cells")
    return values


def _neighbor_keys(key_added):
    if key_added is None:
        return "neighbors", "connectivities", "distances"
    return key_added, f"{key_added}_connectivities", f"{key_added}_distances"


def _timed_by_caller(fn):
    """fn without its _phases keyword in the signature users see: the
    command times the steps with its own Phases through fn.timed, which
    takes it."""
    sig = inspect.signature(fn)

    @functools.wraps(fn)
    def public(*args, **kwargs):
        if "_phases" in kwargs:
            raise TypeError(f"{fn.__name__}() got an unexpected keyword argument '_phases'")
        return fn(*args, **kwargs)

    public.__signature__ = sig.replace(parameters=[p for p in sig.parameters.values() if p.name != "_phases"])
    public.timed = fn
    return public


def _check_scanpy_only(name, value, allowed):
    if value != allowed:
        raise ValueError(f"{name}={value!r} is not supported here; only {name}={allowed!r}")


@_timed_by_caller
def neighbors_anndata(adata, n_neighbors=15, n_pcs=None, *, use_rep=None, knn=True, method="umap",
                      metric="euclidean", metric_kwds=None, random_state=0, key_added=None, copy=False,
                      n_jobs=-1, n_trees=None, n_iters=None, leaf_size=None, knn_workers=None,
                      local_connectivity=1.0, set_op_mix_ratio=1.0, disconnection_distance=None, _phases=None):
    """Nearest neighbours and the fuzzy graph of the cells, as scanpy's
    pp.neighbors stores them.

    n_neighbors counts the cell itself. The data: use_rep (an obsm key or
    "X"); None takes X when it has at most 50 columns, else obsm["X_pca"]
    (computed by PCA of X, with a warning, when absent); n_pcs keeps that many
    of its columns; a sparse X taken with use_rep="X" is searched as it is,
    never densified. metric is any of METRICS (metric_kwds={"p": p} for
    "minkowski"), as in UMAP.
    Writes obsp["connectivities"] (the fuzzy graph, CSR float32),
    obsp["distances"] (CSR float64, as scanpy writes it; n_neighbors - 1 per row in order of
    distance, no diagonal) and
    uns["neighbors"] = {"connectivities_key", "distances_key", "params"};
    with key_added, obsp[key_added + "_connectivities"],
    obsp[key_added + "_distances"] and uns[key_added]. n_trees, n_iters,
    leaf_size tune the search; knn_workers=W gives it W logical workers
    (None: the forest by trees, which has none) and with them the result;
    n_jobs only bounds its OS threads. local_connectivity, set_op_mix_ratio and disconnection_distance
    shape the fuzzy graph as UMAP's do (they are not scanpy's; those not at
    their defaults are stored in the params). Returns the AnnData object when
    copy is true, else None.
    """
    from scipy import sparse
    from threadpoolctl import threadpool_limits

    from ._common import BLAS_THREADS, check_n_neighbors, resolve_n_jobs
    from ._graph import check_graph_options, fuzzy_graph
    from ._metrics import check_metric
    from ._neighbors import disconnection_threshold, nearest_neighbors
    from ._pipeline import Phases

    _check_scanpy_only("knn", knn, True)
    _check_scanpy_only("method", method, "umap")
    n_neighbors = check_n_neighbors(n_neighbors)
    check_metric(metric, metric_kwds)
    if n_pcs is not None and (isinstance(n_pcs, bool) or not isinstance(n_pcs, (int, np.integer)) or n_pcs < 0):
        raise ValueError(f"n_pcs must be a non-negative integer or None, got {n_pcs!r}")
    check_graph_options(local_connectivity, set_op_mix_ratio, disconnection_distance)
    n_threads = resolve_n_jobs(n_jobs)
    if copy:
        adata = adata.copy()
    # The command passes its own, so that its phases are the estimator's.
    phases = Phases(False) if _phases is None else _phases

    with threadpool_limits(limits=BLAS_THREADS):
        X, pca = _representation(adata, use_rep, n_pcs)
        idx, dist = phases.run("neighbors", nearest_neighbors, X, n_neighbors, metric, n_trees=n_trees,
                               n_iters=n_iters, leaf_size=leaf_size, random_state=random_state, n_jobs=n_threads,
                               knn_workers=knn_workers, metric_kwds=metric_kwds)
        graph = phases.run("graph", fuzzy_graph, idx, dist, local_connectivity=local_connectivity,
                           set_op_mix_ratio=set_op_mix_ratio,
                           disconnection_distance=disconnection_threshold(disconnection_distance, metric),
                           n_jobs=n_threads)
    n, k = idx.shape[0], n_neighbors - 1
    # Like scanpy: column 0 (the cell itself) left out, each row in order of
    # distance, zeros of duplicate cells kept, so that a reader can take the
    # k - 1 neighbours of a row in storage order.
    # float64, as scanpy stores it: readers written for scanpy's matrices expect that type.
    distances = sparse.csr_matrix((dist[:, 1:].astype(np.float64).ravel(), idx[:, 1:].ravel(),
                                   np.arange(0, n * k + 1, k)), shape=(n, n))
    del idx, dist

    key, conn_key, dist_key = _neighbor_keys(key_added)
    params = {"n_neighbors": n_neighbors, "method": method, "metric": metric}
    if metric_kwds:
        params["metric_kwds"] = dict(metric_kwds)
    if isinstance(random_state, (int, np.integer)):
        params["random_state"] = int(random_state)
    if use_rep is not None:
        params["use_rep"] = use_rep
    if n_pcs is not None:
        params["n_pcs"] = int(n_pcs)
    for name, value, default in (("local_connectivity", local_connectivity, 1.0),
                                 ("set_op_mix_ratio", set_op_mix_ratio, 1.0),
                                 ("disconnection_distance", disconnection_distance, None)):
        if value != default:
            params[name] = float(value)
    if pca is not None:
        adata.obsm["X_pca"] = pca
    adata.obsp[conn_key] = graph
    adata.obsp[dist_key] = distances
    adata.uns[key] = {"connectivities_key": conn_key, "distances_key": dist_key, "params": params}
    return adata if copy else None


def _stored_graph(adata, key, requested):
    """The fuzzy graph stored under uns[key], after checking that it was made
    with the neighbour parameters the caller gave (those not None)."""
    stored = adata.uns[key]
    try:
        params = stored.get("params", {})
        conn_key = stored["connectivities_key"]
    except (AttributeError, KeyError):
        raise ValueError(f"uns[{key!r}] is not a neighbours entry (no 'connectivities_key')") from None
    for name, value in requested.items():
        if value is not None and params.get(name) != value:
            raise ValueError(f"uns[{key!r}] holds neighbours with {name}={params.get(name)!r}, not {value!r}; "
                             f"call neighbors_anndata with {name}={value!r} first, or use another neighbors_key")
    if conn_key not in adata.obsp:
        raise ValueError(f"uns[{key!r}] names obsp[{conn_key!r}], which is missing")
    graph = adata.obsp[conn_key]
    if graph.shape != (adata.n_obs, adata.n_obs):
        raise ValueError(f"obsp[{conn_key!r}] has shape {graph.shape}, not {(adata.n_obs, adata.n_obs)}")
    return graph, params


def _check_no_repeats(M, what):
    """ValueError when a CSR row of M stores one column twice: a neighbour
    listed twice, whose edge would count twice."""
    if M.has_canonical_format:
        return
    S = M.copy()
    S.sort_indices()
    rows = np.repeat(np.arange(S.shape[0]), np.diff(S.indptr))
    twice = np.flatnonzero((S.indices[1:] == S.indices[:-1]) & (rows[1:] == rows[:-1]))
    if len(twice):
        at = twice[0]
        raise ValueError(f"{what} stores column {S.indices[at]} twice in row {rows[at]}: each neighbour must "
                         f"appear once in a row")


def _density_inputs(adata, key, graph):
    """The density terms' inputs from the graph and the distances matrix
    stored beside it under uns[key]."""
    from scipy import sparse

    from ._densmap import density_inputs_from

    dist_key = adata.uns[key].get("distances_key")
    if dist_key not in adata.obsp:
        raise ValueError(f"densmap needs the neighbours' distances: uns[{key!r}] names no distances matrix in obsp")
    D = sparse.csr_matrix(adata.obsp[dist_key])
    if D.shape != graph.shape:
        raise ValueError(f"obsp[{dist_key!r}] has shape {D.shape}, not {graph.shape}")
    _check_no_repeats(D, f"obsp[{dist_key!r}]")
    rows = np.repeat(np.arange(D.shape[0], dtype=np.int64), np.diff(D.indptr))
    return density_inputs_from(graph, rows, D.indices, D.data)


def _scanpy_names(values, estimator_params):
    """scanpy's maxiter, alpha, gamma, init_pos, taken from the estimator's
    names where those are given instead; and the search's tuning values."""
    defaults = {"maxiter": None, "alpha": 1.0, "gamma": 1.0, "init_pos": "spectral"}
    knn_tuning = {}
    for name, value in estimator_params.items():
        if name in _KNN_TUNING or name in _GRAPH_OPTIONS:
            knn_tuning[name] = value
            continue
        if name not in _ESTIMATOR_NAMES:
            raise TypeError(f"umap_anndata() got an unexpected keyword argument {name!r}")
        theirs = _ESTIMATOR_NAMES[name]
        given = values[theirs]
        if not (given is defaults[theirs] or isinstance(given, (str, int, float)) and given == defaults[theirs]):
            raise TypeError(f"umap_anndata() got both {theirs} and {name}, its other name")
        values[theirs] = value
    return values, knn_tuning


@_timed_by_caller
def umap_anndata(adata, *, min_dist=0.5, spread=1.0, n_components=2, maxiter=None, alpha=1.0, gamma=1.0,
                 negative_sample_rate=5, init_pos="spectral", random_state=0, a=None, b=None, method="umap",
                 key_added=None, neighbors_key=None, copy=False, n_jobs=-1, n_neighbors=None, use_rep=None,
                 n_pcs=None, metric=None, metric_kwds=None, reference=None, layout_workers=None, verbose=False,
                 densmap=False, dens_lambda=2.0, dens_frac=0.3, dens_var_shift=0.1,
                 labels=None, target_metric="categorical", target_weight=0.5, target_n_neighbors=-1,
                 _phases=None, **estimator_params):
    """UMAP of the cells, as scanpy's tl.umap computes and stores it.

    The graph is the one stored under uns[neighbors_key] (default
    "neighbors"); when there is none, neighbors_anndata computes it first
    (with n_neighbors, use_rep, n_pcs, metric, metric_kwds, random_state and
    n_jobs) and stores it under that key. Neighbour parameters given for a
    stored graph must match the ones it was made with.
    maxiter is the number of epochs (None: 500 up to 10,000 cells, 200
    above), alpha the initial learning rate, gamma the repulsion strength;
    init_pos is "spectral", "pca", "random", an obsm key or an array. The
    estimator's names (n_epochs, learning_rate, repulsion_strength, init) are
    accepted as well, and n_trees, n_iters, leaf_size, knn_workers for the
    search, and local_connectivity, set_op_mix_ratio, disconnection_distance
    for the graph. layout_workers fixes the layout's logical workers (None: from the
    sizes); n_jobs only bounds the OS threads. verbose prints the phases and
    the layout's progress on stderr, as the estimator's does. densmap,
    dens_lambda, dens_frac and dens_var_shift are the estimator's
    density-preserving layout; it takes the data distances from the stored
    neighbours' distances matrix.
    Writes obsm["X_umap"] and uns["umap"]["params"] = {"a", "b"} (and
    "random_state" unless 0); with key_added, obsm[key_added] and
    uns[key_added]. Returns the AnnData object when copy is true, else None.

    With labels (an obs column name, or one value per cell) the layout runs
    on the graph joined with them, as UMAP.fit(X, y) does: target_metric
    "categorical" (missing values and -1 mark unlabelled cells) or a numeric
    metric, target_weight, target_n_neighbors (-1: the neighbours'
    n_neighbors). The stored connectivities stay the data's own.

    With reference, a UMAP fitted on a reference data set (the same columns,
    e.g. the reference's PCA applied to these cells), the cells are placed
    into that fitted embedding instead (UMAP.transform): only the embedding
    and uns["umap"] (or key_added) are written, and the fitted model's
    parameters apply, so no layout or neighbour parameter may be given.
    """
    if reference is not None:
        given = {"min_dist": min_dist != 0.5, "spread": spread != 1.0, "n_components": n_components != 2,
                 "maxiter": maxiter is not None, "alpha": alpha != 1.0, "gamma": gamma != 1.0,
                 "negative_sample_rate": negative_sample_rate != 5,
                 "init_pos": not (isinstance(init_pos, str) and init_pos == "spectral"),
                 "random_state": random_state != 0, "a": a is not None, "b": b is not None,
                 "neighbors_key": neighbors_key is not None, "n_neighbors": n_neighbors is not None,
                 "metric": metric is not None, "metric_kwds": bool(metric_kwds),
                 "layout_workers": layout_workers is not None, "densmap": densmap is not False,
                 "dens_lambda": dens_lambda != 2.0, "dens_frac": dens_frac != 0.3,
                 "dens_var_shift": dens_var_shift != 0.1, "labels": labels is not None,
                 "target_metric": target_metric != "categorical", "target_weight": target_weight != 0.5,
                 "target_n_neighbors": target_n_neighbors != -1}
        given = [name for name, set_ in given.items() if set_] + list(estimator_params)
        if given:
            raise ValueError(f"with a reference the fitted model's parameters apply; got {', '.join(given)}")
        if copy:
            adata = adata.copy()
        X, _ = _representation(adata, use_rep, n_pcs, allow_pca=False)
        if X is None:
            raise ValueError("adata has no obsm['X_pca'] to map onto the reference: give use_rep")
        adata.obsm["X_umap" if key_added is None else key_added] = reference.transform(X)  # a sparse X as it is
        adata.uns["umap" if key_added is None else key_added] = {
            "params": {"a": float(reference.a_), "b": float(reference.b_), "mapped_onto_reference": True}}
        return adata if copy else None

    from threadpoolctl import threadpool_limits

    from ._common import BLAS_THREADS, SeedStreams, resolve_n_jobs, seed_streams
    from ._layout import default_n_epochs
    from ._pipeline import Phases, check_params, embed_graph, params

    values, knn_tuning = _scanpy_names(
        {"maxiter": maxiter, "alpha": alpha, "gamma": gamma, "init_pos": init_pos}, estimator_params)
    maxiter, alpha, gamma, init_pos = (values[k] for k in ("maxiter", "alpha", "gamma", "init_pos"))
    _check_scanpy_only("method", method, "umap")

    init = init_pos
    if isinstance(init_pos, str) and init_pos in adata.obsm:
        init = np.asarray(adata.obsm[init_pos])
    elif isinstance(init_pos, str) and init_pos == "paga":
        raise ValueError("init_pos='paga' is not supported here; pass the PAGA positions as an array")
    # The estimator's checks, before anything is computed or stored.
    layout_params = params(
        n_components=n_components, min_dist=min_dist, spread=spread, n_epochs=maxiter,
        init=init if isinstance(init, str) else "spectral", random_state=random_state, n_jobs=n_jobs,
        learning_rate=alpha, repulsion_strength=gamma, negative_sample_rate=negative_sample_rate, a=a, b=b,
        layout_workers=layout_workers, verbose=verbose, densmap=densmap, dens_lambda=dens_lambda,
        dens_frac=dens_frac, dens_var_shift=dens_var_shift, target_metric=target_metric,
        target_n_neighbors=target_n_neighbors, target_weight=target_weight)
    try:
        check_params(layout_params)
    except ValueError as e:
        msg = str(e)
        for ours, theirs in _ESTIMATOR_NAMES.items():
            if msg.startswith(ours + " "):
                msg = theirs + msg[len(ours):]
        raise ValueError(msg) from None
    y = None
    if labels is not None:
        from ._supervised import prepare_target

        y = prepare_target(_obs_labels(adata, labels, target_metric), adata.n_obs, target_metric)
    seeds = SeedStreams(seed_streams(random_state))
    n_threads = resolve_n_jobs(n_jobs)
    if not isinstance(init, str):
        init = np.asarray(init)
        if init.shape != (adata.n_obs, n_components):
            raise ValueError(f"init_pos array must have shape {(adata.n_obs, n_components)}, got {init.shape}")

    key = "neighbors" if neighbors_key is None else neighbors_key
    requested = {"n_neighbors": n_neighbors, "use_rep": use_rep, "n_pcs": n_pcs, "metric": metric}
    if key in adata.uns:
        graph, params = _stored_graph(adata, key, requested)
        if metric_kwds or knn_tuning:
            raise ValueError(f"uns[{key!r}] already holds neighbours: metric_kwds, n_trees, n_iters, "
                             "leaf_size, knn_workers and the graph options apply only when they are computed")
    else:
        params = None
    if copy:
        adata = adata.copy()
    if params is None:
        # An int seed gives the estimator's kNN stream; a generator is drawn from only once, above.
        knn_seed = random_state if isinstance(random_state, (int, np.integer)) else seeds
        neighbors_anndata(adata, 15 if n_neighbors is None else n_neighbors, n_pcs, use_rep=use_rep,
                          metric="euclidean" if metric is None else metric, metric_kwds=metric_kwds,
                          random_state=knn_seed, key_added=None if key == "neighbors" else key, n_jobs=n_threads,
                          **knn_tuning)
        graph, params = _stored_graph(adata, key, {})

    from scipy import sparse

    graph = sparse.csr_matrix(graph, dtype=np.float32)
    _check_no_repeats(graph, f"obsp[{adata.uns[key]['connectivities_key']!r}]")
    if graph.nnz and not (np.isfinite(graph.data).all() and graph.data.min() >= 0):
        raise ValueError(f"obsp[{adata.uns[key]['connectivities_key']!r}] must hold finite, non-negative weights")
    n = graph.shape[0]
    phases = Phases(verbose) if _phases is None else _phases
    # The radii in the data come from the data's own graph, before any labels join it.
    dens = phases.run("density", _density_inputs, adata, key, graph) if densmap else None
    if labels is not None:
        from ._supervised import supervised_graph

        k = params.get("n_neighbors", 15) if target_n_neighbors == -1 else target_n_neighbors
        graph = supervised_graph(graph, y, target_metric, k, target_weight)
    data = None
    if isinstance(init, str) and init != "random":
        # "pca", and the spectral step's fallback, take the data the graph was made from.
        try:
            data, _ = _representation(adata, params.get("use_rep"), params.get("n_pcs"), allow_pca=False)
        except ValueError:
            if init == "pca":
                raise
        if init == "pca" and data is None:
            raise ValueError("init_pos='pca' needs the data of the neighbours: obsm['X_pca'] is missing")
    n_epochs = default_n_epochs(n) if maxiter is None else int(maxiter)
    layout_params.init = init  # an array or obsm entry as well, once checked
    with threadpool_limits(limits=BLAS_THREADS):
        a, b, embedding, _ = embed_graph(layout_params, graph, data, seeds, n_threads, n_epochs, phases, dens=dens)

    umap_params = {"a": float(a), "b": float(b)}
    if densmap:
        umap_params.update(densmap=True, dens_lambda=float(dens_lambda), dens_frac=float(dens_frac),
                           dens_var_shift=float(dens_var_shift))
    if isinstance(random_state, (int, np.integer)) and random_state != 0:
        umap_params["random_state"] = int(random_state)
    if labels is not None:
        umap_params.update(target_metric=target_metric, target_weight=float(target_weight))
        if isinstance(labels, str):
            umap_params["labels"] = labels
    adata.obsm["X_umap" if key_added is None else key_added] = embedding
    adata.uns["umap" if key_added is None else key_added] = {"params": umap_params}
    return adata if copy else None
