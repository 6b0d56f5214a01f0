"""log and exp of float64 arrays by correctly rounded operations alone
(+, -, *, /, frexp, ldexp, rint), so that their bits are the same on every
processor: NumPy's own log, exp and power run vector code on some
processors whose last bits differ from those of others. Used where a
result's bits must not depend on the machine (the density step's radii,
the labels' graph)."""

import math

import numpy as np

_LN2 = 0.6931471805599453
# ln 2 in two parts, the first with trailing zero bits, so that k * _LN2_HI
# is exact for the exponents met here.
_LN2_HI = 6.93147180369123816490e-01
_LN2_LO = 1.90821492927058770002e-10
_SQRT_HALF = 0.7071067811865476
# 1 / (2j + 1) for j = 10 ... 0: log(m) = 2 atanh(s) = 2 s sum_j s^2j / (2j + 1).
_ATANH_COEFFS = tuple(1.0 / (2 * j + 1) for j in range(10, -1, -1))
# 1 / j! for j = 13 ... 0.
_EXP_COEFFS = tuple(1.0 / math.factorial(j) for j in range(13, -1, -1))


def log(x):
    """Natural logarithm of positive finite float64 values, within a few
    units in the last place."""
    m, e = np.frexp(x)
    low = m < _SQRT_HALF
    m = np.where(low, m * 2.0, m)  # now in [sqrt(1/2), sqrt(2))
    k = (e - low).astype(np.float64)
    s = (m - 1.0) / (m + 1.0)
    z = s * s
    p = np.full_like(z, _ATANH_COEFFS[0])
    for c in _ATANH_COEFFS[1:]:
        p *= z
        p += c
    p *= s
    p *= 2.0
    p += k * _LN2_LO
    p += k * _LN2_HI
    return p


def exp(y):
    """exp of float64 values (y <= 700), within a few units in the last place."""
    k = np.rint(y * (1.0 / _LN2))
    r = (y - k * _LN2_HI) - k * _LN2_LO  # in [-0.35, 0.35]
    p = np.full_like(r, _EXP_COEFFS[0])
    for c in _EXP_COEFFS[1:]:
        p *= r
        p += c
    return np.ldexp(p, k.astype(np.int64))
