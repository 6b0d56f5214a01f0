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


}  // namespace ostrel_knn

#ifdef OSTREL_HAVE_AVX2_PATH
#include "knn/knn_distances_x86.h"
#endif

namespace ostrel_knn {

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
// where `avx512` is set (the caller asks ostrel_simd once), else eight with `avx2`.
template <int Q>
inline void sqd_packed_multi(bool avx2, bool avx512, const float *const *q, const float *P, int m,
                             int d, int j0, int count, float *out, int stride) {
#ifdef OSTREL_HAVE_AVX2_PATH
    if (avx512) return sqd_packed_multi_avx512<Q>(q, P, m, d, j0, count, out, stride);
    if (avx2) return sqd_packed_multi_avx2<Q>(q, P, m, d, j0, count, out, stride);
#endif
    (void)avx2;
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
