// The block product's rows, built for each instruction set (block_rows.inc).
#ifndef OSTREL_BLOCK_ROWS_H
#define OSTREL_BLOCK_ROWS_H

#include <cstdint>

namespace ostrel_spectral {

// The AVX2 build (false when this build has none: the caller takes the
// portable rows). Same arguments as block_rows.inc's rows_any.
bool rows_avx2(const int64_t *indptr, const int32_t *indices, const float *w, const double *inv_deg, int b,
               const double *x, double *out, double alpha, double shift, int64_t lo, int64_t hi, double *acc);
bool rows_avx2(const int64_t *indptr, const int32_t *indices, const double *w, const double *inv_deg, int b,
               const double *x, double *out, double alpha, double shift, int64_t lo, int64_t hi, double *acc);

}  // namespace ostrel_spectral

#endif
