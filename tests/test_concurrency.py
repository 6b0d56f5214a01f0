"""The three methods called from several Python threads at once.

The kernels release the interpreter lock and keep no state between calls, so
calls on distinct buffers must not disturb each other: every concurrent result
equals, bit for bit, the result of the same call made alone.
"""

import sys
import threading

import numpy as np
import pytest

from corvane.ostrel import _native_ostrel as native

ROUNDS = 3
PER_METHOD = 2  # Python threads per method; each call runs 2 kernel threads


def knn_job(seed, n=1500, d=6, k=8):
    X = np.random.default_rng(seed).normal(size=(n, d)).astype(np.float32)
    idx, dist = np.empty((n, k), np.int32), np.empty((n, k), np.float32)

    def run():
        idx.fill(-5)
        dist.fill(-5)
        assert native.knn_descent_f32(X, idx, dist, n, d, k, 3, 4, seed, 20, 2) == 0
        return idx.copy(), dist.copy()

    return run


def random_knn(seed, n, k):
    rng = np.random.default_rng(seed)
    idx = rng.integers(-1, n, (n, k)).astype(np.int32)
    idx[:, 0] = np.arange(n)
    dist = np.sort(rng.random((n, k)).astype(np.float32), axis=1)
    dist[:, 0] = 0
    return idx, dist


def graph_job(seed, n=800, k=24):
    idx, dist = random_knn(seed, n, k)
    outs = [np.empty(2 * n * k, np.int32), np.empty(2 * n * k, np.int32),
            np.empty(2 * n * k, np.float32)]

    def run():
        for o in outs:
            o.fill(-5)
        assert native.umap_graph_f32(idx, dist, *outs, n, k) is None
        return tuple(o.copy() for o in outs)

    return run


def layout_job(seed, n=600, dim=2, k=6, n_epochs=20):
    rng = np.random.default_rng(seed)
    start = rng.normal(size=(n, dim)).astype(np.float32)
    head = np.repeat(np.arange(n), k).astype(np.int32)
    tail = rng.integers(0, n, n * k).astype(np.int32)
    eps = rng.choice(np.array([1.0, 2.0, 3.5], np.float32), n * k)
    emb = np.empty_like(start)

    def run():
        emb[...] = start
        rc = native.umap_layout_euclidean_f32(emb, head, tail, eps, n, dim, n_epochs, 1.58, 0.9,
                                              1.0, 1.0, 5.0, seed, 2)
        assert rc == 0
        return (emb.copy(),)

    return run


def same_bits(a, b):
    return len(a) == len(b) and all(x.tobytes() == y.tobytes() for x, y in zip(a, b))


@pytest.fixture(autouse=True)
def default_substeps(monkeypatch):
    monkeypatch.delenv("TROVAK_UMAP_SUBSTEPS", raising=False)


def test_concurrent_calls_give_the_results_of_single_calls():
    jobs = [make(seed) for make in (knn_job, graph_job, layout_job)
            for seed in range(11, 11 + PER_METHOD)]
    alone = [job() for job in jobs]
    start = threading.Barrier(len(jobs))
    results = [[] for _ in jobs]
    errors = []

    def worker(t):
        try:
            start.wait()
            for _ in range(ROUNDS):
                results[t].append(jobs[t]())
        except BaseException as e:  # reported below, not lost in the thread
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(len(jobs))]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors, errors
    for t, runs in enumerate(results):
        assert len(runs) == ROUNDS
        for got in runs:
            assert same_bits(got, alone[t]), f"job {t} differs when run beside the others"


def long_calls():
    """One long call of each method, as (method, arguments)."""
    rng = np.random.default_rng(5)
    n, d, k = 40000, 8, 10
    X = rng.normal(size=(n, d)).astype(np.float32)
    knn = (native.knn_descent_f32,
           (X, np.empty(n * k, np.int32), np.empty(n * k, np.float32), n, d, k, 3, 4, 5, 20, 2))
    gn, gk = 2500, 160
    idx, dist = random_knn(5, gn, gk)
    graph = (native.umap_graph_f32,
             (idx, dist, np.empty(2 * gn * gk, np.int32), np.empty(2 * gn * gk, np.int32),
              np.empty(2 * gn * gk, np.float32), gn, gk))
    ln = 4000
    emb = rng.normal(size=(ln, 2)).astype(np.float32)
    head = np.repeat(np.arange(ln), 10).astype(np.int32)
    tail = rng.integers(0, ln, ln * 10).astype(np.int32)
    layout = (native.umap_layout_euclidean_f32,
              (emb, head, tail, np.ones(ln * 10, np.float32), ln, 2, 40, 1.58, 0.9, 1.0, 1.0, 5.0,
               5, 2))
    return {"knn": knn, "graph": graph, "layout": layout}


@pytest.mark.parametrize("name", ["knn", "graph", "layout"])
def test_python_code_runs_while_a_kernel_runs(name):
    """With forced thread switches disabled, the main thread can run only while
    the caller's thread gives the interpreter lock away. The caller reads the
    main thread's counter just before and just after the call: the main
    thread's whole loop falls in between exactly when the lock was released
    for the kernel."""
    method, args = long_calls()[name]
    steps = 20000
    counter = [0]
    seen = {}
    ready = threading.Event()

    def caller():
        seen["before"] = counter[0]
        ready.set()
        method(*args)
        seen["after"] = counter[0]

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        th = threading.Thread(target=caller)
        th.start()
        ready.wait()
        for _ in range(steps):
            counter[0] += 1
        th.join()
    finally:
        sys.setswitchinterval(old)
    assert seen["before"] == 0
    assert seen["after"] == steps
