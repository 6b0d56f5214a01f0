"""Helpers shared by the pipeline steps: thread counts, seeds, input checks."""

import os

import numpy as np

# Streams drawn from one random_state, in this order; each step takes its own.
KNN_STREAM, INIT_STREAM, LAYOUT_STREAM = 0, 1, 2
_N_STREAMS = 3


def release_free_memory():
    """Hand freed heap memory back to the system (glibc only).

    The C allocator keeps blocks that one phase freed; without this the next
    phase's large blocks come on top of them and the resident set grows past
    what is actually live."""
    try:
        import ctypes

        trim = ctypes.CDLL(None).malloc_trim
    except (OSError, AttributeError):
        return
    trim(0)


def usable_cpus():
    """Processors this process may run on: its CPU affinity (taskset, cgroup
    cpusets) where the system reports one, else every online processor."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        pass
    try:
        n = os.sysconf("SC_NPROCESSORS_ONLN")
    except (ValueError, OSError, AttributeError):
        n = os.cpu_count() or 1
    return max(1, int(n))


# BLAS threads of NumPy and SciPy while a fit runs (its graph, spectral and
# PCA steps): a fixed count, since a reduction split over more threads may
# round differently, and one, since these steps gain nothing from more (the
# spectral step on 100,000 rows took as long on one as on two) while idle
# BLAS threads spin against the search's and the layout's on a busy machine.
BLAS_THREADS = 1


# Beyond the processor count of any single machine Linux runs on today, and
# far beyond it in cost: each thread reserves its stack, and each logical
# layout worker keeps a gradient buffer of n x n_components floats.
MAX_THREADS = 4096


def resolve_n_jobs(n_jobs, name="n_jobs"):
    """The kernels' thread count for a joblib-style n_jobs: None and -1 mean
    every processor this process may run on, -2 all but one, and so on, never
    below 1. `name` is what the caller calls the setting, for the message."""
    if n_jobs is None:
        return usable_cpus()
    if isinstance(n_jobs, (bool, np.bool_)) or not isinstance(n_jobs, (int, np.integer)):
        raise ValueError(f"{name} must be an integer or None, got {n_jobs!r}")
    n_jobs = int(n_jobs)
    if n_jobs == 0:
        raise ValueError(f"{name} must not be 0")
    if n_jobs > MAX_THREADS:
        raise ValueError(f"{name} must be at most {MAX_THREADS} (more threads than any machine "
                         f"has processors only cost memory), got {n_jobs}")
    if n_jobs < 0:
        return max(1, usable_cpus() + 1 + n_jobs)
    return n_jobs


class SeedStreams(tuple):
    """Seeds already drawn from one random_state, handed to every step of a
    run so that the run draws from it once."""


def seed_streams(random_state):
    """Three 64-bit seeds (kNN, initialisation, layout) from random_state.

    An int gives the same seeds every time; a RandomState or Generator is
    drawn from once; None takes fresh entropy from the operating system."""
    if isinstance(random_state, SeedStreams):
        return list(random_state)
    if random_state is None:
        ss = np.random.SeedSequence()
    elif isinstance(random_state, (bool, np.bool_)):
        raise ValueError(f"random_state must be None, an int, a RandomState or a Generator, got {random_state!r}")
    elif isinstance(random_state, (int, np.integer)):
        if random_state < 0:
            raise ValueError(f"random_state must be non-negative, got {random_state}")
        ss = np.random.SeedSequence(int(random_state))
    elif isinstance(random_state, np.random.RandomState):
        ss = np.random.SeedSequence(int(random_state.randint(0, 2**31 - 1, dtype=np.int64)))
    elif isinstance(random_state, np.random.Generator):
        ss = np.random.SeedSequence(int(random_state.integers(0, 2**63 - 1)))
    else:
        raise ValueError(f"random_state must be None, an int, a RandomState or a Generator, got {random_state!r}")
    return [int(s) for s in ss.generate_state(_N_STREAMS, np.uint64)]


def stream_seed(random_state, stream):
    return seed_streams(random_state)[stream]


INT32_MAX = 2**31 - 1


def check_data(X, n_neighbors=None, name="X"):
    """X as a C-contiguous float32 matrix, or ValueError before any kernel runs."""
    if hasattr(X, "toarray") and hasattr(X, "nnz"):
        raise ValueError(f"{name} is a sparse matrix; pass a dense array (for example X.toarray())")
    try:
        A = np.asarray(X)
    except Exception as e:
        raise ValueError(f"{name} cannot be read as a numeric array: {e}") from None
    if A.ndim != 2:
        raise ValueError(f"{name} must be a 2-D array (rows x features), got {A.ndim} dimension(s)")
    if A.dtype.kind not in "biuf":
        raise ValueError(f"{name} must hold numbers, got dtype {A.dtype}")
    n, d = A.shape
    if n == 0 or d == 0:
        raise ValueError(f"{name} is empty: shape {A.shape}")
    if n > INT32_MAX or d > INT32_MAX:
        raise ValueError(f"{name} is too large: shape {A.shape}")
    with np.errstate(over="ignore"):
        A = np.ascontiguousarray(A, dtype=np.float32)
    finite = np.isfinite(A)
    if not finite.all():
        row, col = np.unravel_index(int(np.argmin(finite)), finite.shape)
        raise ValueError(f"{name} contains NaN or infinite values (or values too large for float32); "
                         f"the first at row {row}, column {col} (from 0): {A[row, col]}")
    if n_neighbors is not None and n < n_neighbors:
        raise ValueError(f"{name} has {n} row{'' if n == 1 else 's'}, fewer than n_neighbors={n_neighbors}")
    return A


def check_n_neighbors(n_neighbors):
    if isinstance(n_neighbors, (bool, np.bool_)) or not isinstance(n_neighbors, (int, np.integer)):
        raise ValueError(f"n_neighbors must be an integer, got {n_neighbors!r}")
    if n_neighbors < 2:
        raise ValueError(f"n_neighbors must be at least 2, got {n_neighbors}")
    return int(n_neighbors)


SIMD_LEVELS = ("portable", "avx2", "avx512")


def simd_level():
    """The instruction-set level the kernels use: "portable", "avx2" or
    "avx512". Every level gives the same bytes; the environment variable
    OSTREL_SIMD forces a lower one (read on every kernel call).

    Raises ValueError when OSTREL_SIMD names an unknown level or one this
    processor lacks."""
    from . import _native_ostrel as native

    in_use, best = native.simd_levels()
    if in_use < 0:
        asked = os.environ.get("OSTREL_SIMD", "")
        have = ", ".join(SIMD_LEVELS[: best + 1])
        if asked not in SIMD_LEVELS:
            raise ValueError(f"OSTREL_SIMD={asked!r} is not a level: use one of {', '.join(SIMD_LEVELS)}")
        raise ValueError(f"OSTREL_SIMD={asked!r}: this processor lacks it (it has {have})")
    return SIMD_LEVELS[in_use]


_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__)) + os.sep


def warn(message, category=UserWarning):
    """warnings.warn attributed to the first frame outside this package: the
    caller's own line, however many of the package's calls lie between."""
    import sys
    import warnings

    level, frame = 1, sys._getframe(0)
    while frame is not None and frame.f_code.co_filename.startswith(_PACKAGE_DIR):
        frame, level = frame.f_back, level + 1
    warnings.warn(message, category, stacklevel=level)
