/* The density step: radii of points on a line against their hand values, the
 * gradient against finite differences of the loss written out with the C
 * library's log, the clipped step, bytes across thread counts, and the
 * refusals, memory and thread-start faults leaving every output untouched. */
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "fault_shim.h"
#include "ostrel_kernels.h"

/* Sits inside the log of every radius. The kernel must add the same amount: leaving it out would
   move row 2's log(4 + EPS) by about 2.5e-9, far beyond the 1e-15 relative tolerance in test_line. */
#define EPS 1e-8

/* A symmetric CSR graph with room for its edges. */
typedef struct {
    int n;
    /* n + 1 offsets: row i owns entries indptr[i] up to, not including, indptr[i + 1] of indices
       and w. Each edge is stored in both of its rows with the same weight. */
    int64_t *indptr;
    int32_t *indices;
    double *w;
} graph;

/* Rows 0-1-2 in a chain with weights 1 and 2, row 3 without edges. */
static int64_t line_indptr[] = {0, 1, 3, 4, 4};
/* Row 1 owns entries 1 and 2: neighbour 0 with weight 1 and neighbour 2 with weight 2. */
static int32_t line_indices[] = {1, 0, 2, 1};
static double line_w[] = {1.0, 1.0, 2.0, 2.0};
/* Row 3 has no edges, so its R must never enter a sum; the NaN would spread through the mean into
   every gradient. */
static double line_R[] = {0.5, -1.0, 2.0, NAN};

/* -lam_k corr(r, R) straight from the definitions, dense, with libm's log and pow. */
static double model_loss(const graph *g, const double *y, int dim, const double *R, double a, double b,
                         double lam_k, double shift) {
    /* Room for 64 rows at most; the line graph has 4. */
    double r[64], sum_r = 0.0, sum_R = 0.0;
    int N = 0;
    for (int i = 0; i < g->n; i++) {
        double A = 0.0, B = 0.0;
        for (int64_t e = g->indptr[i]; e < g->indptr[i + 1]; e++) {
            int j = g->indices[e];
            double D = 0.0;
            for (int c = 0; c < dim; c++) D += (y[i * dim + c] - y[j * dim + c]) * (y[i * dim + c] - y[j * dim + c]);
            double phi = 1.0 / (1.0 + a * pow(D, b));
            A += g->w[e] * phi * D;
            B += g->w[e] * phi;
        }
        /* A row without edges would give 0 / 0. It is left out here and in the second pass, and N
           counts only the rows that remain, 3 for the line graph. */
        if (g->indptr[i + 1] > g->indptr[i]) {
            r[i] = log(EPS + A / B);
            sum_r += r[i];
            sum_R += R[i];
            N++;
        }
    }
    double rm = sum_r / N, Rm = sum_R / N, vr = 0.0, vR = 0.0, cv = 0.0;
    for (int i = 0; i < g->n; i++) {
        if (g->indptr[i + 1] == g->indptr[i]) continue;
        vr += (r[i] - rm) * (r[i] - rm);
        vR += (R[i] - Rm) * (R[i] - Rm);
        cv += (r[i] - rm) * (R[i] - Rm);
    }
    /* The shift is added to the variance of r alone, which keeps the loss finite when all radii
       agree. The variance of R has no such term, so R must not be constant here. */
    return -lam_k * (cv / N) / sqrt((vr / N + shift) * (vR / N));
}

/* Checks one small graph from four sides: radii by hand, gradient against model_loss, the step
   rebuilt from the gradient, and constant R. The first two kernel calls pass a gradient buffer and
   so must leave y alone; the third passes none and moves it. */
static void test_line(void) {
    graph g = {4, line_indptr, line_indices, line_w};
    float y[4] = {0.0f, 1.0f, 3.0f, 7.0f};
    double radii[4], grad[4];
    /* a = b = 1: phi = 1 / (1 + D). Row 0: D = 1, phi = 1/2, A / B = 1.
     * Row 1: A = 1/2 + 2 (4/5) = 2.1, B = 1/2 + 2/5 = 0.9. Row 2: D = 4. */
    int rc = trovak_umap_density_step_f32(y, 4, 1, line_indptr, line_indices, line_w, line_R, 1.0, 1.0, 3.0, 0.1,
                                          0.5, radii, grad, 2);
    CHECK(rc == 0, "rc %d", rc);
    const double want[3] = {log(1.0 + EPS), log(2.1 / 0.9 + EPS), log(4.0 + EPS)};
    for (int i = 0; i < 3; i++)
        CHECK(fabs(radii[i] - want[i]) <= 1e-15 * fabs(want[i]) + 1e-16, "r[%d] %.17g, want %.17g", i, radii[i],
              want[i]);
    CHECK(isnan(radii[3]) && grad[3] == 0.0, "the row without edges");
    CHECK(y[0] == 0.0f && y[1] == 1.0f && y[2] == 3.0f, "a gradient call moved the embedding");
    /* Finite differences of the written-out loss. */
    const double h = 1e-6;
    /* Doubles, because floats near 3 lie 2.4e-7 apart and would round a shift of 1e-6 by up to a
       tenth of itself. */
    double yd[4] = {0.0, 1.0, 3.0, 7.0}, gmax = 0.0;
    /* Coordinate 3 is skipped: its row has no edges, so the loss does not depend on it, and its
       gradient was checked to be 0 above. */
    for (int i = 0; i < 3; i++) {
        double keep = yd[i];
        yd[i] = keep + h;
        double up = model_loss(&g, yd, 1, line_R, 1.0, 1.0, 3.0, 0.1);
        yd[i] = keep - h;
        double down = model_loss(&g, yd, 1, line_R, 1.0, 1.0, 3.0, 0.1);
        yd[i] = keep;
        /* A difference taken on both sides has an error that shrinks with h squared; a one-sided
           one would err in the order of h, 1e-6, too coarse for the 1e-7 tolerance. */
        double fd = (up - down) / (2 * h);
        CHECK(fabs(grad[i] - fd) <= 1e-7 * (1.0 + fabs(fd)), "grad[%d] %.17g, differences %.17g", i, grad[i], fd);
        gmax = fmax(gmax, fabs(grad[i]));
    }
    /* Without this, a gradient near 0 everywhere would pass the comparison through its absolute
       tolerance alone. */
    CHECK(gmax > 0.1, "the gradient is not trivial: %g", gmax);
    /* A translation moves no radius: the gradient sums to 0. */
    CHECK(fabs(grad[0] + grad[1] + grad[2]) <= 1e-14 * gmax, "sum %g", grad[0] + grad[1] + grad[2]);

    /* The step: lam_k large enough that some coordinates hit the clip. */
    double big[4];
    /* The gradient comes back unclipped and y stays in place, so the step below starts from the
       same points. */
    rc = trovak_umap_density_step_f32(y, 4, 1, line_indptr, line_indices, line_w, line_R, 1.0, 1.0, 300.0, 0.1,
                                      0.5, NULL, big, 1);
    CHECK(rc == 0);
    int clipped = 0;
    float want_y[4];
    for (int i = 0; i < 4; i++) {
        /* Each coordinate is clipped on its own to -4..4. With alpha 0.25, a gradient of 10
           becomes 4 and moves the point by -1. */
        double c = big[i] > 4.0 ? 4.0 : big[i] < -4.0 ? -4.0 : big[i];
        clipped += c != big[i];
        /* Computed in double and rounded to float once, at the end; the byte comparison below
           depends on that order. */
        want_y[i] = (float)((double)y[i] - 0.25 * c);
    }
    CHECK(clipped > 0, "no coordinate reached the clip");
    rc = trovak_umap_density_step_f32(y, 4, 1, line_indptr, line_indices, line_w, line_R, 1.0, 1.0, 300.0, 0.1,
                                      0.25, NULL, NULL, 3);
    CHECK(rc == 0 && memcmp(y, want_y, sizeof y) == 0, "the step is not -alpha clip(grad)");

    /* Constant R: no correlation to follow, no move, a zero gradient. */
    const double flat[4] = {1.0, 1.0, 1.0, 1.0};
    float z[4] = {0.0f, 1.0f, 3.0f, 7.0f};
    /* The variance of R is 0 here, so the correlation would be 0 / 0; the call must still return 0
       and leave z exactly as it was. */
    rc = trovak_umap_density_step_f32(z, 4, 1, line_indptr, line_indices, line_w, flat, 1.0, 1.0, 3.0, 0.1, 0.5,
                                      NULL, NULL, 1);
    CHECK(rc == 0 && z[0] == 0.0f && z[1] == 1.0f && z[2] == 3.0f && z[3] == 7.0f, "constant R moved");
}

/* A random symmetric graph of n rows, k edges drawn per row. */
static graph random_graph(int n, int k, uint32_t seed) {
    /* Sized for the worst case, where every one of the n * k draws is kept. */
    int32_t *pairs = malloc(sizeof(int32_t) * 2 * (size_t)n * k);
    int64_t m = 0;
    for (int i = 0; i < n; i++)
        for (int t = 0; t < k; t++) {
            int j = (int)(check_lcg(&seed) % (uint32_t)n);
            if (j == i) continue;
            int dup = 0;
            /* Pairs are stored with the smaller end first, so draws of (5, 2) and (2, 5) both look
               for 2, 5. The scan over all pairs so far is quadratic, bearable for the 10000 draws
               used here. */
            for (int64_t q = 0; q < m; q++)
                if (pairs[2 * q] == (i < j ? i : j) && pairs[2 * q + 1] == (i < j ? j : i)) dup = 1;
            if (dup) continue;
            pairs[2 * m] = i < j ? i : j;
            pairs[2 * m + 1] = i < j ? j : i;
            m++;
        }
    /* calloc, since the degrees are counted up from 0 in indptr; 2 * m entries, since each pair
       goes into both rows. */
    graph g = {n, calloc((size_t)n + 1, sizeof(int64_t)), malloc(sizeof(int32_t) * 2 * (size_t)m),
               malloc(sizeof(double) * 2 * (size_t)m)};
    /* Degrees are counted one place up, so that the running sum turns them into row starts:
       degrees 1, 2, 1 stand as 0, 1, 2, 1 and become 0, 1, 3, 4. */
    for (int64_t q = 0; q < m; q++) {
        g.indptr[pairs[2 * q] + 1]++;
        g.indptr[pairs[2 * q + 1] + 1]++;
    }
    for (int i = 0; i < n; i++) g.indptr[i + 1] += g.indptr[i];
    /* The next free entry of each row; a copy, because indptr itself must keep the starts. */
    int64_t *fill = malloc(sizeof(int64_t) * (size_t)n);
    memcpy(fill, g.indptr, sizeof(int64_t) * (size_t)n);
    for (int64_t q = 0; q < m; q++) {
        /* From 0.05 to 1.049, so never 0, and drawn once per pair so that both directions carry
           the same weight. */
        double w = 0.05 + (check_lcg(&seed) % 1000) / 1000.0;
        int u = pairs[2 * q], v = pairs[2 * q + 1];
        g.indices[fill[u]] = v;
        g.w[fill[u]++] = w;
        g.indices[fill[v]] = u;
        g.w[fill[v]++] = w;
    }
    free(fill);
    free(pairs);
    return g;
}

/* y1 and r1 hold the result of one thread. The later runs start again from y0, because the step
   works in place, and those that succeed must reproduce these bytes. */
static void test_threads_and_faults(void) {
    const int n = 2500, dim = 3;  /* three blocks of rows */
    graph g = random_graph(n, 4, 7u);
    uint32_t seed = 11u;
    float *y0 = malloc(sizeof(float) * n * dim), *y = malloc(sizeof(float) * n * dim);
    float *y1 = malloc(sizeof(float) * n * dim);
    double *R = malloc(sizeof(double) * n), *r1 = malloc(sizeof(double) * n), *r = malloc(sizeof(double) * n);
    for (int i = 0; i < n * dim; i++) y0[i] = (float)((check_lcg(&seed) % 20000) / 1000.0 - 10.0);
    for (int i = 0; i < n; i++) R[i] = (check_lcg(&seed) % 3000) / 1000.0;
    memcpy(y1, y0, sizeof(float) * n * dim);
    int rc = trovak_umap_density_step_f32(y1, n, dim, g.indptr, g.indices, g.w, R, 1.577, 0.895, 500.0, 0.1, 0.5,
                                          r1, NULL, 1);
    CHECK(rc == 0 && memcmp(y1, y0, sizeof(float) * n * dim) != 0, "one thread: rc %d or no move", rc);
    /* 7 is more than the three blocks of rows; 0 must be accepted as well and give the same bytes. */
    const int threads[] = {2, 3, 7, 0};
    for (int t = 0; t < 4; t++) {
        memcpy(y, y0, sizeof(float) * n * dim);
        rc = trovak_umap_density_step_f32(y, n, dim, g.indptr, g.indices, g.w, R, 1.577, 0.895, 500.0, 0.1, 0.5, r,
                                          NULL, threads[t]);
        CHECK(rc == 0 && memcmp(y, y1, sizeof(float) * n * dim) == 0 && memcmp(r, r1, sizeof(double) * n) == 0,
              "%d threads: other bytes", threads[t]);
    }
    /* The portable path: the same operations without FMA instructions. */
    memcpy(y, y0, sizeof(float) * n * dim);
    setenv("OSTREL_SIMD", "portable", 1);
    rc = trovak_umap_density_step_f32(y, n, dim, g.indptr, g.indices, g.w, R, 1.577, 0.895, 500.0, 0.1, 0.5, r, NULL,
                                      2);
    unsetenv("OSTREL_SIMD");
    CHECK(rc == 0 && memcmp(y, y1, sizeof(float) * n * dim) == 0 && memcmp(r, r1, sizeof(double) * n) == 0,
          "portable path: other bytes");
    /* Scratch that cannot be had: -2, nothing written, nothing kept. */
    for (long at = 1; at <= 4; at++) {
        memcpy(y, y0, sizeof(float) * n * dim);
        /* r still holds the right radii of the run before, so a stray write would go unnoticed
           without this marker. */
        for (int i = 0; i < n; i++) r[i] = -7.0;
        /* Starts the count again, so that `at` numbers the kernel's own mallocs and not those of
           the setup. The kernel must make at least four with two threads, or a planned fault would
           never strike and rc would not be -2. */
        shim_reset();
        shim_fail_malloc_at(at);
        rc = trovak_umap_density_step_f32(y, n, dim, g.indptr, g.indices, g.w, R, 1.577, 0.895, 500.0, 0.1, 0.5, r,
                                          NULL, 2);
        /* Read before the reset, which zeroes the counter along with the plan. */
        long live = shim_live_blocks();
        shim_reset();
        CHECK(rc == -2 && memcmp(y, y0, sizeof(float) * n * dim) == 0 && r[0] == -7.0 && r[n - 1] == -7.0,
              "malloc %ld failing: rc %d or written", at, rc);
        CHECK(live == 0, "malloc %ld failing: leak", at);
    }
    /* Threads that cannot start: the others do their tasks, same bytes. */
    memcpy(y, y0, sizeof(float) * n * dim);
    shim_reset();
    /* From the first start on, so no worker ever runs and the calling thread must do the whole
       step. */
    shim_fail_threads_from(1);
    rc = trovak_umap_density_step_f32(y, n, dim, g.indptr, g.indices, g.w, R, 1.577, 0.895, 500.0, 0.1, 0.5, NULL,
                                      NULL, 4);
    long live = shim_live_blocks();
    shim_reset();
    CHECK(rc == 0 && memcmp(y, y1, sizeof(float) * n * dim) == 0, "thread start failing: other bytes");
    CHECK(live == 0, "thread start failing: leak");
    free(y0), free(y), free(y1), free(R), free(r1), free(r);
    free(g.indptr), free(g.indices), free(g.w);
}

/* Every case differs from a valid call in one argument, so the -1 can only come from that one. To
   add a case, keep the other arguments valid. */
static void test_refusals(void) {
    /* The second falls from 2 to 1 between rows, the third from 4 to -1 at the very end, so the
       check has to cover each neighbouring pair. */
    int64_t bad_start[] = {1, 1, 3, 4, 4}, bad_order[] = {0, 2, 1, 4, 4}, bad_end[] = {0, 1, 3, 4, -1};
    /* The bad value is in the last entry, so a scan that stops early misses it; 4 is the first
       index outside rows 0 to 3. */
    int32_t low[] = {1, 0, 2, -1}, high[] = {1, 0, 2, 4};
    struct {
        const char *what;
        /* A flag instead of a pointer, as y is set up afresh for each case inside the loop. */
        int use_y, n, dim;
        const int64_t *indptr;
        const int32_t *indices;
        const double *w, *R;
    } cases[] = {
        {"null embedding", 0, 4, 1, line_indptr, line_indices, line_w, line_R},
        {"null indptr", 1, 4, 1, NULL, line_indices, line_w, line_R},
        {"null indices", 1, 4, 1, line_indptr, NULL, line_w, line_R},
        {"null weights", 1, 4, 1, line_indptr, line_indices, NULL, line_R},
        {"null radii of the data", 1, 4, 1, line_indptr, line_indices, line_w, NULL},
        {"no rows", 1, 0, 1, line_indptr, line_indices, line_w, line_R},
        {"no columns", 1, 4, 0, line_indptr, line_indices, line_w, line_R},
        {"indptr not from 0", 1, 4, 1, bad_start, line_indices, line_w, line_R},
        {"indptr decreasing", 1, 4, 1, bad_order, line_indices, line_w, line_R},
        {"indptr ending below its start", 1, 4, 1, bad_end, line_indices, line_w, line_R},
        {"an index below 0", 1, 4, 1, line_indptr, low, line_w, line_R},
        {"an index past the rows", 1, 4, 1, line_indptr, high, line_w, line_R},
    };
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        float y[4] = {0.0f, 1.0f, 3.0f, 7.0f};
        /* -7 marks both outputs, so anything written before the refusal shows. */
        double radii[4] = {-7.0, -7.0, -7.0, -7.0}, grad[4] = {-7.0, -7.0, -7.0, -7.0};
        int rc = trovak_umap_density_step_f32(cases[c].use_y ? y : NULL, cases[c].n, cases[c].dim, cases[c].indptr,
                                              cases[c].indices, cases[c].w, cases[c].R, 1.0, 1.0, 3.0, 0.1, 0.5,
                                              radii, grad, 2);
        int untouched = y[0] == 0.0f && y[1] == 1.0f && y[2] == 3.0f && y[3] == 7.0f;
        for (int i = 0; i < 4; i++) untouched &= radii[i] == -7.0 && grad[i] == -7.0;
        CHECK(rc == -1 && untouched, "%s: rc %d, untouched %d", cases[c].what, rc, untouched);
    }
}

/* The tests may run in any order: no fault is planned at the start, and test_threads_and_faults
   leaves the shim reset. */
int main(void) {
    test_line();
    test_threads_and_faults();
    test_refusals();
    return check_summary("test_density");
}
