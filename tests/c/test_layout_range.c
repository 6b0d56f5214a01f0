/* Layouts on caller-held state: T logical workers on P OS threads, epoch
 * ranges, saved and restored states, against the whole-layout optimisers bit for
 * bit; refusals and failed allocations that change nothing. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fault_shim.h"
#include "ostrel_kernels.h"
#include "layout/umap_layout_internal.h"

/* Builds one synthetic graph and checks that the layout entry points running on T logical workers
   give the same bytes as the whole-layout kernels. make_graph must run first, since the tests read
   the shared arrays it fills. Most tests take their expected bytes from reference, then go through
   new_state, init_state and run_range, and compare with same. TROVAK_UMAP_SUBSTEPS and the shim's
   counters are process-wide, so the tests reset the shim before a measured call and unset the
   variable when done with it. Defining PRINT_GOLDEN swaps the tests for a main that prints the
   hash table. */
enum { N = 300, MAX_DIM = 10, N_EDGES = 2400, N_EPOCHS = 12, ISOLATED = 10 };

/* Sized for the widest layout. A run at a smaller dim uses the first N * dim floats as its rows,
   so at dim 2 row 5 starts at initial[10]. */
static float initial[N * MAX_DIM];
static int32_t head[N_EDGES], tail[N_EDGES];
static float eps[N_EDGES];

static const float A = 1.577f, B = 0.895f, GAMMA = 1.0f, ALPHA = 1.0f, RATE = 5.0f;
static const uint64_t SEED = 77u;

/* Rows with -0.0 coordinates, repeated rows (distance 0), edges with head ==
 * tail, disabled edges, and ISOLATED rows that no edge names: their -0.0
 * coordinates become +0.0 in the first reduction (0 * alpha + -0.0), which
 * a reduction that skipped untouched rows would miss. */
static void make_graph(void) {
    /* The fixed seed makes the graph repeatable, which the recorded hashes depend on: changing the
       order or number of draws changes every later coordinate or edge. */
    uint32_t s = 2024;
    static const float periods[] = {1.0f, 1.0f, 1.5f, 2.0f, 3.0f, 5.0f, 0.0f, 0.7f};
    /* Steps of 0.01 from -10 to 10. */
    for (int i = 0; i < N * MAX_DIM; i++) initial[i] = (float)(check_lcg(&s) % 2001) / 100.0f - 10.0f;
    /* The stride of 7 reaches the isolated rows at each tested width. At dim 2 they occupy floats
       580 to 599, which include 581, 588 and 595. */
    for (int i = 0; i < N * MAX_DIM; i += 7) initial[i] = -0.0f;
    /* Must follow the -0.0 loop, so that the copies carry the signed zeros of floats 0 and 7 as
       well. The repeats survive at narrower widths: at dim 2, floats 100 to 199 form rows 50 to
       99, which repeat rows 0 to 4. */
    for (int r = 10; r < 20; r++) memcpy(initial + r * MAX_DIM, initial, MAX_DIM * sizeof(float));
    for (int i = 0; i < N_EDGES; i++) {
        /* Eight consecutive edges share a head. Edge 2319 has head 289, and edge 2320 wraps to
           head 0, so rows 290 to 299 are never named. */
        head[i] = (int32_t)((i / 8) % (N - ISOLATED));
        /* An offset of 0 out of 0 to 39 gives head == tail. The modulo keeps tails out of the
           isolated rows too: head 280 with offset 15 gives tail 5. */
        tail[i] = (int32_t)((head[i] + check_lcg(&s) % 40) % (N - ISOLATED));
        eps[i] = periods[check_lcg(&s) % 8];
    }
}

/* Compares bytes because float equality would accept +0.0 for -0.0, the very difference the
   isolated rows are there to show. */
static int same(const float *x, const float *y, int dim) { return memcmp(x, y, (size_t)N * dim * sizeof(float)) == 0; }

/* The whole-layout kernel with T threads (the sequential one for T == 1). */
static void reference(float *emb, int dim, int T) {
    /* Clears what an earlier test left in the shim, so that the expected bytes come from an
       undisturbed run. */
    shim_reset();
    memcpy(emb, initial, sizeof(float) * N * dim);
    if (T == 1)
        trovak_umap_optimize_layout_euclidean_f32(emb, N, dim, head, tail, N_EDGES, eps, N_EPOCHS, A, B, GAMMA,
                                                  ALPHA, RATE, SEED);
    else
        CHECK(trovak_umap_optimize_layout_euclidean_f32_parallel(emb, N, dim, head, tail, N_EDGES, eps, N_EPOCHS,
                                                                 A, B, GAMMA, ALPHA, RATE, SEED, T) == 0,
              "reference T=%d did not run threaded", T);
}

/* FNV-1a of an embedding's bytes. */
static uint64_t hash_of(const float *emb, int dim) {
    /* Unsigned bytes matter here: a signed char above 0x7f would be sign-extended and change the
       upper bits of the hash in the XOR. */
    const unsigned char *p = (const unsigned char *)emb;
    uint64_t h = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < (size_t)N * dim * sizeof(float); i++) h = (h ^ p[i]) * 0x100000001b3ULL;
    return h;
}

/* The whole-layout kernels' results on this graph as main computed them (commit
 * de989ff, before the engine of logical workers, with its barrier and dense
 * reduction; regenerate with -DPRINT_GOLDEN against that build's
 * libostrel_kernels_static.a). The threaded kernel itself now runs on the
 * engine, so this is what ties the engine's reduction of three to five
 * buffers and its isolated -0.0 rows to the old arithmetic (the marked rows
 * of nine workers or more are tied to whole buffers by test_layout_edges). */
static const struct {
    /* Each row names the reference call to repeat, so the table and not a loop bound decides which
       T and dim test_golden covers. */
    int T, dim;
    uint64_t hash;
} golden[] = {
#include "test_layout_range_golden.inc"
};

#ifdef PRINT_GOLDEN
int main(void) {
    /* The hashes must be taken under the default substep rule, because the test build also unsets
       the variable before comparing. */
    unsetenv("TROVAK_UMAP_SUBSTEPS");
    make_graph();
    float emb[N * MAX_DIM];
    for (int T = 1; T <= 5; T++)
        for (int d = 0; d < 3; d++) {
            /* A local copy of the widths, as the shared dims table exists only in the test build.
               Both lists have to agree for the table to cover the widths the tests use. */
            const int dims_[] = {2, 3, MAX_DIM};
            reference(emb, dims_[d], T);
            /* Prints rows in the form of the golden initialiser, ready to be included as the .inc
               file. */
            printf("    {%d, %d, 0x%016llxULL},\n", T, dims_[d], (unsigned long long)hash_of(emb, dims_[d]));
        }
    return 0;
}
#else

/* Hashes what reference produces, so a failure here also means that the expected bytes of the
   later tests have moved. */
static void test_golden(void) {
    float emb[N * MAX_DIM];
    for (size_t g = 0; g < sizeof golden / sizeof golden[0]; g++) {
        reference(emb, golden[g].dim, golden[g].T);
        CHECK(hash_of(emb, golden[g].dim) == golden[g].hash, "T=%d dim=%d: not main's bytes", golden[g].T,
              golden[g].dim);
    }
}

/* A state block of the size the kernels ask for, at `offset` bytes past a
 * 32-byte boundary. */
typedef struct {
    /* The pointer malloc returned, and the one to free. state points inside this block and must
       not be freed. */
    void *block;
    void *state;
    /* The exact size the kernels asked for, without the padding in block, so that passing bytes -
       1 really is too short. */
    int64_t bytes;
} state_buf;

static state_buf new_state(size_t offset) {
    state_buf s;
    s.bytes = trovak_umap_layout_state_bytes(N_EDGES);
    /* Rounding up takes at most 31 bytes and the largest offset used is 8, so 64 spare bytes cover
       both. */
    s.block = malloc((size_t)s.bytes + 64);
    if (!s.block) exit(2);
    /* Adding 31 and clearing the low five bits rounds up to a multiple of 32: an address ending in
       0x10 becomes one ending in 0x20. Offset 8 then leaves a state aligned to 8 bytes but not to
       16 or 32. */
    s.state = (char *)(((uintptr_t)s.block + 31) & ~(uintptr_t)31) + offset;
    return s;
}

/* Fixes the edges, the rate, T and the substep count S in the state. Tests pass S = 0 where they
   expect the default rule. */
static int init_state(state_buf *s, int T, int S) {
    return trovak_umap_layout_state_init_f32(s->state, s->bytes, N, head, tail, N_EDGES, eps, RATE, T, S);
}

/* Runs epochs lo up to but not including hi. n_epochs stays the whole layout's total even for a
   part, and T is not passed because it belongs to the state; P may differ from call to call
   without changing the result. */
static int run_range(float *emb, int dim, state_buf *s, int lo, int hi, int P) {
    return trovak_umap_layout_epochs_f32(emb, N, dim, s->state, s->bytes, N_EPOCHS, lo, hi, A, B, GAMMA, ALPHA,
                                         SEED, P);
}

static const int Ts[] = {1, 2, 3, 5};
static const int Ps[] = {1, 2, 3, 8};
static const int dims[] = {2, 3, MAX_DIM};

/* 2 under an emulator: the long tables below take every other entry. */
static size_t step = 1;

/* The whole layout through the workers entry, for every T and P, dim and
 * substep rule (the default, and TROVAK_UMAP_SUBSTEPS). */
static void test_workers_equal_part4(void) {
    /* NULL leaves the variable unset. 5000 is more than the 2400 edges, so it exercises a count
       above the number of edges. */
    static const char *substeps[] = {NULL, "1", "7", "5000"};
    float want[N * MAX_DIM], got[N * MAX_DIM];
    for (size_t e = 0; e < sizeof substeps / sizeof substeps[0]; e += step) {
        if (substeps[e])
            setenv("TROVAK_UMAP_SUBSTEPS", substeps[e], 1);
        else
            unsetenv("TROVAK_UMAP_SUBSTEPS");
        for (size_t d = 0; d < 3; d++)
            for (size_t ti = 0; ti < 4; ti++) {
                const int dim = dims[d], T = Ts[ti];
                /* The widest layout runs only with the default rule and with "1", which keeps the
                   product of all the tables short. */
                if (dim == MAX_DIM && e > 1) continue;
                /* Runs under the same environment setting as the calls below, and once per T,
                   since P must not affect the bytes. */
                reference(want, dim, T);
                for (size_t pi = 0; pi < 4; pi += step) {
                    const int P = Ps[pi];
                    memcpy(got, initial, sizeof(float) * N * dim);
                    shim_reset();
                    const int rc = trovak_umap_optimize_layout_workers_f32(got, N, dim, head, tail, N_EDGES, eps,
                                                                           N_EPOCHS, A, B, GAMMA, ALPHA, RATE,
                                                                           SEED, T, P);
                    CHECK(rc == 0, "workers T=%d P=%d: status %d", T, P, rc);
                    CHECK(same(got, want, dim), "workers T=%d P=%d dim=%d substeps %s differ", T, P, dim,
                          substeps[e] ? substeps[e] : "default");
                    /* The calling thread does a share of the work, so one fewer is started than
                       can be busy: T=5 with P=3 starts 2, and T=2 with P=8 starts 1. */
                    const int threads = (T < P ? T : P) - 1;
                    CHECK(shim_thread_calls() == (T == 1 ? 0 : threads), "T=%d P=%d started %ld threads", T, P,
                          shim_thread_calls());
                    CHECK(shim_live_blocks() == 0, "workers T=%d P=%d leak", T, P);
                }
            }
    }
    unsetenv("TROVAK_UMAP_SUBSTEPS");
}

/* The substep count given at set-up equals the same count from the
 * environment in the whole-layout kernel, which the set-up ignores afterwards. */
static void test_substeps_argument(void) {
    float want[N * MAX_DIM], got[N * MAX_DIM];
    /* The last entry, 2405, lies above the edge count and must be stored as 2400. */
    static const int counts[] = {1, 3, 64, N_EDGES, N_EDGES + 5};
    for (size_t c = 0; c < sizeof counts / sizeof counts[0]; c += step) {
        char text[16];
        snprintf(text, sizeof text, "%d", counts[c]);
        setenv("TROVAK_UMAP_SUBSTEPS", text, 1);
        /* Has to come before the variable is changed to 2, because the whole-layout kernel takes
           its count from the environment. */
        reference(want, 2, 3);
        setenv("TROVAK_UMAP_SUBSTEPS", "2", 1); /* must not matter from here on */
        state_buf s = new_state(0);
        CHECK(init_state(&s, 3, counts[c]) == 0, "init S=%d", counts[c]);
        int S = 0;
        /* The NULL outputs are skipped, so only the substep count is read back from the header. */
        CHECK(trovak_umap_layout_state_info(s.state, s.bytes, NULL, NULL, NULL, &S) == 0 &&
                  S == (counts[c] < N_EDGES ? counts[c] : N_EDGES),
              "S=%d: header says %d", counts[c], S);
        memcpy(got, initial, sizeof(float) * N * 2);
        CHECK(run_range(got, 2, &s, 0, N_EPOCHS, 2) == 0, "S=%d run", counts[c]);
        CHECK(same(got, want, 2), "S=%d: set-up count differs from the environment's", counts[c]);
        free(s.block);
    }
    unsetenv("TROVAK_UMAP_SUBSTEPS");
}

/* [0, N_EPOCHS) as one range, as every epoch alone, and at random cut points
 * with P changing from call to call, empty ranges included. */
static void test_ranges(void) {
    float want[N * MAX_DIM], got[N * MAX_DIM];
    uint32_t rs = 99;
    for (size_t d = 0; d < 2; d++)
        for (size_t ti = 0; ti < 4; ti += step) {
            const int dim = dims[d], T = Ts[ti];
            reference(want, dim, T);
            for (int split = 0; split < 4; split++) {
                /* Only the last split uses the less aligned state. It draws its cut points like
                   split 2, but continues the random sequence and so gets others. */
                state_buf s = new_state(split == 3 ? 8 : 0);
                CHECK(init_state(&s, T, 0) == 0, "init T=%d", T);
                memcpy(got, initial, sizeof(float) * N * dim);
                int lo = 0, calls = 0;
                while (lo < N_EPOCHS) {
                    /* Random lengths run from 0 to 4. A length of 0 gives hi == lo, an empty range
                       that must succeed and change nothing; the loop then draws again from the
                       same lo. */
                    int hi = split == 0 ? N_EPOCHS : split == 1 ? lo + 1 : lo + (int)(check_lcg(&rs) % 5);
                    if (hi > N_EPOCHS) hi = N_EPOCHS;
                    /* Subtracting 2 from 1 or 2 gives the values -1 and 0, while 3 and 8 become 1
                       and 6. */
                    const int P = Ps[check_lcg(&rs) % 4] - (int)(check_lcg(&rs) % 2) * 2; /* 0 and -1: all CPUs */
                    CHECK(run_range(got, dim, &s, lo, hi, P) == 0, "T=%d range [%d, %d) P=%d", T, lo, hi, P);
                    lo = hi;
                    calls++;
                }
                CHECK(same(got, want, dim), "T=%d dim=%d split %d (%d calls) differs", T, dim, split, calls);
                /* A run updates the state as it goes, so this confirms that what it leaves behind
                   is still consistent and could be saved. */
                CHECK(trovak_umap_layout_state_check(s.state, s.bytes, N) == 0, "state after the run fails its check");
                free(s.block);
            }
        }
}

/* The state and embedding copied mid-run into fresh buffers (the state at
 * another alignment) continue to the same bytes. */
static void test_save_restore(void) {
    float want[N * MAX_DIM], got[N * MAX_DIM], moved[N * MAX_DIM];
    for (size_t ti = 0; ti < 4; ti++) {
        const int T = Ts[ti];
        reference(want, 3, T);
        /* Cuts at 0, 5 and 10. Cut 0 makes the first part an empty range, so the state is copied
           just as set-up left it. */
        for (int cut = 0; cut <= N_EPOCHS; cut += 5) {
            state_buf s = new_state(0), t = new_state(8);
            CHECK(init_state(&s, T, 0) == 0, "init");
            memcpy(got, initial, sizeof(float) * N * 3);
            CHECK(run_range(got, 3, &s, 0, cut, 2) == 0, "first part");
            /* A plain byte copy must be enough to move a state. Both buffers have the same size
               because the size depends only on the edge count. */
            memcpy(t.state, s.state, (size_t)s.bytes);
            memcpy(moved, got, sizeof(float) * N * 3);
            /* Overwrites the originals, so that a state holding a pointer into its old buffer or
               the old embedding would read 0xa5 bytes and fail the comparison. */
            memset(s.state, 0xa5, (size_t)s.bytes);
            memset(got, 0xa5, sizeof got);
            CHECK(trovak_umap_layout_state_check(t.state, t.bytes, N) == 0, "copied state fails its check");
            CHECK(run_range(moved, 3, &t, cut, N_EPOCHS, 3) == 0, "second part");
            CHECK(same(moved, want, 3), "T=%d restored at epoch %d differs", T, cut);
            free(s.block);
            free(t.block);
        }
    }
}

/* The edge-order rule (T = 0) in plain C, straight from its definition: in
 * each substep every due edge sums its head's gradients (attractive, then its
 * negative samples) and its tail's into slots of its own, from +0.0; then
 * every row adds the slots of the edges that name it, in edge order (head
 * before tail), from +0.0, and moves by acc * alpha. Quadratic, and slow on
 * purpose. */
static void edge_order_model(float *emb, int dim, int S, int n_epochs) {
    static double eons[N_EDGES], eonn[N_EDGES], epn[N_EDGES];
    static float hs[N_EDGES][MAX_DIM], ts[N_EDGES][MAX_DIM];
    static unsigned char did[N_EDGES];
    memcpy(emb, initial, sizeof(float) * N * dim);
    for (int i = 0; i < N_EDGES; i++) {
        eons[i] = eps[i];
        epn[i] = (double)eps[i] / (double)RATE;
        eonn[i] = epn[i];
    }
    for (int n = 0; n < n_epochs; n++) {
        const float alpha = n == 0 ? ALPHA : (1.0f - (float)(n - 1) / (float)n_epochs) * ALPHA;
        for (int s = 0; s < S; s++) {
            for (int i = s; i < N_EDGES; i += S) {
                did[i] = 0;
                if (eps[i] <= 0.0f || eons[i] > (double)n) continue;
                did[i] = 1;
                const float *cur = emb + (size_t)head[i] * dim, *oth = emb + (size_t)tail[i] * dim;
                const float gc = trovak_umap_attractive_coeff(trovak_umap_rdist(cur, oth, dim), A, B);
                for (int d = 0; d < dim; d++) {
                    const float grad = trovak_umap_clip((cur[d] - oth[d]) * gc);
                    hs[i][d] = 0.0f + grad;
                    ts[i][d] = 0.0f - grad;
                }
                eons[i] += (double)eps[i];
                const int n_neg = trovak_umap_negative_count((double)n, eonn[i], epn[i]);
                if (n_neg <= 0) continue;
                uint32_t rng[3];
                trovak_umap_seed_rng(SEED, i, n, rng);
                for (int p = 0; p < n_neg; p++) {
                    const float *o2 = emb + (size_t)(trovak_umap_tau_rand(rng) % (uint32_t)N) * dim;
                    const float dd2 = trovak_umap_rdist(cur, o2, dim);
                    if (!(dd2 > 0.0f)) continue;
                    const float gcn = trovak_umap_repulsive_coeff(dd2, A, B, GAMMA);
                    if (!(gcn > 0.0f)) continue;
                    for (int d = 0; d < dim; d++) hs[i][d] += trovak_umap_clip((cur[d] - o2[d]) * gcn);
                }
                eonn[i] += (double)n_neg * epn[i];
            }
            for (int r = 0; r < N; r++) {
                float acc[MAX_DIM];
                for (int d = 0; d < dim; d++) acc[d] = 0.0f;
                for (int i = s; i < N_EDGES; i += S) {
                    if (!did[i]) continue;
                    for (int d = 0; d < dim; d++) {
                        if (head[i] == r) acc[d] += hs[i][d];
                        if (tail[i] == r) acc[d] += ts[i][d];
                    }
                }
                for (int d = 0; d < dim; d++) emb[(size_t)r * dim + d] = acc[d] * alpha + emb[(size_t)r * dim + d];
            }
        }
    }
}

/* Edge order: the model's bytes for every thread count, split of epochs and
 * substep count, at every dimension; the state stays valid and reports T = 0. */
static void test_edge_order(void) {
    float want[N * MAX_DIM], got[N * MAX_DIM];
    static const int threads[] = {1, 2, 3, 8, 15, 0};
    static const int substeps[] = {0, 1, 5};
    uint32_t rs = 7;
    for (size_t d = 0; d < 3; d += step)
        for (size_t si = 0; si < 3; si++) {
            const int dim = dims[d];
            state_buf s = new_state(0);
            CHECK(init_state(&s, 0, substeps[si]) == 0, "edge order: init S=%d", substeps[si]);
            int T = -1, S = 0;
            CHECK(trovak_umap_layout_state_info(s.state, s.bytes, NULL, NULL, &T, &S) == 0 && T == 0,
                  "edge order: info T=%d", T);
            edge_order_model(want, dim, S, N_EPOCHS);
            for (size_t pi = 0; pi < sizeof threads / sizeof threads[0]; pi++) {
                CHECK(init_state(&s, 0, substeps[si]) == 0, "edge order: init");
                memcpy(got, initial, sizeof(float) * N * dim);
                for (int lo = 0; lo < N_EPOCHS;) {
                    int hi = pi % 2 ? lo + 1 + (int)(check_lcg(&rs) % 4) : N_EPOCHS;
                    if (hi > N_EPOCHS) hi = N_EPOCHS;
                    CHECK(run_range(got, dim, &s, lo, hi, threads[pi]) == 0, "edge order: range");
                    lo = hi;
                }
                CHECK(same(got, want, dim), "edge order dim=%d S=%d on %d threads: not the model's bytes", dim, S,
                      threads[pi]);
                CHECK(trovak_umap_layout_state_check(s.state, s.bytes, N) == 0, "edge order: state check");
            }
            /* The whole-layout entry with T = 0 gives the same bytes. */
            memcpy(got, initial, sizeof(float) * N * dim);
            if (substeps[si] == 0)
                CHECK(trovak_umap_optimize_layout_workers_f32(got, N, dim, head, tail, N_EDGES, eps, N_EPOCHS, A, B,
                                                              GAMMA, ALPHA, RATE, SEED, 0, 4) == 0 &&
                          same(got, want, dim),
                      "edge order: whole-layout entry");
            free(s.block);
        }
}

/* Every refusal returns -1 and changes neither the embedding nor the state. */
static void test_refusals(void) {
    float emb[N * 2];
    state_buf s = new_state(0);
    CHECK(init_state(&s, 3, 0) == 0, "init");
    unsigned char *saved = malloc((size_t)s.bytes);
    memcpy(saved, s.state, (size_t)s.bytes);
    memcpy(emb, initial, sizeof emb);
    struct {
        const char *what;
        float *emb;
        int n, dim, n_epochs, lo, hi;
        int64_t bytes;
    } cases[] = {
        {"null embedding", NULL, N, 2, N_EPOCHS, 0, 1, s.bytes},
        {"n_samples mismatch", emb, N - 1, 2, N_EPOCHS, 0, 1, s.bytes},
        {"dim 0", emb, N, 0, N_EPOCHS, 0, 1, s.bytes},
        {"n_epochs 0", emb, N, 2, 0, 0, 0, s.bytes},
        {"lo < 0", emb, N, 2, N_EPOCHS, -1, 1, s.bytes},
        {"lo > hi", emb, N, 2, N_EPOCHS, 3, 2, s.bytes},
        {"hi > n_epochs", emb, N, 2, N_EPOCHS, 0, N_EPOCHS + 1, s.bytes},
        {"short state", emb, N, 2, N_EPOCHS, 0, 1, s.bytes - 1},
        {"no state bytes", emb, N, 2, N_EPOCHS, 0, 1, 0},
    };
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        shim_reset();
        const int rc = trovak_umap_layout_epochs_f32(cases[c].emb, cases[c].n, cases[c].dim, s.state, cases[c].bytes,
                                                     cases[c].n_epochs, cases[c].lo, cases[c].hi, A, B, GAMMA,
                                                     ALPHA, SEED, 2);
        CHECK(rc == -1, "%s: status %d", cases[c].what, rc);
        CHECK(memcmp(emb, initial, sizeof emb) == 0 && memcmp(saved, s.state, (size_t)s.bytes) == 0,
              "%s: something changed", cases[c].what);
        CHECK(shim_malloc_calls() == 0 && shim_thread_calls() == 0, "%s: allocated or started", cases[c].what);
    }
    CHECK(trovak_umap_layout_epochs_f32(emb, N, 2, NULL, s.bytes, N_EPOCHS, 0, 1, A, B, GAMMA, ALPHA, SEED, 2) == -1,
          "null state");
    CHECK(trovak_umap_layout_epochs_f32(emb, N, 2, (char *)s.state + 4, s.bytes - 4, N_EPOCHS, 0, 1, A, B, GAMMA,
                                        ALPHA, SEED, 2) == -1,
          "misaligned state");
    CHECK(trovak_umap_layout_state_check(s.state, s.bytes - 1, N) == -1, "check: short state");
    CHECK(trovak_umap_layout_state_check(s.state, s.bytes, N + 1) == -1, "check: n_samples mismatch");
    CHECK(trovak_umap_layout_state_info(s.state, s.bytes - 1, NULL, NULL, NULL, NULL) == -1, "info: short state");

    /* One damaged header field at a time. */
    static const size_t fields[] = {0, 8, 12, 16, 24, 28, 32, 36, 40, 56};
    for (size_t f = 0; f < sizeof fields / sizeof fields[0]; f++) {
        for (int how = 0; how < 2; how++) {
            unsigned char *h = s.state;
            memcpy(h, saved, (size_t)s.bytes);
            if (how == 0)
                h[fields[f]] ^= 0x40;
            else
                memset(h + fields[f], 0xff, 4);
            memcpy(emb, initial, sizeof emb);
            int64_t ne = -7;
            CHECK(trovak_umap_layout_state_info(h, s.bytes, &ne, NULL, NULL, NULL) == -1 && ne == -7,
                  "info accepted damaged byte %zu", fields[f]);
            CHECK(trovak_umap_layout_state_check(h, s.bytes, N) == -1, "check accepted damaged byte %zu", fields[f]);
            const int rc = trovak_umap_layout_epochs_f32(emb, N, 2, h, s.bytes, N_EPOCHS, 0, 2, A, B, GAMMA, ALPHA,
                                                         SEED, 2);
            CHECK(rc == -1 && memcmp(emb, initial, sizeof emb) == 0, "epochs accepted damaged byte %zu (how %d)",
                  fields[f], how);
        }
    }
    memcpy(s.state, saved, (size_t)s.bytes);

    /* Damaged records: check refuses them; a run skips them without
     * touching memory outside the embedding (ASan watches). */
    const int64_t rec = 64 + 32 * 17;
    static const int32_t bad_ends[] = {-1, N, INT32_MIN};
    for (int which = 0; which < 2; which++)
        for (int v = 0; v < 3; v++) {
            memcpy(s.state, saved, (size_t)s.bytes);
            memcpy((char *)s.state + rec + 4 * which, &bad_ends[v], 4);
            CHECK(trovak_umap_layout_state_check(s.state, s.bytes, N) == -1, "check accepted end %d", bad_ends[v]);
            memcpy(emb, initial, sizeof emb);
            CHECK(trovak_umap_layout_epochs_f32(emb, N, 2, s.state, s.bytes, N_EPOCHS, 0, N_EPOCHS, A, B, GAMMA,
                                                ALPHA, SEED, 2) == 0,
                  "run over a damaged record");
        }
    memcpy(s.state, saved, (size_t)s.bytes);
    int32_t wrong_due;
    const int64_t due_at = 64 + 32 * (int64_t)N_EDGES + 4 * 5;
    memcpy(&wrong_due, (char *)s.state + due_at, 4);
    wrong_due += 3;
    memcpy((char *)s.state + due_at, &wrong_due, 4);
    CHECK(trovak_umap_layout_state_check(s.state, s.bytes, N) == -1, "check accepted a wrong due epoch");

    /* Set-up refusals write nothing. */
    int32_t bad[N_EDGES];
    for (int which = 0; which < 2; which++)
        for (int v = 0; v < 3; v++) {
            memcpy(bad, which ? tail : head, sizeof bad);
            bad[N_EDGES - 1] = bad_ends[v];
            memset(s.state, 0x5a, (size_t)s.bytes);
            const int rc = trovak_umap_layout_state_init_f32(s.state, s.bytes, N, which ? head : bad,
                                                             which ? bad : tail, N_EDGES, eps, RATE, 2, 0);
            int untouched = 1;
            for (int64_t i = 0; i < s.bytes; i++) untouched &= ((unsigned char *)s.state)[i] == 0x5a;
            CHECK(rc == -1 && untouched, "init accepted %s %d", which ? "tail" : "head", bad_ends[v]);
        }
    struct {
        const char *what;
        void *state;
        int64_t bytes;
        int n, workers;
        int64_t n_edges;
        float rate;
    } inits[] = {
        {"null state", NULL, s.bytes, N, 2, N_EDGES, RATE},
        {"short state", s.state, s.bytes - 1, N, 2, N_EDGES, RATE},
        {"misaligned", (char *)s.state + 4, s.bytes, N, 2, N_EDGES, RATE},
        {"n_samples 0", s.state, s.bytes, 0, 2, N_EDGES, RATE},
        {"workers -1", s.state, s.bytes, N, -1, N_EDGES, RATE},
        {"no edges", s.state, s.bytes, N, 2, 0, RATE},
        {"rate 0", s.state, s.bytes, N, 2, N_EDGES, 0.0f},
    };
    for (size_t c = 0; c < sizeof inits / sizeof inits[0]; c++) {
        memset(s.state, 0x5a, (size_t)s.bytes);
        const int rc = trovak_umap_layout_state_init_f32(inits[c].state, inits[c].bytes, inits[c].n, head, tail,
                                                         inits[c].n_edges, eps, inits[c].rate, inits[c].workers, 0);
        int untouched = 1;
        for (int64_t i = 0; i < s.bytes; i++) untouched &= ((unsigned char *)s.state)[i] == 0x5a;
        CHECK(rc == -1 && untouched, "init: %s accepted", inits[c].what);
    }
    CHECK(trovak_umap_layout_state_bytes(0) == 0 && trovak_umap_layout_state_bytes(-1) == 0 &&
              trovak_umap_layout_state_bytes(INT64_MAX / 8) == 0,
          "impossible sizes");
    CHECK(trovak_umap_layout_state_bytes(1) == 104, "one edge: %lld", (long long)trovak_umap_layout_state_bytes(1));
    free(saved);
    free(s.block);
}

/* Failed allocations: -2 with nothing changed; failed thread starts: the
 * others do the work, same bytes. */
static void test_faults(void) {
    float want[N * MAX_DIM], got[N * MAX_DIM];
    /* Starts at T=2, because a range with T=1 needs no allocation and is tested separately at the
       end. */
    for (size_t ti = 1; ti < 4; ti += step) {
        const int T = Ts[ti];
        for (size_t d = 0; d < 3; d += 2) {
            const int dim = dims[d];
            reference(want, dim, T);
            state_buf s = new_state(0);
            CHECK(init_state(&s, T, 0) == 0, "init");
            unsigned char *saved = malloc((size_t)s.bytes);
            memcpy(saved, s.state, (size_t)s.bytes);
            /* Reset after the state and its copy are allocated, so that the count read below
               belongs to the run alone. */
            shim_reset();
            memcpy(got, initial, sizeof(float) * N * dim);
            CHECK(run_range(got, dim, &s, 0, 3, 3) == 0, "run");
            /* The undisturbed run tells how many allocations there are, and the loop then makes
               each one fail in turn. */
            const long calls = shim_malloc_calls();
            CHECK(calls >= 1, "a range allocates nothing");
            for (long at = 1; at <= calls; at++) {
                /* The counting run advanced the state, so it has to be put back before the
                   comparison with saved means anything. */
                memcpy(s.state, saved, (size_t)s.bytes);
                memcpy(got, initial, sizeof(float) * N * dim);
                shim_reset();
                shim_fail_malloc_at(at);
                const int rc = run_range(got, dim, &s, 0, 3, 3);
                CHECK(rc == -2, "T=%d malloc %ld failing: status %d", T, at, rc);
                CHECK(memcmp(got, initial, sizeof(float) * N * dim) == 0 && memcmp(saved, s.state, (size_t)s.bytes) == 0,
                      "T=%d malloc %ld failing: something changed", T, at);
                /* Also requires that no thread was started, so allocation has to be finished
                   before the first start. */
                CHECK(shim_live_blocks() == 0 && shim_thread_calls() == 0, "T=%d malloc %ld failing: leak or threads",
                      T, at);
                /* The same failure position is tried on the workers entry, which keeps its state
                   internally; there, the embedding and the live block count are what can be
                   checked. */
                memcpy(got, initial, sizeof(float) * N * dim);
                shim_reset();
                shim_fail_malloc_at(at);
                const int wrc = trovak_umap_optimize_layout_workers_f32(got, N, dim, head, tail, N_EDGES, eps,
                                                                        N_EPOCHS, A, B, GAMMA, ALPHA, RATE, SEED, T, 3);
                CHECK(wrc == -2 && memcmp(got, initial, sizeof(float) * N * dim) == 0,
                      "workers T=%d malloc %ld failing: status %d", T, at, wrc);
                CHECK(shim_live_blocks() == 0, "workers T=%d malloc %ld failing: leak", T, at);
            }
            memcpy(s.state, saved, (size_t)s.bytes);
            /* With P=8 a run wants T - 1 threads. From 1 on, the caller is left to do everything;
               at T=5, from 3 on leaves two helpers. At T=2 only the first position hits a start. */
            for (long from = 1; from <= 3; from++) {
                memcpy(got, initial, sizeof(float) * N * dim);
                shim_reset();
                shim_fail_threads_from(from);
                const int rc = trovak_umap_optimize_layout_workers_f32(got, N, dim, head, tail, N_EDGES, eps,
                                                                       N_EPOCHS, A, B, GAMMA, ALPHA, RATE, SEED, T, 8);
                CHECK(rc == 0 && same(got, want, dim), "T=%d thread %ld failing: status %d or other bytes", T, from,
                      rc);
                CHECK(shim_live_blocks() == 0, "T=%d thread %ld failing: leak", T, from);
            }
            free(saved);
            free(s.block);
        }
    }
    /* The sequential form allocates nothing per range. */
    state_buf s = new_state(0);
    CHECK(init_state(&s, 1, 0) == 0, "init T=1");
    shim_reset();
    /* With allocations failing from the first one on, success proves that the range needed none. */
    shim_fail_malloc_from(1);
    memcpy(got, initial, sizeof(float) * N * 2);
    CHECK(run_range(got, 2, &s, 0, N_EPOCHS, 4) == 0 && shim_thread_calls() == 0, "T=1 range");
    free(s.block);
}

int main(void) {
    /* A thread left waiting shows as a hang; turn it into a failure. */
    alarm(600);
    unsetenv("TROVAK_UMAP_SUBSTEPS");
    if (check_emulated()) {
        step = 2;
        printf("test_layout_range: emulated, every other case of the long tables\n");
    }
    make_graph();
    test_golden();
    test_workers_equal_part4();
    test_substeps_argument();
    test_ranges();
    test_save_restore();
    test_edge_order();
    test_refusals();
    test_faults();
    return check_summary("test_layout_range");
}
#endif
