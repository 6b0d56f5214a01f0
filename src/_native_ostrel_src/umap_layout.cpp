// Sequential UMAP layout optimiser: SGD over the edges on the calling thread,
// every update written to the embedding at once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ostrel_kernels.h"
#include "umap_layout_internal.h"

namespace {

// The three per-edge schedule arrays, freed together on every path.
struct schedule {
    double *eons = nullptr;
    double *eonn = nullptr;
    double *epn = nullptr;

    explicit schedule(int64_t n_edges) {
        if (static_cast<uint64_t>(n_edges) > SIZE_MAX / sizeof(double)) return;
        const size_t bytes = static_cast<size_t>(n_edges) * sizeof(double);
        eons = static_cast<double *>(std::malloc(bytes));
        eonn = static_cast<double *>(std::malloc(bytes));
        epn = static_cast<double *>(std::malloc(bytes));
    }
    schedule(const schedule &) = delete;
    schedule &operator=(const schedule &) = delete;
    ~schedule() {
        std::free(eons);
        std::free(eonn);
        std::free(epn);
    }
    bool ok() const { return eons && eonn && epn; }
};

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
    double *const eons = sch.eons;
    double *const eonn = sch.eonn;
    double *const epn = sch.epn;
    for (int64_t i = 0; i < n_edges; i++) {
        const double eps = static_cast<double>(epochs_per_sample[i]);
        eons[i] = eps;
        epn[i] = eps / static_cast<double>(negative_sample_rate);
        eonn[i] = epn[i];
    }

    const size_t row = static_cast<size_t>(dim);
    const uint32_t n_vertices = static_cast<uint32_t>(n_samples);
    float alpha = initial_alpha;
    for (int n = 0; n < n_epochs; n++) {
        const double epoch = static_cast<double>(n);
        for (int64_t i = 0; i < n_edges; i++) {
            if (epochs_per_sample[i] <= 0.0f) continue;
            if (eons[i] > epoch) continue;

            // The ends were checked on entry, but the caller's index arrays may
            // share memory with the embedding this loop writes: an end that no
            // longer names a row is skipped, never followed.
            const int32_t j = head[i];
            const int32_t k = tail[i];
            if (j < 0 || j >= n_samples || k < 0 || k >= n_samples) continue;
            float *cur = embedding + static_cast<size_t>(j) * row;
            float *oth = embedding + static_cast<size_t>(k) * row;
            const float d2 = trovak_umap_rdist(cur, oth, dim);
            const float gc = trovak_umap_attractive_coeff(d2, a, b);
            for (int d = 0; d < dim; d++) {
                const float grad = trovak_umap_clip(gc * (cur[d] - oth[d]));
                const float step = grad * alpha;
                cur[d] = cur[d] + step;
                // Re-read after the write above: cur and oth are one row when head == tail.
                oth[d] = oth[d] - step;
            }
            eons[i] += static_cast<double>(epochs_per_sample[i]);

            const int n_neg = trovak_umap_negative_count(epoch, eonn[i], epn[i]);
            if (n_neg <= 0) continue;
            uint32_t rng[3];
            trovak_umap_seed_rng(seed, i, n, rng);
            for (int p = 0; p < n_neg; p++) {
                const int32_t k2 = static_cast<int32_t>(trovak_umap_tau_rand(rng) % n_vertices);
                const float *oth2 = embedding + static_cast<size_t>(k2) * row;
                const float dd2 = trovak_umap_rdist(cur, oth2, dim);
                if (dd2 <= 0.0f && k2 == j) continue;
                const float gcn = dd2 <= 0.0f ? 0.0f : trovak_umap_repulsive_coeff(dd2, a, b, gamma);
                for (int d = 0; d < dim; d++) {
                    const float grad = gcn > 0.0f ? trovak_umap_clip(gcn * (cur[d] - oth2[d])) : 0.0f;
                    cur[d] = cur[d] + grad * alpha;
                }
            }
            eonn[i] += static_cast<double>(n_neg) * epn[i];
        }
        alpha = (1.0f - static_cast<float>(n) / static_cast<float>(n_epochs)) * initial_alpha;
    }
}
