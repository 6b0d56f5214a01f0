// Distances of the metric search, on dense rows, CSR rows and packed bit
// rows. Every sum runs in index order (for CSR rows: the order of the merged
// column indices), in double precision, and is rounded to float once at the
// end, so a distance is one fixed chain of operations.
//
// The search's heaps may hold a monotone form of a distance that is cheaper
// than the distance itself (heap_form); true_distance turns it back.
#ifndef OSTREL_KNN_METRIC_H
#define OSTREL_KNN_METRIC_H

#include <cmath>
#include <cstdint>

#include "math/ostrel_math.h"

namespace ostrel_knn {

// The metric codes of trovak_knn_metric_f32.
enum metric_code {
    m_euclidean = 0,
    m_sqeuclidean,
    m_manhattan,
    m_chebyshev,
    m_minkowski,
    m_canberra,
    m_braycurtis,
    m_cosine,
    m_correlation,
    m_hellinger,
    m_haversine,
    m_hamming,
    m_jaccard,
    m_dice,
    m_russellrao,
    m_rogerstanimoto,
    m_sokalsneath,
    m_yule,
    m_count
};

// Metrics on the rows' non-zero pattern alone.
inline bool metric_binary(int m) { return m >= m_hamming && m < m_count; }

// Metrics blind to a row's scale: their trees split by angle.
inline bool metric_angular(int m) { return m == m_cosine || m == m_correlation || m == m_hellinger; }

// What a row contributes to its distances beyond its entries, computed once:
// cosine: a = norm; correlation: a = mean, b = norm of the centred row;
// hellinger: a = sum; binary metrics: a = non-zero count.
struct row_stats {
    double a, b;
};

// Terms where both sides' denominators vanish count as 0 (canberra), and a
// ratio whose denominator vanishes is 0 (braycurtis of two zero rows,
// jaccard, dice and sokalsneath of two all-false rows, yule without
// disagreements).
inline double ratio_or_zero(double num, double den) { return den != 0.0 ? num / den : 0.0; }

// 1 - s / (na nb) for the cosine-like metrics: two zero rows are at 0, a zero
// row and another at 1; never below 0 (round-off of identical rows).
inline float one_minus_cos(double s, double na, double nb) {
    if (na == 0.0 || nb == 0.0) return na == nb ? 0.0f : 1.0f;
    const double v = 1.0 - s / (na * nb);
    return (float)(v > 0.0 ? v : 0.0);
}

inline float hellinger_of(double s, double sa, double sb) {
    if (sa == 0.0 || sb == 0.0) return sa == sb ? 0.0f : 1.0f;
    const double v = 1.0 - s / std::sqrt(sa * sb);
    return (float)std::sqrt(v > 0.0 ? v : 0.0);
}

// A binary metric from the counts of columns where both rows are non-zero
// (tt), only the first (tf), only the second (ft) and neither (ff).
inline float binary_distance(int m, int64_t tt, int64_t tf, int64_t ft, int64_t ff) {
    const double n = (double)(tt + tf + ft + ff), ne = (double)(tf + ft);
    switch (m) {
    case m_hamming: return (float)(ne / n);
    case m_jaccard: return (float)ratio_or_zero(ne, (double)tt + ne);
    case m_dice: return (float)ratio_or_zero(ne, 2.0 * (double)tt + ne);
    case m_russellrao: return (float)(((double)(n - (double)tt)) / n);
    case m_rogerstanimoto: return (float)(2.0 * ne / ((double)tt + (double)ff + 2.0 * ne));
    case m_sokalsneath: return (float)ratio_or_zero(2.0 * ne, (double)tt + 2.0 * ne);
    case m_yule: {
        const double half = (double)tf * (double)ft;
        return (float)ratio_or_zero(2.0 * half, (double)tt * (double)ff + half);
    }
    default: return 0.0f;
    }
}

// x^p of a term scaled into [0, 1]: by p - 1 products in double for a whole
// p up to 16 (exact order, no library), else the project's own powf.
inline double term_pow(double x, float p) {
    if (p <= 16.0f && p == (float)(int)p) {
        double r = x;
        for (int i = 1; i < (int)p; i++) r *= x;
        return r;
    }
    return (double)ostrel_math::powf((float)x, p);
}

// Minkowski from the sum of each term (|e| / largest)^p, the scale taken as
// a product with 1 / largest (so no term overflows); the root by the
// project's own powf.
inline float minkowski_of(double sum_scaled, double largest, float p) {
    if (largest == 0.0) return 0.0f;
    return (float)(largest * (double)ostrel_math::powf((float)sum_scaled, 1.0f / p));
}

// Haversine's heap form from two (latitude, longitude) rows in radians: the
// squared sine of half the central angle.
inline float haversine_h(const float *u, const float *v) {
    const double sl = std::sin(0.5 * ((double)v[0] - (double)u[0]));
    const double so = std::sin(0.5 * ((double)v[1] - (double)u[1]));
    const double h = sl * sl + std::cos((double)u[0]) * std::cos((double)v[0]) * (so * so);
    return (float)(h < 1.0 ? h : 1.0);
}

// The distance from what the heaps hold.
inline float true_distance(int m, float h) {
    if (m == m_euclidean) return (float)std::sqrt((double)h);
    if (m == m_haversine) return (float)(2.0 * std::asin(std::sqrt((double)h)));
    return h;
}

// Heap form of the distance between dense rows u and v of d columns.
inline float dense_distance(int m, float p, const float *u, const float *v, int d, const row_stats &su,
                            const row_stats &sv) {
    double s = 0.0;
    switch (m) {
    case m_euclidean:
    case m_sqeuclidean:
        for (int t = 0; t < d; t++) {
            const double e = (double)u[t] - (double)v[t];
            s += e * e;
        }
        return (float)s;
    case m_manhattan:
        for (int t = 0; t < d; t++) s += std::fabs((double)u[t] - (double)v[t]);
        return (float)s;
    case m_chebyshev:
        for (int t = 0; t < d; t++) {
            const double e = std::fabs((double)u[t] - (double)v[t]);
            s = e > s ? e : s;
        }
        return (float)s;
    case m_minkowski: {
        double big = 0.0;
        for (int t = 0; t < d; t++) {
            const double e = std::fabs((double)u[t] - (double)v[t]);
            big = e > big ? e : big;
        }
        if (big == 0.0) return 0.0f;
        const double inv = 1.0 / big;
        for (int t = 0; t < d; t++) s += term_pow(std::fabs((double)u[t] - (double)v[t]) * inv, p);
        return minkowski_of(s, big, p);
    }
    case m_canberra:
        for (int t = 0; t < d; t++)
            s += ratio_or_zero(std::fabs((double)u[t] - (double)v[t]), std::fabs((double)u[t]) + std::fabs((double)v[t]));
        return (float)s;
    case m_braycurtis: {
        double den = 0.0;
        for (int t = 0; t < d; t++) {
            s += std::fabs((double)u[t] - (double)v[t]);
            den += std::fabs((double)u[t] + (double)v[t]);
        }
        return (float)ratio_or_zero(s, den);
    }
    case m_cosine:
        for (int t = 0; t < d; t++) s += (double)u[t] * (double)v[t];
        return one_minus_cos(s, su.a, sv.a);
    case m_correlation:
        for (int t = 0; t < d; t++) s += ((double)u[t] - su.a) * ((double)v[t] - sv.a);
        return one_minus_cos(s, su.b, sv.b);
    case m_hellinger:
        for (int t = 0; t < d; t++) s += std::sqrt((double)u[t] * (double)v[t]);
        return hellinger_of(s, su.a, sv.a);
    case m_haversine: return haversine_h(u, v);
    default: {
        int64_t tt = 0, tf = 0, ft = 0;
        for (int t = 0; t < d; t++) {
            const bool a = u[t] != 0.0f, b = v[t] != 0.0f;
            tt += a && b;
            tf += a && !b;
            ft += !a && b;
        }
        return binary_distance(m, tt, tf, ft, d - tt - tf - ft);
    }
    }
}

// Sums of f over the columns of u and each of four rows, one chain per row.
template <class Term>
inline void sum4(const float *u, const float *const *v, int d, double *s, Term f) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    const float *v0 = v[0], *v1 = v[1], *v2 = v[2], *v3 = v[3];
    for (int t = 0; t < d; t++) {
        const double a = (double)u[t];
        s0 += f(a, (double)v0[t]);
        s1 += f(a, (double)v1[t]);
        s2 += f(a, (double)v2[t]);
        s3 += f(a, (double)v3[t]);
    }
    s[0] = s0, s[1] = s1, s[2] = s2, s[3] = s3;
}

// Four dense distances from u at once, one chain per candidate in index
// order: the same operations as dense_distance (so the same bits), but four
// independent chains keep the processor busy where one waits on each add.
// Returns false for the metrics it does not cover (the caller then takes
// dense_distance one candidate at a time).
inline bool dense_distance4(int m, float p, const float *u, const float *const *v, int d, const row_stats &su,
                            const row_stats *const *sv, float *out) {
    double s[4];
    switch (m) {
    case m_euclidean:
    case m_sqeuclidean:
        sum4(u, v, d, s, [](double a, double b) { return (a - b) * (a - b); });
        for (int c = 0; c < 4; c++) out[c] = (float)s[c];
        return true;
    case m_manhattan:
        sum4(u, v, d, s, [](double a, double b) { return std::fabs(a - b); });
        for (int c = 0; c < 4; c++) out[c] = (float)s[c];
        return true;
    case m_canberra:
        sum4(u, v, d, s, [](double a, double b) { return ratio_or_zero(std::fabs(a - b), std::fabs(a) + std::fabs(b)); });
        for (int c = 0; c < 4; c++) out[c] = (float)s[c];
        return true;
    case m_cosine:
        sum4(u, v, d, s, [](double a, double b) { return a * b; });
        for (int c = 0; c < 4; c++) out[c] = one_minus_cos(s[c], su.a, sv[c]->a);
        return true;
    case m_hellinger:
        sum4(u, v, d, s, [](double a, double b) { return std::sqrt(a * b); });
        for (int c = 0; c < 4; c++) out[c] = hellinger_of(s[c], su.a, sv[c]->a);
        return true;
    case m_chebyshev: {
        double m0 = 0.0, m1 = 0.0, m2 = 0.0, m3 = 0.0;
        const float *v0 = v[0], *v1 = v[1], *v2 = v[2], *v3 = v[3];
        for (int t = 0; t < d; t++) {
            const double a = (double)u[t];
            const double e0 = std::fabs(a - (double)v0[t]), e1 = std::fabs(a - (double)v1[t]);
            const double e2 = std::fabs(a - (double)v2[t]), e3 = std::fabs(a - (double)v3[t]);
            m0 = e0 > m0 ? e0 : m0;
            m1 = e1 > m1 ? e1 : m1;
            m2 = e2 > m2 ? e2 : m2;
            m3 = e3 > m3 ? e3 : m3;
        }
        out[0] = (float)m0, out[1] = (float)m1, out[2] = (float)m2, out[3] = (float)m3;
        return true;
    }
    case m_minkowski: {
        double big[4] = {0.0, 0.0, 0.0, 0.0};
        for (int t = 0; t < d; t++)
            for (int c = 0; c < 4; c++) {
                const double e = std::fabs((double)u[t] - (double)v[c][t]);
                big[c] = e > big[c] ? e : big[c];
            }
        double r[4] = {0.0, 0.0, 0.0, 0.0}, inv[4];
        for (int c = 0; c < 4; c++) inv[c] = big[c] != 0.0 ? 1.0 / big[c] : 0.0;
        for (int t = 0; t < d; t++)
            for (int c = 0; c < 4; c++) r[c] += term_pow(std::fabs((double)u[t] - (double)v[c][t]) * inv[c], p);
        for (int c = 0; c < 4; c++) out[c] = minkowski_of(r[c], big[c], p);
        return true;
    }
    default: return false;
    }
}

// Calls f(a, b) for every column present in either CSR row (ascending column
// indices), with 0 for the side that lacks it.
template <class F>
inline void merge_rows(const int32_t *ui, const float *uv, int un, const int32_t *vi, const float *vv, int vn,
                       F &&f) {
    int a = 0, b = 0;
    while (a < un || b < vn) {
        if (b == vn || (a < un && ui[a] < vi[b]))
            f((double)uv[a++], 0.0);
        else if (a == un || vi[b] < ui[a])
            f(0.0, (double)vv[b++]);
        else
            f((double)uv[a++], (double)vv[b++]);
    }
}

// Heap form of the distance between CSR rows (column indices strictly
// ascending) of a d-column matrix. Columns absent from both rows add nothing
// to any of these sums except through the row statistics (correlation) and
// the all-false count (binary metrics).
inline float sparse_distance(int m, float p, const int32_t *ui, const float *uv, int un, const int32_t *vi,
                             const float *vv, int vn, int d, const row_stats &su, const row_stats &sv) {
    double s = 0.0;
    switch (m) {
    case m_euclidean:
    case m_sqeuclidean:
        merge_rows(ui, uv, un, vi, vv, vn, [&](double a, double b) { s += (a - b) * (a - b); });
        return (float)s;
    case m_manhattan:
        merge_rows(ui, uv, un, vi, vv, vn, [&](double a, double b) { s += std::fabs(a - b); });
        return (float)s;
    case m_chebyshev:
        merge_rows(ui, uv, un, vi, vv, vn, [&](double a, double b) {
            const double e = std::fabs(a - b);
            s = e > s ? e : s;
        });
        return (float)s;
    case m_minkowski: {
        double big = 0.0;
        merge_rows(ui, uv, un, vi, vv, vn, [&](double a, double b) {
            const double e = std::fabs(a - b);
            big = e > big ? e : big;
        });
        if (big == 0.0) return 0.0f;
        const double inv = 1.0 / big;
        merge_rows(ui, uv, un, vi, vv, vn, [&](double a, double b) { s += term_pow(std::fabs(a - b) * inv, p); });
        return minkowski_of(s, big, p);
    }
    case m_canberra:
        merge_rows(ui, uv, un, vi, vv, vn,
                   [&](double a, double b) { s += ratio_or_zero(std::fabs(a - b), std::fabs(a) + std::fabs(b)); });
        return (float)s;
    case m_braycurtis: {
        double den = 0.0;
        merge_rows(ui, uv, un, vi, vv, vn, [&](double a, double b) {
            s += std::fabs(a - b);
            den += std::fabs(a + b);
        });
        return (float)ratio_or_zero(s, den);
    }
    case m_cosine:
        merge_rows(ui, uv, un, vi, vv, vn, [&](double a, double b) { s += a * b; });
        return one_minus_cos(s, su.a, sv.a);
    case m_correlation:
        // sum of (u - mu)(v - mv) over all d columns = u.v - d mu mv.
        merge_rows(ui, uv, un, vi, vv, vn, [&](double a, double b) { s += a * b; });
        return one_minus_cos(s - (double)d * su.a * sv.a, su.b, sv.b);
    case m_hellinger:
        merge_rows(ui, uv, un, vi, vv, vn, [&](double a, double b) { s += std::sqrt(a * b); });
        return hellinger_of(s, su.a, sv.a);
    default: {
        int64_t tt = 0, tf = 0, ft = 0;
        merge_rows(ui, uv, un, vi, vv, vn, [&](double a, double b) {
            tt += a != 0.0 && b != 0.0;
            tf += a != 0.0 && b == 0.0;
            ft += a == 0.0 && b != 0.0;
        });
        return binary_distance(m, tt, tf, ft, d - tt - tf - ft);
    }
    }
}

// CSR rows in order: starts from 0, non-decreasing, and column indices
// inside [0, d), strictly ascending within a row. A row's entries are read
// only once every start is known to lie within the indptr[n] entries.
inline bool csr_rows_ok(int n, int d, const int64_t *indptr, const int32_t *indices) {
    if (indptr[0] != 0) return false;
    for (int i = 0; i < n; i++)
        if (indptr[i + 1] < indptr[i]) return false;
    for (int i = 0; i < n; i++) {
        for (int64_t e = indptr[i]; e < indptr[i + 1]; e++) {
            const int32_t c = indices[e];
            if (c < 0 || c >= d || (e > indptr[i] && c <= indices[e - 1])) return false;
        }
    }
    return true;
}

// A row's statistics (row_stats) from its count values: a dense row's d
// entries, or a CSR row's stored ones (sparse: the other columns are 0).
inline row_stats stats_of(int m, const float *x, int64_t count, int d, bool sparse) {
    double a = 0.0, b = 0.0;
    if (m == m_cosine) {
        for (int64_t e = 0; e < count; e++) a += (double)x[e] * (double)x[e];
        a = std::sqrt(a);
    } else if (m == m_correlation) {
        double sq = 0.0;
        for (int64_t e = 0; e < count; e++) a += (double)x[e];
        a /= (double)d;
        if (sparse) {
            // sum of (x - mean)^2 over all d columns = sum x^2 - d mean^2.
            for (int64_t e = 0; e < count; e++) sq += (double)x[e] * (double)x[e];
            sq -= (double)d * a * a;
        } else {
            for (int64_t e = 0; e < count; e++) sq += ((double)x[e] - a) * ((double)x[e] - a);
        }
        b = std::sqrt(sq > 0.0 ? sq : 0.0);
    } else if (m == m_hellinger) {
        for (int64_t e = 0; e < count; e++) a += (double)x[e];
    } else if (metric_binary(m)) {
        for (int64_t e = 0; e < count; e++) a += x[e] != 0.0f;
    }
    return row_stats{a, b};
}

// Dense row x of d columns as its non-zero pattern, into words words.
inline void pack_bits(const float *x, int d, uint64_t *r, int words) {
    for (int w = 0; w < words; w++) r[w] = 0;
    for (int t = 0; t < d; t++)
        if (x[t] != 0.0f) r[t / 64] |= uint64_t(1) << (t % 64);
}

// A binary metric between rows packed 64 columns to a word (bit t of word
// t / 64 set where column t is non-zero); na, nb their non-zero counts.
inline float bits_distance(int m, const uint64_t *u, const uint64_t *v, int words, int d, int64_t na, int64_t nb) {
    int64_t tt = 0;
    for (int w = 0; w < words; w++) tt += __builtin_popcountll(u[w] & v[w]);
    const int64_t tf = na - tt, ft = nb - tt;
    return binary_distance(m, tt, tf, ft, d - tt - tf - ft);
}

}  // namespace ostrel_knn

#endif
