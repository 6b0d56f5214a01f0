// The PCA start: column means, the centred d x d cross-product and its top
// eigenvectors, all by sums in one fixed order (over rows in row order), so
// that no BLAS or LAPACK build decides the bits.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "spectral/spectral.h"
#include "spectral/sym_eigen.h"
#include "threads/task_runner.h"

namespace ostrel_spectral {

namespace {

constexpr int64_t kProjectRows = 4096;  // rows of one projection task
constexpr int kCovRows = 8;             // rows of the cross-product per task: the data is read once per task

template <class T>
int pca(const T *x, int64_t n, int d, int dim, int n_threads, double *out) {
    if (n < 1 || d < 1 || dim < 1 || !x || !out) return kBadInput;
    const int threads = n_threads > 0 ? n_threads : 1;
    const int slots = threads;
    const size_t dd = (size_t)d * (size_t)d;
    double *mean = static_cast<double *>(std::malloc((size_t)d * sizeof(double)));
    double *cov = static_cast<double *>(std::malloc(dd * sizeof(double)));
    double *vecs = static_cast<double *>(std::malloc(dd * sizeof(double)));
    double *vals = static_cast<double *>(std::malloc((size_t)d * sizeof(double)));
    double *rowbuf = static_cast<double *>(std::malloc((size_t)slots * d * sizeof(double)));
    double *wmat = static_cast<double *>(std::malloc((size_t)d * dim * sizeof(double)));
    int rc = kOk;
    if (!mean || !cov || !vecs || !vals || !rowbuf || !wmat) rc = kNoMemory;
    if (rc == kOk) {
        for (int p = 0; p < d; p++) mean[p] = 0.0;
        for (int64_t i = 0; i < n; i++)
            for (int p = 0; p < d; p++) mean[p] += (double)x[i * d + p];
        for (int p = 0; p < d; p++) mean[p] /= (double)n;
    }
    if (rc == kOk && d <= dim) {
        for (int64_t i = 0; i < n; i++)
            for (int j = 0; j < dim; j++) out[i * dim + j] = j < d ? (double)x[i * d + j] - mean[j] : 0.0;
    } else if (rc == kOk) {
        // Row p of the upper triangle per task; each entry sums over the rows
        // in row order, whichever task computes it.
        std::memset(cov, 0, dd * sizeof(double));
        const int cov_tasks = (d + kCovRows - 1) / kCovRows;
        ostrel_threads::run_tasks(cov_tasks, threads, [&](int t, int slot) {
            double *row = rowbuf + (size_t)slot * d;
            const int p0 = t * kCovRows, p1 = p0 + kCovRows < d ? p0 + kCovRows : d;
            for (int64_t i = 0; i < n; i++) {
                const T *xi = x + i * d;
                for (int q = p0; q < d; q++) row[q] = (double)xi[q] - mean[q];
                for (int p = p0; p < p1; p++) {
                    double *acc = cov + (size_t)p * d;
                    const double xp = row[p];
                    for (int q = p; q < d; q++) acc[q] += xp * row[q];
                }
            }
        });
        for (int p = 0; p < d; p++)
            for (int q = 0; q < p; q++) cov[(size_t)p * d + q] = cov[(size_t)q * d + p];
        rc = sym_eigen(cov, d, vals, vecs);
        if (rc == kOk) {
            for (int p = 0; p < d; p++)
                for (int j = 0; j < dim; j++) wmat[(size_t)p * dim + j] = vecs[(size_t)p * d + j];
            fix_signs(wmat, d, dim, dim);
            const int tasks = (int)((n + kProjectRows - 1) / kProjectRows);
            ostrel_threads::run_tasks(tasks, threads, [&](int t, int slot) {
                double *row = rowbuf + (size_t)slot * d;
                const int64_t lo = t * kProjectRows, hi = lo + kProjectRows < n ? lo + kProjectRows : n;
                for (int64_t i = lo; i < hi; i++) {
                    for (int p = 0; p < d; p++) row[p] = (double)x[i * d + p] - mean[p];
                    for (int j = 0; j < dim; j++) {
                        double acc = 0.0;
                        for (int p = 0; p < d; p++) acc += row[p] * wmat[(size_t)p * dim + j];
                        out[i * dim + j] = acc;
                    }
                }
            });
        }
    }
    std::free(mean);
    std::free(cov);
    std::free(vecs);
    std::free(vals);
    std::free(rowbuf);
    std::free(wmat);
    return rc;
}

}  // namespace

int pca_layout(const float *x, int64_t n, int d, int dim, int n_threads, double *out) {
    return pca(x, n, d, dim, n_threads, out);
}

int pca_layout(const double *x, int64_t n, int d, int dim, int n_threads, double *out) {
    return pca(x, n, d, dim, n_threads, out);
}

}  // namespace ostrel_spectral
