"""Step 2: the symmetric UMAP fuzzy graph as a scipy.sparse CSR matrix."""

import math

import numpy as np

from . import _native_ostrel as native
from ._common import INT32_MAX, resolve_n_jobs, warn
from ._neighbors import check_precomputed_knn

# What umap_graph_f32 passes to the smoothing besides the table: at most 64
# bandwidth-search steps and a target of log2(k) * 1.0. The blocks get the same.
SMOOTH_N_ITER = 64
SMOOTH_BANDWIDTH = 1.0


def check_graph_options(local_connectivity=1.0, set_op_mix_ratio=1.0, disconnection_distance=None):
    """ValueError naming the first unusable graph option."""
    def real(v):
        return isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, (bool, np.bool_))

    if not (real(local_connectivity) and 0 <= local_connectivity < math.inf):
        raise ValueError(f"local_connectivity must be a finite non-negative number, got {local_connectivity!r}")
    if not (real(set_op_mix_ratio) and 0 <= set_op_mix_ratio <= 1):
        raise ValueError(f"set_op_mix_ratio must lie in [0, 1], got {set_op_mix_ratio!r}")
    if disconnection_distance is not None and not (real(disconnection_distance) and disconnection_distance > 0):
        raise ValueError(f"disconnection_distance must be a positive number (inf: none) or None, "
                         f"got {disconnection_distance!r}")


def graph_slots(idx, dist, local_connectivity=1.0, set_op_mix_ratio=1.0):
    """The symmetrised COO slots (rows, cols, vals; 2 n k each) of a checked
    kNN table. At the defaults the graph kernel builds them; other values go
    through its three building blocks with the values asked for and
    everything else as the kernel passes it, so that the defaults through the
    blocks give the same bytes."""
    n, k = idx.shape
    slots = 2 * n * k
    rows = np.empty(slots, np.int32)
    cols = np.empty(slots, np.int32)
    vals = np.empty(slots, np.float32)
    if local_connectivity == 1.0 and set_op_mix_ratio == 1.0:
        native.umap_graph_f32(idx, dist, rows, cols, vals, n, k)
        return rows, cols, vals
    d_rows, d_cols, d_vals = _directed_strengths(idx, dist, local_connectivity, bipartite=False)
    native.umap_symmetrize_fuzzy_graph_f32(d_rows, d_cols, d_vals, rows, cols, vals, n, k,
                                           float(set_op_mix_ratio))
    return rows, cols, vals


def _directed_strengths(idx, dist, local_connectivity, bipartite):
    """The directed COO (rows, cols, vals; n k each) of a kNN table through
    the smoothing and membership blocks, with what the graph kernel passes
    them besides local_connectivity. bipartite: the indices count other rows
    (a query's fitted neighbours), so none is the row itself."""
    n, k = idx.shape
    sigmas = np.empty(n, np.float32)
    rhos = np.empty(n, np.float32)
    native.umap_smooth_knn_dist_f32(dist, sigmas, rhos, n, k, float(k), SMOOTH_N_ITER,
                                    float(local_connectivity), SMOOTH_BANDWIDTH)
    rows = np.empty(n * k, np.int32)
    cols = np.empty(n * k, np.int32)
    vals = np.empty(n * k, np.float32)
    native.umap_membership_strengths_f32(idx, dist, sigmas, rhos, rows, cols, vals, None, n, k, int(bipartite))
    return rows, cols, vals


def query_strengths(idx, dist, local_connectivity=1.0, disconnection_distance=math.inf, n_jobs=1):
    """Membership strengths (m x k float32) of new rows to their fitted
    neighbours (rows ascending, no self entry), smoothed with the fitted
    graph's local_connectivity; entries at or beyond disconnection_distance
    get 0. Rows in blocks on n_jobs threads; no thread count changes a bit."""
    from ._transform import query_graph

    return query_graph(idx, dist, local_connectivity, disconnection_distance, n_jobs=n_jobs)


def fuzzy_graph(knn_indices, knn_dists, local_connectivity=1.0, set_op_mix_ratio=1.0,
                disconnection_distance=None, n_jobs=-1):
    """Symmetric fuzzy neighbourhood graph (n x n CSR, float32) of a kNN table
    whose rows are ascending with each point itself in column 0.

    The table is checked as UMAP(precomputed_knn=...) checks it: unsorted rows
    are sorted, a self distance within round-off of 0 (as in scikit-learn's
    kneighbors output) is set to 0, and a table without each point itself at
    distance 0, or with a row that lists a point twice, raises ValueError.

    local_connectivity: how many nearest neighbours each point is fully
    connected to (fractions interpolate between them); set_op_mix_ratio: 1
    joins the two directions of an edge by fuzzy union, 0 by fuzzy
    intersection (an edge only one of its ends chose vanishes), values
    between mix the two. disconnection_distance: kNN entries at or beyond it
    carry no edge (the point's bandwidth is still found from its whole row;
    None or inf: no cut, whatever the metric);
    a point left with no edge at all (after a cut, or an intersection)
    gets a UserWarning with the count. n_jobs: threads, as the estimator's;
    the graph's bytes do not depend on it."""

    check_graph_options(local_connectivity, set_op_mix_ratio, disconnection_distance)
    n_threads = resolve_n_jobs(n_jobs)
    if disconnection_distance is None:
        disconnection_distance = math.inf
    idx, dist = check_precomputed_knn(knn_indices, knn_dists, name="kNN")
    del knn_indices, knn_dists
    return _csr_graph(idx, dist, local_connectivity, set_op_mix_ratio, disconnection_distance, n_threads)


def _csr_graph(idx, dist, local_connectivity, set_op_mix_ratio, disconnection_distance, n_threads):
    """fuzzy_graph's work on a checked table (int32 and float32, C order;
    disconnection_distance a number, inf for no cut). The kernel also sums a
    row's repeated columns as SciPy does, though checked tables have none."""
    from scipy import sparse

    n, k = idx.shape
    # The CSR of the symmetrised COO slots (see graph_slots) with their
    # duplicates summed as SciPy sums them, built natively: the edges are at
    # most the 2 n k slots, and the arrays shrink in place to what was written.
    indptr = np.empty(n + 1, np.int64)
    indices = np.empty(2 * n * k, np.int32)
    data = np.empty(2 * n * k, np.float32)
    nnz = native.umap_fuzzy_graph_csr_f32(idx, dist, indptr, indices, data, n, k, float(local_connectivity),
                                          float(set_op_mix_ratio), _cut(disconnection_distance), n_threads)
    del idx, dist
    indices.resize(nnz, refcheck=False)
    data.resize(nnz, refcheck=False)
    if nnz <= INT32_MAX:
        indptr = indptr.astype(np.int32)
    else:
        indices = indices.astype(np.int64)
    graph = sparse.csr_matrix((data, indices, indptr), shape=(n, n), copy=False)
    graph.has_canonical_format = True
    del data, indices
    # A cut or an intersection can leave a point without an edge.
    alone = int(np.count_nonzero(np.diff(graph.indptr) == 0))
    if alone:
        warn(f"{alone} point(s) have no edge in the fuzzy graph (disconnection_distance="
             f"{disconnection_distance:g}, set_op_mix_ratio={set_op_mix_ratio:g}): they keep "
             f"their initial positions", UserWarning)
    return graph


def _cut(disconnection_distance):
    """The float32 distance at and beyond which kNN entries carry no edge
    (inf: none), as the entries' float32 distances are compared with it."""
    return float(np.float32(disconnection_distance)) if disconnection_distance < math.inf else math.inf
