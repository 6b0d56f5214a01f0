// Placeholder until the fuzzy-graph kernels land.
#include "ostrel_kernels.h"
extern "C" {
// Each of these three kernels links and returns at once, reading none of its arguments, so the
// output arrays keep whatever the caller put there.
void trovak_umap_smooth_knn_dist_f32(int, int, const float *, float, int, float, float, float *, float *) {}
void trovak_umap_membership_strengths_f32(int, int, const int32_t *, const float *, const float *, const float *, int, int, int32_t *, int32_t *, float *, float *) {}
void trovak_umap_symmetrize_fuzzy_graph_f32(int, int, const int32_t *, const int32_t *, const float *, float, int32_t *, int32_t *, float *) {}
}
