// Nearest fitted rows of new rows under any metric of knn_metric.h, on dense
// or CSR rows: the best-first walk of knn_query.cpp over the fitted
// neighbour graph, with the metric's own distance.
//
// Each query is searched on its own from its own entries and the shared
// ones, with nothing random, so its result depends only on its row and its
// entries: not on the other queries or the number of threads. Tasks own
// contiguous runs of queries and write only their rows of the output.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "knn/knn_heap.h"
#include "knn/knn_metric.h"
#include "knn/knn_walk.h"
#include "ostrel_kernels.h"
#include "threads/pthread_compat.h"
#include "threads/task_runner.h"

namespace {

using namespace ostrel_knn;
namespace wk = ostrel_knn::walk;

constexpr int kChunk = 64;  // distances computed ahead of their use

// Rows of one side (fitted or queries): dense (indptr null) or CSR.
struct rowset {
    const float *X;
    const int64_t *indptr;
    const int32_t *indices;
};

// Scratch of one thread: visit stamps (the query's number + 1 once seen),
// the candidate min-heap (at most one entry per fitted row), the k-slot
// result max-heap and the query's packed pattern (dense binary metrics).
struct mscratch {
    int32_t *stamp;
    float *cd;
    int32_t *ci;
    float *rd;
    int32_t *ri;
    uint64_t *qbits;
    bool cleared;
};

struct mquerywork {
    int tasks, n_queries, n, d, k, metric;
    float p;
    rowset fit, query;
    const row_stats *stats;  // one per fitted row
    const uint64_t *bits;    // fitted rows packed (dense binary metrics), or null
    int words;
    const int64_t *indptr;
    const int32_t *indices;
    const int32_t *entries;
    int n_entries;
    const int32_t *query_entries;  // n_queries x n_query_entries, -1 for none; may be null
    int n_query_entries;
    float widen;  // 1 + epsilon
    int32_t *out_idx;
    float *out_dist;
    mscratch *slots;
};

// One query row as the distances see it.
struct qrow {
    const float *x;      // its d values, or its CSR values
    const int32_t *col;  // its CSR columns, or null
    int count;
    row_stats stats;
    const uint64_t *bits;  // packed pattern, or null
};

// Heap forms of the distances from the query to the count fitted rows c.
void distances(const mquerywork *w, const qrow &u, const int32_t *c, int count, float *out) {
    const int d = w->d, m = w->metric;
    const float *X = w->fit.X;
    int j = 0;
    if (u.bits) {
        for (; j < count; j++)
            out[j] = bits_distance(m, u.bits, w->bits + (size_t)c[j] * (size_t)w->words, w->words, d,
                                   (int64_t)u.stats.a, (int64_t)w->stats[c[j]].a);
        return;
    }
    if (u.col) {
        const int64_t *ip = w->fit.indptr;
        for (; j < count; j++) {
            const int64_t b = ip[c[j]];
            out[j] = sparse_distance(m, w->p, u.col, u.x, u.count, w->fit.indices + b, X + b,
                                     (int)(ip[c[j] + 1] - b), d, u.stats, w->stats[c[j]]);
        }
        return;
    }
    for (; j + 4 <= count; j += 4) {
        const float *v[4];
        const row_stats *sv[4];
        for (int q = 0; q < 4; q++) v[q] = X + (size_t)c[j + q] * (size_t)d, sv[q] = w->stats + c[j + q];
        if (!dense_distance4(m, w->p, u.x, v, d, u.stats, sv, out + j)) break;
    }
    for (; j < count; j++)
        out[j] = dense_distance(m, w->p, u.x, X + (size_t)c[j] * (size_t)d, d, u.stats, w->stats[c[j]]);
}

// One query: its own entries, then the shared ones, then expand the nearest
// unexpanded candidate until it lies beyond (1 + epsilon) times the current
// k-th heap-form distance. A row the walk leaves short (a graph in pieces
// the entries missed) takes every fitted row not yet seen, in index order.
void search_one(const mquerywork *w, const mscratch *s, int q) {
    const int d = w->d, k = w->k;
    qrow u;
    if (w->query.indptr) {
        const int64_t a = w->query.indptr[q];
        u.x = w->query.X + a;
        u.col = w->query.indices + a;
        u.count = (int)(w->query.indptr[q + 1] - a);
    } else {
        u.x = w->query.X + (size_t)q * (size_t)d;
        u.col = nullptr;
        u.count = d;
    }
    u.stats = stats_of(w->metric, u.x, u.count, d, u.col != nullptr);
    u.bits = nullptr;
    if (w->bits) {
        pack_bits(u.x, d, s->qbits, w->words);
        u.bits = s->qbits;
    }
    const int32_t tag = q + 1;
    int32_t *stamp = s->stamp;
    float *cd = s->cd, *rd = s->rd;
    int32_t *ci = s->ci, *ri = s->ri;
    wk::result_clear(rd, ri, k);
    int ncand = 0;
    int32_t pend[kChunk];
    float pd[kChunk];
    int npend = 0;
    auto flush = [&](bool expand) {
        distances(w, u, pend, npend, pd);
        for (int j = 0; j < npend; j++) {
            wk::result_offer(rd, ri, k, pd[j], pend[j]);
            if (expand && pd[j] < rd[0] * w->widen) wk::cand_push(cd, ci, &ncand, pd[j], pend[j]);
        }
        npend = 0;
    };
    auto visit = [&](int32_t v, bool expand) {
        if (stamp[v] == tag) return;
        stamp[v] = tag;
        pend[npend++] = v;
        if (npend == kChunk) flush(expand);
    };
    if (w->query_entries) {
        const int32_t *own = w->query_entries + (size_t)q * (size_t)w->n_query_entries;
        for (int e = 0; e < w->n_query_entries; e++)
            if (own[e] >= 0) visit(own[e], true);
    }
    for (int e = 0; e < w->n_entries; e++) visit(w->entries[e], true);
    flush(true);
    while (ncand > 0) {
        const float dc = cd[0];
        const int32_t c = ci[0];
        if (dc > rd[0] * w->widen) break;
        wk::cand_pop(cd, ci, &ncand);
        for (int64_t p = w->indptr[c]; p < w->indptr[c + 1]; p++) visit(w->indices[p], true);
        flush(true);
    }
    if (ri[0] < 0) {
        for (int32_t v = 0; v < w->n; v++) visit(v, false);
        flush(false);
    }
    for (int j = 0; j < k; j++)
        if (ri[j] >= 0) rd[j] = true_distance(w->metric, rd[j]);
    wk::write_sorted(rd, ri, k, w->out_idx + (size_t)q * (size_t)k, w->out_dist + (size_t)q * (size_t)k);
}

void mqueryworker(void *ctx, int task, int slot) {
    const mquerywork *w = static_cast<const mquerywork *>(ctx);
    mscratch *s = w->slots + slot;
    if (!s->cleared) {
        std::memset(s->stamp, 0, (size_t)w->n * sizeof(int32_t));
        s->cleared = true;
    }
    int q0, q1;
    ostrel_threads::share(w->n_queries, w->tasks, task, &q0, &q1);
    for (int q = q0; q < q1; q++) search_one(w, s, q);
}

// Rows a metric cannot take: CSR structure out of order or range, or a
// negative entry for hellinger.
bool usable(const rowset &r, int n, int d, int metric) {
    int64_t count = (int64_t)n * (int64_t)d;
    if (r.indptr) {
        if (!csr_rows_ok(n, d, r.indptr, r.indices)) return false;
        count = r.indptr[n];
    }
    if (metric == m_hellinger)
        for (int64_t e = 0; e < count; e++)
            if (r.X[e] < 0.0f) return false;
    return true;
}

}  // namespace

extern "C" int trovak_knn_query_metric_f32(int n_data, int n_dims, const float *X, const int64_t *x_indptr,
                                           const int32_t *x_indices, const int64_t *indptr,
                                           const int32_t *indices, const int32_t *entries, int n_entries,
                                           const int32_t *query_entries, int n_query_entries, int n_queries,
                                           const float *Q, const int64_t *q_indptr, const int32_t *q_indices,
                                           int metric, float p, int k, float epsilon, int32_t *out_idx,
                                           float *out_dist, int n_threads) {
    if (n_data <= 0 || n_dims <= 0 || k < 1 || k > n_data || n_queries < 0 || n_entries < 1) return -1;
    if (metric < 0 || metric >= m_count) return -1;
    if (metric == m_minkowski && !(p >= 1.0f)) return -1;
    if (metric == m_haversine && (n_dims != 2 || x_indptr)) return -1;
    if ((x_indptr == nullptr) != (q_indptr == nullptr)) return -1;
    if ((x_indptr && !x_indices) || (q_indptr && !q_indices)) return -1;
    if (n_query_entries < 0 || (query_entries && n_query_entries == 0)) return -1;
    if (query_entries && (int64_t)n_queries * n_query_entries > (int64_t)PTRDIFF_MAX / 4) return -1;
    if (!query_entries) n_query_entries = 0;
    if (!(epsilon >= 0.0f) || !std::isfinite(epsilon)) return -1;
    if (!X || !indptr || !indices || !entries || !Q || !out_idx || !out_dist) return -1;
    if (!wk::graph_ok(n_data, indptr, indices)) return -1;
    for (int e = 0; e < n_entries; e++)
        if (entries[e] < 0 || entries[e] >= n_data) return -1;
    const size_t n_own = (size_t)n_queries * (size_t)n_query_entries;
    for (size_t e = 0; e < n_own; e++)
        if (query_entries[e] < -1 || query_entries[e] >= n_data) return -1;
    const rowset fit{X, x_indptr, x_indices}, query{Q, q_indptr, q_indices};
    if (!usable(fit, n_data, n_dims, metric) || !usable(query, n_queries, n_dims, metric)) return -1;
    // Minkowski's special orders take their own metric's exact form, as the fit's search does.
    if (metric == m_minkowski) {
        if (p == 1.0f) metric = m_manhattan;
        else if (p == 2.0f) metric = m_euclidean;
        else if (std::isinf(p)) metric = m_chebyshev;
    }
    if (n_queries == 0) return 0;

    const int n = n_data, d = n_dims;
    const bool packed = metric_binary(metric) && !x_indptr;
    const int words = packed ? (d + 63) / 64 : 0;
    const int eff = n_threads > 0 ? n_threads : trovak_native_online_cpus();
    const int tasks = ostrel_threads::row_tasks(n_queries, eff);
    const int T = ostrel_threads::task_slots(tasks, eff);
    // Per slot: stamps, candidate heap (distance and index) for every
    // fitted row, the k-slot result heap and a packed query row; 8-byte
    // items first, so every part keeps its alignment.
    const size_t per = (size_t)words * 8u + (size_t)n * 12u + (size_t)k * 8u;
    if (per > SIZE_MAX / (size_t)T || (size_t)n > SIZE_MAX / sizeof(row_stats) ||
        (packed && (size_t)n > SIZE_MAX / 8u / (size_t)words))
        return -2;  // a byte count no machine can serve
    Scratch<row_stats> stats(n);
    Scratch<uint64_t> bits;
    if (packed) bits.p = static_cast<uint64_t *>(std::malloc((size_t)n * (size_t)words * 8u));
    Scratch<mscratch> slots(T);
    Scratch<char> block((size_t)T * per);
    if (!stats || (packed && !bits) || !slots || !block) return -2;
    for (int i = 0; i < n; i++) {
        const float *x = x_indptr ? X + x_indptr[i] : X + (size_t)i * (size_t)d;
        const int64_t count = x_indptr ? x_indptr[i + 1] - x_indptr[i] : d;
        stats.p[i] = stats_of(metric, x, count, d, x_indptr != nullptr);
        if (packed) pack_bits(x, d, bits.p + (size_t)i * (size_t)words, words);
    }
    for (int t = 0; t < T; t++) {
        char *b = block.p + (size_t)t * per;
        mscratch &s = slots.p[t];
        s.qbits = reinterpret_cast<uint64_t *>(b);
        b += (size_t)words * 8u;
        s.stamp = reinterpret_cast<int32_t *>(b);
        s.cd = reinterpret_cast<float *>(b + (size_t)n * 4u);
        s.ci = reinterpret_cast<int32_t *>(b + (size_t)n * 8u);
        s.rd = reinterpret_cast<float *>(b + (size_t)n * 12u);
        s.ri = reinterpret_cast<int32_t *>(b + (size_t)n * 12u + (size_t)k * 4u);
        s.cleared = false;
    }
    mquerywork plan{tasks,   n_queries, n,     d,       k,             metric,          p,
                    fit,     query,     stats.p, packed ? bits.p : nullptr, words, indptr, indices,
                    entries, n_entries, query_entries, n_query_entries, 1.0f + epsilon, out_idx, out_dist,
                    slots.p};
    ostrel_threads::run_tasks(tasks, eff, mqueryworker, &plan);
    return 0;
}
