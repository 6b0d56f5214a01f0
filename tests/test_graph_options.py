"""The estimator's graph options (local_connectivity, set_op_mix_ratio,
disconnection_distance) and unique=True, end to end."""

import math
import warnings

import numpy as np
import pytest

from corvane.ostrel import UMAP
from corvane.ostrel._common import SeedStreams, seed_streams
from corvane.ostrel._graph import query_strengths
from corvane.ostrel._layout import initialize
from corvane.ostrel._neighbors import disconnection_threshold
from corvane.ostrel._transform import query_graph
from test_graph import model_membership, model_smooth

FAST = {"n_neighbors": 10, "n_epochs": 30, "random_state": 3, "n_jobs": 1}


@pytest.fixture(scope="module")
def digits():
    from sklearn.datasets import load_digits

    return np.ascontiguousarray(load_digits().data[:400], dtype=np.float32)


def _bits(a):
    return np.ascontiguousarray(a).view(np.uint32)


def _same_fit(a, b):
    assert np.array_equal(_bits(a.embedding_), _bits(b.embedding_))
    assert np.array_equal(a.graph_.indptr, b.graph_.indptr) and np.array_equal(a.graph_.indices, b.graph_.indices)
    assert np.array_equal(_bits(a.graph_.data), _bits(b.graph_.data))


@pytest.mark.parametrize("metric", ["euclidean", "cosine", "correlation"])
def test_options_at_their_defaults_give_the_same_bytes(digits, metric):
    plain = UMAP(metric=metric, **FAST).fit(digits)
    given = UMAP(metric=metric, local_connectivity=1.0, set_op_mix_ratio=1.0, disconnection_distance=None,
                 unique=False, **FAST).fit(digits)
    _same_fit(plain, given)
    # No pair of digits is as far apart as a bounded metric allows: its cut
    # at the largest distance changes nothing, as no cut at all.
    _same_fit(plain, UMAP(metric=metric, disconnection_distance=math.inf, **FAST).fit(digits))
    # Distinct rows only: unique=True is the plain fit.
    _same_fit(plain, UMAP(metric=metric, unique=True, **FAST).fit(digits))
    np.testing.assert_array_equal(plain.transform(digits[:20] + 1), given.transform(digits[:20] + 1))


# The largest distance of each metric whatever its rows, by hand; braycurtis
# (1 only on non-negative rows) and canberra (the column count) have none.
LARGEST = {"cosine": 2.0, "correlation": 2.0, "yule": 2.0, "hellinger": 1.0, "hamming": 1.0, "jaccard": 1.0,
           "dice": 1.0, "russellrao": 1.0, "rogerstanimoto": 1.0, "sokalsneath": 1.0, "haversine": math.pi}


def test_disconnection_threshold_by_metric():
    from corvane.ostrel._metrics import METRIC_NAMES

    for metric in METRIC_NAMES + ("precomputed",):
        assert disconnection_threshold(None, metric) == LARGEST.get(metric, math.inf), metric
    assert disconnection_threshold(0.5, "cosine") == 0.5
    assert disconnection_threshold(3.0, "jaccard") == 3.0


@pytest.mark.parametrize("metric", ["jaccard", "dice"])
def test_binary_metric_cuts_rows_without_a_common_non_zero(metric):
    """Two groups of binary rows on disjoint columns: a row of the small
    group must take neighbours from the other, at distance 1 (no common
    non-zero), and those entries carry no edge by default; with no cut they
    do."""
    from scipy.spatial.distance import cdist

    rng = np.random.default_rng(1)
    X = np.zeros((40, 30), np.float32)
    X[:10, :10] = rng.random((10, 10)) < 0.6
    X[10:, 10:] = rng.random((30, 20)) < 0.4
    X[np.arange(40), np.where(np.arange(40) < 10, 0, 10)] = 1  # no zero rows
    group = np.arange(40) >= 10
    params = dict(metric=metric, n_neighbors=15, n_epochs=10, init="random", random_state=0, n_jobs=1)
    cut = UMAP(**params).fit(X)
    across = group[cut.knn_indices_] != group[:, None]
    assert across[:10].sum(1).min() >= 15 - 10  # the small group's rows reach across
    np.testing.assert_array_equal(cdist(X, X, "jaccard" if metric == "jaccard" else "dice")[
        np.arange(40)[:, None], cut.knn_indices_][across], 1.0)
    np.testing.assert_array_equal(cut.knn_dists_[across], 1.0)

    def edges_across(graph):
        g = graph.tocoo()
        return int((group[g.row] != group[g.col]).sum())

    assert edges_across(cut.graph_) == 0
    assert edges_across(UMAP(disconnection_distance=math.inf, **params).fit(X).graph_) > 0


def test_bounded_metric_cuts_at_its_largest_distance():
    """Neighbours given at cosine distance 2 (opposite directions) carry no
    edge by default, and do with no cut."""
    rng = np.random.default_rng(0)
    n, k = 60, 6
    # Each row: the point itself, then k - 1 distinct others.
    idx = np.stack([np.concatenate([[i], rng.choice(np.delete(np.arange(n), i), k - 1, replace=False)])
                    for i in range(n)]).astype(np.int32)
    dist = np.sort(rng.uniform(0.1, 1.5, (n, k)), axis=1).astype(np.float32)
    dist[:, 0] = 0
    dist[::3, -1] = 2.0
    far = {(i, int(idx[i, -1])) for i in range(0, n, 3)}
    far |= {(j, i) for i, j in far}
    near = {(i, int(j)) for i in range(n) for j, d in zip(idx[i, 1:], dist[i, 1:]) if d < 2.0}
    near |= {(j, i) for i, j in near}
    far -= near  # a pair also listed nearer keeps its edge from that entry
    assert far
    edges = {}
    for cut in (None, math.inf):
        g = UMAP(metric="cosine", precomputed_knn=(idx, dist), **{**FAST, "n_neighbors": k}).set_params(
            disconnection_distance=cut).fit(None).graph_.tocoo()
        edges[cut] = set(zip(g.row.tolist(), g.col.tolist()))
    assert edges[math.inf] - edges[None] == far
    assert edges[None] <= edges[math.inf]


def test_disconnected_points_keep_their_start_and_no_edge_is_long(digits):
    cut = 25.0
    with pytest.warns(UserWarning, match=r"^(\d+) point\(s\) have no edge") as record:
        model = UMAP(disconnection_distance=cut, **FAST).fit(digits)
    g = model.graph_.tocoo()
    # Brute force: every kept edge joins rows closer than the cut.
    assert np.all(np.linalg.norm(digits[g.row] - digits[g.col], axis=1) < cut)
    alone = np.diff(model.graph_.indptr) == 0
    assert str(alone.sum()) == record[0].message.args[0].split()[0]
    assert alone.sum() > 0
    start = initialize(model.graph_, 2, "spectral", data=digits, random_state=SeedStreams(seed_streams(3)))
    np.testing.assert_array_equal(model.embedding_[alone], start[alone])
    assert np.all(np.abs(model.embedding_[~alone] - start[~alone]).max(axis=1) > 0)


def test_mix_ratio_and_local_connectivity_change_the_graph(digits):
    """Intersection keeps only the pairs both ends chose; a larger local
    connectivity gives more edges full strength."""
    union = UMAP(**FAST).fit(digits)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        inter = UMAP(set_op_mix_ratio=0.0, **FAST).fit(digits)
    idx = union.knn_indices_
    chosen = {(i, int(j)) for i in range(len(idx)) for j in idx[i, 1:]}
    mutual = {(i, j) for i, j in chosen if (j, i) in chosen}
    g = inter.graph_.tocoo()
    assert set(zip(g.row.tolist(), g.col.tolist())) == mutual
    wide = UMAP(local_connectivity=3.0, **FAST).fit(digits)
    assert np.count_nonzero(wide.graph_.data == 1.0) > np.count_nonzero(union.graph_.data == 1.0)


@pytest.mark.parametrize("lc", [0.5, 1.0, 2.5])
def test_query_strengths_follow_the_rules(digits, lc):
    rng = np.random.default_rng(1)
    idx = rng.integers(0, 400, (30, 8)).astype(np.int32)
    dist = np.sort(rng.uniform(0.5, 9.0, (30, 8)), axis=1).astype(np.float32)
    idx[4, 0] = 4  # a fitted row number equal to the query's: not a self entry
    vals = query_strengths(idx, dist, lc)
    sigmas, rhos = model_smooth(dist, 8, lc=lc)
    want = model_membership(idx, dist, sigmas, rhos, bipartite=1)[2].reshape(30, 8)
    np.testing.assert_array_equal(_bits(vals), _bits(want))
    if lc == 1.0:
        np.testing.assert_array_equal(_bits(vals), _bits(query_graph(idx, dist)))
    cut = query_strengths(idx, dist, lc, disconnection_distance=4.0)
    np.testing.assert_array_equal(cut, np.where(dist >= 4.0, 0, vals))


def test_transform_places_rows_without_neighbours_on_the_nearest(digits):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        model = UMAP(disconnection_distance=30.0, **FAST).fit(digits)
    lonely = digits[:3] + 40.0  # every fitted row is farther than 30
    nearest = np.argmin(((lonely[:, None, :] - digits[None]) ** 2).sum(-1), axis=1)
    with pytest.warns(UserWarning, match=r"^3 new row\(s\) have no fitted neighbour"):
        Y = model.transform(lonely)
    np.testing.assert_array_equal(Y, model.embedding_[nearest])


def _with_duplicates(X, seed=0):
    """X's rows, some repeated, in shuffled order; and the distinct rows in
    order of first occurrence, found by hand."""
    rng = np.random.default_rng(seed)
    rows = np.concatenate([np.arange(len(X)), rng.integers(0, len(X), len(X) // 3)])
    rng.shuffle(rows)
    seen, first = set(), []
    for r in rows.tolist():
        if r not in seen:
            seen.add(r)
            first.append(r)
    return X[rows], X[first]


def test_unique_embeds_distinct_rows_once(digits):
    X, distinct = _with_duplicates(digits)
    model = UMAP(unique=True, **FAST).fit(X)
    alone = UMAP(**FAST).fit(distinct)
    # The steps ran on the distinct rows: their embedding, neighbours and graph.
    np.testing.assert_array_equal(_bits(model.embedding_[model.unique_rows_]), _bits(alone.embedding_))
    np.testing.assert_array_equal(model.knn_indices_, alone.knn_indices_)
    assert model.graph_.shape == (len(distinct), len(distinct))
    np.testing.assert_array_equal(X[model.unique_rows_], distinct)
    np.testing.assert_array_equal(X[model.unique_rows_][model.unique_inverse_], X)
    # Every row sits exactly where every row equal to it sits.
    keys = [r.tobytes() for r in X]
    where = {}
    for key, y in zip(keys, model.embedding_):
        assert np.array_equal(where.setdefault(key, y), y)
    # transform: a fitted row goes onto its place, new rows as the plain model puts them.
    np.testing.assert_array_equal(model.transform(X[:25]), model.embedding_[:25])
    np.testing.assert_array_equal(model.transform(digits[:10] + 0.5), alone.transform(digits[:10] + 0.5))


def test_unique_with_an_init_array_takes_the_first_rows(digits):
    X, distinct = _with_duplicates(digits, seed=2)
    init = np.random.default_rng(0).uniform(-1, 1, (len(X), 2))
    model = UMAP(unique=True, init=init, **FAST).fit(X)
    first = model.unique_rows_
    alone = UMAP(init=init[first], **FAST).fit(distinct)
    np.testing.assert_array_equal(model.embedding_[first], alone.embedding_)


@pytest.mark.parametrize(
    "params, X, message",
    [
        ({"unique": True, "n_neighbors": 5}, np.repeat(np.eye(4, dtype=np.float32), 3, axis=0),
         "unique=True leaves 4 distinct rows, fewer than n_neighbors=5"),
        ({"unique": "yes"}, None, "unique must be True or False"),
        ({"local_connectivity": -0.5}, None, "local_connectivity must be"),
        ({"set_op_mix_ratio": 2}, None, r"set_op_mix_ratio must lie in \[0, 1\]"),
        ({"disconnection_distance": -3.0}, None, "disconnection_distance must be a positive number"),
    ],
)
def test_refusals_name_the_parameter(digits, params, X, message):
    with pytest.raises(ValueError, match=message):
        UMAP(**{**FAST, **params}).fit(digits if X is None else X)


def test_unique_refuses_precomputed_neighbours(digits):
    small = UMAP(**FAST).fit(digits)
    with pytest.raises(ValueError, match="precomputed_knn cannot be used with it"):
        UMAP(unique=True, precomputed_knn=(small.knn_indices_, small.knn_dists_), **FAST).fit(digits)


# --- the command and the AnnData functions ------------------------------------------------

CLI_FAST = ["--n-neighbors", "10", "--n-epochs", "30", "--seed", "3", "--threads", "1", "-q"]


def test_command_passes_the_options_on(tmp_path, digits):
    from corvane.ostrel._cli import main

    X, _ = _with_duplicates(digits[:200])
    np.save(tmp_path / "x.npy", X)
    flags = ["--local-connectivity", "1.5", "--set-op-mix-ratio", "0.7", "--disconnection-distance", "60",
             "--unique"]
    assert main(["embed", str(tmp_path / "x.npy"), "-o", str(tmp_path / "y.npy"), *CLI_FAST, *flags]) == 0
    want = UMAP(local_connectivity=1.5, set_op_mix_ratio=0.7, disconnection_distance=60.0, unique=True,
                **FAST).fit_transform(X)
    assert np.load(tmp_path / "y.npy").tobytes() == want.tobytes()


def test_anndata_takes_the_graph_options(digits):
    anndata = pytest.importorskip("anndata")
    from corvane.ostrel import neighbors_anndata, umap_anndata

    adata = anndata.AnnData(X=digits[:200].copy())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        umap_anndata(adata, n_neighbors=10, maxiter=30, random_state=3, n_jobs=1, use_rep="X",
                     local_connectivity=2.0, set_op_mix_ratio=0.5, disconnection_distance=30.0)
        model = UMAP(local_connectivity=2.0, set_op_mix_ratio=0.5, disconnection_distance=30.0,
                     **FAST).fit(digits[:200])
    got = adata.obsp["connectivities"]
    assert (got != model.graph_).nnz == 0
    assert adata.uns["neighbors"]["params"]["set_op_mix_ratio"] == 0.5
    with pytest.raises(ValueError, match="set_op_mix_ratio must lie in"):
        neighbors_anndata(adata, 10, use_rep="X", set_op_mix_ratio=-1.0)
    with pytest.raises(ValueError, match="the graph options apply only when they are computed"):
        umap_anndata(adata, local_connectivity=2.0)


@pytest.mark.parametrize(
    "extra, message",
    [
        (["--local-connectivity", "-1"], "--local-connectivity must be a finite non-negative number, got -1.0"),
        (["--set-op-mix-ratio", "1.2"], "--set-op-mix-ratio must lie in [0, 1], got 1.2"),
        (["--disconnection-distance", "0"], "--disconnection-distance must be positive (inf: none), got 0.0"),
        (["--unique", "-o", "out.h5ad"], "--unique cannot write -o .h5ad"),
    ],
)
def test_command_refuses_bad_graph_options(tmp_path, capsys, digits, extra, message):
    from corvane.ostrel._cli import main

    np.save(tmp_path / "x.npy", digits[:50])
    out = ["-o", str(tmp_path / "y.npy")] if "-o" not in extra else []
    extra = [str(tmp_path / e) if e.endswith(".h5ad") else e for e in extra]
    assert main(["embed", str(tmp_path / "x.npy"), *out, *CLI_FAST, *extra]) == 2
    assert message in capsys.readouterr().err
    assert not (tmp_path / "y.npy").exists()
