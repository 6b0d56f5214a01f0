// Placeholder until the kNN kernel lands.
#include "ostrel_kernels.h"
extern "C" int trovak_knn_descent_f32(int, int, int, const float *, int, int, int, uint64_t, int32_t *, float *, int) { return -1; }
