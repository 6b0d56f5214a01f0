// powf of eight floats with one exponent, in vector lanes, bit for bit
// ostrel_math::powf.
//
// The layout's coefficients are powf(d2, b) and powf(d2, b - 1): a third of
// its instructions as one call per value. The lanes run ostrel_math::powf's
// operations (a log2 from a 16-interval table and a polynomial, a product in
// double, an exp2 from a 32-entry table and a polynomial, the same fused
// steps) on the same constants (math_tables.h), and send every lane the
// scalar function treats apart (x not a positive normal number, y zero,
// infinite or NaN, |y log2 x| >= 126) to ostrel_math::powf. They exist for
// x86-64 with AVX2 and FMA, and with AVX-512F; elsewhere powf8 calls the
// scalar function per value.
#ifndef OSTREL_EXACT_POWF_H
#define OSTREL_EXACT_POWF_H

#include <cstdint>

#include "math/ostrel_math.h"

namespace trovak_powf {

// The constants the lanes read, laid out for vector loads.
struct tables {
    alignas(64) double invc[16];  // log2: 1 / the centre of each interval
    alignas(64) double logc[16];  // log2 of that centre
    // The same two tables as 32-bit words (low, high), for lookups by
    // register permutes instead of gathers.
    alignas(32) uint32_t invc_lo[16], invc_hi[16], logc_lo[16], logc_hi[16];
    double log_poly[5];           // log2(1 + r), highest power first
    alignas(64) uint64_t exp2_tab[32];  // bits of 2^(j/32), less j << 47
    double shift;                 // 0x1.8p+47: rounds to a multiple of 1/32
    double exp2_poly[3];          // 2^r - 1, highest power first
};

enum class lanes { avx2, avx512 };

struct evaluator {
    tables t;
    lanes isa;
};

// Whether lanes are compiled in at all (x86-64 with GCC or Clang).
bool compiled();

// The evaluator for the instruction set the kernels use now
// (ostrel_simd::active(): AVX2 lanes at level avx2, AVX-512 lanes at avx512);
// null at the portable level, where powf8 calls ostrel_math::powf per value.
const evaluator *exact_powf();

// exact_powf(): the lanes give ostrel_math::powf's bits for every exponent,
// so y0 and y1 (the layout's b and b - 1) need no check of their own.
const evaluator *for_exponents(float y0, float y1);

// The evaluator of one instruction set, or null when this processor (or
// this build) lacks it; for the tests, which run every set there is.
const evaluator *lanes_for(lanes isa);

// An exponent for which the lanes may skip their tests on y: finite, not 0,
// and |y| <= 0.96, so that |y log2 x| < 126 for every normal x. The layout's
// b and b - 1 are tame for min_dist up to about 0.3 at spread 1.
inline bool tame_exponent(float y) { return y != 0.0f && y >= -0.96f && y <= 0.96f; }

// out[q] = powf(x[q], y) for q < 8 by the lanes of e; out must not overlap x or y.
void eval8(const evaluator &e, const float *x, float y, float *out);
// The same with an exponent per lane: out[q] = powf(x[q], y[q]).
void eval8(const evaluator &e, const float *x, const float *y, float *out);

// out[q] = powf(x[q], y) for q < 16, as two groups of eight side by side
// (the AVX2 lanes overlap their work, as the layout's 2-d edge loop does).
void eval8x2(const evaluator &e, const float *x, float y, float *out);

// out[q] = powf(x[q], y) for q < 8: by e when it is not null, else by
// ostrel_math::powf per value; the same bits either way.
inline void powf8(const evaluator *e, const float *x, float y, float *out) {
    if (e) {
        eval8(*e, x, y, out);
        return;
    }
    for (int q = 0; q < 8; q++) out[q] = ostrel_math::powf(x[q], y);
}

namespace lanes_detail {

// The lanes of each instruction set (powf_lanes_avx2.cpp,
// powf_lanes_avx512.cpp): out[q] for the lanes they compute, and the mask of
// the lanes left to ostrel_math::powf.
unsigned lanes_avx2(const tables &t, const float *x, const float *y, float *out);
// `groups` (1 or 2) groups of eight with one exponent y, side by side (the
// tests on y skipped when it is a tame_exponent); bit 8 u + q of the result
// is lane q of group u.
unsigned lanes_avx2_y(const tables &t, const float *x, int groups, float y, float *out);
unsigned lanes_avx512(const tables &t, const float *x, const float *y, float *out);

// The lanes in `redo` (such a mask) by ostrel_math::powf.
inline void recompute(unsigned redo, const float *x, const float *y, float *out) {
    for (int q = 0; q < 8; q++)
        if (redo >> q & 1u) out[q] = ostrel_math::powf(x[q], y[q]);
}

}  // namespace lanes_detail

}  // namespace trovak_powf

#endif  // OSTREL_EXACT_POWF_H
