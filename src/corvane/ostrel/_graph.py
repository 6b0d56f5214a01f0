"""Step 2: the symmetric UMAP fuzzy graph as a scipy.sparse CSR matrix."""

import numpy as np

from . import _native_ostrel as native
from ._neighbors import check_precomputed_knn


def fuzzy_graph(knn_indices, knn_dists):
    """Symmetric fuzzy neighbourhood graph (n x n CSR, float32) of a kNN table
    whose rows are ascending with each point itself in column 0.

    The table is checked as UMAP(precomputed_knn=...) checks it: unsorted rows
    are sorted, a self distance within round-off of 0 (as in scikit-learn's
    kneighbors output) is set to 0, and a table without each point itself at
    distance 0 raises ValueError."""
    from scipy import sparse

    idx, dist = check_precomputed_knn(knn_indices, knn_dists, name="kNN")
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
