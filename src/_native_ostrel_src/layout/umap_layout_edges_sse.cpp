// The threaded layout's edge loop for any x86-64 processor: dim 2 in SSE
// lanes (umap_layout_edges_2d.inc), negative samples drawn in AVX2 lanes
// where the processor has them. Chosen at run time at the avx2 level.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "layout/umap_layout_engine.h"
#include "layout/umap_layout_internal.h"
#include "layout/umap_layout_state.h"
#include "math/exact_powf.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

namespace trovak_layout {

namespace edges_sse {
#include "layout/umap_layout_edges.inc"
}  // namespace edges_sse

void run_edges_sse(const engine &w, float *g, uint64_t *marks, edge_record *run, int32_t *due, int64_t s,
                   uint64_t k_lo, uint64_t k_hi, int n) {
    edges_sse::run_edges(w, g, marks, run, due, s, k_lo, k_hi, n);
}

}  // namespace trovak_layout

#else

namespace trovak_layout {

// Never chosen off x86-64 (the level is portable there): the plain loop.
void run_edges_sse(const engine &w, float *g, uint64_t *marks, edge_record *run, int32_t *due, int64_t s,
                   uint64_t k_lo, uint64_t k_hi, int n) {
    run_edges_plain(w, g, marks, run, due, s, k_lo, k_hi, n);
}

}  // namespace trovak_layout

#endif
