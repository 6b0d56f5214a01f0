// The layout's starts computed here rather than by NumPy and SciPy, so that
// a seeded start has the same bytes with any library version and any thread
// count: the spectral start (the top eigenvectors of each connected
// component's normalised adjacency D^-1/2 W D^-1/2), the PCA start and the
// random start.
#ifndef OSTREL_SPECTRAL_H
#define OSTREL_SPECTRAL_H

#include <cstdint>

namespace ostrel_spectral {

// Statuses shared by the starts.
constexpr int kOk = 0, kBadInput = -1, kNoMemory = -2, kNoConvergence = -3;

// What a spectral start did, for benchmarks and warnings.
struct spectral_info {
    int components;     // connected components
    int64_t products;   // block products with the graph, all components
    double residual;    // largest final residual norm of a wanted vector
};

// Spectral start of the n x n graph in CSR (indptr n + 1 offsets, indices and
// weights indptr[n] entries; weights finite and non-negative, the graph
// symmetric) into out (n x dim, row-major): the components, largest first,
// each embedded by its eigenvectors 2..dim+1 and placed on a grid, as the
// Python layer documents. Components of at most dim + 1 rows take uniform
// draws. Returns kOk, kBadInput (sizes, offsets, indices or weights out of
// range; out untouched), kNoMemory or kNoConvergence (out partly written).
int spectral_layout(const int64_t *indptr, const int32_t *indices, const float *weights, int n, int dim,
                    uint64_t seed, int n_threads, double *out, spectral_info *info);
int spectral_layout(const int64_t *indptr, const int32_t *indices, const double *weights, int n, int dim,
                    uint64_t seed, int n_threads, double *out, spectral_info *info);

// Principal components: out (n x dim) = (X - mean) W, W the top dim
// eigenvectors of the centred X^T X under the sign rule; with d <= dim the
// centred data itself, zero-padded. kOk, kBadInput or kNoMemory.
int pca_layout(const float *x, int64_t n, int d, int dim, int n_threads, double *out);
int pca_layout(const double *x, int64_t n, int d, int dim, int n_threads, double *out);

// count uniform draws in [lo, hi) from the SplitMix64 stream of seed.
void uniform_draws(uint64_t seed, int64_t count, double lo, double hi, double *out);

}  // namespace ostrel_spectral

#endif
