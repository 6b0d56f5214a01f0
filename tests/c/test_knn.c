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

enum { TREES = 4 };

static int run(int n_threads) {
    return trovak_knn_descent_f32(N, D, K, X, TREES, 5, 20, 42, idx, dist, n_threads);
}

/* n_workers logical forest workers on at most n_threads threads. */
static int run_workers(int n_workers, int n_threads) {
    return trovak_knn_descent_workers_f32(N, D, K, X, TREES, 5, 20, 42, idx, dist, n_workers, n_threads);
}

/* The forest by trees on n_threads threads. */
static int run_trees(int n_threads) {
    return trovak_knn_descent_trees_f32(N, D, K, X, TREES, 5, 20, 42, idx, dist, n_threads);
}

/* A thread plan: workers 0 runs the thread kernel with `threads` threads,
 * TREES_PLAN the forest by trees, otherwise the worker kernel, whose result
 * is the thread kernel's with `workers` threads. */
enum { TREES_PLAN = -1 };
struct plan {
    int workers, threads;
};

static int run_plan(struct plan p) {
    return p.workers == TREES_PLAN ? run_trees(p.threads)
           : p.workers             ? run_workers(p.workers, p.threads)
                                   : run(p.threads);
}

static int plan_reference(struct plan p) { return p.workers ? p.workers : p.threads; }

static void keep_reference(const char *what, int n_threads) {
    CHECK(well_formed(), "reference result (%s, %d threads) malformed", what, n_threads);
    memcpy(ref_idx, idx, sizeof idx);
    memcpy(ref_dist, dist, sizeof dist);
}

/* The result depends on the number of forest workers, min(threads, 4 trees). */
static void set_reference(int n_threads) {
    shim_reset();
    CHECK(run(n_threads) == 0, "reference run with %d threads failed", n_threads);
    keep_reference("thread kernel", n_threads);
}

/* The bytes a plan must give: the forest by trees' on one thread, or the
 * thread kernel's with the plan's forest workers. */
static void set_plan_reference(struct plan p) {
    if (p.workers != TREES_PLAN) return set_reference(plan_reference(p));
    shim_reset();
    CHECK(run_trees(1) == 0, "forest by trees on one thread failed");
    keep_reference("forest by trees", 1);
}

static void test_thread_start_failures(void) {
    static const struct plan plans[] = {{0, 2}, {TREES, 2}, {3, 3}, {2, 8}, {TREES_PLAN, 3}, {TREES_PLAN, 8}};
    for (size_t q = 0; q < sizeof plans / sizeof plans[0]; q++) {
        const struct plan p = plans[q];
        set_plan_reference(p);
        for (long from = 1; from <= 9; from++) {
            poison();
            shim_reset();
            shim_fail_threads_from(from);
            int rc = run_plan(p);
            CHECK(rc == 0, "plan %d/%d, threads failing from start %ld: status %d", p.workers, p.threads,
                  from, rc);
            CHECK(same_as_reference(), "plan %d/%d, threads failing from start %ld: result differs",
                  p.workers, p.threads, from);
            CHECK(shim_live_blocks() == 0, "plan %d/%d, threads failing from %ld: %ld blocks leaked",
                  p.workers, p.threads, from, shim_live_blocks());
        }
    }
}

/* W logical workers give the thread kernel's bytes with W threads, whatever
 * the number of OS threads running them; W beyond the tree count is the tree
 * count. */
static void test_workers_match_thread_kernel(void) {
    static const int workers[] = {1, 2, 3, TREES, TREES + 2};
    static const int threads[] = {1, 2, 3, 8};
    for (size_t w = 0; w < sizeof workers / sizeof workers[0]; w++) {
        set_reference(workers[w]);
        for (size_t t = 0; t < sizeof threads / sizeof threads[0]; t++) {
            poison();
            shim_reset();
            const int rc = run_workers(workers[w], threads[t]);
            CHECK(rc == 0 && same_as_reference(), "%d workers on %d threads: status %d or result differs",
                  workers[w], threads[t], rc);
            CHECK(shim_live_blocks() == 0, "%d workers on %d threads: %ld blocks leaked", workers[w],
                  threads[t], shim_live_blocks());
        }
    }
    set_reference(TREES);
    CHECK(run(TREES + 3) == 0 && same_as_reference(), "threads beyond the tree count changed the result");
}

/* The forest by trees: one result for every thread count, tree count or not. */
static void test_trees_on_any_thread_count(void) {
    static const int threads[] = {2, 3, TREES, 8, 15, 0};
    set_plan_reference((struct plan){TREES_PLAN, 1});
    for (size_t t = 0; t < sizeof threads / sizeof threads[0]; t++) {
        poison();
        shim_reset();
        const int rc = run_trees(threads[t]);
        CHECK(rc == 0 && same_as_reference(), "forest by trees on %d threads: status %d or result differs",
              threads[t], rc);
        CHECK(shim_live_blocks() == 0, "forest by trees on %d threads: %ld blocks leaked", threads[t],
              shim_live_blocks());
    }
    set_reference(1);
    CHECK(run_trees(1) == 0 && !same_as_reference(), "forest by trees gave the thread kernel's bytes");
}

/* Small clustered sets for the forest's thread plans: far-apart centres,
 * points near them; some with duplicate rows, or a NaN and an infinity. */
static const struct shape {
    int n, d, k, trees, leaf;
    int dups, nonfinite;
} shapes[] = {
    {700, 12, 10, 9, 20, 0, 0},
    {300, 100, 8, 8, 40, 1, 0}, /* wide rows: the descent remembers leaves */
    {250, 7, 6, 7, 16, 1, 1},
};
enum { N_SHAPES = sizeof shapes / sizeof shapes[0] };
static const int forest_workers[] = {1, 2, 3, 7};
enum { N_FOREST_WORKERS = sizeof forest_workers / sizeof forest_workers[0] };

/* The forest's bytes as the build before its leaves ran tree by tree gave
 * them (commit 65f2c8e, every worker with heaps of its own; regenerate with
 * -DPRINT_GOLDEN against that build's libostrel_kernels_static.a). */
static const uint64_t forest_golden[N_SHAPES][N_FOREST_WORKERS] = {
#include "test_knn_golden.inc"
};

static void fill_shape(float *x, const struct shape *s) {
    uint32_t seed = (uint32_t)(s->n * 31 + s->d);
    float centres[5][128];
    for (int c = 0; c < 5; c++)
        for (int j = 0; j < s->d; j++) centres[c][j] = (float)check_lcg(&seed) / 1048576.0f;
    for (int i = 0; i < s->n; i++)
        for (int j = 0; j < s->d; j++)
            x[i * s->d + j] = centres[check_lcg(&seed) % 5][j] + (float)check_lcg(&seed) / 16777216.0f;
    if (s->dups)
        for (int i = 20; i < 45; i++) memcpy(x + i * s->d, x + 3 * s->d, sizeof(float) * s->d);
    if (s->nonfinite) {
        x[7 * s->d + 1] = NAN;
        x[s->n / 2 * s->d] = INFINITY;
    }
}

/* FNV-1a over the bytes of the indices, then the distances. */
static uint64_t digest(const int32_t *ii, const float *dd, size_t slots) {
    uint64_t h = 1469598103934665603ULL;
    const unsigned char *parts[2] = {(const unsigned char *)ii, (const unsigned char *)dd};
    for (int p = 0; p < 2; p++)
        for (size_t b = 0; b < slots * 4; b++) h = (h ^ parts[p][b]) * 1099511628211ULL;
    return h;
}

static int run_shape(const struct shape *s, const float *x, int workers, int threads, int32_t *ii,
                     float *dd) {
    return trovak_knn_descent_workers_f32(s->n, s->d, s->k, x, s->trees, 4, s->leaf, 7, ii, dd, workers,
                                          threads);
}

#ifdef PRINT_GOLDEN
int main(void) {
    for (int c = 0; c < N_SHAPES; c++) {
        const struct shape *s = &shapes[c];
        float *x = malloc(sizeof(float) * s->n * s->d);
        int32_t *ii = malloc(sizeof(int32_t) * s->n * s->k);
        float *dd = malloc(sizeof(float) * s->n * s->k);
        fill_shape(x, s);
        printf("    {");
        for (int w = 0; w < N_FOREST_WORKERS; w++) {
            if (run_shape(s, x, forest_workers[w], 1, ii, dd) != 0) return 1;
            printf("0x%016llxULL%s", (unsigned long long)digest(ii, dd, (size_t)s->n * s->k),
                   w + 1 < N_FOREST_WORKERS ? ", " : "},\n");
        }
        free(x);
        free(ii);
        free(dd);
    }
    return 0;
}
#else

/* For each W, the bytes are the recorded ones on every thread count (leaf
 * and fold runs then have one task or several), and stay so when thread
 * starts fail from any point on: the forest's many runs each lose threads. */
static void test_forest_thread_plans(void) {
    static const int threads[] = {1, 2, 5};
    static const long failing_from[] = {1, 2, 3, 5, 8, 13, 21};
    for (int c = 0; c < N_SHAPES; c++) {
        const struct shape *s = &shapes[c];
        const size_t slots = (size_t)s->n * (size_t)s->k;
        float *x = malloc(sizeof(float) * s->n * s->d);
        int32_t *ii = malloc(sizeof(int32_t) * slots);
        float *dd = malloc(sizeof(float) * slots);
        fill_shape(x, s);
        for (int w = 0; w < N_FOREST_WORKERS; w++) {
            const int W = forest_workers[w];
            for (size_t t = 0; t < sizeof threads / sizeof threads[0]; t++) {
                shim_reset();
                const int rc = run_shape(s, x, W, threads[t], ii, dd);
                CHECK(rc == 0 && digest(ii, dd, slots) == forest_golden[c][w],
                      "n=%d d=%d, %d workers on %d threads: status %d or not the recorded bytes", s->n, s->d,
                      W, threads[t], rc);
                CHECK(shim_live_blocks() == 0, "n=%d d=%d, %d workers on %d threads: %ld blocks leaked", s->n,
                      s->d, W, threads[t], shim_live_blocks());
            }
            for (size_t f = 0; f < sizeof failing_from / sizeof failing_from[0]; f++) {
                shim_reset();
                shim_fail_threads_from(failing_from[f]);
                const int rc = run_shape(s, x, W, 5, ii, dd);
                CHECK(rc == 0 && digest(ii, dd, slots) == forest_golden[c][w],
                      "n=%d d=%d, %d workers, thread starts failing from %ld: status %d or bytes differ", s->n,
                      s->d, W, failing_from[f], rc);
                CHECK(shim_live_blocks() == 0, "n=%d d=%d, %d workers, starts failing from %ld: leaked", s->n,
                      s->d, W, failing_from[f]);
            }
        }
        free(x);
        free(ii);
        free(dd);
    }
}

/* Every allocation point in turn, for several thread plans (the forest and
 * descent allocate per worker): first that one malloc failing, then every
 * malloc from it on. Each point ends in -2 with the outputs untouched, or in
 * 0 with a well-formed result: the reference itself, or the merged forest
 * alone when only the descent records were missing. Nothing leaks. The loop
 * stops at the first call that meets no planned failure. */
static void test_allocation_failures(void) {
    static const struct plan plans[] = {{0, 1}, {0, 2}, {0, 5}, {3, 2}, {2, 1}, {TREES + 2, 3},
                                        {TREES_PLAN, 1}, {TREES_PLAN, 5}};
    for (size_t q = 0; q < sizeof plans / sizeof plans[0]; q++) {
        char name[64];
        if (plans[q].workers == TREES_PLAN)
            snprintf(name, sizeof name, "forest by trees on %d threads", plans[q].threads);
        else if (plans[q].workers)
            snprintf(name, sizeof name, "%d workers on %d threads", plans[q].workers, plans[q].threads);
        else
            snprintf(name, sizeof name, "%d threads", plans[q].threads);
        set_plan_reference(plans[q]);
        for (int from_on = 0; from_on < 2; from_on++) {
            int saw_minus_two = 0, saw_forest_only = 0;
            long at = 1;
            for (;; at++) {
                poison();
                shim_reset();
                if (from_on)
                    shim_fail_malloc_from(at);
                else
                    shim_fail_malloc_at(at);
                const int rc = run_plan(plans[q]);
                const char *how = from_on ? "from" : "at";
                CHECK(shim_live_blocks() == 0, "%s, malloc %s %ld failing: %ld blocks leaked",
                      name, how, at, shim_live_blocks());
                if (shim_malloc_failures() == 0) {
                    CHECK(rc == 0 && same_as_reference(), "%s: unfaulted run differs", name);
                    break;
                }
                if (rc == -2) {
                    saw_minus_two = 1;
                    CHECK(untouched(), "%s, malloc %s %ld failing: -2 but outputs written",
                          name, how, at);
                } else {
                    CHECK(rc == 0, "%s, malloc %s %ld failing: status %d", name, how, at, rc);
                    CHECK(well_formed(), "%s, malloc %s %ld failing: malformed result", name,
                          how, at);
                    if (!same_as_reference()) saw_forest_only = 1;
                }
            }
            CHECK(at > 12, "%s: only %ld allocation points", name, at - 1);
            CHECK(saw_minus_two, "%s: no allocation failure gave -2", name);
            CHECK(saw_forest_only, "%s: no failure gave the forest-only result", name);
        }
    }
}

/* Sizes whose products leave the int range, some even the 32-bit range. The
 * kernel trusts the caller for the buffers, but its own byte counts must be
 * the exact 64-bit products: the largest request is 4 * n * k (sh, revn).
 * Every request above 64 KiB fails, so the call ends in -2 before it could
 * touch the small stand-in buffers. */
static void test_sizes_beyond_int(void) {
    static const struct { int n, d, k; } cases[] = {
        {70000, 3, 40000},              /* n * k > 2^31 */
        {65537, 65537, 65536},          /* n * k > 2^32: would wrap to 65536 */
        {0x7fffffff, 0x7fffffff, 0x7ffffffe}, /* n * k near 2^62 */
    };
    float x[4] = {0};
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        const int n = cases[c].n, d = cases[c].d, k = cases[c].k;
        int32_t ii[4] = {-77, -77, -77, -77};
        float dd[4] = {-77.0f, -77.0f, -77.0f, -77.0f};
        shim_reset();
        shim_fail_malloc_above((size_t)64 << 10);
        const int rc = trovak_knn_descent_f32(n, d, k, x, 2, 2, 10, 1, ii, dd, 2);
        CHECK(rc == -2, "n=%d d=%d k=%d: status %d", n, d, k, rc);
        CHECK(ii[0] == -77 && ii[3] == -77 && dd[0] == -77.0f && dd[3] == -77.0f, "n=%d k=%d: outputs written", n, k);
        CHECK(shim_largest_request() == (size_t)n * (size_t)k * sizeof(int32_t),
              "n=%d k=%d: largest request %zu bytes", n, k, shim_largest_request());
        CHECK(shim_live_blocks() == 0, "n=%d k=%d: %ld blocks leaked", n, k, shim_live_blocks());
    }
}

static void test_invalid_sizes(void) {
    poison();
    CHECK(trovak_knn_descent_f32(N, D, N, X, 4, 5, 20, 42, idx, dist, 2) == -1, "k = n accepted");
    CHECK(trovak_knn_descent_f32(0, D, K, X, 4, 5, 20, 42, idx, dist, 2) == -1, "n = 0 accepted");
    CHECK(trovak_knn_descent_f32(N, 0, K, X, 4, 5, 20, 42, idx, dist, 2) == -1, "d = 0 accepted");
    CHECK(trovak_knn_descent_f32(N, D, 0, X, 4, 5, 20, 42, idx, dist, 2) == -1, "k = 0 accepted");
    CHECK(trovak_knn_descent_workers_f32(N, D, N, X, 4, 5, 20, 42, idx, dist, 2, 2) == -1, "workers: k = n accepted");
    CHECK(trovak_knn_descent_workers_f32(0, D, K, X, 4, 5, 20, 42, idx, dist, 2, 2) == -1, "workers: n = 0 accepted");
    CHECK(trovak_knn_descent_trees_f32(N, D, N, X, 4, 5, 20, 42, idx, dist, 2) == -1, "trees: k = n accepted");
    CHECK(trovak_knn_descent_trees_f32(N, 0, K, X, 4, 5, 20, 42, idx, dist, 2) == -1, "trees: d = 0 accepted");
    CHECK(untouched(), "a refused call wrote its outputs");
}

/* With two threads and one tree, the forest's one task runs on the calling
 * thread, and the merge and each iteration's set-up and descent start exactly
 * one thread beside it, so the starts count the iterations. Data that one leaf covers is
 * exact after the forest: the first iteration inserts nothing. */
static void test_stopping_threshold(void) {
    static const struct { int n, iters; long starts; } cases[] = {
        {4999, 5, 1 + 2 * 5}, /* threshold 0: every iteration runs */
        {5000, 5, 1 + 2 * 1}, /* threshold 1: stops after the first */
    };
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        const int n = cases[c].n;
        float *x = malloc(sizeof(float) * 2 * n);
        int32_t *ii = malloc(sizeof(int32_t) * n);
        float *dd = malloc(sizeof(float) * n);
        fill_data(x, n, 2, 7);
        shim_reset();
        int rc = trovak_knn_descent_f32(n, 2, 1, x, 1, cases[c].iters, n, 3, ii, dd, 2);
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
    test_workers_match_thread_kernel();
    test_trees_on_any_thread_count();
    test_forest_thread_plans();
    test_thread_start_failures();
    test_allocation_failures();
    test_invalid_sizes();
    test_sizes_beyond_int();
    test_stopping_threshold();
    return check_summary("test_knn");
}
#endif
