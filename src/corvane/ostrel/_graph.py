"""Step 2: the symmetric UMAP fuzzy graph as a scipy.sparse CSR matrix."""

import numpy as np

from . import _native_ostrel as native


def fuzzy_graph(knn_indices, knn_dists):
    """Symmetric fuzzy neighbourhood graph (n x n CSR, float32) of a kNN table
    whose rows are ascending with each point itself in column 0."""
    from scipy import sparse

    idx = np.ascontiguousarray(knn_indices, dtype=np.int32)
    dist = np.ascontiguousarray(knn_dists, dtype=np.float32)
    if idx.ndim != 2 or idx.shape != dist.shape:
        raise ValueError(f"knn_indices and knn_dists must be 2-D arrays of one shape, got {idx.shape} and {dist.shape}")
    n, k = idx.shape
    slots = 2 * n * k
    rows = np.empty(slots, np.int32)
    cols = np.empty(slots, np.int32)
    vals = np.empty(slots, np.float32)
    native.umap_graph_f32(idx, dist, rows, cols, vals, n, k)
    # Slots without an edge hold (0, 0, 0.0); shrink one array at a time so
    # that the peak stays near the three slot arrays.
    keep = vals != 0.0
    vals = vals[keep]
    rows = rows[keep]
    cols = cols[keep]
    del keep
    graph = sparse.csr_matrix((vals, (rows, cols)), shape=(n, n))
    del vals, rows, cols
    graph.sum_duplicates()
    graph.sort_indices()
    return graph
