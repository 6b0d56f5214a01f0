"""Layouts in ranges of epochs: the callback, stopping, Ctrl-C, saving and
resuming, all against one call of the whole-layout kernel, byte for byte."""

import io
import os
import signal
import subprocess
import sys
import zipfile

import numpy as np
import pytest

import corvane.ostrel as ostrel
from conftest import gaussian_blobs
from corvane.ostrel import Layout, _layout, optimize_layout
from corvane.ostrel import _native_ostrel as native
from corvane.ostrel._common import LAYOUT_STREAM, stream_seed
from corvane.ostrel import _progress
from corvane.ostrel._progress import LayoutProgress

A, B, N_EPOCHS, SEED = 1.577, 0.895, 40, 7
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}


@pytest.fixture(scope="module")
def graph():
    """A kNN-like edge list of 400 vertices in 2-D, some edges disabled."""
    rng = np.random.default_rng(3)
    n, k = 400, 6
    head = np.repeat(np.arange(n, dtype=np.int32), k)
    tail = ((head + rng.integers(1, 30, n * k)) % n).astype(np.int32)
    eps = rng.uniform(1.0, 8.0, n * k).astype(np.float32)
    eps[::13] = 0.0
    emb = rng.uniform(0.0, 10.0, (n, 2)).astype(np.float32)
    return emb, head, tail, eps


def one_call(graph, workers):
    """The whole layout in one call of the threaded optimiser with T threads
    (T = 1: the sequential one; T = 0: edge order, on three threads)."""
    emb, head, tail, eps = graph
    emb = emb.copy()
    if workers == 0:
        assert native.umap_layout_workers_f32(emb, head, tail, eps, len(emb), 2, N_EPOCHS, A, B, 1.0, 1.0, 5.0,
                                              stream_seed(SEED, LAYOUT_STREAM), 0, 3) == 0
        return emb
    native.umap_layout_euclidean_f32(emb, head, tail, eps, len(emb), 2, N_EPOCHS, A, B, 1.0, 1.0, 5.0,
                                     stream_seed(SEED, LAYOUT_STREAM), workers)
    return emb


def new_layout(graph, workers):
    emb, head, tail, eps = graph
    return Layout(emb.copy(), head, tail, eps, N_EPOCHS, A, B, random_state=SEED, layout_workers=workers)


@pytest.fixture
def every_epoch_alone(monkeypatch):
    """Ranges of one epoch (after the first two), and more than one thread
    even for a small layout."""
    monkeypatch.setattr(_layout, "RANGE_SECONDS", 0.0)
    monkeypatch.setattr(_layout, "MIN_THREAD_SUBSTEP_EDGES", 1)
    monkeypatch.setattr(_layout, "MIN_EDGE_ORDER_THREAD_EDGES", 1)
    monkeypatch.delenv("TROVAK_UMAP_SUBSTEPS", raising=False)


@pytest.mark.parametrize("workers", [0, 1, 2, 5])
@pytest.mark.parametrize("n_jobs", [1, 3])
def test_ranges_give_the_bytes_of_one_call(graph, every_epoch_alone, workers, n_jobs):
    seen = []
    emb, head, tail, eps = graph
    out = optimize_layout(emb.copy(), head, tail, eps, N_EPOCHS, A, B, random_state=SEED, layout_workers=workers,
                          n_jobs=n_jobs, callback=lambda epoch, n_epochs, Y: seen.append((epoch, n_epochs)))
    assert seen == [(e, N_EPOCHS) for e in range(2, N_EPOCHS + 1)]
    assert out.tobytes() == one_call(graph, workers).tobytes()


def test_range_sizes_follow_the_measured_speed(graph, monkeypatch):
    # Half a second per range: this small layout needs just a few, growing
    # at most fourfold from the first two epochs.
    seen = []
    new_layout(graph, 2).run(callback=lambda epoch, n_epochs, Y: seen.append(epoch))
    assert seen[0] == 2 and seen[-1] == N_EPOCHS
    steps = np.diff([0] + seen)
    assert (steps[1:] <= 4 * steps[:-1]).all()
    assert len(seen) <= 4


@pytest.mark.parametrize("workers", [0, 1, 3])
def test_a_callback_returning_false_stops_and_the_layout_resumes(graph, every_epoch_alone, workers):
    layout = new_layout(graph, workers)
    stop_at = 17
    layout.run(callback=lambda epoch, n_epochs, Y: epoch < stop_at)
    assert layout.epoch == stop_at
    early = new_layout(graph, workers)
    early.run(until=stop_at)
    assert layout.embedding.tobytes() == early.embedding.tobytes()
    layout.run()
    assert layout.epoch == N_EPOCHS
    assert layout.embedding.tobytes() == one_call(graph, workers).tobytes()


@pytest.fixture
def ctrl_c_raises():
    """Python's own Ctrl-C handler, also in a process started with Ctrl-C
    ignored (a background job of a script)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_ctrl_c_stops_between_ranges_and_leaves_a_layout_that_resumes(graph, every_epoch_alone, ctrl_c_raises):
    layout = new_layout(graph, 3)

    def press_ctrl_c(epoch, n_epochs, Y):
        if epoch == 9:
            signal.raise_signal(signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        layout.run(callback=press_ctrl_c)
    assert layout.epoch == 9
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    layout.run()
    assert layout.embedding.tobytes() == one_call(graph, 3).tobytes()


RESUME = """
import sys
import numpy as np
from corvane.ostrel import Layout
layout = Layout.load(sys.argv[1])
layout.run(n_jobs=int(sys.argv[3]))
np.save(sys.argv[2], layout.embedding)
"""


@pytest.mark.parametrize("workers", [0, 1, 4])
def test_saved_layout_finishes_in_a_new_process_to_the_same_bytes(graph, tmp_path, every_epoch_alone, workers):
    stop_at = int(np.random.default_rng().integers(0, N_EPOCHS + 1))
    layout = new_layout(graph, workers)
    layout.run(until=stop_at, n_jobs=2)
    layout.save(tmp_path / "layout.npz")
    r = subprocess.run([sys.executable, "-c", RESUME, str(tmp_path / "layout.npz"), str(tmp_path / "out.npy"), "1"],
                       capture_output=True, text=True, env=ENV)
    assert r.returncode == 0, r.stderr
    assert np.load(tmp_path / "out.npy").tobytes() == one_call(graph, workers).tobytes(), f"stopped at {stop_at}"
    assert sorted(os.listdir(tmp_path)) == ["layout.npz", "out.npy"]


def _rewrite(path, **changes):
    with np.load(path) as z:
        arrays = {k: z[k] for k in z.files}
    arrays.update(changes)
    for key in [k for k, v in changes.items() if v is None]:
        del arrays[key]
    np.savez(path, **arrays)


def _state(path):
    with np.load(path) as z:
        return z["state"].copy()


def _with_bytes(state, offset, value):
    state[offset:offset + 4] = np.frombuffer(np.int32(value).tobytes(), np.uint8)
    return state


DAMAGE = {
    "empty file": lambda p: open(p, "wb").close(),
    "not a zip": lambda p: open(p, "wb").write(b"\x93NUMPY garbage" * 10),
    "truncated": lambda p: open(p, "r+b").truncate(os.path.getsize(p) // 2),
    "python objects": lambda p: _rewrite(p, params=np.array([object()] * 5)),
    "missing key": lambda p: _rewrite(p, seed=None),
    "extra key": lambda p: _rewrite(p, extra=np.zeros(1)),
    "newer format": lambda p: _rewrite(p, format=np.int64(2)),
    "float64 embedding": lambda p: _rewrite(p, embedding=np.zeros((400, 2))),
    "other row count": lambda p: _rewrite(p, embedding=np.zeros((399, 2), np.float32)),
    "epoch past the end": lambda p: _rewrite(p, epoch=np.int64(N_EPOCHS + 1)),
    "negative epoch": lambda p: _rewrite(p, epoch=np.int64(-1)),
    "other workers": lambda p: _rewrite(p, layout_workers=np.int64(2)),
    "nan parameter": lambda p: _rewrite(p, params=np.array([A, np.nan, 1.0, 1.0, 5.0])),
    "state cut short": lambda p: _rewrite(p, state=_state(p)[:-9]),
    "state header": lambda p: _rewrite(p, state=_with_bytes(_state(p), 0, 12345)),
    "state record": lambda p: _rewrite(p, state=np.concatenate([_state(p)[:64], np.full(32, 255, np.uint8),
                                                                _state(p)[96:]])),
    "state of 2 bytes": lambda p: _rewrite(p, state=np.zeros(2, np.uint8)),
}


@pytest.mark.parametrize("damage", sorted(DAMAGE))
def test_a_damaged_file_is_refused_with_value_error(graph, tmp_path, damage):
    path = tmp_path / "layout.npz"
    layout = new_layout(graph, 3)
    layout.run(until=5)
    layout.save(path)
    Layout.load(path)  # undamaged, it loads
    DAMAGE[damage](path)
    with pytest.raises(ValueError, match="not a saved layout"):
        Layout.load(path)


def test_a_layout_without_edges_leaves_the_embedding_and_saves(tmp_path):
    emb = np.arange(6, dtype=np.float32).reshape(3, 2)
    empty = np.zeros(0, np.int32)
    layout = Layout(emb, empty, empty, np.zeros(0, np.float32), 10, A, B, random_state=0)
    layout.run(until=4)
    layout.save(tmp_path / "l.npz")
    again = Layout.load(tmp_path / "l.npz")
    assert again.epoch == 4 and again.run() is again.embedding
    assert again.embedding.tobytes() == np.arange(6, dtype=np.float32).reshape(3, 2).tobytes()


@pytest.mark.parametrize("bad, message", [
    ({"until": N_EPOCHS + 1}, r"until must lie in \[0, 40\]"),
    ({"until": -1}, r"until must lie in \[0, 40\]"),
    ({"n_jobs": 0}, "n_jobs must not be 0"),
])
def test_run_refuses_bad_ranges(graph, bad, message):
    with pytest.raises(ValueError, match=message):
        new_layout(graph, 2).run(**bad)


@pytest.mark.parametrize("workers", [-1, 2.5, True, 5000])
def test_layout_workers_must_be_a_positive_integer(graph, workers):
    with pytest.raises(ValueError, match="layout_workers must be"):
        new_layout(graph, workers)


def test_default_workers_depend_on_the_sizes_alone(monkeypatch):
    sizes = (700, 10_000, 100_000, 999_999, 10**6, 3_999_999, 4 * 10**6, 10**7)
    got = [_layout.default_layout_workers(n, 15 * n) for n in sizes]
    monkeypatch.setattr(os, "cpu_count", lambda: 2)
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 1}, raising=False)
    assert [_layout.default_layout_workers(n, 15 * n) for n in sizes] == got
    # Edge order (any number of cores) below a million rows; from there 0.2's counts.
    assert got == [0, 0, 0, 0, 64, 64, 128, 128]
    assert _layout.default_layout_workers(10, 3) == 0
    assert _layout.default_layout_workers(10**6, 40) == 40


@pytest.mark.parametrize("n_jobs, workers, n_edges, substeps, threads", [
    (8, 4, 4_500, 15, 1),       # 300 edges a substep: one thread, whatever n_jobs says
    (8, 4, 10_500, 15, 2),      # 700 edges a substep: two threads of 350
    (8, 4, 150_000, 15, 4),     # 10,000 edges a substep: at most T
    (8, 4, 2_140_000, 22, 4),   # at most T
    (2, 4, 2_140_000, 22, 2),   # at most n_jobs
    (8, 1, 2_140_000, 22, 1),   # the sequential optimiser
    (15, 0, 2_140_000, 22, 15),  # edge order: no T to bound it
    (15, 0, 4_500, 15, 1),
    (15, 0, 150_000, 15, 10),   # edge order: 1,000 edges a thread and substep at least
    (15, 0, 202_396, 21, 9),    # MNIST's test digits
])
def test_os_threads_follow_the_size_of_a_substep(n_jobs, workers, n_edges, substeps, threads):
    assert _layout.layout_threads(n_jobs, workers, n_edges, substeps) == threads


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("stream, bar, carriage_returns", [
    (io.StringIO, None, False),  # a log file: plain lines
    (Terminal, None, True),
    (io.StringIO, True, True),   # asked for
    (Terminal, False, False),
])
def test_progress_draws_a_bar_only_on_a_terminal_or_when_asked(stream, bar, carriage_returns, monkeypatch):
    monkeypatch.setattr(_progress, "LINE_SECONDS", 0.0)  # these calls come in a blink
    out = stream()
    progress = LayoutProgress(out, bar=bar)
    for epoch in (2, 7, 19, 50, 120, 200):
        progress(epoch, 200, None)
    progress.close()
    text = out.getvalue()
    assert ("\r" in text) == carriage_returns
    assert text.endswith("\n") and "200/200 epochs" in text and "epochs/s" in text and "left" in text
    if not carriage_returns:
        # A line when a new tenth is reached: at 50, 120 and 200 of 200.
        assert [line.split()[2] for line in text.splitlines()] == ["50/200", "120/200", "200/200"]


@pytest.mark.parametrize("columns", [12, 20, 40, 50, 80, 200])
def test_progress_bar_fits_the_terminal_and_keeps_the_epoch_count(columns):
    # A bar wider than the terminal wraps, and every redraw leaves a line.
    out = Terminal()
    progress = LayoutProgress(out, columns=columns)
    for epoch in (1, 37, 999, 1000):
        progress(epoch, 1000, None)
    progress.close()
    drawn = out.getvalue().rstrip("\n").split("\r")[1:]
    assert len(drawn) == 4
    for line, epoch in zip(drawn, ("   1/1000", "  37/1000", " 999/1000", "1000/1000")):
        assert len(line) <= columns - 1
        assert epoch.strip() in line or len(epoch.strip()) > columns - 1
    if columns >= 80:  # room for a bar, shortened where the whole line would not fit
        assert drawn[-1].startswith("[ostrel] layout") and "#] 1000/1000 epochs" in drawn[-1]
    if columns == 200:
        assert drawn[-1].startswith("[ostrel] layout     [########################] 1000/1000 epochs")


@pytest.mark.parametrize("n_epochs", [37, 200, 7])
def test_progress_lines_come_at_each_tenth_of_the_epochs(capsys, monkeypatch, n_epochs):
    monkeypatch.setattr(_progress, "LINE_SECONDS", 0.0)
    X = gaussian_blobs(300, 5, 3, seed=4)
    ostrel.UMAP(n_epochs=n_epochs, random_state=0, n_jobs=2, verbose=True).fit(X)
    err = capsys.readouterr().err
    assert "\r" not in err
    epochs = [int(line.split()[2].split("/")[0]) for line in err.splitlines() if " epochs  " in line]
    assert epochs == sorted({-(-t * n_epochs // 10) for t in range(1, 11)})


def test_a_callback_every_n_epochs_stops_at_an_exact_epoch():
    X = gaussian_blobs(400, 5, 3, seed=6)
    graph = ostrel.fuzzy_graph(*ostrel.nearest_neighbors(X, 15, random_state=0, n_jobs=2))
    head, tail, eps = ostrel.make_epochs_per_sample(graph, 200)
    Y0 = ostrel.initialize(graph, 2, data=X, random_state=0)
    seen = []

    def watch(epoch, n_epochs, embedding):
        seen.append(epoch)
        return epoch < 150

    layout = ostrel.Layout(Y0.copy(), head, tail, eps, 200, 1.577, 0.895, random_state=0)
    layout.run(callback=watch, callback_every=10, n_jobs=2)
    assert layout.epoch == 150 and seen == list(range(10, 151, 10))
    ref = ostrel.Layout(Y0.copy(), head, tail, eps, 200, 1.577, 0.895, random_state=0)
    ref.run(until=150, n_jobs=2)
    assert layout.embedding.tobytes() == ref.embedding.tobytes()
    seen.clear()
    Y = ostrel.optimize_layout(Y0.copy(), head, tail, eps, 200, 1.577, 0.895, random_state=0, callback=watch,
                               callback_every=10)
    assert seen[-1] == 150 and Y.tobytes() == ref.embedding.tobytes()
    for bad in (0, -5, 2.5, True):
        with pytest.raises(ValueError, match="callback_every"):
            ostrel.Layout(Y0.copy(), head, tail, eps, 200, 1.577, 0.895, random_state=0).run(callback_every=bad)


def test_threads_saving_to_one_path_do_not_collide(tmp_path):
    from concurrent.futures import ThreadPoolExecutor

    X = gaussian_blobs(200, 5, 2, seed=2)
    graph = ostrel.fuzzy_graph(*ostrel.nearest_neighbors(X, 10, random_state=0, n_jobs=1))
    head, tail, eps = ostrel.make_epochs_per_sample(graph, 50)
    layouts = [Layout(ostrel.initialize(graph, 2, data=X, random_state=s), head, tail, eps, 50, 1.577, 0.895,
                      random_state=s) for s in range(4)]
    path = tmp_path / "one.npz"
    with ThreadPoolExecutor(4) as pool:
        list(pool.map(lambda i: layouts[i % 4].save(path), range(40)))
    back = Layout.load(path)  # whole: one of the four
    assert any(back.embedding.tobytes() == l.embedding.tobytes() for l in layouts)
    assert os.listdir(tmp_path) == ["one.npz"]
