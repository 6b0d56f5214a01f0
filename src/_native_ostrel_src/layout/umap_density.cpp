// The density step of the density-preserving layout (docs/math.md,
// "Density-preserving layout"): the gradient of -lam_k * corr(r, R) over the
// symmetric graph, clipped, scaled by alpha and applied to the embedding.
//
// Bytes do not depend on the thread count: the work is cut into blocks of
// kBlockRows rows whatever the threads are, a row's sums run over its edges
// in the graph's order, and the sums over rows are per-block partials added
// in block order by the calling thread. log and exp are the project's own
// (ostrel_math), so the bytes do not depend on the processor or C library.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "math/ostrel_math_inline.h"
#include "ostrel_kernels.h"
#include "simd/simd.h"
#include "threads/task_runner.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define OSTREL_DENSITY_AVX2 1
#endif

namespace {

constexpr int kBlockRows = 1024;
// The embedding radius's additive floor and the layout's clip; the NumPy
// reference (_densmap.py) uses the same.
constexpr double kEmbRadiusEps = 1e-8;
constexpr double kGradClip = 4.0;
constexpr double kLn2 = 0.6931471805599453;

// log(x) for positive finite x: log2 then a product by ln 2, one rounding
// more than a direct log, the same on every processor.
OSTREL_MATH_INLINE double log_e(double x) { return ostrel_math::inl::log2(x) * kLn2; }

// t = a D^b (0 at D = 0, where phi = 1 and the difference is 0).
OSTREL_MATH_INLINE double curve_t(double D, double a, double b) {
    return D > 0.0 ? a * ostrel_math::inl::exp(b * log_e(D)) : 0.0;
}

struct Step {
    float *embedding;
    int n, dim;
    const int64_t *indptr;
    const int32_t *indices;
    const double *w;
    const double *R;
    double a, b;
    // Scratch: per row A, B, r, P, Q; per directed edge t; the gradient.
    double *A, *B, *r, *P, *Q, *t, *grad;
    // Per block: rows with edges, sums of r and R, then the centred moments.
    double *blk;
    // Set between the phases by the calling thread.
    double rm, Rm, kN, scale, cov, var_scale;
};

// Rows [*lo, *hi) of block blk, in 64 bits so that the last block of a table
// near INT32_MAX rows does not overflow.
inline void block_rows(int n, int blk, int *lo, int *hi) {
    const int64_t begin = static_cast<int64_t>(blk) * kBlockRows, end = begin + kBlockRows;
    *lo = static_cast<int>(begin);
    *hi = static_cast<int>(end < n ? end : n);
}

constexpr int kBlkFields = 6;  // count, sum r, sum R, sum rc^2, sum Rc^2, sum rc Rc

OSTREL_MATH_INLINE double sq_dist(const float *yi, const float *yj, int dim) {
    double d = static_cast<double>(yi[0]) - static_cast<double>(yj[0]);
    double D = d * d;
    for (int c = 1; c < dim; ++c) {
        d = static_cast<double>(yi[c]) - static_cast<double>(yj[c]);
        D += d * d;
    }
    return D;
}

// Phase 1: per row A, B, r and per edge t; the block's count and sums.
// The edge loop is most of the step's time: its log and exp are inlined,
// and with FMA each of their fused steps is one instruction (same bits).
OSTREL_MATH_INLINE void radii_rows(Step &s, int blk) {
    int lo, hi;
    block_rows(s.n, blk, &lo, &hi);
    double count = 0.0, sum_r = 0.0, sum_R = 0.0;
    for (int i = lo; i < hi; ++i) {
        const float *yi = s.embedding + static_cast<int64_t>(i) * s.dim;
        double A = 0.0, B = 0.0;
        for (int64_t e = s.indptr[i]; e < s.indptr[i + 1]; ++e) {
            const float *yj = s.embedding + static_cast<int64_t>(s.indices[e]) * s.dim;
            const double D = sq_dist(yi, yj, s.dim);
            const double t = curve_t(D, s.a, s.b);
            const double wphi = s.w[e] * (1.0 / (1.0 + t));
            s.t[e] = t;
            A += wphi * D;
            B += wphi;
        }
        s.A[i] = A;
        s.B[i] = B;
        if (s.indptr[i + 1] > s.indptr[i]) {
            s.r[i] = log_e(kEmbRadiusEps + A / B);
            count += 1.0;
            sum_r += s.r[i];
            sum_R += s.R[i];
        } else {
            s.r[i] = NAN;
        }
    }
    double *out = s.blk + static_cast<int64_t>(blk) * kBlkFields;
    out[0] = count;
    out[1] = sum_r;
    out[2] = sum_R;
}

void radii_block_portable(Step &s, int blk) { radii_rows(s, blk); }

#ifdef OSTREL_DENSITY_AVX2
__attribute__((target("avx2,fma"))) void radii_block_avx2(Step &s, int blk) { radii_rows(s, blk); }
#endif

void radii_block(Step &s, int blk, bool fma) {
#ifdef OSTREL_DENSITY_AVX2
    if (fma) return radii_block_avx2(s, blk);
#endif
    (void)fma;
    radii_block_portable(s, blk);
}

// Phase 2: the block's centred moments.
void moments_block(Step &s, int blk) {
    int lo, hi;
    block_rows(s.n, blk, &lo, &hi);
    double rr = 0.0, RR = 0.0, rR = 0.0;
    for (int i = lo; i < hi; ++i) {
        if (s.indptr[i + 1] == s.indptr[i]) continue;
        const double rc = s.r[i] - s.rm, Rc = s.R[i] - s.Rm;
        rr += rc * rc;
        RR += Rc * Rc;
        rR += rc * Rc;
    }
    double *out = s.blk + static_cast<int64_t>(blk) * kBlkFields;
    out[3] = rr;
    out[4] = RR;
    out[5] = rR;
}

// Phase 3: d loss / d A and d loss / d B of each row.
void pq_block(Step &s, int blk) {
    int lo, hi;
    block_rows(s.n, blk, &lo, &hi);
    for (int i = lo; i < hi; ++i) {
        if (s.indptr[i + 1] == s.indptr[i]) {
            s.P[i] = 0.0;
            s.Q[i] = 0.0;
            continue;
        }
        const double rc = s.r[i] - s.rm, Rc = s.R[i] - s.Rm;
        const double g_r = s.kN * (Rc / s.scale - s.cov * rc / s.var_scale);
        s.P[i] = g_r / (kEmbRadiusEps * s.B[i] + s.A[i]);
        s.Q[i] = -s.P[i] * (s.A[i] / s.B[i]);
    }
}

// Phase 4: each row's gradient, summed over its edges in order.
void grad_block(Step &s, int blk) {
    int lo, hi;
    block_rows(s.n, blk, &lo, &hi);
    const int dim = s.dim;
    for (int i = lo; i < hi; ++i) {
        const float *yi = s.embedding + static_cast<int64_t>(i) * dim;
        double *g = s.grad + static_cast<int64_t>(i) * dim;
        for (int c = 0; c < dim; ++c) g[c] = 0.0;
        for (int64_t e = s.indptr[i]; e < s.indptr[i + 1]; ++e) {
            const int j = s.indices[e];
            const float *yj = s.embedding + static_cast<int64_t>(j) * dim;
            const double D = sq_dist(yi, yj, dim);
            const double t = s.t[e];
            const double phi = 1.0 / (1.0 + t);
            const double wphi = s.w[e] * phi;
            // dA/dD = w phi (1 - b t phi); dB/dD = -w b t phi^2 / D, 0 at D = 0.
            const double dA = wphi * (1.0 - s.b * t * phi);
            const double dB = D > 0.0 ? -s.b * t * wphi * phi / D : 0.0;
            double cf = (s.P[i] + s.P[j]) * dA + (s.Q[i] + s.Q[j]) * dB;
            cf *= 2.0;
            for (int c = 0; c < dim; ++c)
                g[c] += cf * (static_cast<double>(yi[c]) - static_cast<double>(yj[c]));
        }
    }
}

// Phase 5: the clipped, scaled step, once every gradient is known.
void apply_block(Step &s, int blk, double alpha) {
    int lo, hi;
    block_rows(s.n, blk, &lo, &hi);
    for (int64_t k = static_cast<int64_t>(lo) * s.dim; k < static_cast<int64_t>(hi) * s.dim; ++k) {
        double g = s.grad[k];
        if (g > kGradClip) g = kGradClip;
        if (g < -kGradClip) g = -kGradClip;
        g *= alpha;
        s.embedding[k] = static_cast<float>(static_cast<double>(s.embedding[k]) - g);
    }
}

bool graph_ok(int n, const int64_t *indptr, const int32_t *indices) {
    if (indptr[0] != 0) return false;
    for (int i = 0; i < n; ++i)
        if (indptr[i + 1] < indptr[i]) return false;
    for (int64_t e = 0; e < indptr[n]; ++e)
        if (indices[e] < 0 || indices[e] >= n) return false;
    return true;
}

}  // namespace

extern "C" int trovak_umap_density_step_f32(float *embedding, int n_samples, int dim, const int64_t *indptr,
                                            const int32_t *indices, const double *weights,
                                            const double *data_log_radius, double a, double b, double lam_k,
                                            double var_shift, double alpha, double *radii, double *grad_out,
                                            int n_threads) {
    if (embedding == nullptr || indptr == nullptr || indices == nullptr || weights == nullptr ||
        data_log_radius == nullptr || n_samples <= 0 || dim <= 0)
        return -1;
    if (!graph_ok(n_samples, indptr, indices)) return -1;
    const int64_t nnz = indptr[n_samples];
    const int n_blocks = (n_samples - 1) / kBlockRows + 1;
    const size_t rows = static_cast<size_t>(n_samples), cells = rows * static_cast<size_t>(dim);
    if (static_cast<uint64_t>(nnz) > SIZE_MAX / sizeof(double) || cells > SIZE_MAX / sizeof(double) / 2)
        return -2;

    Step s{};
    s.embedding = embedding;
    s.n = n_samples;
    s.dim = dim;
    s.indptr = indptr;
    s.indices = indices;
    s.w = weights;
    s.R = data_log_radius;
    s.a = a;
    s.b = b;
    // One block for the five row arrays, one for the edges, one for the
    // gradient (unless the caller takes it), one for the block sums.
    double *row_mem = static_cast<double *>(std::malloc(5 * rows * sizeof(double)));
    double *edge_mem = static_cast<double *>(std::malloc((nnz > 0 ? static_cast<size_t>(nnz) : 1) * sizeof(double)));
    double *grad_mem = static_cast<double *>(std::malloc(cells * sizeof(double)));
    double *blk_mem = static_cast<double *>(std::malloc(static_cast<size_t>(n_blocks) * kBlkFields * sizeof(double)));
    if (row_mem == nullptr || edge_mem == nullptr || grad_mem == nullptr || blk_mem == nullptr) {
        std::free(row_mem);
        std::free(edge_mem);
        std::free(grad_mem);
        std::free(blk_mem);
        return -2;
    }
    s.A = row_mem;
    s.B = row_mem + rows;
    s.r = row_mem + 2 * rows;
    s.P = row_mem + 3 * rows;
    s.Q = row_mem + 4 * rows;
    s.t = edge_mem;
    s.grad = grad_mem;
    s.blk = blk_mem;

    const bool fma = ostrel_simd::active() != ostrel_simd::level::portable;
    ostrel_threads::run_tasks(n_blocks, n_threads, [&s, fma](int blk, int) { radii_block(s, blk, fma); });
    double count = 0.0, sum_r = 0.0, sum_R = 0.0;
    for (int k = 0; k < n_blocks; ++k) {
        count += s.blk[k * kBlkFields];
        sum_r += s.blk[k * kBlkFields + 1];
        sum_R += s.blk[k * kBlkFields + 2];
    }
    // No gradient when no row has an edge, R is constant, or r is constant
    // without a shift: the correlation has none to give.
    bool moves = count > 0.0;
    double var_r = 0.0, var_R = 0.0, cov = 0.0, scale = 0.0;
    if (moves) {
        s.rm = sum_r / count;
        s.Rm = sum_R / count;
        ostrel_threads::run_tasks(n_blocks, n_threads, [&s](int blk, int) { moments_block(s, blk); });
        for (int k = 0; k < n_blocks; ++k) {
            var_r += s.blk[k * kBlkFields + 3];
            var_R += s.blk[k * kBlkFields + 4];
            cov += s.blk[k * kBlkFields + 5];
        }
        var_r /= count;
        var_R /= count;
        cov /= count;
        moves = var_R > 0.0;
        if (moves) {
            scale = std::sqrt((var_r + var_shift) * var_R);
            moves = scale > 0.0;
        }
    }
    if (moves) {
        // d loss / d r_i = (k / N) (Rc_i / S - cov rc_i / ((var r + s) S)), k = -lam_k.
        s.kN = -lam_k / count;
        s.scale = scale;
        s.cov = cov;
        s.var_scale = (var_r + var_shift) * scale;
        ostrel_threads::run_tasks(n_blocks, n_threads, [&s](int blk, int) { pq_block(s, blk); });
        ostrel_threads::run_tasks(n_blocks, n_threads, [&s](int blk, int) { grad_block(s, blk); });
    } else {
        for (size_t k = 0; k < cells; ++k) s.grad[k] = 0.0;
    }
    if (grad_out != nullptr) {
        for (size_t k = 0; k < cells; ++k) grad_out[k] = s.grad[k];
    } else if (moves) {
        ostrel_threads::run_tasks(n_blocks, n_threads, [&s, alpha](int blk, int) { apply_block(s, blk, alpha); });
    }
    if (radii != nullptr)
        for (size_t i = 0; i < rows; ++i) radii[i] = s.r[i];
    std::free(row_mem);
    std::free(edge_mem);
    std::free(grad_mem);
    std::free(blk_mem);
    return 0;
}
