// The threaded layout's edge loop built for AVX-512 (umap_layout_edges.inc
// under the target below), chosen at run time on processors that have it.
// Every header is included before the target is set, so that their inline
// functions are built the same way in every file.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "layout/umap_layout_engine.h"
#include "layout/umap_layout_internal.h"
#include "layout/umap_layout_state.h"
#include "math/exact_powf.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define OSTREL_EDGES_AVX512 1
#define OSTREL_EDGES_WIDE 1
#include <immintrin.h>

#include "math/powf_lanes_x86.h"
#endif

namespace trovak_layout {

#ifdef OSTREL_EDGES_AVX512

#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx512f,avx2,fma,prfchw"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx2,fma,prfchw")
#endif

namespace edges_avx512 {
inline __m256 powf8_lanes(const trovak_powf::tables &t, __m256 x, __m256 y, bool) {
    return trovak_powf::lanes_detail::powf8_avx512(t, x, y);
}
// N groups of eight powers with one exponent, a call each.
template <int N>
inline void powf8_lanesn(const trovak_powf::tables &t, const __m256 *x, __m256 y, bool tame, __m256 *r) {
    for (int u = 0; u < N; u++) r[u] = powf8_lanes(t, x[u], y, tame);
}
#include "layout/umap_layout_edges.inc"
}  // namespace edges_avx512

void run_edges_avx512(const engine &w, float *g, uint64_t *marks, edge_record *run, int32_t *due, int64_t s,
                      uint64_t k_lo, uint64_t k_hi, int n) {
    edges_avx512::run_edges(w, g, marks, run, due, s, k_lo, k_hi, n);
}

#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

bool edges_avx512_usable(const trovak_powf::evaluator *pw) {
    if (ostrel_simd::detected() != ostrel_simd::level::avx512) return false;
    return !pw || pw->isa == trovak_powf::lanes::avx512;
}

#else

bool edges_avx512_usable(const trovak_powf::evaluator *) { return false; }
void run_edges_avx512(const engine &, float *, uint64_t *, edge_record *, int32_t *, int64_t, uint64_t, uint64_t,
                      int) {}

#endif  // OSTREL_EDGES_AVX512

}  // namespace trovak_layout
