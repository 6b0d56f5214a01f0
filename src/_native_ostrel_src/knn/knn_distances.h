// Distance and projection kernels of the kNN search.
//
// Every sum runs strictly in index order with each product rounded before it
// is added, so a result is one fixed chain of dependent additions. The batch
// forms keep that chain per candidate and only run several candidates side by
// side, one per SIMD lane: the bits equal those of the plain loops beside them.
#ifndef OSTREL_KNN_DISTANCES_H
#define OSTREL_KNN_DISTANCES_H

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define OSTREL_HAVE_AVX2_PATH 1
#include <immintrin.h>
#endif

namespace ostrel_knn {

// sqd: squared Euclidean distance of two d-vectors.
inline float sqd(const float *a, const float *b, int d) {
    float s = 0.0f;
    for (int t = 0; t < d; t++) {
        float e = a[t] - b[t];
        s = s + e * e;
    }
    return s;
}

// dotp: dot product of two d-vectors.
inline float dotp(const float *a, const float *b, int d) {
    float s = 0.0f;
    for (int t = 0; t < d; t++) s = s + a[t] * b[t];
    return s;
}

inline const float *row_of(const float *X, int32_t i, int d) { return X + (size_t)i * (size_t)d; }

// out[j] = sqd(q, row rows[j] of X) for j < count: the reference for the batch form.
inline void sqd_batch_plain(const float *q, const float *X, int d, const int32_t *rows, int count,
                            float *out) {
    for (int j = 0; j < count; j++) out[j] = sqd(q, row_of(X, rows[j], d), d);
}

// out[j] = dotp(row rows[j] of X, q) for j < count.
inline void dotp_batch_plain(const float *q, const float *X, int d, const int32_t *rows, int count,
                             float *out) {
    for (int j = 0; j < count; j++) out[j] = dotp(row_of(X, rows[j], d), q, d);
}

// Bit j of the result set where a[j] < b[j] (count <= 64): which offers
// can pass a heap's root, without a branch per candidate.
inline uint64_t below_plain(const float *a, const float *b, int count) {
    uint64_t bits = 0;
    for (int j = 0; j < count; j++) bits |= (uint64_t)(a[j] < b[j]) << j;
    return bits;
}

// The same against one bound for every j.
inline uint64_t below_one_plain(const float *a, float b, int count) {
    uint64_t bits = 0;
    for (int j = 0; j < count; j++) bits |= (uint64_t)(a[j] < b) << j;
    return bits;
}

// A block of m points stored column by column: element t of point i at
// P[t * m + i]. A leaf's brute force compares every point with the same
// others, so it packs them once; then one load brings one coordinate of eight
// candidates, where rows would need a transpose for every query.
inline void pack_columns_plain(const float *X, int d, const int32_t *rows, int m, float *P) {
    for (int i = 0; i < m; i++) {
        const float *x = row_of(X, rows[i], d);
        for (int t = 0; t < d; t++) P[(size_t)t * (size_t)m + (size_t)i] = x[t];
    }
}

// out[j] = sqd(q, packed point j0 + j) for j < count: the reference for the packed form.
inline void sqd_packed_plain(const float *q, const float *P, int m, int d, int j0, int count,
                             float *out) {
    for (int j = 0; j < count; j++) {
        const float *c = P + j0 + j;
        float s = 0.0f;
        for (int t = 0; t < d; t++) {
            float e = q[t] - c[(size_t)t * (size_t)m];
            s = s + e * e;
        }
        out[j] = s;
    }
}

#ifdef OSTREL_HAVE_AVX2_PATH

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

inline bool cpu_has_avx512f() { return __builtin_cpu_supports("avx512f"); }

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

inline bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }

#else

inline bool cpu_has_avx2() { return false; }
inline bool cpu_has_avx512f() { return false; }

#endif

// The batch forms used by the search: the AVX2 path when `avx2` is set (the
// caller asks the CPU once per call), the plain loops otherwise.
inline void sqd_batch(bool avx2, const float *q, const float *X, int d, const int32_t *rows,
                      int count, float *out) {
#ifdef OSTREL_HAVE_AVX2_PATH
    if (avx2 && d >= 8) return batch_avx2<true>(q, X, d, rows, count, out);
#endif
    (void)avx2;
    sqd_batch_plain(q, X, d, rows, count, out);
}

inline uint64_t below(bool avx2, const float *a, const float *b, int count) {
#ifdef OSTREL_HAVE_AVX2_PATH
    if (avx2) return below_avx2<false>(a, b, count);
#endif
    (void)avx2;
    return below_plain(a, b, count);
}

inline uint64_t below_one(bool avx2, const float *a, float b, int count) {
#ifdef OSTREL_HAVE_AVX2_PATH
    if (avx2) return below_avx2<true>(a, &b, count);
#endif
    (void)avx2;
    return below_one_plain(a, b, count);
}

inline void pack_columns(bool avx2, const float *X, int d, const int32_t *rows, int m, float *P) {
#ifdef OSTREL_HAVE_AVX2_PATH
    if (avx2) return pack_columns_avx2(X, d, rows, m, P);
#endif
    (void)avx2;
    pack_columns_plain(X, d, rows, m, P);
}

// Distances to packed candidates; the search packs leaves only where `avx2` is set.
inline void sqd_packed(bool avx2, const float *q, const float *P, int m, int d, int j0, int count,
                       float *out) {
#ifdef OSTREL_HAVE_AVX2_PATH
    if (avx2) return sqd_packed_avx2(q, P, m, d, j0, count, out);
#endif
    (void)avx2;
    sqd_packed_plain(q, P, m, d, j0, count, out);
}

// Distances of Q queries to the same packed candidates: out[r * stride + j]
// = sqd(q[r], packed point j0 + j) for r < Q, j < count. Sixteen lanes
// where `avx512` is set (the caller asks the CPU once), else eight with `avx2`.
template <int Q>
inline void sqd_packed_multi(bool avx2, bool avx512, const float *const *q, const float *P, int m,
                             int d, int j0, int count, float *out, int stride) {
#ifdef OSTREL_HAVE_AVX2_PATH
    if (avx512) return sqd_packed_multi_avx512<Q>(q, P, m, d, j0, count, out, stride);
    if (avx2) return sqd_packed_multi_avx2<Q>(q, P, m, d, j0, count, out, stride);
#endif
    (void)avx512;
    for (int r = 0; r < Q; r++) sqd_packed_plain(q[r], P, m, d, j0, count, out + (size_t)r * (size_t)stride);
}

inline void dotp_batch(bool avx2, const float *q, const float *X, int d, const int32_t *rows,
                       int count, float *out) {
#ifdef OSTREL_HAVE_AVX2_PATH
    if (avx2 && d >= 8) return batch_avx2<false>(q, X, d, rows, count, out);
#endif
    (void)avx2;
    dotp_batch_plain(q, X, d, rows, count, out);
}

}  // namespace ostrel_knn

#endif
