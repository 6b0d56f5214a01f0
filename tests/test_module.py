"""The extension's surface: docstrings, methods and exported symbols."""

import ctypes
import os
import shutil
import subprocess
import sys

import pytest

from corvane.ostrel import _native_ostrel as native

KERNELS = {
    "trovak_knn_descent_f32",
    "trovak_knn_descent_workers_f32",
    "trovak_knn_descent_trees_f32",
    "trovak_knn_metric_f32",
    "trovak_knn_metric_trees_f32",
    "trovak_umap_smooth_knn_dist_f32",
    "trovak_umap_membership_strengths_f32",
    "trovak_umap_symmetrize_fuzzy_graph_f32",
    "trovak_umap_optimize_layout_euclidean_f32",
    "trovak_umap_optimize_layout_euclidean_f32_parallel",
    "trovak_knn_query_f32",
    "trovak_knn_query_entries_f32",
    "trovak_knn_query_forest_f32",
    "trovak_knn_query_metric_f32",
    "trovak_knn_forest_build_f32",
    "trovak_umap_optimize_layout_transform_f32",
    "trovak_umap_layout_state_bytes",
    "trovak_umap_layout_state_init_f32",
    "trovak_umap_layout_state_check",
    "trovak_umap_layout_state_info",
    "trovak_umap_layout_epochs_f32",
    "trovak_umap_optimize_layout_workers_f32",
    "trovak_simd_level",
    "trovak_umap_density_step_f32",
}


def test_docstrings():
    assert native.__doc__ == "Minimal vendored native kernels for corvane.ostrel."
    assert native.knn_descent_f32.__doc__ == (
        "Fill kNN indices and squared distances with the vendored Ostrel kNN kernel."
    )
    assert native.umap_graph_f32.__doc__ == (
        "Build symmetrized UMAP fuzzy graph COO buffers from dense kNN arrays."
    )
    assert native.umap_layout_euclidean_f32.__doc__ == (
        "Optimize a UMAP layout in-place with the vendored pthread kernel."
    )


def test_methods_are_positional_only():
    with pytest.raises(TypeError):
        native.knn_descent_f32(x=None)


def test_every_kernel_is_callable_from_the_extension_file():
    lib = ctypes.CDLL(native.__file__)
    for name in KERNELS:
        assert getattr(lib, name)


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs binutils' nm")
def test_only_the_init_function_and_the_kernels_are_exported():
    out = subprocess.run(
        ["nm", "-D", "--defined-only", native.__file__], capture_output=True, text=True, check=True
    ).stdout
    # weak symbols come from the C++ runtime's inline functions, not from our code
    names = {line.split()[-1] for line in out.splitlines() if line.split()[1] in "TDBR"}
    assert names == KERNELS | {"PyInit__native_ostrel"}


@pytest.mark.parametrize(
    "asked, message",
    [("bogus", "OSTREL_SIMD='bogus' is not a level"), ("avx512", "this processor lacks it")],
)
def test_a_forced_level_that_cannot_run_is_refused_at_import(asked, message):
    if asked == "avx512" and native.simd_levels()[1] == 2:
        pytest.skip("this processor has AVX-512")
    run = subprocess.run(
        [sys.executable, "-c", "import corvane.ostrel"],
        capture_output=True,
        text=True,
        env={**os.environ, "OSTREL_SIMD": asked},
    )
    assert run.returncode != 0 and message in run.stderr


def test_profiling_arguments_change_nothing_and_time_every_task():
    """The many-core projection's records: the same bytes with and without
    them, a time for every task, and a clear error for a buffer of another
    kind."""
    import numpy as np

    rng = np.random.default_rng(3)
    X = rng.standard_normal((600, 12)).astype(np.float32)
    outs = []
    for prof in (None, np.full((400, 3), np.nan)):
        idx, dist = np.empty((600, 7), np.int32), np.empty((600, 7), np.float32)
        args = [X, idx, dist, 600, 12, 7, 6, 5, 9, 20, 3, 2] + ([] if prof is None else [prof])
        assert native.knn_descent_workers_f32(*args) == 0
        outs.append((idx.tobytes(), dist.tobytes()))
    assert outs[0] == outs[1]
    rows = prof[~np.isnan(prof[:, 0])]
    runs = rows[:, 0].astype(int)
    assert runs[0] == 0 and set(np.diff(runs)) <= {0, 1}
    forest = rows[(runs == 0) & (rows[:, 1] >= 0)]
    assert sorted(forest[:, 1]) == [0, 1, 2] and (rows[:, 2] >= 0).all()  # one task per logical worker

    head = np.repeat(np.arange(300, dtype=np.int32), 5)
    tail = ((head + 1 + np.arange(head.size) % 7) % 300).astype(np.int32)
    eps = (1 + np.arange(head.size) % 4).astype(np.float32)
    start, embs = rng.uniform(-5, 5, (300, 2)).astype(np.float32), []
    for timed in (False, True):
        emb = start.copy()
        state = np.empty(native.umap_layout_state_bytes(head.size), np.uint8)
        assert native.umap_layout_state_init_f32(state, head, tail, eps, 300, 5.0, 12, 0) == 0
        S = native.umap_layout_state_info(state)[3]
        sec = np.full((3, 2 * S, 12), -1.0)
        extra = [sec] if timed else []
        assert native.umap_layout_epochs_f32(emb, state, 300, 2, 10, 2, 5, 1.5, 0.9, 1.0, 1.0, 4, 2, *extra) == 0
        embs.append(emb.tobytes())
    assert embs[0] == embs[1]
    assert (sec >= 0).all()
    for bad in (np.zeros(5), np.zeros(3 * 2 * S * 12, np.int64)):
        with pytest.raises(ValueError, match="task_seconds"):
            native.umap_layout_epochs_f32(emb, state, 300, 2, 10, 5, 8, 1.5, 0.9, 1.0, 1.0, 4, 2, bad)
