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

// sqrt(a^2 + b^2) without under- or overflow.
double hypotenuse(double a, double b) {
    const double x = std::fabs(a), y = std::fabs(b);
    if (x > y) {
        const double r = y / x;
        return x * std::sqrt(1.0 + r * r);
    }
    if (y == 0.0) return 0.0;
    const double r = x / y;
    return y * std::sqrt(1.0 + r * r);
}

// Householder reduction of a (overwritten) to the tridiagonal d (diagonal),
// e (e[i] couples i and i + 1; e[n - 1] = 0), with qt (n x n) such that
// a = Q T Q^T, Q = qt^T: the rotations that follow then run along rows.
// v and p hold n doubles each.
void tridiagonalize(double *a, int n, double *d, double *e, double *qt, double *v, double *p) {
    std::memset(qt, 0, (size_t)n * n * sizeof(double));
    for (int i = 0; i < n; i++) qt[(long long)i * n + i] = 1.0;
    for (int k = 0; k + 2 < n; k++) {
        const int lo = k + 1;
        double norm2 = 0.0;
        for (int j = lo; j < n; j++) norm2 += a[(long long)k * n + j] * a[(long long)k * n + j];
        const double norm = std::sqrt(norm2);
        const double x0 = a[(long long)k * n + lo];
        const double alpha = x0 > 0.0 ? -norm : norm;
        double v2 = 0.0;
        for (int j = lo; j < n; j++) {
            v[j] = a[(long long)k * n + j];
            if (j == lo) v[j] -= alpha;
            v2 += v[j] * v[j];
        }
        e[k] = alpha;
        if (norm == 0.0 || v2 == 0.0) {
            e[k] = x0;
            continue;
        }
        const double beta = 2.0 / v2;
        // p = beta A22 v, w = p - (beta / 2)(v^T p) v, A22 -= v w^T + w v^T.
        double vp = 0.0;
        for (int i = lo; i < n; i++) {
            double acc = 0.0;
            for (int j = lo; j < n; j++) acc += a[(long long)i * n + j] * v[j];
            p[i] = beta * acc;
            vp += v[i] * p[i];
        }
        const double half = 0.5 * beta * vp;
        for (int i = lo; i < n; i++) p[i] -= half * v[i];
        for (int i = lo; i < n; i++)
            for (int j = lo; j < n; j++) a[(long long)i * n + j] -= v[i] * p[j] + p[i] * v[j];
        // Q <- Q H, that is qt <- H qt: p = qt^T v (each sum in j order), then the update.
        for (int r = 0; r < n; r++) p[r] = 0.0;
        for (int j = lo; j < n; j++)
            for (int r = 0; r < n; r++) p[r] += qt[(long long)j * n + r] * v[j];
        for (int j = lo; j < n; j++) {
            const double f = beta * v[j];
            for (int r = 0; r < n; r++) qt[(long long)j * n + r] -= f * p[r];
        }
    }
    for (int i = 0; i < n; i++) d[i] = a[(long long)i * n + i];
    if (n >= 2) e[n - 2] = a[(long long)(n - 2) * n + n - 1];
    e[n - 1] = 0.0;
}

// Implicit QL with Wilkinson's shift on the tridiagonal (d, e), rotating the
// rows of zt along; d becomes the eigenvalues. False when an eigenvalue
// takes more than 30 sweeps (never met; the caller then uses Jacobi).
bool tridiagonal_ql(double *d, double *e, double *zt, int n) {
    // A coupling lost in the matrix's scale splits it (EISPACK's tql2 test:
    // a change of at most one rounding of the norm). Around eigenvalues at
    // the rounding level (constant columns of the data, fewer rows than
    // columns) the local test alone can wait forever.
    double scale = 0.0;
    for (int i = 0; i < n; i++) {
        const double v = std::fabs(d[i]) + std::fabs(e[i]);
        scale = v > scale ? v : scale;
    }
    for (int l = 0; l < n; l++) {
        int iter = 0, m;
        do {
            for (m = l; m < n - 1; m++) {
                const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
                if (std::fabs(e[m]) + dd == dd || std::fabs(e[m]) + scale == scale) break;
            }
            if (m != l) {
                if (iter++ == 30) return false;
                double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
                double r = hypotenuse(g, 1.0);
                g = d[m] - d[l] + e[l] / (g + (g >= 0.0 ? std::fabs(r) : -std::fabs(r)));
                double s = 1.0, c = 1.0, p = 0.0;
                int i;
                for (i = m - 1; i >= l; i--) {
                    double f = s * e[i];
                    const double b = c * e[i];
                    e[i + 1] = (r = hypotenuse(f, g));
                    if (r == 0.0) {
                        d[i + 1] -= p;
                        e[m] = 0.0;
                        break;
                    }
                    s = f / r;
                    c = g / r;
                    g = d[i + 1] - p;
                    r = (d[i] - g) * s + 2.0 * c * b;
                    d[i + 1] = g + (p = s * r);
                    g = c * r - b;
                    double *zi = zt + (long long)i * n, *zn = zi + n;
                    for (int k = 0; k < n; k++) {
                        f = zn[k];
                        zn[k] = s * zi[k] + c * f;
                        zi[k] = c * zi[k] - s * f;
                    }
                }
                if (r == 0.0 && i >= l) continue;
                d[l] -= p;
                e[l] = g;
                e[m] = 0.0;
            }
        } while (m != l);
    }
    return true;
}

// Matrices from this size take the tridiagonal route: Jacobi's sweeps cost
// about 5 n^3 each, the reduction and QL about 4 n^3 in all.
constexpr int kTridiagonalFrom = 48;

// Cyclic Jacobi: small matrices, and the fallback.
int jacobi(double *a, int n, double *vals, double *vecs) {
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

}  // namespace

int sym_eigen(double *a, int n, double *vals, double *vecs) {
    if (n >= kTridiagonalFrom) {
        const size_t nn = (size_t)n * (size_t)n;
        double *copy = static_cast<double *>(std::malloc(nn * sizeof(double)));
        double *z = static_cast<double *>(std::malloc(nn * sizeof(double)));
        double *work = static_cast<double *>(std::malloc((size_t)4 * n * sizeof(double)));
        int *order = static_cast<int *>(std::malloc((size_t)n * sizeof(int)));
        bool done = false;
        if (copy && z && work && order) {
            std::memcpy(copy, a, nn * sizeof(double));
            double *d = work, *e = work + n;
            tridiagonalize(a, n, d, e, z, work + 2 * n, work + 3 * n);
            done = tridiagonal_ql(d, e, z, n);
            if (done) {
                // Descending; equal eigenvalues keep their index order.
                for (int j = 0; j < n; j++) order[j] = j;
                for (int j = 1; j < n; j++) {
                    const int o = order[j];
                    int i = j;
                    for (; i > 0 && d[order[i - 1]] < d[o]; i--) order[i] = order[i - 1];
                    order[i] = o;
                }
                for (int j = 0; j < n; j++) {
                    vals[j] = d[order[j]];
                    for (int k = 0; k < n; k++) vecs[(long long)k * n + j] = z[(long long)order[j] * n + k];
                }
            } else {
                std::memcpy(a, copy, nn * sizeof(double));
            }
        }
        const bool ran = copy && z && work && order;
        std::free(copy);
        std::free(z);
        std::free(work);
        std::free(order);
        if (!ran) return -2;
        if (done) return 0;
    }
    return jacobi(a, n, vals, vecs);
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
