/* New points into a fitted embedding, from plain C: the query search against
 * brute force, the fixed-reference layout against a plain model of its rule,
 * both independent of threads and of the other queries, and both under
 * allocation and thread-start faults. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "fault_shim.h"
#include "ostrel_kernels.h"
#include "layout/umap_layout_internal.h"

/* Builds a small seeded data set once, runs each library call on it and compares the outputs,
   mostly byte for byte, with a slow reference. The cases, the outputs and the references live in
   static arrays, so the order of calls in main matters: the graph must exist before any query, and
   the brute-force test stores the search result that the independence and fault tests compare
   with. The own-entries test overwrites that reference, so it runs after them. The layout half
   works the same way: the case is made first, then the plain model's result is stored, then the
   fault test reuses it. */
enum { N = 800, D = 8, KG = 10, M = 120, K = 12, CLUSTERS = 6 };
static float X[N * D], Q[M * D];
static int64_t indptr[N + 1];
static int32_t indices[2 * N * KG];
static int32_t all_rows[N], few_rows[40];

/* Row number i / D picks the cluster, so rows 0, 6, 12 and so on share one centre. For i = 57 the
   row is 7, its cluster 1, and 4.0 is added to all eight coordinates. X and Q use the same centres
   with different seeds, so queries fall among the fitted rows without copying them. */
static void fill_rows(float *x, int n, uint32_t seed) {
    for (int i = 0; i < n * D; i++)
        x[i] = (float)check_lcg(&seed) / 16777216.0f + (float)((i / D) % CLUSTERS) * 4.0f;
}

/* kNN of the fitted rows with the library's own search, then every edge in
 * both directions as CSR (repeats kept: the search must cope with them). */
static void build_graph(void) {
    /* Builds the CSR in two passes over the same edge list: the first counts degrees to fix the
       offsets, the second drops each edge into its two rows. */
    int32_t *ki = malloc(sizeof(int32_t) * N * KG);
    float *kd = malloc(sizeof(float) * N * KG);
    CHECK(trovak_knn_descent_f32(N, D, KG, X, 4, 5, 20, 7, ki, kd, 2) == 0, "fitted kNN");
    int deg[N] = {0};
    /* Each edge counts once for its source and once for its target, so the degrees add up to 2 * N
       * KG, exactly the size of indices. */
    for (int i = 0; i < N * KG; i++) deg[i / KG]++, deg[ki[i]]++;
    indptr[0] = 0;
    for (int i = 0; i < N; i++) indptr[i + 1] = indptr[i] + deg[i];
    /* One write cursor per row, starting at the row's offset. If row 0 has degree 13, row 1's
       cursor starts at 13. The cursors are a copy because the fill advances them while indptr must
       keep the offsets. */
    int64_t fill[N];
    for (int i = 0; i < N; i++) fill[i] = indptr[i];
    for (int i = 0; i < N * KG; i++) {
        indices[fill[i / KG]++] = ki[i];
        indices[fill[ki[i]]++] = i / KG;
    }
    free(ki);
    free(kd);
}

/* Sums in coordinate order in single precision. The distances are later compared with memcmp, so
   another order or a wider accumulator could change the last bit and fail the test. */
static float plain_sqd(const float *a, const float *b) {
    float s = 0.0f;
    for (int t = 0; t < D; t++) {
        float e = a[t] - b[t];
        s = s + e * e;
    }
    return s;
}

/* Exact neighbours of query q, ascending, ties by index. */
static void brute(int q, int32_t *bi, float *bd) {
    /* Starting from infinity lets the first K rows enter without a special case. */
    for (int j = 0; j < K; j++) bi[j] = -1, bd[j] = INFINITY;
    for (int r = 0; r < N; r++) {
        const float dv = plain_sqd(Q + q * D, X + r * D);
        /* The strict comparison gives ties to the lower index: rows come in ascending order, and a
           later row at an equal distance does not displace an earlier one. */
        if (!(dv < bd[K - 1])) continue;
        int j = K - 1;
        /* Insertion from the back: larger distances shift one slot right and the last one drops
           out. With distances 1, 3, 5 in front and dv = 2, the 5 and the 3 move up and the new row
           lands in slot 1. */
        for (; j > 0 && dv < bd[j - 1]; j--) bi[j] = bi[j - 1], bd[j] = bd[j - 1];
        bi[j] = r, bd[j] = dv;
    }
}

static int32_t idx[M * K], ref_idx[M * K];
static float dist[M * K], ref_dist[M * K];

/* Fixes everything but the entries, the batch and the thread count, and writes into the shared idx
   and dist. A batch smaller than M leaves the rows past it as they were. */
static int query(const int32_t *entries, int n_entries, int n_queries, const float *q, int n_threads) {
    return trovak_knn_query_f32(N, D, X, indptr, indices, entries, n_entries, n_queries, q, K, 0.2f, idx,
                                dist, n_threads);
}

/* -77 is neither a row index nor the -1 of an empty slot, and no squared distance is negative, so
   one written slot is enough for untouched() to notice. */
static void poison(void) {
    for (int i = 0; i < M * K; i++) idx[i] = -77, dist[i] = -77.0f;
}

static int untouched(void) {
    for (int i = 0; i < M * K; i++)
        if (idx[i] != -77 || dist[i] != -77.0f) return 0;
    return 1;
}

/* Besides checking the search, this leaves the result from the few entries in ref_idx and
   ref_dist. The later tests compare with that approximate result, not with brute force, since they
   ask whether the search repeats itself and not whether it is exact. */
static void test_query_against_brute_force(void) {
    int32_t bi[K];
    float bd[K];
    /* Starting from every row, every row is offered: the result is exact. */
    CHECK(query(all_rows, N, M, Q, 3) == 0, "query from every row");
    int exact = 1;
    for (int q = 0; q < M; q++) {
        brute(q, bi, bd);
        /* Distances are compared by their bytes as well, so the search must reproduce plain_sqd to
           the last bit. */
        exact &= memcmp(bi, idx + q * K, sizeof bi) == 0 && memcmp(bd, dist + q * K, sizeof bd) == 0;
    }
    CHECK(exact, "search from every row differs from brute force");

    /* From a few rows, over the graph: recall against brute force. */
    CHECK(query(few_rows, 40, M, Q, 3) == 0, "query from a few rows");
    long found = 0;
    for (int q = 0; q < M; q++) {
        brute(q, bi, bd);
        /* Counts shared members whatever their position, so two neighbours in swapped order still
           count as found. */
        for (int j = 0; j < K; j++)
            for (int l = 0; l < K; l++) found += idx[q * K + j] == bi[l];
        for (int j = 1; j < K; j++)
            CHECK(dist[q * K + j - 1] <= dist[q * K + j], "row %d not ascending", q);
    }
    /* Of the 120 * 12 = 1440 true neighbours at least 1368 must be found. */
    CHECK(found >= (long)(0.95 * M * K), "recall %.3f", (double)found / (M * K));
    memcpy(ref_idx, idx, sizeof idx);
    memcpy(ref_dist, dist, sizeof dist);
}

/* A query's row depends on that query alone: any thread count, any batch. */
static void test_query_independence(void) {
    /* Runs 1, 4 and 7 threads. The outputs are poisoned each time, so a run that wrote nothing
       cannot pass on the previous run's values. */
    for (int threads = 1; threads <= 7; threads += 3) {
        poison();
        CHECK(query(few_rows, 40, M, Q, threads) == 0, "%d threads", threads);
        CHECK(memcmp(idx, ref_idx, sizeof idx) == 0 && memcmp(dist, ref_dist, sizeof dist) == 0,
              "%d threads: result differs", threads);
    }
    float rev[M * D];
    /* Query q of the reversed batch is query M - 1 - q of the original, so result row 0 must equal
       reference row 119. */
    for (int q = 0; q < M; q++) memcpy(rev + q * D, Q + (M - 1 - q) * D, sizeof(float) * D);
    CHECK(query(few_rows, 40, M, rev, 2) == 0, "reversed batch");
    int same = 1;
    for (int q = 0; q < M; q++)
        same &= memcmp(idx + q * K, ref_idx + (M - 1 - q) * K, sizeof(int32_t) * K) == 0;
    CHECK(same, "reversed batch: rows differ");
    /* Query 5 alone, with more threads than queries. Only the first K slots are written, and they
       are compared with row 5 of the reference. */
    CHECK(query(few_rows, 40, 1, Q + 5 * D, 2) == 0, "one query");
    CHECK(memcmp(idx, ref_idx + 5 * K, sizeof(int32_t) * K) == 0, "a query alone differs from its batch row");
}

/* A graph with no edges reaches only the entries: the rest stays (-1, 1e30f). */
static void test_query_unreached_rows(void) {
    /* Static storage is zeroed, so each row's range runs from 0 to 0 and has no neighbours. The
       indices array is still passed but no range points into it. */
    static int64_t empty_ptr[N + 1];
    int32_t e[3] = {4, 9, 2};
    poison();
    CHECK(trovak_knn_query_f32(N, D, X, empty_ptr, indices, e, 3, 1, Q, K, 0.2f, idx, dist, 1) == 0,
          "edgeless graph");
    /* Three entries fill slots 0 to 2, so slot 3 is the first empty one and slot K - 1 the last. */
    CHECK(idx[2] >= 0 && idx[3] == -1 && dist[3] == 1e30f && idx[K - 1] == -1, "unreached slots");
}

/* Each query's own entries are searched besides the shared ones, and only
 * for that query: over an edgeless graph, own entries holding a query's
 * exact neighbours (padded with -1) give exactly them, in any batch order. */
static void test_query_own_entries(void) {
    static int64_t empty_ptr[N + 1];
    enum { W = K + 3 };
    static int32_t own[M * W], own_rev[M * W];
    static float rev[M * D];
    int32_t bi[K];
    float bd[K];
    const int32_t shared[1] = {0};
    for (int q = 0; q < M; q++) {
        brute(q, bi, bd);
        /* The K neighbours go in farthest first, so an ascending result shows that the search
           sorted them and did not copy the list. The remaining three slots hold the -1 padding. */
        for (int j = 0; j < W; j++) own[q * W + j] = j < K ? bi[K - 1 - j] : -1;
        /* ref_idx holds the exact neighbours only until the check below has read them. After that
           it takes the search's own result, as the reference for the reversed batch. */
        memcpy(ref_idx + q * K, bi, sizeof bi);
    }
    poison();
    CHECK(trovak_knn_query_entries_f32(N, D, X, empty_ptr, indices, shared, 1, own, W, M, Q, K, 0.2f, idx,
                                       dist, 3) == 0, "own entries");
    /* Row 0, the shared entry, may be nearer than a query's K-th. */
    int exact = 1;
    for (int q = 0; q < M; q++) {
        /* The distance to the exact K-th neighbour bounds the whole row. With no edges to follow,
           a query whose own entries were skipped would have only row 0 and leave empty slots,
           which the idx >= 0 test catches. */
        const float kth = plain_sqd(Q + q * D, X + ref_idx[q * K + K - 1] * D);
        for (int j = 0; j < K; j++) exact &= dist[q * K + j] <= kth && idx[q * K + j] >= 0;
    }
    CHECK(exact, "own entries not searched");
    memcpy(ref_dist, dist, sizeof dist);
    memcpy(ref_idx, idx, sizeof idx);
    for (int q = 0; q < M; q++) {
        memcpy(rev + q * D, Q + (M - 1 - q) * D, sizeof(float) * D);
        /* The own lists must be reversed along with the queries. Otherwise each query would start
           from another query's neighbours and the rows would differ for that reason alone. */
        memcpy(own_rev + q * W, own + (M - 1 - q) * W, sizeof(int32_t) * W);
    }
    CHECK(trovak_knn_query_entries_f32(N, D, X, empty_ptr, indices, shared, 1, own_rev, W, M, rev, K, 0.2f, idx,
                                       dist, 2) == 0, "reversed batch");
    int same = 1;
    for (int q = 0; q < M; q++)
        same &= memcmp(idx + q * K, ref_idx + (M - 1 - q) * K, sizeof(int32_t) * K) == 0;
    CHECK(same, "own entries leak into other queries");
    /* A null own list is the plain search. */
    CHECK(trovak_knn_query_entries_f32(N, D, X, indptr, indices, few_rows, 40, NULL, 0, M, Q, K, 0.2f, idx,
                                       dist, 2) == 0, "null own entries");
    int32_t plain_idx[M * K];
    /* The next query call overwrites idx, so this result is set aside first. */
    memcpy(plain_idx, idx, sizeof idx);
    CHECK(query(few_rows, 40, M, Q, 2) == 0 && memcmp(plain_idx, idx, sizeof idx) == 0,
          "null own entries differ from the plain search");
    /* N is the first index past the last row. Slot 5 belongs to query 0 and lies among its real
       entries, not in the padding. */
    own[5] = N;
    poison();
    CHECK(trovak_knn_query_entries_f32(N, D, X, indptr, indices, few_rows, 40, own, W, M, Q, K, 0.2f, idx, dist,
                                       2) == -1, "own entry out of range accepted");
    /* -1 is the only negative value allowed, as padding; -2 is the nearest one that must be
       refused. */
    own[5] = -2;
    CHECK(trovak_knn_query_entries_f32(N, D, X, indptr, indices, few_rows, 40, own, W, M, Q, K, 0.2f, idx, dist,
                                       2) == -1, "own entry below -1 accepted");
    /* A valid entry again, so that the width of 0 is the only thing wrong with the next call. */
    own[5] = 0;
    CHECK(trovak_knn_query_entries_f32(N, D, X, indptr, indices, few_rows, 40, own, 0, M, Q, K, 0.2f, idx, dist,
                                       2) == -1, "own entries of width 0 accepted");
    CHECK(untouched(), "a refused call wrote its outputs");
}

/* Each call breaks one argument and keeps the others valid, so a -1 can only come from the check
   being tested. One poison() covers them all, since none may write. */
static void test_query_refusals(void) {
    static int64_t bad_ptr[N + 1];
    int32_t bad_entry[1] = {N};
    memcpy(bad_ptr, indptr, sizeof indptr);
    /* Makes row 4's range end one before it starts, a length of -1. */
    bad_ptr[5] = bad_ptr[4] - 1;
    const int saved = indices[7];
    poison();
    /* idx and dist have room for only K per query, so this call must be refused before any output
       is written. */
    CHECK(trovak_knn_query_f32(N, D, X, indptr, indices, all_rows, N, M, Q, N + 1, 0.2f, idx, dist, 2) == -1,
          "k > n accepted");
    CHECK(trovak_knn_query_f32(N, D, X, indptr, indices, all_rows, 0, M, Q, K, 0.2f, idx, dist, 2) == -1,
          "no entries accepted");
    /* NaN makes every ordered comparison false, so a plain test for a negative epsilon would let
       it through. */
    CHECK(trovak_knn_query_f32(N, D, X, indptr, indices, all_rows, N, M, Q, K, NAN, idx, dist, 2) == -1,
          "NaN epsilon accepted");
    CHECK(trovak_knn_query_f32(N, D, X, indptr, indices, bad_entry, 1, M, Q, K, 0.2f, idx, dist, 2) == -1,
          "entry out of range accepted");
    CHECK(trovak_knn_query_f32(N, D, X, bad_ptr, indices, all_rows, N, M, Q, K, 0.2f, idx, dist, 2) == -1,
          "decreasing offsets accepted");
    indices[7] = N;
    CHECK(trovak_knn_query_f32(N, D, X, indptr, indices, all_rows, N, M, Q, K, 0.2f, idx, dist, 2) == -1,
          "index out of range accepted");
    /* The graph is shared with the tests that follow, so the valid index has to go back. */
    indices[7] = saved;
    CHECK(untouched(), "a refused call wrote its outputs");
}

/* Every allocation point for several thread plans: -2 with nothing written,
 * or the reference; thread starts failing change nothing. Nothing leaks. */
static void test_query_faults(void) {
    static const int thread_counts[] = {1, 2, 5};
    for (size_t t = 0; t < sizeof thread_counts / sizeof thread_counts[0]; t++) {
        /* Fails the first allocation, then the second, and so on, until a run ends with no
           failure, which means it made fewer than at allocations. With four allocations, at = 5 is
           the clean run that ends the loop. */
        for (long at = 1;; at++) {
            poison();
            shim_reset();
            shim_fail_malloc_at(at);
            const int rc = query(few_rows, 40, M, Q, thread_counts[t]);
            /* Checked on the failing and the clean runs alike, before either branch, so an error
               path that forgets a block is caught too. */
            CHECK(shim_live_blocks() == 0, "%d threads, malloc %ld failing: leak", thread_counts[t], at);
            if (shim_malloc_failures() == 0) {
                CHECK(rc == 0 && memcmp(idx, ref_idx, sizeof idx) == 0, "unfaulted run differs");
                /* Guards the test itself: if the shim did not intercept the library's allocations,
                   the first run would look clean and the loop would prove nothing. */
                CHECK(at > 2, "only %ld allocation points", at - 1);
                break;
            }
            CHECK(rc == -2 && untouched(), "%d threads, malloc %ld failing: status %d or outputs written",
                  thread_counts[t], at, rc);
        }
        /* Moves the first failing thread start from 1 up to the thread count. Work meant for a
           missing thread must still be done, so the status stays 0 and the result stays the
           reference. */
        for (long from = 1; from <= thread_counts[t]; from++) {
            poison();
            shim_reset();
            shim_fail_threads_from(from);
            CHECK(query(few_rows, 40, M, Q, thread_counts[t]) == 0, "thread start failing");
            CHECK(memcmp(idx, ref_idx, sizeof idx) == 0, "%d threads failing from %ld: result differs",
                  thread_counts[t], from);
            CHECK(shim_live_blocks() == 0, "thread start failing: leak");
        }
    }
}

/* The start trees: the same for any thread count, each a permutation split
 * into leaves; a fitted row walks down to the leaf that holds it, so with the
 * forest alone (no edges, one far shared entry) it finds itself. Malformed
 * trees are refused; failing allocations give -2 and leak nothing. */
enum { TREES = 3, LEAF = 16, CAP = N - 1 };
/* Each tree has a fixed slot sized for the worst case: with N rows and no empty leaf a binary tree
   has at most N leaves and so N - 1 inner nodes, which is CAP. Children and leaf bounds take two
   values per node or leaf, and fcounts holds a pair per tree, its nodes and then its leaves. */
static int32_t fa[TREES * CAP], fb[TREES * CAP], fch[2 * TREES * CAP], fbounds[2 * TREES * N], frows[TREES * N];
static float foff[TREES * CAP];
static int64_t fcounts[2 * TREES];

/* Clears the node, leaf and row arrays first, so that the unused tail of each slot is equal
   between runs and whole arrays can be compared with memcmp. */
static int build_forest(int n_threads) {
    memset(fa, 0, sizeof fa), memset(fb, 0, sizeof fb), memset(fch, 0, sizeof fch);
    memset(fbounds, 0, sizeof fbounds), memset(frows, 0, sizeof frows), memset(foff, 0, sizeof foff);
    return trovak_knn_forest_build_f32(N, D, X, TREES, LEAF, 11, fa, fb, foff, fch, fbounds, frows, fcounts,
                                       n_threads);
}

static void test_forest(void) {
    static int32_t a1[TREES * CAP], rows1[TREES * N], ch1[2 * TREES * CAP];
    static int32_t ga[TREES * CAP], gb[TREES * CAP], gch[2 * TREES * CAP], gbounds[2 * TREES * N];
    static float goff[TREES * CAP];
    static int64_t empty_ptr[N + 1];
    int64_t counts1[2 * TREES], nodes[TREES + 1] = {0}, leaves[TREES + 1] = {0};
    CHECK(build_forest(1) == 0, "forest on one thread");
    /* The one-thread forest is kept as the reference for the three-thread build here and for the
       fault loops at the end. */
    memcpy(a1, fa, sizeof fa), memcpy(rows1, frows, sizeof frows), memcpy(ch1, fch, sizeof fch);
    memcpy(counts1, fcounts, sizeof fcounts);
    CHECK(build_forest(3) == 0, "forest on three threads");
    CHECK(memcmp(a1, fa, sizeof fa) == 0 && memcmp(rows1, frows, sizeof frows) == 0 &&
              memcmp(ch1, fch, sizeof fch) == 0 && memcmp(counts1, fcounts, sizeof fcounts) == 0,
          "forest depends on the thread count");
    /* Packed as the search takes it: tree after tree. */
    for (int t = 0; t < TREES; t++) {
        int seen[N] = {0}, perm = 1;
        /* The range tests come first and short-circuit, so a bad row number does not index seen. N
           values in range without a repeat fill all N places, which makes them a permutation. */
        for (int i = 0; i < N; i++) perm &= frows[t * N + i] >= 0 && frows[t * N + i] < N && !seen[frows[t * N + i]]++;
        CHECK(perm, "tree %d: rows not a permutation", t);
        /* Leaves of at most 16 rows need at least 800 / 16 = 50 leaves. A tree whose inner nodes
           all have two children has one more leaf than nodes, hence at least 49 nodes. */
        CHECK(fcounts[2 * t] >= N / LEAF - 1 && fcounts[2 * t + 1] == fcounts[2 * t] + 1, "tree %d: %lld nodes, %lld leaves",
              t, (long long)fcounts[2 * t], (long long)fcounts[2 * t + 1]);
        /* Running totals give each tree's start in the packed arrays. If tree 0 had 60 nodes, tree
           1's nodes would start at 60 and its child pairs at 120. */
        nodes[t + 1] = nodes[t] + fcounts[2 * t];
        leaves[t + 1] = leaves[t] + fcounts[2 * t + 1];
        memcpy(ga + nodes[t], fa + t * CAP, sizeof(int32_t) * (size_t)fcounts[2 * t]);
        memcpy(gb + nodes[t], fb + t * CAP, sizeof(int32_t) * (size_t)fcounts[2 * t]);
        memcpy(goff + nodes[t], foff + t * CAP, sizeof(float) * (size_t)fcounts[2 * t]);
        memcpy(gch + 2 * nodes[t], fch + 2 * t * CAP, 2 * sizeof(int32_t) * (size_t)fcounts[2 * t]);
        memcpy(gbounds + 2 * leaves[t], fbounds + 2 * t * N, 2 * sizeof(int32_t) * (size_t)fcounts[2 * t + 1]);
    }
    /* The struct points at these arrays and copies nothing, so the edits to gch and frows below
       reach the search through the same f. The rows need no packing, as each tree already fills
       exactly N of them. */
    trovak_forest f = {TREES, nodes, ga, gb, goff, gch, leaves, gbounds, frows, N};
    static int32_t own_idx[N];
    static float own_dist[N];
    const int32_t far[1] = {0};
    /* The fitted rows are themselves the queries, with k = 1. With no edges and row 0 as the only
       shared entry, any other row can be found only through a tree's leaf. */
    CHECK(trovak_knn_query_forest_f32(N, D, X, empty_ptr, indices, far, 1, NULL, 0, &f, N, X, 1, 0.2f, own_idx,
                                      own_dist, 2) == 0, "forest search");
    int itself = 1;
    /* The distance must be exactly zero, since each coordinate is subtracted from itself. */
    for (int i = 0; i < N; i++) itself &= own_idx[i] == i && own_dist[i] == 0.0f;
    CHECK(itself, "a fitted row misses the leaf it was built into");
    const int32_t saved = gch[2 * nodes[1] + 1];
    gch[2 * nodes[1] + 1] = 0;  /* tree 1's root points back at itself */
    poison();
    CHECK(trovak_knn_query_forest_f32(N, D, X, indptr, indices, few_rows, 40, NULL, 0, &f, M, Q, K, 0.2f, idx,
                                      dist, 2) == -1 && untouched(), "a looping tree accepted");
    /* Undone before the next case, so that the bad row number is the only defect left. frows needs
       no such repair because build_forest fills it anew. */
    gch[2 * nodes[1] + 1] = saved;
    frows[5] = N;
    CHECK(trovak_knn_query_forest_f32(N, D, X, indptr, indices, few_rows, 40, NULL, 0, &f, M, Q, K, 0.2f, idx,
                                      dist, 2) == -1 && untouched(), "a tree row out of range accepted");
    CHECK(trovak_knn_forest_build_f32(N, D, X, TREES, 0, 11, fa, fb, foff, fch, fbounds, frows, fcounts, 2) == -1,
          "leaf size 0 accepted");
    /* The same walk over allocation points as for the search. Here a failed build is checked for
       its status and for leaks only, not for untouched outputs. */
    for (long at = 1;; at++) {
        shim_reset();
        shim_fail_malloc_at(at);
        const int rc = build_forest(2);
        CHECK(shim_live_blocks() == 0, "forest, malloc %ld failing: leak", at);
        if (shim_malloc_failures() == 0) {
            CHECK(rc == 0 && memcmp(rows1, frows, sizeof frows) == 0, "unfaulted forest differs");
            break;
        }
        CHECK(rc == -2, "forest, malloc %ld failing: status %d", at, rc);
    }
    /* Of the helper threads for a three-thread build, first all starts fail and then those from
       the second on. The trees must still equal the one-thread reference. */
    for (long from = 1; from <= 2; from++) {
        shim_reset();
        shim_fail_threads_from(from);
        CHECK(build_forest(3) == 0 && memcmp(rows1, frows, sizeof frows) == 0 && memcmp(ch1, fch, sizeof fch) == 0,
              "forest differs when threads fail to start from start %ld", from);
    }
    /* Clears the armed thread failure before the layout tests begin. */
    shim_reset();
}

/* ---------------------------------------------------------------- layout */

enum { NR = 150, NH = 40, DIM = 2, DEG = 6, NE = NH * DEG, EPOCHS = 12 };
static float ref_emb[NR * DIM], start[NH * DIM], model[NH * DIM], emb[NH * DIM];
static int32_t head[NE], tail[NE];
static float eps[NE];
static uint64_t keys[NH];
static const float A = 1.577f, B = 0.895f, GAMMA = 1.0f, ALPHA = 1.0f, NSR = 5.0f;
static const uint64_t SEED = 31;

/* Coordinates fall on a grid of 0.01 from -10 to 10: a remainder of 1234 gives 2.34. Edges come
   grouped by head in ascending order, six to a head, which the layout call requires. */
static void make_layout_case(void) {
    uint32_t s = 99;
    /* Epochs between two uses of an edge. 1.5 and 3.5 test periods that fall between whole epochs,
       and 0 marks an edge that is never used. */
    static const float periods[] = {1.0f, 1.5f, 2.0f, 3.5f, 0.0f};
    for (int i = 0; i < NR * DIM; i++) ref_emb[i] = (float)(check_lcg(&s) % 2001) / 100.0f - 10.0f;
    for (int i = 0; i < NH * DIM; i++) start[i] = (float)(check_lcg(&s) % 2001) / 100.0f - 10.0f;
    for (int i = 0; i < NE; i++) {
        head[i] = i / DEG;
        tail[i] = (int32_t)(check_lcg(&s) % NR);
        eps[i] = periods[check_lcg(&s) % 5];
    }
    /* Distinct keys that differ from the row numbers, so code that seeded its random stream from
       the row number instead of the key would give another layout. */
    for (int h = 0; h < NH; h++) keys[h] = 1000u + (uint64_t)h * 7u;
}

/* The rule written out plainly: epochs outer, edges in order, every update
 * applied at once; only heads move. */
static void plain_model(float *y) {
    /* The schedules are kept in double although eps is float, because the sums are compared with
       whole epoch numbers and rounding could move an update to another epoch. */
    double eons[NE], eonn[NE], epn[NE];
    int local[NE];
    for (int i = 0; i < NE; i++) {
        eons[i] = eps[i];
        epn[i] = (double)eps[i] / (double)NSR;
        eonn[i] = epn[i];
        /* The edge's position within its head, 0 to 5 here. It counts by looking at the previous
           edge, so it is right only while a head's edges are adjacent. */
        local[i] = (i > 0 && head[i] == head[i - 1]) ? local[i - 1] + 1 : 0;
    }
    for (int n = 0; n < EPOCHS; n++) {
        /* The rate falls linearly but one epoch late: epochs 0 and 1 both use 1.0, epoch 2 uses 1
           - 1/12, about 0.917, and the last one, 11, uses about 0.167. */
        const float alpha = n == 0 ? ALPHA : (1.0f - (float)(n - 1) / (float)EPOCHS) * ALPHA;
        for (int i = 0; i < NE; i++) {
            /* The first use waits a full period. With eps 1.5 the due times 1.5, 3.0 and 4.5 are
               reached at epochs 2, 3 and 5. */
            if (eps[i] <= 0.0f || eons[i] > (double)n) continue;
            float *cur = y + head[i] * DIM;
            const float *oth = ref_emb + tail[i] * DIM;
            /* The coefficient is computed once, before the coordinates move. Recomputing it inside
               the loop would let the first coordinate's step change the second's. */
            const float gc = trovak_umap_attractive_coeff(trovak_umap_rdist(cur, oth, DIM), A, B);
            for (int d = 0; d < DIM; d++) cur[d] = cur[d] + trovak_umap_clip(gc * (cur[d] - oth[d])) * alpha;
            eons[i] += eps[i];
            const int n_neg = trovak_umap_negative_count((double)n, eonn[i], epn[i]);
            if (n_neg <= 0) continue;
            uint32_t rng[3];
            /* The stream depends on the seed, the head's key, the edge's position in its head and
               the epoch. None of these depends on the thread or on the other heads, so the heads
               can be laid out in any order with equal results. */
            trovak_umap_seed_rng(SEED ^ trovak_umap_splitmix64(keys[head[i]]), local[i], n, rng);
            for (int p = 0; p < n_neg; p++) {
                /* Measured from cur after the pull above and after the earlier pushes, so the
                   order of updates is part of the rule. */
                const float *o2 = ref_emb + (trovak_umap_tau_rand(rng) % NR) * DIM;
                const float dd2 = trovak_umap_rdist(cur, o2, DIM);
                /* Skips a reference row at the same position, which gives no direction to push in,
                   and a NaN distance as well. The draw is still used up, so later draws do not
                   shift. */
                if (!(dd2 > 0.0f)) continue;
                const float gcn = trovak_umap_repulsive_coeff(dd2, A, B, GAMMA);
                if (!(gcn > 0.0f)) continue;
                for (int d = 0; d < DIM; d++) cur[d] = cur[d] + trovak_umap_clip(gcn * (cur[d] - o2[d])) * alpha;
            }
            /* Advances by the number of draws due, including those skipped above. */
            eonn[i] += (double)n_neg * epn[i];
        }
    }
}

/* The call moves emb in place, so each run must begin from a fresh copy of the start positions. */
static int place(int n_threads) {
    memcpy(emb, start, sizeof start);
    return trovak_umap_optimize_layout_transform_f32(emb, NH, ref_emb, NR, DIM, head, tail, NE, eps, keys,
                                                     EPOCHS, A, B, GAMMA, ALPHA, NSR, SEED, n_threads);
}

static void test_layout_against_model(void) {
    float ref_copy[NR * DIM];
    memcpy(ref_copy, ref_emb, sizeof ref_emb);
    memcpy(model, start, sizeof start);
    plain_model(model);
    /* If no edge were due, the comparison below would pass for a library call that does nothing. */
    CHECK(memcmp(model, start, sizeof start) != 0, "the model moved nothing");
    /* Runs 1, 5 and 9 threads. Equality is bitwise, so the library must do the same float
       operations in the same order for each head. */
    for (int threads = 1; threads <= 9; threads += 4) {
        shim_reset();
        CHECK(place(threads) == 0, "%d threads: status", threads);
        CHECK(memcmp(emb, model, sizeof emb) == 0, "%d threads: differs from the plain model", threads);
        CHECK(shim_live_blocks() == 0, "%d threads: leak", threads);
    }
    CHECK(memcmp(ref_copy, ref_emb, sizeof ref_emb) == 0, "the fixed rows moved");
}

static void test_layout_refusals_and_faults(void) {
    memcpy(emb, start, sizeof start);
    int32_t bad_head[NE], bad_tail[NE];
    memcpy(bad_head, head, sizeof head);
    memcpy(bad_tail, tail, sizeof tail);
    /* Edges 6 to 11 belong to head 1, so a 0 at edge 10 comes after larger heads. */
    bad_head[10] = 0; /* out of order */
    bad_tail[3] = NR;
    CHECK(trovak_umap_optimize_layout_transform_f32(emb, NH, ref_emb, NR, DIM, bad_head, tail, NE, eps, keys,
                                                    EPOCHS, A, B, GAMMA, ALPHA, NSR, SEED, 2) == -1,
          "heads out of order accepted");
    CHECK(trovak_umap_optimize_layout_transform_f32(emb, NH, ref_emb, NR, DIM, head, bad_tail, NE, eps, keys,
                                                    EPOCHS, A, B, GAMMA, ALPHA, NSR, SEED, 2) == -1,
          "tail out of range accepted");
    /* The rate divides each edge's period to give the spacing of its negative samples, so zero
       would give an infinite or NaN spacing. */
    CHECK(trovak_umap_optimize_layout_transform_f32(emb, NH, ref_emb, NR, DIM, head, tail, NE, eps, keys,
                                                    EPOCHS, A, B, GAMMA, ALPHA, 0.0f, SEED, 2) == -1,
          "negative_sample_rate 0 accepted");
    CHECK(memcmp(emb, start, sizeof start) == 0, "a refused call moved rows");

    for (int threads = 1; threads <= 3; threads += 2) {
        for (long at = 1;; at++) {
            shim_reset();
            shim_fail_malloc_at(at);
            const int rc = place(threads);
            CHECK(shim_live_blocks() == 0, "malloc %ld failing: leak", at);
            if (shim_malloc_failures() == 0) {
                CHECK(rc == 0 && memcmp(emb, model, sizeof emb) == 0, "unfaulted run differs");
                break;
            }
            /* emb is both input and output, so a failed call must leave the start positions as
               they were and not a half-moved layout. */
            CHECK(rc == -2 && memcmp(emb, start, sizeof start) == 0, "malloc %ld failing: status %d or moved",
                  at, rc);
        }
        for (long from = 1; from <= threads; from++) {
            shim_reset();
            shim_fail_threads_from(from);
            CHECK(place(threads) == 0 && memcmp(emb, model, sizeof emb) == 0, "thread start failing: differs");
            CHECK(shim_live_blocks() == 0, "thread start failing: leak");
        }
    }
}

int main(void) {
    fill_rows(X, N, 1);
    fill_rows(Q, M, 2);
    for (int i = 0; i < N; i++) all_rows[i] = i;
    /* The largest value is 39 * 19 = 741, below N, so the 40 entries are distinct and spread over
       the rows. */
    for (int i = 0; i < 40; i++) few_rows[i] = i * 19 % N;
    build_graph();
    test_query_against_brute_force();
    test_query_independence();
    test_query_unreached_rows();
    test_query_refusals();
    test_query_faults();
    test_query_own_entries();
    test_forest();
    make_layout_case();
    test_layout_against_model();
    test_layout_refusals_and_faults();
    return check_summary("test_transform");
}
