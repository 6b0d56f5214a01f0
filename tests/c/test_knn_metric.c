/* The metric search called from plain C: each metric's distances on five
 * small rows (two of them zero) against hand-computed values, CSR rows against
 * the same dense rows, the refusals, and allocation faults. With five rows
 * and k = 4 every row is one leaf, so the search is exact. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "fault_shim.h"
#include "ostrel_kernels.h"

enum { N = 5, D = 4, K = 4 };

/* Rows 0 and 4 are zero; as patterns 1010, 0110 and 1001 for rows 1 to 3. */
static const float U[N * D] = {0, 0, 0, 0, 1, 0, 2, 0, 0, 3, 2, 0, 1, 0, 0, 4, 0, 0, 0, 0};

enum { EUCLIDEAN, SQEUCLIDEAN, MANHATTAN, CHEBYSHEV, MINKOWSKI, CANBERRA, BRAYCURTIS, COSINE, CORRELATION,
       HELLINGER, HAVERSINE, HAMMING, JACCARD, DICE, RUSSELLRAO, ROGERSTANIMOTO, SOKALSNEATH, YULE };

/* d(1, 2), d(1, 3), d(0, 1), d(0, 4): the last two meet the zero rows. */
static const struct {
    int metric;
    const char *name;
    double d12, d13, d01, d04;
} CASES[] = {
    {EUCLIDEAN, "euclidean", 3.16227766, 4.472135955, 2.236067977, 0},
    {SQEUCLIDEAN, "sqeuclidean", 10, 20, 5, 0},
    {MANHATTAN, "manhattan", 4, 6, 3, 0},
    {CHEBYSHEV, "chebyshev", 3, 4, 2, 0},
    {MINKOWSKI, "minkowski p=3", 3.036588972, 4.160167646, 2.080083823, 0},
    /* 1/1 + 3/3 + 2/2 ... with 0/0 terms counted as 0 */
    {CANBERRA, "canberra", 2, 2, 2, 0},
    /* two zero rows: 0/0, taken as 0 */
    {BRAYCURTIS, "braycurtis", 0.5, 0.75, 1, 0},
    /* 1 - 4 / sqrt(65); a zero row is at 1 from any other and 0 from a zero row */
    {COSINE, "cosine", 0.503861062, 0.891534771, 1, 0},
    {CORRELATION, "correlation", 0.941974115, 1.505780539, 1, 0},
    /* sqrt(1 - 2 / sqrt(15)) */
    {HELLINGER, "hellinger", 0.69541514, 0.86127876, 1, 0},
    {HAMMING, "hamming", 0.5, 0.5, 0.5, 0},
    {JACCARD, "jaccard", 2.0 / 3, 2.0 / 3, 1, 0},
    {DICE, "dice", 0.5, 0.5, 1, 0},
    {RUSSELLRAO, "russellrao", 0.75, 0.75, 1, 1},
    {ROGERSTANIMOTO, "rogerstanimoto", 2.0 / 3, 2.0 / 3, 2.0 / 3, 0},
    {SOKALSNEATH, "sokalsneath", 0.8, 0.8, 1, 0},
    {YULE, "yule", 1, 1, 0, 0},
};

static int32_t idx[N * K];
static float dist[N * K];

/* Distance from row i to row j in the output, or NAN when j is not listed. */
static double listed(int i, int j) {
    for (int s = 0; s < K; s++)
        if (idx[i * K + s] == j) return dist[i * K + s];
    return NAN;
}

static int near(double got, double want) { return fabs(got - want) <= 2e-6 * (1.0 + fabs(want)); }

/* workers 0: the forest by trees. */
static int search(const float *x, const int64_t *indptr, const int32_t *indices, int n, int d, int metric, float p,
                  int workers, int threads) {
    for (int i = 0; i < n * K; i++) idx[i] = -77, dist[i] = -77.0f;
    if (workers == 0)
        return trovak_knn_metric_trees_f32(n, d, K, x, indptr, indices, metric, p, 3, 4, 10, 11, threads, idx, dist);
    return trovak_knn_metric_f32(n, d, K, x, indptr, indices, metric, p, 3, 4, 10, 11, workers, threads, idx,
                                 dist);
}

static int untouched(void) {
    for (int i = 0; i < N * K; i++)
        if (idx[i] != -77 || dist[i] != -77.0f) return 0;
    return 1;
}

static void check_case(int c, const char *form) {
    CHECK(near(listed(1, 2), CASES[c].d12), "%s %s d(1,2) = %.9g", form, CASES[c].name, listed(1, 2));
    CHECK(near(listed(2, 1), CASES[c].d12), "%s %s d(2,1) = %.9g", form, CASES[c].name, listed(2, 1));
    CHECK(near(listed(1, 3), CASES[c].d13), "%s %s d(1,3) = %.9g", form, CASES[c].name, listed(1, 3));
    CHECK(near(listed(0, 1), CASES[c].d01), "%s %s d(0,1) = %.9g", form, CASES[c].name, listed(0, 1));
    CHECK(near(listed(0, 4), CASES[c].d04), "%s %s d(0,4) = %.9g", form, CASES[c].name, listed(0, 4));
}

int main(void) {
    /* The same rows in CSR form, an explicit zero in row 2. */
    const int64_t indptr[N + 1] = {0, 0, 2, 5, 7, 7};
    const int32_t indices[7] = {0, 2, 1, 2, 3, 0, 3};
    const float values[7] = {1, 2, 3, 2, 0, 1, 4};
    for (size_t c = 0; c < sizeof CASES / sizeof CASES[0]; c++) {
        const int m = CASES[c].metric;
        CHECK(search(U, NULL, NULL, N, D, m, 3.0f, 2, 2) == 0, "%s dense", CASES[c].name);
        check_case((int)c, "dense");
        CHECK(search(values, indptr, indices, N, D, m, 3.0f, 2, 2) == 0, "%s csr", CASES[c].name);
        check_case((int)c, "csr");
        CHECK(search(values, indptr, indices, N, D, m, 3.0f, 0, 3) == 0, "%s csr, by trees", CASES[c].name);
        check_case((int)c, "csr, by trees");
    }

    /* Haversine: (latitude, longitude) in radians; a quarter and a half turn. */
    const float pi = 3.14159265f;
    const float G[N * 2] = {0, 0, 0, pi / 2, pi / 2, 0, 0, pi, -pi / 4, 0};
    CHECK(search(G, NULL, NULL, N, 2, HAVERSINE, 1.0f, 1, 1) == 0);
    CHECK(near(listed(0, 1), pi / 2) && near(listed(0, 2), pi / 2) && near(listed(0, 3), pi) &&
              near(listed(0, 4), pi / 4) && near(listed(2, 4), 3 * pi / 4),
          "haversine %g %g %g %g", listed(0, 1), listed(0, 2), listed(0, 3), listed(0, 4));

    /* Minkowski of order 2 is Euclidean to the bit, of order 1 Manhattan. */
    int32_t ref_idx[N * K];
    float ref_dist[N * K];
    search(U, NULL, NULL, N, D, EUCLIDEAN, 1.0f, 2, 2);
    memcpy(ref_idx, idx, sizeof idx);
    memcpy(ref_dist, dist, sizeof dist);
    search(U, NULL, NULL, N, D, MINKOWSKI, 2.0f, 2, 2);
    CHECK(memcmp(idx, ref_idx, sizeof idx) == 0 && memcmp(dist, ref_dist, sizeof dist) == 0);

    /* Refusals: -1 with the outputs untouched. */
    const int64_t unsorted_ptr[N + 1] = {0, 0, 2, 2, 2, 2};
    const int32_t unsorted[2] = {2, 0};
    const int32_t outside[2] = {0, 4};
    const float negative[N * D] = {0, 0, 0, 0, 1, 0, -2, 0, 0, 3, 2, 0, 1, 0, 0, 4, 0, 0, 0, 0};
    CHECK(search(U, NULL, NULL, N, D, 18, 1.0f, 1, 1) == -1 && untouched(), "unknown metric");
    CHECK(search(U, NULL, NULL, N, D, -1, 1.0f, 1, 1) == -1 && untouched(), "negative metric code");
    CHECK(search(U, NULL, NULL, N, D, MINKOWSKI, 0.5f, 1, 1) == -1 && untouched(), "minkowski p < 1");
    CHECK(search(U, NULL, NULL, N, D, MINKOWSKI, NAN, 1, 1) == -1 && untouched(), "minkowski p NaN");
    CHECK(search(U, NULL, NULL, N, D, HAVERSINE, 1.0f, 1, 1) == -1 && untouched(), "haversine, 4 columns");
    CHECK(search(values, unsorted_ptr, unsorted, N, D, MANHATTAN, 1.0f, 1, 1) == -1 && untouched(),
          "unsorted columns");
    CHECK(search(values, unsorted_ptr, outside, N, D, MANHATTAN, 1.0f, 1, 1) == -1 && untouched(),
          "column out of range");
    CHECK(search(negative, NULL, NULL, N, D, HELLINGER, 1.0f, 1, 1) == -1 && untouched(), "hellinger, negative");
    CHECK(trovak_knn_metric_f32(N, D, N, U, NULL, NULL, MANHATTAN, 1.0f, 3, 4, 10, 11, 1, 1, idx, dist) == -1,
          "k = n");

    /* Larger CSR and dense rows, split by trees under every metric: rows of k
     * distinct other points at finite, non-negative distances, the same for
     * one thread and three. */
    {
        enum { BN = 240, BD = 30, BK = 6 };
        static float dense[BN * BD], vals[BN * BD];
        static int64_t ptr[BN + 1];
        static int32_t cols[BN * BD], bi[BN * BK], bi3[BN * BK];
        static float bd[BN * BK], bd3[BN * BK];
        uint32_t state = 5;
        int64_t nnz = 0;
        for (int i = 0; i < BN; i++) {
            ptr[i] = nnz;
            for (int t = 0; t < BD; t++) {
                const uint32_t r = check_lcg(&state);
                dense[i * BD + t] = r % 3 == 0 ? (float)(r % 1000) / 100.0f + (float)(i % 4) : 0.0f;
                if (dense[i * BD + t] != 0.0f) vals[nnz] = dense[i * BD + t], cols[nnz++] = t;
            }
        }
        ptr[BN] = nnz;
        for (int m = 0; m < 18; m++) {
            if (m == HAVERSINE) continue;
            for (int form = 0; form < 2; form++) {
                const float *x = form ? vals : dense;
                const int64_t *ip = form ? ptr : NULL;
                const int32_t *ic = form ? cols : NULL;
                int rc = trovak_knn_metric_f32(BN, BD, BK, x, ip, ic, m, 3.0f, 3, 4, 12, 9, 2, 1, bi, bd);
                int rc3 = trovak_knn_metric_f32(BN, BD, BK, x, ip, ic, m, 3.0f, 3, 4, 12, 9, 2, 3, bi3, bd3);
                CHECK(rc == 0 && rc3 == 0, "metric %d form %d: %d %d", m, form, rc, rc3);
                CHECK(memcmp(bi, bi3, sizeof bi) == 0 && memcmp(bd, bd3, sizeof bd) == 0,
                      "metric %d form %d: threads changed the result", m, form);
                int ok = 1;
                for (int i = 0; i < BN; i++)
                    for (int a = 0; a < BK; a++) {
                        const int32_t j = bi[i * BK + a];
                        const float dj = bd[i * BK + a];
                        ok &= j >= 0 && j < BN && j != i && dj >= 0.0f && isfinite(dj);
                        for (int b = 0; b < a; b++) ok &= bi[i * BK + b] != j;
                    }
                CHECK(ok, "metric %d form %d: a malformed row", m, form);
            }
        }
    }

    /* Every allocation fault: -2 with the outputs untouched, or a full
     * result (a descent record lost leaves the forest's exact rows); nothing
     * leaks. For two workers and the forest by trees, on dense and CSR rows. */
    for (int workers = 2; workers >= 0; workers -= 2)
        for (int csr = 0; csr < 2; csr++) {
            const float *x = csr ? values : U;
            const int64_t *ip = csr ? indptr : NULL;
            const int32_t *ic = csr ? indices : NULL;
            shim_reset();
            search(x, ip, ic, N, D, JACCARD, 1.0f, workers, 2);
            const long calls = shim_malloc_calls();
            memcpy(ref_idx, idx, sizeof idx);
            for (long at = 1; at <= calls; at++) {
                shim_reset();
                shim_fail_malloc_at(at);
                const int rc = search(x, ip, ic, N, D, JACCARD, 1.0f, workers, 2);
                CHECK((rc == -2 && untouched()) || (rc == 0 && memcmp(idx, ref_idx, sizeof idx) == 0),
                      "%d workers, csr %d, malloc %ld failing: status %d", workers, csr, at, rc);
                CHECK(shim_live_blocks() == 0, "%d workers, csr %d, malloc %ld failing: %ld blocks leaked", workers,
                      csr, at, shim_live_blocks());
            }
        }
    shim_reset();
    return check_summary("test_knn_metric");
}
