"""UMAP.inverse_transform: points of the embedding mapped back to data space
by interpolation between the fitted rows whose embedded positions surround
them. It is no inverse of the layout, which has none: a point between
embedded rows gets the corresponding mix of their data."""

import threading

import numpy as np

from ._common import BLAS_THREADS, check_data

# Float64 scratch per block of points in the weighted sums.
BLOCK_BYTES = 1 << 25


class InverseMap:
    """The fitted embedding's Delaunay triangulation (2 or 3 components) and
    nearest-neighbour tree, each built on first use; rows holds the data of
    the embedded points, row for row."""

    def __init__(self, embedding, rows):
        self.embedding = np.ascontiguousarray(embedding, dtype=np.float64)
        self.rows = rows
        self._tree = None
        self._triangulation = None
        self._triangulated = False
        # Threads calling at once: one builds, the others wait for it; each
        # part is published only once it is whole.
        self._lock = threading.Lock()

    def tree(self):
        if self._tree is None:
            with self._lock:
                if self._tree is None:
                    from scipy.spatial import cKDTree

                    self._tree = cKDTree(self.embedding)
        return self._tree

    def triangulation(self):
        """Delaunay triangulation of the embedding, or None: more than 3
        components (its size grows too fast), 1 component, or points that
        span no full-dimensional simplex."""
        if not self._triangulated:
            with self._lock:
                if not self._triangulated:
                    self._triangulation = self._triangulate()
                    self._triangulated = True
        return self._triangulation

    def _triangulate(self):
        if self.embedding.shape[1] not in (2, 3):
            return None
        from scipy.spatial import Delaunay, QhullError

        try:
            tri = Delaunay(self.embedding)
        except (QhullError, ValueError):
            return None
        tri.transform  # its barycentric transforms are computed on first use: here, before others see it
        return tri

    def weights(self, Y):
        """(vertices, weights), m x (dim + 1) each: the fitted rows each point
        is made of, and their weights (summing to 1). A point inside the
        triangulation takes its simplex's corners with barycentric weights;
        one outside it (or with no triangulation) its dim + 1 nearest
        embedded points with weights proportional to 1 / distance. A point
        on an embedded point takes that point's row alone."""
        m, dim = Y.shape
        n = self.embedding.shape[0]
        verts = np.zeros((m, dim + 1), np.intp)
        weights = np.zeros((m, dim + 1))
        inside = np.zeros(m, bool)
        tri = self.triangulation()
        if tri is not None:
            simplex = tri.find_simplex(Y)
            inside = simplex >= 0
            T = tri.transform[simplex[inside]]
            b = np.einsum("ijk,ik->ij", T[:, :dim, :], Y[inside] - T[:, dim, :])
            weights[inside] = np.concatenate([b, 1.0 - b.sum(axis=1, keepdims=True)], axis=1)
            verts[inside] = tri.simplices[simplex[inside]]
            # A flat simplex has no barycentric coordinates: such points go by distance.
            flat = ~np.isfinite(weights).all(axis=1)
            inside &= ~flat
        outside = np.flatnonzero(~inside)
        if len(outside):
            k = min(dim + 1, n)
            dist, near = self.tree().query(Y[outside], k=k)
            dist, near = dist.reshape(len(outside), k), near.reshape(len(outside), k)
            w = 1.0 / np.maximum(dist, np.finfo(np.float64).tiny)
            weights[outside] = 0.0
            weights[outside, :k] = w / w.sum(axis=1, keepdims=True)
            verts[outside] = 0
            verts[outside, :k] = near
        dist, near = self.tree().query(Y, k=1)
        on = dist == 0
        weights[on] = 0.0
        weights[on, 0] = 1.0
        verts[on] = 0
        verts[on, 0] = near[on]
        return verts, weights

    def __call__(self, Y):
        from threadpoolctl import threadpool_limits

        # SciPy's barycentric transforms make one tiny LAPACK call per
        # simplex; with BLAS's threads each call pays their start-up (70,000
        # points in 2-D: 6.3 s for the transforms, 0.23 s on one thread).
        with threadpool_limits(limits=BLAS_THREADS):
            verts, weights = self.weights(Y)
        m, d = len(Y), self.rows.shape[1]
        out = np.empty((m, d), np.float32)
        block = max(1, BLOCK_BYTES // (8 * d))
        for s in range(0, m, block):
            v, w = verts[s : s + block], weights[s : s + block]
            acc = np.zeros((len(v), d))
            for j in range(v.shape[1]):  # corner by corner: a fixed order of the sums
                acc += w[:, j, None] * self.rows[v[:, j]]
            out[s : s + block] = acc
        return out


def check_points(Y, n_components):
    """Y as a float64 m x n_components matrix, or ValueError."""
    Y = check_data(Y, name="Y")
    if Y.shape[1] != n_components:
        raise ValueError(f"Y must have {n_components} columns (the embedding's components), got {Y.shape[1]}")
    return Y.astype(np.float64)
