"""corvane.ostrel: approximate kNN, the UMAP fuzzy graph and UMAP layouts."""

from . import _native_ostrel

__all__ = ["_native_ostrel"]
