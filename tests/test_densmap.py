"""The density-preserving layout: its arithmetic, its gradient against finite
differences, its radii against brute force, its effect on data of unequal
spreads, and its bytes."""

from types import SimpleNamespace

import numpy as np
import pytest
from scipy import sparse
from scipy.stats import spearmanr

import corvane.ostrel as ostrel
from corvane.ostrel import _densmap, _fixed_math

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
    (_fixed_math.log, np.log, np.geomspace(1e-300, 1e300, 20001)),
    (_fixed_math.log, np.log, np.random.default_rng(0).uniform(0.5, 2.0, 20001)),
    (_fixed_math.exp, np.exp, np.linspace(-700.0, 700.0, 20001)),
    (_fixed_math.exp, np.exp, np.random.default_rng(0).uniform(-1.0, 1.0, 20001)),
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


def with_csr(g):
    g.__dict__.update(_densmap._symmetric_csr(g.u, g.v, g.w, g.n))
    return g


def graph_with_a_lone_row():
    """small_graph's edges on 12 rows, the last two without any."""
    g = small_graph(10, 4)
    g.n, g.R = 12, np.concatenate([g.R, [np.nan, np.nan]])
    g.rows = np.concatenate([g.rows, [False, False]])
    return with_csr(g)


@pytest.mark.parametrize("g, dim, lam, shift", [
    (with_csr(small_graph()), 2, 2.0, 0.1),
    (with_csr(small_graph(40, 5)), 3, 0.7, 0.0),
    (graph_with_a_lone_row(), 2, 1.0, 0.1),
])
def test_native_gradient_and_radii_match_numpy(g, dim, lam, shift):
    Y = np.random.default_rng(dim).normal(size=(g.n, dim)).astype(np.float32)
    Y[3] = Y[g.v[g.u == 3][0]]  # an edge of length 0
    _, want, want_r = _densmap.density_loss_grad(Y.astype(np.float64), g, A, B, lam, shift)
    grad, radii = np.full((g.n, dim), np.nan), np.full(g.n, -1.0)
    Z = Y.copy()
    _densmap.native_step(Z, g, A, B, lam, shift, 0.5, 2, grad, radii)
    assert Z.tobytes() == Y.tobytes()  # the gradient instead of a move
    assert np.abs(want).max() > 0.1
    np.testing.assert_allclose(grad, want, rtol=1e-12, atol=1e-13 * np.abs(want).max())
    np.testing.assert_allclose(radii[g.rows], want_r[g.rows], rtol=1e-13)
    assert np.isnan(radii[~g.rows]).all() and (grad[~g.rows] == 0).all()
    # the step: -alpha clip(grad) in float64, then float32, as the NumPy step
    for lam_k in (lam, 100 * lam):  # the second one clips
        old, new = Y.copy(), Y.copy()
        _densmap.density_step_numpy(old, g, A, B, lam_k, shift, np.float32(0.375))
        _densmap.density_step(new, g, A, B, lam_k, shift, np.float32(0.375), n_jobs=2)
        np.testing.assert_array_max_ulp(new, old, maxulp=1)
        assert (new != Y).any()


def test_native_step_without_a_correlation_to_follow_stays():
    g = with_csr(small_graph())
    Y = np.random.default_rng(0).normal(size=(g.n, 2)).astype(np.float32)
    for R in (np.full(g.n, 0.5), np.where(g.rows, 0.5, np.nan)):
        g.R = R
        Z = Y.copy()
        _densmap.density_step(Z, g, A, B, 2.0, 0.1, 1.0)
        assert Z.tobytes() == Y.tobytes()


def test_native_step_bytes_do_not_depend_on_threads_or_instruction_set(monkeypatch):
    from corvane.ostrel._common import SIMD_LEVELS

    X = unequal_blobs(2)  # 1,500 rows: more than one block of rows
    idx, dist = ostrel.nearest_neighbors(X, 10, random_state=0, n_jobs=1)
    dens = _densmap.density_inputs(ostrel.fuzzy_graph(idx, dist), idx, dist)
    Y = np.random.default_rng(1).normal(scale=5.0, size=(X.shape[0], 2)).astype(np.float32)
    steps = {}
    for level in SIMD_LEVELS[: ostrel._native_ostrel.simd_levels()[1] + 1]:
        monkeypatch.setenv("OSTREL_SIMD", level)
        for n_jobs in (1, 2, 3, 7):
            Z, r = Y.copy(), np.zeros(X.shape[0])
            _densmap.native_step(Z, dens, A, B, 2.0, 0.1, 0.5, n_jobs, radii=r)
            steps[level, n_jobs] = Z.tobytes() + r.tobytes()
    assert len(set(steps.values())) == 1 and Z.tobytes() != Y.tobytes()


def test_native_step_refuses_buffers_that_do_not_fit():
    g = with_csr(small_graph())
    Y = np.zeros((g.n, 2), dtype=np.float32)
    grad = np.zeros((g.n, 2))
    good = (Y, g.csr_indptr, g.csr_indices, g.csr_w, g.R)
    for at, bad, radii, words in (
        (2, g.csr_indices[:-1], None, "indices and weights must hold indptr"),
        (3, g.csr_w.astype(np.float32), None, "weights must be a C-contiguous buffer"),
        (4, g.R[:-1], None, "data_log_radius must be"),
        (0, Y[:, :1].copy(), None, "embedding must be"),
        (0, Y, grad.ravel()[:g.n], "must not overlap"),  # radii inside grad
    ):
        bufs = list(good)
        bufs[at] = bad
        with pytest.raises(ValueError, match=words):
            ostrel._native_ostrel.umap_density_step_f32(*bufs, g.n, 2, A, B, 1.0, 0.1, 0.5, radii, grad, 1)
