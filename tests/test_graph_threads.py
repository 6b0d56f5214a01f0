"""The fuzzy graph, the edge list and the new points' strengths and starts on
threads: the same bytes as the routes they replace (kept here as plain
references: the exported kernels' COO slots through SciPy's coo -> csr with
summed duplicates, SciPy's COO form of the graph, NumPy's weighted mean) for
every thread count."""

import ctypes
import gzip
import math
import os
import warnings

import numpy as np
import pytest
from scipy import sparse

from corvane.ostrel import _graph
from corvane.ostrel import _native_ostrel as native
from corvane.ostrel import nearest_neighbors
from corvane.ostrel._graph import fuzzy_graph, graph_slots
from corvane.ostrel._layout import make_epochs_per_sample
from corvane.ostrel._neighbors import check_precomputed_knn
from corvane.ostrel._transform import initial_positions, query_graph
from test_fuzz import _heap_in_use

DATA = os.path.join(os.path.dirname(__file__), "..", "..", "shared", "data")
THREADS = (1, 2, 3, 8)


def bits(a):
    a = np.ascontiguousarray(a)
    return a.view(np.uint32) if a.dtype == np.float32 else a


def scipy_graph(knn_idx, knn_dist, lc=1.0, mix=1.0, cut=None, repeats=False):
    """The graph as the package built it with SciPy on one thread; with
    repeats, of a table already in order whose rows may list a point twice
    (which the table check refuses)."""
    if repeats:
        idx, dist = np.ascontiguousarray(knn_idx, np.int32), np.ascontiguousarray(knn_dist, np.float32)
    else:
        idx, dist = check_precomputed_knn(knn_idx, knn_dist, name="kNN")
    n = idx.shape[0]
    if cut is not None and cut < math.inf:
        idx = np.where(dist >= np.float32(cut), np.int32(-1), idx)
    rows, cols, vals = graph_slots(idx, dist, lc, mix)
    keep = vals != 0.0
    graph = sparse.csr_matrix((vals[keep], (rows[keep], cols[keep])), shape=(n, n))
    graph.sum_duplicates()
    graph.sort_indices()
    return graph


def scipy_edges(graph, n_epochs):
    coo = sparse.coo_matrix(graph)
    w = coo.data.astype(np.float64)
    w_max = w.max()
    if w_max == 0:  # no weight to sample by: no edges (not 0 / 0 epochs per sample)
        empty = np.empty(0, np.int32)
        return empty, empty.copy(), np.empty(0, np.float32)
    keep = w >= w_max / n_epochs
    return coo.row[keep].astype(np.int32), coo.col[keep].astype(np.int32), (w_max / w[keep]).astype(np.float32)


def assert_same_graph(got, want):
    assert got.shape == want.shape and got.has_canonical_format
    for a, b in ((got.indptr, want.indptr), (got.indices, want.indices), (got.data, want.data)):
        assert a.dtype == b.dtype
        np.testing.assert_array_equal(bits(a), bits(b))


def assert_same_arrays(got, want):
    for a, b in zip(got, want, strict=True):
        assert a.dtype == b.dtype
        np.testing.assert_array_equal(bits(a), bits(b))


def quiet_graph(*args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return fuzzy_graph(*args, **kwargs)


def repeats_graph(idx, dist, local_connectivity=1.0, set_op_mix_ratio=1.0, disconnection_distance=None, n_jobs=1):
    """The graph of a table whose rows may repeat a point, which fuzzy_graph
    refuses: the kernel behind it still sums such columns as SciPy does."""
    cut = math.inf if disconnection_distance is None else disconnection_distance
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return _graph._csr_graph(np.ascontiguousarray(idx, np.int32), np.ascontiguousarray(dist, np.float32),
                                 local_connectivity, set_op_mix_ratio, cut, n_jobs)


def _mnist(rows):
    path = os.path.join(DATA, "mnist-t10k", "t10k-images-idx3-ubyte.gz")
    if not os.path.exists(path):
        pytest.skip("MNIST test digits not found")
    with gzip.open(path) as f:
        x = np.frombuffer(f.read(), np.uint8, offset=16).reshape(-1, 784)
    return np.ascontiguousarray(x[:rows], np.float32)


def _pbmc():
    path = os.path.join(DATA, "pbmc68k-reduced", "X_pca.npy")
    if not os.path.exists(path):
        pytest.skip("pbmc68k reduced data not found")
    return np.ascontiguousarray(np.load(path), np.float32)


def _digits():
    from sklearn.datasets import load_digits

    return np.ascontiguousarray(load_digits().data, np.float32)


@pytest.fixture(scope="module", params=["digits", "mnist", "pbmc68k"])
def real_knn(request):
    x = {"digits": _digits, "mnist": lambda: _mnist(10000), "pbmc68k": _pbmc}[request.param]()
    return nearest_neighbors(x, 15, random_state=0, n_jobs=2)


OPTIONS = [
    {},
    {"local_connectivity": 1.5},
    {"local_connectivity": 0.5, "set_op_mix_ratio": 0.7},
    {"set_op_mix_ratio": 0.0},
    {"disconnection_quantile": 0.6},
]


@pytest.mark.parametrize("options", OPTIONS, ids=lambda o: ",".join(o) or "defaults")
def test_real_graphs_match_the_scipy_route_on_every_thread_count(real_knn, options):
    idx, dist = real_knn
    options = dict(options)
    q = options.pop("disconnection_quantile", None)
    if q is not None:
        options["disconnection_distance"] = float(np.quantile(dist[:, 1:], q))
    want = scipy_graph(idx, dist, options.get("local_connectivity", 1.0), options.get("set_op_mix_ratio", 1.0),
                       options.get("disconnection_distance"))
    for t in THREADS:
        assert_same_graph(quiet_graph(idx, dist, n_jobs=t, **options), want)


def _adversarial_table(rng):
    """A small kNN table with each point first at distance 0 and columns
    repeated (up to the whole row), rows sorted by column or not, ties and
    zero steps in the distances and steps tiny beside others, so that sums of
    repeated columns depend on their order."""
    n, k = int(rng.integers(2, 40)), int(rng.integers(2, 30))
    idx = rng.integers(0, int(rng.integers(1, n + 1)), (n, k)).astype(np.int32)
    if rng.random() < 0.3:
        idx.sort(axis=1)
    idx[:, 0] = np.arange(n)
    steps = rng.choice([0.0, 0.5, 1.0, 2.0**-20, 3.0], (n, k))
    dist = np.cumsum(steps, axis=1).astype(np.float32)
    dist[:, 0] = 0.0
    options = {}
    if rng.random() < 0.2:
        options["set_op_mix_ratio"] = float(rng.choice([0.0, 0.25, 0.5]))
    if rng.random() < 0.2:
        options["local_connectivity"] = float(rng.choice([0.0, 0.5, 1.5, 3.0]))
    if rng.random() < 0.2:
        options["disconnection_distance"] = float(rng.choice([0.5, 1.0, 2.0]))
    return idx, dist, options


def test_adversarial_tables_match_the_scipy_route():
    # Repeated columns (many in one row, in rows longer than 16 entries, where
    # SciPy's sort does not keep equal columns in order), empty slots from the
    # cut, strengths of 0 (intersections), rows without an edge.
    rng = np.random.default_rng(39)
    for trial in range(400):
        idx, dist, options = _adversarial_table(rng)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            want = scipy_graph(idx, dist, options.get("local_connectivity", 1.0),
                               options.get("set_op_mix_ratio", 1.0), options.get("disconnection_distance"),
                               repeats=True)
        for t in (1, 3):
            got = repeats_graph(idx, dist, n_jobs=t, **options)
            assert_same_graph(got, want)


@pytest.mark.parametrize("sorted_rows", [False, True])
def test_repeated_columns_are_summed_in_scipys_order(sorted_rows):
    # Point 0 lists point 1 twenty times (one way), at distances whose
    # strengths span many powers of two: their float32 sums in rows 0 and 1
    # depend on the order. With every row in column order SciPy adds them as
    # they come; otherwise in the order its sort leaves them (row 3 decides).
    n, k = 4, 24
    idx = np.empty((n, k), np.int32)
    idx[:, 0] = np.arange(n)
    idx[0, 1:] = [1] * 20 + [2] * 3
    idx[1, 1:], idx[2, 1:] = 2, 1
    idx[3, 1:] = [1] * 12 + [2] * 11 if sorted_rows else [2] * 11 + [1] * 12
    dist = np.zeros((n, k), np.float32)
    dist[0, 1:] = np.cumsum(np.r_[1.0, np.geomspace(0.05, 6, k - 2)])
    dist[1:, 1:] = np.arange(1, k, dtype=np.float32)
    want = scipy_graph(idx, dist, repeats=True)
    for t in THREADS:
        assert_same_graph(repeats_graph(idx, dist, n_jobs=t), want)


def test_graph_without_edges():
    # Intersections of one-way edges only: every slot is empty.
    idx = np.array([[0, 1], [1, 2], [2, 0]], np.int32)
    dist = np.array([[0, 1], [0, 1], [0, 1]], np.float32)
    want = scipy_graph(idx, dist, mix=0.0)
    with pytest.warns(UserWarning, match="3 point"):
        got = fuzzy_graph(idx, dist, set_op_mix_ratio=0.0, n_jobs=2)
    assert got.nnz == 0
    assert_same_graph(got, want)


def test_native_graph_entry_refusals_and_memory_error():
    idx = np.zeros((4, 2), np.int32)
    dist = np.zeros((4, 2), np.float32)
    out = (np.empty(5, np.int64), np.empty(16, np.int32), np.empty(16, np.float32))
    with pytest.raises(ValueError, match="must be positive"):
        native.umap_fuzzy_graph_csr_f32(idx, dist, *out, 0, 2, 1.0, 1.0, math.inf, 1)
    with pytest.raises(ValueError, match="indices must be"):
        native.umap_fuzzy_graph_csr_f32(idx, dist, out[0], out[1][:15], out[2], 4, 2, 1.0, 1.0, math.inf, 1)
    with pytest.raises(ValueError, match="must not overlap"):
        native.umap_fuzzy_graph_csr_f32(idx, dist, out[0], out[1], out[1], 4, 2, 1.0, 1.0, math.inf, 1)
    # 2^25 points of 2^21 neighbours: buffers that pass every length and
    # overlap test (stand-ins at addresses far apart, never read, as the
    # call fails first), the per-point scratch can be had, the per-entry
    # scratch (2^48 bytes, beyond any address space) cannot; what was had is
    # given back.
    n, k = 2**25, 2**21
    sizes = ((ctypes.c_int32, n * k), (ctypes.c_float, n * k), (ctypes.c_int64, n + 1),
             (ctypes.c_int32, 2 * n * k), (ctypes.c_float, 2 * n * k))
    buffers = [(ctype * items).from_address((i + 1) << 50) for i, (ctype, items) in enumerate(sizes)]
    before = _heap_in_use()
    for _ in range(3):
        with pytest.raises(MemoryError):
            native.umap_fuzzy_graph_csr_f32(*buffers, n, k, 1.0, 1.0, math.inf, 4)
    assert _heap_in_use() - before < 2**26


# --- the edge list -------------------------------------------------------------


def _graphs():
    idx, dist = nearest_neighbors(_digits(), 15, random_state=0, n_jobs=2)
    g = fuzzy_graph(idx, dist)
    unsorted = g.copy()
    for r in range(0, unsorted.shape[0], 3):  # rows stored out of column order
        s, e = unsorted.indptr[r], unsorted.indptr[r + 1]
        unsorted.indices[s:e], unsorted.data[s:e] = unsorted.indices[s:e][::-1], unsorted.data[s:e][::-1]
    return {"float32": g, "float64": g.astype(np.float64), "unsorted rows": unsorted,
            "csr_array": sparse.csr_array(g), "coo with duplicates": sparse.coo_matrix(
                (np.r_[g.data, g.data[:50]], (np.r_[g.tocoo().row, g.tocoo().row[:50]],
                                             np.r_[g.indices, g.indices[:50]])), shape=g.shape),
            "csc": g.tocsc(), "zero weights": sparse.csr_matrix((np.zeros(4, np.float32), ([0, 1, 1, 2], [1, 0, 2, 1])),
                                                                shape=(3, 3))}


@pytest.mark.parametrize("n_epochs", [1, 7, 200, 500])
def test_edge_list_matches_scipys_coo_form(n_epochs):
    for name, g in _graphs().items():
        want = scipy_edges(g, n_epochs)
        for t in THREADS:
            assert_same_arrays(make_epochs_per_sample(g, n_epochs, n_jobs=t), want)


def test_edge_entry_refuses_offsets_out_of_order():
    indices, data = np.zeros(3, np.int32), np.ones(3, np.float32)
    out = (np.empty(3, np.int32), np.empty(3, np.int32), np.empty(3, np.float32))
    for indptr in ([0, 2, 1, 3], [1, 1, 2, 3], [0, 1, 2, 2]):
        with pytest.raises(ValueError, match="indptr"):
            native.umap_edges_f32(np.array(indptr, np.int64), indices, data, *out, 3, 3, 10, 2)
    with pytest.raises(ValueError, match="float32 or float64"):
        native.umap_edges_f32(np.array([0, 1, 2, 3], np.int64), indices, indices, *out, 3, 3, 10, 2)


# --- the new points' strengths and starting positions ----------------------------


def _query_table(rng, m=700, k=12, n_ref=300):
    idx = rng.integers(0, n_ref, (m, k)).astype(np.int32)
    dist = np.sort(rng.choice([0.0, 0.25, 1.0, 3.5], (m, k)).cumsum(1), axis=1).astype(np.float32)
    return idx, dist


def _query_blocks(idx, dist, lc, cut):
    """The strengths through the exported kernels' smoothing and membership."""
    m, k = idx.shape
    sigmas, rhos = np.empty(m, np.float32), np.empty(m, np.float32)
    native.umap_smooth_knn_dist_f32(dist, sigmas, rhos, m, k, float(k), 64, float(lc), 1.0)
    rows, cols, vals = np.empty(m * k, np.int32), np.empty(m * k, np.int32), np.empty(m * k, np.float32)
    native.umap_membership_strengths_f32(idx, dist, sigmas, rhos, rows, cols, vals, None, m, k, 1)
    vals = vals.reshape(m, k)
    if cut < math.inf:
        vals[dist >= np.float32(cut)] = 0.0
    return vals


@pytest.mark.parametrize("lc, cut", [(1.0, math.inf), (1.5, math.inf), (0.5, 2.0), (1.0, 1.0)])
def test_query_strengths_match_the_kernels_on_every_thread_count(lc, cut):
    idx, dist = _query_table(np.random.default_rng(5))
    want = _query_blocks(idx, dist, lc, cut)
    for t in THREADS:
        np.testing.assert_array_equal(bits(query_graph(idx, dist, lc, cut, n_jobs=t)), bits(want))


def _numpy_positions(embedding, idx, vals):
    acc = np.zeros((idx.shape[0], embedding.shape[1]))
    total = np.zeros(idx.shape[0])
    for j in range(idx.shape[1]):
        w = vals[:, j].astype(np.float64)
        acc += w[:, None] * embedding[idx[:, j]]
        total += w
    total[total == 0] = 1.0
    return np.ascontiguousarray(acc / total[:, None], dtype=np.float32)


@pytest.mark.parametrize("dim", [1, 2, 5])
def test_initial_positions_match_numpys_sums(dim):
    rng = np.random.default_rng(dim)
    idx, dist = _query_table(rng)
    vals = query_graph(idx, dist)
    vals[::7] = 0.0  # rows without strength stay at 0 / 1
    embedding = (rng.standard_normal((300, dim)) * 10).astype(np.float32)
    want = _numpy_positions(embedding, idx, vals)
    for t in THREADS:
        np.testing.assert_array_equal(bits(initial_positions(embedding, idx, vals, n_jobs=t)), bits(want))
    # An index outside the embedding is read as NumPy reads it (from the
    # end), and a float64 embedding in float64.
    idx[3, 2] = -1
    for emb in (embedding, embedding.astype(np.float64) / 3):
        np.testing.assert_array_equal(bits(initial_positions(emb, idx, vals, n_jobs=2)),
                                      bits(_numpy_positions(emb, idx, vals)))
