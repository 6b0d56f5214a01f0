/* The kNN kernel called from plain C: thread-start and allocation faults
 * injected through the shim, iteration counts observed through thread starts. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "fault_shim.h"
#include "ostrel_kernels.h"

enum { N = 600, D = 8, K = 10 };
static float X[N * D];
static int32_t ref_idx[N * K], idx[N * K];
static float ref_dist[N * K], dist[N * K];

static void fill_data(float *x, int n, int d, uint32_t seed) {
    for (int i = 0; i < n * d; i++) x[i] = (float)check_lcg(&seed) / 16777216.0f + (float)((i / d) % 7) * 3.0f;
}

static void poison(void) {
    for (int i = 0; i < N * K; i++) {
        idx[i] = -77;
        dist[i] = -77.0f;
    }
}

static int untouched(void) {
    for (int i = 0; i < N * K; i++)
        if (idx[i] != -77 || dist[i] != -77.0f) return 0;
    return 1;
}

static int same_as_reference(void) {
    return memcmp(idx, ref_idx, sizeof idx) == 0 && memcmp(dist, ref_dist, sizeof dist) == 0;
}

/* Max-heap rows, no self, no duplicates, empty slots only as (-1, 1e30f) at the top. */
static int well_formed(void) {
    for (int i = 0; i < N; i++) {
        const int32_t *r = idx + i * K;
        const float *q = dist + i * K;
        for (int s = 0; s < K; s++) {
            if (r[s] == i || r[s] < -1 || r[s] >= N) return 0;
            if (r[s] == -1 && q[s] != 1e30f) return 0;
            for (int t = s + 1; t < K; t++)
                if (r[s] >= 0 && r[s] == r[t]) return 0;
            for (int c = 2 * s + 1; c <= 2 * s + 2 && c < K; c++)
                if (q[s] < q[c]) return 0;
        }
    }
    return 1;
}

static int run(int n_threads) {
    return trovak_knn_descent_f32(N, D, K, X, 4, 5, 20, 42, idx, dist, n_threads);
}

static void test_thread_start_failures(void) {
    for (long from = 1; from <= 6; from++) {
        poison();
        shim_reset();
        shim_fail_threads_from(from);
        int rc = run(2);
        CHECK(rc == 0, "threads failing from start %ld: status %d", from, rc);
        CHECK(same_as_reference(), "threads failing from start %ld: result differs", from);
        CHECK(shim_live_blocks() == 0, "threads failing from %ld: %ld blocks leaked", from, shim_live_blocks());
    }
}

static void test_allocation_failures(void) {
    shim_reset();
    run(2);
    const long calls = shim_malloc_calls();
    CHECK(calls >= 12, "a call allocates at least 12 blocks, saw %ld", calls);
    int saw_minus_two = 0, saw_forest_only = 0;
    for (long at = 1; at <= calls; at++) {
        poison();
        shim_reset();
        shim_fail_malloc_at(at);
        int rc = run(2);
        CHECK(shim_live_blocks() == 0, "malloc %ld failing: %ld blocks leaked", at, shim_live_blocks());
        if (rc == -2) {
            saw_minus_two = 1;
            CHECK(untouched(), "malloc %ld failing: status -2 but outputs written", at);
        } else {
            CHECK(rc == 0, "malloc %ld failing: status %d", at, rc);
            CHECK(well_formed(), "malloc %ld failing: malformed result", at);
            if (!same_as_reference()) saw_forest_only = 1;
        }
    }
    CHECK(saw_minus_two, "no allocation failure gave -2");
    CHECK(saw_forest_only, "no failure of the descent records gave the forest-only result");
}

static void test_invalid_sizes(void) {
    poison();
    CHECK(trovak_knn_descent_f32(N, D, N, X, 4, 5, 20, 42, idx, dist, 2) == -1, "k = n accepted");
    CHECK(trovak_knn_descent_f32(0, D, K, X, 4, 5, 20, 42, idx, dist, 2) == -1, "n = 0 accepted");
    CHECK(trovak_knn_descent_f32(N, 0, K, X, 4, 5, 20, 42, idx, dist, 2) == -1, "d = 0 accepted");
    CHECK(trovak_knn_descent_f32(N, D, 0, X, 4, 5, 20, 42, idx, dist, 2) == -1, "k = 0 accepted");
    CHECK(untouched(), "a refused call wrote its outputs");
}

/* With one thread, every phase and every descent iteration starts exactly one
 * thread, so the starts count the iterations. Data that one leaf covers is
 * exact after the forest: the first iteration inserts nothing. */
static void test_stopping_threshold(void) {
    static const struct { int n, iters; long starts; } cases[] = {
        {4999, 5, 2 + 5}, /* threshold 0: every iteration runs */
        {5000, 5, 2 + 1}, /* threshold 1: stops after the first */
    };
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        const int n = cases[c].n;
        float *x = malloc(sizeof(float) * 2 * n);
        int32_t *ii = malloc(sizeof(int32_t) * n);
        float *dd = malloc(sizeof(float) * n);
        fill_data(x, n, 2, 7);
        shim_reset();
        int rc = trovak_knn_descent_f32(n, 2, 1, x, 1, cases[c].iters, n, 3, ii, dd, 1);
        CHECK(rc == 0, "n = %d: status %d", n, rc);
        CHECK(shim_thread_calls() == cases[c].starts, "n = %d: %ld thread starts, want %ld", n,
              shim_thread_calls(), cases[c].starts);
        free(x);
        free(ii);
        free(dd);
    }
}

int main(void) {
    fill_data(X, N, D, 1);
    CHECK(run(2) == 0, "reference run failed");
    memcpy(ref_idx, idx, sizeof idx);
    memcpy(ref_dist, dist, sizeof dist);
    CHECK(well_formed(), "reference result malformed");
    test_thread_start_failures();
    test_allocation_failures();
    test_invalid_sizes();
    test_stopping_threshold();
    return check_summary("test_knn");
}
