// The state of one call of the threaded layout's engine, shared by the
// edge loop's builds (umap_layout_edges.inc) and the driver that runs them.
#ifndef UMAP_LAYOUT_ENGINE_H
#define UMAP_LAYOUT_ENGINE_H

#include "threads/pthread_compat.h"

#include <atomic>
#include <cstdint>

#include "layout/umap_layout_state.h"
#include "math/exact_powf.h"
#include "simd/simd.h"

namespace trovak_layout {

// One call of the engine: epochs [epoch_lo, epoch_lo + n_phases / (2 S)) on a
// state, with its scratch and the counters its threads share.
struct engine {
    float *embedding;
    int dim;
    trovak_umap_modulus vertices;  // the embedding's rows (vertices.n), for drawing negative samples too
    int64_t n_edges;
    edge_record *edges;
    int32_t *due;
    int n_workers;  // T
    int64_t n_substeps;  // S
    int n_epochs;
    int epoch_lo;
    uint64_t n_phases;  // 2 S per epoch: gradients, then reduction
    float a;
    float b;
    float gamma;
    float initial_alpha;
    float negative_sample_rate;
    uint64_t seed;
    uint64_t emb_len;
    float *gbuf;      // T worker buffers, or P thread buffers when spilled, of emb_len floats
    uint64_t *marks;  // spilled: P thread bitmaps of n_words words, each with its summary; else null
    uint64_t n_words;
    // Spilled (many workers): each worker's touched rows of a substep, in
    // row order, and where each reduction slice's rows begin; else null.
    float *sum;            // the reduction's sums, emb_len floats
    uint32_t *store;       // T x store_cap entries: a row's number, then its dim sums' bits
    uint64_t *store_off;   // T x (T + 1)
    uint64_t store_cap;
    // Edge order (T = 0): each edge's gradients go to two rows of slots of
    // their own (head, then tail), 2 K rows for the largest substep's K edges,
    // placed by row and then by edge; a row's sum adds its run of slots in
    // order. Null with T logical workers.
    float *slots;
    uint32_t *row_off;  // S x (n + 1): where each row's run of slots begins in its substep
    uint32_t *pos;      // 2 n_edges, by record: the slots of the record's head and tail
    uint64_t n_tasks;    // tasks of each edge-order phase (any count gives the same bytes)
    alignas(64) std::atomic<uint64_t> next;  // edge order: the next task to claim, over all phases
    bool avx2;  // draw negative samples by draw_targets_avx2, reduce by reduce8_avx
    ostrel_simd::level edge_build;  // the edge loop's build: plain C++, AVX2 or AVX-512
    const trovak_powf::evaluator *pw;  // powf's exact lanes for b and b - 1, or null: powf per value
    alignas(32) float pow_y[8];        // b in every lane
    alignas(32) float pow_y_mixed[8];  // b, and b - 1 in the last lane
    bool tame_y;                       // b and b - 1 are both tame exponents of powf's lanes
    double *task_seconds;  // engine_paths::task_seconds

    // Shared by the threads. claims[t] counts the phases in which task t has
    // been claimed; done counts finished tasks, so done >= p T means every
    // phase before p is complete.
    std::atomic<uint64_t> *claims;
    alignas(64) std::atomic<uint64_t> done;
    alignas(64) std::atomic<int> sleepers;
    std::atomic<int> gate;  // 0: wait, 1: go, 2: leave (a thread could not be started)
    pthread_mutex_t mtx;
    pthread_cond_t cond;
};

// Whether this process runs the edge loop's AVX-512 build: the processor
// has AVX-512F, AVX2 and FMA, and powf's lanes (pw) are absent or AVX-512.
bool edges_avx512_usable(const trovak_powf::evaluator *pw);

// The gradients of the due edges k_lo <= k < k_hi of substep s in epoch n
// (records run[k], due epochs due[k]) into g, marking rows when marks is not
// null; by the AVX-512 build. Only when edges_avx512_usable.
void run_edges_avx512(const engine &w, float *g, uint64_t *marks, edge_record *run, int32_t *due, int64_t s,
                      uint64_t k_lo, uint64_t k_hi, int n);

// The builds of the edge loop beside the AVX-512 one: plain C++ (every
// processor) and AVX2 with FMA (x86-64 processors that have them).
void run_edges_plain(const engine &w, float *g, uint64_t *marks, edge_record *run, int32_t *due, int64_t s,
                     uint64_t k_lo, uint64_t k_hi, int n);
void run_edges_avx2(const engine &w, float *g, uint64_t *marks, edge_record *run, int32_t *due, int64_t s,
                   uint64_t k_lo, uint64_t k_hi, int n);

// The ways of computing the same bytes a layout may take where the process
// allows them: instruction sets up to max_level (and up to
// ostrel_simd::active()), powf's exact lanes, the workers' sums spilled into
// compact stores (with many workers).
struct engine_paths {
    ostrel_simd::level max_level = ostrel_simd::level::avx512;
    bool exact_powf = true;
    bool spill = true;
    // When not null: each task's processor time in seconds, at [p * T + t] for
    // phase p of the call (2 S per epoch) and task t; for benchmarks.
    double *task_seconds = nullptr;
};

// trovak_umap_layout_epochs_f32 restricted to some paths: the tests compare
// the paths through it.
int layout_epochs(float *embedding, int n_samples, int dim, void *state, int64_t state_bytes, int n_epochs,
                  int epoch_lo, int epoch_hi, float a, float b, float gamma, float initial_alpha, uint64_t seed,
                  int n_threads, engine_paths paths);

}  // namespace trovak_layout

#endif  // UMAP_LAYOUT_ENGINE_H
