"""Steps 3 to 6: edge sampling rates, the a/b curve, the initial embedding and
the layout optimisation."""

import warnings

import numpy as np

from . import _native_ostrel as native
from ._common import INIT_STREAM, LAYOUT_STREAM, resolve_n_jobs, stream_seed

INIT_BOX = 10.0

# Spectral initialisation limits. The solver gets a fixed number of restarts
# rather than a wall-clock budget, so that its result (and the embedding)
# does not depend on how fast the machine happens to be.
SPECTRAL_MAX_RESTARTS = 20
SPECTRAL_TOL = 1e-4
SPECTRAL_MAX_ROWS = 2_000_000


class InitFallbackWarning(UserWarning):
    """Spectral initialisation was replaced by a cheaper method."""


def default_n_epochs(n_samples):
    return 500 if n_samples <= 10_000 else 200


def make_epochs_per_sample(graph, n_epochs):
    """Edge list (head, tail, epochs_per_sample) of a fuzzy graph.

    Edges lighter than the largest weight / n_epochs would not be sampled even
    once and are dropped; an edge of weight w is sampled every max_w / w epochs.
    """
    from scipy import sparse

    n_epochs = int(n_epochs)
    if n_epochs < 1:
        raise ValueError(f"n_epochs must be positive, got {n_epochs}")
    coo = sparse.coo_matrix(graph)
    w = coo.data.astype(np.float64)
    if w.size == 0:
        empty = np.empty(0, np.int32)
        return empty, empty.copy(), np.empty(0, np.float32)
    w_max = w.max()
    keep = w >= w_max / n_epochs
    head = np.ascontiguousarray(coo.row[keep], dtype=np.int32)
    tail = np.ascontiguousarray(coo.col[keep], dtype=np.int32)
    eps = np.ascontiguousarray(w_max / w[keep], dtype=np.float32)
    return head, tail, eps


def find_ab_params(spread=1.0, min_dist=0.1):
    """a and b such that 1 / (1 + a x^(2b)) follows 1 below min_dist and
    exp(-(x - min_dist) / spread) above it, for x in [0, 3 spread]."""
    from scipy.optimize import curve_fit

    if not spread > 0:
        raise ValueError(f"spread must be positive, got {spread}")
    if not 0 <= min_dist <= spread:
        raise ValueError(f"min_dist must lie in [0, spread], got {min_dist}")

    def curve(x, a, b):
        return 1.0 / (1.0 + a * x ** (2 * b))

    x = np.linspace(0, spread * 3, 300)
    y = np.where(x < min_dist, 1.0, np.exp(-(x - min_dist) / spread))
    (a, b), _ = curve_fit(curve, x, y)
    return float(a), float(b)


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


# Rows per step of the PCA initialisation: about 8 MiB of float64 whatever
# the width. Its sums depend on where the chunks end, so this is fixed rather
# than tuned to the machine: the same data gives the same bits everywhere.
PCA_CHUNK_ELEMENTS = 1 << 20


def _pca_chunks(n, d):
    step = max(1, PCA_CHUNK_ELEMENTS // max(1, d))
    return [(s, min(n, s + step)) for s in range(0, n, step)]


def _pca(data, n_components):
    """The data's first n_components principal components (float64, n x
    n_components), computed a chunk of rows at a time: column means, then the
    centred X^T X accumulated in float64, then the projection. Beyond the
    result it holds a chunk's float64 copy and d x d matrices, never a copy
    of the whole data (which may be a memory-mapped file of gigabytes)."""
    X = np.asarray(data)
    n, d = X.shape
    chunks = _pca_chunks(n, d)
    total = np.zeros(d)
    for s, e in chunks:
        total += X[s:e].sum(axis=0, dtype=np.float64)
    mean = total / n
    Y = np.zeros((n, n_components))
    if d <= n_components:
        for s, e in chunks:
            Y[s:e, :d] = X[s:e] - mean
        return Y
    cov = np.zeros((d, d))
    for s, e in chunks:
        part = X[s:e].astype(np.float64)
        part -= mean
        cov += part.T @ part
    vals, vecs = np.linalg.eigh(cov)
    vecs = vecs[:, ::-1][:, :n_components]
    # Fix each axis's sign so the result does not depend on the solver's choice.
    signs = np.sign(vecs[np.abs(vecs).argmax(axis=0), np.arange(n_components)])
    signs[signs == 0] = 1.0
    W = vecs * signs
    for s, e in chunks:
        part = X[s:e].astype(np.float64)
        part -= mean
        np.matmul(part, W, out=Y[s:e])
    return Y


def _spectral_component(graph, n_components, seed):
    """Eigenvectors 1..n_components of the normalised Laplacian of one
    connected graph; raises on non-convergence."""
    from scipy import sparse
    from scipy.sparse.linalg import eigsh

    n = graph.shape[0]
    deg = np.asarray(graph.sum(axis=1)).ravel()
    inv_sqrt = 1.0 / np.sqrt(deg)
    D = sparse.diags(inv_sqrt)
    # The top of the normalised adjacency's spectrum is the bottom of the
    # Laplacian's: I - D^-1/2 W D^-1/2.
    A = (D @ graph.astype(np.float64) @ D).tocsr()
    k = n_components + 1
    if n <= max(3 * k, 50):
        vals, vecs = np.linalg.eigh(A.toarray())
        order = np.argsort(vals)[::-1][:k]
        vecs = vecs[:, order]
    else:
        v0 = np.random.default_rng(seed).uniform(-1.0, 1.0, n)
        ncv = min(n, max(2 * k + 1, 20))
        vals, vecs = eigsh(A, k=k, which="LA", v0=v0, ncv=ncv, tol=SPECTRAL_TOL, maxiter=SPECTRAL_MAX_RESTARTS)
        order = np.argsort(vals)[::-1]
        vecs = vecs[:, order]
    Y = vecs[:, 1:k]
    signs = np.sign(Y[np.abs(Y).argmax(axis=0), np.arange(Y.shape[1])])
    signs[signs == 0] = 1.0
    return Y * signs


def spectral_layout(graph, n_components, seed):
    """Spectral embedding; connected components are embedded one by one and
    placed side by side on a grid (largest first), so that no component's
    eigenvectors are swamped by another's."""
    from scipy.sparse.csgraph import connected_components

    n = graph.shape[0]
    n_comp, labels = connected_components(graph, directed=False)
    if n_comp == 1:
        return _spectral_component(graph, n_components, seed)
    sizes = np.bincount(labels)
    order = np.argsort(-sizes, kind="stable")
    side = int(np.ceil(np.sqrt(n_comp)))
    rng = np.random.default_rng(seed)
    # Rows grouped by component, so that each component is one contiguous
    # block: slicing it costs its own edges, not the whole graph's.
    rows_by_comp = np.argsort(labels, kind="stable")
    starts = np.concatenate([[0], np.cumsum(sizes)])
    grouped = graph.tocsr()[rows_by_comp][:, rows_by_comp].tocsr()
    Y = np.zeros((n, n_components))
    for rank, c in enumerate(order):
        members = rows_by_comp[starts[c] : starts[c + 1]]
        if len(members) > n_components + 1:
            sub = grouped[starts[c] : starts[c + 1], starts[c] : starts[c + 1]]
            part = _spectral_component(sub, n_components, int(rng.integers(0, 2**63 - 1)))
            lo, hi = part.min(axis=0), part.max(axis=0)
            span = np.where(hi > lo, hi - lo, 1.0)
            part = (part - lo) / span - 0.5
        else:
            part = rng.uniform(-0.5, 0.5, (len(members), n_components))
        # A component's box shrinks with its share of the points.
        part = part * np.sqrt(len(members) / sizes.max())
        offset = np.zeros(n_components)
        offset[0] = 1.5 * (rank % side)
        if n_components > 1:
            offset[1] = 1.5 * (rank // side)
        Y[members] = part + offset
    return Y


def initialize(graph, n_components=2, init="spectral", *, data=None, random_state=None):
    """Initial embedding (n x n_components, float32) scaled to a box of side 10.

    init is "spectral", "pca" (needs data), "random" or an array. A spectral
    solver that fails, or a graph too large for it, falls back to "pca" when
    data is given, else to "random", with an InitFallbackWarning.
    """
    n = graph.shape[0]
    seed = stream_seed(random_state, INIT_STREAM)
    if isinstance(init, str):
        if init == "spectral":
            if n > SPECTRAL_MAX_ROWS:
                reason = f"{n} rows are more than the spectral solver's limit of {SPECTRAL_MAX_ROWS}"
            else:
                try:
                    return _scale_to_box(spectral_layout(graph, n_components, seed))
                except Exception as e:  # ArpackNoConvergence, ArpackError, LinAlgError
                    reason = f"the spectral solver failed ({type(e).__name__})"
            fallback = "pca" if data is not None else "random"
            warnings.warn(f"{reason}; using {fallback} initialisation", InitFallbackWarning, stacklevel=2)
            init = fallback
        if init == "pca":
            if data is None:
                raise ValueError('init="pca" needs the data; pass data=')
            return _scale_to_box(_pca(data, n_components))
        if init == "random":
            return _scale_to_box(np.random.default_rng(seed).uniform(-10.0, 10.0, (n, n_components)))
        raise ValueError(f'init must be "spectral", "pca", "random" or an array, got {init!r}')
    Y = np.asarray(init, dtype=np.float64)
    if Y.shape != (n, n_components):
        raise ValueError(f"init array must have shape {(n, n_components)}, got {Y.shape}")
    if not np.isfinite(Y).all():
        raise ValueError("init array contains NaN or infinite values")
    return _scale_to_box(Y)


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
    n_jobs=-1,
):
    """Optimise a float32 C-contiguous embedding in place; returns it.

    The kernel's status -1 with valid arguments means the single-thread
    optimiser did the work (one thread, or the threads could not start)."""
    if not (isinstance(embedding, np.ndarray) and embedding.dtype == np.float32
            and embedding.ndim == 2 and embedding.flags.c_contiguous and embedding.flags.writeable):
        raise ValueError("embedding must be a writable C-contiguous float32 n x dim array")
    n, dim = embedding.shape
    head = np.ascontiguousarray(head, dtype=np.int32)
    tail = np.ascontiguousarray(tail, dtype=np.int32)
    eps = np.ascontiguousarray(epochs_per_sample, dtype=np.float32)
    if not (head.shape == tail.shape == eps.shape and head.ndim == 1):
        raise ValueError("head, tail and epochs_per_sample must be 1-D arrays of one length")
    # The kernel indexes the embedding with these without checking them.
    for name, v in (("head", head), ("tail", tail)):
        if v.size and (v.min() < 0 or v.max() >= n):
            raise ValueError(f"{name} holds vertex indices outside [0, {n})")
    n_epochs = int(n_epochs)
    if n_epochs < 1:
        raise ValueError(f"n_epochs must be positive, got {n_epochs}")
    if not negative_sample_rate > 0:
        raise ValueError(f"negative_sample_rate must be positive, got {negative_sample_rate}")
    if head.size == 0:
        return embedding
    n_threads = resolve_n_jobs(n_jobs)
    seed = stream_seed(random_state, LAYOUT_STREAM)
    native.umap_layout_euclidean_f32(
        embedding, head, tail, eps, n, dim, n_epochs, float(a), float(b), float(gamma),
        float(initial_alpha), float(negative_sample_rate), seed, n_threads,
    )
    return embedding
