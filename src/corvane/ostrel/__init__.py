"""corvane.ostrel: approximate kNN, the UMAP fuzzy graph and UMAP layouts.

The pipeline steps are plain functions (numpy in, numpy or scipy.sparse out);
``UMAP`` puts them behind scikit-learn's estimator interface;
``neighbors_anndata`` and ``umap_anndata`` are scanpy's two steps on an
AnnData object. SciPy, scikit-learn,
matplotlib and anndata are imported only when a function needs them.
"""

from importlib.metadata import PackageNotFoundError as _PackageNotFoundError
from importlib.metadata import version as _version

from . import _native_ostrel
from ._common import simd_level
from ._graph import fuzzy_graph
from ._layout import (
    InitFallbackWarning,
    Layout,
    default_layout_workers,
    default_n_epochs,
    find_ab_params,
    initialize,
    make_epochs_per_sample,
    optimize_layout,
)
from ._memory import estimate_memory
from ._neighbors import default_knn_params, default_knn_workers, nearest_neighbors

# The version has one source, pyproject.toml; an installed package carries it
# in its metadata. Sources on PYTHONPATH without an install have none.
try:
    __version__ = _version("corvane-ostrel")
except _PackageNotFoundError:  # pragma: no cover
    __version__ = "0+unknown"

__all__ = [
    "UMAP",
    "InitFallbackWarning",
    "Layout",
    "default_knn_params",
    "default_knn_workers",
    "default_layout_workers",
    "default_n_epochs",
    "estimate_memory",
    "find_ab_params",
    "fuzzy_graph",
    "initialize",
    "make_epochs_per_sample",
    "nearest_neighbors",
    "neighbors_anndata",
    "optimize_layout",
    "simd_level",
    "umap_anndata",
]


def __getattr__(name):
    # The estimator subclasses scikit-learn's base classes: load it on first use.
    if name == "UMAP":
        from ._umap import UMAP

        return UMAP
    if name == "umap_anndata":
        from ._anndata import umap_anndata

        return umap_anndata
    if name == "neighbors_anndata":
        from ._anndata import neighbors_anndata

        return neighbors_anndata
    if name == "plot":
        import importlib

        return importlib.import_module(f"{__name__}.plot")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | {"UMAP", "umap_anndata", "neighbors_anndata", "plot"})


# A forced instruction-set level this processor cannot honour is refused
# here, before any kernel silently takes the portable path instead.
simd_level()
