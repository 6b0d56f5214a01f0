"""Approximate kNN: the Python entry's contract and the kernel's results,
checked against exact brute force and against a plain-Python model of the
forest, merge and descent rules."""

import array
import re

import numpy as np
import pytest

from conftest import gaussian_blobs as clustered
from corvane.ostrel import _native_ostrel as native

EMPTY = np.float32(1e30)
M64 = (1 << 64) - 1


def knn(X, k, n_trees=4, n_iters=5, seed=7, leaf_size=30, n_threads=2):
    n, d = X.shape
    idx = np.full((n, k), -7, np.int32)
    dist = np.full((n, k), -7.0, np.float32)
    rc = native.knn_descent_f32(X, idx, dist, n, d, k, n_trees, n_iters, seed, leaf_size, n_threads)
    return rc, idx, dist


def exact_neighbours(X, k):
    X = X.astype(np.float64)
    sq = (X * X).sum(1)
    D = sq[:, None] + sq[None, :] - 2.0 * (X @ X.T)
    np.fill_diagonal(D, np.inf)
    return np.argsort(D, axis=1, kind="stable")[:, :k]


# ---------------------------------------------------------------- plain-Python model


def sm64(state):
    state[0] = (state[0] + 0x9E3779B97F4A7C15) & M64
    z = state[0]
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def seq_sum_of_products(A, B):
    """Float32 sum over the last axis, strictly in index order, each product
    rounded before it is added."""
    s = np.zeros(np.broadcast_shapes(A.shape, B.shape)[:-1], np.float32)
    for t in range(A.shape[-1]):
        s = s + A[..., t] * B[..., t]
    return s


def hpush(hd, hi, hf, c, dc):
    if dc >= hd[0]:
        return 0
    if c in hi:
        return 0
    hd[0], hi[0], hf[0] = dc, c, 1
    s, k = 0, len(hd)
    while True:
        l, r, m = 2 * s + 1, 2 * s + 2, s
        if l < k and hd[l] > hd[m]:
            m = l
        if r < k and hd[r] > hd[m]:
            m = r
        if m == s:
            return 1
        for a in (hd, hi, hf):
            a[s], a[m] = a[m], a[s]
        s = m


def share(total, parts, e):
    base, rem = divmod(total, parts)
    lo = e * base + min(e, rem)
    return lo, lo + base + (1 if e < rem else 0)


def empty_heaps(n, k):
    return [[EMPTY] * k for _ in range(n)], [[-1] * k for _ in range(n)], [[1] * k for _ in range(n)]


def node_stream(tree_seed, node):
    """The first state of a tree node's own stream (root 1, children 2v, 2v + 1)."""
    return [sm64([(tree_seed + node * 0xD1B54A32D192ED03) & M64])]


def model_knn(X, k, n_trees, n_iters, leaf_size, seed, n_threads, by_trees=False):
    """The thread kernel with n_threads threads, or with by_trees the forest
    by trees (whose result no thread count enters)."""
    n, d = X.shape
    leaf = max(leaf_size, k + 1)
    n_trees, n_iters = max(1, n_trees), max(1, n_iters)
    diff = X[:, None, :] - X[None, :, :]
    D = seq_sum_of_products(diff, diff)
    teff = min(n_threads, n_trees)

    def qselect(pv, idx, lo0, m, target, rng):
        lo, hi = 0, m - 1
        while lo < hi:
            p = lo + sm64(rng) % (hi - lo + 1)
            for a in (pv, idx):
                a[lo0 + p], a[lo0 + lo] = a[lo0 + lo], a[lo0 + p]
            pivot, store = pv[lo0 + lo], lo
            for i in range(lo + 1, hi + 1):
                if pv[lo0 + i] < pivot:
                    store += 1
                    for a in (pv, idx):
                        a[lo0 + store], a[lo0 + i] = a[lo0 + i], a[lo0 + store]
            for a in (pv, idx):
                a[lo0 + lo], a[lo0 + store] = a[lo0 + store], a[lo0 + lo]
            if store == target:
                return
            if store > target:
                hi = store - 1
            else:
                lo = store + 1

    def rp(H, idx, lo, hi, rng, tree_seed=None, node=1):
        m = hi - lo
        if tree_seed is not None and m > leaf:
            rng = node_stream(tree_seed, node)
        if m <= leaf:
            for a in range(lo, hi):
                for b in range(a + 1, hi):
                    u, v = idx[a], idx[b]
                    hpush(H[0][u], H[1][u], H[2][u], v, D[u, v])
                    hpush(H[0][v], H[1][v], H[2][v], u, D[u, v])
            return
        ia = sm64(rng) % m
        ib = sm64(rng) % m
        while ib == ia:
            ib = sm64(rng) % m
        direction = X[idx[lo + ib]] - X[idx[lo + ia]]
        proj = seq_sum_of_products(X[idx[lo:hi]], direction[None, :])
        pv = [0.0] * lo + [float(p) for p in proj]
        qselect(pv, idx, lo, m, m // 2, rng)
        rp(H, idx, lo, lo + m // 2, rng, tree_seed, 2 * node)
        rp(H, idx, lo + m // 2, hi, rng, tree_seed, 2 * node + 1)

    private = []
    if by_trees:
        # No shuffle; every tree's leaves into one set of heaps, tree after
        # tree, which then is the merged result as it stands.
        teff = 0
        private = [empty_heaps(n, k)]
        for t in range(n_trees):
            rp(private[0], list(range(n)), 0, n, None, seed ^ (40503 * (t + 1)) & M64)
        hd, hi = private[0][0], private[0][1]
        hf = [[1] * k for _ in range(n)]
    for e in range(teff):
        H = empty_heaps(n, k)
        rng = [seed ^ (40503 * (e + 1)) & M64]
        for _ in range(*share(n_trees, teff, e)):
            idx = list(range(n))
            for i in range(n - 1, 0, -1):
                j = sm64(rng) % (i + 1)
                idx[i], idx[j] = idx[j], idx[i]
            rp(H, idx, 0, n, rng)
        private.append(H)

    if not by_trees:
        hd, hi, hf = empty_heaps(n, k)
    for i in range(n if not by_trees else 0):
        for H in private:
            for j in range(k):
                if H[1][i][j] >= 0:
                    hpush(hd[i], hi[i], hf[i], H[1][i][j], H[0][i][j])

    threshold = int((float(n) * float(k)) * 2e-4)
    for _ in range(n_iters):
        sh = [row[:] for row in hi]
        sf = [row[:] for row in hf]
        hf = [[0] * k for _ in range(n)]
        revn = [[] for _ in range(n)]
        for i in range(n):
            for j in range(k):
                v = sh[i][j]
                if sf[i][j] and 0 <= v < n and len(revn[v]) < k:
                    revn[v].append(i)
        upd = 0
        for i in range(n):
            cands = [c for a in range(k) if sf[i][a] and 0 <= sh[i][a] < n for c in sh[sh[i][a]]]
            cands += revn[i]
            for c in cands:
                if 0 <= c < n and c != i:
                    upd += hpush(hd[i], hi[i], hf[i], c, D[i, c])
        if upd < threshold:
            break
    return np.array(hi, np.int32), np.array(hd, np.float32)


def ties_and_duplicates(n, d, seed):
    rng = np.random.default_rng(seed)
    X = rng.integers(0, 3, (n, d)).astype(np.float32)
    X[5] = X[3]
    return X


def with_nan_row(n, d, seed):
    X = np.random.default_rng(seed).standard_normal((n, d)).astype(np.float32)
    X[4, 1] = np.nan
    return X


MODEL_CASES = [
    # data, k, n_trees, n_iters, leaf_size, seed, n_threads
    (lambda: np.random.default_rng(1).standard_normal((60, 3)).astype(np.float32), 4, 3, 4, 6, 11, 1),
    (lambda: np.random.default_rng(2).standard_normal((60, 5)).astype(np.float32), 5, 3, 3, 6, 2**64 - 1, 2),
    (lambda: clustered(70, 4, 5, seed=3), 3, 5, 3, 4, 123, 3),
    (lambda: ties_and_duplicates(50, 2, 4), 4, 2, 3, 5, 5, 2),
    (lambda: with_nan_row(40, 3, 5), 3, 2, 2, 5, 9, 2),
    (lambda: np.random.default_rng(6).standard_normal((12, 1)).astype(np.float32), 2, 1, 1, 0, 0, 1),
]


@pytest.mark.parametrize("case", range(len(MODEL_CASES)))
def test_matches_plain_python_model_bit_for_bit(case):
    make, k, n_trees, n_iters, leaf_size, seed, n_threads = MODEL_CASES[case]
    X = make()
    rc, idx, dist = knn(X, k, n_trees, n_iters, seed, leaf_size, n_threads)
    want_idx, want_dist = model_knn(X, k, n_trees, n_iters, leaf_size, seed, n_threads)
    assert rc == 0
    np.testing.assert_array_equal(idx, want_idx)
    np.testing.assert_array_equal(dist.view(np.uint32), want_dist.view(np.uint32))


def knn_trees(X, k, n_trees=4, n_iters=5, seed=7, leaf_size=30, n_threads=2):
    n, d = X.shape
    idx = np.full((n, k), -7, np.int32)
    dist = np.full((n, k), -7.0, np.float32)
    rc = native.knn_descent_trees_f32(X, idx, dist, n, d, k, n_trees, n_iters, seed, leaf_size, n_threads)
    return rc, idx, dist


@pytest.mark.parametrize("case", range(len(MODEL_CASES)))
def test_forest_by_trees_matches_plain_python_model_on_every_thread_count(case):
    make, k, n_trees, n_iters, leaf_size, seed, _ = MODEL_CASES[case]
    X = make()
    want_idx, want_dist = model_knn(X, k, n_trees, n_iters, leaf_size, seed, 1, by_trees=True)
    for n_threads in (1, 3, 8):
        rc, idx, dist = knn_trees(X, k, n_trees, n_iters, seed, leaf_size, n_threads)
        assert rc == 0
        np.testing.assert_array_equal(idx, want_idx)
        np.testing.assert_array_equal(dist.view(np.uint32), want_dist.view(np.uint32))


# ---------------------------------------------------------------- kernel properties


def check_result_form(X, idx, dist):
    n, k = idx.shape
    for i in range(n):
        real = idx[i] >= 0
        assert i not in idx[i]
        assert len(set(idx[i][real])) == real.sum()
        assert np.all(dist[i][~real] == EMPTY)
        assert np.all(dist[i][real] < EMPTY)
        if not real.all():
            assert idx[i, 0] == -1
        for s in range(k):
            for c in (2 * s + 1, 2 * s + 2):
                if c < k:
                    assert dist[i, s] >= dist[i, c]
    # distances are the single-precision squared distances of the listed pairs
    rows, cols = np.nonzero(idx >= 0)
    diff = X[rows] - X[idx[rows, cols]]
    np.testing.assert_array_equal(dist[rows, cols], seq_sum_of_products(diff, diff))


def test_exact_when_everything_fits_one_leaf():
    X = np.random.default_rng(3).standard_normal((40, 6)).astype(np.float32)
    for seed in (0, 1, 99):
        rc, idx, dist = knn(X, 7, seed=seed, leaf_size=40)
        assert rc == 0
        np.testing.assert_array_equal(np.sort(idx, 1), np.sort(exact_neighbours(X, 7), 1))
        check_result_form(X, idx, dist)


@pytest.mark.parametrize("d", [800, 1000])
def test_exact_one_leaf_whether_packed_or_read_as_rows(d):
    # 300 x 800 floats of leaf are packed column by column for the brute
    # force; 300 x 1000 pass the packing limit (2^18) and are read as rows.
    X = np.random.default_rng(d).standard_normal((300, d)).astype(np.float32)
    rc, idx, dist = knn(X, 7, n_trees=2, n_iters=1, leaf_size=300)
    assert rc == 0
    np.testing.assert_array_equal(np.sort(idx, 1), np.sort(exact_neighbours(X, 7), 1))
    check_result_form(X, idx, dist)


def test_two_points_list_each_other():
    X = np.array([[0.0, 1.0], [3.0, 5.0]], np.float32)
    rc, idx, dist = knn(X, 1, leaf_size=0)
    assert rc == 0
    assert idx.tolist() == [[1], [0]]
    assert dist.tolist() == [[25.0], [25.0]]


def test_result_form_on_random_data():
    X = np.random.default_rng(4).standard_normal((3000, 8)).astype(np.float32)
    rc, idx, dist = knn(X, 12, n_trees=2, leaf_size=20)
    assert rc == 0
    check_result_form(X, idx, dist)


def test_rows_that_cannot_fill_keep_empty_slots():
    # k = n - 1 with a forest of tiny leaves: some rows stay short of k neighbours
    X = np.random.default_rng(5).standard_normal((9, 2)).astype(np.float32)
    X[:3] += 100.0
    rc, idx, dist = knn(X, 8, n_trees=1, n_iters=1, leaf_size=0, n_threads=1)
    assert rc == 0
    check_result_form(X, idx, dist)


def test_deterministic_and_independent_of_merge_and_descent_workers():
    X = clustered(4000, 16, 20, seed=6)
    ref = knn(X, 10, n_trees=3, n_threads=3)
    for threads in (3, 3, 4, 7):
        got = knn(X, 10, n_trees=3, n_threads=threads)
        np.testing.assert_array_equal(got[1], ref[1])
        np.testing.assert_array_equal(got[2].view(np.uint32), ref[2].view(np.uint32))
    # one tree: a single forest worker whatever the thread count
    one = knn(X, 10, n_trees=1, n_threads=1)
    for threads in (2, 8):
        np.testing.assert_array_equal(knn(X, 10, n_trees=1, n_threads=threads)[1], one[1])


def knn_workers(X, k, n_workers, n_threads, n_trees=5, n_iters=5, seed=7, leaf_size=30):
    n, d = X.shape
    idx = np.full((n, k), -7, np.int32)
    dist = np.full((n, k), -7.0, np.float32)
    rc = native.knn_descent_workers_f32(X, idx, dist, n, d, k, n_trees, n_iters, seed, leaf_size,
                                        n_workers, n_threads)
    return rc, idx, dist


@pytest.mark.parametrize("n_workers", [1, 2, 3, 5, 7])
def test_logical_workers_give_the_thread_kernels_bytes_on_any_thread_count(n_workers):
    X = clustered(3000, 12, 15, seed=11)
    rc, ref_idx, ref_dist = knn(X, 10, n_trees=5, n_threads=n_workers)
    assert rc == 0
    for n_threads in (1, 2, 3, 8, 0):
        rc, idx, dist = knn_workers(X, 10, n_workers, n_threads)
        assert rc == 0
        np.testing.assert_array_equal(idx, ref_idx)
        np.testing.assert_array_equal(dist.view(np.uint32), ref_dist.view(np.uint32))


def test_worker_count_below_one_means_one():
    X = clustered(500, 6, 5, seed=12)
    one = knn_workers(X, 6, 1, 2)
    for n_workers in (0, -3):
        np.testing.assert_array_equal(knn_workers(X, 6, n_workers, 2)[1], one[1])


def recall_against_exact(X, idx):
    k = idx.shape[1]
    ex = exact_neighbours(X, k)
    return np.mean([len(set(idx[i]) & set(ex[i])) for i in range(len(X))]) / k


def test_recall_on_clustered_data():
    X = clustered(5000, 30, 40, seed=8)
    rc, idx, _ = knn(X, 15, n_trees=8, n_iters=10, leaf_size=30, n_threads=2)
    assert rc == 0
    assert recall_against_exact(X, idx) >= 0.95
    rc, idx, _ = knn_trees(X, 15, n_trees=8, n_iters=10, leaf_size=30, n_threads=2)
    assert rc == 0
    assert recall_against_exact(X, idx) >= 0.95


def wide_with_duplicates(n, d, seed):
    X = clustered(n, d, 12, seed=seed)
    X[7] = X[3]
    return X


def with_infinity(n, d, seed):
    X = clustered(n, d, 10, seed=seed)
    X[11, 2] = np.inf
    X[12, 0] = np.nan
    return X


# Rows that take every path of the forest by trees: the top levels split
# node by node for many threads, wide rows (leaves remembered, packed
# leaves), non-finite rows (no stamps, no roots beside the distances).
TREE_CASES = [
    (lambda: clustered(6000, 12, 30, seed=21), 10, 5, 30),
    (lambda: wide_with_duplicates(1500, 120, 22), 9, 3, 40),
    (lambda: with_infinity(1200, 6, 23), 8, 2, 25),
    # more trees than 16 nodes' scratch: the roots split on fewer threads than given
    (lambda: clustered(3000, 8, 20, seed=24), 6, 20, 20),
]


@pytest.mark.parametrize("case", range(len(TREE_CASES)))
def test_forest_by_trees_same_bytes_on_every_thread_count_and_level(case, monkeypatch):
    from corvane.ostrel._common import SIMD_LEVELS

    make, k, n_trees, leaf_size = TREE_CASES[case]
    X = make()
    ref = None
    for level in SIMD_LEVELS[: native.simd_levels()[1] + 1]:
        monkeypatch.setenv("OSTREL_SIMD", level)
        for n_threads in (1, 2, 3, 8, 15, 40):
            rc, idx, dist = knn_trees(X, k, n_trees=n_trees, leaf_size=leaf_size, n_threads=n_threads)
            assert rc == 0
            if ref is None:
                ref = idx, dist
                if np.isfinite(X).all():
                    check_result_form(X, idx, dist)
                continue
            np.testing.assert_array_equal(idx, ref[0], err_msg=f"{level}, {n_threads} threads")
            np.testing.assert_array_equal(dist.view(np.uint32), ref[1].view(np.uint32))


# ---------------------------------------------------------------- Python entry


@pytest.mark.parametrize(
    "n,d,k,rc",
    [(5, 2, 5, -1), (5, 2, 7, -1), (5, 2, 4, 0), (2, 3, 1, 0)],
)
def test_k_not_below_n_returns_minus_one_and_leaves_outputs(n, d, k, rc):
    X = np.arange(n * d, dtype=np.float32).reshape(n, d)
    got_rc, idx, dist = knn(X, k)
    assert got_rc == rc
    if rc == -1:
        assert np.all(idx == -7) and np.all(dist == -7.0)


@pytest.mark.parametrize("n,d,k", [(0, 2, 1), (4, 0, 1), (4, 2, 0), (-1, 2, 1)])
def test_non_positive_sizes_raise_before_buffers_are_examined(n, d, k):
    with pytest.raises(ValueError, match=r"^n, d, and k must be positive$"):
        native.knn_descent_f32(None, "not a buffer", 3, n, d, k, 1, 1, 0, 10, 1)


def buffers(n=6, d=2, k=2):
    return np.zeros((n, d), np.float32), np.zeros((n, k), np.int32), np.zeros((n, k), np.float32)


MSG = r"^{} must be a C-contiguous buffer with itemsize 4 and at least {} items$"


def read_only(a):
    a.setflags(write=False)
    return a


@pytest.mark.parametrize(
    "which,value,exc,msg",
    [
        ("x", np.zeros((6, 2), np.float64), ValueError, MSG.format("x", 12)),
        ("x", np.zeros(11, np.float32), ValueError, MSG.format("x", 12)),
        ("x", bytearray(48), ValueError, MSG.format("x", 12)),
        ("x", 3.5, TypeError, None),
        ("idx", np.zeros(11, np.int32), ValueError, MSG.format("idx", 12)),
        ("idx", np.zeros(12, np.int16), ValueError, MSG.format("idx", 12)),
        ("dist", np.zeros(11, np.float32), ValueError, MSG.format("dist", 12)),
        ("dist", np.zeros(12, np.float64), ValueError, MSG.format("dist", 12)),
        # the exporter's own exceptions pass through unchanged
        ("x", np.zeros((2, 6), np.float32).T, ValueError, "^ndarray is not C-contiguous$"),
        ("idx", np.zeros(24, np.int32)[::2], ValueError, "^ndarray is not C-contiguous$"),
        ("idx", read_only(np.zeros(12, np.int32)), ValueError, "^buffer source array is read-only$"),
        ("dist", bytes(48), BufferError, "^Object is not writable.$"),
    ],
)
def test_buffer_failures(which, value, exc, msg):
    x, idx, dist = buffers()
    args = {"x": x, "idx": idx, "dist": dist}
    args[which] = value
    with pytest.raises(exc, match=msg):
        native.knn_descent_f32(args["x"], args["idx"], args["dist"], 6, 2, 2, 1, 1, 0, 10, 1)
    assert np.all(idx == 0) and np.all(dist == 0)


@pytest.mark.parametrize(
    "args",
    [
        (1, 2),
        ("a",) * 12,
        (None, None, None, 6, 2, 2, 1, 1, 0, 10, 2**31),
        (None, None, None, 6, 2, 2, 1, 1, 0.5, 10, 1),
    ],
)
def test_parser_errors(args):
    with pytest.raises((TypeError, OverflowError)):
        native.knn_descent_f32(*args)


def test_sizes_whose_byte_count_overflows_are_refused():
    # 4 * n * d leaves the 64-bit range: a literal byte product would wrap and
    # let a 16-byte buffer through to a kernel that writes far past it.
    n = d = 2**31 - 1
    small = np.zeros(4, np.float32)
    with pytest.raises(ValueError, match=MSG.format("x", n * d)):
        native.knn_descent_f32(small, small, small, n, d, 1, 1, 1, 0, 10, 1)


def test_loose_buffer_rule():
    X = clustered(30, 3, 3, seed=9)
    ref = knn(X, 4)
    # an int32 array is read as float32 bits; longer outputs keep their tail
    idx = np.full(30 * 4 + 5, -3, np.int32)
    dist = np.full(30 * 4 + 5, 2.5, np.float32)
    rc = native.knn_descent_f32(X.view(np.int32), idx, dist, 30, 3, 4, 4, 5, 7, 30, 2)
    assert rc == 0
    np.testing.assert_array_equal(idx[:120].reshape(30, 4), ref[1])
    assert np.all(idx[120:] == -3) and np.all(dist[120:] == 2.5)
    # a float32 array receives the int32 bit patterns of the indices
    fidx = np.zeros(120, np.float32)
    assert native.knn_descent_f32(X, fidx, dist, 30, 3, 4, 4, 5, 7, 30, 2) == 0
    np.testing.assert_array_equal(fidx.view(np.int32).reshape(30, 4), ref[1])


def test_seed_wraps_modulo_two_to_the_64():
    X = clustered(200, 4, 4, seed=10)
    for given, wrapped in ((-1, 2**64 - 1), (2**64 + 5, 5)):
        a = knn(X, 5, n_trees=2, seed=given, leaf_size=8)
        b = knn(X, 5, n_trees=2, seed=wrapped, leaf_size=8)
        np.testing.assert_array_equal(a[1], b[1])
    assert not np.array_equal(knn(X, 5, n_trees=2, seed=1, leaf_size=8)[1], knn(X, 5, n_trees=2, seed=2, leaf_size=8)[1])


def test_views_are_released_after_every_failure(assert_released):
    n, d, k = 6, 2, 2
    x = array.array("f", [0.0] * (n * d))
    idx = array.array("i", [0] * (n * k))
    dist = array.array("f", [0.0] * (n * k))
    short = array.array("f", [0.0] * (n * k - 1))
    wide = array.array("d", [0.0] * (n * k))
    for args in [
        (short, idx, dist),  # x too short
        (x, short, dist),  # idx too short: x released
        (x, idx, short),  # dist too short: idx, x released
        (x, idx, wide),  # wrong item size
        (x, idx, b"\0" * 48),  # read-only output: exporter refuses
    ]:
        with pytest.raises((ValueError, BufferError)):
            native.knn_descent_f32(*args, n, d, k, 1, 1, 0, 10, 1)
        assert_released(x, idx, dist, short, wide)
    assert native.knn_descent_f32(x, idx, dist, n, d, k, 1, 1, 0, 10, 1) == 0
    assert_released(x, idx, dist)



def _refusals():
    x, idx, dist = buffers()
    return [
        (None, "not a buffer", 3, 0, 2, 2),
        (np.zeros(11, np.float32), idx, dist, 6, 2, 2),
        (x, np.zeros(11, np.int32), dist, 6, 2, 2),
        (x, idx, np.zeros(12, np.float64), 6, 2, 2),
        (x, read_only(np.zeros(12, np.int32)), dist, 6, 2, 2),
        (x, idx, idx, 6, 2, 2),
        (x, x, dist, 6, 2, 2),
    ]


@pytest.mark.parametrize("case", range(len(_refusals())))
def test_worker_entry_refuses_what_the_thread_entry_refuses(case):
    args = _refusals()[case]
    with pytest.raises(Exception) as old:
        native.knn_descent_f32(*args, 1, 1, 0, 10, 1)
    with pytest.raises(type(old.value), match=f"^{re.escape(str(old.value))}$"):
        native.knn_descent_workers_f32(*args, 1, 1, 0, 10, 2, 1)
    with pytest.raises(TypeError):
        native.knn_descent_workers_f32(*buffers(), 6, 2, 2, 1, 1, 0, 10, 1)  # n_workers missing


@pytest.mark.parametrize(
    "x_at, idx_at, dist_at, dist_items, error",
    [
        (0, 48, 96, 12, None),  # end to end: touching, no byte shared
        (96, 0, 48, 12, None),
        (0, 47, 96, 12, "overlap"),  # x's last byte is idx's first
        (0, 48, 95, 12, "overlap"),  # idx's last byte is dist's first
        (1, 0, 100, 12, "overlap"),
        (0, 60, 60, 12, "overlap"),
        (40, 0, 100, 12, "overlap"),  # x straddles idx's end
        (0, 0, 48, 11, "short"),  # the length checks come first
    ],
)
def test_overlapping_buffers_are_refused(x_at, idx_at, dist_at, dist_items, error):
    # Worker threads read rows of x while others write idx and dist, so no
    # byte may be shared; byte offsets into one block find the exact edges.
    n, d, k = 6, 2, 2
    block = bytearray(160)
    views = [memoryview(block)[at:at + 4 * items].cast(code)
             for at, items, code in ((x_at, 12, "f"), (idx_at, 12, "i"), (dist_at, dist_items, "f"))]
    if error is None:
        assert native.knn_descent_f32(*views, n, d, k, 1, 1, 0, 10, 2) == 0
    else:
        msg = "^x, idx, and dist must not overlap$" if error == "overlap" else MSG.format("dist", 12)
        with pytest.raises(ValueError, match=msg):
            native.knn_descent_f32(*views, n, d, k, 1, 1, 0, 10, 2)
        assert block == bytearray(160)
    for v in views:
        v.release()  # raises BufferError while the module still holds a view


# ---------------------------------------------------------------- nearest_neighbors' logical workers


@pytest.mark.parametrize(
    "n, n_neighbors, n_trees, want",
    [
        (100_000, 15, 16, 4),  # heaps of 12.6 MB: the cap of 4
        (1000, 15, 3, 3),  # fewer trees than the cap
        (1000, 15, 1, 1),
        (500_000, 200, 32, 2),  # below a million rows the old memory rule holds: 896 MB a worker
        (999_999, 15, 32, 4),
        (1_000_000, 15, 32, 16),  # from a million rows on, 16 cores split the trees
        (5_000_000, 15, 32, 16),
        (10_000_000, 15, 32, 16),
        (10_000_000, 15, 9, 9),
        (10_000_000, 15, 1, 1),
    ],
)
def test_default_knn_workers(n, n_neighbors, n_trees, want):
    from corvane.ostrel._neighbors import default_knn_workers

    assert default_knn_workers(n, n_neighbors, n_trees) == want


def test_nearest_neighbors_gives_the_same_bytes_for_every_n_jobs():
    from corvane.ostrel import nearest_neighbors
    from corvane.ostrel._common import KNN_STREAM, stream_seed

    # enough rows that n_jobs 8 reaches the kernel as 8 threads
    X = clustered(5000, 6, 12, seed=13)
    kw = dict(random_state=5, n_trees=4, n_iters=3, leaf_size=30)
    for workers in (3, None):
        ref_idx, ref_dist = nearest_neighbors(X, 8, n_jobs=1, knn_workers=workers, **kw)
        for n_jobs in (2, 3, 8):
            idx, dist = nearest_neighbors(X, 8, n_jobs=n_jobs, knn_workers=workers, **kw)
            np.testing.assert_array_equal(idx, ref_idx)
            np.testing.assert_array_equal(dist.view(np.uint32), ref_dist.view(np.uint32))
    # the default is the forest by trees; knn_workers=W the forest of W workers
    n, d = X.shape
    seed = stream_seed(5, KNN_STREAM)
    for workers, engine in ((None, "trees"), (3, "workers"), (4, "workers")):
        raw_i = np.empty((n, 7), np.int32)
        raw_d = np.empty((n, 7), np.float32)
        if engine == "trees":
            rc = native.knn_descent_trees_f32(X, raw_i, raw_d, n, d, 7, 4, 3, seed, 30, 2)
        else:
            rc = native.knn_descent_workers_f32(X, raw_i, raw_d, n, d, 7, 4, 3, seed, 30, workers, 2)
        assert rc == 0
        idx = nearest_neighbors(X, 8, n_jobs=8, knn_workers=workers, **kw)[0]
        np.testing.assert_array_equal(np.sort(idx[:, 1:], 1), np.sort(raw_i, 1))


@pytest.mark.parametrize("knn_workers", [0, -1, 2.0, True, 5000])
def test_nearest_neighbors_refuses_bad_knn_workers(knn_workers):
    from corvane.ostrel import nearest_neighbors

    with pytest.raises(ValueError, match=r"^knn_workers must be an integer in \[1, 4096\]"):
        nearest_neighbors(clustered(50, 3, 2, seed=1), 5, knn_workers=knn_workers)
