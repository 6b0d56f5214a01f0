// The kNN distances in AVX2 and AVX-512 lanes (x86-64 only): the same chains
// of additions as the plain loops of knn_distances.h, several candidates side
// by side. Included by knn_distances.h; each function is built for its own
// instruction set and called only when ostrel_simd::active() allows it.
#ifndef OSTREL_KNN_DISTANCES_X86_H
#define OSTREL_KNN_DISTANCES_X86_H

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace ostrel_knn {

// Transposes eight rows of eight floats so that lane l of r[t] holds element t of row l.
__attribute__((target("avx2"))) inline void transpose8(__m256 r[8]) {
    __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
    r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
    r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
    r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
    r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// One 8 x 8 block of terms (squared differences or products) for eight
// candidates, transposed so that lane l holds candidate l's terms in index order.
template <bool Squared>
__attribute__((target("avx2"))) inline void block_terms(const float *q, const float *const *p,
                                                        int t, __m256 r[8]) {
    const __m256 qv = _mm256_loadu_ps(q + t);
    for (int l = 0; l < 8; l++) {
        const __m256 x = _mm256_loadu_ps(p[l] + t);
        if (Squared) {
            const __m256 e = _mm256_sub_ps(qv, x);
            r[l] = _mm256_mul_ps(e, e);
        } else {
            r[l] = _mm256_mul_ps(x, qv);
        }
    }
    transpose8(r);
}

// Sixteen candidates per pass in two independent lane groups, so that two
// chains of additions are in flight; each lane still adds its own terms one
// after the other. Separate multiply and add: never fused.
template <bool Squared>
__attribute__((target("avx2"))) inline void group16(const float *q, const float *const *p, int d,
                                                    float *out) {
    const int dv = d & ~7;
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    for (int t = 0; t < dv; t += 8) {
        __m256 r0[8], r1[8];
        block_terms<Squared>(q, p, t, r0);
        block_terms<Squared>(q, p + 8, t, r1);
        for (int u = 0; u < 8; u++) {
            acc0 = _mm256_add_ps(acc0, r0[u]);
            acc1 = _mm256_add_ps(acc1, r1[u]);
        }
    }
    // The last d % 8 terms come from the block ending at column d (d >= 8):
    // its leading terms were added already, only the trailing ones are new.
    if (dv < d) {
        __m256 r0[8], r1[8];
        block_terms<Squared>(q, p, d - 8, r0);
        block_terms<Squared>(q, p + 8, d - 8, r1);
        for (int u = 8 - (d - dv); u < 8; u++) {
            acc0 = _mm256_add_ps(acc0, r0[u]);
            acc1 = _mm256_add_ps(acc1, r1[u]);
        }
    }
    _mm256_storeu_ps(out, acc0);
    _mm256_storeu_ps(out + 8, acc1);
}

template <bool Squared>
__attribute__((target("avx2"))) inline void group8(const float *q, const float *const *p, int d,
                                                   int lanes, float *out) {
    const int dv = d & ~7;
    __m256 acc = _mm256_setzero_ps();
    for (int t = 0; t < dv; t += 8) {
        __m256 r[8];
        block_terms<Squared>(q, p, t, r);
        for (int u = 0; u < 8; u++) acc = _mm256_add_ps(acc, r[u]);
    }
    if (dv < d) {
        __m256 r[8];
        block_terms<Squared>(q, p, d - 8, r);
        for (int u = 8 - (d - dv); u < 8; u++) acc = _mm256_add_ps(acc, r[u]);
    }
    alignas(32) float s[8];
    _mm256_store_ps(s, acc);
    for (int l = 0; l < lanes; l++) out[l] = s[l];
}

template <bool Squared>
__attribute__((target("avx2"))) inline void batch_avx2(const float *q, const float *X, int d,
                                                       const int32_t *rows, int count,
                                                       float *out) {
    const float *p[16];
    int j = 0;
    for (; j + 16 <= count; j += 16) {
        for (int l = 0; l < 16; l++) p[l] = row_of(X, rows[j + l], d);
        group16<Squared>(q, p, d, out + j);
    }
    // The last few candidates fill their unused lanes with a copy of the
    // last row; those lanes' sums are dropped.
    for (; j < count; j += 8) {
        const int lanes = count - j < 8 ? count - j : 8;
        for (int l = 0; l < 8; l++) p[l] = row_of(X, rows[j + (l < lanes ? l : lanes - 1)], d);
        group8<Squared>(q, p, d, lanes, out + j);
    }
}

// Up to 8 G packed candidates from j0 on, G chains of additions in flight.
// The last group loads only its live lanes; the others are dropped.
template <int G>
__attribute__((target("avx2"))) inline void packed_group256(const float *q, const float *P, int m,
                                                            int d, int j0, int count, float *out) {
    __m256 acc[G];
    for (int g = 0; g < G; g++) acc[g] = _mm256_setzero_ps();
    const int last = count - 8 * (G - 1);
    alignas(32) int32_t lane_on[8];
    for (int l = 0; l < 8; l++) lane_on[l] = l < last ? -1 : 0;
    const __m256i live = _mm256_load_si256(reinterpret_cast<const __m256i *>(lane_on));
    const float *col = P + j0;
    for (int t = 0; t < d; t++) {
        const __m256 qv = _mm256_set1_ps(q[t]);
        const float *c = col + (size_t)t * (size_t)m;
        for (int g = 0; g < G; g++) {
            const __m256 x =
                g < G - 1 ? _mm256_loadu_ps(c + 8 * g) : _mm256_maskload_ps(c + 8 * g, live);
            const __m256 e = _mm256_sub_ps(qv, x);
            acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(e, e));
        }
    }
    for (int g = 0; g < G - 1; g++) _mm256_storeu_ps(out + 8 * g, acc[g]);
    alignas(32) float s[8];
    _mm256_store_ps(s, acc[G - 1]);
    for (int l = 0; l < last; l++) out[8 * (G - 1) + l] = s[l];
}

__attribute__((target("avx2"))) inline void sqd_packed_avx2(const float *q, const float *P, int m,
                                                            int d, int j0, int count, float *out) {
    for (int j = 0; j < count; j += 64) {
        const int c = count - j < 64 ? count - j : 64;
        switch ((c + 7) / 8) {
            case 1: packed_group256<1>(q, P, m, d, j0 + j, c, out + j); break;
            case 2: packed_group256<2>(q, P, m, d, j0 + j, c, out + j); break;
            case 3: packed_group256<3>(q, P, m, d, j0 + j, c, out + j); break;
            case 4: packed_group256<4>(q, P, m, d, j0 + j, c, out + j); break;
            case 5: packed_group256<5>(q, P, m, d, j0 + j, c, out + j); break;
            case 6: packed_group256<6>(q, P, m, d, j0 + j, c, out + j); break;
            case 7: packed_group256<7>(q, P, m, d, j0 + j, c, out + j); break;
            default: packed_group256<8>(q, P, m, d, j0 + j, c, out + j); break;
        }
    }
}

// pack_columns_plain by 8 x 8 blocks: eight rows' loads, one transpose,
// eight column stores; the ragged edges element by element.
__attribute__((target("avx2"))) inline void pack_columns_avx2(const float *X, int d,
                                                              const int32_t *rows, int m,
                                                              float *P) {
    const int mv = m & ~7, dv = d & ~7;
    for (int i = 0; i < mv; i += 8) {
        const float *x[8];
        for (int l = 0; l < 8; l++) x[l] = row_of(X, rows[i + l], d);
        for (int t = 0; t < dv; t += 8) {
            __m256 r[8];
            for (int l = 0; l < 8; l++) r[l] = _mm256_loadu_ps(x[l] + t);
            transpose8(r);
            for (int u = 0; u < 8; u++) _mm256_storeu_ps(P + (size_t)(t + u) * (size_t)m + i, r[u]);
        }
        for (int l = 0; l < 8; l++)
            for (int t = dv; t < d; t++) P[(size_t)t * (size_t)m + (size_t)(i + l)] = x[l][t];
    }
    for (int i = mv; i < m; i++) {
        const float *x = row_of(X, rows[i], d);
        for (int t = 0; t < d; t++) P[(size_t)t * (size_t)m + (size_t)i] = x[t];
    }
}

// Q queries at once against up to 8 G packed candidates from j0 on: each
// column load serves Q queries, and Q G chains of additions are in flight.
// out[r * stride + j] is query r's distance to candidate j0 + j.
template <int Q, int G>
__attribute__((target("avx2"))) inline void packed_tile256(const float *const *q, const float *P,
                                                           int m, int d, int j0, int count,
                                                           float *out, int stride) {
    // Unrolled so that the accumulators stay in registers.
    __m256 acc[Q][G];
#pragma GCC unroll 16
    for (int r = 0; r < Q; r++)
#pragma GCC unroll 16
        for (int g = 0; g < G; g++) acc[r][g] = _mm256_setzero_ps();
    const int last = count - 8 * (G - 1);
    alignas(32) int32_t lane_on[8];
    for (int l = 0; l < 8; l++) lane_on[l] = l < last ? -1 : 0;
    const __m256i live = _mm256_load_si256(reinterpret_cast<const __m256i *>(lane_on));
    const float *col = P + j0;
    for (int t = 0; t < d; t++) {
        const float *c = col + (size_t)t * (size_t)m;
        __m256 x[G];
#pragma GCC unroll 16
        for (int g = 0; g < G; g++)
            x[g] = g < G - 1 ? _mm256_loadu_ps(c + 8 * g) : _mm256_maskload_ps(c + 8 * g, live);
#pragma GCC unroll 16
        for (int r = 0; r < Q; r++) {
            const __m256 qv = _mm256_set1_ps(q[r][t]);
#pragma GCC unroll 16
            for (int g = 0; g < G; g++) {
                const __m256 e = _mm256_sub_ps(qv, x[g]);
                acc[r][g] = _mm256_add_ps(acc[r][g], _mm256_mul_ps(e, e));
            }
        }
    }
    alignas(32) float s[Q][8];
#pragma GCC unroll 16
    for (int r = 0; r < Q; r++) {
        float *o = out + (size_t)r * (size_t)stride;
#pragma GCC unroll 16
        for (int g = 0; g < G - 1; g++) _mm256_storeu_ps(o + 8 * g, acc[r][g]);
        _mm256_store_ps(s[r], acc[r][G - 1]);
    }
    for (int r = 0; r < Q; r++)
        for (int l = 0; l < last; l++) out[(size_t)r * (size_t)stride + 8 * (G - 1) + l] = s[r][l];
}

template <int Q>
__attribute__((target("avx2"))) inline void sqd_packed_multi_avx2(const float *const *q,
                                                                  const float *P, int m, int d,
                                                                  int j0, int count, float *out,
                                                                  int stride) {
    constexpr int G = Q >= 4 ? 2 : 4;
    for (int j = 0; j < count; j += 8 * G) {
        const int c = count - j < 8 * G ? count - j : 8 * G;
        if (c > 8 * (G - 1) || G == 1)
            packed_tile256<Q, G>(q, P, m, d, j0 + j, c, out + j, stride);
        else if (G >= 4 && c > 16)
            packed_tile256<Q, 3>(q, P, m, d, j0 + j, c, out + j, stride);
        else if (c > 8)
            packed_tile256<Q, 2>(q, P, m, d, j0 + j, c, out + j, stride);
        else
            packed_tile256<Q, 1>(q, P, m, d, j0 + j, c, out + j, stride);
    }
}

// packed_tile256 with sixteen lanes. Here no shuffles are needed, so the wider
// lanes pay: each instruction does twice the work (bench/bench_distances.cpp).
template <int Q, int G>
__attribute__((target("avx512f"))) inline void packed_tile512(const float *const *q,
                                                              const float *P, int m, int d,
                                                              int j0, int count, float *out,
                                                              int stride) {
    __m512 acc[Q][G];
#pragma GCC unroll 16
    for (int r = 0; r < Q; r++)
#pragma GCC unroll 16
        for (int g = 0; g < G; g++) acc[r][g] = _mm512_setzero_ps();
    const int last = count - 16 * (G - 1);
    const __mmask16 live = (__mmask16)((1u << last) - 1u);
    const float *col = P + j0;
    for (int t = 0; t < d; t++) {
        const float *c = col + (size_t)t * (size_t)m;
        __m512 x[G];
#pragma GCC unroll 16
        for (int g = 0; g < G; g++)
            x[g] = g < G - 1 ? _mm512_loadu_ps(c + 16 * g) : _mm512_maskz_loadu_ps(live, c + 16 * g);
#pragma GCC unroll 16
        for (int r = 0; r < Q; r++) {
            const __m512 qv = _mm512_set1_ps(q[r][t]);
#pragma GCC unroll 16
            for (int g = 0; g < G; g++) {
                const __m512 e = _mm512_sub_ps(qv, x[g]);
                acc[r][g] = _mm512_add_ps(acc[r][g], _mm512_mul_ps(e, e));
            }
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < Q; r++) {
        float *o = out + (size_t)r * (size_t)stride;
#pragma GCC unroll 16
        for (int g = 0; g < G - 1; g++) _mm512_storeu_ps(o + 16 * g, acc[r][g]);
        _mm512_mask_storeu_ps(o + 16 * (G - 1), live, acc[r][G - 1]);
    }
}

template <int Q>
__attribute__((target("avx512f"))) inline void sqd_packed_multi_avx512(const float *const *q,
                                                                       const float *P, int m,
                                                                       int d, int j0, int count,
                                                                       float *out, int stride) {
    for (int j = 0; j < count; j += 32) {
        const int c = count - j < 32 ? count - j : 32;
        if (c > 16)
            packed_tile512<Q, 2>(q, P, m, d, j0 + j, c, out + j, stride);
        else
            packed_tile512<Q, 1>(q, P, m, d, j0 + j, c, out + j, stride);
    }
}

// row_holds of knn.cpp four slots per compare, the last four overlapping the
// ones before when k % 4 > 0 (k >= 4).
inline bool row_holds_sse2(const int32_t *hi, int k, int32_t c) {
    const __m128i cv = _mm_set1_epi32(c);
    auto four = [&](int j) {
        return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(hi + j)), cv);
    };
    __m128i hit = _mm_setzero_si128();
    int j = 0;
    for (; j + 4 <= k; j += 4) hit = _mm_or_si128(hit, four(j));
    if (j < k) hit = _mm_or_si128(hit, four(k - 4));
    return _mm_movemask_epi8(hit) != 0;
}

template <bool OneBound>
__attribute__((target("avx2"))) inline uint64_t below_avx2(const float *a, const float *b,
                                                           int count) {
    uint64_t bits = 0;
    const __m256 one = _mm256_set1_ps(*b);
    int j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m256 bv = OneBound ? one : _mm256_loadu_ps(b + j);
        const int m = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(a + j), bv, _CMP_LT_OQ));
        bits |= (uint64_t)(uint32_t)m << j;
    }
    for (; j < count; j++) bits |= (uint64_t)(a[j] < (OneBound ? *b : b[j])) << j;
    return bits;
}

}  // namespace ostrel_knn

#endif
