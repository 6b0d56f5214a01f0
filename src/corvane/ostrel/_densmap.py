"""The density-preserving layout (densmap): over the last epochs each
point's local radius in the embedding is pulled towards its radius in the
data (docs/math.md, "Density-preserving layout").

The step itself runs in the native kernel (trovak_umap_density_step_f32),
threaded, with the project's own log and exp and sums of a fixed order, so
that its bits depend on neither the thread count nor the processor. The
float64 NumPy gradient here is its reference (and computes the radii once
per fit): only correctly rounded operations (+, -, *, /, sqrt, frexp, ldexp,
rint) and sums of a fixed order (np.bincount adds in input order; math.fsum
is exact). NumPy's own log, exp and power are not used: on some processors
they run vector code of their own whose last bits differ from the C
library's."""

import math
from types import SimpleNamespace

import numpy as np

from . import _native_ostrel as native
from ._common import resolve_n_jobs
from ._fixed_math import exp as _exp
from ._fixed_math import log as _log

# The embedding's squared radius is floored by this (additively, inside the
# log): its scale is fixed by the curve a, b, with neighbours some 0.01 to 1
# apart, so only a point sitting exactly on all of its neighbours feels it.
EMB_RADIUS_EPS = 1e-8
# The data's radius has no fixed scale: its floor is this fraction of the
# mean radius of the rows.
DATA_RADIUS_REL_EPS = 1e-8
# The layout clips every gradient coordinate to this; so is the density step.
GRAD_CLIP = 4.0

def check_params(p):
    """ValueError or TypeError for the first unusable densmap parameter of p."""
    for name in ("densmap", "output_dens"):
        if not isinstance(getattr(p, name), (bool, np.bool_)):
            raise TypeError(f"{name} must be True or False, got {getattr(p, name)!r}")
    checks = (("dens_lambda", lambda v: v >= 0, "must be a non-negative number"),
              ("dens_frac", lambda v: 0 < v <= 1, "must lie in (0, 1]"),
              ("dens_var_shift", lambda v: v >= 0, "must be a non-negative number"))
    for name, ok, what in checks:
        v = getattr(p, name)
        if isinstance(v, (bool, np.bool_)) or not isinstance(v, (int, float, np.integer, np.floating)):
            raise TypeError(f"{name} must be a number, got {v!r}")
        if not (math.isfinite(v) and ok(v)):
            raise ValueError(f"{name} {what}, got {v!r}")


def density_epochs(n_epochs, dens_frac):
    """Epoch where the density steps start: the last round(dens_frac *
    n_epochs) epochs, at least one, get one each."""
    m = int(math.floor(float(dens_frac) * int(n_epochs) + 0.5))
    return int(n_epochs) - min(int(n_epochs), max(1, m))


def density_inputs(graph, knn_indices, knn_dists):
    """What the density terms need from the fuzzy graph and its n x k kNN
    table (rows of indices and distances); see density_inputs_from."""
    idx = np.asarray(knn_indices)
    rows = np.repeat(np.arange(idx.shape[0], dtype=np.int64), idx.shape[1])
    return density_inputs_from(graph, rows, idx.ravel(), np.asarray(knn_dists).ravel())


def density_inputs_from(graph, rows, cols, dists):
    """What the density terms need from the fuzzy graph and the kNN entries
    (rows[e] has neighbour cols[e] at distance dists[e]): each undirected
    edge (u < v) once, its membership w, each row's log data radius R (NaN
    for a row without edges) and the weight of the density loss.

    An edge's distance is the one u's kNN row gives v, or, for an edge only
    v's row holds, the one v's row gives u; ValueError when neither does."""
    from scipy import sparse

    g = sparse.csr_matrix(graph, dtype=np.float64)
    n = g.shape[0]
    # The symmetric part; (x + x) / 2 == x, so a symmetric graph keeps its values.
    g = ((g + g.T) * 0.5).tocsr()
    upper = sparse.triu(g, k=1, format="csr")
    upper.sort_indices()
    u = np.repeat(np.arange(n, dtype=np.int64), np.diff(upper.indptr))
    v = upper.indices.astype(np.int64)
    w = upper.data.astype(np.float64)
    keep = w > 0
    u, v, w = u[keep], v[keep], w[keep]

    keys = np.asarray(rows, dtype=np.int64) * n + np.asarray(cols, dtype=np.int64)
    order = np.argsort(keys, kind="stable")
    keys, dists = keys[order], np.asarray(dists, dtype=np.float64)[order]
    d = np.full(u.size, np.nan)
    if keys.size:
        for a, b in ((v, u), (u, v)):  # the reverse row first, so that u's own row wins
            want = a * n + b
            pos = np.minimum(np.searchsorted(keys, want), keys.size - 1)
            found = keys[pos] == want
            d[found] = dists[pos[found]]
    if np.isnan(d).any():
        raise ValueError("densmap needs the data distance of every graph edge; the kNN table lacks some")
    d2 = d * d

    den = _both_ends(u, v, w, n)
    num = _both_ends(u, v, w * d2, n)
    has = den > 0
    radius = np.zeros(n)
    radius[has] = num[has] / den[has]
    floor = DATA_RADIUS_REL_EPS * (math.fsum(radius[has]) / max(1, int(has.sum())))
    R = np.full(n, np.nan)
    R[has] = _log(radius[has] + floor) if floor > 0 else 0.0
    # The layout samples an edge w / max w times per epoch, so the
    # cross-entropy it descends per epoch weighs each edge by that; the
    # density loss is weighed by the same total.
    weight = 2.0 * math.fsum(w) / w.max() if w.size else 0.0
    return SimpleNamespace(u=u, v=v, w=w, R=R, rows=has, weight=weight, n=n, **_symmetric_csr(u, v, w, n))


def _symmetric_csr(u, v, w, n):
    """Both directions of every edge as CSR, each row's edges in column
    order: what the native step reads (csr_indptr int64, csr_indices int32,
    csr_w float64)."""
    rows = np.concatenate([u, v])
    cols = np.concatenate([v, u])
    order = np.lexsort((cols, rows))
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(np.bincount(rows, minlength=n), out=indptr[1:])
    return {"csr_indptr": indptr, "csr_indices": np.ascontiguousarray(cols[order], dtype=np.int32),
            "csr_w": np.ascontiguousarray(np.concatenate([w, w])[order], dtype=np.float64)}


def _both_ends(u, v, x, n):
    """Per row, the sum of x over the edges it ends: fixed order."""
    return np.bincount(u, weights=x, minlength=n) + np.bincount(v, weights=x, minlength=n)


def _edge_terms(Y, dens):
    """Per edge: the difference of its ends' positions and their squared
    distance D, its coordinates added in order."""
    diff = Y[dens.u] - Y[dens.v]
    D = diff[:, 0] * diff[:, 0]
    for c in range(1, Y.shape[1]):
        D += diff[:, c] * diff[:, c]
    return diff, D


def _curve(D, a, b):
    """Per edge: D > 0, t = a D^b (0 at D = 0) and phi = 1 / (1 + t)."""
    pos = D > 0
    t = np.zeros_like(D)
    t[pos] = a * _exp(b * _log(D[pos]))
    phi = 1.0 / (1.0 + t)
    return pos, t, phi


def _embedding_sums(Y, dens, a, b):
    """Per edge its difference, D, D > 0, t, phi and w phi; per row A = sum
    w phi D and B = sum w phi over its edges; and the log radii r (NaN for
    a row without edges)."""
    diff, D = _edge_terms(Y, dens)
    pos, t, phi = _curve(D, a, b)
    wphi = dens.w * phi
    A = _both_ends(dens.u, dens.v, wphi * D, dens.n)
    B = _both_ends(dens.u, dens.v, wphi, dens.n)
    r = np.full(dens.n, np.nan)
    r[dens.rows] = _log(EMB_RADIUS_EPS + A[dens.rows] / B[dens.rows])
    return SimpleNamespace(diff=diff, D=D, pos=pos, t=t, phi=phi, wphi=wphi, A=A, B=B, r=r)


def embedding_radii(Y, dens, a, b):
    """Log radii r of the rows in the embedding Y (NaN for a row without edges)."""
    return _embedding_sums(np.asarray(Y, dtype=np.float64), dens, a, b).r


def _moments(r, R):
    """Means, variances and covariance (population) of r and R."""
    N = r.size
    rm, Rm = math.fsum(r) / N, math.fsum(R) / N
    rc, Rc = r - rm, R - Rm
    return rc, Rc, math.fsum(rc * rc) / N, math.fsum(Rc * Rc) / N, math.fsum(rc * Rc) / N


def density_loss_grad(Y, dens, a, b, lam, var_shift):
    """The density loss -lam * weight * corr(r, R) of the embedding Y
    (float64) and its gradient with respect to Y; (loss, gradient, r).
    corr adds var_shift to r's variance. When R is constant, or no row has
    an edge, the loss is 0 and so is the gradient."""
    Y = np.asarray(Y, dtype=np.float64)
    n = dens.n
    rows = dens.rows
    grad = np.zeros_like(Y)
    e = _embedding_sums(Y, dens, a, b)
    r, D, t, phi, wphi = e.r, e.D, e.t, e.phi, e.wphi
    N = int(rows.sum())
    if N == 0:
        return 0.0, grad, r
    rc, Rc, var_r, var_R, cov = _moments(r[rows], dens.R[rows])
    if not var_R > 0:
        return 0.0, grad, r
    scale = math.sqrt((var_r + var_shift) * var_R)
    if not scale > 0:  # r constant and no shift: the correlation has no gradient to give
        return 0.0, grad, r
    corr = cov / scale
    k = -lam * dens.weight
    # d loss / d r_i; the means' own derivatives cancel (the centred terms sum to 0).
    g_r = np.zeros(n)
    g_r[rows] = (k / N) * (Rc / scale - cov * rc / ((var_r + var_shift) * scale))
    # r_i = log(eps + A_i / B_i): d r / d A and d r / d B.
    P = np.zeros(n)
    Q = np.zeros(n)
    P[rows] = g_r[rows] / (EMB_RADIUS_EPS * e.B[rows] + e.A[rows])
    Q[rows] = -P[rows] * (e.A[rows] / e.B[rows])
    # Per edge, dA/dD = w (phi + D phi') = w phi (1 - b t phi) and dB/dD =
    # w phi' = -w b t phi^2 / D, 0 at D = 0 where the difference is 0 too.
    dA = wphi * (1.0 - b * t * phi)
    dB = np.zeros_like(D)
    dB[e.pos] = -b * t[e.pos] * wphi[e.pos] * phi[e.pos] / D[e.pos]
    c = (P[dens.u] + P[dens.v]) * dA + (Q[dens.u] + Q[dens.v]) * dB
    c *= 2.0
    for col in range(Y.shape[1]):
        x = c * e.diff[:, col]
        grad[:, col] = np.bincount(dens.u, weights=x, minlength=n) - np.bincount(dens.v, weights=x, minlength=n)
    return k * corr, grad, r


def native_step(embedding, dens, a, b, lam, var_shift, alpha, n_jobs=1, grad=None, radii=None):
    """The native kernel on the float32 embedding (C-contiguous, n x dim):
    moves it in place by -alpha times its clipped density gradient, or, with
    grad (float64, n x dim), writes the gradient there and leaves it. radii
    (float64, n), if given, receives the log radii r. Same bytes for every
    n_jobs."""
    n, dim = embedding.shape
    rc = native.umap_density_step_f32(embedding, dens.csr_indptr, dens.csr_indices, dens.csr_w,
                                      np.ascontiguousarray(dens.R, dtype=np.float64), n, dim, float(a), float(b),
                                      float(lam) * float(dens.weight), float(var_shift), float(alpha), radii,
                                      grad, resolve_n_jobs(n_jobs))
    if rc == -2:
        raise MemoryError("densmap: not enough memory for the density step's scratch")
    if rc != 0:
        raise ValueError(f"densmap: the density step refused its inputs (status {rc})")


def density_step(embedding, dens, a, b, lam, var_shift, alpha, n_jobs=1):
    """Moves the float32 embedding in place by -alpha times its clipped
    density gradient (the native kernel; n_jobs threads, same bytes for any)."""
    native_step(embedding, dens, a, b, lam, var_shift, alpha, n_jobs)


def density_step_numpy(embedding, dens, a, b, lam, var_shift, alpha):
    """density_step in float64 NumPy on one thread: the reference the native
    kernel is tested and measured against (its bits may differ in the last
    places: another log and exp, other summation orders)."""
    Y = embedding.astype(np.float64)
    _, grad, _ = density_loss_grad(Y, dens, a, b, lam, var_shift)
    np.clip(grad, -GRAD_CLIP, GRAD_CLIP, out=grad)
    grad *= float(alpha)
    Y -= grad
    embedding[...] = Y.astype(np.float32)


def learning_rate(epoch, n_epochs, initial_alpha):
    """The layout's learning rate in epoch (float32, as the kernels form it)."""
    if epoch == 0:
        return np.float32(initial_alpha)
    q = np.float32(epoch - 1) / np.float32(n_epochs)
    return (np.float32(1.0) - q) * np.float32(initial_alpha)


def run_layout(layout, dens, p, n_jobs, progress=None, stops=None):
    """Runs layout (a Layout at epoch 0) to its end with the density steps
    of p: plain epochs up to density_epochs(), then each epoch followed by a
    density step. progress(epoch, n_epochs, embedding) is called at the
    epochs of stops (and at the end)."""
    n_epochs = layout.n_epochs
    start = density_epochs(n_epochs, p.dens_frac)
    lam, shift = float(p.dens_lambda), float(p.dens_var_shift)
    at = None if stops is None else [e for e in stops if e <= start]
    layout._run(until=start, callback=progress if start > 0 else None, n_jobs=n_jobs,
                callback_at=at if start > 0 else None)
    later = set() if stops is None else {e for e in stops if e > start} | {n_epochs}
    for epoch in range(start, n_epochs):
        layout.run(until=epoch + 1, n_jobs=n_jobs)
        density_step(layout.embedding, dens, layout.a, layout.b, lam, shift,
                     learning_rate(epoch, n_epochs, layout.initial_alpha), n_jobs)
        if progress is not None and epoch + 1 in later:
            progress(epoch + 1, n_epochs, layout.embedding)
    return layout.embedding
