"""Golden outputs: hashes of the kernels' output bytes on fixed inputs.

The kernels define every output bit, so a faster implementation must give the
same bytes. The inputs come from a self-contained SplitMix64 stream (not
NumPy's generators, whose streams may change between releases). Every test
here runs once per instruction-set level this processor has (OSTREL_SIMD is
read on every kernel call): the portable path and each faster one must give
the recorded bytes."""

import hashlib
import os

import numpy as np
import pytest

from corvane.ostrel import _native_ostrel as native
from corvane.ostrel._common import SIMD_LEVELS

LEVELS = SIMD_LEVELS[: native.simd_levels()[1] + 1]


@pytest.fixture(params=LEVELS, autouse=True)
def simd(request, monkeypatch):
    monkeypatch.setenv("OSTREL_SIMD", request.param)
    assert native.simd_levels()[0] == SIMD_LEVELS.index(request.param)
    return request.param

M64 = np.uint64(0xFFFFFFFFFFFFFFFF)


def uniform(count, seed):
    """count floats in [0, 1) from SplitMix64, identical on every platform."""
    with np.errstate(over="ignore"):
        z = (np.arange(1, count + 1, dtype=np.uint64) + np.uint64(seed)) * np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z = z ^ (z >> np.uint64(31))
    return (z >> np.uint64(40)).astype(np.float64) / float(1 << 24)


def random_data(n, d, seed):
    return (uniform(n * d, seed).reshape(n, d) * 2 - 1).astype(np.float32)


def clustered_with_ties(n, d, seed):
    centers = np.round(uniform(8 * d, seed + 1).reshape(8, d) * 20)
    which = (uniform(n, seed + 2) * 8).astype(int)
    noise = np.round(uniform(n * d, seed + 3).reshape(n, d) * 4) / 2  # coarse grid: many ties
    return (centers[which] + noise).astype(np.float32)


def duplicates(n, d, seed):
    X = random_data(n, d, seed)
    X[1::3] = X[0::3][: len(X[1::3])]
    return X


def with_nan(n, d, seed):
    X = random_data(n, d, seed)
    X[7, 0] = np.nan
    X[n // 2, d - 1] = np.nan
    return X


def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()[:16]


# name, data, k, n_trees, n_iters, seed, leaf_size, n_threads -> digest of idx + dist
KNN_CASES = {
    "random-d1": (lambda: random_data(500, 1, 1), 5, 3, 4, 11, 10, 2, "b216719413fe5c7c"),
    "random-d7": (lambda: random_data(2000, 7, 2), 10, 4, 6, 12, 20, 2, "a648fb68c305035d"),
    "random-d7-t1": (lambda: random_data(2000, 7, 2), 10, 4, 6, 12, 20, 1, "ef134af937683a70"),
    "random-d7-t3": (lambda: random_data(2000, 7, 2), 10, 4, 6, 2**64 - 3, 20, 3, "6e51d08ffb135024"),
    "ties-d3": (lambda: clustered_with_ties(1500, 3, 3), 8, 3, 5, 13, 12, 2, "0889dca331ad108c"),
    "ties-d33": (lambda: clustered_with_ties(1200, 33, 4), 15, 5, 5, 14, 30, 4, "73df9a626ebb487e"),
    "duplicates-d16": (lambda: duplicates(900, 16, 5), 6, 2, 5, 15, 8, 2, "30578bcb4a79574e"),
    "nan-d9": (lambda: with_nan(800, 9, 6), 7, 3, 4, 16, 15, 2, "a0d35813ab81e160"),
    "random-d100": (lambda: random_data(700, 100, 7), 12, 4, 5, 17, 25, 2, "19abb8d4e8de2024"),
    "random-d800": (lambda: random_data(400, 800, 8), 9, 2, 3, 18, 20, 2, "0e9e5c0b79361846"),
    "small-k1": (lambda: random_data(60, 5, 9), 1, 2, 3, 19, 0, 2, "0c559e958d7fe176"),
    # Many equal distances, so any change in the order of heap offers shows:
    # wide rows with more trees than the descent remembers leaves of, and
    # leaves longer than one chunk of offers.
    "ties-d120-trees18": (lambda: clustered_with_ties(2500, 120, 10), 15, 18, 4, 20, 90, 2, "b06cfaa8f70ea25a"),
    "ties-d50-leaf150": (lambda: clustered_with_ties(3000, 50, 11), 10, 6, 5, 21, 150, 3, "3b3d6b210be1b334"),
}


def knn_digest(make, k, n_trees, n_iters, seed, leaf_size, n_threads):
    X = make()
    n, d = X.shape
    idx = np.empty((n, k), np.int32)
    dist = np.empty((n, k), np.float32)
    assert native.knn_descent_f32(X, idx, dist, n, d, k, n_trees, n_iters, seed, leaf_size, n_threads) == 0
    return digest(idx, dist)


@pytest.mark.parametrize("name", sorted(KNN_CASES))
def test_knn_outputs_never_move(name):
    *args, want = KNN_CASES[name]
    assert knn_digest(*args) == want


def layout_graph(n, k, seed):
    """A kNN-like edge list: each vertex linked to k vertices at random offsets."""
    head = np.repeat(np.arange(n, dtype=np.int32), k)
    offsets = 1 + (uniform(n * k, seed) * 3 * k).astype(np.int64)
    tail = ((head + offsets) % n).astype(np.int32)
    eps = (1.0 + uniform(n * k, seed + 1) * 9.0).astype(np.float32)
    eps[::17] = 0.0  # some disabled edges
    emb = (uniform(n * 2, seed + 2).reshape(n, 2) * 20 - 10).astype(np.float32)
    return emb, head, tail, eps


# name, n, k, n_epochs, n_threads, TROVAK_UMAP_SUBSTEPS (None: default rule) -> digest
LAYOUT_CASES = {
    "t1": (300, 6, 30, 1, None, "6e9037f2dd7034f4"),
    "t2": (300, 6, 30, 2, None, "c29eef6a4b79ffa1"),
    "t3": (300, 6, 30, 3, None, "91eecbaadc60ccd7"),
    "t2-s1": (300, 6, 30, 2, "1", "39b9a48625bf6f8c"),
    "t3-s7": (301, 5, 25, 3, "7", "4a88eb408c6aefdd"),
    "t2-s64": (250, 8, 20, 2, "64", "8f128c095ebd383e"),
    "t3-edges": (200, 4, 20, 3, "1000", "e2dca1e274e9224e"),
}


def layout_digest(n, k, n_epochs, n_threads, substeps, monkeypatch):
    if substeps is None:
        monkeypatch.delenv("TROVAK_UMAP_SUBSTEPS", raising=False)
    else:
        monkeypatch.setenv("TROVAK_UMAP_SUBSTEPS", substeps)
    emb, head, tail, eps = layout_graph(n, k, n + k)
    rc = native.umap_layout_euclidean_f32(
        emb, head, tail, eps, n, 2, n_epochs, 1.577, 0.895, 1.0, 1.0, 5.0, 99, n_threads
    )
    assert rc == (-1 if n_threads == 1 else 0)
    return digest(emb)


@pytest.mark.parametrize("name", sorted(LAYOUT_CASES))
def test_layout_outputs_never_move(name, monkeypatch):
    *args, want = LAYOUT_CASES[name]
    assert layout_digest(*args, monkeypatch) == want


# Logical workers T on P threads; nine or more spill their sums into compact
# stores; T = 0 is edge order. name -> n, k, dim, n_epochs, T, P, digest
LAYOUT_WORKER_CASES = {
    "T16": (300, 6, 2, 30, 16, 2, "780bbf04c3360476"),
    "T64-p3": (1000, 8, 2, 12, 64, 3, "ea5c08e87117253c"),
    "T12-dim3": (300, 6, 3, 20, 12, 2, "666a1f391a986d34"),
    "T0": (300, 6, 2, 30, 0, 2, "0533a76f4d1cae85"),
    "T0-p7": (300, 6, 2, 30, 0, 7, "0533a76f4d1cae85"),
    "T0-p3": (1000, 8, 2, 12, 0, 3, "1260bfa93874e252"),
    "T0-dim3": (300, 6, 3, 20, 0, 2, "fb544b749a25f675"),
}


@pytest.mark.parametrize("name", sorted(LAYOUT_WORKER_CASES))
def test_layout_worker_outputs_never_move(name, monkeypatch):
    n, k, dim, n_epochs, workers, threads, want = LAYOUT_WORKER_CASES[name]
    monkeypatch.delenv("TROVAK_UMAP_SUBSTEPS", raising=False)
    emb, head, tail, eps = layout_graph(n, k, n + k)
    emb = np.ascontiguousarray(np.tile(emb, (1, 2))[:, :dim])
    rc = native.umap_layout_workers_f32(emb, head, tail, eps, n, dim, n_epochs, 1.577, 0.895, 1.0, 1.0, 5.0, 99,
                                        workers, threads)
    assert rc == 0
    assert digest(emb) == want


def test_a_whole_fit_is_the_same_at_every_level(simd, monkeypatch):
    """Digits end to end (search, graph, spectral start, layout) against the
    portable level's bytes, in this process (so with the same NumPy)."""
    from sklearn.datasets import load_digits

    from corvane.ostrel import UMAP

    X = load_digits().data
    fits = {}
    for level in (simd, "portable"):
        monkeypatch.setenv("OSTREL_SIMD", level)
        m = UMAP(random_state=0, n_jobs=2, n_epochs=60).fit(X)
        fits[level] = digest(m.knn_indices_, m.knn_dists_, m.graph_.data, m.embedding_)
    assert fits[simd] == fits["portable"]


# Digits end to end with each start (random_state=0, 60 epochs): the package's
# seeded bytes since 0.3.0, which no thread count, instruction-set level,
# processor or NumPy and SciPy version changes. init -> digest of the kNN
# table, the graph and the embedding.
WHOLE_FIT_CASES = {
    "spectral": "20a796d6386e7749",
    "pca": "cc964ccc51aca812",
    "random": "e329c2932d250b43",
}


@pytest.mark.skipif(bool(os.environ.get("OSTREL_SANITIZER_LOG")),
                    reason="whole fits under a sanitizer take minutes; the kernels' cases above run there")
@pytest.mark.parametrize("init", sorted(WHOLE_FIT_CASES))
def test_whole_fit_outputs_never_move(init):
    from sklearn.datasets import load_digits

    from corvane.ostrel import UMAP

    X = load_digits().data
    for n_jobs in (1, 3):
        m = UMAP(random_state=0, n_jobs=n_jobs, n_epochs=60, init=init).fit(X)
        g = m.graph_
        assert digest(m.knn_indices_, m.knn_dists_, g.indptr, g.indices, g.data, m.embedding_) \
            == WHOLE_FIT_CASES[init]
