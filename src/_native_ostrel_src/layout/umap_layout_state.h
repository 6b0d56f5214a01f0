// The caller-held state of one layout, shared by the sequential optimiser
// (umap_layout.cpp) and the threaded engine (umap_layout_parallel.cpp):
//
//   state_header   64 bytes: magic, format version, sizes, T, S, rate
//   edge_record    n_edges x 32 bytes, in the order the optimiser walks them
//   due            n_edges x int32: the first epoch in which each record is due
//
// Everything is at a fixed offset from the start, so a state moved by memcpy
// (or written to a file and read back by the same build) continues to the
// same bytes. 8-byte alignment suffices; at a 32-byte boundary no record
// straddles two cache lines.
#ifndef UMAP_LAYOUT_STATE_H
#define UMAP_LAYOUT_STATE_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "layout/umap_layout_internal.h"

namespace trovak_layout {

// One edge and the part of its schedule that cannot be recomputed. Epochs per
// negative sample are recomputed from epochs_per_sample and the header's
// rate: the same division gives the same double.
struct edge_record {
    int32_t head;
    int32_t tail;
    float epochs_per_sample;
    uint32_t reserved;  // 0
    double eons;        // epoch of the next sample
    double eonn;        // epoch of the next negative sample
};
static_assert(sizeof(edge_record) == 32, "edge records fill half a cache line");

// After an edge's attractive sample: the epoch of its next one, and the first
// epoch in which it is due again.
inline int32_t advance_sample(edge_record &e) {
    e.eons += static_cast<double>(e.epochs_per_sample);
    return trovak_umap_first_due_epoch(e.eons);
}

constexpr uint64_t kStateMagic = 0x3174536c7274734fULL;  // "OstrlSt1", little-endian
constexpr uint32_t kStateVersion = 1;
constexpr int64_t kStateAlign = 8;

struct state_header {
    uint64_t magic;
    uint32_t version;
    uint32_t header_bytes;  // sizeof(state_header)
    int64_t n_edges;
    int32_t n_samples;
    int32_t n_workers;   // logical workers T; 1 = the sequential optimiser, 0 = sums in edge order
    int32_t n_substeps;  // S; 1 when T == 1
    float negative_sample_rate;
    uint64_t fields_hash;  // header_hash of the fields above
    uint64_t reserved[2];  // 0
};
static_assert(sizeof(state_header) == 64, "records start at byte 64");

// A hash of the header's first 40 bytes, so that a damaged field (a rate or
// a size that is still plausible) is not taken for a layout's own.
inline uint64_t header_hash(const state_header *h) {
    uint64_t words[5];
    static_assert(offsetof(state_header, fields_hash) == sizeof words, "hashed fields");
    std::memcpy(words, h, sizeof words);
    uint64_t z = 0;
    for (uint64_t w : words) z = trovak_umap_splitmix64(z ^ w);
    return z;
}

// Bytes of a state of n_edges records; 0 when n_edges <= 0 or it does not fit.
inline int64_t state_bytes(int64_t n_edges) {
    if (n_edges <= 0) return 0;
    const int64_t per_edge = static_cast<int64_t>(sizeof(edge_record) + sizeof(int32_t));
    const int64_t fixed = static_cast<int64_t>(sizeof(state_header)) + kStateAlign;
    // Half the int64 range: room for the alignment slack of owned_state.
    static_assert(SIZE_MAX >= static_cast<uint64_t>(INT64_MAX), "64-bit sizes");
    constexpr int64_t limit = INT64_MAX / 2;
    if (n_edges > (limit - fixed) / per_edge) return 0;
    const int64_t raw = static_cast<int64_t>(sizeof(state_header)) + per_edge * n_edges;
    return (raw + kStateAlign - 1) / kStateAlign * kStateAlign;
}

// Position of substep s's first record: the first n_edges % S substeps hold
// one edge more than the others. Edge i lies at
// substep_base(i % S) + i / S, so with S = 1 records are in edge order.
inline int64_t substep_base(int64_t s, int64_t n_edges, int64_t n_substeps) {
    const int64_t q = n_edges / n_substeps, r = n_edges % n_substeps;
    return s * q + (s < r ? s : r);
}

struct state_view {
    state_header *h;
    edge_record *edges;
    int32_t *due;
};

inline state_view view_of(void *state) {
    auto *base = static_cast<unsigned char *>(state);
    auto *h = reinterpret_cast<state_header *>(base);
    auto *edges = reinterpret_cast<edge_record *>(base + sizeof(state_header));
    auto *due = reinterpret_cast<int32_t *>(base + sizeof(state_header) +
                                            static_cast<size_t>(h->n_edges) * sizeof(edge_record));
    return {h, edges, due};
}

// The header alone: magic, version, sizes consistent with each other and
// with state_bytes. Reads nothing past the header unless the sizes fit.
inline bool header_ok(const void *state, int64_t bytes) {
    if (!state || bytes < static_cast<int64_t>(sizeof(state_header))) return false;
    if (reinterpret_cast<uintptr_t>(state) % kStateAlign != 0) return false;
    const auto *h = static_cast<const state_header *>(state);
    if (h->magic != kStateMagic || h->version != kStateVersion) return false;
    if (h->header_bytes != sizeof(state_header)) return false;
    if (h->fields_hash != header_hash(h)) return false;
    const int64_t need = state_bytes(h->n_edges);
    if (need == 0 || bytes < need) return false;
    if (h->n_samples <= 0) return false;
    if (h->n_workers < 0 || h->n_workers > h->n_edges) return false;
    if (h->n_workers == 1 ? h->n_substeps != 1 : (h->n_substeps < 1 || h->n_substeps > h->n_edges))
        return false;
    if (h->negative_sample_rate <= 0.0f) return false;  // NaN passes, as in the optimisers
    for (uint64_t r : h->reserved)
        if (r != 0) return false;
    return true;
}

// A state block of the kernels' own, from one malloc, its records on 32-byte
// boundaries; state is null when the size does not fit or malloc fails.
struct owned_state {
    void *block = nullptr;
    void *state = nullptr;
    int64_t bytes = 0;
    explicit owned_state(int64_t n_edges) {
        bytes = state_bytes(n_edges);
        if (bytes == 0) return;
        block = std::malloc(static_cast<size_t>(bytes) + 32);
        if (block) state = reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(block) + 31) & ~uintptr_t{31});
    }
    owned_state(const owned_state &) = delete;
    owned_state &operator=(const owned_state &) = delete;
    ~owned_state() { std::free(block); }
};

// Negative samples drawn, and their rows requested from memory, when a due
// edge is prepared, before the first of them is used.
constexpr int kDrawAhead = 8;
// Due edges are found from one int32 per edge (the first epoch in which the
// edge is next due) and listed in chunks of this many candidates, on the stack.
constexpr int kChunk = 512;

}  // namespace trovak_layout

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define OSTREL_LAYOUT_X86 1
#include "layout/umap_layout_x86.h"
#endif

namespace trovak_layout {

// The positions c < len (len <= kChunk) with due[c] <= n, in increasing
// order; returns their count. Branch-free: each position is stored, and m
// moves on only past the due ones.
inline uint32_t list_due(const int32_t *due, uint32_t len, int n, uint32_t *list) {
#ifdef OSTREL_LAYOUT_X86
    return list_due_sse2(due, len, n, list);
#else
    uint32_t m = 0;
    for (uint32_t c = 0; c < len; c++) {
        list[m] = c;
        m += due[c] <= n;
    }
    return m;
#endif
}

// A due edge is prepared this many due edges before it is computed; its
// record twice as early.
constexpr int kLookAhead = 8;
constexpr int kRing = 16;  // a power of two above kLookAhead

// The draws of trovak_umap_draw_targets, by the AVX2 form when `avx2` (set
// only where ostrel_simd::active() allows it, asked once per call).
inline void draw_targets(bool avx2, uint32_t *s, trovak_umap_modulus vertices, const float *embedding,
                         size_t row, int m, int32_t *target) {
#ifdef OSTREL_LAYOUT_X86
    if (avx2) return draw_targets_avx2(s, vertices, embedding, row, m, target);
#endif
    (void)avx2;
    trovak_umap_draw_targets(s, vertices, embedding, row, m, target);
}

// What both optimisers know about a due edge between its preparation and its
// computation: whether it is followed at all, its negative-sample count and
// stream, and the first targets.
struct due_negatives {
    bool skip;  // an end outside the embedding (only a damaged state has one): never followed
    double epn;
    int n_neg;
    int n_drawn;  // targets already drawn into `target`
    uint32_t rng[3];
    int32_t target[2 * kDrawAhead];  // the second half: room to pad a batch with whole vectors

    // After the edge's n_neg negative samples: the epoch of its next ones.
    void advance(edge_record &e) const { e.eonn += static_cast<double>(n_neg) * epn; }

    // Target p of the edge's negative samples, p = 0, 1, ... in turn: the
    // ones drawn ahead, then the rest from the same stream.
    int32_t nth_target(int p, trovak_umap_modulus vertices) {
        return p < n_drawn ? target[p] : static_cast<int32_t>(trovak_umap_mod(trovak_umap_tau_rand(rng), vertices));
    }
};

// Fills q for edge i of epoch n. The rows of the edge's ends are requested by
// the caller, which knows whether it will write them.
inline void prepare_negatives(const edge_record &e, int64_t i, int n, trovak_umap_modulus vertices,
                              float negative_sample_rate, uint64_t seed, const float *embedding,
                              size_t row, bool avx2, due_negatives &q) {
    q.n_neg = 0;
    q.n_drawn = 0;
    q.skip = static_cast<uint32_t>(e.head) >= vertices.n || static_cast<uint32_t>(e.tail) >= vertices.n;
    if (q.skip) return;
    q.epn = static_cast<double>(e.epochs_per_sample) / static_cast<double>(negative_sample_rate);
    q.n_neg = trovak_umap_negative_count(static_cast<double>(n), e.eonn, q.epn);
    if (q.n_neg <= 0) return;
    trovak_umap_seed_rng(seed, i, n, q.rng);
    const int m = q.n_neg < kDrawAhead ? q.n_neg : kDrawAhead;
    draw_targets(avx2, q.rng, vertices, embedding, row, m, q.target);
    q.n_drawn = m;
}

}  // namespace trovak_layout

// The sequential optimiser's epochs [epoch_lo, epoch_hi) of an n_epochs layout
// on a state with T == 1 (records in edge order). Assumes a checked header,
// dim > 0 and an embedding of n_samples x dim; records whose ends lie outside
// [0, n_samples) are skipped. Defined in umap_layout.cpp.
void trovak_umap_sequential_epochs(float *embedding, int dim, void *state, int n_epochs, int epoch_lo,
                                   int epoch_hi, float a, float b, float gamma, float initial_alpha,
                                   uint64_t seed);

#endif  // UMAP_LAYOUT_STATE_H
