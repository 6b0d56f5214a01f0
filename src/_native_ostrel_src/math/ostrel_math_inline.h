// ostrel_math's exp and log2 as inline functions, for loops that call them
// per item: ostrel_math::exp and ostrel_math::log2 are these, and a caller
// compiled for FMA (a function with target("avx2,fma")) gets them inlined
// with each std::fma one instruction instead of a call into the C library.
// The same operations either way, so the same bits.
#ifndef OSTREL_MATH_INLINE_H
#define OSTREL_MATH_INLINE_H

#include <cmath>
#include <cstdint>
#include <cstring>

#include "math/math_tables.h"

#ifdef __clang__
#pragma clang fp contract(off)
#endif

#if defined(__GNUC__) || defined(__clang__)
#define OSTREL_MATH_INLINE inline __attribute__((always_inline))
#else
#define OSTREL_MATH_INLINE inline
#endif

namespace ostrel_math {
namespace inl {

namespace T = tables;

OSTREL_MATH_INLINE uint64_t dbits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}
OSTREL_MATH_INLINE double dfrom(uint64_t u) {
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}
OSTREL_MATH_INLINE double quiet(double x) { return dfrom(dbits(x) | 0x0008000000000000ULL); }
OSTREL_MATH_INLINE bool is_nan(double x) { return (dbits(x) & 0x7fffffffffffffffULL) > 0x7ff0000000000000ULL; }
constexpr uint64_t kDefaultNan = 0xfff8000000000000ULL;

// ---- exp ----

OSTREL_MATH_INLINE uint32_t top12(double x) { return static_cast<uint32_t>(dbits(x) >> 52); }

// 2^k (1 + tmp) scaled by s (bits sbits) when 2^k may leave double's range:
// scaled back from a safe exponent, and below the normal range rounded once
// to the subnormal grid.
inline double exp_outside(double tmp, uint64_t sbits, uint64_t ki) {
    if ((ki & 0x80000000u) == 0) {
        sbits -= uint64_t{1009} << 52;
        const double scale = dfrom(sbits);
        return 0x1p1009 * std::fma(scale, tmp, scale);
    }
    // Below 2^-1022 the product is rounded on its own, not fused (the bits
    // the library gives there).
    sbits += uint64_t{1022} << 52;
    const double scale = dfrom(sbits);
    const double st = scale * tmp;
    double y = scale + st;
    if (y < 1.0) {
        // y + lo exactly, then 1 + (y + lo) rounded: the subnormal grid once.
        double lo = scale - y + st;
        const double hi = 1.0 + y;
        lo = 1.0 - hi + y + lo;
        y = (hi + lo) - 1.0;
        if (y == 0.0) y = 0.0;
    }
    return 0x1p-1022 * y;
}

OSTREL_MATH_INLINE double exp(double x) {
    uint32_t abstop = top12(x) & 0x7ff;
    if (abstop - top12(0x1p-54) >= top12(512.0) - top12(0x1p-54)) {
        if (static_cast<int32_t>(abstop - top12(0x1p-54)) < 0) return 1.0 + x;  // tiny
        if (abstop >= top12(1024.0)) {
            if (dbits(x) == dbits(-HUGE_VAL)) return 0.0;
            if (abstop >= top12(HUGE_VAL)) return is_nan(x) ? quiet(x) : x;
            return (dbits(x) >> 63) ? 0.0 : HUGE_VAL;
        }
        abstop = 0;  // large |x|: scaled in exp_outside
    }
    const double z = T::invln2_128 * x;
    double kd = z + T::shift_52;
    const uint64_t ki = dbits(kd);
    kd -= T::shift_52;
    const double r = std::fma(kd, T::negln2lo_128, std::fma(kd, T::negln2hi_128, x));
    const int j = static_cast<int>(ki % 128);
    const uint64_t top = ki << 45;
    const double tail = T::exp_tail[j];
    const uint64_t sbits = T::exp_tab[j] + top;
    const double *c = T::exp_poly;
    const double r2 = r * r;
    const double tmp = std::fma(r2 * r2, std::fma(r, c[3], c[2]), std::fma(r2, std::fma(r, c[1], c[0]), tail + r));
    if (abstop == 0) return exp_outside(tmp, sbits, ki);
    const double scale = dfrom(sbits);
    return std::fma(scale, tmp, scale);
}

// ---- log2 ----

OSTREL_MATH_INLINE double log2(double x) {
    uint64_t ix = dbits(x);
    const uint32_t top = static_cast<uint32_t>(ix >> 48);
    constexpr uint64_t kNearLo = 0x3feea4af00000000ULL;  // 1 - 0x1.5b51p-5
    constexpr uint64_t kNearHi = 0x3ff0b55900000000ULL;  // 1 + 0x1.6ab2p-5
    if (ix - kNearLo < kNearHi - kNearLo) {
        if (ix == dbits(1.0)) return 0.0;
        const double r = x - 1.0;
        const double hi = r * T::log2_invln2hi;
        double lo = std::fma(r, T::log2_invln2lo, std::fma(r, T::log2_invln2hi, -hi));
        const double r2 = r * r;
        const double r4 = r2 * r2;
        const double *b = T::log2_poly1;
        const double b01 = std::fma(r, b[1], b[0]);
        const double y = std::fma(r2, b01, hi);
        lo += std::fma(r2, b01, hi - y);
        const double inner = std::fma(r2, std::fma(r, b[9], b[8]), std::fma(r, b[7], b[6]));
        const double outer = std::fma(r4, inner, std::fma(r2, std::fma(r, b[5], b[4]), std::fma(r, b[3], b[2])));
        lo = std::fma(r4, outer, lo);
        return y + lo;
    }
    if (top - 0x0010 >= 0x7ff0 - 0x0010) {
        if (2 * ix == 0) return -HUGE_VAL;
        if (ix == dbits(HUGE_VAL)) return x;
        if ((top & 0x8000) || (top & 0x7ff0) == 0x7ff0) return is_nan(x) ? quiet(x) : dfrom(kDefaultNan);
        ix = dbits(x * 0x1p52);  // subnormal: scale into the normal range
        ix -= uint64_t{52} << 52;
    }
    constexpr uint64_t kOff = 0x3fe6000000000000ULL;
    const uint64_t tmp = ix - kOff;
    const int i = static_cast<int>((tmp >> 46) % 64);
    const int64_t k = static_cast<int64_t>(tmp) >> 52;
    const double z = dfrom(ix - (tmp & (uint64_t{0xfff} << 52)));
    const double r = std::fma(z, T::log2_invc[i], -1.0);
    const double t1 = r * T::log2_invln2hi;
    const double t2 = std::fma(r, T::log2_invln2lo, std::fma(r, T::log2_invln2hi, -t1));
    const double t3 = static_cast<double>(k) + T::log2_logc[i];
    const double hi = t3 + t1;
    const double lo = t3 - hi + t1 + t2;
    const double r2 = r * r;
    const double r4 = r2 * r2;
    const double *a = T::log2_poly;
    const double p = std::fma(r4, std::fma(r, a[5], a[4]), std::fma(r2, std::fma(r, a[3], a[2]), std::fma(r, a[1], a[0])));
    return std::fma(r2, p, lo) + hi;
}

}  // namespace inl
}  // namespace ostrel_math

#endif  // OSTREL_MATH_INLINE_H
