// The fuzzy graph's per-row arithmetic, shared by the exported kernels
// (umap_graph.cpp, all rows on the calling thread) and the package's threaded
// path (graph_parallel.cpp, rows in blocks on the task runner), so that both
// give the same bits for every row.
//
// Rounding is part of the result: float where the arithmetic is float, double
// only for the distance sums, the search target and the membership exponential;
// the exponentials and log2 are ostrel_math's, so the bits do not follow the C library.
#ifndef OSTREL_UMAP_GRAPH_ROWS_H
#define OSTREL_UMAP_GRAPH_ROWS_H

#include <math.h>
#include <stdint.h>

#include "math/ostrel_math.h"

namespace ostrel_graph_rows {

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

// Mean of all distances, summed in index order in double.
inline float mean_all(int64_t count, const float *distances) {
    double sum = 0.0;
    for (int64_t i = 0; i < count; i++) sum += static_cast<double>(distances[i]);
    return static_cast<float>(sum / static_cast<double>(count));
}

// What every row's smoothing shares.
struct smooth_params {
    double target;
    int lc_index;
    float lc_interp;
    float local_connectivity;
    int n_iter;
};

inline smooth_params smooth_setup(float k, int n_iter, float local_connectivity, float bandwidth) {
    smooth_params p;
    p.target = ostrel_math::log2(static_cast<double>(k)) * static_cast<double>(bandwidth);
    p.lc_index = connectivity_index(local_connectivity);
    p.lc_interp = local_connectivity - static_cast<float>(p.lc_index);
    p.local_connectivity = local_connectivity;
    p.n_iter = n_iter;
    return p;
}

// rho and sigma of one row. A row with rho > 0 gets its floor from its own
// mean distance here; any other row's sigma is the search's alone, to be
// floored by floor_by_mean once the mean of all distances is known.
inline void smooth_row(const float *row, int n_neighbors, const smooth_params &p, float *rho_out,
                       float *sigma_out) {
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
            if (non_zero_count == p.lc_index)
                lc_value = d;
            else if (non_zero_count == p.lc_index + 1)
                lc_next = d;
        }
    }

    float rho;
    if (static_cast<float>(non_zero_count) >= p.local_connectivity) {
        if (p.lc_index > 0) {
            rho = lc_value;
            if (p.lc_interp > interpolation_threshold && p.lc_index < non_zero_count)
                rho = ((lc_next - lc_value) * p.lc_interp) + lc_value;
        } else {
            rho = non_zero_count > 0 ? first_non_zero * p.lc_interp : 0.0f;
        }
    } else {
        rho = non_zero_count > 0 ? max_non_zero : 0.0f;
    }
    *rho_out = rho;

    float lo = 0.0f, hi = INFINITY, mid = 1.0f;
    for (int it = 0; it < p.n_iter; it++) {
        // Column 0 is the point itself in the usual kNN table.
        float psum = 0.0f;
        for (int j = 1; j < n_neighbors; j++) {
            const float d = row[j] - rho;
            if (d > 0.0f)
                psum += ostrel_math::expf(-(d / mid));
            else
                psum += 1.0f;
        }
        if (fabs(static_cast<double>(psum) - p.target) < search_tolerance) break;
        if (static_cast<double>(psum) > p.target) {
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
    if (rho > 0.0f) {
        const float row_mean = static_cast<float>(row_sum / static_cast<double>(n_neighbors));
        const float min_sigma = row_mean * min_sigma_scale;
        if (sigma < min_sigma) sigma = min_sigma;
    }
    *sigma_out = sigma;
}

// The floor of a row whose rho is not positive (zero, negative or NaN).
inline float floor_by_mean(float sigma, float mean_distances) {
    const float min_sigma = min_sigma_scale * mean_distances;
    return sigma < min_sigma ? min_sigma : sigma;
}

// Directed strength of one entry that is not a placeholder.
inline float membership_value(int32_t col, int i, float dist, float sigma, float rho, int bipartite) {
    const float excess = dist - rho;
    if (!bipartite && col == i) return 0.0f;
    if (excess <= 0.0f || sigma == 0.0f) return 1.0f;
    return static_cast<float>(ostrel_math::exp(static_cast<double>(-(excess / sigma))));
}

// Fuzzy union and intersection of an edge's two directions, mixed.
inline float combined_value(float a, float b, float set_op_mix_ratio) {
    const float prod = a * b;
    return (((a + b) - prod) * set_op_mix_ratio) + ((1.0f - set_op_mix_ratio) * prod);
}

}  // namespace ostrel_graph_rows

#endif
