"""The density-preserving layout: its arithmetic, its gradient against finite
differences, its radii against brute force, its effect on data of unequal
spreads, and its bytes."""

from types import SimpleNamespace

import numpy as np
import pytest
from scipy import sparse
from scipy.stats import spearmanr

import corvane.ostrel as ostrel
from corvane.ostrel import _densmap

A, B = 1.577, 0.895  # the curve of min_dist=0.1, spread=1


def unequal_blobs(seed=0):
    """Three blobs of 500 rows in 10-D, spreads 0.3, 1 and 3."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=10.0, size=(3, 10))
    return np.concatenate([c + s * rng.normal(size=(500, 10))
                           for c, s in zip(centres, (0.3, 1.0, 3.0))]).astype(np.float32)


@pytest.fixture(scope="module")
def blobs_fits():
    X = unequal_blobs()
    fits = {}
    for name, kw in (("plain", {}), ("densmap", {"densmap": True})):
        model = ostrel.UMAP(random_state=0, n_jobs=1, output_dens=True, **kw)
        fits[name] = (model, model.fit_transform(X))
    return X, fits


def small_graph(n=10, seed=1):
    """A random weighted graph's edges (u < v), every row with at least one."""
    rng = np.random.default_rng(seed)
    u, v = np.triu_indices(n, 1)
    keep = rng.random(u.size) < 0.4
    keep[(u + 1 == v)] = True  # a chain, so that no row is left out
    u, v = u[keep].astype(np.int64), v[keep].astype(np.int64)
    rows = np.bincount(u, minlength=n) + np.bincount(v, minlength=n) > 0
    return SimpleNamespace(u=u, v=v, w=rng.uniform(0.1, 1.0, u.size), R=rng.normal(size=n), rows=rows,
                                    weight=7.5, n=n)


def reference_loss(Y, g, a, b, lam, shift):
    """-lam * weight * corr(r, R) straight from the definitions, with NumPy's
    own log and power: a dense membership matrix, no shared code."""
    n = g.n
    W = np.zeros((n, n))
    W[g.u, g.v] = g.w
    W[g.v, g.u] = g.w
    D = ((Y[:, None, :] - Y[None, :, :]) ** 2).sum(-1)
    phi = 1.0 / (1.0 + a * np.power(D, b))
    r = np.log(_densmap.EMB_RADIUS_EPS + (W * phi * D).sum(1) / (W * phi).sum(1))
    rc, Rc = r - r.mean(), g.R - g.R.mean()
    corr = (rc * Rc).mean() / np.sqrt(((rc ** 2).mean() + shift) * (Rc ** 2).mean())
    return -lam * g.weight * corr


@pytest.mark.parametrize("fn, ref, x", [
    (_densmap._log, np.log, np.geomspace(1e-300, 1e300, 20001)),
    (_densmap._log, np.log, np.random.default_rng(0).uniform(0.5, 2.0, 20001)),
    (_densmap._exp, np.exp, np.linspace(-700.0, 700.0, 20001)),
    (_densmap._exp, np.exp, np.random.default_rng(0).uniform(-1.0, 1.0, 20001)),
])
def test_own_log_and_exp_agree_with_numpy(fn, ref, x):
    want = ref(x)
    assert np.allclose(fn(x), want, rtol=1e-15, atol=1e-15)


def test_gradient_matches_finite_differences_of_the_definition():
    g = small_graph()
    Y = np.random.default_rng(2).normal(size=(g.n, 2))
    for lam, shift in ((2.0, 0.1), (0.7, 0.0)):
        loss, grad, _ = _densmap.density_loss_grad(Y, g, A, B, lam, shift)
        assert loss == pytest.approx(reference_loss(Y, g, A, B, lam, shift), rel=1e-12)
        h = 1e-6
        fd = np.zeros_like(Y)
        for i, c in np.ndindex(*Y.shape):
            step = np.zeros_like(Y)
            step[i, c] = h
            fd[i, c] = (reference_loss(Y + step, g, A, B, lam, shift)
                        - reference_loss(Y - step, g, A, B, lam, shift)) / (2 * h)
        assert np.abs(grad).max() > 0.1
        np.testing.assert_allclose(grad, fd, atol=1e-7 * np.abs(fd).max())


def test_data_radii_against_brute_force_distances():
    X = unequal_blobs()[::5]
    idx, dist = ostrel.nearest_neighbors(X, 8, random_state=0, n_jobs=1)
    graph = ostrel.fuzzy_graph(idx, dist)
    dens = _densmap.density_inputs(graph, idx, dist)
    G = graph.toarray().astype(np.float64)
    D2 = ((X[:, None, :].astype(np.float64) - X[None, :, :]) ** 2).sum(-1)
    R = np.log((G * D2).sum(1) / G.sum(1))
    # float32 kNN distances against float64 ones
    np.testing.assert_allclose(dens.R, R, rtol=0, atol=1e-5)
    # every undirected edge once, with the graph's membership
    assert dens.u.size * 2 == graph.nnz and (dens.u < dens.v).all()
    np.testing.assert_array_equal(dens.w, G[dens.u, dens.v])
    assert dens.weight == pytest.approx(G.sum() / G.max())


def test_density_step_raises_rank_correlation_of_radii(blobs_fits):
    X, fits = blobs_fits
    rho = {name: spearmanr(out[1], out[2])[0] for name, (_, out) in fits.items()}
    # measured: plain 0.004, densmap 0.950
    assert rho["densmap"] > rho["plain"] + 0.5, rho
    model, (Y, r_data, r_emb) = fits["densmap"]
    assert Y is model.embedding_ and r_data is model.rad_orig_ and r_emb is model.rad_emb_
    np.testing.assert_array_equal(r_emb, _densmap.embedding_radii(Y, _densmap.density_inputs(
        model.graph_, model.knn_indices_, model.knn_dists_), model.a_, model.b_))
    # the blobs keep their order of spread in the embedding
    spread = [np.sqrt(((Y[s] - Y[s].mean(0)) ** 2).sum(1).mean()) for s in np.split(np.arange(1500), 3)]
    assert spread[0] < spread[1] < spread[2]
    # new rows are placed as in the plain layout, next to their blob
    T = model.transform(X[:500:50])
    assert T.shape == (10, 2) and np.isfinite(T).all()


def test_plain_layout_keeps_its_bytes(blobs_fits):
    X, fits = blobs_fits
    base = ostrel.UMAP(random_state=0, n_jobs=1).fit_transform(X)
    assert base.tobytes() == fits["plain"][1][0].tobytes()
    for kw in ({"densmap": False}, {"densmap": True, "dens_lambda": 0.0}):
        assert ostrel.UMAP(random_state=0, n_jobs=1, **kw).fit_transform(X).tobytes() == base.tobytes(), kw


def test_densmap_bytes_do_not_depend_on_threads():
    X = unequal_blobs(1)
    one, two = (ostrel.UMAP(random_state=3, densmap=True, n_epochs=60, n_jobs=j, layout_workers=2).fit_transform(X)
                for j in (1, 2))
    assert one.tobytes() == two.tobytes()


@pytest.mark.parametrize("n_epochs, frac, start", [
    (500, 0.3, 350), (200, 0.3, 140), (10, 1.0, 0), (10, 0.01, 9), (1, 0.3, 0), (7, 0.5, 3),
])
def test_density_epochs_are_the_last_fraction(n_epochs, frac, start):
    assert _densmap.density_epochs(n_epochs, frac) == start


def test_learning_rate_is_the_layouts():
    assert [float(_densmap.learning_rate(e, 4, 1.0)) for e in range(4)] == [1.0, 1.0, 0.75, 0.5]


@pytest.mark.parametrize("kw, error, words", [
    ({"densmap": "yes"}, TypeError, "densmap must be True or False"),
    ({"output_dens": 1}, TypeError, "output_dens must be True or False"),
    ({"dens_lambda": -1.0}, ValueError, "dens_lambda must be a non-negative number"),
    ({"dens_lambda": float("inf")}, ValueError, "dens_lambda must be a non-negative number"),
    ({"dens_lambda": "2"}, TypeError, "dens_lambda must be a number"),
    ({"dens_frac": 0.0}, ValueError, r"dens_frac must lie in \(0, 1\]"),
    ({"dens_frac": 1.5}, ValueError, r"dens_frac must lie in \(0, 1\]"),
    ({"dens_frac": float("nan")}, ValueError, r"dens_frac must lie in \(0, 1\]"),
    ({"dens_var_shift": -0.1}, ValueError, "dens_var_shift must be a non-negative number"),
    ({"dens_var_shift": True}, TypeError, "dens_var_shift must be a number"),
])
def test_refuses_unusable_parameters(kw, error, words):
    X = unequal_blobs()[::10]
    with pytest.raises(error, match=words):
        ostrel.UMAP(**kw).fit(X)


def test_graph_without_distances_is_refused():
    idx, dist = ostrel.nearest_neighbors(unequal_blobs()[::10], 5, random_state=0, n_jobs=1)
    graph = ostrel.fuzzy_graph(idx, dist)
    with pytest.raises(ValueError, match="data distance of every graph edge"):
        _densmap.density_inputs(graph + sparse.eye(graph.shape[0], k=3), idx, dist)


def test_command_and_anndata_lay_out_as_the_estimator(tmp_path, capsys):
    pytest.importorskip("anndata")
    from corvane.ostrel._cli import main

    X = unequal_blobs()[::5]
    np.save(tmp_path / "x.npy", X)
    want = ostrel.UMAP(n_neighbors=8, n_epochs=40, random_state=5, n_jobs=2, densmap=True,
                       dens_lambda=3.0).fit_transform(X)
    fast = ["--n-neighbors", "8", "--n-epochs", "40", "--seed", "5", "--threads", "2", "-q"]
    for out in ("y.npy", "y.h5ad"):
        assert main(["embed", str(tmp_path / "x.npy"), "-o", str(tmp_path / out), "--densmap", "--dens-lambda", "3",
                     *fast]) == 0
    assert np.load(tmp_path / "y.npy").tobytes() == want.tobytes()
    import anndata

    adata = anndata.read_h5ad(tmp_path / "y.h5ad")
    assert adata.obsm["X_umap"].tobytes() == want.tobytes()
    assert adata.uns["umap"]["params"]["densmap"] and adata.uns["umap"]["params"]["dens_lambda"] == 3.0
    for flags, words in ((["--dens-lambda", "1"], "--dens-lambda applies to the density-preserving layout"),
                         (["--densmap", "--dens-lambda", "-1"], "--dens-lambda must be a non-negative number")):
        assert main(["embed", str(tmp_path / "x.npy"), "-o", str(tmp_path / "z.npy"), *flags, *fast]) == 2
        assert words in capsys.readouterr().err
    del adata.obsp["distances"]
    with pytest.raises(ValueError, match="densmap needs the neighbours' distances"):
        ostrel.umap_anndata(adata, densmap=True, n_jobs=2)
