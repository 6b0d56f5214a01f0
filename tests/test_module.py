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
    "trovak_umap_smooth_knn_dist_f32",
    "trovak_umap_membership_strengths_f32",
    "trovak_umap_symmetrize_fuzzy_graph_f32",
    "trovak_umap_optimize_layout_euclidean_f32",
    "trovak_umap_optimize_layout_euclidean_f32_parallel",
    "trovak_knn_query_f32",
    "trovak_knn_query_entries_f32",
    "trovak_umap_optimize_layout_transform_f32",
    "trovak_umap_layout_state_bytes",
    "trovak_umap_layout_state_init_f32",
    "trovak_umap_layout_state_check",
    "trovak_umap_layout_state_info",
    "trovak_umap_layout_epochs_f32",
    "trovak_umap_optimize_layout_workers_f32",
    "trovak_simd_level",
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
