// Threaded UMAP layout optimiser. Each epoch is cut into S substeps; within
// one, each of T logical workers sums the gradients of its run of edges into
// a private buffer against the positions at the start of the substep, then
// the summed gradients are applied to the embedding, one slice per task.
//
// The T gradient tasks of a substep, and then its T reduction tasks, are
// claimed by P <= T OS threads from per-task counters (each thread tries its
// own tasks first, then takes over any not yet claimed); a phase ends when
// its T tasks are done, not when P threads arrive. What a task computes does
// not depend on which thread runs it, so the bytes depend on T and S only.
// A descheduled thread that holds no task delays nobody.
#include "threads/pthread_compat.h"

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "math/exact_powf.h"
#include "ostrel_kernels.h"
#include "layout/huge_pages.h"
#include "layout/umap_layout_engine.h"
#include "layout/umap_layout_internal.h"
#include "layout/umap_layout_state.h"
#include "simd/simd.h"
#include "threads/spin.h"
#include "threads/task_runner.h"

using trovak_layout::edge_record;
using trovak_layout::engine;

namespace trovak_layout {
// The edge loop in plain C++: the portable path.
namespace edges_plain {
#define OSTREL_EDGES_PLAIN 1
#include "layout/umap_layout_edges.inc"
#undef OSTREL_EDGES_PLAIN
}  // namespace edges_plain

void run_edges_plain(const engine &w, float *g, uint64_t *marks, edge_record *run, int32_t *due, int64_t s,
                     uint64_t k_lo, uint64_t k_hi, int n) {
    edges_plain::run_edges(w, g, marks, run, due, s, k_lo, k_hi, n);
}
}  // namespace trovak_layout

namespace {

// With kSpillMinWorkers or more workers a worker's sums do not get a buffer of
// the whole embedding: each OS thread accumulates the task it runs in a
// buffer of its own (marking the rows it touched), then spills the touched
// rows, in row order, into the worker's compact store, clearing them. A
// worker touches at most two rows per edge of its run, so the stores hold
// about two rows per edge of a substep whatever T is, and the reduction reads
// only them. With fewer workers most cache lines of every buffer hold a
// touched row (a worker's tails fall anywhere), so buffers of the whole
// embedding, read whole in vector lanes, cost less.
constexpr int kSpillMinWorkers = 9;
constexpr uint64_t kSpillAhead = 32;
constexpr size_t kMaxStackDim = 16;

// Words of the summary that follows a thread's n_words words of marks: a bit
// for each word of marks.
inline uint64_t summary_words(uint64_t n_words) { return (n_words + 63) / 64; }
// A thread waiting for a phase looks this many times with a pause in
// between, then this many times yielding the processor, then sleeps.
constexpr int kSpins = 200;
constexpr int kYields = 50;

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

// Learning rate of epoch n: epochs 0 and 1 both use initial_alpha.
inline float epoch_alpha(int n, int n_epochs, float initial_alpha) {
    return n == 0 ? initial_alpha
                  : (1.0f - static_cast<float>(n - 1) / static_cast<float>(n_epochs)) * initial_alpha;
}

// Worker buffers summed in index order, so the result does not depend on
// which task finished first; each summed entry is cleared in the same pass,
// ready for the next substep.
void reduce(const engine &w, uint64_t v_lo, uint64_t v_hi, float alpha) {
    for (uint64_t v = v_lo; v < v_hi; v++) {
        float acc = 0.0f;
        for (int tt = 0; tt < w.n_workers; tt++) {
            float &gv = w.gbuf[static_cast<size_t>(tt) * w.emb_len + v];
            acc += gv;
            gv = 0.0f;
        }
        w.embedding[v] = acc * alpha + w.embedding[v];
    }
}

// The sums of reduce, eight coordinates a step: each of the eight adds 0,
// g0, g1, ... in turn (in SSE2 or AVX lanes on x86-64). Clearing each entry as it is
// read, in the same pass, keeps the compiler from splitting it into passes of
// its own.
void reduce_dense(const engine &w, uint64_t v_lo, uint64_t v_hi, float alpha) {
    const int T = w.n_workers;
    float *emb = w.embedding;
    uint64_t v = v_lo;
    for (; v + 8 <= v_hi; v += 8) {
#ifdef OSTREL_LAYOUT_X86
        if (w.avx2)
            trovak_layout::reduce8_avx(w.gbuf + v, w.emb_len, T, alpha, emb + v);
        else
            trovak_layout::reduce8_sse2(w.gbuf + v, w.emb_len, T, alpha, emb + v);
#else
        float *g = w.gbuf + v;
        float acc[8];
        for (int l = 0; l < 8; l++) {
            acc[l] = 0.0f + g[l];
            g[l] = 0.0f;
        }
        for (int tt = 1; tt < T; tt++) {
            g += w.emb_len;
            for (int l = 0; l < 8; l++) {
                acc[l] = acc[l] + g[l];
                g[l] = 0.0f;
            }
        }
        for (int l = 0; l < 8; l++) emb[v + l] = acc[l] * alpha + emb[v + l];
#endif
    }
    reduce(w, v, v_hi, alpha);
}

// Worker t's sums of a substep, moved from the running thread's buffer g
// (rows marked in marks) into the worker's store in row order, each entry
// the row's number and its dim sums; g and marks are left clear. off[j] is
// where reduction slice j's entries begin.
template <int DIM>
void spill(const engine &w, int t, float *g, uint64_t *marks) {
    const int T = w.n_workers;
    const size_t row = static_cast<size_t>(DIM ? DIM : w.dim), stride = row + 1;
    uint32_t *store = w.store + static_cast<size_t>(t) * w.store_cap * stride;
    uint64_t *off = w.store_off + static_cast<size_t>(t) * (static_cast<size_t>(T) + 1);
    // First the touched rows in order, from the marks alone: the summary
    // names the words of marks that hold any.
    uint64_t c = 0, lo, hi;
    int j = 0;
    off[0] = 0;
    trovak_umap_share(static_cast<uint64_t>(w.vertices.n), 0, T, &lo, &hi);
    uint64_t *summary = marks + w.n_words;
    for (uint64_t si = 0; si < summary_words(w.n_words); si++) {
        for (uint64_t sbits = summary[si]; sbits; sbits &= sbits - 1) {
            const uint64_t wi = si * 64 + static_cast<uint64_t>(__builtin_ctzll(sbits));
            for (uint64_t bits = marks[wi]; bits; bits &= bits - 1) {
                const uint64_t r = wi * 64 + static_cast<uint64_t>(__builtin_ctzll(bits));
                while (r >= hi) {
                    off[++j] = c;
                    trovak_umap_share(static_cast<uint64_t>(w.vertices.n), j, T, &lo, &hi);
                }
                store[c++ * stride] = static_cast<uint32_t>(r);
            }
            marks[wi] = 0;
        }
        summary[si] = 0;
    }
    while (j < T) off[++j] = c;
    // Then their sums: each a random line of g, requested kSpillAhead rows
    // before it is moved.
    for (uint64_t q = 0; q < c; q++) {
        uint32_t *e = store + q * stride;
        if (q + kSpillAhead < c) __builtin_prefetch(g + static_cast<size_t>(e[kSpillAhead * stride]) * row);
        float *src = g + static_cast<size_t>(e[0]) * row;
        std::memcpy(e + 1, src, row * sizeof(float));
        std::memset(src, 0, row * sizeof(float));
    }
}

// The sums of reduce over the rows of slice j, from the workers' stores:
// each row adds the workers that touched it in index order. Leaving out the
// others adds nothing: their entries were +0.0, and the running sum, which
// starts at +0.0, is never -0.0 (x + y is -0.0 only when both are -0.0 in
// round-to-nearest), so adding +0.0 to it leaves it as it is, NaN and
// infinities included. Every row, touched or not, still gets
// acc * alpha + embedding.
template <int DIM>
void reduce_spilled(const engine &w, int j, float alpha) {
    const int T = w.n_workers;
    const size_t row = static_cast<size_t>(DIM ? DIM : w.dim), stride = row + 1;
    const size_t offs = static_cast<size_t>(T) + 1;
    uint64_t r_lo, r_hi;
    trovak_umap_share(static_cast<uint64_t>(w.vertices.n), j, T, &r_lo, &r_hi);
    // Each worker's part of the slice is a few entries written by some other
    // thread: all are requested before the first is read.
    for (int tt = 0; tt < T; tt++) {
        const uint64_t c0 = w.store_off[static_cast<size_t>(tt) * offs + static_cast<size_t>(j)];
        __builtin_prefetch(w.store + (static_cast<size_t>(tt) * w.store_cap + c0) * stride);
    }
    // The slice's sums are cleared here, in one stream, rather than after the
    // last substep: the entries then find them in cache, not at random in
    // memory.
    float *acc = w.sum;
    std::memset(acc + r_lo * row, 0, (r_hi - r_lo) * row * sizeof(float));
    for (int tt = 0; tt < T; tt++) {
        const uint64_t *off = w.store_off + static_cast<size_t>(tt) * offs;
        const uint32_t *store = w.store + static_cast<size_t>(tt) * w.store_cap * stride;
        for (uint64_t c = off[j]; c < off[j + 1]; c++) {
            const uint32_t *e = store + c * stride;
            float v[DIM ? DIM : kMaxStackDim];
            float *a = acc + static_cast<size_t>(e[0]) * row;
            if (DIM || row <= kMaxStackDim) {
                std::memcpy(v, e + 1, row * sizeof(float));
                for (size_t d = 0; d < row; d++) a[d] += v[d];
            } else {
                for (size_t d = 0; d < row; d++) {
                    float x;
                    std::memcpy(&x, e + 1 + d, sizeof x);
                    a[d] += x;
                }
            }
        }
    }
    float *emb = w.embedding;
    for (size_t v = r_lo * row; v < r_hi * row; v++) emb[v] = acc[v] * alpha + emb[v];
}

// Task t of phase p, run by thread `me`: gradients of worker t's run of a
// substep, or the reduction of slice t of the embedding.
void run_task(const engine &w, uint64_t p, int t, int me) {
    const int T = w.n_workers;
    const uint64_t per_epoch = 2 * static_cast<uint64_t>(w.n_substeps);
    const int n = w.epoch_lo + static_cast<int>(p / per_epoch);
    const int64_t s = static_cast<int64_t>((p % per_epoch) / 2);
    if (p % 2 == 0) {
        const bool spilled = w.store != nullptr;
        // Spilled: the running thread's buffer, clear after every task.
        // Otherwise the worker's own; the call's first phase clears it, and
        // afterwards each reduction clears what it has summed.
        float *g = w.gbuf + static_cast<size_t>(spilled ? me : t) * w.emb_len;
        uint64_t *marks =
            spilled ? w.marks + static_cast<size_t>(me) * (w.n_words + summary_words(w.n_words)) : nullptr;
        if (!spilled && p == 0) std::memset(g, 0, w.emb_len * sizeof(float));
        if (s >= w.n_edges) {
            if (spilled) std::memset(w.store_off + static_cast<size_t>(t) * (static_cast<size_t>(T) + 1), 0,
                                     (static_cast<size_t>(T) + 1) * sizeof(uint64_t));
            return;
        }
        // Edges of this substep: i = s + S * k for k < K.
        const int64_t K = (w.n_edges - s + w.n_substeps - 1) / w.n_substeps;
        uint64_t k_lo, k_hi;
        trovak_umap_share(static_cast<uint64_t>(K), t, T, &k_lo, &k_hi);
        const int64_t base = trovak_layout::substep_base(s, w.n_edges, w.n_substeps);
        edge_record *run = w.edges + base;
        int32_t *due = w.due + base;
        switch (w.edge_build) {
            case ostrel_simd::level::avx512:
                trovak_layout::run_edges_avx512(w, g, marks, run, due, s, k_lo, k_hi, n);
                break;
            case ostrel_simd::level::avx2:
                trovak_layout::run_edges_avx2(w, g, marks, run, due, s, k_lo, k_hi, n);
                break;
            default:
                trovak_layout::run_edges_plain(w, g, marks, run, due, s, k_lo, k_hi, n);
        }
        if (spilled) {
            if (w.dim == 2)
                spill<2>(w, t, g, marks);
            else
                spill<0>(w, t, g, marks);
        }
        return;
    }
    const float alpha = epoch_alpha(n, w.n_epochs, w.initial_alpha);
    if (w.store) {
        if (w.dim == 2)
            reduce_spilled<2>(w, t, alpha);
        else
            reduce_spilled<0>(w, t, alpha);
        return;
    }
    uint64_t v_lo, v_hi;
    trovak_umap_share(w.emb_len, t, T, &v_lo, &v_hi);
    reduce_dense(w, v_lo, v_hi, alpha);
}

// Waits until done >= target: a short spin, then yielding, then asleep. A
// task's finisher wakes sleepers when it completes a phase.
void wait_done(engine &w, uint64_t target) {
    for (int i = 0; i < kSpins; i++) {
        if (w.done.load(std::memory_order_acquire) >= target) return;
        ostrel_threads::spin_pause();
    }
    for (int i = 0; i < kYields; i++) {
        if (w.done.load(std::memory_order_acquire) >= target) return;
        sched_yield();
    }
    pthread_mutex_lock(&w.mtx);
    // The counter and the flag are each written before the other is read
    // (sequentially consistent), so either the finisher sees a sleeper or
    // the sleeper sees the finished phase.
    w.sleepers.fetch_add(1, std::memory_order_seq_cst);
    while (w.done.load(std::memory_order_seq_cst) < target) pthread_cond_wait(&w.cond, &w.mtx);
    w.sleepers.fetch_sub(1, std::memory_order_seq_cst);
    pthread_mutex_unlock(&w.mtx);
}

void finish_task(engine &w) {
    const uint64_t d = w.done.fetch_add(1, std::memory_order_seq_cst) + 1;
    if (d % w.n_tasks == 0 && w.sleepers.load(std::memory_order_seq_cst) > 0) {
        pthread_mutex_lock(&w.mtx);
        pthread_cond_broadcast(&w.cond);
        pthread_mutex_unlock(&w.mtx);
    }
}

// run_task, timed when the caller asked for the tasks' times.
void run_timed(const engine &w, uint64_t p, int t, int me) {
    if (!w.task_seconds) return run_task(w, p, t, me);
    const double t0 = ostrel_threads::thread_seconds();
    run_task(w, p, t, me);
    w.task_seconds[p * static_cast<uint64_t>(w.n_workers) + static_cast<uint64_t>(t)] = ostrel_threads::thread_seconds() - t0;
}

bool try_task(engine &w, uint64_t p, int t, int me) {
    uint64_t expect = p;
    if (w.claims[t].load(std::memory_order_relaxed) != p) return false;
    if (!w.claims[t].compare_exchange_strong(expect, p + 1, std::memory_order_relaxed)) return false;
    run_timed(w, p, t, me);
    finish_task(w);
    return true;
}

// Thread `me` of P: phase by phase, its own tasks first, then any task of the
// phase still unclaimed. A thread that fell behind joins the current phase.
void execute(engine &w, int me, int P) {
    const int T = w.n_workers;
    const uint64_t TT = static_cast<uint64_t>(T);
    uint64_t lo, hi;
    trovak_umap_share(TT, me, P, &lo, &hi);
    const int own_lo = static_cast<int>(lo), own_hi = static_cast<int>(hi);
    uint64_t p = 0;
    while (p < w.n_phases) {
        wait_done(w, p * TT);
        const uint64_t now = w.done.load(std::memory_order_acquire) / TT;
        if (now > p) p = now;
        if (p >= w.n_phases) break;
        for (int t = own_lo; t < own_hi; t++) try_task(w, p, t, me);
        for (int t = own_hi; t < T; t++) try_task(w, p, t, me);
        for (int t = 0; t < own_lo; t++) try_task(w, p, t, me);
        p++;
    }
}

struct executor_args {
    engine *w;
    int me;
    int P;
};

// Waits for the starting thread's word: 1 go, 2 leave.
int wait_gate(engine &w) {
    int g = w.gate.load(std::memory_order_acquire);
    if (g) return g;
    pthread_mutex_lock(&w.mtx);
    while ((g = w.gate.load(std::memory_order_acquire)) == 0) pthread_cond_wait(&w.cond, &w.mtx);
    pthread_mutex_unlock(&w.mtx);
    return g;
}

void set_gate(engine &w, int g) {
    pthread_mutex_lock(&w.mtx);
    w.gate.store(g, std::memory_order_release);
    pthread_cond_broadcast(&w.cond);
    pthread_mutex_unlock(&w.mtx);
}

void *executor_main(void *arg) {
    const executor_args &x = *static_cast<const executor_args *>(arg);
    if (wait_gate(*x.w) == 1) execute(*x.w, x.me, x.P);
    return nullptr;
}

// Scratch of one engine call, freed together.
struct engine_scratch {
    float *gbuf = nullptr;      // T worker buffers, or (spilled) P thread buffers, of emb_len floats
    uint64_t *marks = nullptr;  // spilled: P thread bitmaps of n_words words
    float *sum = nullptr;       // spilled: the reduction's sums, emb_len floats
    uint32_t *store = nullptr;      // spilled: T stores of cap entries of 1 + dim words ...
    uint64_t *store_off = nullptr;  // ... and T + 1 slice starts
    void *threads_block = nullptr;  // claims, thread handles and their arguments
    bool ok = false;

    // n_buffers gradient buffers: T, or P when spilled. A byte count that
    // does not fit size_t must fail, not wrap into a short block.
    engine_scratch(uint64_t emb_len, uint64_t n_words, int n_workers, int n_buffers, bool spilled, uint64_t cap,
                   int dim, int n_threads) {
        const size_t workers = static_cast<size_t>(n_workers), buffers = static_cast<size_t>(n_buffers);
        if (emb_len > SIZE_MAX / sizeof(float) / buffers) return;
        if (spilled) {
            // Zero pages from the system: only the rows a thread touches are ever written.
            gbuf = trovak_layout::alloc_huge<float>(emb_len * buffers, true);
            if (!gbuf) return;
            const uint64_t mark_words = n_words + summary_words(n_words);
            if (mark_words > SIZE_MAX / sizeof(uint64_t) / buffers) return;
            marks = trovak_layout::alloc_huge<uint64_t>(mark_words * buffers, true);
            sum = trovak_layout::alloc_huge<float>(emb_len, false);  // cleared slice by slice
            if (!marks || !sum) return;
            const size_t stride = static_cast<size_t>(dim) + 1;
            if (cap > SIZE_MAX / sizeof(uint32_t) / stride / workers) return;
            if (workers + 1 > SIZE_MAX / sizeof(uint64_t) / workers) return;
            store = trovak_layout::alloc_huge<uint32_t>(cap * workers * stride, false);
            store_off = static_cast<uint64_t *>(std::malloc((workers + 1) * workers * sizeof(uint64_t)));
            if (!store || !store_off) return;
        } else {
            gbuf = trovak_layout::alloc_huge<float>(emb_len * buffers, false);
            if (!gbuf) return;
        }
        threads_block = std::malloc(block_bytes(n_workers, n_threads));
        ok = threads_block != nullptr;
    }
    static size_t block_bytes(int n_workers, int n_threads) {
        return static_cast<size_t>(n_workers) * sizeof(std::atomic<uint64_t>) +
               static_cast<size_t>(n_threads) * (sizeof(pthread_t) + sizeof(executor_args));
    }
    engine_scratch(const engine_scratch &) = delete;
    engine_scratch &operator=(const engine_scratch &) = delete;
    ~engine_scratch() {
        std::free(gbuf);
        std::free(marks);
        std::free(sum);
        std::free(store);
        std::free(store_off);
        std::free(threads_block);
    }
};

// The edge loop's build, draws and powers for this process and paths.
void choose_edge_build(engine &w, float b, const trovak_layout::engine_paths &paths) {
    const ostrel_simd::level active = ostrel_simd::active();
    const ostrel_simd::level lvl = active < paths.max_level ? active : paths.max_level;
    w.avx2 = lvl >= ostrel_simd::level::avx2;
    w.pw = paths.exact_powf && w.avx2 ? trovak_powf::for_exponents(b, b - 1.0f) : nullptr;
    w.edge_build = lvl;
    if (lvl == ostrel_simd::level::avx512 && !trovak_layout::edges_avx512_usable(w.pw))
        w.edge_build = ostrel_simd::level::avx2;
    for (int q = 0; q < 8; q++) w.pow_y[q] = w.pow_y_mixed[q] = b;
    w.pow_y_mixed[7] = b - 1.0f;
    w.tame_y = trovak_powf::tame_exponent(b) && trovak_powf::tame_exponent(b - 1.0f);
}

// The fields every engine call sets alike; the scratch of either engine null.
void engine_common(engine &w, float *embedding, int dim, const trovak_layout::state_view &v, int n_epochs, int lo,
                   float a, float b, float gamma, float initial_alpha, uint64_t seed,
                   const trovak_layout::engine_paths &paths) {
    w.embedding = embedding;
    w.dim = dim;
    w.vertices = trovak_umap_modulus_of(static_cast<uint32_t>(v.h->n_samples));
    w.n_edges = v.h->n_edges;
    w.edges = v.edges;
    w.due = v.due;
    w.n_workers = v.h->n_workers;
    w.n_substeps = v.h->n_substeps;
    w.n_epochs = n_epochs;
    w.epoch_lo = lo;
    w.a = a;
    w.b = b;
    w.gamma = gamma;
    w.initial_alpha = initial_alpha;
    w.negative_sample_rate = v.h->negative_sample_rate;
    w.seed = seed;
    w.emb_len = static_cast<uint64_t>(v.h->n_samples) * static_cast<uint64_t>(dim);
    w.gbuf = nullptr;
    w.marks = nullptr;
    w.n_words = 0;
    w.sum = nullptr;
    w.store = nullptr;
    w.store_off = nullptr;
    w.store_cap = 0;
    w.slots = nullptr;
    w.row_off = nullptr;
    w.pos = nullptr;
    w.claims = nullptr;
    w.task_seconds = paths.task_seconds;
    choose_edge_build(w, b, paths);
}

enum class spawn_rule {
    // Every one of P threads must start before any works; the calling thread
    // only starts and joins them. A failed start sends them home: nothing is
    // written. (The threaded whole-layout entry, whose fallback needs an untouched state.)
    all_or_nothing,
    // P - 1 threads are started and the calling thread is the P-th; those
    // that cannot be started are replaced by the others.
    best_effort,
};

enum class engine_status { ok, no_memory, no_threads };

// Epochs [lo, hi) of a state with T >= 2 on at most P threads.
engine_status run_engine(float *embedding, int dim, void *state, int n_epochs, int lo, int hi, float a,
                         float b, float gamma, float initial_alpha, uint64_t seed, int P, spawn_rule rule,
                         trovak_layout::engine_paths paths = {}) {
    const trovak_layout::state_view v = trovak_layout::view_of(state);
    const int T = v.h->n_workers;
    if (P > T) P = T;
    if (P < 1) P = 1;
    const int n_samples = v.h->n_samples;
    const uint64_t emb_len = static_cast<uint64_t>(n_samples) * static_cast<uint64_t>(dim);
    const uint64_t n_words = (static_cast<uint64_t>(n_samples) + 63) / 64;
    const bool spilled = paths.spill && T >= kSpillMinWorkers;
    const int n_threads = rule == spawn_rule::all_or_nothing ? P : P - 1;
    // A worker's run of a substep holds at most K / T + 1 edges, K the
    // largest substep's, and each touches two rows.
    const int64_t S = v.h->n_substeps;
    const uint64_t k_max = static_cast<uint64_t>((v.h->n_edges + S - 1) / S);
    uint64_t cap = 2 * (k_max / static_cast<uint64_t>(T) + 1);
    if (cap > static_cast<uint64_t>(n_samples)) cap = static_cast<uint64_t>(n_samples);
    engine_scratch mem(emb_len, n_words, T, spilled ? P : T, spilled, cap, dim, n_threads);
    if (!mem.ok) return engine_status::no_memory;

    engine w;
    engine_common(w, embedding, dim, v, n_epochs, lo, a, b, gamma, initial_alpha, seed, paths);
    w.n_phases = static_cast<uint64_t>(hi - lo) * 2 * static_cast<uint64_t>(w.n_substeps);
    w.gbuf = mem.gbuf;
    w.marks = mem.marks;
    w.n_words = n_words;
    w.sum = mem.sum;
    w.store = mem.store;
    w.store_off = mem.store_off;
    w.store_cap = cap;
    w.n_tasks = static_cast<uint64_t>(T);

    if (n_threads == 0) {
        // One thread: every task in order on the calling thread.
        for (uint64_t p = 0; p < w.n_phases; p++)
            for (int t = 0; t < T; t++) run_timed(w, p, t, 0);
        return engine_status::ok;
    }

    auto *block = static_cast<unsigned char *>(mem.threads_block);
    w.claims = reinterpret_cast<std::atomic<uint64_t> *>(block);
    for (int t = 0; t < T; t++) new (&w.claims[t]) std::atomic<uint64_t>(0);
    auto *threads = reinterpret_cast<pthread_t *>(block + static_cast<size_t>(T) * sizeof(std::atomic<uint64_t>));
    auto *args = reinterpret_cast<executor_args *>(threads + n_threads);
    w.done.store(0, std::memory_order_relaxed);
    w.sleepers.store(0, std::memory_order_relaxed);
    w.gate.store(rule == spawn_rule::best_effort ? 1 : 0, std::memory_order_relaxed);
    pthread_mutex_init(&w.mtx, nullptr);
    pthread_cond_init(&w.cond, nullptr);

    const int first = rule == spawn_rule::best_effort ? 1 : 0;  // the caller is thread 0
    int spawned = 0;
    bool spawn_failed = false;
    for (int i = 0; i < n_threads; i++) {
        args[i] = executor_args{&w, first + i, P};
        if (pthread_create(&threads[i], nullptr, executor_main, &args[i]) != 0) {
            spawn_failed = true;
            break;
        }
        spawned++;
    }
    if (rule == spawn_rule::all_or_nothing) {
        set_gate(w, spawn_failed ? 2 : 1);
    } else {
        execute(w, 0, P);
    }
    for (int i = 0; i < spawned; i++) pthread_join(threads[i], nullptr);
    pthread_mutex_destroy(&w.mtx);
    pthread_cond_destroy(&w.cond);
    if (rule == spawn_rule::all_or_nothing && spawn_failed) return engine_status::no_threads;
    return engine_status::ok;
}

// --- Edge order (T = 0) -------------------------------------------------------
//
// Every edge of a substep writes its head's and its tail's gradients into two
// rows of slots of its own; then each row of the embedding adds the slots of
// the edges that name it in the substep's edge order (head before tail
// within an edge) and moves by acc * alpha. No sum depends on which task,
// thread or partition computed a term, so the bytes are the same on any
// number of threads, and the tasks can be cut as finely as the threads need.
//
// The slots lie by row, and within a row by edge, so that the reduction
// reads them in one stream (and clears them for the next substep) while the
// edges write theirs at random, ahead of time, as the dense buffers are
// written. Where each record's two slots lie is a counting sort of the
// substep's records, made by the call's first phase (ends never change).

// Edges of substep s.
inline uint64_t substep_edges(const engine &w, int64_t s) {
    return static_cast<uint64_t>((w.n_edges - s + w.n_substeps - 1) / w.n_substeps);
}

// Substep s's slots: row r's run is row_off[r] .. row_off[r + 1]. A record
// with an end outside the embedding (a damaged state) is never computed and
// gets none.
void build_order(const engine &w, int64_t s) {
    const uint64_t n = w.vertices.n, K = substep_edges(w, s);
    const int64_t base = trovak_layout::substep_base(s, w.n_edges, w.n_substeps);
    const edge_record *run = w.edges + base;
    uint32_t *off = w.row_off + static_cast<size_t>(s) * (n + 1);
    uint32_t *pos = w.pos + 2 * static_cast<size_t>(base);
    std::memset(off, 0, (n + 1) * sizeof(uint32_t));
    auto inside = [n](const edge_record &e) {
        return static_cast<uint32_t>(e.head) < n && static_cast<uint32_t>(e.tail) < n;
    };
    for (uint64_t k = 0; k < K; k++) {
        if (!inside(run[k])) continue;
        off[static_cast<uint32_t>(run[k].head) + 1]++;
        off[static_cast<uint32_t>(run[k].tail) + 1]++;
    }
    for (uint64_t r = 0; r < n; r++) off[r + 1] += off[r];
    // off[r] is row r's cursor while the slots are placed, then row r + 1's start.
    for (uint64_t k = 0; k < K; k++) {
        if (!inside(run[k])) continue;
        pos[2 * k] = off[run[k].head]++;
        pos[2 * k + 1] = off[run[k].tail]++;
    }
    for (uint64_t r = n; r > 0; r--) off[r] = off[r - 1];
    off[0] = 0;
}

#ifndef OSTREL_LAYOUT_X86
// The bits of v where m is set: v or +0.0.
inline float masked(float v, uint32_t m) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits &= m;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
#endif

// Rows [r_lo, r_hi) of substep s: each adds its run of slots in order, from
// +0.0; then the runs are cleared. A row's run length follows the graph, so
// a loop per row would mispredict its end about once a row: in 2-d the
// first kFixedRun slots are added without a branch, those past the run as
// +0.0, which changes no sum (a sum of slots is never -0.0: each slot is
// not, and in round-to-nearest x + y is -0.0 only when both are).
constexpr uint32_t kFixedRun = 4;
#ifdef OSTREL_LAYOUT_X86
static_assert(kFixedRun == trovak_layout::kFixedRun2, "the SSE2 form's run");
#endif
template <int DIM>
void reduce_order(const engine &w, int64_t s, uint64_t r_lo, uint64_t r_hi, float alpha) {
    const size_t row = static_cast<size_t>(DIM ? DIM : w.dim);
    const uint64_t n = w.vertices.n;
    const uint32_t *off = w.row_off + static_cast<size_t>(s) * (n + 1);
    float *emb = w.embedding;
    const uint32_t end = off[r_hi];  // the task reads no slot of another
    for (uint64_t r = r_lo; r < r_hi; r++) {
        const uint32_t c0 = off[r], count = off[r + 1] - c0;
        const float *g = w.slots + static_cast<size_t>(c0) * row;
        float *e = emb + r * row;
        if (DIM == 2 && c0 + kFixedRun <= end) {
#ifdef OSTREL_LAYOUT_X86
            trovak_layout::reduce_run2_sse2(g, count, alpha, e);
#else
            float ax = 0.0f, ay = 0.0f;
            for (uint32_t c = 0; c < kFixedRun; c++) {
                const uint32_t m = 0u - static_cast<uint32_t>(c < count);
                ax += masked(g[2 * c], m);
                ay += masked(g[2 * c + 1], m);
            }
            for (uint32_t c = kFixedRun; c < count; c++) {
                ax += g[2 * c];
                ay += g[2 * c + 1];
            }
            e[0] = ax * alpha + e[0];
            e[1] = ay * alpha + e[1];
#endif
            continue;
        }
        for (size_t d = 0; d < row; d++) {
            float acc = 0.0f;
            for (uint32_t c = 0; c < count; c++) acc += g[c * row + d];
            e[d] = acc * alpha + e[d];
        }
    }
    std::memset(w.slots + static_cast<size_t>(off[r_lo]) * row, 0, static_cast<size_t>(end - off[r_lo]) * row * sizeof(float));
}

// Task t of phase p: phase 0 sorts substeps t, t + Q, ...; then each
// substep of each epoch has a gradient phase (a run of its edges) and a
// reduction phase (a run of rows).
void run_order_task(const engine &w, uint64_t p, uint64_t t) {
    const uint64_t Q = w.n_tasks;
    if (p == 0) {
        for (uint64_t s = t; s < static_cast<uint64_t>(w.n_substeps); s += Q) build_order(w, static_cast<int64_t>(s));
        return;
    }
    const uint64_t per_epoch = 2 * static_cast<uint64_t>(w.n_substeps), q = p - 1;
    const int n = w.epoch_lo + static_cast<int>(q / per_epoch);
    const int64_t s = static_cast<int64_t>((q % per_epoch) / 2);
    if (q % 2 == 0) {
        uint64_t k_lo, k_hi;
        trovak_umap_share(substep_edges(w, s), static_cast<int>(t), static_cast<int>(Q), &k_lo, &k_hi);
        if (k_lo == k_hi) return;
        const int64_t base = trovak_layout::substep_base(s, w.n_edges, w.n_substeps);
        edge_record *run = w.edges + base;
        int32_t *due = w.due + base;
        switch (w.edge_build) {
            case ostrel_simd::level::avx512:
                trovak_layout::run_edges_avx512(w, w.slots, nullptr, run, due, s, k_lo, k_hi, n);
                break;
            case ostrel_simd::level::avx2:
                trovak_layout::run_edges_avx2(w, w.slots, nullptr, run, due, s, k_lo, k_hi, n);
                break;
            default:
                trovak_layout::run_edges_plain(w, w.slots, nullptr, run, due, s, k_lo, k_hi, n);
        }
        return;
    }
    uint64_t r_lo, r_hi;
    trovak_umap_share(w.vertices.n, static_cast<int>(t), static_cast<int>(Q), &r_lo, &r_hi);
    const float alpha = epoch_alpha(n, w.n_epochs, w.initial_alpha);
    if (w.dim == 2)
        reduce_order<2>(w, s, r_lo, r_hi, alpha);
    else
        reduce_order<0>(w, s, r_lo, r_hi, alpha);
}

// Any thread: claims the next task of any phase, waits until every earlier
// phase is done, runs it. Every task of a phase is claimed before any of
// the next, and a thread holds one task at a time, so each wait ends.
void execute_order(engine &w) {
    const uint64_t total = w.n_phases * w.n_tasks;
    for (;;) {
        const uint64_t x = w.next.fetch_add(1, std::memory_order_relaxed);
        if (x >= total) return;
        const uint64_t p = x / w.n_tasks;
        wait_done(w, p * w.n_tasks);
        run_order_task(w, p, x % w.n_tasks);
        finish_task(w);
    }
}

void *order_main(void *arg) {
    execute_order(*static_cast<engine *>(arg));
    return nullptr;
}

// Scratch of one edge-order call, freed together.
struct order_scratch {
    float *slots = nullptr;
    uint32_t *row_off = nullptr;
    uint32_t *pos = nullptr;
    pthread_t *threads = nullptr;
    bool ok = false;
    order_scratch(uint64_t k_max, uint64_t n, int64_t S, int64_t n_edges, int dim, int n_threads) {
        // Slot numbers and row starts are 32-bit.
        if (2 * k_max > UINT32_MAX) return;
        const uint64_t row = static_cast<uint64_t>(dim);
        if (k_max > SIZE_MAX / sizeof(float) / 2 / row) return;
        if (n + 1 > SIZE_MAX / sizeof(uint32_t) / static_cast<uint64_t>(S)) return;
        if (static_cast<uint64_t>(n_edges) > SIZE_MAX / sizeof(uint32_t) / 2) return;
        // Zero: each reduction clears the slots it has summed.
        slots = trovak_layout::alloc_huge<float>(2 * k_max * row, true);
        row_off = trovak_layout::alloc_huge<uint32_t>((n + 1) * static_cast<uint64_t>(S), false);
        pos = trovak_layout::alloc_huge<uint32_t>(2 * static_cast<uint64_t>(n_edges), false);
        threads = static_cast<pthread_t *>(std::malloc(static_cast<size_t>(n_threads > 0 ? n_threads : 1) *
                                                       sizeof(pthread_t)));
        ok = slots && row_off && pos && threads;
    }
    order_scratch(const order_scratch &) = delete;
    order_scratch &operator=(const order_scratch &) = delete;
    ~order_scratch() {
        std::free(slots);
        std::free(row_off);
        std::free(pos);
        std::free(threads);
    }
};

// Tasks per phase on P threads: enough that a slow task or a descheduled
// thread costs little, few enough that a task's run holds some hundreds of
// edges.
uint64_t order_tasks(uint64_t k_max, int P) {
    if (P <= 1) return 1;
    uint64_t q = 8 * static_cast<uint64_t>(P);
    const uint64_t by_edges = k_max / 256;
    if (q > by_edges) q = by_edges;
    return q < static_cast<uint64_t>(P) ? static_cast<uint64_t>(P) : q;
}

// Epochs [lo, hi) of an edge-order state on at most P threads, the calling
// thread one of them; threads that cannot be started are made up by the others.
engine_status run_edge_order(float *embedding, int dim, void *state, int n_epochs, int lo, int hi, float a,
                             float b, float gamma, float initial_alpha, uint64_t seed, int P,
                             trovak_layout::engine_paths paths) {
    const trovak_layout::state_view v = trovak_layout::view_of(state);
    const int n_samples = v.h->n_samples;
    const int64_t S = v.h->n_substeps;
    const uint64_t k_max = static_cast<uint64_t>((v.h->n_edges + S - 1) / S);
    // No more threads than runs of 16 edges in a substep, whatever the caller asks.
    if (static_cast<uint64_t>(P) > k_max / 16) P = static_cast<int>(k_max / 16);
    if (P < 1) P = 1;
    const uint64_t Q = order_tasks(k_max, P);
    if (static_cast<uint64_t>(P) > Q) P = static_cast<int>(Q);
    order_scratch mem(k_max, static_cast<uint64_t>(n_samples), S, v.h->n_edges, dim, P - 1);
    if (!mem.ok) return engine_status::no_memory;

    engine w;
    engine_common(w, embedding, dim, v, n_epochs, lo, a, b, gamma, initial_alpha, seed, paths);
    w.n_phases = 1 + static_cast<uint64_t>(hi - lo) * 2 * static_cast<uint64_t>(S);
    w.slots = mem.slots;
    w.row_off = mem.row_off;
    w.pos = mem.pos;
    w.n_tasks = Q;
    w.task_seconds = nullptr;

    if (P == 1) {
        for (uint64_t p = 0; p < w.n_phases; p++)
            for (uint64_t t = 0; t < Q; t++) run_order_task(w, p, t);
        return engine_status::ok;
    }
    w.next.store(0, std::memory_order_relaxed);
    w.done.store(0, std::memory_order_relaxed);
    w.sleepers.store(0, std::memory_order_relaxed);
    pthread_mutex_init(&w.mtx, nullptr);
    pthread_cond_init(&w.cond, nullptr);
    int spawned = 0;
    for (int i = 0; i < P - 1; i++) {
        if (pthread_create(&mem.threads[i], nullptr, order_main, &w) != 0) break;
        spawned++;
    }
    execute_order(w);
    for (int i = 0; i < spawned; i++) pthread_join(mem.threads[i], nullptr);
    pthread_mutex_destroy(&w.mtx);
    pthread_cond_destroy(&w.cond);
    return engine_status::ok;
}

int resolve_threads(int n_threads) {
    if (n_threads >= 1) return n_threads;
    const long cpus = trovak_umap_online_cpus();
    return cpus > INT_MAX ? INT_MAX : static_cast<int>(cpus);
}

}  // namespace

extern "C" int64_t trovak_umap_layout_state_bytes(int64_t n_edges) {
    return trovak_layout::state_bytes(n_edges);
}

extern "C" int trovak_umap_layout_state_init_f32(void *state, int64_t state_bytes, int n_samples,
                                                 const int32_t *head, const int32_t *tail, int64_t n_edges,
                                                 const float *epochs_per_sample, float negative_sample_rate,
                                                 int n_workers, int n_substeps) {
    using namespace trovak_layout;
    if (!state || !head || !tail || !epochs_per_sample) return -1;
    if (n_samples <= 0 || n_edges <= 0 || n_workers < 0) return -1;
    if (negative_sample_rate <= 0.0f) return -1;
    const int64_t need = trovak_layout::state_bytes(n_edges);
    if (need == 0 || state_bytes < need) return -1;
    if (reinterpret_cast<uintptr_t>(state) % kStateAlign != 0) return -1;
    if (!trovak_umap_edges_in_range(head, tail, n_edges, n_samples)) return -1;

    // T = 0: sums in edge order, for any thread count.
    const int T = n_edges < n_workers ? static_cast<int>(n_edges) : n_workers;
    int S = 1;
    if (T != 1) S = n_substeps > 0 ? static_cast<int>(n_substeps < n_edges ? n_substeps : n_edges)
                                  : resolve_substeps(n_edges, n_samples);
    auto *h = static_cast<state_header *>(state);
    std::memset(h, 0, sizeof *h);
    h->magic = kStateMagic;
    h->version = kStateVersion;
    h->header_bytes = sizeof(state_header);
    h->n_edges = n_edges;
    h->n_samples = n_samples;
    h->n_workers = T;
    h->n_substeps = S;
    h->negative_sample_rate = negative_sample_rate;
    h->fields_hash = header_hash(h);
    const state_view v = view_of(state);
    for (int64_t i = 0; i < n_edges; i++) {
        const int64_t at = substep_base(i % S, n_edges, S) + i / S;
        edge_record &e = v.edges[at];
        const double eps = static_cast<double>(epochs_per_sample[i]);
        e.head = head[i];
        e.tail = tail[i];
        e.epochs_per_sample = epochs_per_sample[i];
        e.reserved = 0;
        e.eons = eps;
        e.eonn = eps / static_cast<double>(negative_sample_rate);
        // A disabled edge is never due.
        v.due[at] = epochs_per_sample[i] <= 0.0f ? INT32_MAX : trovak_umap_first_due_epoch(eps);
    }
    // The padding after the due array, so that equal layouts are equal bytes.
    const int64_t used = static_cast<int64_t>(sizeof(state_header)) +
                         n_edges * static_cast<int64_t>(sizeof(edge_record) + sizeof(int32_t));
    std::memset(static_cast<unsigned char *>(state) + used, 0, static_cast<size_t>(need - used));
    return 0;
}

extern "C" int trovak_umap_layout_state_check(const void *state, int64_t state_bytes, int n_samples) {
    using namespace trovak_layout;
    if (!header_ok(state, state_bytes)) return -1;
    const state_view v = view_of(const_cast<void *>(state));
    if (v.h->n_samples != n_samples) return -1;
    const uint32_t n = static_cast<uint32_t>(n_samples);
    for (int64_t at = 0; at < v.h->n_edges; at++) {
        const edge_record &e = v.edges[at];
        if (static_cast<uint32_t>(e.head) >= n || static_cast<uint32_t>(e.tail) >= n) return -1;
        if (e.reserved != 0) return -1;
        // The due epoch follows from the schedule; a record whose due epoch
        // does not was not written by these kernels.
        const int32_t due = e.epochs_per_sample <= 0.0f ? INT32_MAX : trovak_umap_first_due_epoch(e.eons);
        if (v.due[at] != due) return -1;
    }
    return 0;
}

extern "C" int trovak_umap_layout_state_info(const void *state, int64_t state_bytes, int64_t *n_edges,
                                             int *n_samples, int *n_workers, int *n_substeps) {
    if (!trovak_layout::header_ok(state, state_bytes)) return -1;
    const auto *h = static_cast<const trovak_layout::state_header *>(state);
    if (n_edges) *n_edges = h->n_edges;
    if (n_samples) *n_samples = h->n_samples;
    if (n_workers) *n_workers = h->n_workers;
    if (n_substeps) *n_substeps = h->n_substeps;
    return 0;
}

int trovak_layout::layout_epochs(float *embedding, int n_samples, int dim, void *state, int64_t state_bytes,
                                 int n_epochs, int epoch_lo, int epoch_hi, float a, float b, float gamma,
                                 float initial_alpha, uint64_t seed, int n_threads, engine_paths paths) {
    if (!embedding || !trovak_layout::header_ok(state, state_bytes)) return -1;
    const auto *h = static_cast<const trovak_layout::state_header *>(state);
    if (h->n_samples != n_samples || dim <= 0 || n_epochs <= 0) return -1;
    if (epoch_lo < 0 || epoch_lo > epoch_hi || epoch_hi > n_epochs) return -1;
    if (epoch_lo == epoch_hi) return 0;
    if (h->n_workers == 1) {
        trovak_umap_sequential_epochs(embedding, dim, state, n_epochs, epoch_lo, epoch_hi, a, b, gamma,
                                      initial_alpha, seed);
        return 0;
    }
    if (h->n_workers == 0) {
        const engine_status st = run_edge_order(embedding, dim, state, n_epochs, epoch_lo, epoch_hi, a, b, gamma,
                                                initial_alpha, seed, resolve_threads(n_threads), paths);
        return st == engine_status::ok ? 0 : -2;
    }
    const engine_status st = run_engine(embedding, dim, state, n_epochs, epoch_lo, epoch_hi, a, b, gamma,
                                        initial_alpha, seed, resolve_threads(n_threads),
                                        spawn_rule::best_effort, paths);
    return st == engine_status::ok ? 0 : -2;
}

extern "C" int trovak_umap_layout_epochs_f32(float *embedding, int n_samples, int dim, void *state,
                                             int64_t state_bytes, int n_epochs, int epoch_lo, int epoch_hi,
                                             float a, float b, float gamma, float initial_alpha, uint64_t seed,
                                             int n_threads) {
    return trovak_layout::layout_epochs(embedding, n_samples, dim, state, state_bytes, n_epochs, epoch_lo,
                                        epoch_hi, a, b, gamma, initial_alpha, seed, n_threads, {});
}

extern "C" int trovak_umap_optimize_layout_workers_f32(
    float *embedding, int n_samples, int dim, const int32_t *head, const int32_t *tail, int64_t n_edges,
    const float *epochs_per_sample, int n_epochs, float a, float b, float gamma, float initial_alpha,
    float negative_sample_rate, uint64_t seed, int n_workers, int n_threads) {
    if (!embedding || !head || !tail || !epochs_per_sample) return -1;
    if (n_samples <= 0 || dim <= 0 || n_edges <= 0 || n_epochs <= 0 || n_workers < 0) return -1;
    if (negative_sample_rate <= 0.0f) return -1;
    if (!trovak_umap_edges_in_range(head, tail, n_edges, n_samples)) return -1;
    trovak_layout::owned_state st(n_edges);
    if (!st.state) return -2;
    if (trovak_umap_layout_state_init_f32(st.state, st.bytes, n_samples, head, tail, n_edges,
                                          epochs_per_sample, negative_sample_rate, n_workers, 0) != 0)
        return -1;
    return trovak_umap_layout_epochs_f32(embedding, n_samples, dim, st.state, st.bytes, n_epochs, 0, n_epochs,
                                         a, b, gamma, initial_alpha, seed, n_threads);
}

extern "C" int trovak_umap_optimize_layout_euclidean_f32_parallel(
    float *embedding, int n_samples, int dim, const int32_t *head, const int32_t *tail,
    int64_t n_edges, const float *epochs_per_sample, int n_epochs, float a, float b, float gamma,
    float initial_alpha, float negative_sample_rate, uint64_t seed, int n_threads) {
    if (!embedding || !head || !tail || !epochs_per_sample) return -1;
    if (n_samples <= 0 || dim <= 0 || n_edges <= 0 || n_epochs <= 0) return -1;
    if (negative_sample_rate <= 0.0f) return -1;
    if (!trovak_umap_edges_in_range(head, tail, n_edges, n_samples)) return -1;

    n_threads = resolve_threads(n_threads);
    const int n_workers = n_edges < n_threads ? static_cast<int>(n_edges) : n_threads;
    if (n_workers > 1) {
        // Its own state, T threads started before any works: a failure leaves
        // the caller's embedding as it was for the sequential optimiser.
        trovak_layout::owned_state st(n_edges);
        if (st.state &&
            trovak_umap_layout_state_init_f32(st.state, st.bytes, n_samples, head, tail, n_edges,
                                              epochs_per_sample, negative_sample_rate, n_workers,
                                              resolve_substeps(n_edges, n_samples)) == 0 &&
            run_engine(embedding, dim, st.state, n_epochs, 0, n_epochs, a, b, gamma, initial_alpha, seed,
                       n_workers, spawn_rule::all_or_nothing) == engine_status::ok)
            return 0;
    }
    trovak_umap_optimize_layout_euclidean_f32(embedding, n_samples, dim, head, tail, n_edges,
                                              epochs_per_sample, n_epochs, a, b, gamma,
                                              initial_alpha, negative_sample_rate, seed);
    return -1;
}
