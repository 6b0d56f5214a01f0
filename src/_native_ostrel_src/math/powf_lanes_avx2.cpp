// powf's lanes for AVX2 with FMA (lanes256vn in powf_lanes_x86.h, which the
// layout's AVX2 edge loop inlines), for callers with the floats in memory.
#include "math/exact_powf.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <immintrin.h>

#include "math/powf_lanes_x86.h"

namespace trovak_powf {
namespace lanes_detail {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

__attribute__((target("avx2,fma"))) unsigned lanes_avx2(const tables &t, const float *x, const float *y,
                                                        float *out) {
    __m256 r;
    const unsigned special = lanes256v<false>(t, load_halves(x), load_halves(y), r);
    _mm256_storeu_ps(out, r);
    return special;
}

__attribute__((target("avx2,fma"))) unsigned lanes_avx2_tame(const tables &t, const float *x, float y, float *out) {
    __m256 r;
    const unsigned special = lanes256v<true>(t, load_halves(x), _mm256_set1_ps(y), r);
    _mm256_storeu_ps(out, r);
    return special;
}

// Sixteen lanes as two groups of eight, side by side; bit 8 u + q of the
// result is lane q of group u.
__attribute__((target("avx2,fma"))) unsigned lanes_avx2_x2(const tables &t, const float *x, float y, bool tame,
                                                           float *out) {
    const __m256 xs[2] = {load_halves(x), load_halves(x + 8)};
    const __m256 yv = _mm256_set1_ps(y);
    __m256 r[2];
    unsigned special[2];
    if (tame)
        lanes256vn<2, true>(t, xs, yv, r, special);
    else
        lanes256vn<2, false>(t, xs, yv, r, special);
    _mm256_storeu_ps(out, r[0]);
    _mm256_storeu_ps(out + 8, r[1]);
    return special[0] | special[1] << 8;
}

#pragma GCC diagnostic pop

}  // namespace lanes_detail
}  // namespace trovak_powf

#else  // no AVX2 lanes here: every lane to the scalar function

namespace trovak_powf {
namespace lanes_detail {
unsigned lanes_avx2(const tables &, const float *, const float *, float *) { return 0xffu; }
unsigned lanes_avx2_tame(const tables &, const float *, float, float *) { return 0xffu; }
unsigned lanes_avx2_x2(const tables &, const float *, float, bool, float *) { return 0xffffu; }
}  // namespace lanes_detail
}  // namespace trovak_powf

#endif
