// UMAP fuzzy graph: per-point rho and sigma from a dense kNN table, directed
// membership strengths, and their fuzzy-union symmetrisation into a COO with
// two fixed slots per kNN entry. Everything runs on the calling thread and
// allocates nothing; a failed argument check returns before any write. The
// per-row arithmetic lives in umap_graph_rows.h.
#include <math.h>
#include <stdint.h>

#include "graph/umap_graph_rows.h"
#include "ostrel_kernels.h"

namespace {

using namespace ostrel_graph_rows;

// Widens the product to 64 bits before multiplying: 100,000,000 rows of 30 neighbours are 3e9
// distances, more than an int holds.
inline float trovak_umap_mean_all(int n_samples, int n_neighbors, const float *distances) {
    return mean_all(static_cast<int64_t>(n_samples) * n_neighbors, distances);
}

// Smooths rows [start, end) and writes at the absolute row index, so ranges that do not overlap do
// not touch each other's results. mean_distances must be the mean of the whole table, not of the
// range, or a row's floor would depend on how the rows were cut.
inline void trovak_umap_smooth_range(int start, int end, int n_neighbors, const float *distances,
                                     float k, int n_iter, float local_connectivity,
                                     float bandwidth, float mean_distances, float *sigmas,
                                     float *rhos) {
    const smooth_params p = smooth_setup(k, n_iter, local_connectivity, bandwidth);
    for (int i = start; i < end; i++) {
        float rho, sigma;
        smooth_row(distances + static_cast<int64_t>(i) * n_neighbors, n_neighbors, p, &rho, &sigma);
        rhos[i] = rho;
        // smooth_row has already floored rows with rho > 0; a zero, negative or NaN rho fails the
        // test and takes the global floor. With 15 zero distances, k = 15 and bandwidth 1, each
        // step's sum stays 14, above log2(15) = 3.9, so the search halves sigma towards 0; a table
        // mean of 2.0 lifts it to 0.002.
        sigmas[i] = rho > 0.0f ? sigma : floor_by_mean(sigma, mean_distances);
    }
}

inline void trovak_umap_membership_range(int start, int end, int n_neighbors,
                                         const int32_t *knn_indices, const float *knn_dists,
                                         const float *sigmas, const float *rhos, int return_dists,
                                         int bipartite, int32_t *rows, int32_t *cols, float *vals,
                                         float *dists) {
    for (int i = start; i < end; i++) {
        const float sigma = sigmas[i];
        const float rho = rhos[i];
        for (int j = 0; j < n_neighbors; j++) {
            const int64_t off = static_cast<int64_t>(i) * n_neighbors + j;
            const int32_t col = knn_indices[off];
            // Only -1 marks a missing neighbour. Its slot is still written, as (0, 0, 0.0),
            // because entry j of row i must stay at i * n_neighbors + j for the symmetrisation to
            // find it.
            if (col == -1) {
                rows[off] = 0;
                cols[off] = 0;
                vals[off] = 0.0f;
                if (return_dists) dists[off] = 0.0f;
                continue;
            }
            // A row's entry for itself gets 0 unless bipartite is set, where equal row and column
            // numbers count as an ordinary pair. Distance 1.5 with rho 0.5 and sigma 0.5 gives
            // exp(-2), about 0.135.
            const float val = membership_value(col, i, knn_dists[off], sigma, rho, bipartite);
            rows[off] = i;
            cols[off] = col;
            vals[off] = val;
            if (return_dists) dists[off] = knn_dists[off];
        }
    }
}

// First positive value of the edge src -> dst in row src's block; 0 when none.
inline float trovak_umap_reverse_value(int n_neighbors, const int32_t *rows, const int32_t *cols,
                                       const float *vals, int src, int dst) {
    // src indexes the arrays directly, so the caller must have checked that it lies in [0,
    // n_samples).
    const int64_t base = static_cast<int64_t>(src) * n_neighbors;
    for (int j = 0; j < n_neighbors; j++) {
        const int64_t off = base + j;
        if (rows[off] == src && cols[off] == dst && vals[off] > 0.0f) return vals[off];
    }
    return 0.0f;
}

// Looks up each entry's reverse in the neighbour's block, at most n_neighbors steps per entry. The
// outputs need 2 * n_samples * n_neighbors items and must not overlap the inputs: entry 1 writes
// slots 2 and 3, which would destroy inputs not yet read.
inline void trovak_umap_symmetrize_range(int start, int end, int n_samples, int n_neighbors,
                                         const int32_t *rows, const int32_t *cols,
                                         const float *vals, float set_op_mix_ratio,
                                         int32_t *out_rows, int32_t *out_cols, float *out_vals) {
    for (int i = start; i < end; i++) {
        const int64_t base = static_cast<int64_t>(i) * n_neighbors;
        for (int j = 0; j < n_neighbors; j++) {
            const int64_t off = base + j;
            const int64_t out0 = 2 * off, out1 = out0 + 1;
            // Both slots are cleared first, so every skip below leaves a zero-weight entry rather
            // than stale memory.
            out_rows[out0] = 0;
            out_cols[out0] = 0;
            out_vals[out0] = 0.0f;
            out_rows[out1] = 0;
            out_cols[out1] = 0;
            out_vals[out1] = 0.0f;

            const int32_t col = cols[off];
            const float a = vals[off];
            // The column range test has to come before the reverse look-up, which uses col as a
            // row number. The row test drops placeholders outside row 0.
            if (a <= 0.0f || col < 0 || col >= n_samples || col == i || rows[off] != i) continue;

            // A found reverse value is always positive, so b == 0 means one-way.
            const float b = trovak_umap_reverse_value(n_neighbors, rows, cols, vals, col, i);
            // Strengths 0.8 and 0.5 give 0.9 at ratio 1, 0.4 at ratio 0 and 0.65 at ratio 0.5. A
            // one-way edge gives a * ratio, so ratio 0 drops it at the next test.
            const float sym = combined_value(a, b, set_op_mix_ratio);
            if (sym <= 0.0f) continue;

            out_rows[out0] = i;
            out_cols[out0] = col;
            out_vals[out0] = sym;
            // A mutual edge's other direction is written by the reverse entry.
            if (!(b > 0.0f)) {
                out_rows[out1] = col;
                out_cols[out1] = i;
                out_vals[out1] = sym;
            }
        }
    }
}

}  // namespace

extern "C" {

// k is the neighbour count whose log2 sets the search target; it is separate from n_neighbors, the
// table's width.
void trovak_umap_smooth_knn_dist_f32(int n_samples, int n_neighbors, const float *distances,
                                     float k, int n_iter, float local_connectivity,
                                     float bandwidth, float *sigmas, float *rhos) {
    if (n_samples <= 0 || n_neighbors <= 0 || distances == nullptr || sigmas == nullptr ||
        rhos == nullptr || k <= 0.0f || n_iter <= 0)
        return;
    const float mean_distances = trovak_umap_mean_all(n_samples, n_neighbors, distances);
    trovak_umap_smooth_range(0, n_samples, n_neighbors, distances, k, n_iter, local_connectivity,
                             bandwidth, mean_distances, sigmas, rhos);
}

void trovak_umap_membership_strengths_f32(int n_samples, int n_neighbors,
                                          const int32_t *knn_indices, const float *knn_dists,
                                          const float *sigmas, const float *rhos,
                                          int return_dists, int bipartite, int32_t *rows,
                                          int32_t *cols, float *vals, float *dists) {
    // dists may be null only when return_dists is 0, as it is then never written.
    if (n_samples <= 0 || n_neighbors <= 0 || knn_indices == nullptr || knn_dists == nullptr ||
        sigmas == nullptr || rhos == nullptr || rows == nullptr || cols == nullptr ||
        vals == nullptr || (return_dists && dists == nullptr))
        return;
    trovak_umap_membership_range(0, n_samples, n_neighbors, knn_indices, knn_dists, sigmas, rhos,
                                 return_dists, bipartite, rows, cols, vals, dists);
}

void trovak_umap_symmetrize_fuzzy_graph_f32(int n_samples, int n_neighbors, const int32_t *rows,
                                            const int32_t *cols, const float *vals,
                                            float set_op_mix_ratio, int32_t *out_rows,
                                            int32_t *out_cols, float *out_vals) {
    if (n_samples <= 0 || n_neighbors <= 0 || rows == nullptr || cols == nullptr ||
        vals == nullptr || out_rows == nullptr || out_cols == nullptr || out_vals == nullptr)
        return;
    // n_samples is passed twice: as the end of the row range and as the bound for valid columns.
    trovak_umap_symmetrize_range(0, n_samples, n_samples, n_neighbors, rows, cols, vals,
                                 set_op_mix_ratio, out_rows, out_cols, out_vals);
}

}  // extern "C"
