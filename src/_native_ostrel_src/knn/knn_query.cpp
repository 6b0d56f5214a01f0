// Nearest fitted rows of new query rows: a best-first search over a fitted
// neighbour graph (CSR), started from caller-chosen entry rows.
//
// Every query is searched on its own, with nothing random and nothing shared
// between queries, so a query's result depends only on its own row: not on
// the other queries, their order or the number of workers. Workers own
// contiguous runs of queries and write only their rows of the output.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "knn/knn_distances.h"
#include "ostrel_kernels.h"
#include "simd/simd.h"
#include "threads/pthread_compat.h"

namespace {

using ostrel_knn::row_of;
using ostrel_knn::sqd_batch;

constexpr float kEmptyDist = 1e30f;  // distance written beside an index -1
constexpr int kChunk = 64;           // distances computed ahead of their use

// Scratch of one worker: a visit stamp per fitted row (the query's number + 1
// once seen), the candidate min-heap (at most one entry per fitted row) and
// the result max-heap of k slots. One malloc, freed by the driver.
struct qscratch {
    int32_t *stamp;
    float *cd;
    int32_t *ci;
    float *rd;
    int32_t *ri;
};

struct querywork {
    int q0, q1;
    int n, d, k;
    const float *X;
    const int64_t *indptr;
    const int32_t *indices;
    const int32_t *entries;
    int n_entries;
    const int32_t *query_entries;  // n_queries x n_query_entries, -1 for none; may be null
    int n_query_entries;
    const float *Q;
    float widen;  // 1 + epsilon
    int32_t *out_idx;
    float *out_dist;
    qscratch s;
    bool avx2;
};

// Candidate min-heap on distance, ties to the lower index so the order of
// expansion is fixed.
inline bool cand_less(float da, int32_t ia, float db, int32_t ib) {
    return da < db || (da == db && ia < ib);
}

void cand_push(float *cd, int32_t *ci, int *size, float dv, int32_t v) {
    int s = (*size)++;
    while (s > 0) {
        const int p = (s - 1) / 2;
        if (!cand_less(dv, v, cd[p], ci[p])) break;
        cd[s] = cd[p];
        ci[s] = ci[p];
        s = p;
    }
    cd[s] = dv;
    ci[s] = v;
}

void cand_pop(float *cd, int32_t *ci, int *size) {
    const int n = --(*size);
    const float dl = cd[n];
    const int32_t il = ci[n];
    int s = 0;
    for (;;) {
        int c = 2 * s + 1;
        if (c >= n) break;
        if (c + 1 < n && cand_less(cd[c + 1], ci[c + 1], cd[c], ci[c])) c++;
        if (!cand_less(cd[c], ci[c], dl, il)) break;
        cd[s] = cd[c];
        ci[s] = ci[c];
        s = c;
    }
    cd[s] = dl;
    ci[s] = il;
}

// Result max-heap of k slots: the root is the farthest kept row. Visit stamps
// keep a row from being offered twice, so no duplicate test is needed.
void result_offer(float *rd, int32_t *ri, int k, float dv, int32_t v) {
    if (!(dv < rd[0])) return;
    int s = 0;
    for (;;) {
        int c = 2 * s + 1;
        if (c >= k) break;
        if (c + 1 < k && rd[c + 1] > rd[c]) c++;
        if (!(rd[c] > dv)) break;
        rd[s] = rd[c];
        ri[s] = ri[c];
        s = c;
    }
    rd[s] = dv;
    ri[s] = v;
}

// One query: its own entries, then the shared ones, then expand the nearest unexpanded candidate
// until it lies beyond (1 + epsilon) times the current k-th distance.
void search_one(const querywork *w, int q) {
    const int d = w->d, k = w->k;
    const float *xq = row_of(w->Q, q, d);
    const int32_t tag = q + 1;
    int32_t *stamp = w->s.stamp;
    float *cd = w->s.cd, *rd = w->s.rd;
    int32_t *ci = w->s.ci, *ri = w->s.ri;
    for (int j = 0; j < k; j++) {
        rd[j] = INFINITY;
        ri[j] = -1;
    }
    int ncand = 0;
    int32_t pend[kChunk];
    float pd[kChunk];
    int npend = 0;
    auto flush = [&]() {
        sqd_batch(w->avx2, xq, w->X, d, pend, npend, pd);
        for (int j = 0; j < npend; j++) {
            result_offer(rd, ri, k, pd[j], pend[j]);
            if (pd[j] < rd[0] * w->widen) cand_push(cd, ci, &ncand, pd[j], pend[j]);
        }
        npend = 0;
    };
    auto visit = [&](int32_t v) {
        if (stamp[v] == tag) return;
        stamp[v] = tag;
        pend[npend++] = v;
        if (npend == kChunk) flush();
    };
    if (w->query_entries) {
        const int32_t *own = w->query_entries + (size_t)q * (size_t)w->n_query_entries;
        for (int e = 0; e < w->n_query_entries; e++)
            if (own[e] >= 0) visit(own[e]);
    }
    for (int e = 0; e < w->n_entries; e++) visit(w->entries[e]);
    flush();
    while (ncand > 0) {
        const float dc = cd[0];
        const int32_t c = ci[0];
        if (dc > rd[0] * w->widen) break;
        cand_pop(cd, ci, &ncand);
        for (int64_t p = w->indptr[c]; p < w->indptr[c + 1]; p++) visit(w->indices[p]);
        flush();
    }
    // Ascending by distance, ties by index; rows never found go last.
    int32_t *oi = w->out_idx + (size_t)q * (size_t)k;
    float *od = w->out_dist + (size_t)q * (size_t)k;
    for (int j = 0; j < k; j++) {
        oi[j] = ri[j];
        od[j] = ri[j] < 0 ? kEmptyDist : rd[j];
    }
    for (int a = 1; a < k; a++) {
        const int32_t ia = oi[a];
        const float da = od[a];
        int b = a;
        for (; b > 0; b--) {
            const bool before = ia >= 0 && (oi[b - 1] < 0 || da < od[b - 1] ||
                                            (da == od[b - 1] && ia < oi[b - 1]));
            if (!before) break;
            oi[b] = oi[b - 1];
            od[b] = od[b - 1];
        }
        oi[b] = ia;
        od[b] = da;
    }
}

void *queryworker(void *arg) {
    const querywork *w = static_cast<const querywork *>(arg);
    std::memset(w->s.stamp, 0, (size_t)w->n * sizeof(int32_t));
    for (int q = w->q0; q < w->q1; q++) search_one(w, q);
    return nullptr;
}

int start_worker(pthread_t *handle, void *(*body)(void *), void *rec) {
    if (pthread_create(handle, nullptr, body, rec) == 0) return 1;
    body(rec);  // no thread to be had: same work, on this thread
    return 0;
}

// A graph whose offsets or indices leave the fitted rows would send the
// search outside the caller's buffers.
bool graph_ok(int n, const int64_t *indptr, const int32_t *indices) {
    if (indptr[0] != 0) return false;
    for (int i = 0; i < n; i++)
        if (indptr[i + 1] < indptr[i]) return false;
    for (int64_t p = 0; p < indptr[n]; p++)
        if (indices[p] < 0 || indices[p] >= n) return false;
    return true;
}

}  // namespace

extern "C" int trovak_knn_query_f32(int n_data, int n_dims, const float *X, const int64_t *indptr,
                                    const int32_t *indices, const int32_t *entries, int n_entries,
                                    int n_queries, const float *Q, int k, float epsilon,
                                    int32_t *out_idx, float *out_dist, int n_threads) {
    return trovak_knn_query_entries_f32(n_data, n_dims, X, indptr, indices, entries, n_entries, nullptr, 0,
                                        n_queries, Q, k, epsilon, out_idx, out_dist, n_threads);
}

extern "C" int trovak_knn_query_entries_f32(int n_data, int n_dims, const float *X, const int64_t *indptr,
                                            const int32_t *indices, const int32_t *entries, int n_entries,
                                            const int32_t *query_entries, int n_query_entries,
                                            int n_queries, const float *Q, int k, float epsilon,
                                            int32_t *out_idx, float *out_dist, int n_threads) {
    if (n_data <= 0 || n_dims <= 0 || k < 1 || k > n_data || n_queries < 0 || n_entries < 1)
        return -1;
    if (n_query_entries < 0 || (query_entries && n_query_entries == 0)) return -1;
    if (query_entries && (int64_t)n_queries * n_query_entries > (int64_t)PTRDIFF_MAX / 4) return -1;
    if (!query_entries) n_query_entries = 0;
    if (!(epsilon >= 0.0f) || !std::isfinite(epsilon)) return -1;
    if (!X || !indptr || !indices || !entries || !Q || !out_idx || !out_dist) return -1;
    if (!graph_ok(n_data, indptr, indices)) return -1;
    for (int e = 0; e < n_entries; e++)
        if (entries[e] < 0 || entries[e] >= n_data) return -1;
    const size_t n_own = (size_t)n_queries * (size_t)n_query_entries;
    for (size_t e = 0; e < n_own; e++)
        if (query_entries[e] < -1 || query_entries[e] >= n_data) return -1;
    if (n_queries == 0) return 0;

    const int eff = n_threads > 0 ? n_threads : trovak_native_online_cpus();
    const int T = eff < n_queries ? eff : n_queries;
    // Per worker: stamps, candidate heap (distance and index) for every
    // fitted row, and the k-slot result heap.
    const size_t per = (size_t)n_data * 12u + (size_t)k * 8u;
    if (per > SIZE_MAX / (size_t)T) return -2;  // a byte count no machine can serve
    pthread_t *th = static_cast<pthread_t *>(std::malloc((size_t)T * sizeof(pthread_t)));
    querywork *wk = static_cast<querywork *>(std::malloc((size_t)T * sizeof(querywork)));
    char *block = static_cast<char *>(std::malloc((size_t)T * per));
    if (!th || !wk || !block) {
        std::free(th);
        std::free(wk);
        std::free(block);
        return -2;
    }
    const bool avx2 = ostrel_simd::active() >= ostrel_simd::level::avx2;
    const float widen = 1.0f + epsilon;
    int started = 0;
    for (int t = 0; t < T; t++) {
        char *b = block + (size_t)t * per;
        qscratch s;
        s.stamp = reinterpret_cast<int32_t *>(b);
        s.cd = reinterpret_cast<float *>(b + (size_t)n_data * 4u);
        s.ci = reinterpret_cast<int32_t *>(b + (size_t)n_data * 8u);
        s.rd = reinterpret_cast<float *>(b + (size_t)n_data * 12u);
        s.ri = reinterpret_cast<int32_t *>(b + (size_t)n_data * 12u + (size_t)k * 4u);
        const int q0 = (int)((int64_t)t * n_queries / T), q1 = (int)((int64_t)(t + 1) * n_queries / T);
        wk[t] = querywork{q0,      q1,      n_data,        n_dims,          k,     X,
                          indptr,  indices, entries,       n_entries,       query_entries,
                          n_query_entries,  Q,             widen,           out_idx,
                          out_dist, s,      avx2};
        started += start_worker(th + started, queryworker, wk + t);
    }
    for (int t = 0; t < started; t++) pthread_join(th[t], nullptr);
    std::free(th);
    std::free(wk);
    std::free(block);
    return 0;
}
