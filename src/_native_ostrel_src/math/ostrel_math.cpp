// ostrel_math's functions: table-driven reductions and short polynomials in
// double, in the order of operations (and fused steps) that gives glibc
// 2.36's x86-64 FMA results. Constants: math_tables.h.
#include "math/ostrel_math.h"

#include <cmath>
#include <cstring>

#include "math/math_tables.h"
#include "math/ostrel_math_inline.h"

// Every product is rounded unless std::fma says otherwise, whatever the
// build's flags (GCC takes -ffp-contract=off from the build).
#ifdef __clang__
#pragma clang fp contract(off)
#endif

namespace ostrel_math {

namespace {

namespace T = tables;

inline uint32_t fbits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
inline float ffrom(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
using inl::dbits;
using inl::dfrom;

// NaN results, spelt out so that they do not depend on the processor's rules
// for propagating NaNs: the first NaN operand quieted, else the default NaN
// of x86-64 (sign bit set).
constexpr uint32_t kDefaultNanF = 0xffc00000u;
inline float quiet(float x) { return ffrom(fbits(x) | 0x00400000u); }
inline bool is_nan(float x) { return (fbits(x) & 0x7fffffffu) > 0x7f800000u; }
inline bool is_snan(float x) { return is_nan(x) && !(fbits(x) & 0x00400000u); }
inline float nan_of(float a, float b) { return is_nan(a) ? quiet(a) : quiet(b); }

// ---- powf ----

// log2 intervals of powf: z in [0x1.66p-1, 0x1.66p+0), 16 of them.
constexpr uint32_t kPowfLogOff = 0x3f330000u;

// 0 when y (bits) is not an integer, 1 when odd, 2 when even.
int integer_kind(uint32_t iy) {
    const int e = static_cast<int>(iy >> 23 & 0xff);
    if (e < 0x7f) return 0;
    if (e > 0x7f + 23) return 2;
    const uint32_t unit = 1u << (0x7f + 23 - e);
    if (iy & (unit - 1)) return 0;
    return (iy & unit) ? 1 : 2;
}

// Zero, infinite or NaN, from the bits.
inline bool zero_inf_nan(uint32_t i) { return 2u * i - 1u >= 2u * 0x7f800000u - 1u; }

// log2 of a positive normal float given by its bits, in double.
double powf_log2(uint32_t ix) {
    const uint32_t tmp = ix - kPowfLogOff;
    const int i = static_cast<int>((tmp >> 19) & 15);
    const uint32_t top = tmp & 0xff800000u;
    const int k = static_cast<int32_t>(top) >> 23;
    const double z = static_cast<double>(ffrom(ix - top));
    const double *c = T::powf_log_poly;
    const double r = std::fma(z, T::powf_invc[i], -1.0);
    const double y0 = T::powf_logc[i] + static_cast<double>(k);
    const double r2 = r * r;
    const double p0 = std::fma(c[0], r, c[1]);
    const double p1 = std::fma(c[2], r, c[3]);
    const double r4 = r2 * r2;
    double q = std::fma(c[4], r, y0);
    q = std::fma(p1, r2, q);
    return std::fma(p0, r4, q);
}

// 2^xd rounded to float for |xd| < 126 or results near float's bottom,
// negated when `negative`.
float powf_exp2(double xd, bool negative) {
    double kd = xd + T::shift_32;
    const uint64_t ki = dbits(kd);
    kd -= T::shift_32;
    const double r = xd - kd;
    uint64_t t = T::exp2_32[ki % 32];
    t += (ki + (negative ? uint64_t{1} << 16 : 0)) << 47;
    const double s = dfrom(t);
    const double *c = T::exp2_32_poly;
    const double z = std::fma(c[0], r, c[1]);
    const double r2 = r * r;
    double w = std::fma(c[2], r, 1.0);
    w = std::fma(z, r2, w);
    return static_cast<float>(w * s);
}

}  // namespace

float powf(float x, float y) {
    uint32_t ix = fbits(x);
    const uint32_t iy = fbits(y);
    bool negative = false;
    if (ix - 0x00800000u >= 0x7f800000u - 0x00800000u || zero_inf_nan(iy)) {
        if (zero_inf_nan(iy)) {
            if (2u * iy == 0) return is_snan(x) ? quiet(x) : 1.0f;
            if (ix == 0x3f800000u) return is_snan(y) ? quiet(y) : 1.0f;
            if (2u * ix > 2u * 0x7f800000u || 2u * iy > 2u * 0x7f800000u) return nan_of(x, y);
            if (2u * ix == 2u * 0x3f800000u) return 1.0f;
            // y = +-inf: 0 when |x| < 1 and y > 0 or |x| > 1 and y < 0.
            if ((2u * ix < 2u * 0x3f800000u) == !(iy & 0x80000000u)) return 0.0f;
            return HUGE_VALF;
        }
        if (zero_inf_nan(ix)) {
            // x = +-0, +-inf or NaN: |x|^y, negated when x's sign is set and
            // y is an odd integer (a NaN's sign too).
            const bool odd = (ix & 0x80000000u) && integer_kind(iy) == 1;
            if (is_nan(x)) return odd ? ffrom(fbits(quiet(x)) ^ 0x80000000u) : quiet(x);
            const bool zero = 2u * ix == 0;
            const float mag = zero == static_cast<bool>(iy & 0x80000000u) ? HUGE_VALF : 0.0f;
            return odd ? -mag : mag;
        }
        // x and y finite and non-zero.
        if (ix & 0x80000000u) {
            const int kind = integer_kind(iy);
            if (kind == 0) return ffrom(kDefaultNanF);
            negative = kind == 1;
            ix &= 0x7fffffffu;
        }
        if (ix < 0x00800000u) {  // subnormal: scale into the normal range
            ix = fbits(ffrom(ix) * 0x1p23f) & 0x7fffffffu;
            ix -= 23u << 23;
        }
    }
    const double xd = static_cast<double>(y) * powf_log2(ix);
    if (((dbits(xd) >> 47) & 0xffff) >= dbits(126.0) >> 47) {
        // Beyond float's range, or near its bottom (computed as usual).
        if (xd > 0x1.fffffffd1d571p+6) return negative ? -HUGE_VALF : HUGE_VALF;
        if (xd <= -150.0) return negative ? -0.0f : 0.0f;
    }
    return powf_exp2(xd, negative);
}

// ---- expf ----

float expf(float x) {
    const uint32_t ix = fbits(x);
    const uint32_t abstop = (ix >> 20) & 0x7ff;
    if (abstop >= (fbits(88.0f) >> 20)) {
        if (ix == 0xff800000u) return 0.0f;
        if (abstop >= 0x7f8u) return is_nan(x) ? quiet(x) : x;  // +inf or NaN
        if (x > 0x1.62e42ep6f) return HUGE_VALF;
        if (x < -0x1.9fe368p6f) return 0.0f;
    }
    // x 32/ln 2 as an integer k and a remainder r; the product is fused
    // into both.
    const double xd = static_cast<double>(x);
    double kd = std::fma(T::invln2_32, xd, T::shift_52);
    const uint64_t ki = dbits(kd);
    kd -= T::shift_52;
    const double r = std::fma(T::invln2_32, xd, -kd);
    uint64_t t = T::exp2_32[ki % 32];
    t += ki << 47;
    const double s = dfrom(t);
    const double *c = T::expf_poly;
    const double p = std::fma(c[0], r, c[1]);
    const double r2 = r * r;
    double w = std::fma(c[2], r, 1.0);
    w = std::fma(p, r2, w);
    return static_cast<float>(w * s);
}

// ---- exp and log2: ostrel_math_inline.h ----

double exp(double x) { return inl::exp(x); }

double log2(double x) { return inl::log2(x); }

}  // namespace ostrel_math

extern "C" float ostrel_powf(float x, float y) { return ostrel_math::powf(x, y); }
