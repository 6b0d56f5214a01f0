"""The UMAP estimator: the pipeline steps behind scikit-learn's interface."""

import numpy as np
from sklearn.base import BaseEstimator, ClassNamePrefixFeaturesOutMixin, TransformerMixin
from sklearn.utils.validation import check_is_fitted, validate_data

from . import _pipeline, _transform
from ._common import LAYOUT_STREAM, check_data, resolve_n_jobs
from ._metrics import EUCLIDEAN_ENGINE, check_sparse, is_sparse
from ._neighbors import check_precomputed_knn, searched_rows


class TransformNotSupported(NotImplementedError, ValueError):
    """transform cannot place rows of this model (its metric, or sparse
    rows); a ValueError too, as scikit-learn's checks expect of refused input."""


class UMAP(ClassNamePrefixFeaturesOutMixin, TransformerMixin, BaseEstimator):
    """Uniform Manifold Approximation and Projection on the native kernels.

    The same random_state (an int), knn_workers and layout_workers give a
    bit-identical embedding on any machine (x86-64 or aarch64, any C
    library or compiler) with the same NumPy and SciPy versions,
    whatever n_jobs is: knn_workers (W) and layout_workers (T) are the
    logical partitions of the kNN search and the layout, fixed by the sizes
    of the data when None (default_knn_workers, default_layout_workers),
    never by the machine. n_jobs only bounds the OS threads that run them,
    at most 4096 (None or -1: every processor this process may run on, -2
    all but one, as in joblib); small layouts run on one thread whatever
    n_jobs says. The layout also depends on the environment variable
    TROVAK_UMAP_SUBSTEPS when it is set.

    metric is any of corvane.ostrel._metrics.METRIC_NAMES (SciPy's names and
    meanings, and hellinger and haversine; metric_kwds={"p": p} for
    minkowski). X may be a SciPy CSR or CSC matrix under every metric but
    haversine: it is searched as it is, never densified; init="pca" is then
    refused. transform supports "euclidean", "cosine" and "correlation" on
    dense data; otherwise it raises NotImplementedError naming the metric.

    Parameters beyond the usual UMAP ones: n_trees, n_iters, leaf_size tune the
    approximate neighbour search (None: chosen from the number of rows);
    precomputed_knn=(indices, distances) skips the search (rows ascending, each
    point itself in column 0); verbose prints each phase's time on stderr and
    the layout's progress: a bar redrawn in place when stderr is a terminal,
    else a line per tenth of the epochs (verbose="bar": the bar anyway).
    Ctrl-C stops the layout within about a second with KeyboardInterrupt.

    After fit: embedding_ (n x n_components float32), graph_ (fuzzy graph,
    CSR), knn_indices_ and knn_dists_ (n x n_neighbors, column 0 the point
    itself), a_ and b_, n_epochs_, n_threads_ (the most OS threads),
    knn_workers_ and layout_workers_ (the logical counts used), timings_ (seconds per phase),
    n_features_in_ (and feature_names_in_ when X is a DataFrame with string
    column names).

    transform(X) places new rows into the fitted embedding: their nearest
    fitted rows by a search over the fitted neighbour graph, their membership
    strengths smoothed as the fitted graph's rows are, a start at the weighted
    mean of their neighbours' positions and n_epochs_ // 3 epochs of layout
    with the fitted embedding held fixed. A row equal to a fitted row is placed
    exactly on it. Each row's position depends only on that row (not on the
    rest of the batch) and on random_state.
    """

    def __init__(
        self,
        n_neighbors=15,
        n_components=2,
        metric="euclidean",
        metric_kwds=None,
        min_dist=0.1,
        spread=1.0,
        n_epochs=None,
        init="spectral",
        random_state=None,
        n_jobs=-1,
        learning_rate=1.0,
        repulsion_strength=1.0,
        negative_sample_rate=5,
        a=None,
        b=None,
        n_trees=None,
        n_iters=None,
        leaf_size=None,
        precomputed_knn=None,
        verbose=False,
        knn_workers=None,
        layout_workers=None,
    ):
        self.n_neighbors = n_neighbors
        self.n_components = n_components
        self.metric = metric
        self.metric_kwds = metric_kwds
        self.min_dist = min_dist
        self.spread = spread
        self.n_epochs = n_epochs
        self.init = init
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.learning_rate = learning_rate
        self.repulsion_strength = repulsion_strength
        self.negative_sample_rate = negative_sample_rate
        self.a = a
        self.b = b
        self.n_trees = n_trees
        self.n_iters = n_iters
        self.leaf_size = leaf_size
        self.precomputed_knn = precomputed_knn
        self.verbose = verbose
        self.knn_workers = knn_workers
        self.layout_workers = layout_workers

    def _check_params(self):
        _pipeline.check_params(self)

    def fit(self, X, y=None):
        """Embed X (n x d; may be None when precomputed_knn is given).

        y is not used: this UMAP is unsupervised. It is accepted, and ignored,
        so that the estimator fits into scikit-learn pipelines."""
        self._check_params()
        K = int(self.n_neighbors)
        data = knn = None
        self._fit_data = None
        if X is not None:
            data = _check_input(X, K)
            validate_data(self, X, skip_check_array=True, reset=True)
        elif self.precomputed_knn is None:
            raise ValueError("X is None and no precomputed_knn was given")
        if self.precomputed_knn is not None:
            try:
                indices, distances = self.precomputed_knn
            except (TypeError, ValueError):
                raise ValueError("precomputed_knn must be a pair (indices, distances)") from None
            knn = check_precomputed_knn(indices, distances, K)
            if data is not None and data.shape[0] != knn[0].shape[0]:
                raise ValueError(f"X has {data.shape[0]} rows but precomputed_knn has {knn[0].shape[0]}")
        n = knn[0].shape[0] if knn is not None else data.shape[0]
        if data is not None and is_sparse(data) and isinstance(self.init, str) and self.init == "pca":
            raise ValueError('init="pca" does not take sparse data; use init="spectral" or "random"')
        if not isinstance(self.init, str):
            init = np.asarray(self.init)
            if init.shape != (n, self.n_components):
                raise ValueError(f"init array must have shape {(n, self.n_components)}, got {init.shape}")
        fitted = _pipeline.fit(self, data, knn)
        self.knn_indices_, self.knn_dists_ = fitted.knn
        self.graph_, self.a_, self.b_ = fitted.graph, fitted.a, fitted.b
        self.embedding_ = fitted.embedding
        self._transform_seed = fitted.seeds[LAYOUT_STREAM] ^ 0x5851F42D4C957F2D
        self._transform_refusal = None
        if data is not None and (is_sparse(data) or self.metric not in EUCLIDEAN_ENGINE):
            self._transform_refusal = (
                f"transform does not support metric={self.metric!r}"
                + (" on sparse data" if is_sparse(data) else "")
                + f"; it supports {', '.join(EUCLIDEAN_ENGINE)} on dense data")
        elif data is not None:
            # transform searches these rows; a later change to the caller's X must not move them.
            kept = searched_rows(data, self.metric)
            self._fit_data = kept.copy() if np.may_share_memory(kept, X) else kept
            self._transform_entries = _transform.entry_rows(self.graph_, self._transform_seed)
            self._transform_start = _transform.QueryStart(self._fit_data, self._transform_seed,
                                                          n_threads=fitted.n_threads)
        self.n_epochs_ = fitted.n_epochs
        self.n_threads_ = fitted.n_threads
        self.knn_workers_ = fitted.knn_workers
        self.layout_workers_ = fitted.layout_workers
        self.timings_ = fitted.timings
        return self

    def fit_transform(self, X, y=None):
        return self.fit(X, y).embedding_

    def transform(self, X):
        """Place the rows of X (m x d, the columns of the fitted data) into the
        fitted embedding; returns m x n_components float32."""
        check_is_fitted(self, "embedding_")
        if getattr(self, "_transform_refusal", None):
            raise TransformNotSupported(self._transform_refusal)
        if getattr(self, "_fit_data", None) is None:
            raise ValueError("transform needs the fitted data; this model was fitted on precomputed_knn alone")
        Q = _check_input(X)
        validate_data(self, X, skip_check_array=True, reset=False)
        if is_sparse(Q):
            raise TransformNotSupported("transform does not support sparse data; pass a dense array")
        Q = searched_rows(Q, self.metric)
        n_threads = resolve_n_jobs(self.n_jobs)
        data, graph = self._fit_data, self.graph_
        K = int(self.knn_indices_.shape[1])
        # Models pickled before per-query starts existed search from the shared entries alone.
        start = getattr(self, "_transform_start", None)
        keys = _transform.row_keys(Q)
        own = None if start is None else start.own_entries(Q, keys)
        idx, sqdist = _transform.query_neighbors(data, graph.indptr, graph.indices, Q, K, self._transform_entries,
                                                 own=own, forest=None if start is None else start.forest,
                                                 n_threads=n_threads)
        dist = _distances_from_squared(sqdist, self.metric)
        vals = _transform.query_graph(idx, dist)
        n_epochs = max(1, self.n_epochs_ // 3)
        Y = _transform.place(
            self.embedding_, idx, vals, keys, n_epochs, self.a_, self.b_,
            gamma=self.repulsion_strength, initial_alpha=self.learning_rate,
            negative_sample_rate=self.negative_sample_rate, seed=self._transform_seed, n_threads=n_threads,
        )
        # A row equal to a fitted row goes where that row is.
        same = sqdist[:, 0] == 0
        Y[same] = self.embedding_[idx[same, 0]]
        return Y

    @property
    def _n_features_out(self):
        return self.n_components

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        # The embedding is float32 whatever the input: float32 in, float32 out.
        tags.transformer_tags.preserves_dtype = ["float32"]
        # fit searches sparse rows as they are (transform refuses them).
        tags.input_tags.sparse = True
        return tags


def _check_input(X, n_neighbors=None):
    """X as check_data returns it, with scikit-learn's wording for the cases
    its estimator checks look for: complex or empty data, one dimension, too
    few samples. Object arrays of numbers are read as numbers."""
    A = X
    if is_sparse(X):
        A = check_sparse(X)
        if n_neighbors is not None and A.shape[0] < n_neighbors:
            raise ValueError(f"X has {A.shape[0]} sample(s), fewer than n_neighbors={n_neighbors}")
        return A
    if not (hasattr(X, "toarray") and hasattr(X, "nnz")):
        try:
            A = np.asarray(X)
        except Exception:
            return check_data(X, n_neighbors)
        if A.dtype.kind == "c":
            raise ValueError("Complex data not supported: X must hold real numbers")
        if A.dtype.kind == "O":
            try:
                A = A.astype(np.float64)
            except ValueError as e:
                raise ValueError(f"X must hold numbers: {e}") from None
        if A.ndim == 1:
            raise ValueError("X must be a 2-D array (rows x features), got 1 dimension(s). Reshape your data "
                             "with X.reshape(-1, 1) for one feature or X.reshape(1, -1) for one sample")
        if A.ndim == 2 and 0 in A.shape:
            which = "sample" if A.shape[0] == 0 else "feature"
            raise ValueError(f"X is empty: found 0 {which}(s) (shape={A.shape}) while a minimum of 1 is required.")
    A = check_data(A)
    if n_neighbors is not None and A.shape[0] < n_neighbors:
        raise ValueError(f"X has {A.shape[0]} sample(s), fewer than n_neighbors={n_neighbors}")
    return A


def _distances_from_squared(sqdist, metric):
    """The distance the fitted graph was built on, from squared Euclidean
    distances between searched rows."""
    if metric in ("cosine", "correlation"):
        return sqdist * np.float32(0.5)
    return np.sqrt(sqdist)
