"""UMAP layout optimisers, checked bit for bit against a numpy float32 model.

np.float32 scalar arithmetic rounds every operation on its own, like the C
kernels built with -ffp-contract=off; powf comes from the same libm through
ctypes, so model and kernels agree to the last bit.
"""

import array
import ctypes
import ctypes.util
import math
import os

import numpy as np
import pytest

from corvane.ostrel import _native_ostrel as native

# The model's float32 products overflow to inf (and inf * 0 to NaN) where
# the kernels' do (far apart points); NumPy warns of it, the C code does not.
# Only this file's own arithmetic is silenced.
pytestmark = [pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning:test_layout"),
              pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning:test_layout")]

f32 = np.float32
M32 = 0xFFFFFFFF
M64 = 0xFFFFFFFFFFFFFFFF
ENV = "TROVAK_UMAP_SUBSTEPS"

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.powf.restype = ctypes.c_float
_libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]

_lib = ctypes.CDLL(native.__file__)
_P = ctypes.c_void_p
_SEQ_ARGS = [_P, ctypes.c_int, ctypes.c_int, _P, _P, ctypes.c_int64, _P, ctypes.c_int,
             ctypes.c_float, ctypes.c_float, ctypes.c_float, ctypes.c_float, ctypes.c_float,
             ctypes.c_uint64]
_lib.trovak_umap_optimize_layout_euclidean_f32.argtypes = _SEQ_ARGS
_lib.trovak_umap_optimize_layout_euclidean_f32.restype = None
_lib.trovak_umap_optimize_layout_euclidean_f32_parallel.argtypes = _SEQ_ARGS + [ctypes.c_int]
_lib.trovak_umap_optimize_layout_euclidean_f32_parallel.restype = ctypes.c_int


# ---------------------------------------------------------------- the model

def powf(x, y):
    return f32(_libm.powf(float(x), float(y)))


def splitmix64(x):
    x = (x + 0x9E3779B97F4A7C15) & M64
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & M64
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & M64
    return x ^ (x >> 31)


def seed_rng(seed, edge, epoch):
    z = seed ^ (((edge + 1) * 0x9E3779B97F4A7C15) & M64) ^ (((epoch + 1) * 0xD1B54A32D192ED03) & M64)
    state = []
    for mask in (2, 8, 16):
        z = splitmix64(z)
        state.append((z & M32) | mask)
    return state


def tau_rand(s):
    s[0] = ((s[0] << 12) & 0xFFFFE000) ^ ((((s[0] << 13) & M32) ^ s[0]) >> 19)
    s[1] = ((s[1] << 4) & 0xFFFFFF80) ^ ((((s[1] << 2) & M32) ^ s[1]) >> 25)
    s[2] = ((s[2] << 17) & 0xFFE00000) ^ ((((s[2] << 3) & M32) ^ s[2]) >> 11)
    return s[0] ^ s[1] ^ s[2]


def clip(v):
    if v > 4:
        return f32(4)
    if v < -4:
        return f32(-4)
    return v


def rdist(x, y):
    r = f32(0)
    for xd, yd in zip(x, y):
        diff = f32(xd - yd)
        r = f32(r + f32(diff * diff))
    return r


def attractive(d2, a, b):
    if d2 <= 0:
        return f32(0)
    pb1 = powf(d2, f32(b - f32(1)))
    pb = f32(pb1 * d2)
    gc = f32(f32(f32(f32(-2) * a) * b) * pb1)
    return f32(gc / f32(f32(a * pb) + f32(1)))


def repulsive(d2, a, b, gamma):
    pb = powf(d2, b)
    gc = f32(f32(f32(2) * gamma) * b)
    return f32(gc / f32(f32(d2 + f32(0.001)) * f32(f32(a * pb) + f32(1))))


def negative_count(epoch, eonn, epn):
    q = (epoch - eonn) / epn
    return int(q) if 1.0 <= q < 2.0**31 else 0


class Params:
    def __init__(self, a=1.577, b=0.895, gamma=1.0, alpha=1.0, rate=3.0, seed=42):
        self.a, self.b, self.gamma = f32(a), f32(b), f32(gamma)
        self.alpha, self.rate, self.seed = f32(alpha), f32(rate), seed & M64


def seq_attract(emb, j, k, alpha, p):
    cur, oth = emb[j], emb[k]
    gc = attractive(rdist(cur, oth), p.a, p.b)
    for d in range(emb.shape[1]):
        step = f32(clip(f32(gc * f32(cur[d] - oth[d]))) * alpha)
        cur[d] = f32(cur[d] + step)
        oth[d] = f32(oth[d] - step)


def seq_negatives(emb, i, j, epoch, n_neg, alpha, p):
    cur = emb[j]
    s = seed_rng(p.seed, i, epoch)
    for _ in range(n_neg):
        k2 = tau_rand(s) % emb.shape[0]
        oth2 = emb[k2]
        dd2 = rdist(cur, oth2)
        if dd2 <= 0 and k2 == j:
            continue
        gcn = f32(0) if dd2 <= 0 else repulsive(dd2, p.a, p.b, p.gamma)
        for d in range(emb.shape[1]):
            grad = clip(f32(gcn * f32(cur[d] - oth2[d]))) if gcn > 0 else f32(0)
            cur[d] = f32(cur[d] + f32(grad * alpha))


def schedule(eps, rate):
    epn = [float(e) / float(rate) for e in eps]
    return [float(e) for e in eps], list(epn), epn


def model_sequential(emb, head, tail, eps, n_epochs, p):
    emb = emb.copy()
    eons, eonn, epn = schedule(eps, p.rate)
    alpha = p.alpha
    for n in range(n_epochs):
        for i in range(len(head)):
            if eps[i] <= 0 or eons[i] > n:
                continue
            j, k = int(head[i]), int(tail[i])
            seq_attract(emb, j, k, alpha, p)
            eons[i] += float(eps[i])
            n_neg = negative_count(n, eonn[i], epn[i])
            if n_neg > 0:
                seq_negatives(emb, i, j, n, n_neg, alpha, p)
                eonn[i] += n_neg * epn[i]
        alpha = f32(f32(f32(1) - f32(f32(n) / f32(n_epochs))) * p.alpha)
    return emb


def model_parallel(emb, head, tail, eps, n_epochs, p, n_threads, n_substeps):
    n_rows, dim = emb.shape
    emb = emb.copy().reshape(-1)
    emb_len = emb.size
    n_edges = len(head)
    eons, eonn, epn = schedule(eps, p.rate)
    g = np.zeros((n_threads, emb_len), f32)

    def edge(gt, i, n):
        if eps[i] <= 0 or eons[i] > n:
            return
        j, kk = int(head[i]), int(tail[i])
        cur, oth = emb[j * dim:(j + 1) * dim], emb[kk * dim:(kk + 1) * dim]
        gj, gk = gt[j * dim:(j + 1) * dim], gt[kk * dim:(kk + 1) * dim]
        gc = attractive(rdist(cur, oth), p.a, p.b)
        for d in range(dim):
            grad = clip(f32(f32(cur[d] - oth[d]) * gc))
            gj[d] = f32(gj[d] + grad)
            gk[d] = f32(gk[d] - grad)
        eons[i] += float(eps[i])
        n_neg = negative_count(n, eonn[i], epn[i])
        if n_neg <= 0:
            return
        s = seed_rng(p.seed, i, n)
        for _ in range(n_neg):
            k2 = tau_rand(s) % n_rows
            oth2 = emb[k2 * dim:(k2 + 1) * dim]
            dd2 = rdist(cur, oth2)
            if dd2 <= 0:
                continue
            gcn = repulsive(dd2, p.a, p.b, p.gamma)
            if not gcn > 0:
                continue
            for d in range(dim):
                gj[d] = f32(gj[d] + clip(f32(f32(cur[d] - oth2[d]) * gcn)))
        eonn[i] += n_neg * epn[i]

    for n in range(n_epochs):
        alpha = p.alpha if n == 0 else f32(f32(f32(1) - f32(f32(n - 1) / f32(n_epochs))) * p.alpha)
        for s in range(n_substeps):
            g[:] = 0
            if s < n_edges:
                count = (n_edges - s + n_substeps - 1) // n_substeps
                for t in range(n_threads):
                    for k in range(t * count // n_threads, (t + 1) * count // n_threads):
                        edge(g[t], s + n_substeps * k, n)
            acc = np.zeros(emb_len, f32)
            for t in range(n_threads):
                acc = acc + g[t]
            emb = acc * alpha + emb
    return emb.reshape(n_rows, dim)


def default_substeps(n_edges, n_vertices):
    return min(max(-(-n_edges // n_vertices), 1), 64, n_edges)


# ------------------------------------------------------------ the kernels

def _ptr(a):
    return a.ctypes.data_as(ctypes.c_void_p)


def run_sequential(emb, head, tail, eps, n_epochs, p):
    out = np.ascontiguousarray(emb, f32).copy()
    head, tail = np.ascontiguousarray(head, np.int32), np.ascontiguousarray(tail, np.int32)
    eps = np.ascontiguousarray(eps, f32)
    _lib.trovak_umap_optimize_layout_euclidean_f32(
        _ptr(out), out.shape[0], out.shape[1], _ptr(head), _ptr(tail), len(head), _ptr(eps),
        n_epochs, p.a, p.b, p.gamma, p.alpha, p.rate, p.seed)
    return out


def run_parallel(emb, head, tail, eps, n_epochs, p, n_threads, n_samples=None):
    out = np.ascontiguousarray(emb, f32).copy()
    head, tail = np.ascontiguousarray(head, np.int32), np.ascontiguousarray(tail, np.int32)
    eps = np.ascontiguousarray(eps, f32)
    rc = _lib.trovak_umap_optimize_layout_euclidean_f32_parallel(
        _ptr(out), out.shape[0] if n_samples is None else n_samples, out.shape[1], _ptr(head),
        _ptr(tail), len(head), _ptr(eps), n_epochs, p.a, p.b, p.gamma, p.alpha, p.rate, p.seed,
        n_threads)
    return rc, out


def bits(a):
    return np.ascontiguousarray(a, f32).view(np.uint32)


def assert_bits_equal(got, want):
    np.testing.assert_array_equal(bits(got), bits(want))


def make_graph(n, dim, n_edges, seed=0):
    """A small kNN-like graph: near indices, varied periods, one self-edge and one
    disabled edge, so every branch of the per-edge rules is taken."""
    rng = np.random.default_rng(seed)
    head = rng.integers(0, n, n_edges).astype(np.int32)
    tail = ((head + rng.integers(1, 4, n_edges)) % n).astype(np.int32)
    eps = rng.choice([0.5, 1.0, 1.0, 1.5, 2.0, 3.0], n_edges).astype(f32)
    tail[0] = head[0]
    eps[1] = 0.0
    emb = (rng.standard_normal((n, dim)) * 2).astype(f32)
    return emb, head, tail, eps


@pytest.fixture
def graph():
    return make_graph(12, 2, 30)


# ------------------------------------------------------------ model sanity

def test_model_generators_match_published_vectors():
    # SplitMix64 from state 0 and the step after it.
    assert splitmix64(0) == 0xE220A8397B1DCDAF
    assert splitmix64(0x9E3779B97F4A7C15) == 0x6E789E6AA1B965F4
    # Seed 0, edge 0, epoch 0 is usable: the masks keep every word nonzero.
    s = seed_rng(0, 0, 0)
    assert s[0] >= 2 and s[1] >= 8 and s[2] >= 16


# ------------------------------------------------- schedule and learning rate

# (eps, rate, n_epochs, [(epoch, n_neg, alpha multiplier), ...]) worked out by hand.
SCHEDULES = [
    pytest.param(1.0, 5.0, 4, [(1, 4, 1.0), (2, 5, 0.75), (3, 5, 0.5)], id="eps1-rate5"),
    pytest.param(0.5, 1.0, 4, [(1, 1, 1.0), (2, 2, 0.75), (3, 2, 0.5)], id="eps0.5-once-per-epoch"),
    pytest.param(2.0, 1.0, 8, [(2, 0, 0.875), (4, 1, 0.625), (6, 1, 0.375)], id="eps2-first-due-no-negatives"),
    pytest.param(1.0, 5.0, 1, [], id="one-epoch-nothing-due"),
    pytest.param(1.0, math.nan, 4, [(1, 0, 1.0), (2, 0, 0.75), (3, 0, 0.5)], id="nan-rate-no-negatives"),
    pytest.param(0.0, 1.0, 4, [], id="disabled"),
    pytest.param(-1.0, 1.0, 4, [], id="negative-disabled"),
]


@pytest.mark.parametrize("eps,rate,n_epochs,script", SCHEDULES)
def test_single_edge_follows_hand_schedule(eps, rate, n_epochs, script):
    rng = np.random.default_rng(3)
    emb = rng.standard_normal((7, 3)).astype(f32)
    p = Params(rate=rate, alpha=0.8, seed=7)
    want = emb.copy()
    for epoch, n_neg, mult in script:
        alpha = f32(f32(mult) * p.alpha)
        seq_attract(want, 0, 1, alpha, p)
        seq_negatives(want, 0, 0, epoch, n_neg, alpha, p)
    got = run_sequential(emb, [0], [1], [eps], n_epochs, p)
    assert_bits_equal(got, want)
    if not script:
        assert_bits_equal(got, emb)


# ------------------------------------------------ clip and coefficients

def _one_attractive_step(h, t, a, b, alpha=0.5):
    # rate 0.5 makes epn 2, so epoch 1 draws no negative sample; epoch 1 is the only due one.
    emb = np.array([h, t], f32)
    p = Params(a=a, b=b, alpha=alpha, rate=0.5)
    return run_sequential(emb, [0], [1], [1.0], 2, p)


@pytest.mark.parametrize("h,t,want", [
    # a = 100, b = 1: coefficient about -100 at distance 0.1, so the gradient clips at 4.
    ([0.0, 0.0], [0.1, 0.0], [[2.0, 0.0], [f32(0.1) - f32(2.0), 0.0]]),
    ([0.1, 0.0], [0.0, 0.0], [[f32(0.1) - f32(2.0), 0.0], [2.0, 0.0]]),
    ([1.0, 1.0], [1.0, 1.0], [[1.0, 1.0], [1.0, 1.0]]),
    ([math.nan, 0.0], [1.0, 0.0], [[math.nan, math.nan], [math.nan, math.nan]]),
], ids=["clip-up", "clip-down", "coincident-rows", "nan-spreads"])
def test_attractive_step_hand_cases(h, t, want):
    got = _one_attractive_step(h, t, a=100.0, b=1.0)
    np.testing.assert_array_equal(got, np.array(want, f32))


def test_attractive_step_unclipped_formula():
    a, b, alpha = f32(1.5), f32(0.9), f32(0.5)
    h = np.array([0.3, -0.2], f32)
    t = np.array([1.1, 0.4], f32)
    diff = h - t
    d2 = f32(f32(diff[0] * diff[0]) + f32(diff[1] * diff[1]))
    pb1 = powf(d2, f32(b - f32(1)))
    coeff = f32(f32(f32(-2) * a * b) * pb1) / f32(f32(a * f32(pb1 * d2)) + f32(1))
    step = (diff * coeff) * alpha
    assert np.all(np.abs(diff * coeff) < 4)
    got = _one_attractive_step(h, t, a, b, alpha)
    assert_bits_equal(got, np.array([h + step, t - step]))


def test_self_edge_moves_only_by_negative_samples():
    emb = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]], f32)
    p = Params(rate=4.0)
    got = run_sequential(emb, [0], [0], [1.0], 2, p)
    want = emb.copy()
    seq_negatives(want, 0, 0, 1, 3, p.alpha, p)
    assert_bits_equal(got, want)
    assert not np.array_equal(got[0], emb[0])
    assert_bits_equal(got[1:], emb[1:])


# ------------------------------------------------ sequential optimiser

@pytest.mark.parametrize("dim", [1, 2, 3, 5])
def test_sequential_matches_model(dim):
    emb, head, tail, eps = make_graph(12, dim, 30, seed=dim)
    p = Params(rate=2.0, alpha=1.0, seed=dim + 100)
    got = run_sequential(emb, head, tail, eps, 8, p)
    assert_bits_equal(got, model_sequential(emb, head, tail, eps, 8, p))
    assert not np.array_equal(got, emb)


# ------------------------------------------------ threaded optimiser

@pytest.mark.parametrize("n_threads", [2, 3])
@pytest.mark.parametrize("env,n_substeps", [(None, 3), ("1", 1), ("4", 4)])
def test_parallel_matches_model(graph, monkeypatch, n_threads, env, n_substeps):
    emb, head, tail, eps = graph
    if env is None:
        monkeypatch.delenv(ENV, raising=False)
        assert default_substeps(len(head), emb.shape[0]) == n_substeps
    else:
        monkeypatch.setenv(ENV, env)
    p = Params(rate=2.0, seed=11)
    rc, got = run_parallel(emb, head, tail, eps, 8, p, n_threads)
    assert rc == 0
    assert_bits_equal(got, model_parallel(emb, head, tail, eps, 8, p, n_threads, n_substeps))


@pytest.mark.parametrize("dim,n_threads", [(1, 1), (2, 1), (2, 2), (3, 3)])
def test_odd_periods_in_long_runs_match_model(monkeypatch, dim, n_threads):
    """Periods that are never, always or barely due, or that draw many more
    negative samples than are drawn ahead, spread over runs longer than the
    optimisers' chunks of candidate edges, in both optimisers."""
    monkeypatch.setenv(ENV, "1")
    emb, head, tail, _ = make_graph(40, dim, 1100, seed=dim)
    periods = [1.0, 2.5, 0.5, 0.05, float("nan"), float("inf"), 3e9, -1.0, 1.0 + 2**-20, 4.0]
    eps = np.resize(np.array(periods, f32), len(head))
    p = Params(rate=2.0, seed=dim + 7)
    want = model_parallel(emb, head, tail, eps, 5, p, n_threads, 1) if n_threads > 1 else \
        model_sequential(emb, head, tail, eps, 5, p)
    if n_threads > 1:
        rc, got = run_parallel(emb, head, tail, eps, 5, p, n_threads)
        assert rc == 0
    else:
        got = run_sequential(emb, head, tail, eps, 5, p)
    assert_bits_equal(got, want)


@pytest.mark.parametrize("gamma", [1.0, -1.0])
@pytest.mark.parametrize("dim,n_threads", [(2, 1), (2, 2), (2, 3), (3, 1), (3, 2)])
def test_non_finite_and_signed_zero_rows_match_model(monkeypatch, dim, n_threads, gamma):
    """Rows holding NaN, infinities, -0.0 and far-apart values: distances and
    coefficients that are NaN, zero, infinite or (with a negative gamma)
    negative, gradients that are clipped or skipped, in both optimisers.
    Which of two NaNs an addition keeps is the compiler's choice of operand
    order, so NaNs compare as NaN; every other value compares bit for bit."""
    emb, head, tail, eps = make_graph(64, dim, 120, seed=dim + n_threads)
    emb[2] = np.nan
    emb[3, 0] = np.inf
    emb[4, -1] = -np.inf
    emb[5] = -0.0
    emb[6] = 1e30
    emb[7] = emb[8]
    p = Params(rate=2.0, gamma=gamma, seed=dim + 31)
    monkeypatch.delenv(ENV, raising=False)
    if n_threads > 1:
        rc, got = run_parallel(emb, head, tail, eps, 2, p, n_threads)
        assert rc == 0
        want = model_parallel(emb, head, tail, eps, 2, p, n_threads, default_substeps(len(head), 64))
    else:
        got = run_sequential(emb, head, tail, eps, 2, p)
        want = model_sequential(emb, head, tail, eps, 2, p)
    assert np.isnan(got).any() and np.isfinite(got).sum() > got.size // 2
    assert_bits_equal(np.where(np.isnan(got), f32(np.nan), got), np.where(np.isnan(want), f32(np.nan), want))


@pytest.mark.parametrize("env,n_substeps", [
    ("0", None), ("-3", None), ("abc", None), ("", None),
    ("5xyz", 5), ("  +5", 5), ("1000", 30),
])
def test_substep_variable_parsing(graph, monkeypatch, env, n_substeps):
    emb, head, tail, eps = graph
    n_substeps = n_substeps or default_substeps(len(head), emb.shape[0])
    monkeypatch.setenv(ENV, env)
    p = Params(rate=2.0, seed=5)
    rc, got = run_parallel(emb, head, tail, eps, 6, p, 2)
    assert rc == 0
    assert_bits_equal(got, model_parallel(emb, head, tail, eps, 6, p, 2, n_substeps))


@pytest.mark.parametrize("n_edges,n_vertices,want", [(10, 100, 1), (6400, 100, 64), (6401, 100, 64)])
def test_default_substeps_rule(monkeypatch, n_edges, n_vertices, want):
    # Too big for the model: compare the default against the variable set to the
    # expected count, and check that a neighbouring count would have shown.
    rng = np.random.default_rng(n_edges)
    emb = rng.standard_normal((n_vertices, 2)).astype(f32)
    head = rng.integers(0, n_vertices, n_edges).astype(np.int32)
    tail = rng.integers(0, n_vertices, n_edges).astype(np.int32)
    eps = np.ones(n_edges, f32)
    p = Params(rate=1.0)

    def run(env):
        if env is None:
            monkeypatch.delenv(ENV, raising=False)
        else:
            monkeypatch.setenv(ENV, str(env))
        rc, out = run_parallel(emb, head, tail, eps, 3, p, 2)
        assert rc == 0
        return out

    default = run(None)
    assert_bits_equal(default, run(want))
    assert not np.array_equal(bits(default), bits(run(want + 1)))


def test_parallel_repeatable_and_depends_on_thread_count(monkeypatch):
    monkeypatch.delenv(ENV, raising=False)
    emb, head, tail, eps = make_graph(500, 2, 4000, seed=9)
    p = Params(rate=5.0, seed=123)
    runs = {t: [run_parallel(emb, head, tail, eps, 15, p, t) for _ in range(2)] for t in (2, 4)}
    for t, ((rc1, a), (rc2, b)) in runs.items():
        assert rc1 == rc2 == 0
        assert_bits_equal(a, b)
    assert np.all(np.isfinite(runs[2][0][1]))
    # Different groupings of the sums round differently.
    assert not np.array_equal(bits(runs[2][0][1]), bits(runs[4][0][1]))


@pytest.mark.parametrize("n_threads,n_edges,env,want_rc", [
    (1, 30, None, -1),
    (8, 1, None, -1),
    (64, 5, None, 0),
    # Substeps of one or two edges over five workers: the low-numbered ones idle.
    (5, 5, "4", 0),
])
def test_parallel_thread_plan(monkeypatch, n_threads, n_edges, env, want_rc):
    if env is None:
        monkeypatch.delenv(ENV, raising=False)
    else:
        monkeypatch.setenv(ENV, env)
    emb, head, tail, eps = make_graph(12, 2, 30, seed=4)
    head, tail, eps = head[:n_edges], tail[:n_edges], eps[:n_edges]
    if n_edges == 1:
        eps = np.ones(1, f32)
    p = Params(rate=2.0)
    rc, got = run_parallel(emb, head, tail, eps, 6, p, n_threads)
    assert rc == want_rc
    if want_rc == -1:
        want = model_sequential(emb, head, tail, eps, 6, p)
    else:
        want = model_parallel(emb, head, tail, eps, 6, p, min(n_threads, n_edges),
                              int(env) if env else default_substeps(n_edges, emb.shape[0]))
    assert_bits_equal(got, want)


@pytest.mark.parametrize("n_threads", [0, -3])
def test_parallel_default_thread_count_is_online_cpus(graph, monkeypatch, n_threads):
    monkeypatch.delenv(ENV, raising=False)
    emb, head, tail, eps = graph
    p = Params(rate=2.0)
    cpus = max(1, os.sysconf("SC_NPROCESSORS_ONLN"))
    rc, got = run_parallel(emb, head, tail, eps, 5, p, n_threads)
    if cpus == 1:
        assert rc == -1
        assert_bits_equal(got, model_sequential(emb, head, tail, eps, 5, p))
    else:
        assert rc == 0
        assert_bits_equal(got, model_parallel(emb, head, tail, eps, 5, p, min(cpus, len(head)), 3))


@pytest.mark.parametrize("bad", [
    ("head", 0, -1), ("head", 5, 12), ("tail", 29, 12), ("tail", 3, -2**31), ("tail", 7, 2**31 - 1),
])
@pytest.mark.parametrize("n_threads", [1, 2])
def test_out_of_range_edges_refused(graph, bad, n_threads):
    emb, head, tail, eps = graph
    which, pos, value = bad
    arr = (head if which == "head" else tail).copy()
    arr[pos] = value
    head, tail = (arr, tail) if which == "head" else (head, arr)
    p = Params()
    assert_bits_equal(run_sequential(emb, head, tail, eps, 5, p), emb)
    rc, got = run_parallel(emb, head, tail, eps, 5, p, n_threads)
    assert rc == -1
    assert_bits_equal(got, emb)


def test_n_samples_smaller_than_embedding_limits_rows(graph):
    # Indices are checked against n_samples, not against the buffer's size.
    emb, head, tail, eps = graph
    rc, got = run_parallel(emb, head, tail, eps, 5, Params(), 2, n_samples=int(head.max()))
    assert rc == -1
    assert_bits_equal(got, emb)


# ------------------------------------------------ Python entry

N, DIM = 6, 2


def entry_args(**over):
    rng = np.random.default_rng(1)
    args = dict(
        embedding=array.array("f", rng.standard_normal(N * DIM).astype(f32).tolist()),
        head=array.array("i", [0, 1, 2, 3, 4, 5, 0]),
        tail=array.array("i", [1, 2, 3, 4, 5, 0, 3]),
        epochs_per_sample=array.array("f", [1.0, 1.0, 2.0, 1.0, 0.5, 1.0, 3.0]),
        n_samples=N, dim=DIM, n_epochs=6, a=1.577, b=0.895, gamma=1.0, initial_alpha=1.0,
        negative_sample_rate=2.0, seed=17, n_threads=1)
    args.update(over)
    return args


def call(args):
    return native.umap_layout_euclidean_f32(*args.values())


def as_np(buf, rows=N, dim=DIM):
    return np.frombuffer(buf, f32)[:rows * dim].reshape(rows, dim)


def entry_model(args, n_threads=None, seed=None):
    emb = as_np(args["embedding"]).copy()
    p = Params(args["a"], args["b"], args["gamma"], args["initial_alpha"],
               args["negative_sample_rate"], args["seed"] if seed is None else seed)
    head = np.array(args["head"], np.int32)
    tail = np.array(args["tail"], np.int32)
    eps = np.array(args["epochs_per_sample"], f32)
    if n_threads is None:
        return model_sequential(emb, head, tail, eps, args["n_epochs"], p)
    return model_parallel(emb, head, tail, eps, args["n_epochs"], p, n_threads,
                          default_substeps(len(head), N))


def _bad_buffer_message(name, items):
    return f"{name} must be a C-contiguous buffer with itemsize 4 and at least {items} items"


POSITIVE = "n_samples, dim, and n_epochs must be positive"
FAILURES = [
    pytest.param(dict(n_samples=0, embedding=None, head=None), ValueError, POSITIVE, id="n_samples-0-no-buffers"),
    pytest.param(dict(dim=-1), ValueError, POSITIVE, id="dim-negative"),
    pytest.param(dict(n_epochs=0), ValueError, POSITIVE, id="n_epochs-0"),
    pytest.param(dict(n_threads=2**31), OverflowError, None, id="int-out-of-range"),
    pytest.param(dict(seed="x"), TypeError, None, id="seed-not-int"),
    pytest.param(dict(embedding=array.array("f", [0.0] * (N * DIM - 1))), ValueError,
                 _bad_buffer_message("embedding", N * DIM), id="embedding-short"),
    pytest.param(dict(embedding=array.array("d", [0.0] * (N * DIM))), ValueError,
                 _bad_buffer_message("embedding", N * DIM), id="embedding-float64"),
    pytest.param(dict(embedding=b"\0" * (4 * N * DIM)), BufferError, None, id="embedding-read-only"),
    pytest.param(dict(head=array.array("q", [0] * 7)), ValueError, _bad_buffer_message("head", 0), id="head-itemsize"),
    pytest.param(dict(tail=[1, 2, 3]), TypeError, None, id="tail-not-buffer"),
    pytest.param(dict(epochs_per_sample=array.array("h", [1] * 7)), ValueError,
                 _bad_buffer_message("epochs_per_sample", 0), id="eps-itemsize"),
    pytest.param(dict(tail=array.array("i", [1] * 6)), ValueError,
                 "head, tail, and epochs_per_sample lengths must match", id="tail-shorter"),
    pytest.param(dict(epochs_per_sample=array.array("f", [1.0] * 8)), ValueError,
                 "head, tail, and epochs_per_sample lengths must match", id="eps-longer"),
    pytest.param(dict(head=array.array("i", [0, 1, 2, 3, 4, 5, -1])), ValueError,
                 "head and tail entries must lie in [0, n_samples)", id="head-negative"),
    pytest.param(dict(tail=array.array("i", [1, 2, 3, 4, 5, 0, N])), ValueError,
                 "head and tail entries must lie in [0, n_samples)", id="tail-too-large"),
]


@pytest.mark.parametrize("over,exc,message", FAILURES)
def test_entry_failures(assert_released, over, exc, message):
    args = entry_args(**over)
    before = {k: v.tobytes() for k, v in args.items() if isinstance(v, array.array)}
    with pytest.raises(exc) as info:
        call(args)
    if message is not None:
        assert str(info.value) == message
    held = [v for v in args.values() if isinstance(v, array.array)]
    assert_released(*held)
    assert all(args[k].tobytes() == b for k, b in before.items())


def test_entry_non_contiguous_embedding_fails_in_exporter():
    emb = np.zeros((N, 2 * DIM), f32)[:, ::2]
    with pytest.raises(ValueError, match="ndarray is not C-contiguous"):
        call(entry_args(embedding=emb))


@pytest.mark.parametrize("over", [
    pytest.param(dict(head=array.array("i"), tail=array.array("i"),
                      epochs_per_sample=array.array("f")), id="no-edges"),
    pytest.param(dict(negative_sample_rate=0.0), id="rate-0"),
    pytest.param(dict(negative_sample_rate=-1.0, n_threads=4), id="rate-negative"),
])
def test_entry_refusals_return_minus_one(assert_released, over):
    args = entry_args(**over)
    before = args["embedding"].tobytes()
    assert call(args) == -1
    assert args["embedding"].tobytes() == before
    assert_released(args["embedding"], args["head"], args["tail"], args["epochs_per_sample"])


@pytest.mark.parametrize("over,want_rc,n_threads,seed", [
    pytest.param(dict(n_threads=1), -1, None, None, id="one-thread-sequential"),
    pytest.param(dict(n_threads=1, negative_sample_rate=math.nan), -1, None, None, id="nan-rate"),
    pytest.param(dict(n_threads=1, seed=-1), -1, None, M64, id="seed-wraps"),
    pytest.param(dict(n_threads=4), 0, 4, None, id="four-threads"),
    pytest.param(dict(n_threads=4, negative_sample_rate=math.nan), 0, 4, None, id="four-threads-nan-rate"),
])
def test_entry_optimises(assert_released, monkeypatch, over, want_rc, n_threads, seed):
    monkeypatch.delenv(ENV, raising=False)
    args = entry_args(**over)
    want = entry_model(args, n_threads, seed)
    assert call(args) == want_rc
    assert_bits_equal(as_np(args["embedding"]), want)
    assert not np.array_equal(want, as_np(entry_args()["embedding"]))
    assert_released(args["embedding"], args["head"], args["tail"], args["epochs_per_sample"])


def test_entry_uses_leading_items_of_longer_embedding():
    args = entry_args(n_threads=1)
    want = entry_model(args)
    args["embedding"].extend([7.0, 8.0, 9.0])
    assert call(args) == -1
    assert_bits_equal(as_np(args["embedding"]), want)
    assert list(args["embedding"][-3:]) == [7.0, 8.0, 9.0]
