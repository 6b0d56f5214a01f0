/* Layout optimisers: the shared kernels on hand values, the thread plan, and
 * every fallback path of the threaded optimiser (failed thread start, failed
 * allocation) against the sequential optimiser, bit for bit, with no leaks. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fault_shim.h"
#include "ostrel_kernels.h"
#include "layout/umap_layout_internal.h"

/* Compares the threaded layout optimiser with the sequential one on a fixed pseudo-random graph.
   The graph and the start positions are built once, and one sequential run from them gives the
   result that a fallback must reproduce. Each later run starts from a fresh copy of the same
   positions, so its output can be judged as moved, unchanged or equal to the reference. The fault
   shim's counters and planned failures are global, so they are reset before each run whose
   allocations, threads or leaks are checked. */
enum { N_SAMPLES = 200, DIM = 3, N_EDGES = 1500, N_EPOCHS = 10, N_THREADS = 3 };

/* Start positions, written once by make_graph. They double as the expected output of a call that
   must leave the embedding alone. */
static float initial[N_SAMPLES * DIM];
static int32_t head[N_EDGES], tail[N_EDGES];
static float eps[N_EDGES];
/* The sequential optimiser's result. main fills it before the fallback tests, which read it as the
   expected output. */
static float reference[N_SAMPLES * DIM];

/* The seed is a constant and the draws are made in a fixed order, so the graph is the same in each
   run of the program. Adding or moving a draw changes everything after it. */
static void make_graph(void) {
    uint32_t s = 12345;
    /* A period of 0 disables its edge, so about one edge in five is skipped and the optimisers
       have to handle gaps among live edges. */
    static const float periods[] = {1.0f, 1.5f, 2.0f, 3.0f, 0.0f};
    /* The remainder is 0 to 2000, which gives coordinates from -10 to 10 in steps of 0.01: a draw
       of 1250 becomes 2.5. */
    for (int i = 0; i < N_SAMPLES * DIM; i++) initial[i] = (float)(check_lcg(&s) % 2001) / 100.0f - 10.0f;
    for (int i = 0; i < N_EDGES; i++) {
        head[i] = (int32_t)(check_lcg(&s) % N_SAMPLES);
        /* The tail lies 1 to 5 vertices after the head, wrapping at the end, so no edge joins a
           vertex to itself. Head 199 with a draw of 0 gives (199 + 1) % 200 = 0. */
        tail[i] = (int32_t)((head[i] + 1 + check_lcg(&s) % 5) % N_SAMPLES);
        eps[i] = periods[check_lcg(&s) % 5];
    }
}

/* Starts from the initial positions whatever emb held before, and returns the optimiser's status.
   The numeric parameters and the seed must stay equal to those in run_sequential, or a fallback
   could not match the reference. The size is taken from initial because emb is a pointer here. */
static int run_parallel(float *emb, int n_threads) {
    memcpy(emb, initial, sizeof initial);
    return trovak_umap_optimize_layout_euclidean_f32_parallel(emb, N_SAMPLES, DIM, head, tail, N_EDGES,
                                                              eps, N_EPOCHS, 1.577f, 0.895f, 1.0f, 1.0f,
                                                              5.0f, 99u, n_threads);
}

static void run_sequential(float *emb) {
    memcpy(emb, initial, sizeof initial);
    trovak_umap_optimize_layout_euclidean_f32(emb, N_SAMPLES, DIM, head, tail, N_EDGES, eps, N_EPOCHS,
                                              1.577f, 0.895f, 1.0f, 1.0f, 5.0f, 99u);
}

/* Compares bytes, not values: 0.0 and -0.0 count as different, and NaNs with equal bits count as
   the same. */
static int same(const float *a, const float *b) { return memcmp(a, b, sizeof initial) == 0; }

static void test_kernels(void) {
    CHECK(trovak_umap_clip(4.5f) == 4.0f, "clip 4.5");
    CHECK(trovak_umap_clip(-4.5f) == -4.0f, "clip -4.5");
    CHECK(trovak_umap_clip(4.0f) == 4.0f && trovak_umap_clip(-4.0f) == -4.0f, "clip at the bounds");
    CHECK(isnan(trovak_umap_clip(NAN)), "clip NaN");

    /* Floats near 1 are about 1e-7 apart, so 1 + 1e-30 is stored as exactly 1 and y holds the same
       values as x. */
    const float x[3] = {1.0f, -2.0f, 3.5f}, y[3] = {1.0f + 1e-30f, -2.0f, 3.5f};
    /* The difference 1e-30 is a normal float, but its square, 1e-60, is below the smallest
       subnormal (about 1.4e-45) and becomes 0. */
    const float u[2] = {1e-30f, 0.0f}, v[2] = {0.0f, 0.0f};
    CHECK(trovak_umap_rdist(x, x, 3) == 0.0f, "rdist of a row with itself");
    CHECK(trovak_umap_rdist(x, y, 3) == 0.0f, "rdist: difference rounds away");
    CHECK(trovak_umap_rdist(u, v, 2) == 0.0f, "rdist: square underflows");
    CHECK(trovak_umap_rdist(x, x, 0) == 0.0f, "rdist dim 0");
    const float p[2] = {0.0f, 0.0f}, q[2] = {3.0f, 4.0f};
    /* 9 + 16 = 25: the kernel returns the squared distance, with no root taken. */
    CHECK(trovak_umap_rdist(p, q, 2) == 25.0f, "rdist 3-4-5");

    /* Zero distance is a case of its own: with a = b = 1 the formula below would give -2 here, not
       0. */
    CHECK(trovak_umap_attractive_coeff(0.0f, 1.0f, 1.0f) == 0.0f, "attractive d2 = 0");
    CHECK(trovak_umap_attractive_coeff(-1.0f, 1.0f, 1.0f) == 0.0f, "attractive d2 < 0");
    /* NaN is neither zero nor negative, so it must come through and not be caught by the case that
       returns 0. */
    CHECK(isnan(trovak_umap_attractive_coeff(NAN, 1.0f, 1.0f)), "attractive NaN");
    /* a = b = 1: -2 / (d2 + 1), exact for d2 = 3. */
    CHECK(trovak_umap_attractive_coeff(3.0f, 1.0f, 1.0f) == -0.5f, "attractive a=b=1");
    /* a = b = 1, gamma = 1: 2 / ((d2 + 0.001) (d2 + 1)). */
    const float rc = trovak_umap_repulsive_coeff(3.0f, 1.0f, 1.0f, 1.0f);
    /* About 0.1666. The factor 4 is a power of two and multiplies without rounding, so exact
       equality is a fair demand. */
    CHECK(rc == 2.0f / ((3.0f + 0.001f) * 4.0f), "repulsive a=b=gamma=1: %.9g", rc);

    CHECK(trovak_umap_splitmix64(0) == 0xE220A8397B1DCDAFULL, "splitmix64(0)");
    uint32_t s[3], t[3];
    trovak_umap_seed_rng(0, 0, 0, s);
    /* The three components of taus88 need seeds of at least 2, 8 and 16. Setting one of these bits
       in each word guarantees that, even for all-zero arguments. */
    CHECK((s[0] & 2u) && (s[1] & 8u) && (s[2] & 16u), "seeding masks");
    trovak_umap_seed_rng(0, 0, 0, t);
    CHECK(memcmp(s, t, sizeof s) == 0, "seeding is a function of its arguments");
    trovak_umap_seed_rng(0, 1, 0, t);
    CHECK(memcmp(s, t, sizeof s) != 0, "next edge, other state");
    trovak_umap_seed_rng(0, 0, 1, t);
    CHECK(memcmp(s, t, sizeof s) != 0, "next epoch, other state");

    /* The expected counts fit (first - second) / third: (1.0 - 0.2) / 0.2 = 4 here, and -1,
       counted as 0, in the next check. */
    CHECK(trovak_umap_negative_count(1.0, 0.2, 0.2) == 4, "1 epoch at rate 5 after the first");
    CHECK(trovak_umap_negative_count(0.0, 0.2, 0.2) == 0, "not yet due");
    /* Converting NaN or an out-of-range double to int is undefined in C, so this quotient and the
       one of about 1e300 below must be caught before the conversion. */
    CHECK(trovak_umap_negative_count(1.0, NAN, NAN) == 0, "NaN quotient");
    CHECK(trovak_umap_negative_count(1.0, 0.0, 1e-300) == 0, "quotient beyond int");

    /* The remainder by multiplication against %: every divisor shape (1, powers
     * of two and their neighbours, primes, the largest counts) with the
     * numerators where a rounding would show (0, multiples and their
     * neighbours, the top of the range) and a stream of taus88 draws. */
    {
        const uint32_t divisors[] = {1u, 2u, 3u, 7u, 10u, 64u, 65u, 1000u, 99991u, 100000u, 65535u, 65536u,
                                     65537u, 10000000u, 16777217u, 1u << 30, (1u << 31) - 1u, 1u << 31,
                                     0xFFFFFFFEu, 0xFFFFFFFFu};
        uint32_t st[3];
        trovak_umap_seed_rng(5, 0, 0, st);
        /* Mismatches are summed over 20 divisors with 20012 numerators each, about 400000 cases,
           and reported by a single check. */
        int bad = 0;
        for (size_t k = 0; k < sizeof divisors / sizeof divisors[0]; k++) {
            const uint32_t n = divisors[k];
            const trovak_umap_modulus m = trovak_umap_modulus_of(n);
            /* Sums and products past 32 bits wrap, which is well defined for unsigned values and
               still gives valid numerators: for n = 0xFFFFFFFF, n + 1 is 0. The quotient times n
               is the largest multiple that fits, 4294967290 for n = 10. */
            const uint32_t fixed[] = {0u, 1u, n - 1u, n, n + 1u, 2u * n - 1u, 2u * n, 0xFFFFFFFFu / n * n,
                                      0xFFFFFFFFu / n * n - 1u, 0xFFFFFFFEu, 0xFFFFFFFFu, 0x80000000u};
            for (size_t f = 0; f < sizeof fixed / sizeof fixed[0]; f++) bad += trovak_umap_mod(fixed[f], m) != fixed[f] % n;
            for (int q = 0; q < 20000; q++) {
                /* The generator state is not reseeded between divisors, so the stream runs on from
                   one divisor to the next. */
                const uint32_t x = trovak_umap_tau_rand(st);
                bad += trovak_umap_mod(x, m) != x % n;
            }
        }
        CHECK(bad == 0, "remainder by multiplication differs from %% in %d cases", bad);
    }

    uint64_t lo, hi;
    for (int t3 = 0; t3 < 2; t3++) {
        trovak_umap_share(1, t3, 3, &lo, &hi);
        CHECK(lo == hi, "K = 1: worker %d gets nothing", t3);
    }
    /* lo and hi bound a half-open range, so the single edge is [0, 1). */
    trovak_umap_share(1, 2, 3, &lo, &hi);
    CHECK(lo == 0 && hi == 1, "K = 1: the last worker gets the edge");
    for (uint64_t count = 0; count < 40; count++)
        for (int parts = 1; parts <= 7; parts++) {
            /* End of the previous share. Each share must begin exactly there, so together they
               leave no gap and no overlap. */
            uint64_t next = 0;
            for (int w = 0; w < parts; w++) {
                trovak_umap_share(count, w, parts, &lo, &hi);
                /* No share may exceed the rounded-down average by more than one: 39 edges over 7
                   parts allow at most 5 + 1 = 6. A count of 0 gives empty shares. */
                CHECK(lo == next && hi >= lo && hi - lo <= count / parts + 1,
                      "share %llu/%d part %d", (unsigned long long)count, parts, w);
                next = hi;
            }
            CHECK(next == count, "shares of %llu over %d cover it", (unsigned long long)count, parts);
        }
}

/* The threaded result is compared with a second threaded run, not with the sequential reference:
   repeatability is what is required of it here. */
static void test_threaded_run(void) {
    float a[N_SAMPLES * DIM], b[N_SAMPLES * DIM];
    shim_reset();
    CHECK(run_parallel(a, N_THREADS) == 0, "threaded run status");
    CHECK(shim_thread_calls() == N_THREADS, "threads started: %ld", shim_thread_calls());
    CHECK(shim_live_blocks() == 0, "threaded run leaks %ld blocks", shim_live_blocks());
    /* Without this check an optimiser that did nothing would also pass the repeatability test
       below. */
    CHECK(!same(a, initial), "threaded run moved nothing");
    CHECK(run_parallel(b, N_THREADS) == 0 && same(a, b), "threaded runs differ");

    /* More threads than edges: one worker per edge. */
    float small[4 * 2] = {0, 0, 1, 0, 0, 1, 1, 1};
    const int32_t h[3] = {0, 1, 2}, tl[3] = {1, 2, 3};
    const float e[3] = {1.0f, 1.0f, 1.0f};
    shim_reset();
    CHECK(trovak_umap_optimize_layout_euclidean_f32_parallel(small, 4, 2, h, tl, 3, e, 5, 1.0f, 1.0f, 1.0f,
                                                             1.0f, 2.0f, 1u, 8) == 0,
          "small threaded run status");
    /* Eight threads were asked for, but three edges can occupy only three workers. */
    CHECK(shim_thread_calls() == 3, "n_threads > n_edges started %ld threads", shim_thread_calls());
}

static void test_fallback_after_failed_thread_start(void) {
    float emb[N_SAMPLES * DIM];
    /* Moves the first failing start from the first thread to the last, so the fallback is tried
       with zero, one and two threads already running. */
    for (long from = 1; from <= N_THREADS; from++) {
        shim_reset();
        shim_fail_threads_from(from);
        const int rc = run_parallel(emb, N_THREADS);
        /* Here -1 reports that the threaded path was given up, although the embedding still holds
           a complete sequential result. */
        CHECK(rc == -1, "thread %ld failing: status %d", from, rc);
        /* Nothing done by threads that had already started may show in the embedding. */
        CHECK(same(emb, reference), "thread %ld failing: result differs from sequential", from);
        /* The count includes the failed attempt, and no start may follow it: with from = 2 there
           is one success, one failure and no third try. */
        CHECK(shim_thread_calls() == from, "thread %ld failing: %ld starts", from, shim_thread_calls());
        CHECK(shim_live_blocks() == 0, "thread %ld failing: %ld blocks leak", from, shim_live_blocks());
    }
}

static void test_fallback_after_failed_allocation(void) {
    float emb[N_SAMPLES * DIM];
    shim_reset();
    CHECK(run_parallel(emb, N_THREADS) == 0, "threaded run failed");
    /* An unfaulted run counts the allocations, and the loop then fails each in turn. A count of
       zero would leave the loop with nothing to test, hence the lower bound below. */
    const long calls = shim_malloc_calls();
    CHECK(calls >= 1 && calls <= 6, "threaded run made %ld allocations", calls);
    for (long at = 1; at <= calls; at++) {
        shim_reset();
        /* A single allocation fails, so the sequential fallback can still get its memory and must
           reach the reference result. */
        shim_fail_malloc_at(at);
        const int rc = run_parallel(emb, N_THREADS);
        CHECK(rc == -1, "malloc %ld failing: status %d", at, rc);
        CHECK(same(emb, reference), "malloc %ld failing: result differs from sequential", at);
        /* The threaded path has to obtain its memory before it starts the first thread. */
        CHECK(shim_thread_calls() == 0, "malloc %ld failing: threads started", at);
        CHECK(shim_live_blocks() == 0, "malloc %ld failing: %ld blocks leak", at, shim_live_blocks());
    }
}

/* Every malloc from the at-th on fails: the threaded path gives up, and the
 * sequential optimiser it falls back on cannot allocate either, so the call
 * returns -1 with the embedding as the caller left it. The loop stops at the
 * first call that meets no planned failure. */
static void test_fallback_without_any_memory(void) {
    float emb[N_SAMPLES * DIM];
    long at = 1;
    for (;; at++) {
        shim_reset();
        shim_fail_malloc_from(at);
        const int rc = run_parallel(emb, N_THREADS);
        /* Checked before the exit below, so the final, unfaulted run is tested for leaks as well. */
        CHECK(shim_live_blocks() == 0, "mallocs from %ld failing: %ld blocks leak", at, shim_live_blocks());
        /* No failure was met, so at has passed the last malloc of the call and larger values would
           test nothing new. */
        if (shim_malloc_failures() == 0) {
            CHECK(rc == 0, "unfaulted run: status %d", rc);
            break;
        }
        CHECK(rc == -1, "mallocs from %ld failing: status %d", at, rc);
        /* The expected output is the start positions, not the reference, because the fallback had
           no memory to run with. */
        CHECK(same(emb, initial), "mallocs from %ld failing: embedding changed", at);
        CHECK(shim_thread_calls() == 0, "mallocs from %ld failing: threads started", at);
    }
    CHECK(at > 1, "the threaded run allocates nothing");
}

/* n_samples * dim beyond the int and 32-bit ranges, and near 2^62, where the
 * gradient block of T workers no longer fits size_t at all. Every edge is
 * disabled, so no row is ever touched and a 4-float stand-in serves as the
 * embedding; every request above 1 MiB fails. The gradient block must be
 * asked for with its exact 64-bit byte count, or not at all when that count
 * does not fit; the call then falls back and returns -1. */
static void test_sizes_beyond_int(void) {
    /* The products are 2.8e9, past int but within 32 bits; 4295098369, which cut to 32 bits would
       be 131073; and about 2^62. */
    static const struct { int n, dim, threads; } cases[] = {
        {70000, 40000, 2},
        {65537, 65537, 3},
        {0x7fffffff, 0x7fffffff, 4},
    };
    const int32_t h[4] = {0, 1, 2, 3}, t[4] = {1, 2, 3, 0};
    /* Zero, a negative period and negative zero must all count as disabled. A live edge would
       reach far outside the four floats of emb. */
    const float off[4] = {0.0f, -1.0f, 0.0f, -0.0f};
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        const int n = cases[c].n, dim = cases[c].dim, threads = cases[c].threads;
        float emb[4] = {1.0f, 2.0f, 3.0f, 4.0f};
        shim_reset();
        /* The shim refuses the huge request but still records its size, so the byte count can be
           checked without using the memory. */
        shim_fail_malloc_above((size_t)1 << 20);
        const int rc = trovak_umap_optimize_layout_euclidean_f32_parallel(
            emb, n, dim, h, t, 4, off, 3, 1.0f, 1.0f, 1.0f, 1.0f, 5.0f, 1u, threads);
        CHECK(rc == -1, "n=%d dim=%d: status %d", n, dim, rc);
        CHECK(emb[0] == 1.0f && emb[3] == 4.0f, "n=%d dim=%d: embedding changed", n, dim);
        CHECK(shim_live_blocks() == 0, "n=%d dim=%d: %ld blocks leak", n, dim, shim_live_blocks());
        /* Both factors are widened before multiplying, since the product of two ints would
           overflow. */
        const uint64_t emb_len = (uint64_t)n * (uint64_t)dim;
        /* Dividing the limit avoids an overflow in the test itself. For the first case the request
           is 2.8e9 * 2 * 4 = 22.4e9 bytes; the third case does not fit and takes the other branch. */
        if (emb_len <= SIZE_MAX / sizeof(float) / (uint64_t)threads)
            CHECK(shim_largest_request() == emb_len * (uint64_t)threads * sizeof(float),
                  "n=%d dim=%d: largest request %zu", n, dim, shim_largest_request());
        else
            CHECK(shim_largest_request() <= ((size_t)1 << 20), "n=%d dim=%d: requested %zu bytes", n,
                  dim, shim_largest_request());
    }
}

static void test_sequential_allocation_failure(void) {
    float emb[N_SAMPLES * DIM];
    shim_reset();
    run_sequential(emb);
    const long calls = shim_malloc_calls();
    CHECK(calls >= 1, "the sequential optimiser allocates nothing");
    for (long at = 1; at <= calls; at++) {
        shim_reset();
        shim_fail_malloc_at(at);
        run_sequential(emb);
        /* run_sequential passes back no status, so the untouched embedding is the sign of refusal.
           It also means that memory is obtained before the first write. */
        CHECK(same(emb, initial), "sequential malloc %ld failing: embedding changed", at);
        CHECK(shim_live_blocks() == 0, "sequential malloc %ld failing: %ld blocks leak", at,
              shim_live_blocks());
        /* Reached through the threaded entry with one thread: refused, not reported. */
        shim_reset();
        /* The failure is planned again because the reset cleared it. The count taken from the
           sequential run serves here too, as one thread leads to the same optimiser. */
        shim_fail_malloc_at(at);
        CHECK(run_parallel(emb, 1) == -1 && same(emb, initial), "one thread, malloc %ld failing", at);
        CHECK(shim_live_blocks() == 0, "one thread, malloc %ld failing: leak", at);
    }
}

static void test_refused_calls(void) {
    float emb[N_SAMPLES * DIM];
    int32_t bad[N_EDGES];
    /* The nearest invalid index on each side of 0 to N_SAMPLES - 1, and the most negative int32_t. */
    const int32_t bad_values[] = {-1, N_SAMPLES, INT32_MIN};
    for (int which = 0; which < 2; which++)
        for (int v = 0; v < 3; v++) {
            memcpy(bad, which ? tail : head, sizeof bad);
            /* The bad entry sits among the last three edges, so a check that stops early in the
               list would miss it. */
            bad[N_EDGES - 1 - v] = bad_values[v];
            const int32_t *h = which ? head : bad, *t = which ? bad : tail;
            shim_reset();
            memcpy(emb, initial, sizeof emb);
            trovak_umap_optimize_layout_euclidean_f32(emb, N_SAMPLES, DIM, h, t, N_EDGES, eps, N_EPOCHS,
                                                      1.577f, 0.895f, 1.0f, 1.0f, 5.0f, 99u);
            CHECK(same(emb, initial), "sequential accepted %s entry %d", which ? "tail" : "head",
                  bad_values[v]);
            /* emb is not copied again: the check above has just required it to be unchanged, and
               the counters still cover both calls. */
            const int rc = trovak_umap_optimize_layout_euclidean_f32_parallel(
                emb, N_SAMPLES, DIM, h, t, N_EDGES, eps, N_EPOCHS, 1.577f, 0.895f, 1.0f, 1.0f, 5.0f, 99u,
                N_THREADS);
            CHECK(rc == -1 && same(emb, initial), "threaded accepted %s entry %d",
                  which ? "tail" : "head", bad_values[v]);
            /* Indices must be validated before any memory is requested or thread started, in both
               optimisers. */
            CHECK(shim_malloc_calls() == 0 && shim_thread_calls() == 0, "refusal allocated or started");
        }

    /* Each row spoils one argument of an otherwise valid call, so a refusal can be put down to
       that argument. */
    struct {
        const char *what;
        float *emb;
        int n, dim;
        const int32_t *h;
        int64_t n_edges;
        int n_epochs;
        float rate;
    } cases[] = {
        {"null embedding", NULL, N_SAMPLES, DIM, head, N_EDGES, N_EPOCHS, 5.0f},
        {"null head", emb, N_SAMPLES, DIM, NULL, N_EDGES, N_EPOCHS, 5.0f},
        {"n_samples 0", emb, 0, DIM, head, N_EDGES, N_EPOCHS, 5.0f},
        {"dim 0", emb, N_SAMPLES, 0, head, N_EDGES, N_EPOCHS, 5.0f},
        {"no edges", emb, N_SAMPLES, DIM, head, 0, N_EPOCHS, 5.0f},
        {"negative edge count", emb, N_SAMPLES, DIM, head, -5, N_EPOCHS, 5.0f},
        {"n_epochs 0", emb, N_SAMPLES, DIM, head, N_EDGES, 0, 5.0f},
        {"rate 0", emb, N_SAMPLES, DIM, head, N_EDGES, N_EPOCHS, 0.0f},
        {"rate negative", emb, N_SAMPLES, DIM, head, N_EDGES, N_EPOCHS, -1.0f},
    };
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        /* The local array is refilled even for the null embedding row, so that the comparison
           below has defined contents to read. */
        memcpy(emb, initial, sizeof emb);
        shim_reset();
        trovak_umap_optimize_layout_euclidean_f32(cases[c].emb, cases[c].n, cases[c].dim, cases[c].h, tail,
                                                  cases[c].n_edges, eps, cases[c].n_epochs, 1.0f, 1.0f,
                                                  1.0f, 1.0f, cases[c].rate, 1u);
        const int rc = trovak_umap_optimize_layout_euclidean_f32_parallel(
            cases[c].emb, cases[c].n, cases[c].dim, cases[c].h, tail, cases[c].n_edges, eps,
            cases[c].n_epochs, 1.0f, 1.0f, 1.0f, 1.0f, cases[c].rate, 1u, N_THREADS);
        CHECK(rc == -1, "%s: status %d", cases[c].what, rc);
        CHECK(same(emb, initial), "%s: embedding changed", cases[c].what);
        CHECK(shim_malloc_calls() == 0 && shim_thread_calls() == 0, "%s: allocated or started",
              cases[c].what);
    }
}

int main(void) {
    /* A thread left waiting for a phase shows as a hang; turn it into a failure. */
    alarm(120);
    /* Done before the first optimiser call, so a value set in the caller's environment cannot
       reach these runs. */
    unsetenv("TROVAK_UMAP_SUBSTEPS");
    make_graph();
    shim_reset();
    /* Must follow make_graph and precede the fallback tests, which compare against this result. */
    run_sequential(reference);
    /* If the reference equalled the start positions, the fallback tests could not tell a completed
       run from one that did nothing. */
    CHECK(!same(reference, initial), "sequential run moved nothing");
    CHECK(shim_live_blocks() == 0, "sequential run leaks");

    test_kernels();
    test_threaded_run();
    test_fallback_after_failed_thread_start();
    test_fallback_after_failed_allocation();
    test_fallback_without_any_memory();
    test_sequential_allocation_failure();
    test_sizes_beyond_int();
    test_refused_calls();

    return check_summary("test_layout");
}
