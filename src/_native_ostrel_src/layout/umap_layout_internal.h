/* Arithmetic shared by the sequential and the threaded layout optimisers.
 *
 * Both optimisers include this header so that they compute bit-identical
 * distances, coefficients and negative-sample targets from identical inputs.
 * Plain C as well as C++, so the C test programs can check the kernels
 * directly. Build with -ffp-contract=off: every float operation here must be
 * rounded on its own. */
#ifndef UMAP_LAYOUT_INTERNAL_H
#define UMAP_LAYOUT_INTERNAL_H

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "math/ostrel_math.h"

static inline uint64_t trovak_umap_splitmix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

/* The state depends on (seed, edge, epoch) alone, so an edge draws the same
 * negative samples in an epoch whichever worker handles it and in whatever
 * order. The OR masks keep every taus88 component above its degenerate range. */
static inline void trovak_umap_seed_rng(uint64_t seed, int64_t edge, int epoch, uint32_t *s) {
    uint64_t z = seed ^ ((uint64_t)(edge + 1) * 0x9E3779B97F4A7C15ULL) ^
                 ((uint64_t)(int64_t)(epoch + 1) * 0xD1B54A32D192ED03ULL);
    z = trovak_umap_splitmix64(z);
    s[0] = (uint32_t)z | 2u;
    z = trovak_umap_splitmix64(z);
    s[1] = (uint32_t)z | 8u;
    z = trovak_umap_splitmix64(z);
    s[2] = (uint32_t)z | 16u;
}

/* taus88. */
static inline uint32_t trovak_umap_tau_rand(uint32_t *s) {
    s[0] = ((s[0] << 12) & 0xFFFFE000u) ^ (((s[0] << 13) ^ s[0]) >> 19);
    s[1] = ((s[1] << 4) & 0xFFFFFF80u) ^ (((s[1] << 2) ^ s[1]) >> 25);
    s[2] = ((s[2] << 17) & 0xFFE00000u) ^ (((s[2] << 3) ^ s[2]) >> 11);
    return s[0] ^ s[1] ^ s[2];
}

/* A vertex count n >= 1 with what a remainder by n needs: a draw is reduced
 * to a vertex five or more times per edge sample, and a division waits 15 to
 * 40 cycles on common processors where two multiplications take 4. */
typedef struct {
    uint32_t n;
    uint64_t magic; /* floor((2^64 - 1) / n) + 1 (0 for n = 1) */
} trovak_umap_modulus;

static inline trovak_umap_modulus trovak_umap_modulus_of(uint32_t n) {
    trovak_umap_modulus m;
    m.n = n;
    m.magic = UINT64_C(0xFFFFFFFFFFFFFFFF) / n + 1u;
    return m;
}

/* x % m.n for every 32-bit x: the fractional part of x / n in 64 bits (x
 * times magic), times n, keeps the remainder in its high word (Lemire, Kaser
 * and Kurz, "Faster remainder by direct computation", 2019). */
static inline uint32_t trovak_umap_mod(uint32_t x, trovak_umap_modulus m) {
#ifdef __SIZEOF_INT128__
    return (uint32_t)(((unsigned __int128)(m.magic * x) * m.n) >> 64);
#else
    return x % m.n;
#endif
}

/* The next m negative-sample targets of an edge's stream, their embedding
 * rows requested early so that they arrive before the edge is computed. */
static inline void trovak_umap_draw_targets(uint32_t *s, trovak_umap_modulus vertices, const float *embedding,
                                            size_t row, int m, int32_t *target) {
    for (int q = 0; q < m; q++) {
        target[q] = (int32_t)trovak_umap_mod(trovak_umap_tau_rand(s), vertices);
        __builtin_prefetch(embedding + (size_t)target[q] * row);
    }
}

/* NaN fails both tests and passes through. */
static inline float trovak_umap_clip(float v) {
    if (v > 4.0f) return 4.0f;
    if (v < -4.0f) return -4.0f;
    return v;
}

/* One accumulator, squares added in index order: the order is part of the result. */
static inline float trovak_umap_rdist(const float *x, const float *y, int dim) {
    float r = 0.0f;
    for (int d = 0; d < dim; d++) {
        const float diff = x[d] - y[d];
        r = r + diff * diff;
    }
    return r;
}

/* The coefficients from their powers, pb1 = powf(d2, b - 1) and pb =
 * powf(d2, b), for callers that compute the powers several at a time. */
static inline float trovak_umap_attractive_from_pow(float d2, float pb1, float a, float b) {
    const float pb = pb1 * d2;
    const float gc = ((-2.0f * a) * b) * pb1;
    return gc / (a * pb + 1.0f);
}

static inline float trovak_umap_repulsive_from_pow(float d2, float pb, float a, float b, float gamma) {
    const float gc = (2.0f * gamma) * b;
    const float shifted = d2 + 0.001f;
    const float curve = a * pb + 1.0f;
    return gc / (shifted * curve);
}

static inline float trovak_umap_attractive_coeff(float d2, float a, float b) {
    if (d2 <= 0.0f) return 0.0f;
    return trovak_umap_attractive_from_pow(d2, ostrel_powf(d2, b - 1.0f), a, b);
}

static inline float trovak_umap_repulsive_coeff(float d2, float a, float b, float gamma) {
    return trovak_umap_repulsive_from_pow(d2, ostrel_powf(d2, b), a, b, gamma);
}

/* Negative samples due for an edge in `epoch`: the grid points of spacing
 * `epn` in [eonn, epoch). A quotient that is NaN or does not fit an int
 * yields none; converting it would be undefined. */
static inline int trovak_umap_negative_count(double epoch, double eonn, double epn) {
    const double q = (epoch - eonn) / epn;
    return (q >= 1.0 && q < 2147483648.0) ? (int)q : 0;
}

/* First epoch in which an edge whose next sample is at `eons` is due: it is
 * due in epoch n unless eons > n. The optimisers keep it as one int32 per
 * edge, so that finding the due edges reads 4 bytes per edge. */
static inline int32_t trovak_umap_first_due_epoch(double eons) {
    int32_t c;
    if (eons != eons) return 0; /* NaN never compares greater: due in every epoch */
    if (eons <= 0.0) return 0;
    if (!(eons <= 2147483647.0)) return INT32_MAX; /* past every epoch an int can name */
    c = (int32_t)eons;
    if ((double)c < eons) c++;
    return c;
}

/* Part `t` of `parts` of a run of `count` items: [*lo, *hi). Consecutive parts
 * tile the run and their sizes differ by at most one; a run shorter than
 * `parts` leaves the low-numbered parts empty. */
static inline void trovak_umap_share(uint64_t count, int t, int parts, uint64_t *lo, uint64_t *hi) {
    *lo = (uint64_t)t * count / (uint64_t)parts;
    *hi = (uint64_t)(t + 1) * count / (uint64_t)parts;
}

/* Edge endpoints are row indices into the caller's embedding; any entry
 * outside [0, n_samples) would read and write outside it. */
static inline int trovak_umap_edges_in_range(const int32_t *head, const int32_t *tail,
                                             int64_t n_edges, int n_samples) {
    for (int64_t i = 0; i < n_edges; i++) {
        if (head[i] < 0 || head[i] >= n_samples) return 0;
        if (tail[i] < 0 || tail[i] >= n_samples) return 0;
    }
    return 1;
}

#endif /* UMAP_LAYOUT_INTERNAL_H */
