"""The Python pipeline and the UMAP estimator: each step against an
independent reference, the whole pipeline's quality on real digits, and
reproducibility."""

import os
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest
from scipy import sparse
from sklearn.datasets import load_digits

import corvane.ostrel as ostrel
from conftest import gaussian_blobs
from corvane.ostrel import _layout, _native_ostrel as native
from corvane.ostrel._common import KNN_STREAM, resolve_n_jobs, stream_seed
from corvane.ostrel._neighbors import check_precomputed_knn, fill_empty_slots

DATA = os.path.join(os.path.dirname(__file__), "..", "..", "shared", "data")


def blobs(n=300, d=8, centers=4, seed=0):
    return gaussian_blobs(n, d, centers, seed, spread=6.0)


def exact_knn(X, K):
    """Exact K nearest (self first) by brute force in float64."""
    X64 = X.astype(np.float64)
    sq = (X64 * X64).sum(1)
    D = np.maximum(sq[:, None] + sq[None, :] - 2.0 * (X64 @ X64.T), 0.0)
    np.fill_diagonal(D, -1.0)
    idx = np.argsort(D, axis=1, kind="stable")[:, :K]
    np.fill_diagonal(D, 0.0)
    return idx, np.sqrt(np.take_along_axis(D, idx, 1))


@pytest.fixture(scope="module")
def digits():
    from sklearn.datasets import load_digits

    d = load_digits()
    return d.data.astype(np.float32), d.target


@pytest.fixture(scope="module")
def digits_fit(digits):
    X, _ = digits
    return ostrel.UMAP(random_state=42, n_jobs=2).fit(X)


# ---------------------------------------------------------------- step 1: neighbours


def test_neighbours_are_the_kernels_rows_sorted_with_self_first():
    X = blobs(400)
    K = 10
    idx, dist = ostrel.nearest_neighbors(X, K, random_state=3, n_jobs=2, n_trees=4, n_iters=6, leaf_size=20)
    raw_i = np.empty((400, K - 1), np.int32)
    raw_d = np.empty((400, K - 1), np.float32)
    # the forest by trees, whose bytes no thread count changes
    rc = native.knn_descent_trees_f32(X, raw_i, raw_d, 400, 8, K - 1, 4, 6, stream_seed(3, KNN_STREAM), 20, 1)
    assert rc == 0
    assert idx.shape == dist.shape == (400, K) and idx.dtype == np.int32 and dist.dtype == np.float32
    assert (idx[:, 0] == np.arange(400)).all() and (dist[:, 0] == 0).all()
    assert (np.diff(dist, axis=1) >= 0).all()
    for i in range(400):
        got = dict(zip(idx[i, 1:].tolist(), dist[i, 1:].tolist()))
        want = dict(zip(raw_i[i].tolist(), np.sqrt(raw_d[i]).tolist()))
        assert got == want


@pytest.mark.parametrize("metric", ["euclidean", "cosine", "correlation"])
def test_neighbours_match_exact_search(metric):
    X = blobs(500, d=12)
    idx, dist = ostrel.nearest_neighbors(X, 15, metric, random_state=0, n_jobs=2)
    Z = X - X.astype(np.float64).mean(1, keepdims=True) if metric == "correlation" else X
    Z = Z / np.linalg.norm(Z, axis=1, keepdims=True) if metric != "euclidean" else X
    ex_idx, _ = exact_knn(Z, 15)
    recall = np.mean([len(set(a) & set(b)) / 15 for a, b in zip(idx, ex_idx)])
    assert recall >= 0.95
    rows = np.arange(500)[:, None]
    if metric == "correlation":
        ref = 1.0 - np.corrcoef(X.astype(np.float64))[rows, idx]
    elif metric == "cosine":
        ref = 1.0 - (Z[rows] * Z[idx]).sum(-1)
    else:
        ref = np.sqrt(((X[rows].astype(np.float64) - X[idx]) ** 2).sum(-1))
    np.testing.assert_allclose(dist, ref, atol=2e-3, rtol=1e-4)


def test_default_knn_parameters_reach_recall_on_digits(digits):
    X, _ = digits
    idx, _ = ostrel.nearest_neighbors(X, 15, random_state=1, n_jobs=2)
    ex_idx, _ = exact_knn(X, 15)
    recall = np.mean([len(set(a[1:]) & set(b[1:])) / 14 for a, b in zip(idx, ex_idx)])
    assert recall >= 0.95


def test_rows_left_short_are_completed_exactly():
    X = blobs(60, d=3)
    ex_idx, ex_d = exact_knn(X, 6)
    idx = ex_idx[:, 1:].astype(np.int32).copy()
    dist = (ex_d[:, 1:] ** 2).astype(np.float32)
    idx[[4, 17], -2:] = -1
    dist[[4, 17], -2:] = 1e30
    idx[9] = np.roll(idx[9], 1)  # a full row is left as it is
    before9 = idx[9].copy()
    fill_empty_slots(X, idx, dist)
    np.testing.assert_array_equal(idx[[4, 17]], ex_idx[[4, 17], 1:])
    np.testing.assert_allclose(dist[[4, 17]], ex_d[[4, 17], 1:] ** 2, rtol=1e-4)
    np.testing.assert_array_equal(idx[9], before9)


def test_precomputed_neighbours_put_self_first_and_are_checked():
    idx = np.array([[1, 0, 2], [1, 0, 2], [2, 1, 0]])
    dist = np.array([[0.0, 0.0, 3.0], [0.0, 0.0, 3.0], [0.0, 1.0, 2.0]])  # rows 0 and 1 coincide
    i, d = check_precomputed_knn(idx, dist)
    np.testing.assert_array_equal(i[:, 0], [0, 1, 2])
    np.testing.assert_array_equal(i[0], [0, 1, 2])
    with pytest.raises(ValueError, match="itself"):
        check_precomputed_knn(np.array([[1, 2], [0, 2], [0, 1]]), np.ones((3, 2)))
    with pytest.raises(ValueError, match=r"lie in \[0, 3\)"):
        check_precomputed_knn(np.array([[0, 5], [1, 0], [2, 0]]), np.ones((3, 2)))


def test_estimator_on_precomputed_neighbours_needs_no_data():
    X = blobs(200)
    knn = exact_knn(X, 10)
    model = ostrel.UMAP(n_neighbors=8, precomputed_knn=knn, random_state=0, n_jobs=2, n_epochs=30).fit(None)
    assert model.embedding_.shape == (200, 2)
    np.testing.assert_array_equal(model.knn_indices_, knn[0][:, :8])
    ref = ostrel.fuzzy_graph(knn[0][:, :8], knn[1][:, :8])
    assert (model.graph_ != ref).nnz == 0


# ---------------------------------------------------------------- step 2: graph


def test_graph_repairs_round_off_and_refuses_other_faults():
    from sklearn.neighbors import NearestNeighbors

    X = blobs(300, d=50)  # its brute force leaves round-off of |x|^2 - 2 x.y + |y|^2
    X[7] = X[3]  # a duplicate, which may come ahead of the point itself
    dist, idx = NearestNeighbors(n_neighbors=10, algorithm="brute").fit(X).kneighbors(X)
    assert (dist[:, 0] > 0).sum() > 30
    given = idx.copy(), dist.copy()
    # The repair rule, plainly: the point itself first at 0, the rest in their order.
    want_i, want_d = np.empty_like(idx), np.empty_like(dist)
    for r in range(300):
        others = idx[r] != r
        want_i[r] = [r, *idx[r, others]]
        want_d[r] = [0.0, *dist[r, others]]
    ref = ostrel.fuzzy_graph(want_i, want_d)
    assert (ostrel.fuzzy_graph(idx, dist) != ref).nnz == 0
    np.testing.assert_array_equal(idx, given[0])
    np.testing.assert_array_equal(dist, given[1])
    perm = np.random.default_rng(0).permuted(np.tile(np.arange(10), (300, 1)), axis=1)
    shuffled = np.take_along_axis(idx, perm, 1), np.take_along_axis(dist, perm, 1)
    assert (ostrel.fuzzy_graph(*shuffled) != ref).nnz == 0
    model = ostrel.UMAP(n_neighbors=10, precomputed_knn=(idx, dist), n_epochs=5, random_state=0, n_jobs=2).fit(None)
    assert (model.graph_ != ref).nnz == 0

    i0, d0 = exact_knn(blobs(20), 5)
    no_self, far_self, negative, nan, placeholder = i0.copy(), d0.copy(), d0.copy(), d0.copy(), i0.copy()
    no_self[4, 0] = sorted(set(range(20)) - set(i0[4]))[0]
    far_self[4, 0] = d0[4, 1]
    negative[2, 3] = -1.0
    nan[2, 3] = np.nan
    placeholder[2, 3] = -1
    for knn, match in [
        ((no_self, d0), r"itself \(at distance 0\); 1 rows do not, the first is row 4"),
        ((i0, far_self), "itself at distance 0; 1 rows do not, the first is row 4"),
        ((i0, negative), "finite and non-negative"),
        ((i0, nan), "finite and non-negative"),
        ((placeholder, d0), r"lie in \[0, 20\)"),
        ((i0, d0[:, :4]), "one shape"),
        ((i0[:, :1], d0[:, :1]), "at least 2 rows and 2 columns"),
    ]:
        with pytest.raises(ValueError, match=match):
            ostrel.fuzzy_graph(*knn)


def test_graph_is_symmetric_csr_without_zeros_or_self_loops():
    X = blobs(300)
    g = ostrel.fuzzy_graph(*ostrel.nearest_neighbors(X, 12, random_state=0, n_jobs=2))
    assert sparse.isspmatrix_csr(g) and g.shape == (300, 300) and g.dtype == np.float32
    assert (g.data > 0).all() and (g.data <= 1).all()
    assert (g != g.T).nnz == 0
    assert g.diagonal().max() == 0
    assert g.nnz >= 300 * 11  # every directed kNN edge survives the union


# ---------------------------------------------------------------- step 3: edges


@pytest.mark.parametrize(
    "n_epochs, kept",
    [(200, {(0, 1): 1.0, (1, 2): 2.0, (2, 3): 10.0}), (5, {(0, 1): 1.0, (1, 2): 2.0})],
)
def test_edge_rule(n_epochs, kept):
    w = {(0, 1): 1.0, (1, 2): 0.5, (2, 3): 0.1, (3, 0): 0.001}
    rows, cols = zip(*w)
    g = sparse.csr_matrix((np.float32(list(w.values())), (rows, cols)), shape=(4, 4))
    head, tail, eps = ostrel.make_epochs_per_sample(g, n_epochs)
    assert head.dtype == tail.dtype == np.int32 and eps.dtype == np.float32
    assert dict(zip(zip(head.tolist(), tail.tolist()), eps.tolist())) == pytest.approx(kept)


@pytest.mark.parametrize("n, epochs", [(100, 500), (10_000, 500), (10_001, 200)])
def test_default_epochs(n, epochs):
    assert ostrel.default_n_epochs(n) == epochs


# ---------------------------------------------------------------- step 4: curve


def test_curve_fit_and_override():
    a, b = ostrel.find_ab_params(1.0, 0.1)
    assert a == pytest.approx(1.58, abs=0.01) and b == pytest.approx(0.90, abs=0.01)
    m = ostrel.UMAP(a=2.0, b=0.5, n_epochs=10, random_state=0, n_jobs=1).fit(blobs(60))
    assert (m.a_, m.b_) == (2.0, 0.5)


# ---------------------------------------------------------------- step 5: initialisation


@pytest.fixture(scope="module")
def two_blob_graph():
    rng = np.random.default_rng(5)
    X = np.vstack([rng.standard_normal((150, 5)), rng.standard_normal((90, 5)) + 100]).astype(np.float32)
    return X, ostrel.fuzzy_graph(*ostrel.nearest_neighbors(X, 10, random_state=0, n_jobs=2))


def test_spectral_init_is_deterministic_boxed_and_separates_components(two_blob_graph):
    X, g = two_blob_graph
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        Y = ostrel.initialize(g, 2, "spectral", random_state=7)
    assert Y.dtype == np.float32 and Y.shape == (240, 2)
    np.testing.assert_array_equal(Y, ostrel.initialize(g, 2, "spectral", random_state=7))
    assert Y.min() >= 0 and Y.max() <= 10 and np.ptp(Y, axis=0).max() == pytest.approx(10, rel=1e-5)
    lo = [Y[s].min(axis=0) for s in (slice(0, 150), slice(150, 240))]
    hi = [Y[s].max(axis=0) for s in (slice(0, 150), slice(150, 240))]
    overlap = np.minimum(hi[0], hi[1]) - np.maximum(lo[0], lo[1])
    assert (overlap < 0).any()


def test_spectral_init_of_one_component_is_the_laplacian_eigenvectors():
    X = blobs(400, centers=1)
    g = ostrel.fuzzy_graph(*ostrel.nearest_neighbors(X, 10, random_state=0, n_jobs=2)).astype(np.float64)
    deg = np.asarray(g.sum(1)).ravel()
    L = np.eye(400) - g.toarray() / np.sqrt(np.outer(deg, deg))
    vals, vecs = np.linalg.eigh(L)
    Y = _layout.spectral_layout(g, 2, seed=1)
    for j in range(2):  # each column spans the same line as an exact eigenvector
        v = vecs[:, j + 1]
        assert abs(Y[:, j] @ v) / np.linalg.norm(Y[:, j]) == pytest.approx(1.0, abs=1e-3)


@pytest.mark.parametrize("with_data, fallback", [(True, "pca"), (False, "random")])
def test_spectral_failure_falls_back_with_a_warning(monkeypatch, two_blob_graph, with_data, fallback):
    X, g = two_blob_graph

    def fail(*args, **kwargs):
        raise _layout.SpectralNoConvergence("the spectral solver did not converge")

    monkeypatch.setattr(_layout, "spectral_layout", fail)
    data = X if with_data else None
    with pytest.warns(ostrel.InitFallbackWarning, match=fallback):
        Y = ostrel.initialize(g, 2, "spectral", data=data, random_state=3)
    np.testing.assert_array_equal(Y, ostrel.initialize(g, 2, fallback, data=data, random_state=3))


def test_labelled_digits_start_from_the_spectral_embedding():
    # Labels on every row crowd the top eigenvalues near 1.
    X, y = load_digits(return_X_y=True)
    with warnings.catch_warnings():
        warnings.simplefilter("error", ostrel.InitFallbackWarning)
        ostrel.UMAP(n_epochs=10, random_state=42, n_jobs=2).fit(X, y)


def test_array_init_is_scaled_and_checked():
    g = sparse.csr_matrix((4, 4), dtype=np.float32)
    Y = ostrel.initialize(g, 2, np.array([[0, 0], [1, 2], [2, 4], [4, 8]]))
    np.testing.assert_allclose(Y, [[0, 0], [2.5, 2.5], [5, 5], [10, 10]])
    with pytest.raises(ValueError, match="shape"):
        ostrel.initialize(g, 2, np.zeros((3, 2)))


def _reference_pca(X, c):
    """Principal components by NumPy's SVD of the centred float64 data, each
    axis signed so that its largest loading is positive."""
    Xc = X.astype(np.float64) - X.astype(np.float64).mean(axis=0)
    if X.shape[1] <= c:
        return np.hstack([Xc, np.zeros((len(X), c - X.shape[1]))])
    _, _, vt = np.linalg.svd(Xc, full_matrices=False)
    W = vt[:c].T
    W = W * np.sign(W[np.abs(W).argmax(axis=0), np.arange(c)])
    return Xc @ W


@pytest.mark.parametrize("n, d, c", [(3000, 30, 2), (2500, 7, 3), (400, 2, 3)])
def test_pca_initialisation_matches_numpy(n, d, c):
    # An offset far from 0, where a one-pass X^T X - n mean^2 would lose digits.
    X = (blobs(n, d, seed=n) * np.linspace(3, 0.5, d) + 1000).astype(np.float32)
    ref = _reference_pca(X, c)
    got = _layout._pca(X, c)
    np.testing.assert_allclose(got, ref, rtol=0, atol=1e-6 * np.abs(ref).max())
    assert _layout._pca(X, c, n_jobs=3).tobytes() == got.tobytes()  # any thread count
    np.testing.assert_allclose(_layout._pca(X.astype(np.float64), c), got, rtol=0, atol=1e-9 * np.abs(ref).max())


def test_pca_initialisation_holds_no_copy_of_the_data():
    import tracemalloc

    X = blobs(100_000, 20)  # 8 MB as float32; a float64 copy would be 16 MB
    _layout._pca(X[:100], 2)  # modules loaded on first use
    tracemalloc.start()
    try:
        Y = _layout._pca(X, 2)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # The result and a little more.
    assert peak <= Y.nbytes + (1 << 16)


# ---------------------------------------------------------------- whole pipeline


def test_digits_embedding_quality(digits, digits_fit):
    from sklearn.manifold import trustworthiness
    from sklearn.neighbors import NearestNeighbors

    X, y = digits
    Y = digits_fit.embedding_
    assert Y.shape == (1797, 2) and Y.dtype == np.float32
    assert trustworthiness(X, Y, n_neighbors=15) >= 0.97
    nn = NearestNeighbors(n_neighbors=2).fit(Y).kneighbors(Y, return_distance=False)[:, 1]
    assert (y[nn] == y).mean() >= 0.95


def test_same_seed_and_threads_give_identical_embedding(digits, digits_fit):
    X, _ = digits
    again = ostrel.UMAP(random_state=42, n_jobs=2).fit_transform(X)
    assert again.tobytes() == digits_fit.embedding_.tobytes()


@pytest.fixture
def threads_even_when_small(monkeypatch):
    """Small fits would run on one OS thread whatever n_jobs is; lowered
    thresholds give them several, so that n_jobs reaches the kernels."""
    monkeypatch.setattr(_layout, "MIN_THREAD_SUBSTEP_EDGES", 1)
    monkeypatch.setattr(_layout, "MIN_EDGE_ORDER_THREAD_EDGES", 1)


@pytest.mark.parametrize("workers", [{}, {"knn_workers": 3, "layout_workers": 4}])
def test_same_bytes_whatever_n_jobs(threads_even_when_small, workers):
    X = blobs(600)
    fits = [ostrel.UMAP(n_epochs=40, random_state=8, n_jobs=n_jobs, **workers).fit(X) for n_jobs in (1, 2, 3, 8)]
    assert [m.n_threads_ for m in fits] == [1, 2, 3, 8]
    for m in fits[1:]:
        assert m.embedding_.tobytes() == fits[0].embedding_.tobytes()
        assert m.knn_indices_.tobytes() == fits[0].knn_indices_.tobytes()
    if workers:
        assert (fits[0].knn_workers_, fits[0].layout_workers_) == (3, 4)


def test_defaults_do_not_depend_on_the_machine(monkeypatch, threads_even_when_small):
    X = blobs(500)
    runs = []
    for cpus in (1, 64):
        monkeypatch.setattr(os, "cpu_count", lambda: cpus)
        monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(cpus)), raising=False)
        m = ostrel.UMAP(n_epochs=30, random_state=2).fit(X)
        runs.append((m.knn_workers_, m.layout_workers_, m.embedding_.tobytes()))
    assert runs[0] == runs[1]


def test_generator_random_state_is_drawn_once(digits):
    X, _ = blobs(200), None
    a = ostrel.UMAP(random_state=np.random.default_rng(3), n_epochs=20, n_jobs=2).fit_transform(X)
    b = ostrel.UMAP(random_state=np.random.default_rng(3), n_epochs=20, n_jobs=2).fit_transform(X)
    assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize("cpus", [1, 3, 8])
@pytest.mark.parametrize("n_jobs, expected", [(1, 1), (3, 3), (4096, 4096), (-1, "all"), (None, "all"),
                                              (-2, "all-1"), (-7, "all-6"), (-10**6, "all-999999")])
def test_n_jobs_is_the_thread_count(monkeypatch, cpus, n_jobs, expected):
    # Negative counts follow joblib: all usable processors + 1 + n_jobs, at least 1;
    # usable means those the process may run on (its affinity), not all online.
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(40, 40 + cpus)), raising=False)
    if isinstance(expected, str):
        expected = max(1, cpus - int(expected.partition("-")[2] or 0))
    assert resolve_n_jobs(n_jobs) == expected


@pytest.mark.skipif(shutil.which("taskset") is None or not hasattr(os, "sched_getaffinity"),
                    reason="needs taskset")
def test_every_processor_means_those_the_process_may_use():
    code = "import corvane.ostrel as o, numpy as np; m = o.UMAP(n_epochs=2).fit(np.eye(20)); print(m.n_threads_)"
    r = subprocess.run(["taskset", "-c", "0", sys.executable, "-c", code], capture_output=True, text=True,
                       env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    if r.returncode != 0 and "taskset" in r.stderr:
        pytest.skip(f"taskset cannot pin here: {r.stderr.strip()}")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "1"


@pytest.mark.parametrize("call", ["UMAP", "nearest_neighbors", "optimize_layout", "estimate_memory"])
def test_thread_counts_beyond_any_machine_are_refused(monkeypatch, call):
    _refuse_kernels(monkeypatch)
    X = blobs(40)
    run = {
        "UMAP": lambda n: ostrel.UMAP(n_jobs=n).fit(X),
        "nearest_neighbors": lambda n: ostrel.nearest_neighbors(X, 5, n_jobs=n),
        "optimize_layout": lambda n: ostrel.optimize_layout(
            np.zeros((3, 2), np.float32), np.array([0, 1], np.int32), np.array([1, 2], np.int32),
            np.ones(2, np.float32), 5, 1.6, 0.9, n_jobs=n),
        "estimate_memory": lambda n: ostrel.estimate_memory(1000, 10, n_jobs=n),
    }[call]
    with pytest.raises(ValueError, match=r"^n_jobs must be at most 4096 \(.*\), got 100000$"):
        run(100000)


def test_n_jobs_bounds_the_blas_threads_of_every_phase(monkeypatch):
    """The spectral step runs NumPy/SciPy linear algebra; its thread pools must
    stay within n_jobs too."""
    from threadpoolctl import threadpool_info

    from corvane.ostrel import _pipeline

    if all(p["num_threads"] == 1 for p in threadpool_info()):
        pytest.skip("BLAS already runs on one thread here: nothing to bound")
    seen = []

    def spy(name):
        real = getattr(_pipeline, name)

        def wrapped(*args, **kwargs):
            seen.append((name, [p["num_threads"] for p in threadpool_info()]))
            return real(*args, **kwargs)

        monkeypatch.setattr(_pipeline, name, wrapped)

    for name in ("fuzzy_graph", "initialize", "Layout"):
        spy(name)
    ostrel.UMAP(n_epochs=5, n_jobs=1, random_state=0).fit(blobs(200))
    assert [name for name, _ in seen] == ["fuzzy_graph", "initialize", "Layout"]
    assert all(threads == 1 for _, counts in seen for threads in counts)


# ---------------------------------------------------------------- validation


def _refuse_kernels(monkeypatch):
    def boom(*args):
        raise AssertionError("a kernel ran before the input was checked")

    for mod in ("_neighbors", "_graph", "_layout"):
        m = sys.modules[f"corvane.ostrel.{mod}"]
        monkeypatch.setattr(m, "native", type("N", (), {
            "knn_descent_f32": staticmethod(boom), "umap_graph_f32": staticmethod(boom),
            "umap_layout_euclidean_f32": staticmethod(boom)}))


@pytest.mark.parametrize(
    "X, params, match",
    [
        (np.array([[0.0, 1.0]] * 20 + [[np.nan, 1.0]]), {}, r"NaN or infinite .* first at row 20, column 0 .*: nan"),
        (np.array([[0.0, 1.0]] * 20 + [[1.0, np.inf]] * 2), {}, r"NaN or infinite .* first at row 20, column 1 .*: inf"),
        (np.array([[0.0, 1e300]] * 20), {}, r"NaN or infinite .* first at row 0, column 1"),
        (np.zeros((10, 3)), {}, "fewer than n_neighbors=15"),
        (np.zeros(30), {}, "2-D"),
        (np.zeros((30, 3, 2)), {}, "2-D"),
        (np.array([["a", "b"]] * 30), {}, "numbers"),
        (np.zeros((30, 3)), {"n_neighbors": 1}, "n_neighbors"),
        (np.zeros((30, 3)), {"metric": "mahalanobis"}, "metric"),
        (np.zeros((30, 3)), {"min_dist": 2.0}, "min_dist"),
        (np.zeros((30, 3)), {"n_components": 0}, "n_components"),
        (np.zeros((30, 3)), {"n_jobs": 0}, "n_jobs"),
        (np.zeros((30, 3)), {"a": 1.0}, "both a and b"),
        (np.zeros((30, 3)), {"init": "umap"}, "init"),
        (np.zeros((30, 3)), {"init": np.zeros((29, 2))}, "shape"),
        (sparse.eye(30, format="csr"), {"metric": "haversine"}, "sparse"),
        (sparse.eye(30, format="coo"), {}, "sparse matrix in COO format"),
    ],
)
def test_bad_input_is_refused_before_any_kernel_runs(monkeypatch, X, params, match):
    _refuse_kernels(monkeypatch)
    with pytest.raises(ValueError, match=match):
        ostrel.UMAP(**params).fit(X)


# ---------------------------------------------------------------- scikit-learn conventions


def test_clone_and_pipeline():
    from sklearn.base import clone
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    X = blobs(200)
    model = ostrel.UMAP(n_neighbors=8, n_epochs=40, random_state=4, n_jobs=2)
    twin = clone(model)
    assert twin is not model and twin.get_params() == model.get_params()
    assert not hasattr(twin, "embedding_")
    Y = make_pipeline(StandardScaler(), model).fit_transform(X)
    direct = twin.fit_transform(StandardScaler().fit_transform(X))
    assert Y.tobytes() == direct.tobytes()


def test_fit_without_keep_lets_go_of_knn_and_graph_before_the_layout(monkeypatch):
    """The edge list goes once the layout's state holds it, in both modes."""
    import weakref

    from corvane.ostrel import _pipeline

    X = blobs(500)
    refs, alive = {}, {}
    real_graph, real_edges, real_run = _pipeline.fuzzy_graph, _pipeline.make_epochs_per_sample, _pipeline.Layout._run

    def graph(idx, dist, **options):
        g = real_graph(idx, dist, **options)
        refs.update(idx=weakref.ref(idx), dist=weakref.ref(dist), graph=weakref.ref(g))
        return g

    def edges(*args):
        out = real_edges(*args)
        refs.update({name: weakref.ref(a) for name, a in zip(("head", "tail", "eps"), out)})
        return out

    def run(self, *args, **kwargs):
        alive.update({name: ref() is not None for name, ref in refs.items()})
        return real_run(self, *args, **kwargs)

    monkeypatch.setattr(_pipeline, "fuzzy_graph", graph)
    monkeypatch.setattr(_pipeline, "make_epochs_per_sample", edges)
    monkeypatch.setattr(_pipeline.Layout, "_run", run)
    p = _pipeline.params(n_neighbors=10, n_epochs=20, random_state=4, n_jobs=2)
    kept = _pipeline.fit(p, X)
    no_edges = {"head": False, "tail": False, "eps": False}
    assert alive == {"idx": True, "dist": True, "graph": True, **no_edges} and kept.graph is not None
    dropped = _pipeline.fit(p, X, keep=False)
    assert alive == {"idx": False, "dist": False, "graph": False, **no_edges}
    assert dropped.knn is None and dropped.graph is None
    assert dropped.embedding.tobytes() == kept.embedding.tobytes()


def test_import_loads_no_heavy_modules():
    code = ("import sys, corvane.ostrel; "
            "print(sorted(m for m in ('scipy', 'sklearn', 'matplotlib', 'anndata') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.stdout.strip() == "[]"


# ---------------------------------------------------------------- memory and AnnData


# keep_graph=False: the command's path, which lets go of the kNN arrays and
# the graph before the layout, has the smaller estimate.
@pytest.mark.parametrize("keep_graph", [True, False])
def test_memory_estimate_bounds_the_python_side_allocations(keep_graph):
    import tracemalloc

    from corvane.ostrel._pipeline import fit, params

    X = blobs(3000, d=20)
    ostrel.UMAP(n_epochs=2, random_state=0).fit(X[:100])  # modules loaded on first use
    tracemalloc.start()
    try:
        if keep_graph:
            ostrel.UMAP(n_neighbors=15, n_epochs=5, random_state=0, n_jobs=2).fit(X)
        else:
            fit(params(n_neighbors=15, n_epochs=5, random_state=0, n_jobs=2), X, keep=False)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # tracemalloc sees numpy and scipy buffers, not the kernels' scratch.
    assert peak <= ostrel.estimate_memory(3000, 20, 15, n_jobs=2, keep_graph=keep_graph)


# With many columns the PCA initialisation, not the layout, may be the peak.
def test_memory_estimate_bounds_a_pca_initialisation():
    import tracemalloc
    import warnings

    from corvane.ostrel import _layout

    init = "pca"
    X = blobs(3000, d=400)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", _layout.InitFallbackWarning)
        ostrel.UMAP(init="pca", n_epochs=2, random_state=0).fit(X[:100])  # modules loaded on first use
        tracemalloc.start()
        try:
            ostrel.UMAP(init=init, n_epochs=5, random_state=0, n_jobs=2).fit(X)
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
    assert peak <= ostrel.estimate_memory(3000, 400, 15, n_jobs=2, init=init)


def _distances(X, stored=None):
    """Euclidean distances of the rows (float32, symmetric, zero diagonal);
    with stored, CSR keeping each row's stored nearest and their mirrors."""
    X64 = X.astype(np.float64)
    sq = (X64 * X64).sum(1)
    D = np.sqrt(np.maximum(sq[:, None] + sq[None, :] - 2.0 * (X64 @ X64.T), 0.0))
    D = np.minimum(D, D.T)
    np.fill_diagonal(D, 0.0)
    if stored is None:
        return D.astype(np.float32)
    keep = D <= np.sort(D, axis=1)[:, stored][:, None]
    return sparse.csr_matrix(np.where(keep | keep.T, D, 0.0).astype(np.float32))


# name: (rows, columns, the fit's options, estimate_memory's).
MEMORY_OPTIONS = {
    "densmap": (3000, 20, dict(densmap=True), dict(densmap=True)),
    "output_dens": (3000, 20, dict(output_dens=True), dict(densmap=True)),
    "labels": (3000, 20, dict(), dict(supervised="categorical")),
    "numeric target": (3000, 20, dict(target_metric="l2"), dict(supervised="l2")),
    "unique": (2000, 600, dict(unique=True), dict(unique=True)),  # many columns: sorting the rows is the peak
    "precomputed": (1200, 1200, dict(metric="precomputed"), dict(metric="precomputed")),
    "precomputed sparse": (3000, 3000, dict(metric="precomputed"), dict(metric="precomputed")),
}


@pytest.mark.parametrize("name", list(MEMORY_OPTIONS))
def test_memory_estimate_bounds_the_options(name):
    """tracemalloc's peak of a fit with each option stays within the
    estimate with it, and the option's own terms are needed: the estimate
    without them is below the peak."""
    import tracemalloc

    n, d, options, estimate = MEMORY_OPTIONS[name]
    rng = np.random.default_rng(0)
    X = blobs(n, d=d if "metric" not in options else 20)
    y = None
    if name == "labels":
        y = rng.integers(0, 10, n)
    elif name == "numeric target":
        y = rng.random(n)
    elif name == "unique":
        X = X[rng.integers(0, n // 4, n)]  # a quarter of the rows, each about four times
    elif name.startswith("precomputed"):
        X = _distances(X, 40 if name.endswith("sparse") else None)
    nnz = X.nnz / n if sparse.issparse(X) else None
    warm = X if sparse.issparse(X) else X[:200, :200] if name == "precomputed" else X[:200]
    ostrel.UMAP(n_epochs=2, random_state=0, **options).fit(warm, None if y is None else y[:200])
    tracemalloc.start()
    try:
        ostrel.UMAP(n_neighbors=15, n_epochs=5, random_state=0, n_jobs=2, **options).fit(X, y)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak <= ostrel.estimate_memory(n, d, 15, n_jobs=2, nnz_per_row=nnz, **estimate)
    # Without the option (a distance matrix read as n x n data).
    assert ostrel.estimate_memory(n, d, 15, n_jobs=2, nnz_per_row=nnz) < peak


@pytest.mark.parametrize("options, message", [
    (dict(supervised="cosine"), "supervised must be None or one of"),
    (dict(supervised="l2", target_columns=0), "target_columns must be a positive integer"),
    (dict(supervised="categorical", target_n_neighbors=1), "target_n_neighbors must be -1"),
    (dict(densmap="yes"), "densmap must be True or False"),
    (dict(unique=True, nnz_per_row=3), "unique=True needs dense data"),
    (dict(metric="precomputed"), "n_features must be n_samples"),
])
def test_memory_estimate_refuses_unusable_options(options, message):
    with pytest.raises(ValueError, match=message):
        ostrel.estimate_memory(100, 20, 15, **options)
    with pytest.raises(ValueError, match="unique=True needs the data"):
        ostrel.estimate_memory(100, 100, 15, metric="precomputed", unique=True)


def test_umap_anndata_stores_results_where_single_cell_tools_look(tmp_path):
    anndata = pytest.importorskip("anndata")
    path = os.path.join(DATA, "pbmc68k-reduced", "X_pca.npy")
    X = np.load(path) if os.path.exists(path) else blobs(700, d=50)
    adata = anndata.AnnData(obsm={"X_pca": X}, obs={"i": np.arange(len(X)).astype(str)})
    ostrel.umap_anndata(adata, random_state=0, n_jobs=2, n_epochs=50)
    n = len(X)
    ref = ostrel.UMAP(min_dist=0.5, random_state=0, n_jobs=2, n_epochs=50).fit(X)  # scanpy's min_dist
    assert adata.obsm["X_umap"].tobytes() == ref.embedding_.tobytes()
    assert (adata.obsp["connectivities"] != ref.graph_).nnz == 0
    dist = adata.obsp["distances"]
    assert dist.shape == (n, n) and dist.nnz <= n * 14 and dist.diagonal().max() == 0
    assert adata.uns["neighbors"]["connectivities_key"] == "connectivities"
    assert adata.uns["neighbors"]["params"]["n_neighbors"] == 15
    assert set(adata.uns["umap"]["params"]) >= {"a", "b"}
    adata.write_h5ad(tmp_path / "x.h5ad")
    back = anndata.read_h5ad(tmp_path / "x.h5ad")
    assert back.uns["umap"]["params"]["a"] == pytest.approx(ref.a_)
