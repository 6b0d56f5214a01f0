import array
import os

import pytest


def pytest_configure(config):
    """Under `make pysan` the sanitized module must be the one imported."""
    expected = os.environ.get("OSTREL_EXPECT_MODULE")
    if expected:
        from corvane.ostrel import _native_ostrel

        if not os.path.realpath(_native_ostrel.__file__).startswith(os.path.realpath(expected)):
            raise pytest.UsageError(f"imported {_native_ostrel.__file__}, not the build under {expected}")


@pytest.fixture
def assert_released():
    """Check that no buffer view of the given array.array objects is still held:
    an array.array refuses to resize while it exports a buffer."""

    def check(*arrays):
        for a in arrays:
            a.append(a[0] if len(a) else 0)
            a.pop()

    return check
