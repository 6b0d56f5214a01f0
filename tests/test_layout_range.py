"""Layouts on caller-held state: epoch ranges and logical workers through the
module, against the one-call layout, byte for byte."""

import numpy as np
import pytest

from corvane.ostrel import _native_ostrel as native

A, B, GAMMA, ALPHA, RATE, SEED = 1.577, 0.895, 1.0, 1.0, 5.0, 42


def graph(n=400, k=8, dim=2, seed=0):
    rng = np.random.default_rng(seed)
    head = np.repeat(np.arange(n, dtype=np.int32), k)
    tail = ((head + rng.integers(1, 30, head.size)) % n).astype(np.int32)
    eps = rng.choice(np.array([1.0, 1.0, 1.5, 2.0, 4.0, 0.0], np.float32), head.size)
    emb = rng.uniform(-10, 10, (n, dim)).astype(np.float32)
    return emb, head, tail, eps


def one_call(emb, head, tail, eps, n_epochs, n_threads):
    out = emb.copy()
    native.umap_layout_euclidean_f32(out, head, tail, eps, out.shape[0], out.shape[1], n_epochs, A, B, GAMMA,
                                     ALPHA, RATE, SEED, n_threads)
    return out


def new_state(head, tail, eps, n, workers, substeps=0):
    state = np.zeros(native.umap_layout_state_bytes(head.size), np.uint8)
    assert native.umap_layout_state_init_f32(state, head, tail, eps, n, RATE, workers, substeps) == 0
    return state


def run(emb, state, n_epochs, lo, hi, threads):
    return native.umap_layout_epochs_f32(emb, state, emb.shape[0], emb.shape[1], n_epochs, lo, hi, A, B, GAMMA,
                                         ALPHA, SEED, threads)


@pytest.mark.parametrize("workers, dim", [(1, 2), (2, 2), (3, 3), (5, 2)])
def test_ranges_equal_one_call(workers, dim):
    emb, head, tail, eps = graph(dim=dim)
    n_epochs = 30
    want = one_call(emb, head, tail, eps, n_epochs, workers)
    rng = np.random.default_rng(workers)
    cuts = np.unique(np.concatenate([[0, n_epochs], rng.integers(0, n_epochs, 6)]))
    state = new_state(head, tail, eps, emb.shape[0], workers)
    assert native.umap_layout_state_info(state) == (head.size, emb.shape[0], workers,
                                                     1 if workers == 1 else 8)
    got = emb.copy()
    for lo, hi in zip(cuts[:-1], cuts[1:]):
        assert run(got, state, n_epochs, int(lo), int(hi), int(rng.integers(-1, 9))) == 0
    assert got.tobytes() == want.tobytes()


def test_thread_count_does_not_change_the_bytes():
    emb, head, tail, eps = graph(n=600, k=10)
    want = one_call(emb, head, tail, eps, 40, 4)
    for threads in (1, 2, 3, 8, 0):
        got = emb.copy()
        rc = native.umap_layout_workers_f32(got, head, tail, eps, emb.shape[0], 2, 40, A, B, GAMMA, ALPHA, RATE,
                                            SEED, 4, threads)
        assert rc == 0
        assert got.tobytes() == want.tobytes(), threads


def test_saved_state_continues_in_a_fresh_array(tmp_path):
    emb, head, tail, eps = graph()
    want = one_call(emb, head, tail, eps, 25, 3)
    state = new_state(head, tail, eps, emb.shape[0], 3)
    got = emb.copy()
    assert run(got, state, 25, 0, 11, 2) == 0
    np.save(tmp_path / "state.npy", state)
    np.save(tmp_path / "emb.npy", got)
    state[:] = 0
    got[:] = 0
    state2, emb2 = np.load(tmp_path / "state.npy"), np.load(tmp_path / "emb.npy")
    assert native.umap_layout_state_check(state2, emb.shape[0]) == 0
    assert run(emb2, state2, 25, 11, 25, 1) == 0
    assert emb2.tobytes() == want.tobytes()


def test_refusals_change_nothing():
    emb, head, tail, eps = graph()
    n = emb.shape[0]
    state = new_state(head, tail, eps, n, 2)
    saved_state, saved_emb = state.copy(), emb.copy()
    for lo, hi, epochs, rows in ((3, 2, 10, n), (0, 11, 10, n), (-1, 2, 10, n), (0, 2, 10, n - 1)):
        e = emb[:rows] if rows < n else emb
        assert native.umap_layout_epochs_f32(e, state, rows, 2, epochs, lo, hi, A, B, GAMMA, ALPHA, SEED, 2) == -1
    assert run(emb, state[:-1], 10, 0, 2, 2) == -1  # short
    assert run(emb, state[1:], 10, 0, 2, 2) == -1  # misaligned
    damaged = state.copy()
    damaged[36] ^= 1  # the rate's last mantissa bit: a header hash mismatch
    assert run(emb, damaged, 10, 0, 2, 2) == -1
    with pytest.raises(ValueError, match="layout state"):
        native.umap_layout_state_info(damaged)
    assert native.umap_layout_state_check(damaged, n) == -1
    assert native.umap_layout_state_check(state, n + 1) == -1
    assert state.tobytes() == saved_state.tobytes() and emb.tobytes() == saved_emb.tobytes()

    with pytest.raises(ValueError, match="must not overlap"):
        native.umap_layout_epochs_f32(state[:64].view(np.float32), state, 4, 4, 10, 0, 1, A, B, GAMMA, ALPHA,
                                      SEED, 1)
    readonly = state.copy()
    readonly.flags.writeable = False
    with pytest.raises((ValueError, BufferError)):
        run(emb, readonly, 10, 0, 1, 1)
    with pytest.raises(ValueError, match="lie in"):
        native.umap_layout_state_init_f32(np.zeros_like(state), head, tail + n, eps, n, RATE, 2, 0)
    assert native.umap_layout_state_init_f32(np.zeros(state.size - 1, np.uint8), head, tail, eps, n, RATE, 2,
                                             0) == -1
    assert native.umap_layout_state_bytes(0) == 0 and native.umap_layout_state_bytes(-3) == 0
    assert native.umap_layout_state_bytes(2**62) == 0
    with pytest.raises(TypeError):
        native.umap_layout_state_bytes(n_edges=3)
