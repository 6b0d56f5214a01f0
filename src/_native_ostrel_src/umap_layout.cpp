// Sequential UMAP layout optimiser: SGD over the edges on the calling thread,
// every update written to the embedding at once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ostrel_kernels.h"
#include "umap_layout_internal.h"

namespace {

// Negative samples drawn, and their rows requested from memory, when an edge
// is prepared.
constexpr int kDrawAhead = 8;
// Due edges are listed in chunks of this many candidates, on the stack.
constexpr int kChunk = 512;
// A due edge is prepared this many due edges before it is computed.
constexpr int kLookAhead = 8;
constexpr int kRing = 16;  // a power of two above kLookAhead

// The per-edge schedule arrays, freed together on every path: the next sample,
// next negative sample and epochs per negative sample of each edge, and the
// first epoch in which each edge is next due.
struct schedule {
    double *eons = nullptr;
    double *eonn = nullptr;
    double *epn = nullptr;
    int32_t *due = nullptr;

    explicit schedule(int64_t n_edges) {
        if (static_cast<uint64_t>(n_edges) > SIZE_MAX / sizeof(double)) return;
        const size_t bytes = static_cast<size_t>(n_edges) * sizeof(double);
        eons = static_cast<double *>(std::malloc(bytes));
        eonn = static_cast<double *>(std::malloc(bytes));
        epn = static_cast<double *>(std::malloc(bytes));
        due = static_cast<int32_t *>(std::malloc(static_cast<size_t>(n_edges) * sizeof(int32_t)));
    }
    schedule(const schedule &) = delete;
    schedule &operator=(const schedule &) = delete;
    ~schedule() {
        std::free(eons);
        std::free(eonn);
        std::free(epn);
        std::free(due);
    }
    bool ok() const { return eons && eonn && epn && due; }
};

struct layout_call {
    float *embedding;
    int n_samples;
    int dim;
    const int32_t *head;
    const int32_t *tail;
    const float *epochs_per_sample;
    float a;
    float b;
    float gamma;
    uint64_t seed;
    schedule *sch;
};

// A due edge between its preparation and its computation.
struct pending_edge {
    int64_t i;
    int n_neg;
    int n_drawn;  // targets already drawn into `target`
    uint32_t rng[3];
    int32_t target[kDrawAhead];
};

// Everything about a due edge that the updates before it cannot change: its
// negative-sample count and first targets. The rows it will touch are
// requested from memory; their values are read only when it is computed.
template <int DIM>
inline void prepare_edge(const layout_call &c, pending_edge &pe, int64_t i, int n) {
    const int dim = DIM ? DIM : c.dim;
    const size_t row = static_cast<size_t>(dim);
    pe.i = i;
    const int32_t j = c.head[i], k = c.tail[i];
    if (j >= 0 && j < c.n_samples && k >= 0 && k < c.n_samples) {
        __builtin_prefetch(c.embedding + static_cast<size_t>(j) * row, 1);
        __builtin_prefetch(c.embedding + static_cast<size_t>(k) * row, 1);
    }
    pe.n_neg = trovak_umap_negative_count(static_cast<double>(n), c.sch->eonn[i], c.sch->epn[i]);
    pe.n_drawn = 0;
    if (pe.n_neg <= 0) return;
    trovak_umap_seed_rng(c.seed, i, n, pe.rng);
    const int m = pe.n_neg < kDrawAhead ? pe.n_neg : kDrawAhead;
    trovak_umap_draw_targets(pe.rng, static_cast<uint32_t>(c.n_samples), c.embedding, row, m, pe.target);
    pe.n_drawn = m;
}

// One due edge: its attractive update and negative samples, each written to
// the embedding at once.
template <int DIM>
inline void compute_edge(const layout_call &c, pending_edge &pe, float alpha) {
    const int dim = DIM ? DIM : c.dim;
    const size_t row = static_cast<size_t>(dim);
    const int64_t i = pe.i;
    if (c.epochs_per_sample[i] <= 0.0f) return;
    // The ends were checked on entry, but the caller's index arrays may
    // share memory with the embedding this loop writes: an end that no
    // longer names a row is skipped, never followed.
    const int32_t j = c.head[i];
    const int32_t k = c.tail[i];
    if (j < 0 || j >= c.n_samples || k < 0 || k >= c.n_samples) return;
    float *cur = c.embedding + static_cast<size_t>(j) * row;
    float *oth = c.embedding + static_cast<size_t>(k) * row;
    const float d2 = trovak_umap_rdist(cur, oth, dim);
    const float gc = trovak_umap_attractive_coeff(d2, c.a, c.b);
    for (int d = 0; d < dim; d++) {
        const float grad = trovak_umap_clip(gc * (cur[d] - oth[d]));
        const float step = grad * alpha;
        cur[d] = cur[d] + step;
        // Re-read after the write above: cur and oth are one row when head == tail.
        oth[d] = oth[d] - step;
    }
    schedule &sch = *c.sch;
    sch.eons[i] += static_cast<double>(c.epochs_per_sample[i]);
    sch.due[i] = trovak_umap_first_due_epoch(sch.eons[i]);

    const int n_neg = pe.n_neg;
    if (n_neg <= 0) return;
    const uint32_t n_vertices = static_cast<uint32_t>(c.n_samples);
    for (int p = 0; p < n_neg; p++) {
        int32_t k2;
        if (p < pe.n_drawn) {
            k2 = pe.target[p];
        } else {
            k2 = static_cast<int32_t>(trovak_umap_tau_rand(pe.rng) % n_vertices);
        }
        const float *oth2 = c.embedding + static_cast<size_t>(k2) * row;
        const float dd2 = trovak_umap_rdist(cur, oth2, dim);
        if (dd2 <= 0.0f && k2 == j) continue;
        const float gcn = dd2 <= 0.0f ? 0.0f : trovak_umap_repulsive_coeff(dd2, c.a, c.b, c.gamma);
        for (int d = 0; d < dim; d++) {
            const float grad = gcn > 0.0f ? trovak_umap_clip(gcn * (cur[d] - oth2[d])) : 0.0f;
            cur[d] = cur[d] + grad * alpha;
        }
    }
    sch.eonn[i] += static_cast<double>(n_neg) * sch.epn[i];
}

// Epoch n over all edges in index order. The due ones are listed branch-free
// a chunk at a time; each is prepared kLookAhead due edges before its turn.
template <int DIM>
void run_epoch(const layout_call &c, int64_t n_edges, int n, float alpha) {
    uint32_t list[kChunk];
    pending_edge ring[kRing];
    const int32_t *due = c.sch->due;
    for (int64_t i0 = 0; i0 < n_edges; i0 += kChunk) {
        const uint32_t len = static_cast<uint32_t>(n_edges - i0 < kChunk ? n_edges - i0 : kChunk);
        uint32_t m = 0;
        for (uint32_t q = 0; q < len; q++) {
            list[m] = q;
            m += due[i0 + q] <= n;
        }
        const uint32_t first = m < kLookAhead ? m : kLookAhead;
        for (uint32_t p = 0; p < first; p++) prepare_edge<DIM>(c, ring[p % kRing], i0 + list[p], n);
        for (uint32_t p = 0; p < m; p++) {
            if (p + kLookAhead < m)
                prepare_edge<DIM>(c, ring[(p + kLookAhead) % kRing], i0 + list[p + kLookAhead], n);
            compute_edge<DIM>(c, ring[p % kRing], alpha);
        }
    }
}

}  // namespace

extern "C" void trovak_umap_optimize_layout_euclidean_f32(
    float *embedding, int n_samples, int dim, const int32_t *head, const int32_t *tail,
    int64_t n_edges, const float *epochs_per_sample, int n_epochs, float a, float b, float gamma,
    float initial_alpha, float negative_sample_rate, uint64_t seed) {
    if (!embedding || !head || !tail || !epochs_per_sample) return;
    if (n_samples <= 0 || dim <= 0 || n_edges <= 0 || n_epochs <= 0) return;
    if (negative_sample_rate <= 0.0f) return;
    if (!trovak_umap_edges_in_range(head, tail, n_edges, n_samples)) return;

    schedule sch(n_edges);
    if (!sch.ok()) return;
    for (int64_t i = 0; i < n_edges; i++) {
        const double eps = static_cast<double>(epochs_per_sample[i]);
        sch.eons[i] = eps;
        sch.epn[i] = eps / static_cast<double>(negative_sample_rate);
        sch.eonn[i] = sch.epn[i];
        // A disabled edge is never due.
        sch.due[i] = epochs_per_sample[i] <= 0.0f ? INT32_MAX : trovak_umap_first_due_epoch(eps);
    }

    const layout_call c{embedding, n_samples, dim, head, tail, epochs_per_sample, a, b, gamma, seed, &sch};
    float alpha = initial_alpha;
    for (int n = 0; n < n_epochs; n++) {
        if (dim == 2)
            run_epoch<2>(c, n_edges, n, alpha);
        else
            run_epoch<0>(c, n_edges, n, alpha);
        alpha = (1.0f - static_cast<float>(n) / static_cast<float>(n_epochs)) * initial_alpha;
    }
}
