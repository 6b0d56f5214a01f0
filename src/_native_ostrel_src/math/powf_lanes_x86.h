// The AVX-512 lanes of exact_powf.h's evaluator, and the helpers both lane
// widths share, as inline functions: the layout inlines powf8_avx512 into
// its AVX-512 build of the edge loop, where its constants stay in registers.
// Only for x86-64 with GCC or Clang; empty elsewhere.
#ifndef OSTREL_POWF_LANES_X86_H
#define OSTREL_POWF_LANES_X86_H

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <immintrin.h>

#include <cstdint>

#include "math/exact_powf.h"

namespace trovak_powf {
namespace lanes_detail {

// log2's intervals start at 0x3f330000 (about 0.7), 2^19 float bits each.
constexpr uint32_t kLogOff = 0x3f330000u;
// |y log2 x| >= 126 in powf's test: the top 16 bits of the double (a set sign counts as large).
constexpr int64_t kBigTop = static_cast<int64_t>(0x405f800000000000ULL >> 47);  // 126.0

// GCC 12's conversion, shift and gather intrinsics start from an undefined
// register written as a self-initialised variable, which -Wuninitialized
// reports at every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The lanes whose x is a positive normal finite float (0x00800000 <= ix <
// 0x7f800000 as signed ints), all bits set.
__attribute__((target("avx2"))) inline __m256i normal_x(__m256i ix) {
    return _mm256_and_si256(_mm256_cmpgt_epi32(ix, _mm256_set1_epi32(0x007fffff)),
                            _mm256_cmpgt_epi32(_mm256_set1_epi32(0x7f800000), ix));
}

// The lanes (a bit each) outside a mask of good lanes.
__attribute__((target("avx2"))) inline unsigned lanes_outside(__m256i ok) {
    return ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(ok))) & 0xffu;
}

// The lanes ostrel_math::powf treats apart before any arithmetic: x not a
// positive normal finite float, or y zero, infinite or NaN
// (2 iy - 1 >= 2 0x7f800000 - 1 unsigned).
__attribute__((target("avx2"))) inline unsigned special_lanes(__m256i ix, __m256i iy) {
    const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    const __m256i y2 = _mm256_sub_epi32(_mm256_add_epi32(iy, iy), _mm256_set1_epi32(1));
    const __m256i yspecial = _mm256_cmpgt_epi32(_mm256_xor_si256(y2, sign),
                                                _mm256_set1_epi32(static_cast<int>((2u * 0x7f800000u - 2u) ^ 0x80000000u)));
    return lanes_outside(_mm256_andnot_si256(yspecial, normal_x(ix)));
}

// All that special_lanes finds when y is known to be ordinary: x alone.
__attribute__((target("avx2"))) inline unsigned special_x_lanes(__m256i ix) { return lanes_outside(normal_x(ix)); }

// Eight floats as two loads of four: callers write their lanes as two
// 4-float vectors, and a load that spans two stores waits for both to reach
// the cache instead of taking their values on the way.
__attribute__((target("avx2"))) inline __m256 load_halves(const float *p) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), _mm_loadu_ps(p + 4), 1);
}

// The lanes in `redo` of out by ostrel_math::powf; kept out of line, as it
// is rarely taken.
__attribute__((target("avx"), noinline)) inline __m256 recompute8(unsigned redo, __m256 x, __m256 y, __m256 out) {
    alignas(32) float xs[8], ys[8], r[8];
    _mm256_store_ps(xs, x);
    _mm256_store_ps(ys, y);
    _mm256_store_ps(r, out);
    recompute(redo, xs, ys, r);
    return _mm256_load_ps(r);
}

// x = 2^k z with z in [0x3f330000, 0x3fb30000) as float bits; i is z's
// log2 interval.
struct log_split {
    __m256i i;
    __m256 z;
    __m256i k;
};

__attribute__((target("avx2"))) inline log_split split(__m256i ix) {
    const __m256i tmp = _mm256_sub_epi32(ix, _mm256_set1_epi32(static_cast<int>(kLogOff)));
    const __m256i top = _mm256_and_si256(tmp, _mm256_set1_epi32(static_cast<int>(0xff800000u)));
    return {_mm256_and_si256(_mm256_srli_epi32(tmp, 19), _mm256_set1_epi32(15)),
            _mm256_castsi256_ps(_mm256_sub_epi32(ix, top)), _mm256_srai_epi32(top, 23)};
}

// Entries i (0..15, one to a lane) of a 16-word table: two permutes of
// eight words, chosen by bit 3 of i (in the sign bit of bit3).
__attribute__((target("avx2"))) inline __m256i pick16(const uint32_t *table, __m256i i, __m256 bit3) {
    const __m256 lo = _mm256_permutevar8x32_ps(_mm256_load_ps(reinterpret_cast<const float *>(table)), i);
    const __m256 hi = _mm256_permutevar8x32_ps(_mm256_load_ps(reinterpret_cast<const float *>(table + 8)), i);
    return _mm256_castps_si256(_mm256_blendv_ps(lo, hi, bit3));
}

// AVX2 with FMA: N groups of eight lanes (xf[0..N)), each as two halves of
// four double lanes. The log2 tables come by permutes of their 32-bit words,
// the exp2 table by gathers: the four gathers the permutes replace took a
// fifth of the lanes' time on AMD Zen 3. Each step runs for all 2 N halves
// before the next, so that their dependency chains overlap: one group's
// chain is long, and in the layout the processor would otherwise wait on it.
// special[u] gets the lanes of group u that must be recomputed by
// ostrel_math::powf. TAME: every y is a tame_exponent, so only x can make a
// lane special and |y log2 x| stays below 126 (|log2 x| <= 128 for a normal
// x), which skips both tests on y.
template <int N, bool TAME>
__attribute__((target("avx2,fma"))) inline void lanes256vn(const tables &t, const __m256 *xf, __m256 yf, __m256 *out,
                                                           unsigned *special) {
    constexpr int H = 2 * N;  // halves: 2u and 2u + 1 are group u's lanes 0-3 and 4-7
    __m256i il[N], ih[N], ll[N], lh[N], k[N];
    __m256 zf[N];
    for (int u = 0; u < N; u++) {
        const __m256i ix = _mm256_castps_si256(xf[u]);
        special[u] = TAME ? special_x_lanes(ix) : special_lanes(ix, _mm256_castps_si256(yf));
        const log_split ls = split(ix);
        k[u] = ls.k;
        zf[u] = ls.z;
        // Indices in the order (0 1 4 5 2 3 6 7): the unpacks of the low and
        // high words then give the doubles of lanes 0-3 and of lanes 4-7.
        const __m256i ip = _mm256_permutevar8x32_epi32(ls.i, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
        const __m256 bit3 = _mm256_castsi256_ps(_mm256_slli_epi32(ip, 28));
        il[u] = pick16(t.invc_lo, ip, bit3);
        ih[u] = pick16(t.invc_hi, ip, bit3);
        ll[u] = pick16(t.logc_lo, ip, bit3);
        lh[u] = pick16(t.logc_hi, ip, bit3);
    }
    const __m256d shift = _mm256_set1_pd(t.shift);
    const __m256d y_half[2] = {_mm256_cvtps_pd(_mm256_castps256_ps128(yf)),
                               _mm256_cvtps_pd(_mm256_extractf128_ps(yf, 1))};
    __m256d r[H], y0[H], r2[H], r4[H], q[H], p0[H], xd[H], kd[H], rr[H], zz[H], w[H];
    __m256i ki[H], tab[H];
    // log2 x = log2(1 + (z invc - 1)) + logc + k, with powf's fused steps.
    for (int h = 0; h < H; h++) {
        const int u = h / 2;
        const bool upper = h % 2;
        const __m256d z = _mm256_cvtps_pd(upper ? _mm256_extractf128_ps(zf[u], 1) : _mm256_castps256_ps128(zf[u]));
        const __m256i invc_bits = upper ? _mm256_unpackhi_epi32(il[u], ih[u]) : _mm256_unpacklo_epi32(il[u], ih[u]);
        r[h] = _mm256_fmadd_pd(z, _mm256_castsi256_pd(invc_bits), _mm256_set1_pd(-1.0));
    }
    for (int h = 0; h < H; h++) {
        const int u = h / 2;
        const bool upper = h % 2;
        const __m128i kh = upper ? _mm256_extracti128_si256(k[u], 1) : _mm256_castsi256_si128(k[u]);
        const __m256i logc_bits = upper ? _mm256_unpackhi_epi32(ll[u], lh[u]) : _mm256_unpacklo_epi32(ll[u], lh[u]);
        y0[h] = _mm256_add_pd(_mm256_castsi256_pd(logc_bits), _mm256_cvtepi32_pd(kh));
    }
    for (int h = 0; h < H; h++) r2[h] = _mm256_mul_pd(r[h], r[h]);
    for (int h = 0; h < H; h++)
        p0[h] = _mm256_fmadd_pd(_mm256_set1_pd(t.log_poly[0]), r[h], _mm256_set1_pd(t.log_poly[1]));
    for (int h = 0; h < H; h++) r4[h] = _mm256_mul_pd(r2[h], r2[h]);
    for (int h = 0; h < H; h++) q[h] = _mm256_fmadd_pd(_mm256_set1_pd(t.log_poly[4]), r[h], y0[h]);
    for (int h = 0; h < H; h++) {
        const __m256d p1 = _mm256_fmadd_pd(_mm256_set1_pd(t.log_poly[2]), r[h], _mm256_set1_pd(t.log_poly[3]));
        q[h] = _mm256_fmadd_pd(p1, r2[h], q[h]);
    }
    for (int h = 0; h < H; h++) xd[h] = _mm256_mul_pd(y_half[h % 2], _mm256_fmadd_pd(p0[h], r4[h], q[h]));

    if constexpr (!TAME) {
        for (int h = 0; h < H; h++) {
            const __m256i hi =
                _mm256_and_si256(_mm256_srli_epi64(_mm256_castpd_si256(xd[h]), 47), _mm256_set1_epi64x(0xffff));
            const __m256i big = _mm256_cmpgt_epi64(hi, _mm256_set1_epi64x(kBigTop - 1));
            special[h / 2] |= static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(big))) << (4 * (h % 2));
        }
    }

    // 2^xd = 2^(j/32) 2^rr: j from the shift's rounding; the gathers are
    // started as soon as their indices are known.
    for (int h = 0; h < H; h++) {
        kd[h] = _mm256_add_pd(xd[h], shift);
        ki[h] = _mm256_castpd_si256(kd[h]);
        tab[h] = _mm256_i64gather_epi64(reinterpret_cast<const long long *>(t.exp2_tab),
                                        _mm256_and_si256(ki[h], _mm256_set1_epi64x(31)), 8);
    }
    for (int h = 0; h < H; h++) rr[h] = _mm256_sub_pd(xd[h], _mm256_sub_pd(kd[h], shift));
    for (int h = 0; h < H; h++)
        zz[h] = _mm256_fmadd_pd(_mm256_set1_pd(t.exp2_poly[0]), rr[h], _mm256_set1_pd(t.exp2_poly[1]));
    for (int h = 0; h < H; h++) {
        const __m256d rr2 = _mm256_mul_pd(rr[h], rr[h]);
        w[h] = _mm256_fmadd_pd(_mm256_set1_pd(t.exp2_poly[2]), rr[h], _mm256_set1_pd(1.0));
        w[h] = _mm256_fmadd_pd(zz[h], rr2, w[h]);
    }
    __m128 half[H];
    for (int h = 0; h < H; h++) {
        const __m256d s = _mm256_castsi256_pd(_mm256_add_epi64(tab[h], _mm256_slli_epi64(ki[h], 47)));
        half[h] = _mm256_cvtpd_ps(_mm256_mul_pd(w[h], s));
    }
    for (int u = 0; u < N; u++) out[u] = _mm256_insertf128_ps(_mm256_castps128_ps256(half[2 * u]), half[2 * u + 1], 1);
}

// N groups of eight powers with one exponent in registers, bit for bit
// ostrel_math::powf, side by side: lanes256vn, then the lanes it leaves
// recomputed by the scalar function.
template <int N, bool TAME = false>
__attribute__((target("avx2,fma"))) inline void powf8xn_avx2(const tables &t, const __m256 *x, __m256 y, __m256 *r) {
    unsigned redo[N];
    lanes256vn<N, TAME>(t, x, y, r, redo);
    for (int u = 0; u < N; u++)
        if (redo[u]) r[u] = recompute8(redo[u], x[u], y, r[u]);
}

// One group: powf of eight lanes in registers. Written out rather than as
// powf8xn_avx2<1>: through the arrays GCC 12 built the layout's AVX2 edge
// loop differently, and it ran 2% slower (interleaved pairs, real graph).
template <bool TAME = false>
__attribute__((target("avx2,fma"))) inline __m256 powf8_avx2(const tables &t, __m256 x, __m256 y) {
    __m256 out;
    unsigned redo;
    lanes256vn<1, TAME>(t, &x, y, &out, &redo);
    if (redo) out = recompute8(redo, x, y, out);
    return out;
}

// AVX-512: eight double lanes; the tables in registers, looked up by permutes.
// Returns the lanes that must be recomputed by ostrel_math::powf.
__attribute__((target("avx512f,avx2,fma"))) inline unsigned lanes512v(const tables &t, __m256 xf, __m256 yf,
                                                                __m256 &out) {
    const __m256i ix = _mm256_castps_si256(xf);
    unsigned special = special_lanes(ix, _mm256_castps_si256(yf));

    const log_split ls = split(ix);
    const __m512i lane_i = _mm512_cvtepi32_epi64(ls.i);
    const __m512d invc = _mm512_permutex2var_pd(_mm512_load_pd(t.invc), lane_i, _mm512_load_pd(t.invc + 8));
    const __m512d logc = _mm512_permutex2var_pd(_mm512_load_pd(t.logc), lane_i, _mm512_load_pd(t.logc + 8));
    const __m512d z = _mm512_cvtps_pd(ls.z);
    const __m256i k = ls.k;

    // log2 x = log2(1 + (z invc - 1)) + logc + k, with powf's fused steps.
    const __m512d r = _mm512_fmadd_pd(z, invc, _mm512_set1_pd(-1.0));
    const __m512d y0 = _mm512_add_pd(logc, _mm512_cvtepi32_pd(k));
    const __m512d r2 = _mm512_mul_pd(r, r);
    const __m512d p0 = _mm512_fmadd_pd(_mm512_set1_pd(t.log_poly[0]), r, _mm512_set1_pd(t.log_poly[1]));
    const __m512d p1 = _mm512_fmadd_pd(_mm512_set1_pd(t.log_poly[2]), r, _mm512_set1_pd(t.log_poly[3]));
    const __m512d r4 = _mm512_mul_pd(r2, r2);
    __m512d q = _mm512_fmadd_pd(_mm512_set1_pd(t.log_poly[4]), r, y0);
    q = _mm512_fmadd_pd(p1, r2, q);
    const __m512d logx = _mm512_fmadd_pd(p0, r4, q);
    const __m512d xd = _mm512_mul_pd(_mm512_cvtps_pd(yf), logx);

    const __m512i xbits = _mm512_castpd_si512(xd);
    const __m512i hi = _mm512_and_epi64(_mm512_srli_epi64(xbits, 47), _mm512_set1_epi64(0xffff));
    special |= _mm512_cmpge_epi64_mask(hi, _mm512_set1_epi64(kBigTop));

    // 2^xd = 2^(j/32) 2^rr: j from the shift's rounding, the table by permutes.
    const __m512d shift = _mm512_set1_pd(t.shift);
    __m512d kd = _mm512_add_pd(xd, shift);
    const __m512i ki = _mm512_castpd_si512(kd);
    kd = _mm512_sub_pd(kd, shift);
    const __m512d rr = _mm512_sub_pd(xd, kd);
    const __m512i e_lo = _mm512_permutex2var_epi64(_mm512_load_si512(t.exp2_tab), ki,
                                                   _mm512_load_si512(t.exp2_tab + 8));
    const __m512i e_hi = _mm512_permutex2var_epi64(_mm512_load_si512(t.exp2_tab + 16), ki,
                                                   _mm512_load_si512(t.exp2_tab + 24));
    const __mmask8 upper = _mm512_test_epi64_mask(ki, _mm512_set1_epi64(16));
    const __m512i tab = _mm512_mask_blend_epi64(upper, e_lo, e_hi);
    const __m512d s = _mm512_castsi512_pd(_mm512_add_epi64(tab, _mm512_slli_epi64(ki, 47)));
    const __m512d zz = _mm512_fmadd_pd(_mm512_set1_pd(t.exp2_poly[0]), rr, _mm512_set1_pd(t.exp2_poly[1]));
    const __m512d rr2 = _mm512_mul_pd(rr, rr);
    __m512d w = _mm512_fmadd_pd(_mm512_set1_pd(t.exp2_poly[2]), rr, _mm512_set1_pd(1.0));
    w = _mm512_fmadd_pd(zz, rr2, w);
    w = _mm512_mul_pd(w, s);
    out = _mm512_cvtpd_ps(w);
    return special;
}

__attribute__((target("avx512f,avx2,fma"))) inline unsigned lanes512(const tables &t, const float *x, const float *y,
                                                               float *out) {
    __m256 r;
    const unsigned special = lanes512v(t, load_halves(x), load_halves(y), r);
    _mm256_storeu_ps(out, r);
    return special;
}

// powf of eight lanes in registers, bit for bit ostrel_math::powf:
// lanes512v, then the lanes it leaves recomputed by the scalar function.
__attribute__((target("avx512f,avx2,fma"))) inline __m256 powf8_avx512(const tables &t, __m256 x, __m256 y) {
    __m256 out;
    const unsigned redo = lanes512v(t, x, y, out);
    if (redo) out = recompute8(redo, x, y, out);
    return out;
}

#pragma GCC diagnostic pop

}  // namespace lanes_detail
}  // namespace trovak_powf

#endif  // x86-64

#endif  // OSTREL_POWF_LANES_X86_H
