/* The threaded kernels under load, meant for ThreadSanitizer as much as for
 * the plain build: several callers running every kernel at once on their own
 * buffers, kNN thread plans with more workers than trees or rows, and layout
 * plans whose substeps and coordinate ranges cut across rows and edges. Each
 * result must equal, bit for bit, the same call made alone. */
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "ostrel_kernels.h"

enum { KN = 700, KD = 5, KK = 8 };                       /* kNN problem */
enum { LN = 150, LDIM = 3, LE = 900, LEPOCHS = 3 };      /* layout problem */
enum { GN = 300, GK = 12 };                              /* graph problem */
enum { CALLERS = 4, ROUNDS = 2 };

static float knn_x[2][KN * KD];
static float lay_init[LN * LDIM];
static int32_t lay_head[LE], lay_tail[LE];
static float lay_eps[LE];
static int32_t g_idx[GN * GK];
static float g_dist[GN * GK];

static void make_inputs(void) {
    uint32_t s = 2024;
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < KN * KD; i++) knn_x[c][i] = (float)(check_lcg(&s) % 1000) / 50.0f;
    for (int i = 0; i < LN * LDIM; i++) lay_init[i] = (float)(check_lcg(&s) % 2001) / 100.0f - 10.0f;
    for (int i = 0; i < LE; i++) {
        lay_head[i] = (int32_t)(check_lcg(&s) % LN);
        lay_tail[i] = (int32_t)(check_lcg(&s) % LN);
        lay_eps[i] = (float)(1 + check_lcg(&s) % 4) * 0.75f;
    }
    for (int i = 0; i < GN; i++)
        for (int j = 0; j < GK; j++) {
            g_idx[i * GK + j] = j == 0 ? i : (int32_t)(check_lcg(&s) % (GN + 1)) - 1;
            g_dist[i * GK + j] = (float)j * 0.5f + (float)(check_lcg(&s) % 100) / 400.0f;
        }
}

/* One job's output: big enough for any of the three kernels. */
struct result {
    int32_t ints[2 * GN * GK];
    float floats[2 * GN * GK];
    int status;
};

static void run_knn(int which, int n_threads, struct result *r) {
    r->status = trovak_knn_descent_f32(KN, KD, KK, knn_x[which], 3, 4, 12, 77u + (uint64_t)which, r->ints,
                                       r->floats, n_threads);
}

static void run_layout(int n_threads, struct result *r) {
    memcpy(r->floats, lay_init, sizeof lay_init);
    r->status = trovak_umap_optimize_layout_euclidean_f32_parallel(
        r->floats, LN, LDIM, lay_head, lay_tail, LE, lay_eps, LEPOCHS, 1.58f, 0.9f, 1.0f, 1.0f, 5.0f, 5u,
        n_threads);
}

static void run_graph(struct result *r) {
    float sigmas[GN], rhos[GN], vals[GN * GK];
    int32_t rows[GN * GK], cols[GN * GK];
    trovak_umap_smooth_knn_dist_f32(GN, GK, g_dist, (float)GK, 64, 1.0f, 1.0f, sigmas, rhos);
    trovak_umap_membership_strengths_f32(GN, GK, g_idx, g_dist, sigmas, rhos, 0, 0, rows, cols, vals, NULL);
    trovak_umap_symmetrize_fuzzy_graph_f32(GN, GK, rows, cols, vals, 1.0f, r->ints, r->ints + GN * GK,
                                           r->floats);
    r->status = 0;
}

static void run_job(int job, struct result *r) {
    memset(r, 0, sizeof *r);
    switch (job) {
    case 0: run_knn(0, 2, r); break;
    case 1: run_knn(1, 3, r); break;
    case 2: run_layout(3, r); break;
    default: run_graph(r); break;
    }
}

static int same_result(const struct result *a, const struct result *b) {
    return memcmp(a, b, sizeof *a) == 0;
}

static struct result alone[CALLERS], together[CALLERS][ROUNDS];
static pthread_barrier_t start_line;

static void *caller(void *arg) {
    const int job = (int)(intptr_t)arg;
    pthread_barrier_wait(&start_line);
    for (int r = 0; r < ROUNDS; r++) run_job(job, &together[job][r]);
    return NULL;
}

static void test_callers_at_once(void) {
    for (int j = 0; j < CALLERS; j++) run_job(j, &alone[j]);
    CHECK(alone[0].status == 0 && alone[1].status == 0 && alone[2].status == 0, "reference statuses");
    pthread_t t[CALLERS];
    pthread_barrier_init(&start_line, NULL, CALLERS);
    for (int j = 0; j < CALLERS; j++)
        CHECK(pthread_create(&t[j], NULL, caller, (void *)(intptr_t)j) == 0, "caller %d not started", j);
    for (int j = 0; j < CALLERS; j++) pthread_join(t[j], NULL);
    pthread_barrier_destroy(&start_line);
    for (int j = 0; j < CALLERS; j++)
        for (int r = 0; r < ROUNDS; r++)
            CHECK(same_result(&together[j][r], &alone[j]), "job %d round %d differs beside the others", j, r);
}

/* More workers than trees (forest), than rows (merge, descent): the output
 * depends only on min(threads, trees). */
static void test_knn_thread_plans(void) {
    static struct result a, b;
    run_knn(0, 3, &a);
    static const int plans[] = {4, 9};
    for (size_t p = 0; p < sizeof plans / sizeof plans[0]; p++) {
        run_knn(0, plans[p], &b);
        CHECK(b.status == 0 && same_result(&a, &b), "%d threads differ from 3 with 3 trees", plans[p]);
    }
    /* Five rows, eight workers: every merge and descent worker owns at most a row. */
    float x[5 * 2] = {0, 0, 1, 0, 0, 1, 1, 1, 5, 5};
    int32_t ii[5 * 2], ij[5 * 2];
    float di[5 * 2], dj[5 * 2];
    CHECK(trovak_knn_descent_f32(5, 2, 2, x, 2, 3, 2, 1u, ii, di, 8) == 0, "five rows, eight threads");
    CHECK(trovak_knn_descent_f32(5, 2, 2, x, 2, 3, 2, 1u, ij, dj, 2) == 0, "five rows, two threads");
    CHECK(memcmp(ii, ij, sizeof ii) == 0 && memcmp(di, dj, sizeof di) == 0, "five rows: plans differ");
}

/* Substep counts from one (all edges against one snapshot) to one edge per
 * substep, and worker counts that split rows of the embedding: each run
 * completes threaded and repeats itself exactly. */
static void test_layout_thread_plans(void) {
    static const char *substeps[] = {NULL, "1", "900"};
    static const int plans[] = {2, 7, 16};
    static struct result a, b;
    for (size_t s = 0; s < sizeof substeps / sizeof substeps[0]; s++) {
        if (substeps[s])
            setenv("TROVAK_UMAP_SUBSTEPS", substeps[s], 1);
        else
            unsetenv("TROVAK_UMAP_SUBSTEPS");
        for (size_t p = 0; p < sizeof plans / sizeof plans[0]; p++) {
            run_layout(plans[p], &a);
            run_layout(plans[p], &b);
            CHECK(a.status == 0, "substeps %s, %d threads: status %d", substeps[s] ? substeps[s] : "default",
                  plans[p], a.status);
            CHECK(same_result(&a, &b), "substeps %s, %d threads: runs differ",
                  substeps[s] ? substeps[s] : "default", plans[p]);
            CHECK(memcmp(a.floats, lay_init, sizeof lay_init) != 0, "nothing moved");
        }
    }
    unsetenv("TROVAK_UMAP_SUBSTEPS");
}

int main(void) {
    alarm(300); /* a worker stuck waiting shows as a failure, not a hang */
    unsetenv("TROVAK_UMAP_SUBSTEPS");
    make_inputs();
    test_callers_at_once();
    test_knn_thread_plans();
    test_layout_thread_plans();
    return check_summary("test_threads");
}
