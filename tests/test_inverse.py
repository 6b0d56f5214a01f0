"""UMAP.inverse_transform: an interpolation between fitted rows, checked on a
swiss roll (a known 2-D sheet in 3-D) and against hand-computed weights."""

import pickle
import threading

import numpy as np
import pytest
from scipy.spatial import cKDTree
from sklearn.exceptions import NotFittedError

from conftest import gaussian_blobs
from corvane.ostrel import UMAP
from corvane.ostrel._inverse import InverseMap

SMALL = {"n_neighbors": 10, "n_epochs": 30, "random_state": 3, "n_jobs": 1}


def _roll_distance(P):
    """Distance of points to the swiss roll's surface: make_swiss_roll puts
    (t cos t, y, t sin t) for t in [1.5 pi, 4.5 pi]; y is free, so this is
    the distance of (x, z) to the spiral."""
    t = np.linspace(1.5 * np.pi, 4.5 * np.pi, 20000)
    return cKDTree(np.stack([t * np.cos(t), t * np.sin(t)], 1)).query(P[:, [0, 2]])[0]


@pytest.fixture(scope="module")
def roll():
    from sklearn.datasets import make_swiss_roll

    X = make_swiss_roll(1500, noise=0.0, random_state=0)[0].astype(np.float32)
    # 30 neighbours and min_dist 0.5 unroll this sheet into one strip (15 and
    # 0.1 tear it into pieces, whose hull is mostly empty space).
    return X, UMAP(n_neighbors=30, min_dist=0.5, random_state=0, n_jobs=2).fit(X)


def test_grid_over_the_embedding_maps_onto_the_roll(roll):
    """Measured (random_state 0, 40 x 40 grid): the grid points inside the
    embedded sheet lie a median 0.016 and at most 0.70 from the roll's
    surface, and at most 1.91 from a fitted row (the roll's rows are a median
    0.53 from their nearest other row); random points of the roll's bounding
    box lie a median 1.8 from its surface. The bounds leave about twice the
    measured values. "Inside the sheet": inside the triangulation, in a
    triangle whose longest edge is below 10 times the embedding's median
    nearest-neighbour spacing; the hull's larger triangles bridge gaps
    between distant parts of the sheet, and points there are mixes of rows
    far apart on the roll, off it (as an interpolation gives)."""
    X, model = roll
    E = model.embedding_
    lo, hi = E.min(0), E.max(0)
    grid = np.stack(np.meshgrid(np.linspace(lo[0], hi[0], 40), np.linspace(lo[1], hi[1], 40)), -1).reshape(-1, 2)
    R = model.inverse_transform(grid)
    assert R.dtype == np.float32 and R.shape == (len(grid), 3)
    tri = model._inverse.triangulation()
    simplex = tri.find_simplex(grid)
    corners = E[tri.simplices[simplex]]
    edge = np.max([np.linalg.norm(corners[:, a] - corners[:, b], axis=1) for a, b in ((0, 1), (1, 2), (0, 2))],
                  axis=0)
    spacing = np.median(cKDTree(E).query(E, k=2)[0][:, 1])
    sheet = (simplex >= 0) & (edge < 10 * spacing)
    assert sheet.sum() > 400
    surface = _roll_distance(R[sheet])
    assert np.median(surface) < 0.05 and surface.max() < 1.5
    assert cKDTree(X).query(R[sheet])[0].max() < 4.0
    box = np.random.default_rng(0).uniform(X.min(0), X.max(0), (5000, 3))
    assert np.median(_roll_distance(box)) > 1.0  # the bound above is far below chance


def test_embedded_rows_map_back_to_their_own_rows(roll):
    X, model = roll
    np.testing.assert_array_equal(model.inverse_transform(model.embedding_), X)
    # 1e-6 off a fitted position, so no longer on it: the barycentric (or
    # distance) weights still put nearly all on that row.
    near = model.embedding_[:50].astype(np.float64) + 1e-6
    np.testing.assert_allclose(model.inverse_transform(near), X[:50], atol=1e-2)


def test_barycentric_and_distance_weights_by_hand():
    positions = np.array([[0.0, 0.0], [4.0, 0.0], [0.0, 4.0]])
    rows = np.array([[1.0, 10.0], [5.0, 20.0], [9.0, 40.0]], np.float32)
    inv = InverseMap(positions, rows)
    # (1, 2) inside: barycentric (1 - 1/4 - 2/4, 1/4, 2/4).
    verts, weights = inv.weights(np.array([[1.0, 2.0]]))
    assert dict(zip(verts[0].tolist(), weights[0].tolist())) == {0: 0.25, 1: 0.25, 2: 0.5}
    np.testing.assert_allclose(inv(np.array([[1.0, 2.0]])), [[0.25 * 1 + 0.25 * 5 + 0.5 * 9, 2.5 + 5 + 20]])
    # (4, 4) outside: distances 4 sqrt 2, 4, 4; weights by 1 / distance.
    w = np.array([1 / (4 * np.sqrt(2)), 1 / 4, 1 / 4])
    w /= w.sum()
    verts, weights = inv.weights(np.array([[4.0, 4.0]]))
    got = dict(zip(verts[0].tolist(), weights[0].tolist()))
    np.testing.assert_allclose([got[0], got[1], got[2]], w)
    np.testing.assert_allclose(inv(np.array([[4.0, 4.0]]))[0], w @ rows, rtol=1e-6)
    # On a corner: that row alone, exactly.
    np.testing.assert_array_equal(inv(np.array([[4.0, 0.0]])), rows[1:2])


@pytest.mark.parametrize("n_components", [1, 3, 4])
def test_other_dimensions(n_components):
    from sklearn.datasets import load_digits

    X = load_digits().data[:200].astype(np.float32)
    model = UMAP(n_components=n_components, **SMALL).fit(X)
    np.testing.assert_array_equal(model.inverse_transform(model.embedding_[:20]), X[:20])
    assert (model._inverse.triangulation() is not None) == (n_components == 3)
    mid = (model.embedding_[:10].astype(np.float64) + model.embedding_[10:20]) / 2
    R = model.inverse_transform(mid)
    assert R.shape == (10, 64) and np.isfinite(R).all()
    # Each is a weighted mean of rows: within the rows' range, feature by feature.
    assert np.all(R >= X.min(0) - 1e-4) and np.all(R <= X.max(0) + 1e-4)


def test_rows_as_given_for_other_metrics_and_unique():
    from sklearn.datasets import load_digits

    X = load_digits().data[:200].astype(np.float32)
    cosine = UMAP(metric="cosine", **SMALL).fit(X)
    np.testing.assert_array_equal(cosine.inverse_transform(cosine.embedding_), X)
    doubled = np.concatenate([X, X[:30]])
    unique = UMAP(unique=True, **SMALL).fit(doubled)
    np.testing.assert_array_equal(unique.inverse_transform(unique.embedding_), doubled)


def test_triangulation_is_not_pickled_and_comes_back(roll):
    _, model = roll
    Y = model.embedding_[:5].astype(np.float64) + 0.01
    before = model.inverse_transform(Y)
    assert model._inverse is not None
    again = pickle.loads(pickle.dumps(model))
    assert getattr(again, "_inverse", None) is None
    np.testing.assert_array_equal(again.inverse_transform(Y), before)


def test_refusals():
    from sklearn.datasets import load_digits

    X = load_digits().data[:100].astype(np.float32)
    with pytest.raises(NotFittedError):
        UMAP().inverse_transform(np.zeros((2, 2)))
    model = UMAP(**SMALL).fit(X)
    for Y, message in [(np.zeros((3, 3)), "Y must have 2 columns"), (np.zeros(2), "Y must be a 2-D array"),
                       (np.array([[0.0, np.nan]]), "Y contains NaN"), (np.zeros((0, 2)), "Y is empty")]:
        with pytest.raises(ValueError, match=message):
            model.inverse_transform(Y)
    knn_only = UMAP(precomputed_knn=(model.knn_indices_, model.knn_dists_), **SMALL).fit(None)
    with pytest.raises(ValueError, match="inverse_transform needs the fitted data"):
        knn_only.inverse_transform(np.zeros((1, 2)))
    distances = UMAP(metric="precomputed", **SMALL).fit(np.sqrt(((X[:, None] - X[None]) ** 2).sum(-1)))
    with pytest.raises(ValueError, match="fitted on a distance matrix alone"):
        distances.inverse_transform(np.zeros((1, 2)))


def test_threads_calling_at_once_get_the_sequential_results():
    # Each thread's first call races the others to the lazy triangulation and tree.
    X = gaussian_blobs(6000, 10, 8, seed=3)
    Y = np.random.default_rng(1).uniform(-5, 15, (16, 5, 2))

    def fitted():
        return UMAP(n_neighbors=10, n_epochs=20, random_state=0, n_jobs=2).fit(X)

    sequential = fitted()
    expected = [sequential.inverse_transform(y) for y in Y]
    model = fitted()
    start = threading.Barrier(len(Y))
    got = [None] * len(Y)

    def call(i):
        start.wait()
        got[i] = model.inverse_transform(Y[i])

    threads = [threading.Thread(target=call, args=(i,)) for i in range(len(Y))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, b in zip(got, expected):
        np.testing.assert_array_equal(a, b)
