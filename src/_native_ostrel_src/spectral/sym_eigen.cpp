#include "spectral/sym_eigen.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ostrel_spectral {

namespace {

// Sweeps are quadratically convergent once the off-diagonal part is small;
// fifty is far beyond what any matrix needs and only bounds the loop.
constexpr int kMaxSweeps = 50;

double off_diagonal(const double *a, int n) {
    double s = 0.0;
    for (int p = 0; p < n; p++)
        for (int q = p + 1; q < n; q++) s += a[(long long)p * n + q] * a[(long long)p * n + q];
    return s;
}

double diagonal(const double *a, int n) {
    double s = 0.0;
    for (int p = 0; p < n; p++) s += a[(long long)p * n + p] * a[(long long)p * n + p];
    return s;
}

// One rotation in the (p, q) plane that zeroes a[p][q] (Rutishauser's form,
// which keeps |t| <= 1 and so the updates small).
void rotate(double *a, double *v, int n, int p, int q) {
    const double apq = a[(long long)p * n + q];
    const double app = a[(long long)p * n + p], aqq = a[(long long)q * n + q];
    const double theta = (aqq - app) / (2.0 * apq);
    double t = 1.0 / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
    if (theta < 0.0) t = -t;
    const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
    for (int k = 0; k < n; k++) {
        const double akp = a[(long long)k * n + p], akq = a[(long long)k * n + q];
        a[(long long)k * n + p] = c * akp - s * akq;
        a[(long long)k * n + q] = s * akp + c * akq;
    }
    for (int k = 0; k < n; k++) {
        const double apk = a[(long long)p * n + k], aqk = a[(long long)q * n + k];
        a[(long long)p * n + k] = c * apk - s * aqk;
        a[(long long)q * n + k] = s * apk + c * aqk;
    }
    a[(long long)p * n + q] = 0.0;
    a[(long long)q * n + p] = 0.0;
    for (int k = 0; k < n; k++) {
        const double vkp = v[(long long)k * n + p], vkq = v[(long long)k * n + q];
        v[(long long)k * n + p] = c * vkp - s * vkq;
        v[(long long)k * n + q] = s * vkp + c * vkq;
    }
}

}  // namespace

int sym_eigen(double *a, int n, double *vals, double *vecs) {
    const size_t nn = (size_t)n * (size_t)n;
    double *v = static_cast<double *>(std::malloc(nn * sizeof(double)));
    int *order = static_cast<int *>(std::malloc((size_t)n * sizeof(int)));
    if (!v || !order) {
        std::free(v);
        std::free(order);
        return -2;
    }
    std::memset(v, 0, nn * sizeof(double));
    for (int p = 0; p < n; p++) v[(long long)p * n + p] = 1.0;
    for (int sweep = 0; sweep < kMaxSweeps; sweep++) {
        const double off = off_diagonal(a, n);
        // Off-diagonal mass below the rounding of the diagonal: done.
        if (!(off > 1e-32 * diagonal(a, n))) break;
        for (int p = 0; p < n; p++)
            for (int q = p + 1; q < n; q++) {
                const double apq = a[(long long)p * n + q];
                if (apq == 0.0) continue;
                const double app = a[(long long)p * n + p], aqq = a[(long long)q * n + q];
                // Too small to move either diagonal entry: set to zero.
                const double g = 100.0 * std::fabs(apq);
                if (sweep > 3 && std::fabs(app) + g == std::fabs(app) && std::fabs(aqq) + g == std::fabs(aqq)) {
                    a[(long long)p * n + q] = a[(long long)q * n + p] = 0.0;
                    continue;
                }
                rotate(a, v, n, p, q);
            }
    }
    // Descending eigenvalues; equal ones keep their index order (insertion sort is stable).
    for (int j = 0; j < n; j++) order[j] = j;
    for (int j = 1; j < n; j++) {
        const int o = order[j];
        const double x = a[(long long)o * n + o];
        int i = j;
        for (; i > 0 && a[(long long)order[i - 1] * n + order[i - 1]] < x; i--) order[i] = order[i - 1];
        order[i] = o;
    }
    for (int j = 0; j < n; j++) {
        const int o = order[j];
        vals[j] = a[(long long)o * n + o];
        for (int k = 0; k < n; k++) vecs[(long long)k * n + j] = v[(long long)k * n + o];
    }
    std::free(v);
    std::free(order);
    return 0;
}

void fix_signs(double *y, long long rows, int cols, long long stride) {
    for (int j = 0; j < cols; j++) {
        long long at = 0;
        double best = -1.0;
        for (long long i = 0; i < rows; i++) {
            const double m = std::fabs(y[i * stride + j]);
            if (m > best) {
                best = m;
                at = i;
            }
        }
        if (rows > 0 && y[at * stride + j] < 0.0)
            for (long long i = 0; i < rows; i++) y[i * stride + j] = -y[i * stride + j];
    }
}

}  // namespace ostrel_spectral
