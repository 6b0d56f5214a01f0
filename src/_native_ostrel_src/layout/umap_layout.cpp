// Sequential UMAP layout optimiser: SGD over the edges on the calling thread,
// every update written to the embedding at once. It runs on the layout state
// of umap_layout_state.h (T = 1: records in edge order), so that a layout can
// also be run in epoch ranges (trovak_umap_layout_epochs_f32).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ostrel_kernels.h"
#include "layout/umap_layout_internal.h"
#include "layout/umap_layout_state.h"
#include "simd/simd.h"

using trovak_layout::due_negatives;
using trovak_layout::edge_record;
using trovak_layout::kChunk;
using trovak_layout::kDrawAhead;
using trovak_layout::kLookAhead;
using trovak_layout::kRing;
using trovak_layout::prepare_negatives;

namespace {

struct layout_call {
    float *embedding;
    int dim;
    float a;
    float b;
    float gamma;
    float negative_sample_rate;
    uint64_t seed;
    edge_record *edges;
    int32_t *due;
    bool avx2;  // draw negative samples by draw_targets_avx2
    trovak_umap_modulus vertices;  // n_samples
};

// A due edge between its preparation and its computation.
struct pending_edge : due_negatives {
    int64_t i;
};

// Everything about a due edge that the updates before it cannot change: its
// negative-sample count and first targets. The rows it will touch are
// requested from memory; their values are read only when it is computed.
template <int DIM>
inline void prepare_edge(const layout_call &c, pending_edge &pe, int64_t i, int n) {
    const size_t row = static_cast<size_t>(DIM ? DIM : c.dim);
    const edge_record &e = c.edges[i];
    pe.i = i;
    prepare_negatives(e, i, n, c.vertices, c.negative_sample_rate, c.seed, c.embedding, row, c.avx2, pe);
    if (pe.skip) return;
    __builtin_prefetch(c.embedding + static_cast<size_t>(e.head) * row, 1);
    __builtin_prefetch(c.embedding + static_cast<size_t>(e.tail) * row, 1);
}

// The squared distance of a 2-d difference. The scalar kernel's accumulator
// starts at 0, but 0 + x is x for a square x (never -0.0; a NaN passes
// through), so the first addition is left out: it would only lengthen the
// chain from one sample's update to the next sample's distance.
inline float rdist2(float dx, float dy) { return dx * dx + dy * dy; }

// compute_edge for dim 2, the head's coordinates kept in registers from one
// sample to the next: the same operations in the same order. Each update is
// still written to the embedding at once, where a later sample (one that is
// the head's own row) or the tail (when it is the head) reads it.
inline void compute_edge_2d(const layout_call &c, pending_edge &pe, float alpha) {
    if (pe.skip) return;
    edge_record &e = c.edges[pe.i];
    if (e.epochs_per_sample <= 0.0f) return;
    const int32_t j = e.head;
    float *cur = c.embedding + 2 * static_cast<size_t>(j);
    float *oth = c.embedding + 2 * static_cast<size_t>(e.tail);
    float c0 = cur[0], c1 = cur[1];
    {
        const float d0 = c0 - oth[0], d1 = c1 - oth[1];
        const float gc = trovak_umap_attractive_coeff(rdist2(d0, d1), c.a, c.b);
        // Each coordinate's difference was read before that coordinate is written.
        const float s0 = trovak_umap_clip(gc * d0) * alpha;
        c0 = c0 + s0;
        cur[0] = c0;
        oth[0] = oth[0] - s0;
        const float s1 = trovak_umap_clip(gc * d1) * alpha;
        c1 = c1 + s1;
        cur[1] = c1;
        oth[1] = oth[1] - s1;
        if (e.tail == j) {
            c0 = cur[0];
            c1 = cur[1];
        }
    }
    c.due[pe.i] = advance_sample(e);

    const int n_neg = pe.n_neg;
    if (n_neg <= 0) return;
    for (int p = 0; p < n_neg; p++) {
        const int32_t k2 = pe.nth_target(p, c.vertices);
        const float *oth2 = c.embedding + 2 * static_cast<size_t>(k2);
        const float d0 = c0 - oth2[0], d1 = c1 - oth2[1];
        const float dd2 = rdist2(d0, d1);
        if (dd2 <= 0.0f && k2 == j) continue;
        const float gcn = dd2 <= 0.0f ? 0.0f : trovak_umap_repulsive_coeff(dd2, c.a, c.b, c.gamma);
        const float g0 = gcn > 0.0f ? trovak_umap_clip(gcn * d0) : 0.0f;
        c0 = c0 + g0 * alpha;
        cur[0] = c0;
        const float g1 = gcn > 0.0f ? trovak_umap_clip(gcn * d1) : 0.0f;
        c1 = c1 + g1 * alpha;
        cur[1] = c1;
    }
    pe.advance(e);
}

// One due edge: its attractive update and negative samples, each written to
// the embedding at once.
template <int DIM>
inline void compute_edge(const layout_call &c, pending_edge &pe, float alpha) {
    if constexpr (DIM == 2) {
        compute_edge_2d(c, pe, alpha);
        return;
    }
    const int dim = DIM ? DIM : c.dim;
    const size_t row = static_cast<size_t>(dim);
    if (pe.skip) return;
    edge_record &e = c.edges[pe.i];
    if (e.epochs_per_sample <= 0.0f) return;
    const int32_t j = e.head;
    const int32_t k = e.tail;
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
    c.due[pe.i] = advance_sample(e);

    const int n_neg = pe.n_neg;
    if (n_neg <= 0) return;
    for (int p = 0; p < n_neg; p++) {
        const int32_t k2 = pe.nth_target(p, c.vertices);
        const float *oth2 = c.embedding + static_cast<size_t>(k2) * row;
        const float dd2 = trovak_umap_rdist(cur, oth2, dim);
        if (dd2 <= 0.0f && k2 == j) continue;
        const float gcn = dd2 <= 0.0f ? 0.0f : trovak_umap_repulsive_coeff(dd2, c.a, c.b, c.gamma);
        for (int d = 0; d < dim; d++) {
            const float grad = gcn > 0.0f ? trovak_umap_clip(gcn * (cur[d] - oth2[d])) : 0.0f;
            cur[d] = cur[d] + grad * alpha;
        }
    }
    pe.advance(e);
}

// Epoch n over all edges in index order. The due ones are listed branch-free
// a chunk at a time; each is prepared kLookAhead due edges before its turn.
template <int DIM>
void run_epoch(const layout_call &c, int64_t n_edges, int n, float alpha) {
    uint32_t list[kChunk];
    pending_edge ring[kRing];
    for (int64_t i0 = 0; i0 < n_edges; i0 += kChunk) {
        const uint32_t len = static_cast<uint32_t>(n_edges - i0 < kChunk ? n_edges - i0 : kChunk);
        const uint32_t m = trovak_layout::list_due(c.due + i0, len, n, list);
        const uint32_t first = m < kLookAhead ? m : kLookAhead;
        for (uint32_t p = 0; p < first; p++) prepare_edge<DIM>(c, ring[p % kRing], i0 + list[p], n);
        for (uint32_t p = 0; p < m; p++) {
            if (p + 2 * kLookAhead < m) __builtin_prefetch(c.edges + i0 + list[p + 2 * kLookAhead], 1);
            if (p + kLookAhead < m)
                prepare_edge<DIM>(c, ring[(p + kLookAhead) % kRing], i0 + list[p + kLookAhead], n);
            compute_edge<DIM>(c, ring[p % kRing], alpha);
        }
    }
}

}  // namespace

void trovak_umap_sequential_epochs(float *embedding, int dim, void *state, int n_epochs, int epoch_lo,
                                   int epoch_hi, float a, float b, float gamma, float initial_alpha,
                                   uint64_t seed) {
    const trovak_layout::state_view v = trovak_layout::view_of(state);
    const layout_call c{embedding, dim, a, b, gamma, v.h->negative_sample_rate, seed,
                        v.edges, v.due, ostrel_simd::active() >= ostrel_simd::level::avx2,
                        trovak_umap_modulus_of(static_cast<uint32_t>(v.h->n_samples))};
    for (int n = epoch_lo; n < epoch_hi; n++) {
        // The learning-rate rule: epochs 0 and 1 both use initial_alpha.
        const float alpha =
            n == 0 ? initial_alpha
                   : (1.0f - static_cast<float>(n - 1) / static_cast<float>(n_epochs)) * initial_alpha;
        if (dim == 2)
            run_epoch<2>(c, v.h->n_edges, n, alpha);
        else
            run_epoch<0>(c, v.h->n_edges, n, alpha);
    }
}

extern "C" void trovak_umap_optimize_layout_euclidean_f32(
    float *embedding, int n_samples, int dim, const int32_t *head, const int32_t *tail,
    int64_t n_edges, const float *epochs_per_sample, int n_epochs, float a, float b, float gamma,
    float initial_alpha, float negative_sample_rate, uint64_t seed) {
    if (!embedding || !head || !tail || !epochs_per_sample) return;
    if (n_samples <= 0 || dim <= 0 || n_edges <= 0 || n_epochs <= 0) return;
    if (negative_sample_rate <= 0.0f) return;
    if (!trovak_umap_edges_in_range(head, tail, n_edges, n_samples)) return;

    trovak_layout::owned_state st(n_edges);
    if (!st.state) return;
    if (trovak_umap_layout_state_init_f32(st.state, st.bytes, n_samples, head, tail, n_edges,
                                          epochs_per_sample, negative_sample_rate, 1, 0) != 0)
        return;
    trovak_umap_sequential_epochs(embedding, dim, st.state, n_epochs, 0, n_epochs, a, b, gamma,
                                  initial_alpha, seed);
}
