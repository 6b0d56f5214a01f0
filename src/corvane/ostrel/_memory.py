"""Peak memory of a run, known before it starts."""

from . import _layout
from ._common import resolve_n_jobs
from ._layout import _check_count, default_layout_workers
from ._neighbors import default_knn_params, default_knn_workers, knn_threads

def estimate_memory(n_samples, n_features, n_neighbors=15, n_jobs=-1, n_components=2, n_trees=None,
                    init="spectral", *, knn_workers=None, layout_workers=None):
    """Upper bound, in bytes, of the memory a UMAP run (the UMAP estimator)
    holds beyond its input at its peak, from its sizes alone (n = n_samples,
    d = n_features, K = n_neighbors, k = K - 1, W = knn_workers, P = the
    search's OS threads for n_jobs, Q = min(P, W), T = layout_workers (the
    defaults when None), E = 2 n k, the most edges the graph can have, and
    c = n_components):

        kNN     4nd + (18 + 9W) n k + 4 n + Q (12 n + 4 d + 4 L d) + 4 P n
        graph   4nd + 8nK + max(44 n K + 8 n, 24 E + 4 n)
        init    4nd + 8nK + 24 E + 8 n (max(2c + 3, 20) + c + 7)
        layout  4nd + 8nK + 60 E + 128 + 4 n c + T (4 n c + n / 8 + 8) + 4 n

    With init="pca", or the default "spectral" on more rows than the spectral
    solver takes (it then falls back to PCA), the init term is instead

        pca     4nd + 8nK + 8 E + 4 n + 16 nd + 24 n c

    (the graph, a float64 copy of the data and its centred copy, the
    projection). The peak is the largest of the four. The 4nd term is the
    float32 copy of the input (absent when it already is C-contiguous
    float32; twice that with metric="cosine" or "correlation"); each logical
    kNN worker holds heaps of 9nk bytes, each search thread a copy of one
    leaf's rows, column by column (L = min(n, leaf size), only while L d <=
    2^18), and 4n bytes of descent stamps; the layout term holds the kNN
    arrays (8nK), the graph (8E), the edge list (12E, until the layout state
    has copied it), the state (36 bytes per edge; its header and alignment
    128), the embedding and, per logical layout worker, a gradient buffer and
    a bit per vertex. Between phases the estimator hands freed
    memory back to the system, so phases do not stack up.
    """
    n, d, K, c = int(n_samples), int(n_features), int(n_neighbors), int(n_components)
    k = K - 1
    resolve_n_jobs(n_jobs)
    defaults = default_knn_params(n, d)
    trees = defaults["n_trees"] if n_trees is None else max(1, int(n_trees))
    W = _check_count(knn_workers, "knn_workers") or default_knn_workers(n, K, trees)
    W = min(W, trees)
    P = knn_threads(n, n_jobs)
    Q = min(P, W)
    E = 2 * n * k
    T = _check_count(layout_workers, "layout_workers") or default_layout_workers(n, E)
    data = 4 * n * d
    L = min(n, defaults["leaf_size"])
    leaf_rows = 4 * L * d if L * d <= 1 << 18 else 0
    knn = data + (18 + 9 * W) * n * k + 4 * n + Q * (12 * n + 4 * d + leaf_rows) + 4 * P * n
    graph = data + 8 * n * K + max(44 * n * K + 8 * n, 24 * E + 4 * n)
    if init == "pca" or (init == "spectral" and n > _layout.SPECTRAL_MAX_ROWS):
        initial = data + 8 * n * K + 8 * E + 4 * n + 16 * n * d + 24 * n * c
    else:
        initial = data + 8 * n * K + 24 * E + 8 * n * (max(2 * c + 3, 20) + c + 7)
    layout = data + 8 * n * K + 60 * E + 128 + 4 * n * c + T * (4 * n * c + n // 8 + 8) + 4 * n
    return max(knn, graph, initial, layout)
