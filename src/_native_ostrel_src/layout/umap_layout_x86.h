// The layout's x86-64 helpers: the due list and the dense reduction in SSE2
// (every x86-64 processor), the negative-sample draws in AVX2 and the dense
// reduction in AVX (called only where ostrel_simd allows).
// Each gives exactly the integers or floats of its plain form in
// umap_layout_state.h, umap_layout_internal.h or umap_layout_parallel.cpp.
// Included by umap_layout_state.h on x86-64.
#ifndef UMAP_LAYOUT_X86_H
#define UMAP_LAYOUT_X86_H

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace trovak_layout {

// For each pattern of four due flags (bit q: candidate q is due), the
// positions of the due ones packed to the front.
struct due_pack_table {
    alignas(16) uint32_t pos[16][4];
    uint32_t count[16];
    constexpr due_pack_table() : pos{}, count{} {
        for (uint32_t mask = 0; mask < 16; mask++) {
            uint32_t m = 0;
            for (uint32_t q = 0; q < 4; q++)
                if (mask >> q & 1u) pos[mask][m++] = q;
            count[mask] = m;
        }
    }
};
inline constexpr due_pack_table kDuePack{};

// list_due four candidates a step without a branch, by the table kDuePack:
// each step stores four positions at list + m and moves on by the number
// due; m never passes the candidates looked at, so the stores stay within
// the first len entries.
inline uint32_t list_due_sse2(const int32_t *due, uint32_t len, int n, uint32_t *list) {
    const __m128i limit = _mm_set1_epi32(n);
    uint32_t m = 0, c = 0;
    for (; c + 4 <= len; c += 4) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i *>(due + c));
        const __m128i later = _mm_cmpgt_epi32(four, limit);
        const uint32_t mask = static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(later))) ^ 15u;
        const __m128i pos = _mm_load_si128(reinterpret_cast<const __m128i *>(kDuePack.pos[mask]));
        const __m128i at = _mm_add_epi32(pos, _mm_set1_epi32(static_cast<int>(c)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(list + m), at);
        m += kDuePack.count[mask];
    }
    for (; c < len; c++) {
        list[m] = c;
        m += due[c] <= n;
    }
    return m;
}

// trovak_umap_draw_targets with taus88's three components in the lanes of one
// vector: AVX2 shifts each lane by its own count, so a draw takes one vector
// step instead of three scalar ones. The same integer operations, the same
// draws.
__attribute__((target("avx2"))) inline void draw_targets_avx2(uint32_t *s, trovak_umap_modulus vertices,
                                                             const float *embedding, size_t row, int m,
                                                             int32_t *target) {
    __m128i st = _mm_setr_epi32(static_cast<int>(s[0]), static_cast<int>(s[1]), static_cast<int>(s[2]), 0);
    const __m128i pre = _mm_setr_epi32(13, 2, 3, 0);
    const __m128i post = _mm_setr_epi32(19, 25, 11, 0);
    const __m128i step = _mm_setr_epi32(12, 4, 17, 0);
    const __m128i keep = _mm_setr_epi32(static_cast<int>(0xFFFFE000u), static_cast<int>(0xFFFFFF80u),
                                        static_cast<int>(0xFFE00000u), 0);
    for (int q = 0; q < m; q++) {
        const __m128i t = _mm_srlv_epi32(_mm_xor_si128(_mm_sllv_epi32(st, pre), st), post);
        st = _mm_xor_si128(_mm_and_si128(_mm_sllv_epi32(st, step), keep), t);
        const __m128i x = _mm_xor_si128(_mm_xor_si128(st, _mm_shuffle_epi32(st, _MM_SHUFFLE(3, 3, 3, 1))),
                                        _mm_shuffle_epi32(st, _MM_SHUFFLE(3, 3, 3, 2)));
        target[q] = static_cast<int32_t>(trovak_umap_mod(static_cast<uint32_t>(_mm_cvtsi128_si32(x)), vertices));
        __builtin_prefetch(embedding + static_cast<size_t>(target[q]) * row);
    }
    s[0] = static_cast<uint32_t>(_mm_cvtsi128_si32(st));
    s[1] = static_cast<uint32_t>(_mm_extract_epi32(st, 1));
    s[2] = static_cast<uint32_t>(_mm_extract_epi32(st, 2));
}

// Eight coordinates of the dense reduction: acc = 0 + g_0 + g_1 + ... over T
// buffers emb_len apart, each entry cleared as it is read, then
// emb = acc * alpha + emb; the same adds, lane by lane, as the plain loop.
inline void reduce8_sse2(float *g, uint64_t emb_len, int T, float alpha, float *emb) {
    const __m128 zero = _mm_setzero_ps(), scale = _mm_set1_ps(alpha);
    __m128 a0 = _mm_add_ps(zero, _mm_loadu_ps(g)), a1 = _mm_add_ps(zero, _mm_loadu_ps(g + 4));
    _mm_storeu_ps(g, zero);
    _mm_storeu_ps(g + 4, zero);
    for (int tt = 1; tt < T; tt++) {
        g += emb_len;
        a0 = _mm_add_ps(a0, _mm_loadu_ps(g));
        a1 = _mm_add_ps(a1, _mm_loadu_ps(g + 4));
        _mm_storeu_ps(g, zero);
        _mm_storeu_ps(g + 4, zero);
    }
    _mm_storeu_ps(emb, _mm_add_ps(_mm_mul_ps(a0, scale), _mm_loadu_ps(emb)));
    _mm_storeu_ps(emb + 4, _mm_add_ps(_mm_mul_ps(a1, scale), _mm_loadu_ps(emb + 4)));
}

// reduce8_sse2 in one AVX vector (called only where ostrel_simd allows
// AVX2): the same adds, lane by lane, in half the instructions.
__attribute__((target("avx"))) inline void reduce8_avx(float *g, uint64_t emb_len, int T, float alpha, float *emb) {
    const __m256 zero = _mm256_setzero_ps();
    __m256 acc = _mm256_add_ps(zero, _mm256_loadu_ps(g));
    _mm256_storeu_ps(g, zero);
    for (int tt = 1; tt < T; tt++) {
        g += emb_len;
        acc = _mm256_add_ps(acc, _mm256_loadu_ps(g));
        _mm256_storeu_ps(g, zero);
    }
    _mm256_storeu_ps(emb, _mm256_add_ps(_mm256_mul_ps(acc, _mm256_set1_ps(alpha)), _mm256_loadu_ps(emb)));
}

// A 2-d row's run of count slots (g: the run's first, at least four slots
// readable) added in order from +0.0, the first four without a branch (a
// slot past the run as +0.0), then e = acc * alpha + e; the same adds, lane
// by lane, as the plain loop in umap_layout_parallel.cpp.
constexpr uint32_t kFixedRun2 = 4;
inline void reduce_run2_sse2(const float *g, uint32_t count, float alpha, float *e) {
    const __m128i n = _mm_set1_epi32(static_cast<int>(count));
    const __m128 m01 = _mm_castsi128_ps(_mm_cmpgt_epi32(n, _mm_setr_epi32(0, 0, 1, 1)));
    const __m128 m23 = _mm_castsi128_ps(_mm_cmpgt_epi32(n, _mm_setr_epi32(2, 2, 3, 3)));
    const __m128 s01 = _mm_and_ps(m01, _mm_loadu_ps(g)), s23 = _mm_and_ps(m23, _mm_loadu_ps(g + 4));
    __m128 acc = _mm_add_ps(_mm_setzero_ps(), s01);
    acc = _mm_add_ps(acc, _mm_movehl_ps(s01, s01));
    acc = _mm_add_ps(acc, s23);
    acc = _mm_add_ps(acc, _mm_movehl_ps(s23, s23));
    for (uint32_t c = kFixedRun2; c < count; c++)
        acc = _mm_add_ps(acc, _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double *>(g + 2 * c))));
    const __m128 row = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double *>(e)));
    _mm_store_sd(reinterpret_cast<double *>(e), _mm_castps_pd(_mm_add_ps(_mm_mul_ps(acc, _mm_set1_ps(alpha)), row)));
}

}  // namespace trovak_layout

#endif  // UMAP_LAYOUT_X86_H
