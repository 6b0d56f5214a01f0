"""Steps 3 to 6: edge sampling rates, the a/b curve, the initial embedding and
the layout optimisation (in ranges of epochs that can be watched, stopped,
saved and resumed)."""

import math
import os
import secrets
import signal
import threading
import time

import numpy as np

from . import _fixed_math, _levenberg, _native_ostrel as native
from ._common import INIT_STREAM, INT32_MAX, LAYOUT_STREAM, MAX_THREADS, resolve_n_jobs, stream_seed, warn

INIT_BOX = 10.0


class InitFallbackWarning(UserWarning):
    """Spectral initialisation was replaced by a cheaper method."""


# The layout's curve 1 / (1 + a d^(2b)) is computed in float32 as a (d^2)^b,
# with its gradient's 2 a b (d^2)^(b - 1): a and b must keep them finite for
# embedded distances up to CURVE_REACH. The start fills a box of side 10 and
# a layout spreads it some tens of times at most (learning_rate=1000 took
# pbmc68k's cells 8,000 out), so 10^5 leaves room while it refuses the
# pairs that overflow: b=16 with a=1, or b=4 with a=1e30, gave NaN there.
# find_ab_params fits b in [0.79, 1.93] for any min_dist and spread.
CURVE_REACH = 1e5
FLOAT32_MAX = float(np.finfo(np.float32).max)
# A step moves a point by at most 4 learning_rate (the clipped gradient
# times the rate): at 1,000 that is 400 widths of the start's box a step, so
# larger rates only scatter the embedding, and 1e20 made it NaN.
MAX_LEARNING_RATE = 1e3
# Each edge sample draws this many repulsions, and its cost grows with them
# (the default is 5): 1e9 would keep a layout of 40 rows busy for days.
MAX_NEGATIVE_SAMPLE_RATE = 1e3
# Components of an embedding: its purpose is a few of them, and each costs
# the layout a step per edge sample and 4 bytes a row in every gradient
# buffer; 2**31 would try to allocate gigabytes a row.
MAX_COMPONENTS = 1000


def _finite_number(v):
    return isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, (bool, np.bool_)) \
        and np.isfinite(v)


def check_layout_params(a, b, gamma=1.0, initial_alpha=1.0, negative_sample_rate=5,
                        names=("gamma", "initial_alpha")):
    """ValueError for the first layout parameter that would make the
    embedding NaN or the run absurdly long; names are what the caller calls
    gamma and initial_alpha, for the messages. a and b both None (to be
    fitted from spread and min_dist) are not checked."""
    for name, v in (("a", a), ("b", b)):
        if not (v is None and a is None and b is None or _finite_number(v) and v > 0):
            raise ValueError(f"{name} must be a positive finite number, got {v!r}")
    # In logarithms: the power itself may overflow a double.
    top = -math.inf if a is None else math.log10(a) + 2.0 * float(b) * math.log10(CURVE_REACH)
    if top > math.log10(FLOAT32_MAX):
        raise ValueError(f"a={a:g} and b={b:g} overflow float32 in the layout's curve a d^(2b) at distances up "
                         f"to {CURVE_REACH:g} (a {CURVE_REACH:g}^(2b) = 1e{top:.1f} > {FLOAT32_MAX:.3g}); "
                         f"use a smaller a or b (find_ab_params fits b between 0.79 and 1.93)")
    gamma_name, alpha_name = names
    if not (_finite_number(gamma) and gamma >= 0):
        raise ValueError(f"{gamma_name} must be a finite non-negative number, got {gamma!r}")
    if not (_finite_number(initial_alpha) and 0 < initial_alpha <= MAX_LEARNING_RATE):
        raise ValueError(f"{alpha_name} must lie in (0, {MAX_LEARNING_RATE:g}] (a step moves a point by up to 4 "
                         f"times it), got {initial_alpha!r}")
    if not (_finite_number(negative_sample_rate) and 0 < negative_sample_rate <= MAX_NEGATIVE_SAMPLE_RATE):
        raise ValueError(f"negative_sample_rate must lie in (0, {MAX_NEGATIVE_SAMPLE_RATE:g}] (repulsions drawn "
                         f"per edge sample), got {negative_sample_rate!r}")


def check_n_components(n_components):
    if isinstance(n_components, (bool, np.bool_)) or not isinstance(n_components, (int, np.integer)) \
            or not 1 <= n_components <= MAX_COMPONENTS:
        raise ValueError(f"n_components must be an integer in [1, {MAX_COMPONENTS}], got {n_components!r}")
    return int(n_components)


class SpectralNoConvergence(RuntimeError):
    """The spectral solver did not converge within its budget of block products."""


def default_n_epochs(n_samples):
    return 500 if n_samples <= 10_000 else 200


def make_epochs_per_sample(graph, n_epochs, n_jobs=-1):
    """Edge list (head, tail, epochs_per_sample) of a fuzzy graph.

    Edges lighter than the largest weight / n_epochs would not be sampled even
    once and are dropped; an edge of weight w is sampled every max_w / w epochs.
    Weights must be finite and non-negative (ValueError); a graph whose
    weights are all 0 has no edges.
    The edges come in the order of the graph's COO form (a CSR's stored
    order); a CSR graph's list is built on n_jobs threads, the same bytes
    for every count.
    """
    from scipy import sparse

    n_epochs = int(n_epochs)
    if n_epochs < 1:
        raise ValueError(f"n_epochs must be positive, got {n_epochs}")
    n_threads = resolve_n_jobs(n_jobs)
    if sparse.issparse(graph):
        w = graph.data
        if w.size and not (np.isfinite(w).all() and w.min() >= 0):
            raise ValueError("graph must hold finite, non-negative weights")
    if sparse.issparse(graph) and graph.format == "csr" and graph.ndim == 2 and graph.shape[0] > 0 \
            and graph.indices.dtype == np.int32 and graph.data.dtype in (np.float32, np.float64) \
            and len(graph.indices) == len(graph.data) == graph.indptr[-1] and graph.nnz > 0:
        nnz = graph.nnz
        head, tail = np.empty(nnz, np.int32), np.empty(nnz, np.int32)
        eps = np.empty(nnz, np.float32)
        kept = native.umap_edges_f32(np.ascontiguousarray(graph.indptr, np.int64), graph.indices,
                                     np.ascontiguousarray(graph.data), head, tail, eps, graph.shape[0], nnz,
                                     n_epochs, n_threads)
        if kept >= 0:
            for a in (head, tail, eps):
                a.resize(kept, refcheck=False)
            return head, tail, eps
    # Any other graph, or one without a positive weight: SciPy's COO form.
    coo = sparse.coo_matrix(graph)
    w = coo.data.astype(np.float64)
    if w.size and not (np.isfinite(w).all() and w.min() >= 0):
        raise ValueError("graph must hold finite, non-negative weights")
    if w.size == 0 or w.max() == 0:
        empty = np.empty(0, np.int32)
        return empty, empty.copy(), np.empty(0, np.float32)
    w_max = w.max()
    keep = w >= w_max / n_epochs
    head = np.ascontiguousarray(coo.row[keep], dtype=np.int32)
    tail = np.ascontiguousarray(coo.col[keep], dtype=np.int32)
    eps = np.ascontiguousarray(w_max / w[keep], dtype=np.float32)
    return head, tail, eps


# The curve is fitted over this many evenly spaced points of [0, 3 spread].
AB_POINTS = 300


def find_ab_params(spread=1.0, min_dist=0.1):
    """a and b such that 1 / (1 + a x^(2b)) follows 1 below min_dist and
    exp(-(x - min_dist) / spread) above it, for x in [0, 3 spread]: the
    least-squares fit over 300 evenly spaced points by Levenberg-Marquardt
    from (1, 1), step for step as SciPy's curve_fit has fitted it, but in
    this package's own float64 code (_levenberg, with log and exp from
    _fixed_math), so that a and b follow neither the NumPy and SciPy
    versions nor the processor."""
    if not spread > 0:
        raise ValueError(f"spread must be positive, got {spread}")
    if not 0 <= min_dist <= spread:
        raise ValueError(f"min_dist must lie in [0, spread], got {min_dist}")
    spread, min_dist = float(spread), float(min_dist)
    # The points of linspace(0, 3 spread, 300): i * step, the last exactly 3 spread.
    stop = spread * 3
    x = np.arange(AB_POINTS, dtype=np.float64) * (stop / (AB_POINTS - 1))
    x[-1] = stop
    y = np.ones(AB_POINTS)
    far = x >= min_dist
    y[far] = _fixed_math.exp(-(x[far] - min_dist) / spread)
    positive = x > 0
    ln_x = _fixed_math.log(x[positive])

    def residuals(p):
        a, b = p
        t = np.zeros(AB_POINTS)  # x^(2b), 0 at x = 0
        t[positive] = _fixed_math.exp((2 * b) * ln_x)
        return (1.0 / (1.0 + a * t) - y).tolist()

    with np.errstate(all="ignore"):  # a run-away fit is caught below
        a, b = _levenberg.fit(residuals, [1.0, 1.0])
    a, b = float(a), float(b)
    if not (a > 0 and b > 0 and math.isfinite(a) and math.isfinite(b)) and spread != 1.0:
        # From (1, 1) the solver can run off to a negative a and b at a spread
        # far from 1 (0.1 or 10). x -> x / spread maps the curves onto those of
        # spread 1, where b is the same and a goes as spread^(-2b).
        a1, b = find_ab_params(1.0, min_dist / spread)
        a = a1 * spread ** (-2.0 * b)
    return a, b


def _scale_to_box(Y):
    """Each column affinely to [0, INIT_BOX]; constant columns to its middle."""
    Y = np.asarray(Y, dtype=np.float64)
    lo = Y.min(axis=0)
    span = Y.max(axis=0) - lo
    flat = span == 0
    span[flat] = 1.0
    out = (Y - lo) / span * INIT_BOX
    out[:, flat] = INIT_BOX / 2
    return np.ascontiguousarray(out, dtype=np.float32)


_STATUS_NO_MEMORY, _STATUS_NO_CONVERGENCE = -2, -3


# Rows per step of the PCA start's check of its input: about 8 MiB of
# float64 whatever the width.
PCA_CHUNK_ELEMENTS = 1 << 20
# Well below float64's largest value, so that the sums of squares and their
# eigenproblem keep room to work in.
PCA_LARGEST_SUM = 1e300


def _pca_chunks(n, d):
    step = max(1, PCA_CHUNK_ELEMENTS // max(1, d))
    return [(s, min(n, s + step)) for s in range(0, n, step)]


def _refuse_for_pca(X, chunks):
    """ValueError naming the first NaN or infinite entry of X (or, with none,
    the sums that overflowed)."""
    for s, e in chunks:
        bad = ~np.isfinite(X[s:e])
        if bad.any():
            row, col = np.unravel_index(int(np.argmax(bad)), bad.shape)
            raise ValueError(f"data contains NaN or infinite values, which the PCA start cannot take; the first "
                             f"at row {s + row}, column {col} (from 0): {X[s + row, col]}")
    raise ValueError('data: its column sums overflow float64, which the PCA start cannot take; scale it down, '
                     'or use init="spectral" or "random"')


def _pca(data, n_components, n_jobs=-1):
    """The data's first n_components principal components (float64, n x
    n_components): column means, the centred X^T X and its eigenvectors (each
    signed so that its largest loading is positive), then the projection, all
    by native sums in a fixed order. float32 and float64 rows (a memory-mapped
    file too) are read where they lie; other types are converted to float64."""
    X = np.asarray(data)
    if X.ndim != 2 or 0 in X.shape:
        raise ValueError(f"PCA initialisation needs a non-empty 2-D array, got shape {X.shape}")
    if X.dtype not in (np.float32, np.float64) or not X.flags.c_contiguous:
        X = np.ascontiguousarray(X, dtype=np.float32 if X.dtype == np.float32 else np.float64)
    n, d = X.shape
    chunks = _pca_chunks(n, d)
    # A chunk's float64 sum is not finite when the chunk holds NaN or inf
    # (or sums that overflow): a check without a copy of the data.
    # NaN and inf show in a chunk's largest or smallest value: a check that
    # copies nothing of the data.
    top = 0.0
    for s, e in chunks:
        hi, lo = float(X[s:e].max()), float(X[s:e].min())
        if not (math.isfinite(hi) and math.isfinite(lo)):
            _refuse_for_pca(X, chunks)
        top = max(top, abs(hi), abs(lo))
    # The centred cross-products sum n terms of at most (2 top)^2 each.
    if 2.0 * top > math.sqrt(PCA_LARGEST_SUM / n):
        raise ValueError(f'data: its values are too large for the PCA start (the largest, {top:.3g}, makes the '
                         f'sums of squares overflow float64); scale it down, or use init="spectral" or "random"')
    Y = np.zeros((n, n_components))
    rc = native.pca_layout_f64(X, n, d, n_components, resolve_n_jobs(n_jobs), Y)
    if rc == _STATUS_NO_MEMORY:
        raise MemoryError("not enough memory for the PCA initialisation")
    if rc != 0 or not math.isfinite(float(Y.sum())):
        # Finite values whose sums or squares overflow.
        raise ValueError('data: its values are too large for the PCA start (their squares overflow '
                         'float64); scale it down, or use init="spectral" or "random"')
    return Y


def _csr_arrays(graph):
    """(int64 row starts, int32 columns, float32 or float64 weights) of the
    graph in canonical CSR (sorted columns, no duplicates), without copying a
    canonical float32 or float64 CSR's columns and weights."""
    from scipy import sparse

    g = sparse.csr_matrix(graph)
    if g.shape[0] != g.shape[1]:
        raise ValueError(f"the graph must be square, got shape {g.shape}")
    if not g.has_canonical_format:
        g = g.copy()
        g.sum_duplicates()
    data = g.data if g.data.dtype in (np.float32, np.float64) else g.data.astype(np.float64)
    return (np.ascontiguousarray(g.indptr, dtype=np.int64), np.ascontiguousarray(g.indices, dtype=np.int32),
            np.ascontiguousarray(data))


def spectral_layout(graph, n_components, seed, n_jobs=-1):
    """Spectral embedding (float64, n x n_components): eigenvectors 2 to
    n_components + 1 of each connected component's D^-1/2 W D^-1/2, by the
    native solver, each column signed so that its largest entry is positive.
    With several components, each is embedded on its own and scaled to a
    box that shrinks with its share of the points, and the boxes are placed
    side by side on a grid (largest first), so that no component's
    eigenvectors are swamped by another's; a component of at most
    n_components + 1 rows takes uniform draws. The bytes depend on the graph
    and the seed alone. Raises SpectralNoConvergence when the solver does not
    converge."""
    indptr, indices, weights = _csr_arrays(graph)
    n = indptr.size - 1
    Y = np.zeros((n, n_components))
    rc, _, _, _ = native.spectral_layout_f64(indptr, indices, weights, n, n_components, seed,
                                             resolve_n_jobs(n_jobs), Y)
    if rc == _STATUS_NO_CONVERGENCE:
        raise SpectralNoConvergence("the spectral solver did not converge")
    if rc == _STATUS_NO_MEMORY:
        raise MemoryError("not enough memory for the spectral initialisation")
    if rc != 0:
        raise ValueError("the graph must be symmetric with finite, non-negative weights")
    return Y


def _pad_spectral(Y, n_components, seed):
    """Y with n_components columns: a graph of n rows has only n - 1
    eigenvectors beyond the constant one, so the columns it lacks start at
    random (with an InitFallbackWarning)."""
    n, have = Y.shape
    if have >= n_components:
        return Y
    warn(f"the spectral start of {n} rows has {have} components, fewer than n_components="
         f"{n_components}; the other {n_components - have} start at random", InitFallbackWarning)
    # Each column is scaled to the box on its own, so the scale drawn here does not matter.
    extra = np.empty((n, n_components - have))
    native.uniform_draws_f64(extra, seed, -10.0, 10.0)
    return np.hstack([Y, extra])


def initialize(graph, n_components=2, init="spectral", *, data=None, random_state=None, n_jobs=-1):
    """Initial embedding (n x n_components, float32) scaled to a box of side 10.

    init is "spectral", "pca" (needs data), "random" or an array. A spectral
    solver that does not converge falls back to "pca" when data is given,
    else to "random", with an InitFallbackWarning; a graph of n rows has
    n - 1 eigenvectors to give, so from n_components = n on the columns
    beyond them start at random (with the same warning). Every start is
    computed by this package's own code: a seed gives the same bytes
    whatever the NumPy and SciPy versions, and n_jobs (threads) never
    changes them. n_components is at most MAX_COMPONENTS; the PCA start
    refuses data with NaN or infinite values, naming the first.
    """
    n_components = check_n_components(n_components)
    n = graph.shape[0]
    seed = stream_seed(random_state, INIT_STREAM)
    if isinstance(init, str):
        if init == "spectral":
            # The solver finds eigenvectors 2 to k + 1 of a component of more
            # than k + 1 rows; a graph of fewer rows gets what it can give,
            # padded at random (_pad_spectral).
            k = n_components if n_components <= n - 2 else max(1, n - 2)
            try:
                Y = spectral_layout(graph, k, seed, n_jobs)
            except SpectralNoConvergence as e:
                reason = str(e)
            else:
                return _scale_to_box(_pad_spectral(Y, n_components, seed))
            fallback = "pca" if data is not None else "random"
            warn(f"{reason}; using {fallback} initialisation", InitFallbackWarning)
            init = fallback
        if init == "pca":
            if data is None:
                raise ValueError('init="pca" needs the data; pass data=')
            return _scale_to_box(_pca(data, n_components, n_jobs))
        if init == "random":
            Y = np.empty((n, n_components))
            native.uniform_draws_f64(Y, seed, -10.0, 10.0)
            return _scale_to_box(Y)
        raise ValueError(f'init must be "spectral", "pca", "random" or an array, got {init!r}')
    Y = np.asarray(init, dtype=np.float64)
    if Y.shape != (n, n_components):
        raise ValueError(f"init array must have shape {(n, n_components)}, got {Y.shape}")
    if not np.isfinite(Y).all():
        raise ValueError("init array contains NaN or infinite values")
    return _scale_to_box(Y)


# Logical layout workers T when not given, by the data's rows: (rows from,
# T). T = 0 is edge order: every row adds its gradients of a substep in the
# order of the edges, so the bytes depend on no worker or thread count and
# any number of cores can share the work. From 1,000,000 rows T logical
# workers keep the bytes of release 0.2 (docs/reproducibility.md): T fixes
# how the threaded optimiser groups its sums, so it fixes the bytes; the OS
# threads that run the T workers do not. From nine workers on each worker's
# sums are spilled into a compact store of the rows it touched
# (bench/bench_workers.py; docs/benchmarks.md, Layout workers).
LAYOUT_WORKERS_BY_ROWS = ((0, 0), (1_000_000, 64), (4_000_000, 128))
# Edges of a substep each OS thread gets at least: its threads meet twice per
# substep, which costs about a microsecond on an idle machine, and 300 edges
# are some tens of microseconds of work. The threads claim the logical
# workers' tasks as they come free, so a thread the system deschedules
# between tasks holds nobody up: beside two busy loops on 2 cores, pbmc68k's
# 700 cells laid out on 2 threads took 0.73 s against 0.94 s on one (0.24 s
# against 0.52 s with the cores to themselves).
MIN_THREAD_SUBSTEP_EDGES = 300
# Edge order's threads meet after every phase of a substep, and past a dozen
# threads with under a thousand edges each the meetings cost more than the
# work they share: MNIST's test digits (9,600 edges a substep) took 1.9 s on
# 15 threads of a 15-core machine against 0.5 s on 9.
MIN_EDGE_ORDER_THREAD_EDGES = 1000
# Seconds of work per call of the epoch-range kernel: short enough to stop on
# Ctrl-C within a second, long enough that the calls cost nothing measurable.
RANGE_SECONDS = 0.5
SAVE_FORMAT = 1
# The layout state's records hold doubles; its start goes on a cache line.
STATE_ALIGN = 64


def check_worker_count(value, name, edge_order=False):
    """A logical worker count as an int (None stays None), or ValueError;
    with edge_order, 0 (edge order) too."""
    if value is None:
        return None
    low = 0 if edge_order else 1
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)) \
            or not low <= value <= MAX_THREADS:
        raise ValueError(f"{name} must be an integer in [{low}, {MAX_THREADS}], got {value!r}")
    return int(value)


def default_layout_workers(n_samples, n_edges):
    """Logical layout workers T when layout_workers is None: 0 (edge order,
    the same bytes on any number of threads) below 1,000,000 rows, 64 from
    there and 128 from 4,000,000 rows (LAYOUT_WORKERS_BY_ROWS), never more
    than the graph has edges. Depends on the sizes only, never on the
    machine."""
    workers = 0
    for rows, t in LAYOUT_WORKERS_BY_ROWS:
        if int(n_samples) >= rows:
            workers = t
    return workers if workers == 0 else max(1, min(workers, int(n_edges)))


def layout_threads(n_jobs, n_workers, n_edges, n_substeps):
    """OS threads P that run T = n_workers logical workers (any number for
    T = 0, edge order): at most n_jobs (resolved as everywhere), at most T,
    and few enough that each thread gets MIN_THREAD_SUBSTEP_EDGES edges of
    every substep (MIN_EDGE_ORDER_THREAD_EDGES in edge order). The bytes do
    not depend on P."""
    per_substep = n_edges // max(1, n_substeps)
    if n_workers == 0:
        return max(1, min(resolve_n_jobs(n_jobs), per_substep // MIN_EDGE_ORDER_THREAD_EDGES))
    return max(1, min(resolve_n_jobs(n_jobs), n_workers, per_substep // MIN_THREAD_SUBSTEP_EDGES))


def _check_embedding(embedding):
    if not (isinstance(embedding, np.ndarray) and embedding.dtype == np.float32
            and embedding.ndim == 2 and embedding.flags.c_contiguous and embedding.flags.writeable):
        raise ValueError("embedding must be a writable C-contiguous float32 n x dim array")
    if embedding.shape[0] < 1 or embedding.shape[1] < 1:
        raise ValueError(f"embedding is empty: shape {embedding.shape}")


def _aligned_bytes(n_bytes):
    """A zeroed uint8 array of n_bytes whose data starts on a STATE_ALIGN boundary."""
    raw = np.zeros(n_bytes + STATE_ALIGN, np.uint8)
    start = -raw.ctypes.data % STATE_ALIGN
    return raw[start : start + n_bytes]


def _fsync_folder(folder):
    """Makes a rename in the folder durable, where the system allows."""
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


class _DeferredInterrupt:
    """Holds Ctrl-C back while a range of epochs runs, so that a
    KeyboardInterrupt is raised only between ranges, where the embedding and
    the epoch count agree. Only the main thread receives signals, and a
    handler other than Python's default is left alone."""

    def __init__(self):
        self.pending = False
        self._previous = None

    def _note(self, signum, frame):
        self.pending = True

    def __enter__(self):
        if threading.current_thread() is threading.main_thread() \
                and signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            self._previous = signal.signal(signal.SIGINT, self._note)
        return self

    def check(self):
        if self.pending:
            self.pending = False
            raise KeyboardInterrupt

    def __exit__(self, kind, value, tb):
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)
            self._previous = None
        if kind is None:
            self.check()


class Layout:
    """A UMAP layout that runs in ranges of epochs and can be saved and
    resumed: running epochs [0, n_epochs) in any number of pieces, in any
    number of processes, gives the same bytes as one run.

    embedding (a writable C-contiguous float32 n x dim array) is optimised in
    place; head, tail and epochs_per_sample are copied into the layout's
    state. a, b, gamma, initial_alpha and negative_sample_rate are checked as
    check_layout_params says (ValueError for values that would make the
    embedding NaN). layout_workers is the number T of logical workers, or 0
    for edge order (None: default_layout_workers of the sizes); with
    random_state (an int, or the seeds of a run), T fixes every byte,
    whatever OS threads run it.

        layout = Layout(embedding, head, tail, eps, 200, a, b, random_state=0)
        layout.run(until=50)
        layout.save("half.npz")
        ...
        layout = Layout.load("half.npz")
        layout.run()                # epochs 50 to 200; layout.embedding
    """

    def __init__(self, embedding, head, tail, epochs_per_sample, n_epochs, a, b, *, gamma=1.0,
                 initial_alpha=1.0, negative_sample_rate=5, random_state=None, layout_workers=None):
        _check_embedding(embedding)
        n, dim = embedding.shape
        head = np.ascontiguousarray(head, dtype=np.int32)
        tail = np.ascontiguousarray(tail, dtype=np.int32)
        eps = np.ascontiguousarray(epochs_per_sample, dtype=np.float32)
        if not (head.shape == tail.shape == eps.shape and head.ndim == 1):
            raise ValueError("head, tail and epochs_per_sample must be 1-D arrays of one length")
        # The kernels index the embedding with these.
        for name, v in (("head", head), ("tail", tail)):
            if v.size and (v.min() < 0 or v.max() >= n):
                raise ValueError(f"{name} holds vertex indices outside [0, {n})")
        n_epochs = int(n_epochs)
        if not 1 <= n_epochs <= INT32_MAX:
            raise ValueError(f"n_epochs must lie in [1, {INT32_MAX}], got {n_epochs}")
        check_layout_params(a, b, gamma, initial_alpha, negative_sample_rate)
        workers = check_worker_count(layout_workers, "layout_workers", edge_order=True)
        if workers is None:
            workers = default_layout_workers(n, head.size)
        self.embedding = embedding
        self.n_epochs = n_epochs
        self.a, self.b, self.gamma, self.initial_alpha = float(a), float(b), float(gamma), float(initial_alpha)
        self.negative_sample_rate = float(negative_sample_rate)
        self.seed = stream_seed(random_state, LAYOUT_STREAM)
        self._epoch = 0
        self._state = None
        self._n_edges = head.size
        self.layout_workers = workers
        self.n_substeps = 0
        if head.size:
            self._state = _aligned_bytes(native.umap_layout_state_bytes(head.size))
            rc = native.umap_layout_state_init_f32(self._state, head, tail, eps, n, self.negative_sample_rate,
                                                   workers, 0)
            if rc != 0:
                raise ValueError(f"the layout refused its edges (status {rc})")
            _, _, self.layout_workers, self.n_substeps = native.umap_layout_state_info(self._state)

    @property
    def epoch(self):
        """Epochs done: the next range starts here."""
        return self._epoch

    def run(self, until=None, callback=None, n_jobs=-1, callback_every=None):
        """Run epochs [epoch, until) (until None: n_epochs) on at most n_jobs
        OS threads, in ranges of about RANGE_SECONDS each. After each range
        callback(epoch, n_epochs, embedding) is called (the embedding may be
        read or copied, not resized); if it returns False the run stops
        there. With callback_every=N the ranges also end at every multiple
        of N epochs, and the callback is called there (and at until) only,
        so that it sees, and can stop at, exact epochs. Ctrl-C stops the run
        between ranges with KeyboardInterrupt; either way epoch and the
        embedding agree, and run() may be called again. Returns the
        embedding."""
        return self._run(until, callback, n_jobs, callback_every)

    def _run(self, until=None, callback=None, n_jobs=-1, callback_every=None, callback_at=None):
        """run(), with callback_at: the epochs (an iterable) where ranges end
        and the callback is called, for the callers that watch the layout."""
        max_threads = resolve_n_jobs(n_jobs)
        until = self.n_epochs if until is None else int(until)
        if not self._epoch <= until <= self.n_epochs:
            raise ValueError(f"until must lie in [{self._epoch}, {self.n_epochs}], got {until}")
        if callback_every is not None:
            if isinstance(callback_every, bool) or not isinstance(callback_every, (int, np.integer)) \
                    or callback_every < 1:
                raise ValueError(f"callback_every must be a positive whole number of epochs, got {callback_every!r}")
            every = int(callback_every)
            callback_at = range(every, until, every)
        # Epochs where a range must end and the callback is called (None: after every range).
        stops = None if callback_at is None else sorted({e for e in callback_at if self._epoch < e < until} | {until})
        if self._state is None:  # no edges: nothing moves
            self._epoch = until
            if callback is not None:
                callback(self._epoch, self.n_epochs, self.embedding)
            return self.embedding
        threads = layout_threads(max_threads, self.layout_workers, self._n_edges, self.n_substeps)
        n, dim = self.embedding.shape
        # A first range of two epochs: epoch 0 samples no edge, so alone it
        # would say nothing about the speed. Later ranges grow at most
        # fourfold, towards RANGE_SECONDS at the speed measured so far.
        size = 2
        next_stop = 0
        with _DeferredInterrupt() as interrupt:
            while self._epoch < until:
                hi = min(until, self._epoch + size)
                if stops is not None:
                    while stops[next_stop] <= self._epoch:
                        next_stop += 1
                    hi = min(hi, stops[next_stop])
                t0 = time.perf_counter()
                rc = native.umap_layout_epochs_f32(
                    self.embedding, self._state, n, dim, self.n_epochs, self._epoch, hi, self.a, self.b,
                    self.gamma, self.initial_alpha, self.seed, threads)
                seconds = time.perf_counter() - t0
                if rc == -2:
                    raise MemoryError("not enough memory for the layout's gradient buffers")
                if rc != 0:
                    raise ValueError(f"the layout refused its arguments (status {rc})")
                done = hi - self._epoch
                self._epoch = hi
                interrupt.check()
                due = stops is None or self._epoch == stops[next_stop]
                if callback is not None and due and callback(self._epoch, self.n_epochs, self.embedding) is False:
                    break
                interrupt.check()
                per_epoch = seconds / done
                size = max(1, min(4 * size, int(RANGE_SECONDS / per_epoch) if per_epoch > 0 else 4 * size))
        return self.embedding

    def save(self, path):
        """Write the layout (embedding, state, epoch and parameters) to path,
        an .npz file, all or nothing."""
        arrays = {
            "format": np.int64(SAVE_FORMAT), "embedding": self.embedding,
            "state": np.zeros(0, np.uint8) if self._state is None else self._state,
            "epoch": np.int64(self._epoch), "n_epochs": np.int64(self.n_epochs),
            "params": np.array([self.a, self.b, self.gamma, self.initial_alpha, self.negative_sample_rate]),
            "seed": np.uint64(self.seed), "layout_workers": np.int64(self.layout_workers),
        }
        path = os.fspath(path)
        folder = os.path.dirname(os.path.abspath(path))
        # A name of its own for each save: two threads (or processes) saving
        # to one path must not write into one temporary file.
        # Opened by name (not mkstemp) so that the file gets the umask's usual permissions.
        tmp = os.path.join(folder, f".{os.path.basename(path)}.{os.getpid()}-{secrets.token_hex(8)}.tmp")
        try:
            with open(tmp, "xb") as f:
                np.savez(f, **arrays)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, path)
            _fsync_folder(folder)
        finally:
            if os.path.exists(tmp):
                os.unlink(tmp)

    @classmethod
    def load(cls, path):
        """A layout saved by save(); ValueError when the file is not one."""
        with open(path, "rb") as f:
            try:
                with np.load(f, allow_pickle=False) as z:
                    arrays = {k: z[k] for k in z.files}
            except Exception as e:  # zipfile, numpy's header parser and zlib raise many kinds
                raise ValueError(f"{path}: not a saved layout ({type(e).__name__}: {e})") from None
        return cls._from_arrays(arrays, path)

    @classmethod
    def _from_arrays(cls, z, path):
        def bad(why):
            return ValueError(f"{path}: not a saved layout ({why})")

        want = {"format", "embedding", "state", "epoch", "n_epochs", "params", "seed", "layout_workers"}
        if set(z) != want:
            raise bad(f"holds {', '.join(sorted(z)) or 'nothing'}; expected {', '.join(sorted(want))}")
        scalars = {"format": "i", "epoch": "i", "n_epochs": "i", "seed": "u", "layout_workers": "i"}
        for key, kind in scalars.items():
            if z[key].shape != () or z[key].dtype.kind != kind or z[key].dtype.itemsize != 8:
                raise bad(f"{key} is not a 64-bit integer")
        if int(z["format"]) != SAVE_FORMAT:
            raise bad(f"format {int(z['format'])}; this version reads format {SAVE_FORMAT}")
        emb, state, params = z["embedding"], z["state"], z["params"]
        if emb.dtype != np.float32 or emb.ndim != 2 or 0 in emb.shape:
            raise bad("embedding is not a float32 n x dim array")
        if state.dtype != np.uint8 or state.ndim != 1:
            raise bad("state is not a byte array")
        if params.dtype != np.float64 or params.shape != (5,) or not np.isfinite(params).all() \
                or not params[4] > 0:
            raise bad("params are not 5 finite numbers with a positive negative sample rate")
        n_epochs, epoch, workers = int(z["n_epochs"]), int(z["epoch"]), int(z["layout_workers"])
        if not 0 <= epoch <= n_epochs or not 1 <= n_epochs <= INT32_MAX:
            raise bad(f"epoch {epoch} of {n_epochs}")
        if not 0 <= workers <= MAX_THREADS:
            raise bad(f"layout_workers {workers}")
        n = emb.shape[0]
        self = cls.__new__(cls)
        self.embedding = np.ascontiguousarray(emb)
        if not self.embedding.flags.writeable:
            self.embedding = self.embedding.copy()
        self.n_epochs, self._epoch = n_epochs, epoch
        self.a, self.b, self.gamma, self.initial_alpha, self.negative_sample_rate = (float(v) for v in params)
        self.seed = int(z["seed"])
        self.layout_workers, self.n_substeps, self._state, self._n_edges = workers, 0, None, 0
        if state.size:
            self._state = _aligned_bytes(state.size)
            self._state[:] = state
            if native.umap_layout_state_check(self._state, n) != 0:
                raise bad("the state is damaged or belongs to another embedding")
            self._n_edges, _, state_workers, self.n_substeps = native.umap_layout_state_info(self._state)
            if state_workers != workers:
                raise bad(f"layout_workers {workers}, but the state was made for {state_workers}")
        return self


def optimize_layout(
    embedding,
    head,
    tail,
    epochs_per_sample,
    n_epochs,
    a,
    b,
    *,
    gamma=1.0,
    initial_alpha=1.0,
    negative_sample_rate=5,
    random_state=None,
    layout_workers=None,
    n_jobs=-1,
    callback=None,
    callback_every=None,
):
    """Optimise a float32 C-contiguous embedding in place; returns it.

    layout_workers is the number T of logical workers (None: chosen from the
    sizes by default_layout_workers, edge order below 1,000,000 rows; 1 is
    the sequential optimiser); n_jobs
    only bounds the OS threads that run them, so the bytes do not depend on
    it. The layout runs in ranges of about half a second; after each,
    callback(epoch, n_epochs, embedding) is called, and a callback that
    returns False stops the layout there (see Layout to resume it). With
    callback_every=N the callback comes at every multiple of N epochs (and at
    the end) instead, so it can stop the layout at an exact epoch."""
    resolve_n_jobs(n_jobs)  # refused before any work
    layout = Layout(embedding, head, tail, epochs_per_sample, n_epochs, a, b, gamma=gamma,
                    initial_alpha=initial_alpha, negative_sample_rate=negative_sample_rate,
                    random_state=random_state, layout_workers=layout_workers)
    return layout.run(callback=callback, n_jobs=n_jobs, callback_every=callback_every)
