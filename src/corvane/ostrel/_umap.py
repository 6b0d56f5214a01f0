"""The UMAP estimator: the pipeline steps behind scikit-learn's interface."""


import numpy as np
from sklearn.base import BaseEstimator, ClassNamePrefixFeaturesOutMixin, TransformerMixin
from sklearn.utils.validation import check_is_fitted, validate_data

from . import _inverse, _metric_transform, _pipeline, _transform
from ._common import LAYOUT_STREAM, check_data, resolve_n_jobs, warn
from ._graph import query_strengths
from ._metrics import EUCLIDEAN_ENGINE, check_sparse, is_sparse
from ._neighbors import check_magnitude, check_precomputed_knn, disconnection_threshold, searched_rows
from ._precomputed import as_distance_matrix
from ._precomputed import query_neighbors as precomputed_query
from ._supervised import prepare_target


class TransformNotSupported(NotImplementedError, ValueError):
    """transform cannot place rows of this model: one pickled from a sparse
    fit before such fits kept their rows; a ValueError too, as scikit-learn's
    checks expect of refused input."""


class UMAP(ClassNamePrefixFeaturesOutMixin, TransformerMixin, BaseEstimator):
    """Uniform Manifold Approximation and Projection on the native kernels.

    The same random_state (an int), knn_workers and layout_workers give a
    bit-identical embedding on any machine (x86-64 or aarch64, any C
    library or compiler, any NumPy and SciPy versions),
    whatever n_jobs is: knn_workers (W) and layout_workers (T) are the
    logical partitions of the kNN search and the layout; when None the
    search's forest is built tree by tree, with no partition, and T comes
    from the sizes of the data (default_layout_workers), never from the
    machine. n_jobs only bounds the OS threads that run them,
    at most 4096 (None or -1: every processor this process may run on, -2
    all but one, as in joblib); small layouts run on one thread whatever
    n_jobs says. The layout also depends on the environment variable
    TROVAK_UMAP_SUBSTEPS when it is set.

    metric is any of corvane.ostrel._metrics.METRIC_NAMES (SciPy's names and
    meanings, and hellinger and haversine; metric_kwds={"p": p} for
    minkowski). X may be a SciPy CSR or CSC matrix under every metric but
    haversine: it is searched as it is, never densified; init="pca" is then
    refused. transform works under every metric and takes dense or sparse
    rows whatever the fit's were: for a sparse fit dense new rows are
    converted to CSR, for a dense fit sparse new rows to dense rows (the new
    rows only; the fitted rows are kept as fit took them).

    Parameters beyond the usual UMAP ones: n_trees (at least 2), n_iters (a
    ceiling, at most 1000), leaf_size tune the approximate neighbour search
    (None: chosen from the number of rows);
    precomputed_knn=(indices, distances) skips the search (rows ascending, each
    point itself in column 0); verbose prints each phase's time on stderr and
    the layout's progress: a bar redrawn in place when stderr is a terminal,
    else a line per tenth of the epochs, at most one a second but always the
    last (verbose="bar": the bar anyway).
    Ctrl-C stops the layout within about a second with KeyboardInterrupt.

    densmap=True is the density-preserving layout: after each of the last
    round(dens_frac * n_epochs) epochs every point takes a step that pulls
    its local radius in the embedding towards its radius in the data,
    weighted by dens_lambda (0: the plain layout), with dens_var_shift added
    to the variance of the embedding's log radii (docs/math.md). With
    output_dens (or densmap) the fitted model keeps the rows' log local radii
    in the data and in the embedding as rad_orig_ and rad_emb_ (NaN for a
    row without edges), and with output_dens fit_transform returns
    (embedding, rad_orig_, rad_emb_).
    transform places new rows without a density term.

    metric="precomputed": X is an n x n distance matrix (dense with a zero
    diagonal, or scipy.sparse CSR storing each row's distances to at least
    its n_neighbors - 1 nearest; a stored 0 is a distance, an entry not
    stored is unknown), symmetric, finite and non-negative. The neighbours
    are read from it exactly (ties to the lower index), then the graph and
    layout run as usual; init="pca" is refused, as there are no data.
    transform then takes distances from the new rows to the fitted rows.

    fit(X, y) embeds with labels (supervised, or semi-supervised when some
    are unknown): target_metric="categorical" takes one label per row (any
    hashable values; -1, NaN or None for an unlabelled row) and scales the
    membership of every graph edge between two different known labels by
    exp(-5 w / (1 - w)), w = target_weight, before the graph is
    renormalised as a fuzzy set; edges touching an unlabelled row keep
    theirs. So target_weight=0 ignores the labels (the bytes of a fit
    without y), 0.5 (the default) keeps 0.7% of an edge between labels and 1
    cuts them all. A numeric target_metric ("l2" or "euclidean", "l1" or
    "manhattan") takes y of numbers (1-D or 2-D) and intersects the data's
    graph with the fuzzy graph of y's exact target_n_neighbors nearest rows
    (-1: n_neighbors), each edge exp((1 - w) log a + w log b). y=None (or
    a fit with no two different known labels on an edge) gives exactly the
    unsupervised fit.

    The fuzzy graph: local_connectivity (1.0) is how many nearest neighbours
    each point is fully connected to (fractions interpolate); set_op_mix_ratio
    joins an edge's two directions by fuzzy union at 1.0 (the default), by
    fuzzy intersection at 0.0 (an edge only one end chose vanishes), and
    mixes the two between. disconnection_distance: kNN entries at or beyond
    it carry no edge; None means infinity, or for a metric whose distances
    have a constant largest value that value (2.0 for "cosine",
    "correlation" and "yule", pi for "haversine", 1.0 for "hellinger" and
    the binary metrics; "braycurtis" and "canberra" have none). A
    point left with no edge keeps its initial position (a UserWarning
    counts them).
    unique=True embeds identical rows (the same float32 bytes) once: the
    search, graph and layout run on the distinct rows, and every duplicate
    is placed exactly on its first occurrence; knn_indices_, knn_dists_ and
    graph_ then describe the distinct rows X[unique_rows_], and
    unique_inverse_ gives each row of X its distinct row (both None when
    unique is False or no row repeats). y and an init array are read at
    the first occurrences (a duplicate's label is not used); rad_orig_ and
    rad_emb_ have every row of X.

    Parameters that would make the embedding NaN or the run endless are
    refused with ValueError: a and b must be positive and keep the curve
    a d^(2b) finite in float32 for distances up to 10^5
    (_layout.CURVE_REACH), learning_rate and negative_sample_rate must lie
    in (0, 1000], repulsion_strength must be finite and n_components at
    most 1000. Data whose values are too large for the search's float32
    sums (for "euclidean" on d columns, absolute values above
    sqrt(1e30 / 4d); see _neighbors.magnitude_limit) is refused by fit and
    transform, naming the largest value and the limit. With the spectral start, n_components of n
    rows or more gets the n - 1 eigenvectors the graph has and random
    columns for the rest (InitFallbackWarning).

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
    rest of the batch) and on random_state. The graph options apply to the
    new rows' edges as well; a new row whose neighbours are all cut is
    placed on its nearest fitted row.

    inverse_transform(Y) maps points of the embedding back to data space by
    interpolation between the fitted rows whose embedded positions surround
    them (see corvane.ostrel._inverse).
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
        densmap=False,
        dens_lambda=2.0,
        dens_frac=0.3,
        dens_var_shift=0.1,
        output_dens=False,
        target_metric="categorical",
        target_n_neighbors=-1,
        target_weight=0.5,
        local_connectivity=1.0,
        set_op_mix_ratio=1.0,
        disconnection_distance=None,
        unique=False,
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
        self.densmap = densmap
        self.dens_lambda = dens_lambda
        self.dens_frac = dens_frac
        self.dens_var_shift = dens_var_shift
        self.output_dens = output_dens
        self.target_metric = target_metric
        self.target_n_neighbors = target_n_neighbors
        self.target_weight = target_weight
        self.local_connectivity = local_connectivity
        self.set_op_mix_ratio = set_op_mix_ratio
        self.disconnection_distance = disconnection_distance
        self.unique = unique

    def _check_params(self):
        _pipeline.check_params(self)

    def fit(self, X, y=None):
        """Embed X (n x d; may be None when precomputed_knn is given; n x n
        distances with metric="precomputed").

        y, when given, holds a target for each row: labels (-1 for an
        unlabelled row) for target_metric="categorical", numbers for a
        numeric target_metric; the graph then joins the data's neighbours
        with the target's (see the class's description). transform does not
        use it."""
        self._check_params()
        K = int(self.n_neighbors)
        data = knn = None
        self._fit_data = self._inverse_rows = self._inverse = None
        if self.metric == "precomputed":
            if X is None:
                raise ValueError('metric="precomputed" needs X, the n x n distance matrix')
            if self.precomputed_knn is not None:
                raise ValueError('give metric="precomputed" with X a distance matrix, or precomputed_knn, not both')
            data = as_distance_matrix(X)
            validate_data(self, X, skip_check_array=True, reset=True)
        elif X is not None:
            data = _check_input(X, K)
            check_magnitude(data, self.metric)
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
        if y is not None:
            y = prepare_target(y, n, self.target_metric)
        fitted = _pipeline.fit(self, data, knn, y=y)
        self.knn_indices_, self.knn_dists_ = fitted.knn
        # With unique=True and repeated rows, the neighbours and the graph are
        # those of the distinct rows X[unique_rows_].
        self.unique_rows_, self.unique_inverse_ = fitted.distinct or (None, None)
        self.graph_, self.a_, self.b_ = fitted.graph, fitted.a, fitted.b
        self.embedding_ = fitted.embedding
        # With labels the fitted graph may have lost edges between labels: the
        # new points' search walks the data's own graph.
        self._search_graph = fitted.data_graph
        self._transform_seed = fitted.seeds[LAYOUT_STREAM] ^ 0x5851F42D4C957F2D
        # Kept, always None, for the models pickled when some fits could not transform.
        self._transform_refusal = None
        if data is not None and self.metric != "precomputed" and \
                (is_sparse(data) or self.metric not in EUCLIDEAN_ENGINE):
            # The metric search's rows as fit checked them (dense float32, or CSR never densified).
            rows = data if self.unique_rows_ is None else data[self.unique_rows_]
            self._fit_data = _metric_transform.kept_rows(rows, X)
            self._transform_entries = _transform.entry_rows(self._searched_graph(), self._transform_seed)
            self._transform_start = _metric_transform.MetricStart(self._fit_data)
        elif data is not None and self.metric != "precomputed":
            # transform searches these rows; a later change to the caller's X must not move them.
            rows = data if self.unique_rows_ is None else data[self.unique_rows_]
            kept = searched_rows(rows, self.metric)
            self._fit_data = kept.copy() if np.may_share_memory(kept, X) else kept
            if kept is not rows:  # inverse_transform returns rows as given, not as searched
                self._inverse_rows = rows.copy() if np.may_share_memory(rows, X) else rows
            self._transform_entries = _transform.entry_rows(self._searched_graph(), self._transform_seed)
            self._transform_start = _transform.QueryStart(self._fit_data, self._transform_seed,
                                                          n_threads=fitted.n_threads)
        self.n_epochs_ = fitted.n_epochs
        self.n_threads_ = fitted.n_threads
        self.knn_workers_ = fitted.knn_workers
        self.layout_workers_ = fitted.layout_workers
        self.timings_ = fitted.timings
        if fitted.radii is not None:
            self.rad_orig_, self.rad_emb_ = fitted.radii
        else:
            for name in ("rad_orig_", "rad_emb_"):
                self.__dict__.pop(name, None)
        return self

    def fit_transform(self, X, y=None):
        """fit(X) and the embedding; with output_dens, the tuple (embedding,
        rad_orig_, rad_emb_)."""
        self.fit(X, y)
        if self.output_dens:
            return self.embedding_, self.rad_orig_, self.rad_emb_
        return self.embedding_

    def transform(self, X):
        """Place the rows of X (m x d, the columns of the fitted data; dense,
        or a SciPy CSR/CSC matrix) into the fitted embedding; returns m x
        n_components float32. With
        metric="precomputed", X holds each new row's distances to the fitted
        rows (m x n_fitted, dense or sparse CSR storing at least n_neighbors
        of each row), and the neighbours are read from it exactly."""
        check_is_fitted(self, "embedding_")
        K = int(self.knn_indices_.shape[1])
        if self.metric == "precomputed":
            validate_data(self, X, skip_check_array=True, reset=False)
            idx, dist = precomputed_query(X, K, self.embedding_.shape[0])
            # A key per row from its neighbours alone: equal rows are placed alike, whatever the batch.
            keys = _transform.row_keys(np.hstack([idx.view(np.float32), dist]))
            return self._place(idx, dist, keys, dist[:, 0] == 0)
        data = getattr(self, "_fit_data", None)
        if data is None and getattr(self, "_transform_refusal", None):
            # Pickled when the metric search's fits kept their dense rows for inverse_transform only.
            data = getattr(self, "_inverse_rows", None)
            if data is None:
                raise TransformNotSupported(self._transform_refusal + "; this model kept no fitted rows: fit it again")
        if data is None:
            raise ValueError("transform needs the fitted data; this model was fitted on precomputed_knn alone")
        Q = _check_input(X)
        validate_data(self, X, skip_check_array=True, reset=False)
        check_magnitude(Q, self.metric)
        n_threads = resolve_n_jobs(self.n_jobs)
        if is_sparse(data) or self.metric not in EUCLIDEAN_ENGINE:
            return self._place(*_metric_transform.transform_neighbors(self, data, Q, K, n_threads))
        if is_sparse(Q):  # the queries only, as the fitted rows are dense
            Q = np.ascontiguousarray(Q.toarray(), dtype=np.float32)
        Q = searched_rows(Q, self.metric)
        graph = self._searched_graph()
        # Models pickled before per-query starts existed search from the shared entries alone.
        start = getattr(self, "_transform_start", None)
        keys = _transform.row_keys(Q)
        own = None if start is None else start.own_entries(Q, keys)
        idx, sqdist = _transform.query_neighbors(data, graph.indptr, graph.indices, Q, K, self._transform_entries,
                                                 own=own, forest=None if start is None else start.forest,
                                                 n_threads=n_threads)
        return self._place(idx, _distances_from_squared(sqdist, self.metric), keys, sqdist[:, 0] == 0)

    def _place(self, idx, dist, keys, same):
        """The new rows' positions from their fitted neighbours (ascending
        distances) and their keys; a row marked same (equal to its first
        neighbour) goes where that fitted row is."""
        n_threads = resolve_n_jobs(self.n_jobs)
        # Models pickled before these options existed were fitted at their defaults.
        cut = disconnection_threshold(getattr(self, "disconnection_distance", None), self.metric)
        vals = query_strengths(idx, dist, getattr(self, "local_connectivity", 1.0), cut, n_jobs=n_threads)
        # The fitted neighbours are distinct rows when unique=True folded duplicates.
        distinct = getattr(self, "unique_rows_", None)
        fitted = self.embedding_ if distinct is None else self.embedding_[distinct]
        n_epochs = max(1, self.n_epochs_ // 3)
        Y = _transform.place(
            fitted, idx, vals, keys, n_epochs, self.a_, self.b_,
            gamma=self.repulsion_strength, initial_alpha=self.learning_rate,
            negative_sample_rate=self.negative_sample_rate, seed=self._transform_seed, n_threads=n_threads,
        )
        # A row with every neighbour cut has no edge to place it by: it goes
        # where its nearest fitted row is.
        alone = ~vals.any(axis=1)
        if alone.any():
            warn(f"{int(alone.sum())} new row(s) have no fitted neighbour closer than "
                 f"disconnection_distance={cut:g}: each is placed on its nearest fitted row",
                 UserWarning)
        same = same | alone
        Y[same] = fitted[idx[same, 0]]
        return Y

    def inverse_transform(self, Y):
        """Map points of the embedding (m x n_components) back to data space:
        m x n_features_in_ float32.

        An interpolation, not an inverse (the layout has none): a point
        inside the Delaunay triangulation of embedding_ (n_components 2 or
        3) is the mean of the fitted rows at its triangle's (tetrahedron's)
        corners weighted by its barycentric coordinates; a point outside it,
        or any point for other n_components, is the mean of the rows of its
        n_components + 1 nearest embedded points weighted by 1 / distance. A
        point on an embedded point gives that point's row. The triangulation
        is built on the first call and kept (not pickled). A model fitted
        without the data (precomputed_knn alone, or metric="precomputed")
        refuses with ValueError."""
        check_is_fitted(self, "embedding_")
        rows = getattr(self, "_inverse_rows", None)
        if rows is None:
            rows = getattr(self, "_fit_data", None)
        if rows is None or is_sparse(rows):
            if rows is not None or getattr(self, "_transform_refusal", None):
                raise ValueError("inverse_transform needs dense fitted data; this model was fitted on sparse rows")
            raise ValueError("inverse_transform needs the fitted data; this model was fitted on "
                             + ("a distance matrix" if self.metric == "precomputed" else "precomputed_knn") + " alone")
        Y = _inverse.check_points(Y, self.embedding_.shape[1])
        inverse = getattr(self, "_inverse", None)
        if inverse is None:
            # Threads that get here at once may each make one: every one maps alike.
            distinct = getattr(self, "unique_rows_", None)
            positions = self.embedding_ if distinct is None else self.embedding_[distinct]
            inverse = self._inverse = _inverse.InverseMap(positions, rows)
        return inverse(Y)

    def __getstate__(self):
        # The triangulation is rebuilt on demand rather than stored.
        state = super().__getstate__()
        state.pop("_inverse", None)
        return state

    def _searched_graph(self):
        graph = getattr(self, "_search_graph", None)
        return self.graph_ if graph is None else graph

    @property
    def _n_features_out(self):
        return self.n_components

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        # The embedding is float32 whatever the input: float32 in, float32 out.
        tags.transformer_tags.preserves_dtype = ["float32"]
        # fit and transform search sparse rows as they are.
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
