// Threaded UMAP layout optimiser. Each epoch is cut into substeps; within one,
// every worker sums the gradients of its edges into a private buffer against
// the positions at the start of the substep, then each worker applies the
// summed gradients to its own slice of the embedding. No lock or atomic touches
// the embedding; two barrier meetings per substep order the phases.
#include <pthread.h>
#include <emmintrin.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ostrel_kernels.h"
#include "umap_barrier.h"
#include "umap_layout_internal.h"

namespace {

// Negative samples drawn, and their rows requested from memory, before the
// first of them is used.
constexpr int kDrawAhead = 8;
// Due edges are found from one int32 per edge (the first epoch in which the
// edge is next due) and listed in chunks of this many candidates, on the stack.
constexpr int kChunk = 512;
// A due edge is prepared (its rows requested, its negative samples drawn)
// this many due edges before it is computed; its record twice as early.
constexpr int kLookAhead = 8;
constexpr int kRing = 16;  // a power of two above kLookAhead

// One edge and the part of its schedule that cannot be recomputed, stored in
// substep order: the edges of substep s (i = s, s + S, s + 2S, ...) lie side
// by side, so a worker streams through its run of a substep. 32 bytes, so
// that no record straddles two cache lines. Epochs per negative sample are
// recomputed from epochs_per_sample: the same division gives the same double.
struct alignas(32) edge_record {
    int32_t head;
    int32_t tail;
    float epochs_per_sample;
    double eons;
    double eonn;
};
static_assert(sizeof(edge_record) == 32, "edge records must fill half a cache line");

// Position of substep s's first edge: the first n_edges % S substeps hold
// one edge more than the others.
inline int64_t substep_base(int64_t s, int64_t n_edges, int64_t n_substeps) {
    const int64_t q = n_edges / n_substeps, r = n_edges % n_substeps;
    return s * q + (s < r ? s : r);
}

struct layout_worker_args {
    int tid;
    int n_threads;
    float *embedding;
    int dim;
    int n_vertices;
    int64_t n_edges;
    edge_record *edges;
    int32_t *due;
    float *gbuf;
    uint64_t emb_len;
    int n_epochs;
    int n_substeps;
    float a;
    float b;
    float gamma;
    float initial_alpha;
    float negative_sample_rate;
    uint64_t seed;
    trovak_barrier_t *barrier;
};

long trovak_umap_online_cpus() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : n;
}

// Read on every call, so a caller can change it between calls.
int resolve_substeps(int64_t n_edges, int n_vertices) {
    if (const char *env = std::getenv("TROVAK_UMAP_SUBSTEPS")) {
        const long v = std::strtol(env, nullptr, 10);
        if (v > 0) {
            const int64_t s = v < n_edges ? v : n_edges;
            // More than n_edges substeps is pointless; more than INT_MAX would wrap.
            return s > INT_MAX ? INT_MAX : static_cast<int>(s);
        }
    }
    // ceil(n_edges / n_vertices) without the overflow of the textbook form.
    int64_t s = n_edges / n_vertices + (n_edges % n_vertices != 0 ? 1 : 0);
    if (s < 1) s = 1;
    if (s > 64) s = 64;
    return static_cast<int>(s < n_edges ? s : n_edges);
}

// A due edge between its preparation and its computation.
struct pending_edge {
    edge_record *e;
    int32_t *due;
    double epn;
    int n_neg;
    int n_drawn;  // targets already drawn into `target`
    uint32_t rng[3];
    int32_t target[kDrawAhead];
};

// Everything about a due edge that does not depend on the gradients: its
// negative-sample count and first targets, and requests for every row it
// will touch. Reads the record and the embedding only.
template <int DIM>
inline void prepare_edge(const layout_worker_args &w, const float *g, pending_edge &pe,
                         edge_record *e, int32_t *due, int64_t i, int n) {
    const int dim = DIM ? DIM : w.dim;
    const size_t row = static_cast<size_t>(dim);
    pe.e = e;
    pe.due = due;
    __builtin_prefetch(w.embedding + static_cast<size_t>(e->head) * row);
    __builtin_prefetch(w.embedding + static_cast<size_t>(e->tail) * row);
    __builtin_prefetch(g + static_cast<size_t>(e->head) * row, 1);
    __builtin_prefetch(g + static_cast<size_t>(e->tail) * row, 1);
    pe.epn = static_cast<double>(e->epochs_per_sample) / static_cast<double>(w.negative_sample_rate);
    pe.n_neg = trovak_umap_negative_count(static_cast<double>(n), e->eonn, pe.epn);
    pe.n_drawn = 0;
    if (pe.n_neg <= 0) return;
    trovak_umap_seed_rng(w.seed, i, n, pe.rng);
    const int m = pe.n_neg < kDrawAhead ? pe.n_neg : kDrawAhead;
    trovak_umap_draw_targets(pe.rng, static_cast<uint32_t>(w.n_vertices), w.embedding, row, m, pe.target);
    pe.n_drawn = m;
}

// The repulsive gradients of m <= kDrawAhead negative samples of a 2-d head
// row, added to gj in draw order. Distances, coefficients and clipping run
// four samples to a vector with the operations of the scalar kernels, lane
// by lane; only powf is called per sample.
inline void add_negatives_2d(const layout_worker_args &w, const float *cur, float *gj,
                             const int32_t *target, int m) {
    static_assert(kDrawAhead % 4 == 0, "whole vectors of samples");
    alignas(16) float ox[kDrawAhead], oy[kDrawAhead], d2[kDrawAhead], pb[kDrawAhead];
    alignas(16) float coeff[kDrawAhead], gx[kDrawAhead], gy[kDrawAhead];
    const float cx = cur[0], cy = cur[1];
    for (int q = 0; q < kDrawAhead; q++) {
        // Lanes past m sit on the head itself: distance 0, so they add nothing.
        const float *o = q < m ? w.embedding + 2 * static_cast<size_t>(target[q]) : cur;
        ox[q] = o[0];
        oy[q] = o[1];
    }
    const __m128 zero = _mm_setzero_ps();
    __m128 dx[kDrawAhead / 4], dy[kDrawAhead / 4], dd2[kDrawAhead / 4];
    for (int v = 0; v < kDrawAhead / 4; v++) {
        dx[v] = _mm_sub_ps(_mm_set1_ps(cx), _mm_load_ps(ox + 4 * v));
        dy[v] = _mm_sub_ps(_mm_set1_ps(cy), _mm_load_ps(oy + 4 * v));
        // The distance's one accumulator: 0, then the square of x, then of y.
        dd2[v] = _mm_add_ps(_mm_add_ps(zero, _mm_mul_ps(dx[v], dx[v])), _mm_mul_ps(dy[v], dy[v]));
        _mm_store_ps(d2 + 4 * v, dd2[v]);
    }
    for (int q = 0; q < m; q++) pb[q] = d2[q] > 0.0f ? powf(d2[q], w.b) : 0.0f;
    for (int q = m; q < kDrawAhead; q++) pb[q] = 0.0f;
    const __m128 gc = _mm_set1_ps((2.0f * w.gamma) * w.b);
    const __m128 a = _mm_set1_ps(w.a), one = _mm_set1_ps(1.0f), shift = _mm_set1_ps(0.001f);
    const __m128 hi = _mm_set1_ps(4.0f), lo = _mm_set1_ps(-4.0f);
    for (int v = 0; v < kDrawAhead / 4; v++) {
        const __m128 curve = _mm_add_ps(_mm_mul_ps(a, _mm_load_ps(pb + 4 * v)), one);
        const __m128 c = _mm_div_ps(gc, _mm_mul_ps(_mm_add_ps(dd2[v], shift), curve));
        // A sample at distance 0 (or NaN) adds nothing.
        const __m128 cv = _mm_and_ps(_mm_cmpgt_ps(dd2[v], zero), c);
        _mm_store_ps(coeff + 4 * v, cv);
        // min(4, x) and max(-4, x) return x when x is NaN, as the scalar clip does.
        _mm_store_ps(gx + 4 * v, _mm_max_ps(lo, _mm_min_ps(hi, _mm_mul_ps(dx[v], cv))));
        _mm_store_ps(gy + 4 * v, _mm_max_ps(lo, _mm_min_ps(hi, _mm_mul_ps(dy[v], cv))));
    }
    float j0 = gj[0], j1 = gj[1];
    for (int q = 0; q < m; q++) {
        if (!(coeff[q] > 0.0f)) continue;
        j0 += gx[q];
        j1 += gy[q];
    }
    gj[0] = j0;
    gj[1] = j1;
}

// Adds a prepared edge's attractive and repulsive gradients to g and moves its
// schedule on; reads the embedding only.
template <int DIM>
inline void compute_edge(const layout_worker_args &w, float *g, pending_edge &pe) {
    const int dim = DIM ? DIM : w.dim;
    const size_t row = static_cast<size_t>(dim);
    edge_record &e = *pe.e;
    const float *cur = w.embedding + static_cast<size_t>(e.head) * row;
    const float *oth = w.embedding + static_cast<size_t>(e.tail) * row;
    float *gj = g + static_cast<size_t>(e.head) * row;
    float *gk = g + static_cast<size_t>(e.tail) * row;

    const float d2 = trovak_umap_rdist(cur, oth, dim);
    const float gc = trovak_umap_attractive_coeff(d2, w.a, w.b);
    for (int d = 0; d < dim; d++) {
        const float grad = trovak_umap_clip((cur[d] - oth[d]) * gc);
        gj[d] += grad;
        gk[d] -= grad;
    }
    e.eons += static_cast<double>(e.epochs_per_sample);
    *pe.due = trovak_umap_first_due_epoch(e.eons);

    const int n_neg = pe.n_neg;
    if (n_neg <= 0) return;
    const uint32_t n_vertices = static_cast<uint32_t>(w.n_vertices);
    // The embedding is read-only here and the draws do not depend on the
    // gradients, so a batch of samples is drawn first (their rows requested
    // from memory), their coefficients computed independently of each other,
    // and only then added to g, in draw order. The first batch was drawn when
    // the edge was prepared.
    float coeff[kDrawAhead];
    for (int p0 = 0, m = pe.n_drawn; p0 < n_neg; p0 += m) {
        if (p0 > 0) {
            m = n_neg - p0 < kDrawAhead ? n_neg - p0 : kDrawAhead;
            trovak_umap_draw_targets(pe.rng, n_vertices, w.embedding, row, m, pe.target);
        }
        if constexpr (DIM == 2) {
            add_negatives_2d(w, cur, gj, pe.target, m);
            continue;
        }
        for (int q = 0; q < m; q++) {
            const float dd2 =
                trovak_umap_rdist(cur, w.embedding + static_cast<size_t>(pe.target[q]) * row, dim);
            // A sample at distance 0 (or NaN) adds nothing.
            coeff[q] = dd2 > 0.0f ? trovak_umap_repulsive_coeff(dd2, w.a, w.b, w.gamma) : 0.0f;
        }
        for (int q = 0; q < m; q++) {
            const float gcn = coeff[q];
            if (!(gcn > 0.0f)) continue;
            const float *oth2 = w.embedding + static_cast<size_t>(pe.target[q]) * row;
            for (int d = 0; d < dim; d++) gj[d] += trovak_umap_clip((cur[d] - oth2[d]) * gcn);
        }
    }
    e.eonn += static_cast<double>(n_neg) * pe.epn;
}

// The edges k_lo <= k < k_hi of substep s (edge i = s + S * k, record
// run[k]) that are due in epoch n, in increasing k. The due ones are listed
// branch-free a chunk at a time, then computed while later ones are prepared.
template <int DIM>
void process_run(const layout_worker_args &w, float *g, edge_record *run, int32_t *due, int64_t s,
                 uint64_t k_lo, uint64_t k_hi, int n) {
    const int64_t n_substeps = w.n_substeps;
    uint32_t list[kChunk];
    pending_edge ring[kRing];
    for (uint64_t k0 = k_lo; k0 < k_hi; k0 += kChunk) {
        const uint32_t len = static_cast<uint32_t>(k_hi - k0 < kChunk ? k_hi - k0 : kChunk);
        const int32_t *chunk_due = due + k0;
        uint32_t m = 0;
        for (uint32_t c = 0; c < len; c++) {
            list[m] = c;
            m += chunk_due[c] <= n;
        }
        auto prepare = [&](uint32_t p) {
            const uint64_t k = k0 + list[p];
            prepare_edge<DIM>(w, g, ring[p % kRing], run + k, due + k,
                              s + n_substeps * static_cast<int64_t>(k), n);
        };
        const uint32_t first = m < kLookAhead ? m : kLookAhead;
        for (uint32_t p = 0; p < first; p++) prepare(p);
        for (uint32_t p = 0; p < m; p++) {
            if (p + 2 * kLookAhead < m) __builtin_prefetch(run + k0 + list[p + 2 * kLookAhead], 1);
            if (p + kLookAhead < m) prepare(p + kLookAhead);
            compute_edge<DIM>(w, g, ring[p % kRing]);
        }
    }
}

// Worker buffers summed in index order, so the result does not depend on
// which worker finished first; each summed entry is cleared in the same
// pass, ready for the next substep.
void reduce(const layout_worker_args &w, uint64_t v_lo, uint64_t v_hi, float alpha) {
    for (uint64_t v = v_lo; v < v_hi; v++) {
        float acc = 0.0f;
        for (int tt = 0; tt < w.n_threads; tt++) {
            float &gv = w.gbuf[static_cast<size_t>(tt) * w.emb_len + v];
            acc += gv;
            gv = 0.0f;
        }
        w.embedding[v] = acc * alpha + w.embedding[v];
    }
}

// The same sums for two workers, four coordinates to a vector: each lane
// still adds 0, g0 and g1 in turn. Clearing in the same pass, as above, keeps
// the compiler from splitting it into passes of its own.
void reduce_two(float *emb, float *g0, float *g1, uint64_t v_lo, uint64_t v_hi, float alpha) {
    const __m128 zero = _mm_setzero_ps(), scale = _mm_set1_ps(alpha);
    uint64_t v = v_lo;
    for (; v + 4 <= v_hi; v += 4) {
        const __m128 acc = _mm_add_ps(_mm_add_ps(zero, _mm_loadu_ps(g0 + v)), _mm_loadu_ps(g1 + v));
        _mm_storeu_ps(g0 + v, zero);
        _mm_storeu_ps(g1 + v, zero);
        _mm_storeu_ps(emb + v, _mm_add_ps(_mm_mul_ps(acc, scale), _mm_loadu_ps(emb + v)));
    }
    for (; v < v_hi; v++) {
        const float acc = (0.0f + g0[v]) + g1[v];
        g0[v] = 0.0f;
        g1[v] = 0.0f;
        emb[v] = acc * alpha + emb[v];
    }
}

void *layout_worker(void *arg) {
    const layout_worker_args &w = *static_cast<const layout_worker_args *>(arg);
    const int t = w.tid;
    const int n_threads = w.n_threads;
    const uint64_t emb_len = w.emb_len;
    const int64_t n_substeps = w.n_substeps;
    float *g = w.gbuf + static_cast<size_t>(t) * emb_len;
    uint64_t v_lo, v_hi;
    trovak_umap_share(emb_len, t, n_threads, &v_lo, &v_hi);

    // Zeroed once here; afterwards each reduction clears what it has summed.
    std::memset(g, 0, emb_len * sizeof(float));
    for (int n = 0; n < w.n_epochs; n++) {
        const float alpha =
            n == 0 ? w.initial_alpha
                   : (1.0f - static_cast<float>(n - 1) / static_cast<float>(w.n_epochs)) *
                         w.initial_alpha;
        for (int64_t s = 0; s < n_substeps; s++) {
            if (s < w.n_edges) {
                // Edges of this substep: i = s + S * k for k < K.
                const int64_t K = (w.n_edges - s + n_substeps - 1) / n_substeps;
                uint64_t k_lo, k_hi;
                trovak_umap_share(static_cast<uint64_t>(K), t, n_threads, &k_lo, &k_hi);
                const int64_t base = substep_base(s, w.n_edges, n_substeps);
                if (w.dim == 2)
                    process_run<2>(w, g, w.edges + base, w.due + base, s, k_lo, k_hi, n);
                else
                    process_run<0>(w, g, w.edges + base, w.due + base, s, k_lo, k_hi, n);
            }
            if (trovak_barrier_wait(w.barrier)) return nullptr;
            if (n_threads == 2)
                reduce_two(w.embedding, w.gbuf, w.gbuf + emb_len, v_lo, v_hi, alpha);
            else
                reduce(w, v_lo, v_hi, alpha);
            if (trovak_barrier_wait(w.barrier)) return nullptr;
        }
    }
    return nullptr;
}

// Working memory of one threaded call. All five are requested before any is
// checked, and all are freed together when the call's threaded part ends.
struct layout_scratch {
    float *gbuf = nullptr;
    void *edge_block = nullptr;  // as malloc gave it; `edges` is its first 32-byte boundary
    edge_record *edges = nullptr;
    int32_t *due = nullptr;
    pthread_t *threads = nullptr;
    layout_worker_args *args = nullptr;

    layout_scratch(uint64_t emb_len, int n_workers, int64_t n_edges) {
        const size_t workers = static_cast<size_t>(n_workers);
        const size_t align = alignof(edge_record);
        // A byte count that does not fit size_t must fail, not wrap into a short block.
        if (emb_len <= SIZE_MAX / sizeof(float) / workers)
            gbuf = static_cast<float *>(std::malloc(emb_len * workers * sizeof(float)));
        if (static_cast<uint64_t>(n_edges) <= (SIZE_MAX - align) / sizeof(edge_record)) {
            edge_block = std::malloc(static_cast<size_t>(n_edges) * sizeof(edge_record) + align);
            due = static_cast<int32_t *>(std::malloc(static_cast<size_t>(n_edges) * sizeof(int32_t)));
        }
        if (edge_block) {
            const uintptr_t p = reinterpret_cast<uintptr_t>(edge_block);
            edges = reinterpret_cast<edge_record *>((p + align - 1) & ~static_cast<uintptr_t>(align - 1));
        }
        threads = static_cast<pthread_t *>(std::malloc(workers * sizeof(pthread_t)));
        args = static_cast<layout_worker_args *>(std::malloc(workers * sizeof(layout_worker_args)));
    }
    layout_scratch(const layout_scratch &) = delete;
    layout_scratch &operator=(const layout_scratch &) = delete;
    ~layout_scratch() {
        std::free(gbuf);
        std::free(edge_block);
        std::free(due);
        std::free(threads);
        std::free(args);
    }
    bool ok() const { return gbuf && edges && due && threads && args; }
};

// Runs the threaded optimisation. Returns false, with the embedding untouched
// and every resource given back, when memory or a thread cannot be had.
bool run_threaded(float *embedding, int n_samples, int dim, const int32_t *head,
                  const int32_t *tail, int64_t n_edges, const float *epochs_per_sample,
                  int n_epochs, float a, float b, float gamma, float initial_alpha,
                  float negative_sample_rate, uint64_t seed, int n_workers, int n_substeps) {
    const uint64_t emb_len = static_cast<uint64_t>(n_samples) * static_cast<uint64_t>(dim);
    layout_scratch mem(emb_len, n_workers, n_edges);
    if (!mem.ok()) return false;

    for (int64_t i = 0; i < n_edges; i++) {
        const int64_t at = substep_base(i % n_substeps, n_edges, n_substeps) + i / n_substeps;
        edge_record &e = mem.edges[at];
        const double eps = static_cast<double>(epochs_per_sample[i]);
        e.head = head[i];
        e.tail = tail[i];
        e.epochs_per_sample = epochs_per_sample[i];
        e.eons = eps;
        e.eonn = eps / static_cast<double>(negative_sample_rate);
        // A disabled edge is never due.
        mem.due[at] = epochs_per_sample[i] <= 0.0f ? INT32_MAX : trovak_umap_first_due_epoch(eps);
    }

    trovak_barrier_t barrier;
    trovak_barrier_init(&barrier, n_workers);
    int spawned = 0;
    bool spawn_failed = false;
    for (int t = 0; t < n_workers; t++) {
        layout_worker_args &w = mem.args[t];
        w.tid = t;
        w.n_threads = n_workers;
        w.embedding = embedding;
        w.dim = dim;
        w.n_vertices = n_samples;
        w.n_edges = n_edges;
        w.edges = mem.edges;
        w.due = mem.due;
        w.gbuf = mem.gbuf;
        w.emb_len = emb_len;
        w.n_epochs = n_epochs;
        w.n_substeps = n_substeps;
        w.a = a;
        w.b = b;
        w.gamma = gamma;
        w.initial_alpha = initial_alpha;
        w.negative_sample_rate = negative_sample_rate;
        w.seed = seed;
        w.barrier = &barrier;
        if (pthread_create(&mem.threads[t], nullptr, layout_worker, &mem.args[t]) != 0) {
            spawn_failed = true;
            break;
        }
        spawned++;
    }
    // The workers that did start cannot complete their first meeting without
    // the missing ones, so none has reached a reduction: the abort sends them
    // home before they write the embedding.
    if (spawn_failed) trovak_barrier_abort(&barrier);
    for (int t = 0; t < spawned; t++) pthread_join(mem.threads[t], nullptr);
    trovak_barrier_destroy(&barrier);
    return !spawn_failed;
}

}  // namespace

extern "C" int trovak_umap_optimize_layout_euclidean_f32_parallel(
    float *embedding, int n_samples, int dim, const int32_t *head, const int32_t *tail,
    int64_t n_edges, const float *epochs_per_sample, int n_epochs, float a, float b, float gamma,
    float initial_alpha, float negative_sample_rate, uint64_t seed, int n_threads) {
    if (!embedding || !head || !tail || !epochs_per_sample) return -1;
    if (n_samples <= 0 || dim <= 0 || n_edges <= 0 || n_epochs <= 0) return -1;
    if (negative_sample_rate <= 0.0f) return -1;
    if (!trovak_umap_edges_in_range(head, tail, n_edges, n_samples)) return -1;

    if (n_threads < 1) {
        const long cpus = trovak_umap_online_cpus();
        n_threads = cpus > INT_MAX ? INT_MAX : static_cast<int>(cpus);
    }
    const int n_workers = n_edges < n_threads ? static_cast<int>(n_edges) : n_threads;
    if (n_workers > 1) {
        const int n_substeps = resolve_substeps(n_edges, n_samples);
        if (run_threaded(embedding, n_samples, dim, head, tail, n_edges, epochs_per_sample,
                         n_epochs, a, b, gamma, initial_alpha, negative_sample_rate, seed,
                         n_workers, n_substeps))
            return 0;
    }
    trovak_umap_optimize_layout_euclidean_f32(embedding, n_samples, dim, head, tail, n_edges,
                                              epochs_per_sample, n_epochs, a, b, gamma,
                                              initial_alpha, negative_sample_rate, seed);
    return -1;
}
