// powf's lanes for AVX2 with FMA: two halves of four double lanes, the
// tables by gathers. The operations are ostrel_math::powf's, step for step.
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
    const __m256i ix = _mm256_castps_si256(load_halves(x));
    const __m256 yf = load_halves(y);
    unsigned special = special_lanes(ix, _mm256_castps_si256(yf));
    const log_split ls = split(ix);
    const __m256i i = ls.i, k = ls.k;
    const __m256 zf = ls.z;
    const __m256d shift = _mm256_set1_pd(t.shift);
    for (int h = 0; h < 2; h++) {
        const __m128i ih = h ? _mm256_extracti128_si256(i, 1) : _mm256_castsi256_si128(i);
        const __m128i kh = h ? _mm256_extracti128_si256(k, 1) : _mm256_castsi256_si128(k);
        const __m256d z = _mm256_cvtps_pd(h ? _mm256_extractf128_ps(zf, 1) : _mm256_castps256_ps128(zf));
        const __m256d yd = _mm256_cvtps_pd(h ? _mm256_extractf128_ps(yf, 1) : _mm256_castps256_ps128(yf));
        const __m256d invc = _mm256_i32gather_pd(t.invc, ih, 8);
        const __m256d logc = _mm256_i32gather_pd(t.logc, ih, 8);
        const __m256d r = _mm256_fmadd_pd(z, invc, _mm256_set1_pd(-1.0));
        const __m256d y0 = _mm256_add_pd(logc, _mm256_cvtepi32_pd(kh));
        const __m256d r2 = _mm256_mul_pd(r, r);
        const __m256d p0 = _mm256_fmadd_pd(_mm256_set1_pd(t.log_poly[0]), r, _mm256_set1_pd(t.log_poly[1]));
        const __m256d p1 = _mm256_fmadd_pd(_mm256_set1_pd(t.log_poly[2]), r, _mm256_set1_pd(t.log_poly[3]));
        const __m256d r4 = _mm256_mul_pd(r2, r2);
        __m256d q = _mm256_fmadd_pd(_mm256_set1_pd(t.log_poly[4]), r, y0);
        q = _mm256_fmadd_pd(p1, r2, q);
        const __m256d logx = _mm256_fmadd_pd(p0, r4, q);
        const __m256d xd = _mm256_mul_pd(yd, logx);

        const __m256i hi =
            _mm256_and_si256(_mm256_srli_epi64(_mm256_castpd_si256(xd), 47), _mm256_set1_epi64x(0xffff));
        const __m256i big = _mm256_cmpgt_epi64(hi, _mm256_set1_epi64x(kBigTop - 1));
        special |= static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(big))) << (4 * h);

        __m256d kd = _mm256_add_pd(xd, shift);
        const __m256i ki = _mm256_castpd_si256(kd);
        kd = _mm256_sub_pd(kd, shift);
        const __m256d rr = _mm256_sub_pd(xd, kd);
        const __m256i j = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
        const __m256i tab = _mm256_i64gather_epi64(reinterpret_cast<const long long *>(t.exp2_tab), j, 8);
        const __m256d s = _mm256_castsi256_pd(_mm256_add_epi64(tab, _mm256_slli_epi64(ki, 47)));
        const __m256d zz = _mm256_fmadd_pd(_mm256_set1_pd(t.exp2_poly[0]), rr, _mm256_set1_pd(t.exp2_poly[1]));
        const __m256d rr2 = _mm256_mul_pd(rr, rr);
        __m256d w = _mm256_fmadd_pd(_mm256_set1_pd(t.exp2_poly[2]), rr, _mm256_set1_pd(1.0));
        w = _mm256_fmadd_pd(zz, rr2, w);
        w = _mm256_mul_pd(w, s);
        _mm_storeu_ps(out + 4 * h, _mm256_cvtpd_ps(w));
    }
    return special;
}

#pragma GCC diagnostic pop

}  // namespace lanes_detail
}  // namespace trovak_powf

#else  // no AVX2 lanes here: every lane to the scalar function

namespace trovak_powf {
namespace lanes_detail {
unsigned lanes_avx2(const tables &, const float *, const float *, float *) { return 0xffu; }
}  // namespace lanes_detail
}  // namespace trovak_powf

#endif
