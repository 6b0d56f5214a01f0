// Placeholder until the layout kernels land.
#include "ostrel_kernels.h"
extern "C" int trovak_umap_optimize_layout_euclidean_f32_parallel(float *, int, int, const int32_t *, const int32_t *, int64_t, const float *, int, float, float, float, float, float, uint64_t, int) { return -1; }
