// The threaded layout's edge loop built for AVX2 with FMA
// (umap_layout_edges.inc under the target below): dim 2 in vector lanes,
// eight negative samples to a vector, powf's AVX2 lanes inlined. Chosen at
// run time at the avx2 level, and at the avx512 level when the AVX-512 build
// cannot run. Every header is included before the target is set, so that
// their inline functions are built the same way in every file.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "layout/umap_layout_engine.h"
#include "layout/umap_layout_internal.h"
#include "layout/umap_layout_state.h"
#include "math/exact_powf.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define OSTREL_EDGES_WIDE 1
#include <immintrin.h>

#include "math/powf_lanes_x86.h"

namespace trovak_layout {

#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

namespace edges_avx2 {
inline __m256 powf8_lanes(const trovak_powf::tables &t, __m256 x, __m256 y, bool tame) {
    using trovak_powf::lanes_detail::powf8_avx2;
    return tame ? powf8_avx2<true>(t, x, y) : powf8_avx2<false>(t, x, y);
}
// N groups of eight powers with one exponent, their chains side by side.
template <int N>
inline void powf8_lanesn(const trovak_powf::tables &t, const __m256 *x, __m256 y, bool tame, __m256 *r) {
    using trovak_powf::lanes_detail::powf8xn_avx2;
    if (tame)
        powf8xn_avx2<N, true>(t, x, y, r);
    else
        powf8xn_avx2<N, false>(t, x, y, r);
}
#include "layout/umap_layout_edges.inc"
}  // namespace edges_avx2

void run_edges_avx2(const engine &w, float *g, uint64_t *marks, edge_record *run, int32_t *due, int64_t s,
                    uint64_t k_lo, uint64_t k_hi, int n) {
    edges_avx2::run_edges(w, g, marks, run, due, s, k_lo, k_hi, n);
}

#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

}  // namespace trovak_layout

#else

namespace trovak_layout {

// Never chosen off x86-64 (the level is portable there): the plain loop.
void run_edges_avx2(const engine &w, float *g, uint64_t *marks, edge_record *run, int32_t *due, int64_t s,
                    uint64_t k_lo, uint64_t k_hi, int n) {
    run_edges_plain(w, g, marks, run, due, s, k_lo, k_hi, n);
}

}  // namespace trovak_layout

#endif
