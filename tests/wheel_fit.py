"""A small end-to-end fit, as a user runs it from an installed wheel: prints
the SHA-256 of each step's output, which tests/wheel_test.sh compares between
the development build, the x86-64 wheel and the aarch64 wheel (all the same
bytes, by the kernels' design)."""

import hashlib

import numpy as np
from sklearn.datasets import load_digits

import corvane.ostrel as ost


def sha(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()


def main():
    X = np.ascontiguousarray(load_digits().data[:600], dtype=np.float32)
    model = ost.UMAP(random_state=0, n_jobs=2, n_epochs=100).fit(X)
    g = model.graph_
    assert model.embedding_.shape == (X.shape[0], 2) and np.isfinite(model.embedding_).all()
    print("knn", sha(model.knn_indices_, model.knn_dists_))
    print("graph", sha(g.indptr, g.indices, g.data))
    print("embedding", sha(model.embedding_))
    print("version", ost.__version__)


if __name__ == "__main__":
    main()
