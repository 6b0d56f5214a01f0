"""unique=True: identical rows embedded once, their duplicates placed on them."""

import numpy as np


def distinct_rows(X):
    """(first, inverse) for a C-contiguous float32 matrix: first, the row
    numbers of the distinct rows in order of first occurrence; inverse, for
    every row the position of its first occurrence in `first`. Rows are equal
    when their float32 bytes are (so 0.0 and -0.0 differ). None when all rows
    differ."""
    n, d = X.shape
    keys = np.ascontiguousarray(X).view(np.dtype((np.void, 4 * d))).ravel()
    _, first_sorted, inverse = np.unique(keys, return_index=True, return_inverse=True)
    if len(first_sorted) == n:
        return None
    order = np.argsort(first_sorted, kind="stable")
    position = np.empty(len(order), np.intp)
    position[order] = np.arange(len(order))
    return first_sorted[order], position[inverse.ravel()]
