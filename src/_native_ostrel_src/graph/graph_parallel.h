// The package's fuzzy graph, its edge list and the new points' strengths and
// starting positions, by blocks of rows on the task runner. Not exported: the
// C interface keeps the single-threaded kernels of ostrel_kernels.h, whose
// per-row arithmetic these share (umap_graph_rows.h).
//
// Every result is a function of its inputs alone: each row's values come from
// that row's own arithmetic, the one whole-table sum runs in index order, and
// rows meet only through counts, so no thread count or schedule changes a bit.
#ifndef OSTREL_GRAPH_PARALLEL_H
#define OSTREL_GRAPH_PARALLEL_H

#include <stdint.h>

namespace ostrel_graph {

// Status of the calls below besides their counts.
constexpr int64_t refused = -1;
constexpr int64_t no_memory = -2;

// The symmetric fuzzy graph of an n x k kNN table as CSR with rows of
// ascending, distinct columns: what the symmetrised COO of
// trovak_umap_graph's chain (smoothing with k targets and 64 steps, then
// membership and the mixed union) becomes once its non-zero slots go through
// SciPy's coo -> csr with summed duplicates (summed in the order SciPy sums
// them). Entries whose distance is >= cut carry no edge but still count in
// their row's smoothing (pass +inf for no cut). indices and data hold
// `capacity` items, at least 2 n k; indptr n + 1. Returns the edges written,
// or refused (bad sizes, capacity) / no_memory with the outputs' contents
// unspecified.
int64_t fuzzy_graph_csr(int n, int k, const int32_t *idx, const float *dist, float local_connectivity,
                        float set_op_mix_ratio, float cut, int n_threads, int64_t *indptr, int32_t *indices,
                        float *data, int64_t capacity);

// Membership strengths (m x k) of new rows to their fitted neighbours: the
// graph's smoothing, and strengths with no entry taken for the row itself;
// 0 for entries whose distance is >= cut. Returns 0, refused or no_memory.
int64_t query_strengths(int m, int k, const int32_t *idx, const float *dist, float local_connectivity,
                        float cut, int n_threads, float *vals);

// The layout's edge list of a CSR graph (data float32 when data_is_double is
// 0, else float64), in the CSR's order: the entries whose weight w (in
// double) is >= w_max / n_epochs, with epochs per sample (float)(w_max / w),
// w_max the largest weight. head, tail, eps hold nnz items. Returns the
// edges written; refused for bad sizes or an offset out of order, and
// no_positive_weight when w_max is not a positive number (nothing written).
constexpr int64_t no_positive_weight = -3;
int64_t epochs_per_sample(int n_rows, int64_t nnz, const int64_t *indptr, const int32_t *indices,
                          const void *data, int data_is_double, int n_epochs, int n_threads, int32_t *head,
                          int32_t *tail, float *eps);

// Strength-weighted mean (float64 sums, neighbour by neighbour) of each new
// row's fitted neighbours' positions; a row of zero strengths divides by 1.
// Returns 0, or refused when a neighbour index lies outside [0, n_ref).
int64_t weighted_positions(int m, int k, int dim, const int32_t *idx, const float *vals, const float *embedding,
                           int n_ref, int n_threads, float *out);

}  // namespace ostrel_graph

#endif
