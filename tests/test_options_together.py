"""The estimator's options used together: duplicates folded by unique=True
with labels and with the density radii, and the pairs that are refused."""

import numpy as np
import pytest
from sklearn.datasets import load_digits

from corvane.ostrel import UMAP


@pytest.fixture(scope="module")
def digits_with_copies():
    X, y = load_digits(return_X_y=True)
    X, y = X[:300].astype(np.float32), y[:300]
    copies = np.arange(0, 300, 7)
    return np.vstack([X, X[copies]]), np.concatenate([y, y[copies]]), copies


def fit(**kw):
    return UMAP(**{"n_neighbors": 10, "n_epochs": 40, "random_state": 3, "n_jobs": 2, **kw})


def test_unique_with_labels_fits_the_distinct_rows_and_their_labels(digits_with_copies):
    X, y, copies = digits_with_copies
    folded = fit(unique=True).fit(X, y)
    alone = fit().fit(X[:300], y[:300])
    assert np.array_equal(folded.embedding_[:300], alone.embedding_)
    assert np.array_equal(folded.embedding_[300:], folded.embedding_[copies])


def test_unique_reads_the_init_array_and_the_labels_at_first_occurrences(digits_with_copies):
    X, y, copies = digits_with_copies
    start = np.random.default_rng(0).uniform(-5, 5, (len(X), 2)).astype(np.float32)
    others = y.copy()
    others[300:] = (others[300:] + 1) % 10  # the copies' own labels are ignored
    folded = fit(unique=True, init=start).fit(X, others)
    alone = fit(init=start[:300]).fit(X[:300], y[:300])
    assert np.array_equal(folded.embedding_[:300], alone.embedding_)
    assert np.array_equal(folded.embedding_[300:], folded.embedding_[copies])


def test_unique_with_density_radii_gives_every_row_its_representatives(digits_with_copies):
    X, _, copies = digits_with_copies
    folded = fit(unique=True, densmap=True, n_epochs=20).fit(X)
    alone = fit(densmap=True, n_epochs=20).fit(X[:300])
    for name in ("rad_orig_", "rad_emb_"):
        got = getattr(folded, name)
        assert got.shape == (len(X),)
        assert np.array_equal(got[:300], getattr(alone, name))
        assert np.array_equal(got[300:], got[copies])


def test_density_radii_come_from_the_data_graph_under_a_numeric_target(digits_with_copies):
    X, y, _ = digits_with_copies
    plain = fit(output_dens=True).fit(X[:300])
    target = fit(output_dens=True, target_metric="l2").fit(X[:300], y[:300].astype(float))
    assert np.array_equal(plain.rad_orig_, target.rad_orig_)


@pytest.mark.parametrize("kw, message", [
    ({"unique": True, "metric": "precomputed"}, "unique=True needs the data"),
])
def test_refused_pairs(digits_with_copies, kw, message):
    X = digits_with_copies[0][:100]
    D = np.sqrt(((X[:, None, :] - X[None, :, :]) ** 2).sum(-1))
    with pytest.raises(ValueError, match=message):
        fit(**kw).fit(D)


def test_cut_rows_with_density_and_labels_have_no_radius_and_keep_their_start(digits_with_copies):
    X, y, _ = digits_with_copies
    X, y = X[:300], y[:300]
    with pytest.warns(UserWarning, match="have no edge"):
        dens = fit(densmap=True, disconnection_distance=25.0).fit(X, y)
    with pytest.warns(UserWarning, match="have no edge"):
        plain = fit(disconnection_distance=25.0).fit(X, y)
    alone = np.diff(dens.graph_.indptr) == 0
    assert alone.any() and not alone.all()
    for name in ("rad_orig_", "rad_emb_"):
        assert np.array_equal(np.isnan(getattr(dens, name)), alone)
    assert np.array_equal(dens.embedding_[alone], plain.embedding_[alone])
    with pytest.warns(UserWarning, match="have no edge"):
        one_thread = fit(densmap=True, disconnection_distance=25.0, n_jobs=1).fit(X, y)
    assert one_thread.embedding_.tobytes() == dens.embedding_.tobytes()
