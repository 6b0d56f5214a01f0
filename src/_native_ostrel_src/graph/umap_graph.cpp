// UMAP fuzzy graph: per-point rho and sigma from a dense kNN table, directed
// membership strengths, and their fuzzy-union symmetrisation into a COO with
// two fixed slots per kNN entry. Everything runs on the calling thread and
// allocates nothing; a failed argument check returns before any write.
//
// Rounding is part of the result: float where the arithmetic is float, double
// only for the distance sums, the search target and the membership exponential;
// the exponentials and log2 are ostrel_math's, so the bits do not follow the C library.
#include <math.h>
#include <stdint.h>

#include "math/ostrel_math.h"
#include "ostrel_kernels.h"

namespace {

// The search compares in double against the float 1e-5 widened (not the
// double 1e-5): the constant's bits decide where borderline rows stop.
constexpr float tolerance_f = 1e-5f;
constexpr double search_tolerance = static_cast<double>(tolerance_f);
constexpr float interpolation_threshold = tolerance_f;
constexpr float min_sigma_scale = 0.001f;

// (int)floorf(x) is undefined in C++ for NaN and for values outside the int
// range; map those to INT_MIN, the value the x86-64 conversion instruction
// yields, so a hostile local_connectivity keeps its result and loses the UB.
// INT_MIN is also never matched by a positive count, and lc_index + 1 cannot
// overflow because the largest accepted value is 2^31 - 128.
inline int connectivity_index(float local_connectivity) {
    const float f = floorf(local_connectivity);
    if (f >= -2147483648.0f && f < 2147483648.0f) return static_cast<int>(f);
    return INT32_MIN;
}

inline float trovak_umap_mean_all(int n_samples, int n_neighbors, const float *distances) {
    const int64_t n = static_cast<int64_t>(n_samples) * n_neighbors;
    double sum = 0.0;
    for (int64_t i = 0; i < n; i++) sum += static_cast<double>(distances[i]);
    return static_cast<float>(sum / static_cast<double>(n));
}

inline void trovak_umap_smooth_range(int start, int end, int n_neighbors, const float *distances,
                                     float k, int n_iter, float local_connectivity,
                                     float bandwidth, float mean_distances, float *sigmas,
                                     float *rhos) {
    const double target = ostrel_math::log2(static_cast<double>(k)) * static_cast<double>(bandwidth);
    const int lc_index = connectivity_index(local_connectivity);
    const float lc_interp = local_connectivity - static_cast<float>(lc_index);

    for (int i = start; i < end; i++) {
        const float *row = distances + static_cast<int64_t>(i) * n_neighbors;

        // Positive entries are counted in row order, not by size: the caller
        // decides how rows are ordered.
        int non_zero_count = 0;
        float max_non_zero = 0.0f, first_non_zero = 0.0f, lc_value = 0.0f, lc_next = 0.0f;
        double row_sum = 0.0;
        for (int j = 0; j < n_neighbors; j++) {
            const float d = row[j];
            row_sum += static_cast<double>(d);
            if (d > 0.0f) {
                if (non_zero_count == 0) first_non_zero = d;
                non_zero_count += 1;
                if (d > max_non_zero) max_non_zero = d;
                if (non_zero_count == lc_index)
                    lc_value = d;
                else if (non_zero_count == lc_index + 1)
                    lc_next = d;
            }
        }

        float rho;
        if (static_cast<float>(non_zero_count) >= local_connectivity) {
            if (lc_index > 0) {
                rho = lc_value;
                if (lc_interp > interpolation_threshold && lc_index < non_zero_count)
                    rho = ((lc_next - lc_value) * lc_interp) + lc_value;
            } else {
                rho = non_zero_count > 0 ? first_non_zero * lc_interp : 0.0f;
            }
        } else {
            rho = non_zero_count > 0 ? max_non_zero : 0.0f;
        }
        rhos[i] = rho;

        float lo = 0.0f, hi = INFINITY, mid = 1.0f;
        for (int it = 0; it < n_iter; it++) {
            // Column 0 is the point itself in the usual kNN table.
            float psum = 0.0f;
            for (int j = 1; j < n_neighbors; j++) {
                const float d = row[j] - rho;
                if (d > 0.0f)
                    psum += ostrel_math::expf(-(d / mid));
                else
                    psum += 1.0f;
            }
            if (fabs(static_cast<double>(psum) - target) < search_tolerance) break;
            if (static_cast<double>(psum) > target) {
                hi = mid;
                mid = (lo + hi) / 2.0f;
            } else {
                lo = mid;
                if (isinf(hi))
                    mid = mid * 2.0f;
                else
                    mid = (lo + hi) / 2.0f;
            }
        }

        float sigma = mid;
        float min_sigma;
        if (rho > 0.0f) {
            const float row_mean = static_cast<float>(row_sum / static_cast<double>(n_neighbors));
            min_sigma = row_mean * min_sigma_scale;
        } else {
            min_sigma = min_sigma_scale * mean_distances;
        }
        if (sigma < min_sigma) sigma = min_sigma;
        sigmas[i] = sigma;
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
            if (col == -1) {
                rows[off] = 0;
                cols[off] = 0;
                vals[off] = 0.0f;
                if (return_dists) dists[off] = 0.0f;
                continue;
            }
            float val;
            const float excess = knn_dists[off] - rho;
            if (!bipartite && col == i)
                val = 0.0f;
            else if (excess <= 0.0f || sigma == 0.0f)
                val = 1.0f;
            else
                val = static_cast<float>(ostrel_math::exp(static_cast<double>(-(excess / sigma))));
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
    const int64_t base = static_cast<int64_t>(src) * n_neighbors;
    for (int j = 0; j < n_neighbors; j++) {
        const int64_t off = base + j;
        if (rows[off] == src && cols[off] == dst && vals[off] > 0.0f) return vals[off];
    }
    return 0.0f;
}

inline void trovak_umap_symmetrize_range(int start, int end, int n_samples, int n_neighbors,
                                         const int32_t *rows, const int32_t *cols,
                                         const float *vals, float set_op_mix_ratio,
                                         int32_t *out_rows, int32_t *out_cols, float *out_vals) {
    for (int i = start; i < end; i++) {
        const int64_t base = static_cast<int64_t>(i) * n_neighbors;
        for (int j = 0; j < n_neighbors; j++) {
            const int64_t off = base + j;
            const int64_t out0 = 2 * off, out1 = out0 + 1;
            out_rows[out0] = 0;
            out_cols[out0] = 0;
            out_vals[out0] = 0.0f;
            out_rows[out1] = 0;
            out_cols[out1] = 0;
            out_vals[out1] = 0.0f;

            const int32_t col = cols[off];
            const float a = vals[off];
            if (a <= 0.0f || col < 0 || col >= n_samples || col == i || rows[off] != i) continue;

            // A found reverse value is always positive, so b == 0 means one-way.
            const float b = trovak_umap_reverse_value(n_neighbors, rows, cols, vals, col, i);
            const float prod = a * b;
            const float sym =
                (((a + b) - prod) * set_op_mix_ratio) + ((1.0f - set_op_mix_ratio) * prod);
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
    trovak_umap_symmetrize_range(0, n_samples, n_samples, n_neighbors, rows, cols, vals,
                                 set_op_mix_ratio, out_rows, out_cols, out_vals);
}

}  // extern "C"
