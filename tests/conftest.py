import array

import pytest


@pytest.fixture
def assert_released():
    """Check that no buffer view of the given array.array objects is still held:
    an array.array refuses to resize while it exports a buffer."""

    def check(*arrays):
        for a in arrays:
            a.append(a[0] if len(a) else 0)
            a.pop()

    return check

