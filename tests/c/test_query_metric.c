/* New rows' nearest fitted rows under the metric search, from plain C: the
 * walk over a fitted graph against brute force by plain formulas, CSR rows
 * against the same dense rows, independence from the batch and the thread
 * count, a graph without edges (every row completed exactly), the refusals
 * and allocation faults. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "fault_shim.h"
#include "ostrel_kernels.h"

enum { N = 400, D = 10, KG = 8, M = 40, K = 6, CLUSTERS = 5 };
enum { EUCLIDEAN = 0, MANHATTAN = 2, CHEBYSHEV = 3, MINKOWSKI = 4, COSINE = 7, CORRELATION = 8, HELLINGER = 9,
       HAVERSINE = 10, JACCARD = 12 };

static float X[N * D], Q[M * D], XV[N * D], QV[M * D];
static int64_t XP[N + 1], QP[M + 1], gptr[N + 1], empty_ptr[N + 1];
static int32_t XI[N * D], QI[M * D], gidx[2 * N * KG];
static int32_t entries[8] = {0, 51, 102, 153, 204, 255, 306, 357}; /* every cluster */
static int32_t idx[M * K], idx2[M * K];
static float dist[M * K], dist2[M * K];

/* Non-negative rows in clusters (their first three columns) with a quarter
 * of the other entries 0, and their CSR form. */
static void fill(float *x, float *v, int64_t *ptr, int32_t *col, int n, uint32_t seed) {
    int64_t nnz = 0;
    for (int i = 0; i < n; i++) {
        ptr[i] = nnz;
        for (int t = 0; t < D; t++) {
            const uint32_t r = check_lcg(&seed);
            const float noise = (float)(r % 1000) / 1000.0f;
            const float e = t < 3 ? noise + 4.0f * (float)(i % CLUSTERS) : r % 4 == 0 ? 0.0f : noise;
            x[i * D + t] = e;
            if (e != 0.0f) v[nnz] = e, col[nnz++] = t;
        }
    }
    ptr[n] = nnz;
}

/* The kNN of N fitted rows x of d columns under the metric, both directions as CSR. */
static void build_graph_of(const float *x, int d, int metric) {
    static int32_t ki[N * KG];
    static float kd[N * KG];
    CHECK(trovak_knn_metric_f32(N, d, KG, x, NULL, NULL, metric, 3.0f, 4, 5, 20, 7, 2, 2, ki, kd) == 0,
          "fitted kNN, metric %d", metric);
    int deg[N] = {0};
    for (int i = 0; i < N * KG; i++) deg[i / KG]++, deg[ki[i]]++;
    gptr[0] = 0;
    for (int i = 0; i < N; i++) gptr[i + 1] = gptr[i] + deg[i];
    int64_t at[N];
    for (int i = 0; i < N; i++) at[i] = gptr[i];
    for (int i = 0; i < N * KG; i++) {
        gidx[at[i / KG]++] = ki[i];
        gidx[at[ki[i]]++] = i / KG;
    }
}

static void build_graph(int metric) { build_graph_of(X, D, metric); }

/* Plain forms of a few metrics, in double. */
static double plain(int metric, const float *a, const float *b) {
    double s = 0.0, na = 0.0, nb = 0.0;
    for (int t = 0; t < D; t++) {
        const double e = fabs((double)a[t] - (double)b[t]);
        switch (metric) {
        case EUCLIDEAN: s += e * e; break;
        case MANHATTAN: s += e; break;
        case CHEBYSHEV: s = e > s ? e : s; break;
        case COSINE: s += (double)a[t] * b[t], na += (double)a[t] * a[t], nb += (double)b[t] * b[t]; break;
        }
    }
    if (metric == EUCLIDEAN) return sqrt(s);
    if (metric == COSINE) return 1.0 - s / sqrt(na * nb);
    return s;
}

static int run(const float *x, const int64_t *xp, const int32_t *xi, const int64_t *g, const float *q,
               const int64_t *qp, const int32_t *qi, int m, int metric, int threads, int32_t *oi, float *od) {
    for (int i = 0; i < m * K; i++) oi[i] = -77, od[i] = -77.0f;
    return trovak_knn_query_metric_f32(N, D, x, xp, xi, g, gidx, entries, 8, NULL, 0, m, q, qp, qi, metric, 3.0f,
                                       K, 0.2f, oi, od, threads);
}

static int untouched(void) {
    for (int i = 0; i < M * K; i++)
        if (idx[i] != -77 || dist[i] != -77.0f) return 0;
    return 1;
}

/* Share of returned rows no farther than the true k-th, and whether each
 * returned distance is the plain one. */
static double recall(int metric, const int32_t *oi, const float *od, int *exact) {
    int hit = 0;
    *exact = 1;
    for (int q = 0; q < M; q++) {
        double all[N];
        for (int r = 0; r < N; r++) all[r] = plain(metric, Q + q * D, X + r * D);
        double kth = INFINITY;
        for (int pass = 0; pass < K; pass++) {  /* the k-th smallest, by K passes of a running minimum */
            double lo = INFINITY;
            int at = -1;
            for (int r = 0; r < N; r++)
                if (all[r] < lo) lo = all[r], at = r;
            kth = lo;
            all[at] = INFINITY;
        }
        for (int j = 0; j < K; j++) {
            const double want = plain(metric, Q + q * D, X + oi[q * K + j] * D);
            hit += want <= kth * (1 + 1e-6) + 1e-7;
            *exact &= fabs(want - od[q * K + j]) <= 2e-6 * (1.0 + want);
            if (j) *exact &= od[q * K + j] >= od[q * K + j - 1];
        }
    }
    return (double)hit / (M * K);
}

int main(void) {
    fill(X, XV, XP, XI, N, 3);
    fill(Q, QV, QP, QI, M, 11);
    memcpy(Q, X + 17 * D, D * sizeof(float)); /* query 0 is fitted row 17 */
    {   /* CSR of the queries again, row 0 now fitted row 17 */
        int64_t nnz = 0;
        for (int i = 0; i < M; i++) {
            QP[i] = nnz;
            for (int t = 0; t < D; t++)
                if (Q[i * D + t] != 0.0f) QV[nnz] = Q[i * D + t], QI[nnz++] = t;
        }
        QP[M] = nnz;
    }

    /* Jaccard's recall is left to data of more columns (the Python tests):
     * on 7 varying bits most rows tie with a dozen others. */
    const int plain_metrics[] = {EUCLIDEAN, MANHATTAN, CHEBYSHEV, COSINE};
    for (size_t c = 0; c < sizeof plain_metrics / sizeof plain_metrics[0]; c++) {
        const int m = plain_metrics[c];
        build_graph(m);
        CHECK(run(X, NULL, NULL, gptr, Q, NULL, NULL, M, m, 2, idx, dist) == 0, "metric %d", m);
        int exact;
        const double r = recall(m, idx, dist, &exact);
        CHECK(r >= 0.95 && exact, "metric %d: recall %.3f, exact distances %d", m, r, exact);
        CHECK(idx[0] == 17 && dist[0] == 0.0f, "metric %d: a fitted row finds itself (%d at %g)", m, idx[0],
              dist[0]);
    }

    /* Every metric: CSR rows give the dense rows' bytes (correlation's
     * distances: the same to round-off, its sparse form sums u.v - d mu mv);
     * one thread and three agree; a query alone gives its row of the batch. */
    build_graph(MANHATTAN);
    for (int m = 0; m < 18; m++) {
        if (m == HAVERSINE) continue;
        CHECK(run(X, NULL, NULL, gptr, Q, NULL, NULL, M, m, 1, idx, dist) == 0, "metric %d dense", m);
        CHECK(run(XV, XP, XI, gptr, QV, QP, QI, M, m, 3, idx2, dist2) == 0, "metric %d csr", m);
        if (m == CORRELATION) {
            int close = 1;
            for (int i = 0; i < M * K; i++) close &= fabsf(dist[i] - dist2[i]) <= 1e-6f;
            CHECK(close, "correlation: CSR distances differ");
        } else {
            CHECK(memcmp(idx, idx2, sizeof idx) == 0 && memcmp(dist, dist2, sizeof dist) == 0,
                  "metric %d: CSR rows changed the result", m);
        }
        CHECK(run(X, NULL, NULL, gptr, Q, NULL, NULL, M, m, 3, idx2, dist2) == 0);
        CHECK(memcmp(idx, idx2, sizeof idx) == 0 && memcmp(dist, dist2, sizeof dist) == 0,
              "metric %d: threads changed the result", m);
        int32_t one_i[K];
        float one_d[K];
        CHECK(trovak_knn_query_metric_f32(N, D, X, NULL, NULL, gptr, gidx, entries, 8, NULL, 0, 1, Q + 9 * D, NULL,
                                          NULL, m, 3.0f, K, 0.2f, one_i, one_d, 2) == 0);
        CHECK(memcmp(one_i, idx + 9 * K, sizeof one_i) == 0 && memcmp(one_d, dist + 9 * K, sizeof one_d) == 0,
              "metric %d: query 9 alone differs from its row in the batch", m);
    }

    /* A graph without edges and one entry: the walk stops at once, and every
     * row is completed from all fitted rows, so it is exact. */
    for (int i = 0; i <= N; i++) empty_ptr[i] = 0;
    CHECK(trovak_knn_query_metric_f32(N, D, X, NULL, NULL, empty_ptr, gidx, entries, 1, NULL, 0, M, Q, NULL, NULL,
                                      MANHATTAN, 1.0f, K, 0.2f, idx, dist, 2) == 0);
    int exact;
    CHECK(recall(MANHATTAN, idx, dist, &exact) == 1.0 && exact, "completion from every fitted row");

    /* Haversine on (latitude, longitude): the search against the plain
     * great-circle angle, on a graph of its own. */
    {
        static float G[N * 2], GQ[M * 2];
        uint32_t s = 9;
        for (int i = 0; i < N * 2; i++) G[i] = ((float)check_lcg(&s) / 16777216.0f - 0.5f) * (i % 2 ? 6.2f : 3.0f);
        for (int i = 0; i < M * 2; i++) GQ[i] = ((float)check_lcg(&s) / 16777216.0f - 0.5f) * (i % 2 ? 6.2f : 3.0f);
        build_graph_of(G, 2, HAVERSINE);
        CHECK(trovak_knn_query_metric_f32(N, 2, G, NULL, NULL, gptr, gidx, entries, 8, NULL, 0, M, GQ, NULL, NULL,
                                          HAVERSINE, 1.0f, K, 0.2f, idx, dist, 2) == 0);
        int ok = 1;
        for (int q = 0; q < M; q++)
            for (int j = 0; j < K; j++) {
                const float *u = GQ + 2 * q, *v = G + 2 * idx[q * K + j];
                const double sl = sin(0.5 * (v[0] - u[0])), so = sin(0.5 * (v[1] - u[1]));
                const double want = 2.0 * asin(sqrt(sl * sl + cos(u[0]) * cos(v[0]) * so * so));
                ok &= fabs(want - dist[q * K + j]) <= 1e-5;
            }
        CHECK(ok, "haversine distances");
    }

    /* Refusals: -1 with the outputs untouched. */
    build_graph(MANHATTAN);
    const int64_t bad_ptr[M + 1] = {0, 2};
    const int32_t unsorted[2] = {3, 1};
    const float negative[2] = {1.0f, -1.0f};
    int32_t bad_graph[1] = {N};
    const int64_t one_edge[N + 1] = {0, 1};
    int32_t own_bad[M] = {0};
    own_bad[3] = -2;
#define REFUSED(call, what)                                                    \
    do {                                                                       \
        for (int i = 0; i < M * K; i++) idx[i] = -77, dist[i] = -77.0f;        \
        CHECK((call) == -1 && untouched(), what);                              \
    } while (0)
    REFUSED(trovak_knn_query_metric_f32(N, D, X, NULL, NULL, gptr, gidx, entries, 8, NULL, 0, M, QV, QP, QI,
                                        MANHATTAN, 1.0f, K, 0.2f, idx, dist, 1), "dense fitted rows, CSR queries");
    REFUSED(trovak_knn_query_metric_f32(N, D, X, NULL, NULL, gptr, gidx, entries, 8, NULL, 0, M, Q, NULL, NULL, 18,
                                        1.0f, K, 0.2f, idx, dist, 1), "unknown metric");
    REFUSED(trovak_knn_query_metric_f32(N, D, X, NULL, NULL, gptr, gidx, entries, 8, NULL, 0, M, Q, NULL, NULL,
                                        MINKOWSKI, 0.5f, K, 0.2f, idx, dist, 1), "minkowski p < 1");
    REFUSED(trovak_knn_query_metric_f32(N, D, X, NULL, NULL, gptr, gidx, entries, 8, NULL, 0, M, Q, NULL, NULL,
                                        HAVERSINE, 1.0f, K, 0.2f, idx, dist, 1), "haversine, 10 columns");
    REFUSED(trovak_knn_query_metric_f32(N, D, XV, XP, XI, gptr, gidx, entries, 8, NULL, 0, 1, QV, bad_ptr, unsorted,
                                        MANHATTAN, 1.0f, K, 0.2f, idx, dist, 1), "unsorted query columns");
    REFUSED(trovak_knn_query_metric_f32(N, D, XV, XP, XI, gptr, gidx, entries, 8, NULL, 0, 1, negative, bad_ptr,
                                        QI, HELLINGER, 1.0f, K, 0.2f, idx, dist, 1), "hellinger, a negative query");
    REFUSED(trovak_knn_query_metric_f32(N, D, X, NULL, NULL, one_edge, bad_graph, entries, 8, NULL, 0, M, Q, NULL,
                                        NULL, MANHATTAN, 1.0f, K, 0.2f, idx, dist, 1), "graph index out of range");
    REFUSED(trovak_knn_query_metric_f32(N, D, X, NULL, NULL, gptr, gidx, bad_graph, 1, NULL, 0, M, Q, NULL, NULL,
                                        MANHATTAN, 1.0f, K, 0.2f, idx, dist, 1), "entry out of range");
    REFUSED(trovak_knn_query_metric_f32(N, D, X, NULL, NULL, gptr, gidx, entries, 8, own_bad, 1, M, Q, NULL, NULL,
                                        MANHATTAN, 1.0f, K, 0.2f, idx, dist, 1), "own entry below -1");
    REFUSED(trovak_knn_query_metric_f32(N, D, X, NULL, NULL, gptr, gidx, entries, 8, NULL, 0, M, Q, NULL, NULL,
                                        MANHATTAN, 1.0f, K, NAN, idx, dist, 1), "epsilon NaN");
    REFUSED(trovak_knn_query_metric_f32(N, D, X, NULL, NULL, gptr, gidx, entries, 8, NULL, 0, M, Q, NULL, NULL,
                                        MANHATTAN, 1.0f, N + 1, 0.2f, idx, dist, 1), "k > n");

    /* Every allocation fault: -2 with the outputs untouched, or the full
     * result; nothing leaks. Jaccard on dense rows allocates the packed rows too. */
    int32_t ref_i[M * K];
    float ref_d[M * K];
    shim_reset();
    run(X, NULL, NULL, gptr, Q, NULL, NULL, M, JACCARD, 2, ref_i, ref_d);
    const long calls = shim_malloc_calls();
    CHECK(calls >= 4, "%ld allocations", calls);
    for (long at = 1; at <= calls; at++) {
        shim_reset();
        shim_fail_malloc_at(at);
        const int rc = run(X, NULL, NULL, gptr, Q, NULL, NULL, M, JACCARD, 2, idx, dist);
        CHECK((rc == -2 && untouched()) || (rc == 0 && memcmp(idx, ref_i, sizeof idx) == 0 &&
                                            memcmp(dist, ref_d, sizeof dist) == 0),
              "malloc %ld failing: status %d", at, rc);
        CHECK(shim_live_blocks() == 0, "malloc %ld failing: %ld blocks leaked", at, shim_live_blocks());
    }
    shim_reset();
    return check_summary("test_query_metric");
}
