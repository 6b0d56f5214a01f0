"""UMAP fuzzy graph: the three kernels (through ctypes) and umap_graph_f32.

The kernels are checked against hand-computed values and against a plain-Python
model of their rules that rounds every float operation through numpy float32
and calls the C library's expf, exp and log2, so results must agree bit for
bit where that library is glibc on x86-64 (whose bits the kernels' own
functions reproduce; tests/c/test_math.cpp holds those bits on every platform).
"""

import array
import ctypes
import ctypes.util
import math
import warnings

import numpy as np
import pytest

from corvane.ostrel import _native_ostrel as native

F = np.float32
c_int, c_float = ctypes.c_int, ctypes.c_float
I32P = ctypes.POINTER(ctypes.c_int32)
F32P = ctypes.POINTER(ctypes.c_float)

# The extension exports the kernels in its dynamic symbol table.
_lib = ctypes.CDLL(native.__file__)
_smooth = _lib.trovak_umap_smooth_knn_dist_f32
_smooth.argtypes = [c_int, c_int, F32P, c_float, c_int, c_float, c_float, F32P, F32P]
_smooth.restype = None
_member = _lib.trovak_umap_membership_strengths_f32
_member.argtypes = [c_int, c_int, I32P, F32P, F32P, F32P, c_int, c_int, I32P, I32P, F32P, F32P]
_member.restype = None
_sym = _lib.trovak_umap_symmetrize_fuzzy_graph_f32
_sym.argtypes = [c_int, c_int, I32P, I32P, F32P, c_float, I32P, I32P, F32P]
_sym.restype = None

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.expf.argtypes = [c_float]
_libm.expf.restype = c_float

INT_SENTINEL = -777
FLOAT_SENTINEL = F(-7.5)


def _ptr(a, kind):
    return None if a is None else a.ctypes.data_as(kind)


def _full(shape, dtype):
    return np.full(shape, INT_SENTINEL if dtype == np.int32 else FLOAT_SENTINEL, dtype)


def bits(a):
    """Bit patterns, so NaN and -0.0 compare exactly."""
    a = np.ascontiguousarray(a)
    return a.view(np.uint32) if a.dtype == np.float32 else a


def _f32(pattern):
    return np.array([pattern], np.uint32).view(np.float32)[0]


def assert_bits_equal(actual, expected):
    np.testing.assert_array_equal(bits(actual), bits(expected))


# --- kernel calls -----------------------------------------------------------


def smooth(dist, k=None, n_iter=64, lc=1.0, bandwidth=1.0):
    dist = np.ascontiguousarray(dist, np.float32)
    n, m = dist.shape
    sigmas, rhos = _full(n, np.float32), _full(n, np.float32)
    _smooth(n, m, _ptr(dist, F32P), m if k is None else k, n_iter, lc, bandwidth,
            _ptr(sigmas, F32P), _ptr(rhos, F32P))
    return sigmas, rhos


def membership(idx, dist, sigmas, rhos, bipartite=0, return_dists=0):
    idx = np.ascontiguousarray(idx, np.int32)
    dist = np.ascontiguousarray(dist, np.float32)
    sigmas = np.ascontiguousarray(sigmas, np.float32)
    rhos = np.ascontiguousarray(rhos, np.float32)
    n, m = idx.shape
    rows, cols = _full(n * m, np.int32), _full(n * m, np.int32)
    vals = _full(n * m, np.float32)
    dists = _full(n * m, np.float32) if return_dists else None
    _member(n, m, _ptr(idx, I32P), _ptr(dist, F32P), _ptr(sigmas, F32P), _ptr(rhos, F32P),
            return_dists, bipartite, _ptr(rows, I32P), _ptr(cols, I32P), _ptr(vals, F32P),
            _ptr(dists, F32P))
    return rows, cols, vals, dists


def symmetrize(n, m, rows, cols, vals, mix=1.0):
    rows = np.ascontiguousarray(rows, np.int32)
    cols = np.ascontiguousarray(cols, np.int32)
    vals = np.ascontiguousarray(vals, np.float32)
    out = (_full(2 * n * m, np.int32), _full(2 * n * m, np.int32), _full(2 * n * m, np.float32))
    _sym(n, m, _ptr(rows, I32P), _ptr(cols, I32P), _ptr(vals, F32P), mix,
         _ptr(out[0], I32P), _ptr(out[1], I32P), _ptr(out[2], F32P))
    return out


# --- plain-Python model of the rules ------------------------------------------


def _expf(x):
    return F(_libm.expf(float(x)))


def _connectivity_index(lc):
    f = float(np.floor(F(lc))) if not math.isnan(lc) else math.nan
    return int(f) if -(2.0**31) <= f < 2.0**31 else -(2**31)


def model_smooth(dist, k, n_iter=64, lc=1.0, bandwidth=1.0):
    dist = np.asarray(dist, np.float32)
    n, m = dist.shape
    lc = F(lc)
    total = 0.0
    for v in dist.ravel():
        total += float(v)
    mean_all = F(total / (n * m))
    target = math.log2(float(F(k))) * float(F(bandwidth))
    lc_index = _connectivity_index(float(lc))
    lc_interp = F(lc - F(lc_index))
    sigmas, rhos = np.zeros(n, np.float32), np.zeros(n, np.float32)
    with np.errstate(all="ignore"):
        for i in range(n):
            row = dist[i]
            count, mx, first, lc_value, lc_next, row_sum = 0, F(0), F(0), F(0), F(0), 0.0
            for d in row:
                row_sum += float(d)
                if d > 0:
                    if count == 0:
                        first = d
                    count += 1
                    if d > mx:
                        mx = d
                    if count == lc_index:
                        lc_value = d
                    elif count == lc_index + 1:
                        lc_next = d
            if F(count) >= lc:
                if lc_index > 0:
                    rho = lc_value
                    if lc_interp > F(1e-5) and lc_index < count:
                        rho = F(F(F(lc_next - lc_value) * lc_interp) + lc_value)
                else:
                    rho = F(first * lc_interp) if count > 0 else F(0)
            else:
                rho = mx if count > 0 else F(0)
            rhos[i] = rho
            lo, hi, mid = F(0), F(np.inf), F(1)
            for _ in range(n_iter):
                psum = F(0)
                for d in row[1:]:
                    d = F(d - rho)
                    psum = F(psum + (_expf(-F(d / mid)) if d > 0 else F(1)))
                if abs(float(psum) - target) < float(F(1e-5)):
                    break
                if float(psum) > target:
                    hi = mid
                    mid = F(F(lo + hi) / F(2))
                else:
                    lo = mid
                    mid = F(mid * F(2)) if math.isinf(hi) else F(F(lo + hi) / F(2))
            if rho > 0:
                floor = F(F(row_sum / m) * F(0.001))
            else:
                floor = F(F(0.001) * mean_all)
            sigmas[i] = floor if mid < floor else mid
    return sigmas, rhos


def model_membership(idx, dist, sigmas, rhos, bipartite=0):
    idx = np.asarray(idx, np.int32)
    dist = np.asarray(dist, np.float32)
    n, m = idx.shape
    rows, cols = np.zeros(n * m, np.int32), np.zeros(n * m, np.int32)
    vals, dists = np.zeros(n * m, np.float32), np.zeros(n * m, np.float32)
    with np.errstate(all="ignore"):
        for i in range(n):
            for j in range(m):
                off, col = i * m + j, int(idx[i, j])
                if col == -1:
                    continue
                excess = F(dist[i, j] - rhos[i])
                if not bipartite and col == i:
                    val = F(0)
                elif excess <= 0 or sigmas[i] == 0:
                    val = F(1)
                else:
                    try:
                        val = F(math.exp(float(-F(excess / sigmas[i]))))
                    except OverflowError:
                        val = F(np.inf)
                rows[off], cols[off], vals[off], dists[off] = i, col, val, dist[i, j]
    return rows, cols, vals, dists


def model_symmetrize(n, m, rows, cols, vals, mix=1.0):
    mix = F(mix)
    out_rows, out_cols = np.zeros(2 * n * m, np.int32), np.zeros(2 * n * m, np.int32)
    out_vals = np.zeros(2 * n * m, np.float32)

    def reverse(src, dst):
        for off in range(src * m, src * m + m):
            if rows[off] == src and cols[off] == dst and vals[off] > 0:
                return vals[off], True
        return F(0), False

    with np.errstate(all="ignore"):
        for i in range(n):
            for j in range(m):
                off = i * m + j
                col, a = int(cols[off]), F(vals[off])
                if a <= 0 or col < 0 or col >= n or col == i or rows[off] != i:
                    continue
                b, found = reverse(col, i)
                prod = F(a * b)
                sym = F(F(F(F(a + b) - prod) * mix) + F(F(F(1) - mix) * prod))
                if sym <= 0:
                    continue
                out_rows[2 * off], out_cols[2 * off], out_vals[2 * off] = i, col, sym
                if not found:
                    out_rows[2 * off + 1], out_cols[2 * off + 1], out_vals[2 * off + 1] = col, i, sym
    return out_rows, out_cols, out_vals


# --- inputs ---------------------------------------------------------------------


def hostile_knn(n, m, seed, extremes=True):
    """A kNN table with everything the kernels must survive: sorted and unsorted
    rows, zero and negative distances, self entries, placeholders, out-of-range
    and duplicate indices, mutual and one-way pairs; with `extremes`, also a NaN
    and a huge placeholder distance (both swamp the global mean)."""
    rng = np.random.default_rng(seed)
    idx = np.empty((n, m), np.int32)
    for i in range(n):
        idx[i] = rng.choice(n, size=m, replace=False)
        idx[i, 0] = i
    dist = rng.gamma(2.0, 1.0, size=(n, m)).astype(np.float32)
    dist[:, 0] = 0
    dist[: n // 2].sort(axis=1)
    dist[1, 2] = 0
    dist[2, 1:3] = -1.0
    dist[3] = 0
    idx[5, -1] = -1
    if extremes:
        dist[4, 3] = np.nan
        dist[5, -1] = 1e30
    idx[6, 2], idx[7, 1], idx[8, 2] = -5, n, n + 40
    idx[9, 2] = idx[9, 1]
    idx[10, 3] = 10
    return idx, dist


# --- smooth kNN distances --------------------------------------------------------

ROW = [0.0, 3.0, 1.0, 2.0]


@pytest.mark.parametrize(
    "row, lc, rho",
    [
        (ROW, 1.0, 3.0),  # first positive in row order, not the smallest
        (ROW, 2.0, 1.0),
        (ROW, 1.5, 2.0),  # ((1 - 3) * 0.5) + 3
        (ROW, 2.25, 1.25),  # ((2 - 1) * 0.25) + 1
        (ROW, 0.5, 1.5),  # 0.5 * first positive
        ([0.0, 1.0, 3.0, 2.0], 4.0, 3.0),  # above the positive count: the largest
        ([0.0, 2.0, 0.0, -1.0], 1.5, 2.0),  # one positive only
        ([0.0, 0.0, -1.0, 0.0], 1.0, 0.0),
        ([0.0, 0.0, -1.0, 0.0], 0.5, 0.0),
        ([0.0, 1.0, 3.0, 2.0], math.nan, 3.0),
        ([0.0, 1.0, 3.0, 2.0], 1e10, 3.0),
    ],
)
def test_rho_by_local_connectivity(row, lc, rho):
    sigmas, rhos = smooth([row], k=4, lc=lc)
    assert rhos[0] == F(rho)
    assert_bits_equal(sigmas, model_smooth([row], 4, lc=lc)[0])


T = float(F(3e-8))


@pytest.mark.parametrize(
    "dist, k, n_iter, sigmas",
    [
        # Every term is 1: psum 3 > target 1, so mid halves to 2^-n_iter; the
        # global mean is 0, so no floor lifts it.
        ([[0, 0, 0, 0]], 2, 64, [2.0**-64]),
        ([[0, 0, 0, 0]], 2, 10, [2.0**-10]),
        # rho 0 is floored by the global mean, rho > 0 by the row's own mean.
        ([[0, 0, 0, 0], [0, 4, 4, 4]], 2, 64, [F(0.001) * F(1.5), F(3) * F(0.001)]),
        # The global mean is summed in double: a float sum would lose the 3e-8s.
        ([[0, 0, 0, 0], [1, 3e-8, 3e-8, 3e-8]], 2, 64,
         [F(0.001) * F((1.0 + T + T + T) / 8), F((1.0 + T + T + T) / 4) * F(0.001)]),
        # One column: the sum is empty; target 0 stops at once, target 2 doubles.
        ([[2.0]], 1, 64, [1.0]),
        ([[2.0]], 4, 10, [1024.0]),
        ([[5000.0]], 1, 64, [F(5000) * F(0.001)]),
        # Two columns, column 1 at rho: psum 1 equals the target at once.
        ([[0, 0.5]], 2, 64, [1.0]),
        ([[0, 3000.0]], 2, 64, [F(1500) * F(0.001)]),
    ],
)
def test_sigma_hand_computed(dist, k, n_iter, sigmas):
    got, _ = smooth(dist, k=k, n_iter=n_iter)
    assert_bits_equal(got, np.array(sigmas, np.float32))


@pytest.mark.parametrize("extremes", [False, True])
@pytest.mark.parametrize(
    "lc, bandwidth, k, n_iter",
    [(1.0, 1.0, None, 64), (1.5, 1.0, None, 64), (0.5, 0.8, 5.0, 64), (3.5, 1.0, None, 64),
     (1.0, 1.3, 9.0, 7)],  # the cap of 7 ends the search on an unevaluated mid
)
def test_smooth_matches_model(lc, bandwidth, k, n_iter, extremes):
    _, dist = hostile_knn(40, 8, seed=1, extremes=extremes)
    dist[11] *= 1e-4  # rows whose search ends below the floor
    k = dist.shape[1] if k is None else k
    sigmas, rhos = smooth(dist, k=k, n_iter=n_iter, lc=lc, bandwidth=bandwidth)
    want_sigmas, want_rhos = model_smooth(dist, k, n_iter, lc, bandwidth)
    assert_bits_equal(rhos, want_rhos)
    assert_bits_equal(sigmas, want_sigmas)


# Found by search: the row [1, x] gives psum = expf(-(x - 1)) in the first
# iteration, and log2(3) * bandwidth lies right at the tolerance from it.
@pytest.mark.parametrize(
    "x_bits, bandwidth_bits",
    [
        (0x3FA00881, 0x3EFB84C7),  # inside; the double exp rounded to float is not
        (0x3FA00003, 0x3EFB9577),  # inside in double; a float comparison is not
        (0x3FA1280B, 0x3EF95098),  # between the widened float 1e-5 and the double 1e-5
    ],
)
def test_search_tolerance_border(x_bits, bandwidth_bits):
    x, bandwidth = _f32(x_bits), _f32(bandwidth_bits)
    gap = abs(float(_expf(-F(x - F(1)))) - math.log2(3.0) * float(bandwidth))
    stops = gap < float(F(1e-5))
    sigmas, _ = smooth([[1.0, x]], k=3.0, bandwidth=bandwidth)
    assert (sigmas[0] == F(1)) == stops
    assert_bits_equal(sigmas, model_smooth([[1.0, x]], 3.0, bandwidth=bandwidth)[0])


@pytest.mark.parametrize(
    "change, writes",
    [({"n": 0}, False), ({"n": -1}, False), ({"m": 0}, False), ({"dist": None}, False),
     ({"sigmas": None}, False), ({"rhos": None}, False), ({"k": 0.0}, False),
     ({"k": -2.0}, False), ({"n_iter": 0}, False), ({"n_iter": -3}, False),
     ({"k": math.nan}, True)],
)
def test_smooth_failed_check_writes_nothing(change, writes):
    dist = np.array([[0, 1, 2], [0, 2, 5]], np.float32)
    sigmas, rhos = _full(2, np.float32), _full(2, np.float32)
    a = {"n": 2, "m": 3, "dist": dist, "k": 3.0, "n_iter": 64, "sigmas": sigmas, "rhos": rhos}
    a.update(change)
    _smooth(a["n"], a["m"], _ptr(a["dist"], F32P), a["k"], a["n_iter"], 1.0, 1.0,
            _ptr(a["sigmas"], F32P), _ptr(a["rhos"], F32P))
    untouched = np.all(sigmas == FLOAT_SENTINEL) and np.all(rhos == FLOAT_SENTINEL)
    assert untouched != writes


# --- membership strengths ---------------------------------------------------------

M_IDX = [[0, 1, -1, 7], [1, 0, -3, 1]]
# Column 1 of row 0 has an excess whose double exp and single expf round apart.
X1 = _f32(0x3FA00881)
M_DIST = [[0.0, X1, 9.0, 1.0], [0.5, 2.0, 1.0, 3.0]]
M_SIGMAS, M_RHOS = [1.0, 0.0], [1.0, 0.5]
E1 = F(math.exp(-float(X1 - F(1))))


@pytest.mark.parametrize(
    "bipartite, rows, cols, vals",
    [
        # self -> (i, i, 0); exp(-(x - 1) / 1); placeholder -> zero triplet;
        # out-of-range index copied, distance at rho -> 1; sigma 0 -> 1.
        (0, [0, 0, 0, 0, 1, 1, 1, 1], [0, 1, 0, 7, 1, 0, -3, 1], [0, E1, 0, 1, 0, 1, 1, 0]),
        (1, [0, 0, 0, 0, 1, 1, 1, 1], [0, 1, 0, 7, 1, 0, -3, 1], [1, E1, 0, 1, 1, 1, 1, 1]),
    ],
)
def test_membership_hand_computed(bipartite, rows, cols, vals):
    got = membership(M_IDX, M_DIST, M_SIGMAS, M_RHOS, bipartite=bipartite, return_dists=1)
    assert_bits_equal(got[0], np.array(rows, np.int32))
    assert_bits_equal(got[1], np.array(cols, np.int32))
    assert_bits_equal(got[2], np.array(vals, np.float32))
    assert_bits_equal(got[3], np.array([0, X1, 0, 1, 0.5, 2, 1, 3], np.float32))


@pytest.mark.parametrize("bipartite", [0, 1])
def test_membership_matches_model(bipartite):
    idx, dist = hostile_knn(40, 8, seed=2)
    sigmas, rhos = smooth(dist)
    sigmas[12] = 0.0
    got = membership(idx, dist, sigmas, rhos, bipartite=bipartite, return_dists=1)
    want = model_membership(idx, dist, sigmas, rhos, bipartite=bipartite)
    for g, w in zip(got, want):
        assert_bits_equal(g, w)
    # Without distances the null dists pointer is accepted and the rest is the same.
    assert_bits_equal(membership(idx, dist, sigmas, rhos, bipartite=bipartite)[2], want[2])


MEMBER_ARGS = ["n", "m", "idx", "dist", "sigmas", "rhos", "rows", "cols", "vals"]


@pytest.mark.parametrize(
    "change",
    [{"n": 0}, {"m": -1}] + [{name: None} for name in MEMBER_ARGS[2:]]
    + [{"return_dists": 1, "dists": None}],
)
def test_membership_failed_check_writes_nothing(change):
    outs = {"rows": _full(4, np.int32), "cols": _full(4, np.int32),
            "vals": _full(4, np.float32), "dists": _full(4, np.float32)}
    a = {"n": 2, "m": 2, "idx": np.array([1, 0, 0, 1], np.int32),
         "dist": np.ones(4, np.float32), "sigmas": np.ones(2, np.float32),
         "rhos": np.zeros(2, np.float32), "return_dists": 1, **outs}
    a.update(change)
    _member(a["n"], a["m"], _ptr(a["idx"], I32P), _ptr(a["dist"], F32P),
            _ptr(a["sigmas"], F32P), _ptr(a["rhos"], F32P), a["return_dists"], 0,
            _ptr(a["rows"], I32P), _ptr(a["cols"], I32P), _ptr(a["vals"], F32P),
            _ptr(a["dists"], F32P))
    for out in outs.values():
        assert np.all(out == (INT_SENTINEL if out.dtype == np.int32 else FLOAT_SENTINEL))


# --- symmetrisation ----------------------------------------------------------------

# A directed COO of 5 rows x 3 slots, row by row.
S_ROWS = [0, 0, 0, 1, 1, 1, 2, 0, 2, 3, 3, 3, 4, 0, 0]
S_COLS = [1, 2, -1, 0, 0, 3, 2, 3, 5, 1, 4, 4, 3, 0, 0]
S_VALS = [0.5, 0.25, 1.0, 0.0, 0.75, 0.0, 1.0, 1.0, 1.0, 0.5, 0.5, 0.25, 0.5, 0.0, 0.0]
Z = (0, 0, 0.0)
# Per input slot: (out0, out1).
S_UNION = [
    ((0, 1, 0.875), Z),  # mutual: the reverse lookup skips the 0.0 (1, 0) for the 0.75
    ((0, 2, 0.25), (2, 0, 0.25)),  # one-way: mirrored into out1
    (Z, Z),  # negative column
    (Z, Z),  # value 0
    ((1, 0, 0.875), Z),
    (Z, Z),  # value 0; makes (3, 1) one-way
    (Z, Z),  # self
    (Z, Z),  # rows value differs from its block
    (Z, Z),  # column out of range
    ((3, 1, 0.5), (1, 3, 0.5)),
    ((3, 4, 0.75), Z),
    ((3, 4, 0.625), Z),  # repeated column: processed again
    ((4, 3, 0.75), Z),  # the reverse lookup takes the first positive (3, 4)
    (Z, Z),  # zero triplets
    (Z, Z),
]
S_INTERSECTION = [
    ((0, 1, 0.375), Z), (Z, Z), (Z, Z), (Z, Z), ((1, 0, 0.375), Z), (Z, Z), (Z, Z), (Z, Z),
    (Z, Z), (Z, Z), ((3, 4, 0.25), Z), ((3, 4, 0.125), Z), ((4, 3, 0.25), Z), (Z, Z), (Z, Z),
]


def _unpack(slots):
    flat = [t for pair in slots for t in pair]
    return (np.array([t[0] for t in flat], np.int32), np.array([t[1] for t in flat], np.int32),
            np.array([t[2] for t in flat], np.float32))


@pytest.mark.parametrize("mix, slots", [(1.0, S_UNION), (0.0, S_INTERSECTION)])
def test_symmetrize_hand_computed(mix, slots):
    got = symmetrize(5, 3, S_ROWS, S_COLS, S_VALS, mix)
    for g, w in zip(got, _unpack(slots)):
        assert_bits_equal(g, w)


NAN = math.nan


@pytest.mark.parametrize(
    "vals, slots",
    [
        # NaN with a positive reverse: out0 carries NaN; the reverse entry does
        # not count the NaN and mirrors itself into out1, so (0, 1) occurs twice.
        ([NAN, 0.5], [((0, 1, NAN), Z), ((1, 0, 0.5), (0, 1, 0.5))]),
        # NaN without a reverse: written into both slots.
        ([NAN, 0.0], [((0, 1, NAN), (1, 0, NAN)), (Z, Z)]),
    ],
)
def test_symmetrize_nan_path(vals, slots):
    got = symmetrize(2, 1, [0, 1], [1, 0], vals)
    for g, w in zip(got, _unpack(slots)):
        assert_bits_equal(g, w)


@pytest.mark.parametrize("mix", [1.0, 0.0, 0.5, 0.3])
def test_symmetrize_matches_model(mix):
    idx, dist = hostile_knn(40, 8, seed=3)
    sigmas, rhos = smooth(dist)
    rows, cols, vals, _ = membership(idx, dist, sigmas, rhos)
    vals[[20, 30]] = [np.nan, 1e-30]
    rows[40] = 7  # a row value that does not match its block
    got = symmetrize(40, 8, rows, cols, vals, mix)
    for g, w in zip(got, model_symmetrize(40, 8, rows, cols, vals, mix)):
        assert_bits_equal(g, w)


SYM_ARGS = ["rows", "cols", "vals", "out_rows", "out_cols", "out_vals"]


@pytest.mark.parametrize("change", [{"n": 0}, {"m": 0}] + [{name: None} for name in SYM_ARGS])
def test_symmetrize_failed_check_writes_nothing(change):
    outs = {"out_rows": _full(4, np.int32), "out_cols": _full(4, np.int32),
            "out_vals": _full(4, np.float32)}
    a = {"n": 2, "m": 1, "rows": np.array([0, 1], np.int32), "cols": np.array([1, 0], np.int32),
         "vals": np.ones(2, np.float32), **outs}
    a.update(change)
    _sym(a["n"], a["m"], _ptr(a["rows"], I32P), _ptr(a["cols"], I32P), _ptr(a["vals"], F32P),
         1.0, _ptr(a["out_rows"], I32P), _ptr(a["out_cols"], I32P), _ptr(a["out_vals"], F32P))
    for out in outs.values():
        assert np.all(out == (INT_SENTINEL if out.dtype == np.int32 else FLOAT_SENTINEL))


# --- the Python entry ------------------------------------------------------------------

N, K = 7, 3
FLAT = N * K


@pytest.fixture
def entry_args():
    """Valid arguments as array.array objects, so views can be checked for release."""
    return [array.array("i", [0] * FLAT), array.array("f", [0.0] * FLAT),
            array.array("i", [0] * 2 * FLAT), array.array("i", [0] * 2 * FLAT),
            array.array("f", [0.0] * 2 * FLAT)]


def _msg(name, items):
    return f"{name} must be a C-contiguous buffer with itemsize 4 and at least {items} items"


@pytest.mark.parametrize("n, k", [(0, 15), (15, 0), (-4, 3), (3, -1)])
def test_entry_rejects_non_positive_sizes_before_buffers(n, k):
    with pytest.raises(ValueError) as e:
        native.umap_graph_f32(None, 1, "a", object(), 2.5, n, k)
    assert str(e.value) == "n_samples and n_neighbors must be positive"


@pytest.mark.parametrize(
    "pos, make, exc, msg",
    [
        (0, lambda: array.array("i", [0] * (FLAT - 1)), ValueError, _msg("idx", FLAT)),
        (0, lambda: array.array("d", [0.0] * FLAT), ValueError, _msg("idx", FLAT)),
        (1, lambda: array.array("f", [0.0] * (FLAT - 1)), ValueError, _msg("dist", FLAT)),
        (1, lambda: array.array("h", [0] * 2 * FLAT), ValueError, _msg("dist", FLAT)),
        (1, lambda: np.zeros((K, N), np.float32).T, ValueError, None),
        (2, lambda: array.array("i", [0] * (2 * FLAT - 1)), ValueError, _msg("out_rows", 2 * FLAT)),
        (2, lambda: bytes(8 * FLAT), BufferError, None),
        (3, lambda: array.array("i", [0] * (2 * FLAT - 1)), ValueError, _msg("out_cols", 2 * FLAT)),
        (4, lambda: array.array("f", [0.0] * (2 * FLAT - 1)), ValueError, _msg("out_vals", 2 * FLAT)),
        (4, lambda: bytes(8 * FLAT), BufferError, None),
        (4, lambda: None, TypeError, None),
    ],
)
def test_entry_buffer_failures_release_views(entry_args, assert_released, pos, make, exc, msg):
    args = list(entry_args)
    args[pos] = make()
    before = [bytes(a) for a in entry_args]
    with pytest.raises(exc) as e:
        native.umap_graph_f32(*args, N, K)
    if msg is None:  # the exporter's own exception, with nothing of ours added
        assert "must be a C-contiguous buffer" not in str(e.value)
    else:
        assert str(e.value) == msg
    assert_released(*entry_args)
    assert [bytes(a) for a in entry_args] == before


@pytest.mark.parametrize(
    "extra, exc",
    [((N, K, 1), TypeError), ((N,), TypeError), ((2**31, K), OverflowError), ((N, "3"), TypeError)],
)
def test_entry_parser_errors(entry_args, assert_released, extra, exc):
    with pytest.raises(exc):
        native.umap_graph_f32(*entry_args, *extra)
    assert_released(*entry_args)


def _fake_buffer(items, anchor):
    # A huge int32 array over a small real block: only its length is ever used,
    # because every such call must fail before a kernel runs.
    return (ctypes.c_int32 * items).from_address(ctypes.addressof(anchor))


def test_entry_sizes_beyond_64_bit_byte_counts_fail_cleanly():
    anchor = ctypes.create_string_buffer(64)
    # 2^60 entries: out_rows would need 2^61 items, 2^63 bytes, which no buffer
    # can hold; the length test must not wrap into a pass.
    flat_in = _fake_buffer(2**60, anchor)
    longest = _fake_buffer((2**63 - 1) // 4, anchor)
    with pytest.raises(ValueError) as e:
        native.umap_graph_f32(flat_in, flat_in, longest, longest, longest, 2**30, 2**30)
    assert str(e.value) == _msg("out_rows", 2**61)
    # 2^50 entries pass every length test, but no machine has the scratch.
    flat_in, flat_out = _fake_buffer(2**50, anchor), _fake_buffer(2**51, anchor)
    with pytest.raises(MemoryError):
        native.umap_graph_f32(flat_in, flat_in, flat_out, flat_out, flat_out, 2**25, 2**25)


def _model_graph(idx, dist):
    n, m = idx.shape
    sigmas, rhos = model_smooth(dist, m)
    rows, cols, vals, _ = model_membership(idx, dist, sigmas, rhos)
    return model_symmetrize(n, m, rows, cols, vals)


@pytest.mark.parametrize("idx_as_float", [False, True])
@pytest.mark.parametrize("tail", [0, 5])
def test_entry_writes_every_slot_and_nothing_beyond(idx_as_float, tail):
    n, m = 24, 6
    idx, dist = hostile_knn(n, m, seed=4)
    out_rows = _full(2 * n * m + tail, np.int32)
    out_cols = _full(2 * n * m + tail, np.int32)
    out_vals = _full(2 * n * m + tail, np.float32)
    idx_arg = np.concatenate([idx.ravel(), np.full(tail, 3, np.int32)])
    if idx_as_float:
        idx_arg = idx_arg.view(np.float32)  # only the item size is checked
    assert native.umap_graph_f32(idx_arg, dist, out_rows, out_cols, out_vals, n, m) is None
    want = _model_graph(idx, dist)
    assert int(np.count_nonzero(want[2] == 0)) > 0
    for got, w in zip((out_rows, out_cols, out_vals), want):
        assert_bits_equal(got[: 2 * n * m], w)
        assert np.all(got[2 * n * m:] == got.dtype.type(INT_SENTINEL if got.dtype == np.int32
                                                         else FLOAT_SENTINEL))


# --- real data ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def clustered_knn():
    """Exact Euclidean kNN of 3000 points in 12 gaussian blobs: rows ascending,
    the point itself in column 0 at distance 0."""
    rng = np.random.default_rng(7)
    centres = rng.normal(scale=6.0, size=(12, 16))
    x = centres[rng.integers(0, 12, 3000)] + rng.normal(size=(3000, 16))
    sq = (x * x).sum(1)
    d2 = np.maximum(sq[:, None] + sq[None, :] - 2.0 * (x @ x.T), 0.0)
    np.fill_diagonal(d2, -1.0)
    k = 15
    idx = np.argpartition(d2, k - 1, axis=1)[:, :k]
    order = np.argsort(np.take_along_axis(d2, idx, 1), axis=1, kind="stable")
    idx = np.take_along_axis(idx, order, 1).astype(np.int32)
    dist = np.sqrt(np.maximum(np.take_along_axis(d2, idx, 1), 0.0)).astype(np.float32)
    assert np.all(idx[:, 0] == np.arange(3000)) and np.all(dist[:, 0] == 0)
    return idx, dist


def test_graph_on_clustered_knn_is_symmetric(clustered_knn):
    idx, dist = clustered_knn
    n, k = idx.shape
    outs = [np.empty(2 * n * k, np.int32), np.empty(2 * n * k, np.int32),
            np.empty(2 * n * k, np.float32)]
    native.umap_graph_f32(idx, dist, *outs, n, k)
    rows, cols, vals = outs
    edge = vals != 0
    assert np.all((rows[~edge] == 0) & (cols[~edge] == 0))
    r, c, v = rows[edge], cols[edge], vals[edge]
    assert np.all((v > 0) & (v <= 1)) and np.all(r != c)
    keys = r.astype(np.int64) * n + c
    assert np.unique(keys).size == keys.size  # no pair twice
    forward = dict(zip(keys.tolist(), v.view(np.uint32).tolist()))
    mirrored = dict(zip((c.astype(np.int64) * n + r).tolist(), v.view(np.uint32).tolist()))
    assert forward == mirrored  # every (i, j, v) has exactly one (j, i, v)
    # The edges are exactly the kNN pairs, taken in either direction.
    knn_pairs = {(i, int(j)) for i in range(n) for j in idx[i, 1:]}
    assert set(zip(r.tolist(), c.tolist())) == knn_pairs | {(j, i) for i, j in knn_pairs}
    again = [np.empty_like(o) for o in outs]
    native.umap_graph_f32(idx, dist, *again, n, k)
    for a, b in zip(outs, again):
        assert_bits_equal(a, b)


# --- the building blocks from Python, and the graph options ---------------------------


def blocks(idx, dist, lc=1.0, mix=1.0, k=None, n_iter=64, bandwidth=1.0, bipartite=0):
    """The three blocks through the module, as umap_graph_f32 chains them."""
    idx = np.ascontiguousarray(idx, np.int32)
    dist = np.ascontiguousarray(dist, np.float32)
    n, m = idx.shape
    sigmas, rhos = _full(n, np.float32), _full(n, np.float32)
    assert native.umap_smooth_knn_dist_f32(dist, sigmas, rhos, n, m, float(m if k is None else k), n_iter,
                                           lc, bandwidth) is None
    rows, cols, vals = _full(n * m, np.int32), _full(n * m, np.int32), _full(n * m, np.float32)
    native.umap_membership_strengths_f32(idx, dist, sigmas, rhos, rows, cols, vals, None, n, m, bipartite)
    out = (_full(2 * n * m, np.int32), _full(2 * n * m, np.int32), _full(2 * n * m, np.float32))
    native.umap_symmetrize_fuzzy_graph_f32(rows, cols, vals, *out, n, m, mix)
    return (sigmas, rhos), (rows, cols, vals), out


def _entry(idx, dist):
    n, m = idx.shape
    out = (np.empty(2 * n * m, np.int32), np.empty(2 * n * m, np.int32), np.empty(2 * n * m, np.float32))
    native.umap_graph_f32(np.ascontiguousarray(idx, np.int32), np.ascontiguousarray(dist, np.float32), *out, n, m)
    return out


@pytest.mark.parametrize("table", ["hostile", "tame", "clustered"])
def test_blocks_at_the_entry_values_give_its_bytes(table, clustered_knn):
    from corvane.ostrel._graph import graph_slots

    if table == "clustered":
        idx, dist = clustered_knn[0][:400] % 400, clustered_knn[1][:400]
    else:
        idx, dist = hostile_knn(40, 7, seed=11, extremes=table == "hostile")
    want = _entry(idx, dist)
    for got in (blocks(idx, dist)[2], graph_slots(idx, dist, 1.0, 1.0)):
        for g, w in zip(got, want):
            assert_bits_equal(g, w)
    # graph_slots leaves the kernel at 1.0 only in name: 1 (an int) is the same value.
    for g, w in zip(graph_slots(idx, dist, 1, 1), want):
        assert_bits_equal(g, w)


# Five points; rows ascending with the point itself first. Point 4 is listed
# by nobody, and lists 3 only one way: a one-way edge.
TINY_IDX = [[0, 1, 2], [1, 0, 2], [2, 1, 3], [3, 2, 1], [4, 3, 2]]
TINY_DIST = [[0.0, 1.0, 2.0], [0.0, 1.0, 1.5], [0.0, 1.5, 2.5], [0.0, 2.5, 3.0], [0.0, 4.0, 5.0]]


@pytest.mark.parametrize("lc", [0.5, 1.0, 1.5, 2.0])
@pytest.mark.parametrize("mix", [0.0, 0.3, 1.0])
def test_blocks_off_the_entry_values_follow_the_rules(lc, mix):
    idx, dist = np.array(TINY_IDX, np.int32), np.array(TINY_DIST, np.float32)
    (sigmas, rhos), directed, out = blocks(idx, dist, lc=lc, mix=mix)
    want_s, want_r = model_smooth(dist, 3, lc=lc)
    assert_bits_equal(sigmas, want_s)
    assert_bits_equal(rhos, want_r)
    # rho by hand: lc 0.5 takes half the first positive distance, 1.5 and 2
    # interpolate or take the second one.
    first, second = dist[:, 1], dist[:, 2]
    hand = {0.5: 0.5 * first, 1.0: first, 1.5: first + 0.5 * (second - first), 2.0: second}[lc]
    np.testing.assert_array_equal(rhos, hand.astype(np.float32))
    want_d = model_membership(idx, dist, sigmas, rhos)
    for g, w in zip(directed, want_d[:3]):
        assert_bits_equal(g, w)
    want_o = model_symmetrize(5, 3, *want_d[:3], mix)
    for g, w in zip(out, want_o):
        assert_bits_equal(g, w)
    # The one-way edge 4 -> 3 (strength a) becomes mix * a both ways; the
    # mutual edge 0 - 1 (both at strength 1 when rho reaches it) keeps 1.
    a = directed[2][4 * 3 + 1]
    vals = dict(zip(zip(out[0].tolist(), out[1].tolist()), out[2].tolist()))
    if mix == 0.0:
        assert (4, 3) not in vals and (3, 4) not in vals
    else:
        assert vals[(4, 3)] == vals[(3, 4)] == np.float32(np.float32(a) * np.float32(mix))
    if lc >= 1.0:
        assert vals[(0, 1)] == vals[(1, 0)] == 1.0


def test_fuzzy_graph_options_match_the_blocks():
    from corvane.ostrel._graph import fuzzy_graph

    idx, dist = np.array(TINY_IDX, np.int32), np.array(TINY_DIST, np.float32)
    for lc, mix in [(1.5, 1.0), (1.0, 0.3), (0.5, 0.0)]:
        rows, cols, vals = blocks(idx, dist, lc=lc, mix=mix)[2]
        keep = vals != 0
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # the intersection leaves point 4 alone
            g = fuzzy_graph(idx, dist, local_connectivity=lc, set_op_mix_ratio=mix).tocoo()
        assert sorted(zip(g.row.tolist(), g.col.tolist(), g.data.tolist())) == \
            sorted(zip(rows[keep].tolist(), cols[keep].tolist(), vals[keep].tolist()))


def test_intersection_warns_of_points_left_alone():
    from corvane.ostrel._graph import fuzzy_graph

    with pytest.warns(UserWarning, match=r"^1 point\(s\) have no edge"):
        g = fuzzy_graph(np.array(TINY_IDX), np.array(TINY_DIST), set_op_mix_ratio=0.0)
    assert np.diff(g.indptr).tolist() == [1, 2, 2, 1, 0]


@pytest.mark.parametrize("quantile", [0.5, 0.999])
def test_disconnection_drops_exactly_the_far_pairs(clustered_knn, quantile):
    """Against the full graph: the pairs listed (either way) at a distance at
    or beyond the cut vanish, every other edge keeps its value, because each
    row's rho and sigma still come from its whole row."""
    from corvane.ostrel._graph import fuzzy_graph

    idx, dist = clustered_knn
    n = idx.shape[0]
    cut = float(np.quantile(dist[:, 1:], quantile))
    full = fuzzy_graph(idx, dist).todok()
    far = {(i, int(j)) for i, j in zip(*np.nonzero(dist >= np.float32(cut)))}
    far = {(i, int(idx[i, j])) for i, j in far}
    far |= {(j, i) for i, j in far}
    want = {key: v for key, v in full.items() if key not in far}
    alone = n - len({i for i, _ in want})
    if alone:
        with pytest.warns(UserWarning, match=rf"^{alone} point\(s\) have no edge"):
            got = fuzzy_graph(idx, dist, disconnection_distance=cut)
    else:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            got = fuzzy_graph(idx, dist, disconnection_distance=cut)
    assert dict(got.todok().items()) == want
    assert (quantile == 0.5) == (alone > 0)  # both branches: 345 points alone, and none


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"local_connectivity": -1.0}, "local_connectivity must be a finite non-negative number"),
        ({"local_connectivity": float("nan")}, "local_connectivity must be a finite non-negative number"),
        ({"local_connectivity": True}, "local_connectivity must be a finite non-negative number"),
        ({"set_op_mix_ratio": 1.5}, r"set_op_mix_ratio must lie in \[0, 1\]"),
        ({"set_op_mix_ratio": "union"}, r"set_op_mix_ratio must lie in \[0, 1\]"),
        ({"disconnection_distance": 0.0}, "disconnection_distance must be a positive number"),
        ({"disconnection_distance": float("nan")}, "disconnection_distance must be a positive number"),
    ],
)
def test_fuzzy_graph_refuses_bad_options(kwargs, message):
    from corvane.ostrel._graph import fuzzy_graph

    with pytest.raises(ValueError, match=message):
        fuzzy_graph(np.array(TINY_IDX), np.array(TINY_DIST), **kwargs)


def _block_args(name):
    n, m = 5, 3
    i32 = lambda size: np.zeros(size, np.int32)  # noqa: E731
    f32 = lambda size: np.zeros(size, np.float32)  # noqa: E731
    if name == "smooth":
        return [f32(n * m), f32(n), f32(n)], (n, m, 3.0, 64, 1.0, 1.0)
    if name == "membership":
        return [i32(n * m), f32(n * m), f32(n), f32(n), i32(n * m), i32(n * m), f32(n * m), f32(n * m)], (n, m, 0)
    return [i32(n * m), i32(n * m), f32(n * m), i32(2 * n * m), i32(2 * n * m), f32(2 * n * m)], (n, m, 1.0)


BLOCK_ENTRIES = {"smooth": "umap_smooth_knn_dist_f32", "membership": "umap_membership_strengths_f32",
                 "symmetrize": "umap_symmetrize_fuzzy_graph_f32"}


@pytest.mark.parametrize(
    "name, change, message",
    [
        ("smooth", lambda b, s: (b, (0,) + s[1:]), "n_samples and n_neighbors must be positive"),
        ("smooth", lambda b, s: (b, s[:2] + (0.0,) + s[3:]), "k and n_iter must be positive"),
        ("smooth", lambda b, s: (b, s[:3] + (0,) + s[4:]), "k and n_iter must be positive"),
        ("smooth", lambda b, s: ([b[0][:-1]] + b[1:], s), _msg("dist", 15)),
        ("smooth", lambda b, s: (b[:1] + [b[0][:5], b[2]], s), "dist, sigmas, and rhos must not overlap"),
        ("membership", lambda b, s: (b, s[:1] + (-1,) + s[2:]), "n_samples and n_neighbors must be positive"),
        ("membership", lambda b, s: (b[:2] + [b[2][:4]] + b[3:], s), _msg("sigmas", 5)),
        ("membership", lambda b, s: (b[:7] + [b[7][:14]], s), _msg("dists", 15)),
        ("membership", lambda b, s: (b[:6] + [b[1], b[7]], s), "the outputs must not overlap"),
        ("symmetrize", lambda b, s: (b[:5] + [b[5][:29]], s), _msg("out_vals", 30)),
        ("symmetrize", lambda b, s: (b[:4] + [b[3]] + b[5:], s), "the outputs must not overlap"),
    ],
)
def test_blocks_refuse_bad_arguments(name, change, message):
    bufs, sizes = change(*_block_args(name))
    with pytest.raises(ValueError, match=message):
        getattr(native, BLOCK_ENTRIES[name])(*bufs, *sizes)


def test_membership_copies_distances_only_when_asked():
    idx, dist = np.array(TINY_IDX, np.int32), np.array(TINY_DIST, np.float32)
    sigmas, rhos = model_smooth(dist, 3)
    outs = [np.empty(15, np.int32), np.empty(15, np.int32), np.empty(15, np.float32)]
    dists = _full(15, np.float32)
    native.umap_membership_strengths_f32(idx, dist, sigmas, rhos, *outs, dists, 5, 3, 1)
    want = model_membership(idx, dist, sigmas, rhos, bipartite=1)
    for g, w in zip(outs + [dists], want):
        assert_bits_equal(g, w)
