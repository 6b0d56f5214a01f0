// Layout of new points against a fixed embedding: only the head rows (the
// new points) move; the tails and the negative samples are rows of the
// fitted embedding, which is only read.
//
// A head row is moved only by its own edges and reads nothing that moves
// except itself, so every head is optimised on its own, all epochs at once:
// the result for a head depends on its edges, its key and the seed, not on
// the other heads, their order or the number of threads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ostrel_kernels.h"
#include "threads/pthread_compat.h"
#include "threads/task_runner.h"
#include "layout/umap_layout_internal.h"

namespace {

// The transform's plan: task t places its share of the heads with the
// schedule scratch of its thread's slot.
struct placework {
    int tasks, n_heads;
    int dim, n_reference, n_epochs;
    float *embedding;
    const float *reference;
    const int32_t *head, *tail;
    int64_t n_edges;
    const float *eps;
    const uint64_t *keys;
    float a, b, gamma, initial_alpha, negative_sample_rate;
    uint64_t seed;
    double *sched;  // 3 * max_degree doubles per slot: eons, eonn, epn of one head's edges
    int64_t max_degree;
};

// Edges [e0, e1) all belong to head h. Per epoch they run in edge order, with
// the schedule and learning-rate rules of the fitted layout.
void place_one(const placework *w, double *sched, int h, int64_t e0, int64_t e1) {
    const int dim = w->dim;
    const int64_t m = e1 - e0;
    double *eons = sched, *eonn = sched + w->max_degree, *epn = sched + 2 * w->max_degree;
    for (int64_t j = 0; j < m; j++) {
        const double eps = static_cast<double>(w->eps[e0 + j]);
        eons[j] = eps;
        epn[j] = eps / static_cast<double>(w->negative_sample_rate);
        eonn[j] = epn[j];
    }
    float *cur = w->embedding + static_cast<size_t>(h) * static_cast<size_t>(dim);
    const uint64_t key = w->keys ? w->keys[h] : static_cast<uint64_t>(h);
    const trovak_umap_modulus vertices = trovak_umap_modulus_of(static_cast<uint32_t>(w->n_reference));
    for (int n = 0; n < w->n_epochs; n++) {
        const float alpha = n == 0 ? w->initial_alpha
                                   : (1.0f - static_cast<float>(n - 1) / static_cast<float>(w->n_epochs)) *
                                         w->initial_alpha;
        const double epoch = static_cast<double>(n);
        for (int64_t j = 0; j < m; j++) {
            const int64_t i = e0 + j;
            if (w->eps[i] <= 0.0f || eons[j] > epoch) continue;
            const float *oth = w->reference + static_cast<size_t>(w->tail[i]) * static_cast<size_t>(dim);
            const float gc = trovak_umap_attractive_coeff(trovak_umap_rdist(cur, oth, dim), w->a, w->b);
            for (int d = 0; d < dim; d++) cur[d] = cur[d] + trovak_umap_clip(gc * (cur[d] - oth[d])) * alpha;
            eons[j] += static_cast<double>(w->eps[i]);

            const int n_neg = trovak_umap_negative_count(epoch, eonn[j], epn[j]);
            if (n_neg <= 0) continue;
            // Seeded by the head's key and the edge's place among the head's
            // edges, never by global positions: a batch split differently
            // draws the same samples.
            uint32_t rng[3];
            trovak_umap_seed_rng(w->seed ^ trovak_umap_splitmix64(key), j, n, rng);
            for (int p = 0; p < n_neg; p++) {
                const uint32_t k2 = trovak_umap_mod(trovak_umap_tau_rand(rng), vertices);
                const float *oth2 = w->reference + static_cast<size_t>(k2) * static_cast<size_t>(dim);
                const float dd2 = trovak_umap_rdist(cur, oth2, dim);
                if (!(dd2 > 0.0f)) continue;
                const float gcn = trovak_umap_repulsive_coeff(dd2, w->a, w->b, w->gamma);
                if (!(gcn > 0.0f)) continue;
                for (int d = 0; d < dim; d++) cur[d] = cur[d] + trovak_umap_clip(gcn * (cur[d] - oth2[d])) * alpha;
            }
            eonn[j] += static_cast<double>(n_neg) * epn[j];
        }
    }
}

// First edge whose head is at least h (heads are non-decreasing).
int64_t first_edge_of(const int32_t *head, int64_t n_edges, int h) {
    int64_t lo = 0, hi = n_edges;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (head[mid] < h)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void placeworker(void *ctx, int task, int slot) {
    const placework *w = static_cast<const placework *>(ctx);
    double *sched = w->sched + (size_t)slot * 3u * (size_t)w->max_degree;
    int h0, h1;
    ostrel_threads::share(w->n_heads, w->tasks, task, &h0, &h1);
    int64_t e = first_edge_of(w->head, w->n_edges, h0);
    for (int h = h0; h < h1; h++) {
        const int64_t start = e;
        while (e < w->n_edges && w->head[e] == h) e++;
        if (e > start) place_one(w, sched, h, start, e);
    }
}

}  // namespace

extern "C" int trovak_umap_optimize_layout_transform_f32(
    float *embedding, int n_heads, const float *reference, int n_reference, int dim,
    const int32_t *head, const int32_t *tail, int64_t n_edges, const float *epochs_per_sample,
    const uint64_t *head_keys, int n_epochs, float a, float b, float gamma, float initial_alpha,
    float negative_sample_rate, uint64_t seed, int n_threads) {
    if (!embedding || !reference || !head || !tail || !epochs_per_sample) return -1;
    if (n_heads <= 0 || n_reference <= 0 || dim <= 0 || n_edges < 0 || n_epochs <= 0) return -1;
    if (!(negative_sample_rate > 0.0f)) return -1;
    // Heads in order and inside the moving rows, tails inside the fixed ones;
    // the longest run of one head sizes the schedule.
    int64_t max_degree = 0, run = 0;
    for (int64_t i = 0; i < n_edges; i++) {
        if (head[i] < 0 || head[i] >= n_heads || tail[i] < 0 || tail[i] >= n_reference) return -1;
        if (i > 0 && head[i] < head[i - 1]) return -1;
        run = (i > 0 && head[i] == head[i - 1]) ? run + 1 : 1;
        if (run > max_degree) max_degree = run;
    }
    if (n_edges == 0) return 0;

    const int eff = n_threads > 0 ? n_threads : trovak_native_online_cpus();
    const int tasks = ostrel_threads::row_tasks(n_heads, eff);
    const int T = ostrel_threads::task_slots(tasks, eff);
    if ((uint64_t)max_degree > SIZE_MAX / (3u * sizeof(double)) / (size_t)T) return -2;
    double *sched = static_cast<double *>(std::malloc((size_t)T * 3u * (size_t)max_degree * sizeof(double)));
    if (!sched) return -2;
    placework plan{tasks, n_heads, dim, n_reference, n_epochs, embedding, reference, head, tail, n_edges,
                   epochs_per_sample, head_keys, a, b, gamma, initial_alpha, negative_sample_rate, seed, sched,
                   max_degree};
    ostrel_threads::run_tasks(tasks, eff, placeworker, &plan);
    std::free(sched);
    return 0;
}
