import array
import os

import numpy as np
import pytest


def gaussian_blobs(n, d, centers, seed=0, spread=5.0):
    """n float32 rows around `centers` random centres, unit noise."""
    rng = np.random.default_rng(seed)
    c = rng.standard_normal((centers, d)) * spread
    return (c[rng.integers(0, centers, n)] + rng.standard_normal((n, d))).astype(np.float32)


def pytest_configure(config):
    """Under `make pysan` the sanitized module must be the one imported."""
    expected = os.environ.get("OSTREL_EXPECT_MODULE")
    if expected:
        from corvane.ostrel import _native_ostrel

        if not os.path.realpath(_native_ostrel.__file__).startswith(os.path.realpath(expected)):
            raise pytest.UsageError(f"imported {_native_ostrel.__file__}, not the build under {expected}")


def pytest_runtest_logstart(nodeid, location):
    """Under `make pysan` a sanitizer stops the interpreter at once, before
    pytest can say which test ran: note it in the report folder first."""
    folder = os.environ.get("OSTREL_SANITIZER_LOG")
    if folder:
        with open(os.path.join(folder, "test"), "w") as f:
            f.write(nodeid + "\n")


def pytest_runtest_logfinish(nodeid, location):
    folder = os.environ.get("OSTREL_SANITIZER_LOG")
    if folder:
        os.unlink(os.path.join(folder, "test"))


@pytest.fixture
def assert_released():
    """Check that no buffer view of the given array.array objects is still held:
    an array.array refuses to resize while it exports a buffer."""

    def check(*arrays):
        for a in arrays:
            a.append(a[0] if len(a) else 0)
            a.pop()

    return check
