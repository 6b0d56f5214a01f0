/* The fuzzy-graph kernels from C: a hand-computed chain, and a hostile kNN table
 * run under the sanitizers with guard items past every output, checking that
 * the kernels allocate nothing and write only their own slots. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "fault_shim.h"
#include "ostrel_kernels.h"


/* Three points, each with itself in column 0 at distance 0; 0 and 1 are mutual
 * neighbours, 2 points at 0 one way. Every rho equals the column-1 distance, so
 * every strength is 1: psum is 1 = log2(2) at once and sigma stays 1. */
static void test_hand_computed_chain(void) {
    const int32_t idx[6] = {0, 1, 1, 0, 2, 0};
    const float dist[6] = {0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 2.0f};
    float sigmas[3], rhos[3], vals[6];
    int32_t rows[6], cols[6];
    int32_t out_rows[12], out_cols[12];
    float out_vals[12];

    trovak_umap_smooth_knn_dist_f32(3, 2, dist, 2.0f, 64, 1.0f, 1.0f, sigmas, rhos);
    for (int i = 0; i < 3; i++) CHECK(sigmas[i] == 1.0f);
    CHECK(rhos[0] == 1.0f && rhos[1] == 1.0f && rhos[2] == 2.0f);

    trovak_umap_membership_strengths_f32(3, 2, idx, dist, sigmas, rhos, 0, 0, rows, cols, vals,
                                         NULL);
    const int32_t want_rows[6] = {0, 0, 1, 1, 2, 2}, want_cols[6] = {0, 1, 1, 0, 2, 0};
    const float want_vals[6] = {0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f};
    CHECK(memcmp(rows, want_rows, sizeof rows) == 0);
    CHECK(memcmp(cols, want_cols, sizeof cols) == 0);
    CHECK(memcmp(vals, want_vals, sizeof vals) == 0);

    memset(out_rows, 0x5a, sizeof out_rows);
    memset(out_cols, 0x5a, sizeof out_cols);
    memset(out_vals, 0x5a, sizeof out_vals);
    trovak_umap_symmetrize_fuzzy_graph_f32(3, 2, rows, cols, vals, 1.0f, out_rows, out_cols,
                                           out_vals);
    /* Slot pairs: self, mutual (0,1), self, mutual (1,0), self, one-way (2,0) + mirror. */
    const int32_t sym_rows[12] = {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0};
    const int32_t sym_cols[12] = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const float sym_vals[12] = {0, 0, 1.0f, 0, 0, 0, 1.0f, 0, 0, 0, 1.0f, 1.0f};
    CHECK(memcmp(out_rows, sym_rows, sizeof out_rows) == 0);
    CHECK(memcmp(out_cols, sym_cols, sizeof out_cols) == 0);
    CHECK(memcmp(out_vals, sym_vals, sizeof out_vals) == 0);
}

static uint64_t rng_state = 0x9e3779b97f4a7c15ull;
static uint32_t next_u32(void) {
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return (uint32_t)(rng_state >> 32);
}

/* Indices anywhere in [-3, n + 3), repeated columns, NaN, negative, zero and
 * huge distances: the reverse lookups must stay inside the directed COO. */
static void test_hostile_table(void) {
    const int n = 257, k = 9;
    const size_t flat = (size_t)n * k;
    int32_t *idx = check_guarded(flat);
    float *dist = check_guarded(flat);
    for (size_t i = 0; i < flat; i++) {
        idx[i] = (int32_t)(next_u32() % (uint32_t)(n + 6)) - 3;
        dist[i] = (float)(next_u32() % 1000) / 100.0f - 0.5f;
    }
    dist[5] = NAN;
    dist[17] = 1e30f;
    idx[30] = idx[31];
    float *sigmas = check_guarded((size_t)n), *rhos = check_guarded((size_t)n);
    int32_t *rows = check_guarded(flat), *cols = check_guarded(flat);
    float *vals = check_guarded(flat), *dists = check_guarded(flat);
    int32_t *out_rows = check_guarded(2 * flat), *out_cols = check_guarded(2 * flat);
    float *out_vals = check_guarded(2 * flat);

    shim_reset();
    trovak_umap_smooth_knn_dist_f32(n, k, dist, (float)k, 64, 1.0f, 1.0f, sigmas, rhos);
    trovak_umap_membership_strengths_f32(n, k, idx, dist, sigmas, rhos, 1, 0, rows, cols, vals,
                                         dists);
    trovak_umap_symmetrize_fuzzy_graph_f32(n, k, rows, cols, vals, 0.5f, out_rows, out_cols,
                                           out_vals);
    CHECK(shim_malloc_calls() == 0);
    CHECK(shim_live_blocks() == 0);

    CHECK(check_guards_intact(sigmas, (size_t)n) && check_guards_intact(rhos, (size_t)n));
    CHECK(check_guards_intact(rows, flat) && check_guards_intact(cols, flat));
    CHECK(check_guards_intact(vals, flat) && check_guards_intact(dists, flat));
    CHECK(check_guards_intact(out_rows, 2 * flat) && check_guards_intact(out_cols, 2 * flat));
    CHECK(check_guards_intact(out_vals, 2 * flat));

    int edges = 0;
    for (size_t s = 0; s < 2 * flat; s++) {
        if (out_vals[s] == 0.0f) {
            CHECK(out_rows[s] == 0 && out_cols[s] == 0);
            continue;
        }
        edges++;
        CHECK(out_rows[s] >= 0 && out_rows[s] < n && out_cols[s] >= 0 && out_cols[s] < n);
        CHECK(out_rows[s] != out_cols[s]);
    }
    CHECK(edges > 0);

    free(idx);
    free(dist);
    free(sigmas);
    free(rhos);
    free(rows);
    free(cols);
    free(vals);
    free(dists);
    free(out_rows);
    free(out_cols);
    free(out_vals);
}

int main(void) {
    test_hand_computed_chain();
    test_hostile_table();
    return check_summary("test_graph");
}
