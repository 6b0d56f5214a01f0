"""The UMAP steps end to end, without scikit-learn: the estimator runs them,
and so does the command, which then need not import scikit-learn."""

import time
from types import SimpleNamespace

import numpy as np

from . import _densmap
from ._common import (
    BLAS_THREADS,
    SeedStreams,
    check_n_neighbors,
    release_free_memory,
    resolve_n_jobs,
    seed_streams,
)
from ._graph import check_graph_options, fuzzy_graph
from ._layout import (
    Layout,
    check_layout_params,
    check_n_components,
    check_worker_count,
    default_layout_workers,
    default_n_epochs,
    find_ab_params,
    initialize,
    make_epochs_per_sample,
)
from ._metrics import check_metric, is_sparse
from ._neighbors import check_knn_tuning, disconnection_threshold, nearest_neighbors
from ._precomputed import precomputed_neighbors
from ._progress import LayoutProgress, say
from ._supervised import check_target_params, supervised_graph

# The estimator's parameters and their defaults (its __init__ spells them out,
# as scikit-learn requires).
DEFAULTS = {
    "n_neighbors": 15, "n_components": 2, "metric": "euclidean", "metric_kwds": None, "min_dist": 0.1, "spread": 1.0,
    "n_epochs": None, "init": "spectral", "random_state": None, "n_jobs": -1, "learning_rate": 1.0,
    "repulsion_strength": 1.0, "negative_sample_rate": 5, "a": None, "b": None, "n_trees": None,
    "n_iters": None, "leaf_size": None, "precomputed_knn": None, "verbose": False, "knn_workers": None,
    "layout_workers": None,
    # The density-preserving layout (_densmap.py).
    "densmap": False, "dens_lambda": 2.0, "dens_frac": 0.3, "dens_var_shift": 0.1, "output_dens": False,
    # Labels (fit(X, y)): see _supervised.
    "target_metric": "categorical", "target_n_neighbors": -1, "target_weight": 0.5,
    # The fuzzy graph's options and duplicate handling.
    "local_connectivity": 1.0, "set_op_mix_ratio": 1.0, "disconnection_distance": None, "unique": False,
}


def params(**given):
    """The estimator's parameters as attributes: the defaults, then given."""
    unknown = set(given) - set(DEFAULTS)
    if unknown:
        raise TypeError(f"unknown parameters: {', '.join(sorted(unknown))}")
    return SimpleNamespace(**{**DEFAULTS, **given})


class Phases:
    """Times each phase; with verbose set, reports it on stderr as it ends."""

    def __init__(self, verbose, trim=False):
        self.verbose = verbose
        self.trim = trim
        self.seconds = {}
        self.start = time.perf_counter()

    def run(self, name, fn, *args, **kwargs):
        t0 = time.perf_counter()
        out = fn(*args, **kwargs)
        if self.trim:
            release_free_memory()
        self.seconds[name] = time.perf_counter() - t0
        if self.verbose:
            total = time.perf_counter() - self.start
            say(f"{name:<10} {self.seconds[name]:8.2f} s   (elapsed {total:.2f} s)")
        return out


def check_params(p):
    """ValueError for the first unusable parameter of p (the estimator, or params())."""
    check_n_neighbors(p.n_neighbors)
    check_n_components(p.n_components)
    if p.metric != "precomputed":
        check_metric(p.metric, p.metric_kwds)
    if not (isinstance(p.spread, (int, float, np.number)) and p.spread > 0):
        raise ValueError(f"spread must be positive, got {p.spread!r}")
    if not (isinstance(p.min_dist, (int, float, np.number)) and 0 <= p.min_dist <= p.spread):
        raise ValueError(f"min_dist must lie in [0, spread], got {p.min_dist!r}")
    if p.n_epochs is not None and (isinstance(p.n_epochs, bool)
                                   or not isinstance(p.n_epochs, (int, np.integer))
                                   or p.n_epochs < 1):
        raise ValueError(f"n_epochs must be a positive integer or None, got {p.n_epochs!r}")
    if (p.a is None) != (p.b is None):
        raise ValueError("give both a and b, or neither")
    check_layout_params(p.a, p.b, p.repulsion_strength, p.learning_rate, p.negative_sample_rate,
                        names=("repulsion_strength", "learning_rate"))
    if isinstance(p.init, str) and p.init not in ("spectral", "pca", "random"):
        raise ValueError(f'init must be "spectral", "pca", "random" or an array, got {p.init!r}')
    resolve_n_jobs(p.n_jobs)
    check_knn_tuning(p.n_trees, p.n_iters, p.leaf_size)
    check_worker_count(p.knn_workers, "knn_workers")
    check_worker_count(p.layout_workers, "layout_workers")
    _densmap.check_params(p)
    check_target_params(p.target_metric, p.target_n_neighbors, p.target_weight)
    if p.metric == "precomputed" and isinstance(p.init, str) and p.init == "pca":
        raise ValueError('init="pca" needs the data, and metric="precomputed" has only distances: '
                         'use init="spectral", "random" or an array')
    check_graph_options(p.local_connectivity, p.set_op_mix_ratio, p.disconnection_distance)
    if not isinstance(p.unique, (bool, np.bool_)):
        raise ValueError(f"unique must be True or False, got {p.unique!r}")
    if p.unique and p.metric == "precomputed":
        raise ValueError('unique=True needs the data: metric="precomputed" gives distances only')


def fit(p, data, knn=None, keep=True, y=None):
    """Runs the steps with the parameters of p on data (checked float32, or
    None when knn, the checked (indices, distances), is given; with
    p.metric "precomputed", the n x n distance matrix). Returns knn,
    graph, a, b, embedding, seeds, n_epochs, n_threads (the most OS
    threads), knn_workers, layout_workers, timings, radii (with densmap
    or output_dens the rows' log radii in the data and in the embedding,
    else None), data_graph and distinct.

    With y (labels or a numeric target, one per row) the graph is the data's
    combined with the target's (supervised_graph) before the layout; the
    result's data_graph is then the data's own graph when the two differ in
    their edges (the new points' search walks it), else None.

    distinct is None, or with p.unique and repeated rows the pair (first,
    inverse) of distinct_rows: the steps then ran on data[first] (and
    y[first]), knn and graph describe those rows, and the embedding (and
    the radii) have a row for every row of data, each duplicate on its
    first occurrence.

    keep=False, for a caller that wants only the embedding (the command),
    lets go of the kNN arrays once the graph exists and of the graph once its
    edge list exists, so that the layout, the peak, runs without them; knn
    and graph are then None in the result. It also hands the heap a phase
    freed back to the system (malloc_trim) after each phase: that changes the
    whole process's allocator, a choice for the command, not for a library
    call inside someone else's program."""
    from threadpoolctl import threadpool_limits

    phases = Phases(p.verbose, trim=not keep)
    if p.metric == "precomputed" and knn is None:
        # The neighbours come from the distances; nothing else needs them.
        knn = phases.run("neighbors", precomputed_neighbors, data, int(p.n_neighbors))
        data = None
    distinct = None
    if p.unique:
        data, knn, init, distinct = _distinct_rows(p, data, knn)
        if distinct is not None:
            p = SimpleNamespace(**{**vars(p), "init": init})
            if y is not None:
                y = y[distinct[0]]
    n = knn[0].shape[0] if knn is not None else data.shape[0]
    # One draw from random_state; each step then takes its own stream.
    seeds = SeedStreams(seed_streams(p.random_state))
    n_threads = resolve_n_jobs(p.n_jobs)
    n_epochs = default_n_epochs(n) if p.n_epochs is None else int(p.n_epochs)

    # None: the forest by trees, which has no worker count.
    knn_workers = p.knn_workers if knn is None else None
    # NumPy's and SciPy's BLAS would otherwise start a thread per core in
    # the graph and initialisation steps.
    with threadpool_limits(limits=BLAS_THREADS):
        if knn is None:
            knn = phases.run(
                "neighbors", nearest_neighbors, data, int(p.n_neighbors), p.metric, n_trees=p.n_trees,
                n_iters=p.n_iters, leaf_size=p.leaf_size, random_state=seeds, n_jobs=n_threads,
                knn_workers=knn_workers, metric_kwds=p.metric_kwds,
            )
        graph = phases.run("graph", fuzzy_graph, *knn, local_connectivity=p.local_connectivity,
                           set_op_mix_ratio=p.set_op_mix_ratio,
                           disconnection_distance=disconnection_threshold(p.disconnection_distance, p.metric),
                           n_jobs=n_threads)
        dens = phases.run("density", _densmap.density_inputs, graph, *knn) \
            if p.densmap or p.output_dens else None
        data_graph = None
        if y is not None:
            target_k = int(p.n_neighbors) if p.target_n_neighbors == -1 else int(p.target_n_neighbors)
            mixed = phases.run("supervised", supervised_graph, graph, y, p.target_metric, target_k,
                               p.target_weight)
            if keep and mixed is not graph and not _same_edges(mixed, graph):
                data_graph = graph
            graph = mixed
            del mixed
        if keep:
            a, b, embedding, layout_workers = embed_graph(p, graph, data, seeds, n_threads, n_epochs, phases,
                                                          dens=dens)
        else:
            knn, held, graph = None, [graph], None
            a, b, embedding, layout_workers = embed_graph(p, held, data, seeds, n_threads, n_epochs, phases,
                                                          hand_over=True, dens=dens)
    radii = None if dens is None else (dens.R, _densmap.embedding_radii(embedding, dens, a, b))
    if distinct is not None:
        embedding = embedding[distinct[1]]
        if radii is not None:
            radii = tuple(r[distinct[1]] for r in radii)
    return SimpleNamespace(knn=knn, graph=graph, a=a, b=b, embedding=embedding, seeds=seeds, n_epochs=n_epochs,
                           n_threads=n_threads, knn_workers=knn_workers, layout_workers=layout_workers,
                           timings=phases.seconds, radii=radii, data_graph=data_graph, distinct=distinct)


def _distinct_rows(p, data, knn):
    """(data, knn, init, distinct) for unique=True: the distinct rows of
    data, the init array's rows for them, and distinct_rows' pair; the inputs
    as they are, and None, when every row differs."""
    from ._unique import distinct_rows

    if is_sparse(data):
        raise ValueError("unique=True needs dense data: sparse rows are not compared for equality")
    if knn is not None:
        raise ValueError("unique=True needs the data alone: its neighbours are searched among the distinct rows, "
                         "so precomputed_knn cannot be used with it")
    distinct = distinct_rows(data)
    if distinct is None:
        return data, knn, p.init, None
    first = distinct[0]
    if len(first) < int(p.n_neighbors):
        raise ValueError(f"unique=True leaves {len(first)} distinct rows, fewer than n_neighbors={p.n_neighbors}")
    init = p.init if isinstance(p.init, str) else np.asarray(p.init)[first]
    return np.ascontiguousarray(data[first]), knn, init, distinct


def _same_edges(g, h):
    return np.array_equal(g.indptr, h.indptr) and np.array_equal(g.indices, h.indices)


def embed_graph(p, graph, data, seeds, n_threads, n_epochs, phases, hand_over=False, dens=None):
    """The curve, initialisation, edge list and layout of a fuzzy graph with
    the parameters of p; returns (a, b, embedding, layout_workers). With
    p.verbose the layout's progress goes to stderr (a bar on a terminal, or
    with verbose="bar"). The caller bounds BLAS's threads. With hand_over,
    graph is a list holding the graph and nothing else: it is emptied once
    the edge list exists, which frees the graph before the layout when the
    caller kept no reference of its own. With p.densmap and dens (from
    _densmap.density_inputs) the last epochs also take density steps."""
    held = graph if hand_over else [graph]
    del graph
    if p.a is None:
        a, b = phases.run("curve", find_ab_params, p.spread, p.min_dist)
    else:
        a, b = float(p.a), float(p.b)
    if data is not None and is_sparse(data):
        # The spectral initialisation needs no data; its fallback then is "random".
        if isinstance(p.init, str) and p.init == "pca":
            raise ValueError('init="pca" does not take sparse data; use init="spectral" or "random"')
        data = None
    embedding = phases.run("init", initialize, held[0], p.n_components, p.init, data=data, random_state=seeds,
                           n_jobs=n_threads)
    edges = list(phases.run("edges", make_epochs_per_sample, held[0], n_epochs, n_threads))
    workers = p.layout_workers or default_layout_workers(held[0].shape[0], edges[0].size)
    if hand_over:
        held.clear()
        release_free_memory()
    progress = LayoutProgress(bar=True if p.verbose == "bar" else None) if p.verbose else None

    def lay_out():
        layout = Layout(embedding, *edges, n_epochs, a, b, gamma=p.repulsion_strength,
                        initial_alpha=p.learning_rate, negative_sample_rate=p.negative_sample_rate,
                        random_state=seeds, layout_workers=workers)
        edges.clear()  # the layout's state holds its own copy for the long run ahead
        stops = None if progress is None else progress.stops(n_epochs)
        if dens is not None and p.densmap and p.dens_lambda > 0:
            _densmap.run_layout(layout, dens, p, n_threads, progress, stops)
        else:
            layout._run(callback=progress, n_jobs=n_threads, callback_at=stops)

    try:
        phases.run("layout", lay_out)
    finally:
        if progress is not None:
            progress.close()
    return a, b, embedding, workers
