"""Seeded fits give the same bytes under two NumPy/SciPy pairs: the installed
one and NumPy 1.26 / SciPy 1.11, in a venv of its own under build/ (made on
the first run from the package index; the test skips when it cannot be made).
Both run the same package files and the same built extension, which uses no
NumPy C interface, so only the libraries differ. Digits, MNIST's test digits
and pbmc68k, each with the spectral, PCA and random starts."""

import gzip
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import corvane.ostrel

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "..", "shared", "data")
OTHER = os.path.join(ROOT, "build", "venv-numpy1.26")
OTHER_PINS = ["numpy==1.26.4", "scipy==1.11.4", "scikit-learn==1.6.1", "threadpoolctl"]

# Each fit's bytes, a and b (as float64 hex), in the interpreter that runs it.
CHILD = r"""
import hashlib, json, sys
import numpy as np, scipy
import corvane.ostrel as ost
out = {"versions": [np.__version__, scipy.__version__]}
out["ab"] = [float.hex(v) for v in ost.find_ab_params(1.0, 0.1)] + [float.hex(v) for v in ost.find_ab_params(1.5, 0.37)]
for path in sys.argv[1:]:
    X = np.load(path)
    name = path.rsplit("/", 1)[-1]
    for init in ("spectral", "pca", "random"):
        Y = ost.UMAP(n_epochs=30, init=init, random_state=7, n_jobs=4).fit_transform(X)
        out[name + ":" + init] = hashlib.sha256(Y.tobytes()).hexdigest()
print(json.dumps(out))
"""


def other_python():
    python = os.path.join(OTHER, "bin", "python")
    probe = [python, "-c", "import numpy, scipy, sklearn, threadpoolctl; print(numpy.__version__)"]
    if os.path.exists(python) and subprocess.run(probe, capture_output=True).returncode == 0:
        return python
    try:
        subprocess.run([sys.executable, "-m", "venv", "--clear", OTHER], check=True, capture_output=True)
        subprocess.run([python, "-m", "pip", "install", "--quiet", *OTHER_PINS], check=True, capture_output=True,
                       timeout=600)
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
        pytest.skip(f"no venv with {', '.join(OTHER_PINS[:2])}: {e}")
    return python


def data_files(folder):
    from sklearn.datasets import load_digits

    paths = []
    digits = os.path.join(folder, "digits.npy")
    np.save(digits, load_digits().data.astype(np.float32))
    paths.append(digits)
    mnist = os.path.join(DATA, "mnist-t10k", "t10k-images-idx3-ubyte.gz")
    pbmc = os.path.join(DATA, "pbmc68k-reduced", "X_pca.npy")
    if not (os.path.exists(mnist) and os.path.exists(pbmc)):
        pytest.skip("the shared data (MNIST's test digits, pbmc68k) are not beside the checkout")
    with gzip.open(mnist) as f:
        X = np.frombuffer(f.read(), np.uint8, offset=16).reshape(-1, 784).astype(np.float32)
    paths.append(os.path.join(folder, "mnist.npy"))
    np.save(paths[-1], X)
    paths.append(pbmc)
    return paths


def run(python, package_dir, paths):
    env = dict(os.environ, PYTHONPATH=package_dir, OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([python, "-c", CHILD, *paths], capture_output=True, text=True, env=env, timeout=600)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_fits_have_the_same_bytes_with_other_numpy_and_scipy(tmp_path):
    python = other_python()
    # The package as this interpreter imports it, and nothing else, on both sides.
    package_dir = tmp_path / "pkg"
    (package_dir / "corvane").mkdir(parents=True)
    os.symlink(os.path.dirname(os.path.abspath(corvane.ostrel.__file__)), package_dir / "corvane" / "ostrel")
    paths = data_files(str(tmp_path))
    here = run(sys.executable, str(package_dir), paths)
    there = run(python, str(package_dir), paths)
    assert here.pop("versions") != there.pop("versions")
    assert here == there
