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
    const __m256 xs = load_halves(x);
    __m256 r;
    unsigned special;
    lanes256vn<1, false>(t, &xs, load_halves(y), &r, &special);
    _mm256_storeu_ps(out, r);
    return special;
}

namespace {

// lanes_avx2_y for N groups.
template <int N>
__attribute__((target("avx2,fma"))) unsigned groups_avx2(const tables &t, const float *x, float y, float *out) {
    __m256 xs[N], r[N];
    unsigned special[N], mask = 0;
    for (int u = 0; u < N; u++) xs[u] = load_halves(x + 8 * u);
    const __m256 yv = _mm256_set1_ps(y);
    if (tame_exponent(y))
        lanes256vn<N, true>(t, xs, yv, r, special);
    else
        lanes256vn<N, false>(t, xs, yv, r, special);
    for (int u = 0; u < N; u++) {
        _mm256_storeu_ps(out + 8 * u, r[u]);
        mask |= special[u] << (8 * u);
    }
    return mask;
}

}  // namespace

__attribute__((target("avx2,fma"))) unsigned lanes_avx2_y(const tables &t, const float *x, int groups, float y,
                                                          float *out) {
    return groups == 2 ? groups_avx2<2>(t, x, y, out) : groups_avx2<1>(t, x, y, out);
}

#pragma GCC diagnostic pop

}  // namespace lanes_detail
}  // namespace trovak_powf

#else  // no AVX2 lanes here: every lane to the scalar function

namespace trovak_powf {
namespace lanes_detail {
unsigned lanes_avx2(const tables &, const float *, const float *, float *) { return 0xffu; }
unsigned lanes_avx2_y(const tables &, const float *, int groups, float, float *) {
    return groups == 2 ? 0xffffu : 0xffu;
}
}  // namespace lanes_detail
}  // namespace trovak_powf

#endif
