// The block product's rows for AVX2: four lanes of a block row to a vector.
// Built without contraction (-ffp-contract=off), so no product is fused
// into its sum and the bits are the portable rows' own.
#include <cstdint>

#include "spectral/block_rows.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace ostrel_spectral {
namespace avx2_rows {
#include "spectral/block_rows.inc"
}  // namespace avx2_rows

bool rows_avx2(const int64_t *indptr, const int32_t *indices, const float *w, const double *inv_deg, int b,
               const double *x, double *out, double alpha, double shift, int64_t lo, int64_t hi, double *acc) {
    avx2_rows::rows_any(indptr, indices, w, inv_deg, b, x, out, alpha, shift, lo, hi, acc);
    return true;
}

bool rows_avx2(const int64_t *indptr, const int32_t *indices, const double *w, const double *inv_deg, int b,
               const double *x, double *out, double alpha, double shift, int64_t lo, int64_t hi, double *acc) {
    avx2_rows::rows_any(indptr, indices, w, inv_deg, b, x, out, alpha, shift, lo, hi, acc);
    return true;
}

}  // namespace ostrel_spectral

#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

namespace ostrel_spectral {

bool rows_avx2(const int64_t *, const int32_t *, const float *, const double *, int, const double *, double *,
               double, double, int64_t, int64_t, double *) {
    return false;
}

bool rows_avx2(const int64_t *, const int32_t *, const double *, const double *, int, const double *, double *,
               double, double, int64_t, int64_t, double *) {
    return false;
}

}  // namespace ostrel_spectral

#endif
