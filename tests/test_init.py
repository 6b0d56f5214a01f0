"""The layout's starts and the curve's a and b, computed by the package's own
code: against NumPy's eigh, SciPy's curve_fit and a plain-Python model of the
random stream, and independent of the thread count."""

import os
import warnings

import numpy as np
import pytest
from scipy import sparse
from scipy.linalg import subspace_angles

import corvane.ostrel as ostrel
from conftest import gaussian_blobs
from corvane.ostrel import _layout, _levenberg, _native_ostrel as native


def knn_graph(X, k=10):
    return ostrel.fuzzy_graph(*ostrel.nearest_neighbors(X, k, random_state=0, n_jobs=2))


def eigh_vectors(g, c):
    """Eigenvectors 2..c+1 of D^-1/2 W D^-1/2 of a connected graph by NumPy's eigh."""
    from scipy.linalg import eigh
    from threadpoolctl import threadpool_limits

    W = sparse.csr_matrix(g, dtype=np.float64).toarray()
    r = 1.0 / np.sqrt(W.sum(axis=1))
    n = len(W)
    with threadpool_limits(1):  # many BLAS threads only spin on a busy machine
        vals, vecs = eigh(W * r[:, None] * r[None, :], subset_by_index=[n - c - 1, n - 1])
    order = np.argsort(vals)[::-1]
    return vecs[:, order[1:c + 1]]


def ring_of_blobs(n=150, seed=3):
    """Three copies of one blob's graph joined in a ring: eigenvalues 2 and 3 coincide."""
    g = knn_graph(gaussian_blobs(n, 5, 1, seed)).tocoo()
    rng = np.random.default_rng(seed)
    rows, cols, vals = [], [], []
    for k in range(3):
        link = rng.choice(n, 10, replace=False)
        rows += [g.row + k * n, link + k * n, link + (k + 1) % 3 * n]
        cols += [g.col + k * n, link + (k + 1) % 3 * n, link + k * n]
        vals += [g.data, np.full(10, 0.5, np.float32), np.full(10, 0.5, np.float32)]
    return sparse.csr_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))),
                             shape=(3 * n, 3 * n))


@pytest.fixture(scope="module")
def graphs():
    return {
        "blobs": knn_graph(gaussian_blobs(600, 8, 3, 1, spread=2.0)),  # the iterative solver
        "small": knn_graph(gaussian_blobs(40, 4, 1, 2)),  # the dense solver
        "ring": ring_of_blobs(),
    }


@pytest.fixture(scope="module")
def labelled_digits():
    # Labels on every row: eigenvalues 3 and 4 only 5e-5 apart, the wanted span barely defined.
    from sklearn.datasets import load_digits

    X, y = load_digits(return_X_y=True)
    return ostrel.UMAP(n_epochs=1, random_state=42, n_jobs=2).fit(X, y).graph_


@pytest.mark.parametrize("name, c", [("blobs", 2), ("blobs", 3), ("small", 2), ("ring", 2), ("labelled", 2)])
def test_spectral_start_is_the_top_eigenvectors(graphs, labelled_digits, name, c):
    g = labelled_digits if name == "labelled" else graphs[name]
    Y = _layout.spectral_layout(g, c, seed=11)
    assert Y.shape == (g.shape[0], c)
    assert subspace_angles(Y, eigh_vectors(g, c)).max() <= 1e-5
    np.testing.assert_allclose(np.linalg.norm(Y, axis=0), 1.0, rtol=1e-12)
    # The sign rule: each column's entry of largest magnitude is positive.
    assert (Y[np.abs(Y).argmax(axis=0), np.arange(c)] > 0).all()


def test_each_component_is_embedded_on_its_own(graphs):
    a, b = graphs["blobs"], graphs["small"]
    g = sparse.block_diag([b, a, sparse.csr_matrix((1, 1), dtype=np.float32)], format="csr")
    # Rows of the two components interleaved, so that none is a contiguous block.
    perm = np.random.default_rng(0).permutation(g.shape[0])
    g = g[perm][:, perm]
    where = np.argsort(perm)
    Y = _layout.spectral_layout(g, 2, seed=5)
    for comp, rows in ((a, where[40:640]), (b, where[:40])):
        ones = np.ones((len(rows), 1))
        # Each component's columns are an affine image of its own eigenvectors.
        assert subspace_angles(np.hstack([Y[rows], ones]), np.hstack([eigh_vectors(comp, 2), ones])).max() <= 1e-5
    big, small = Y[where[40:640]], Y[where[:40]]
    assert big[:, 0].max() < small[:, 0].min()  # the largest first, the next one to its right on the grid


@pytest.mark.parametrize("threads", [2, 3, 8])
def test_starts_do_not_depend_on_the_thread_count(graphs, threads):
    g = sparse.block_diag([graphs["blobs"], graphs["ring"], graphs["small"]], format="csr")
    X = gaussian_blobs(g.shape[0], 12, 3, 4)
    for init in ("spectral", "pca", "random"):
        one = ostrel.initialize(g, 2, init, data=X, random_state=3, n_jobs=1)
        assert ostrel.initialize(g, 2, init, data=X, random_state=3, n_jobs=threads).tobytes() == one.tobytes()


@pytest.mark.parametrize("sizes, c", [((3,), 2), ((2,), 2), ((4,), 5), ((50, 3, 1), 3), ((7, 7), 6)])
def test_spectral_start_has_the_shape_asked_for(sizes, c):
    # Components of at most c + 1 rows have too few eigenvectors: they take
    # uniform draws, and say so only when that is the whole graph.
    blocks = [sparse.csr_matrix(np.ones((s, s), np.float32) - np.eye(s, dtype=np.float32)) for s in sizes]
    g = sparse.block_diag(blocks, format="csr")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        if sum(sizes) <= c + 1:
            with pytest.warns(ostrel.InitFallbackWarning, match="start at random"):
                Y = ostrel.initialize(g, c, "spectral", random_state=0)
        else:
            Y = ostrel.initialize(g, c, "spectral", random_state=0)
    assert Y.shape == (sum(sizes), c) and np.isfinite(Y).all()


def splitmix64(seed, count):
    s, out = seed, []
    for _ in range(count):
        s = (s + 0x9E3779B97F4A7C15) % 2**64
        z = s
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) % 2**64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) % 2**64
        out.append(z ^ (z >> 31))
    return out


def test_random_start_is_the_splitmix64_stream():
    seed = 0xDEADBEEF12345
    got = np.empty(7)
    native.uniform_draws_f64(got, seed, -10.0, 10.0)
    want = [-10.0 + 20.0 * ((z >> 11) * 2.0**-53) for z in splitmix64(seed, 7)]
    assert got.tolist() == want
    g = sparse.csr_matrix((5, 5), dtype=np.float32)
    from corvane.ostrel._common import INIT_STREAM, stream_seed

    draws = np.empty((5, 3))
    native.uniform_draws_f64(draws, stream_seed(9, INIT_STREAM), -10.0, 10.0)
    assert ostrel.initialize(g, 3, "random", random_state=9).tobytes() == _layout._scale_to_box(draws).tobytes()


@pytest.mark.parametrize("change, message", [
    (lambda g: g.__setattr__("data", -g.data), "non-negative"),
    (lambda g: g.__setattr__("data", np.where(np.arange(g.nnz) == 3, np.nan, g.data).astype(np.float32)), "finite"),
    (lambda g: g.__setitem__((0, slice(None)), 0) or g.eliminate_zeros(), "symmetric"),  # row 0 loses its edges
])
def test_spectral_start_refuses_graphs_it_cannot_use(graphs, change, message):
    g = graphs["blobs"].copy().tolil().tocsr()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sparse.SparseEfficiencyWarning)
        change(g)
    with pytest.raises(ValueError, match=message):
        ostrel.initialize(g, 2, "spectral", random_state=0)


def curve_fit_ab(spread, min_dist, power=None):
    from scipy.optimize import curve_fit

    x = np.linspace(0, spread * 3, 300)
    y = np.where(x < min_dist, 1.0, np.exp(-(x - min_dist) / spread))
    (a, b), _ = curve_fit(lambda x, a, b: 1.0 / (1.0 + a * x ** (2 * b)), x, y)
    return a, b, x, y


@pytest.mark.parametrize("spread, min_dist", [(1.0, 0.1), (1.0, 0.5), (3.0, 0.81), (0.5, 0.0), (2.0, 1.5)])
def test_levenberg_marquardt_takes_curve_fits_steps(spread, min_dist):
    # Fed NumPy's own residuals, the port gives SciPy's numbers to the last bit.
    a, b, x, y = curve_fit_ab(spread, min_dist)
    got = _levenberg.fit(lambda p: (1.0 / (1.0 + p[0] * x ** (2 * p[1])) - y).tolist(), [1.0, 1.0])
    assert got == [a, b]


@pytest.mark.parametrize("spread, min_dist", [(1.0, m) for m in (0.0, 0.05, 0.1, 0.25, 0.3, 0.5, 0.8, 0.99)]
                         + [(0.5, 0.1), (2.0, 0.1), (3.0, 1.0)])
def test_ab_are_curve_fits_in_float32(spread, min_dist):
    a, b, _, _ = curve_fit_ab(spread, min_dist)
    got = ostrel.find_ab_params(spread, min_dist)
    assert np.float32(got[0]) == np.float32(a) and np.float32(got[1]) == np.float32(b)


def test_spectral_start_is_the_same_at_every_simd_level(graphs, monkeypatch):
    from corvane.ostrel._common import SIMD_LEVELS

    g = sparse.block_diag([graphs["blobs"], graphs["ring"]], format="csr")
    starts = {}
    for level in SIMD_LEVELS[: native.simd_levels()[1] + 1]:
        monkeypatch.setenv("OSTREL_SIMD", level)
        # Blocks of 8, 16 and 24 columns: the fixed widths and the general one.
        starts[level] = [_layout.spectral_layout(g, c, seed=2).tobytes() for c in (2, 6, 8)]
    assert len(set(map(tuple, starts.values()))) == 1


def test_a_solver_out_of_products_falls_back_with_a_warning():
    # A long cycle: its top eigenvalues 1 - 2 pi^2 k^2 / n^2 lie too close together for the product budget.
    n = 20_000
    i = np.arange(n)
    g = sparse.csr_matrix((np.ones(2 * n, np.float32), (np.r_[i, i], np.r_[(i + 1) % n, (i - 1) % n])), shape=(n, n))
    with pytest.raises(_layout.SpectralNoConvergence):
        _layout.spectral_layout(g, 2, seed=0)
    with pytest.warns(ostrel.InitFallbackWarning, match="did not converge; using random"):
        Y = ostrel.initialize(g, 2, "spectral", random_state=0)
    assert Y.tobytes() == ostrel.initialize(g, 2, "random", random_state=0).tobytes()


def test_a_large_component_has_the_same_bytes_on_any_number_of_threads():
    # 60,000 rows: one component solved by all threads together, its sums over many chunks of rows.
    n = 60_000
    rng = np.random.default_rng(8)
    rows = np.repeat(np.arange(n), 4)
    cols = rng.integers(0, n, rows.size)
    w = rng.uniform(0.1, 1.0, rows.size).astype(np.float32)
    g = sparse.csr_matrix((np.r_[w, w], (np.r_[rows, cols], np.r_[cols, rows])), shape=(n, n))
    g.setdiag(0)
    g.eliminate_zeros()
    if os.environ.get("OSTREL_SANITIZER_LOG"):
        # Under a sanitizer each solve takes a minute: one threaded run is
        # what it has to watch; the plain run compares the thread counts.
        assert np.isfinite(_layout.spectral_layout(g, 2, seed=4, n_jobs=3)).all()
        return
    one = _layout.spectral_layout(g, 2, seed=4, n_jobs=1)
    for threads in (2, 3, 8):
        assert _layout.spectral_layout(g, 2, seed=4, n_jobs=threads).tobytes() == one.tobytes()
