// Nearest fitted rows of new query rows: a best-first search over a fitted
// neighbour graph (CSR), started from caller-chosen entry rows.
//
// Every query is searched on its own, with nothing random and nothing shared
// between queries, so a query's result depends only on its own row: not on
// the other queries, their order or the number of threads. Tasks own
// contiguous runs of queries and write only their rows of the output.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "knn/knn_distances.h"
#include "knn/knn_walk.h"
#include "ostrel_kernels.h"
#include "simd/simd.h"
#include "threads/pthread_compat.h"
#include "threads/task_runner.h"

namespace {

using ostrel_knn::row_of;
using ostrel_knn::sqd_batch;
using namespace ostrel_knn::walk;

constexpr int kChunk = 64;           // distances computed ahead of their use

// Scratch of one thread: a visit stamp per fitted row (the query's number + 1
// once seen), the candidate min-heap (at most one entry per fitted row) and
// the result max-heap of k slots. One malloc for all slots, freed by the
// driver; `cleared` once the thread's first task has zeroed the stamps.
struct qscratch {
    int32_t *stamp;
    float *cd;
    int32_t *ci;
    float *rd;
    int32_t *ri;
    bool cleared;
};

// The search's plan: task t answers its share of the queries with the
// scratch of its thread's slot.
struct querywork {
    int tasks, n_queries;
    int n, d, k;
    const float *X;
    const int64_t *indptr;
    const int32_t *indices;
    const int32_t *entries;
    int n_entries;
    const int32_t *query_entries;  // n_queries x n_query_entries, -1 for none; may be null
    int n_query_entries;
    const trovak_forest *forest;  // may be null
    const float *Q;
    float widen;  // 1 + epsilon
    int32_t *out_idx;
    float *out_dist;
    qscratch *slots;
    bool avx2;
};

// A row's product with the plane normal X[a] - X[b], summed in column order:
// the same arithmetic sorts a fitted row at build time and a query at search
// time, so a fitted row reaches the leaf it was built into.
inline float plane_side(const float *X, int d, int32_t a, int32_t b, const float *v) {
    const float *xa = row_of(X, a, d), *xb = row_of(X, b, d);
    float s = 0.0f;
    for (int j = 0; j < d; j++) s += (xa[j] - xb[j]) * v[j];
    return s;
}

// The leaf (tree-local number) a row reaches in tree t.
int64_t descend(const trovak_forest *f, const float *X, int d, int t, const float *v) {
    const int64_t base = f->tree_nodes[t];
    int64_t node = 0;
    for (;;) {
        const int64_t g = base + node;
        const bool right = plane_side(X, d, f->split_a[g], f->split_b[g], v) > f->offset[g];
        const int32_t c = f->children[2 * g + (right ? 1 : 0)];
        if (c < 0) return -1 - (int64_t)c;
        node = c;
    }
}

// One query: its own entries, then its leaves, then the shared ones, then expand the nearest unexpanded candidate
// until it lies beyond (1 + epsilon) times the current k-th distance.
void search_one(const querywork *w, const qscratch *s, int q) {
    const int d = w->d, k = w->k;
    const float *xq = row_of(w->Q, q, d);
    const int32_t tag = q + 1;
    int32_t *stamp = s->stamp;
    float *cd = s->cd, *rd = s->rd;
    int32_t *ci = s->ci, *ri = s->ri;
    result_clear(rd, ri, k);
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
    if (const trovak_forest *f = w->forest) {
        for (int t = 0; t < f->n_trees; t++) {
            const int64_t leaf = f->tree_leaves[t] + descend(f, w->X, d, t, xq);
            const int32_t *rows = f->rows + (size_t)t * (size_t)w->n;
            int32_t lo = f->leaf_bounds[2 * leaf], hi = f->leaf_bounds[2 * leaf + 1];
            if (hi - lo > f->width) hi = lo + f->width;
            for (int32_t r = lo; r < hi; r++) visit(rows[r]);
        }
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
    write_sorted(rd, ri, k, w->out_idx + (size_t)q * (size_t)k, w->out_dist + (size_t)q * (size_t)k);
}

void queryworker(void *ctx, int task, int slot) {
    const querywork *w = static_cast<const querywork *>(ctx);
    qscratch *s = w->slots + slot;
    if (!s->cleared) {
        std::memset(s->stamp, 0, (size_t)w->n * sizeof(int32_t));
        s->cleared = true;
    }
    int q0, q1;
    ostrel_threads::share(w->n_queries, w->tasks, task, &q0, &q1);
    for (int q = q0; q < q1; q++) search_one(w, s, q);
}

// A forest whose numbers leave its arrays would send the descent outside
// them; a child not after its node could loop.
bool forest_ok(int n, const trovak_forest *f) {
    if (f->n_trees < 1 || f->width < 0 || !f->tree_nodes || !f->split_a || !f->split_b || !f->offset ||
        !f->children || !f->tree_leaves || !f->leaf_bounds || !f->rows)
        return false;
    if (f->tree_nodes[0] != 0 || f->tree_leaves[0] != 0) return false;
    for (int t = 0; t < f->n_trees; t++) {
        const int64_t n0 = f->tree_nodes[t], n1 = f->tree_nodes[t + 1];
        const int64_t l0 = f->tree_leaves[t], l1 = f->tree_leaves[t + 1];
        if (n1 <= n0 || l1 <= l0) return false;  // every tree has a root and a leaf
        for (int64_t g = n0; g < n1; g++) {
            if (f->split_a[g] < 0 || f->split_a[g] >= n || f->split_b[g] < 0 || f->split_b[g] >= n) return false;
            for (int side = 0; side < 2; side++) {
                const int64_t c = f->children[2 * g + side];
                if (c >= 0 ? (c <= g - n0 || c >= n1 - n0) : (-1 - c >= l1 - l0)) return false;
            }
        }
        for (int64_t l = l0; l < l1; l++)
            if (f->leaf_bounds[2 * l] < 0 || f->leaf_bounds[2 * l] > f->leaf_bounds[2 * l + 1] ||
                f->leaf_bounds[2 * l + 1] > n)
                return false;
    }
    const size_t n_rows = (size_t)f->n_trees * (size_t)n;
    for (size_t r = 0; r < n_rows; r++)
        if (f->rows[r] < 0 || f->rows[r] >= n) return false;
    return true;
}

// Builds one tree; scratch: 2 n_dims floats, n_data bytes of sides, n_data
// rows and 2 n_data queue items.
struct buildqueue {
    int64_t slot;  // where the node's number goes in children; -1 for the root
    int32_t start, end;
};

// The build's plan: task t builds tree t in the scratch block of its
// thread's slot (`per` bytes each, from `block`).
struct treework {
    int n, d, leaf_size;
    const float *X;
    uint64_t seed;
    int32_t *split_a, *split_b, *children, *leaf_bounds, *rows;
    float *offset;
    int64_t *counts;
    char *block;
    size_t per;
};

// One tree's scratch, carved from a slot's block.
struct treescratch {
    float *mid;
    unsigned char *side;
    int32_t *tmp;
    buildqueue *queue;
};

inline uint64_t splitmix_next(uint64_t *state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

void build_tree(const treework *w, const treescratch *ws, int t) {
    const int n = w->n, d = w->d;
    const size_t node_cap = n > 1 ? (size_t)n - 1 : 1;
    int32_t *sa = w->split_a + (size_t)t * node_cap, *sb = w->split_b + (size_t)t * node_cap;
    float *off = w->offset + (size_t)t * node_cap;
    int32_t *ch = w->children + 2 * (size_t)t * node_cap;
    int32_t *lb = w->leaf_bounds + 2 * (size_t)t * (size_t)n;
    int32_t *rows = w->rows + (size_t)t * (size_t)n;
    uint64_t state = w->seed ^ (0xD1B54A32D192ED03ULL * (uint64_t)(t + 1));
    for (int i = 0; i < n; i++) rows[i] = i;
    int64_t n_nodes = 0, n_leaves = 0;
    size_t head = 0, tail = 0;
    ws->queue[tail++] = buildqueue{-1, 0, n};
    while (head < tail) {
        const buildqueue it = ws->queue[head++];
        const int32_t size = it.end - it.start;
        bool split = false;
        int32_t a = 0, b = 0, cut = 0;
        float plane = 0.0f;
        for (int attempt = 0; size > w->leaf_size && attempt < 3 && !split; attempt++) {
            const int32_t i = (int32_t)(splitmix_next(&state) % (uint64_t)size);
            int32_t j = (int32_t)(splitmix_next(&state) % (uint64_t)(size - 1));
            if (j >= i) j++;
            a = rows[it.start + i];
            b = rows[it.start + j];
            const float *xa = row_of(w->X, a, d), *xb = row_of(w->X, b, d);
            for (int c = 0; c < d; c++) ws->mid[c] = (float)(0.5 * ((double)xa[c] + (double)xb[c]));
            plane = plane_side(w->X, d, a, b, ws->mid);
            // plane_side's sums, four rows at a time (each still in column order).
            float *normal = ws->mid + d;
            for (int c = 0; c < d; c++) normal[c] = xa[c] - xb[c];
            int32_t right = 0, r = it.start;
            for (; r + 4 <= it.end; r += 4) {
                const float *v0 = row_of(w->X, rows[r], d), *v1 = row_of(w->X, rows[r + 1], d);
                const float *v2 = row_of(w->X, rows[r + 2], d), *v3 = row_of(w->X, rows[r + 3], d);
                float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
                for (int c = 0; c < d; c++) {
                    s0 += normal[c] * v0[c];
                    s1 += normal[c] * v1[c];
                    s2 += normal[c] * v2[c];
                    s3 += normal[c] * v3[c];
                }
                ws->side[r] = s0 > plane;
                ws->side[r + 1] = s1 > plane;
                ws->side[r + 2] = s2 > plane;
                ws->side[r + 3] = s3 > plane;
                right += ws->side[r] + ws->side[r + 1] + ws->side[r + 2] + ws->side[r + 3];
            }
            for (; r < it.end; r++) {
                ws->side[r] = plane_side(w->X, d, a, b, row_of(w->X, rows[r], d)) > plane;
                right += ws->side[r];
            }
            split = right > 0 && right < size;
            cut = it.end - right;
        }
        if (split) {
            const int64_t node = n_nodes++;
            sa[node] = a;
            sb[node] = b;
            off[node] = plane;
            ch[2 * node] = ch[2 * node + 1] = 0;
            if (it.slot >= 0) ch[it.slot] = (int32_t)node;
            // Stable: each side keeps the order its rows had.
            int32_t l = it.start, r = cut;
            for (int32_t p = it.start; p < it.end; p++) ws->tmp[ws->side[p] ? r++ : l++] = rows[p];
            std::memcpy(rows + it.start, ws->tmp + it.start, (size_t)size * sizeof(int32_t));
            ws->queue[tail++] = buildqueue{2 * node, it.start, cut};
            ws->queue[tail++] = buildqueue{2 * node + 1, cut, it.end};
            continue;
        }
        const int64_t leaf = n_leaves++;
        lb[2 * leaf] = it.start;
        lb[2 * leaf + 1] = it.end;
        if (it.slot >= 0) {
            ch[it.slot] = (int32_t)(-1 - leaf);
        } else {  // the whole set is one leaf: a root that always goes left to it
            const int64_t node = n_nodes++;
            sa[node] = sb[node] = 0;
            off[node] = INFINITY;
            ch[2 * node] = ch[2 * node + 1] = (int32_t)(-1 - leaf);
        }
    }
    w->counts[2 * t] = n_nodes;
    w->counts[2 * t + 1] = n_leaves;
}

void treeworker(void *ctx, int t, int slot) {
    const treework *w = static_cast<const treework *>(ctx);
    const size_t n = (size_t)w->n;
    char *b = w->block + (size_t)slot * w->per;
    treescratch s;
    s.queue = reinterpret_cast<buildqueue *>(b);  // first: its alignment is the block's
    s.tmp = reinterpret_cast<int32_t *>(b + n * 2u * sizeof(buildqueue));
    s.mid = reinterpret_cast<float *>(b + n * (2u * sizeof(buildqueue) + 4u));
    s.side = reinterpret_cast<unsigned char *>(s.mid + 2 * (size_t)w->d);
    build_tree(w, &s, t);
}

}  // namespace

extern "C" int trovak_knn_forest_build_f32(int n_data, int n_dims, const float *X, int n_trees, int leaf_size,
                                           uint64_t seed, int32_t *split_a, int32_t *split_b, float *offset,
                                           int32_t *children, int32_t *leaf_bounds, int32_t *rows,
                                           int64_t *counts, int n_threads) {
    if (n_data < 1 || n_dims < 1 || n_trees < 1 || leaf_size < 1) return -1;
    if (!X || !split_a || !split_b || !offset || !children || !leaf_bounds || !rows || !counts) return -1;
    const int eff = n_threads > 0 ? n_threads : trovak_native_online_cpus();
    const int T = ostrel_threads::task_slots(n_trees, eff);
    // Per slot: the midpoint and the normal, a side per row, the partition's
    // rows, the queue. Rounded up to 8 bytes: each slot's queue starts its block.
    const size_t per = ((size_t)n_dims * 8u + (size_t)n_data * (1u + 4u + 2u * sizeof(buildqueue)) + 7u) & ~(size_t)7u;
    if (per > SIZE_MAX / (size_t)T) return -2;
    char *block = static_cast<char *>(std::malloc((size_t)T * per));
    if (!block) return -2;
    treework plan{n_data,   n_dims,      leaf_size, X,      seed,   split_a, split_b,
                  children, leaf_bounds, rows,      offset, counts, block,   per};
    ostrel_threads::run_tasks(n_trees, eff, treeworker, &plan);
    std::free(block);
    return 0;
}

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
    return trovak_knn_query_forest_f32(n_data, n_dims, X, indptr, indices, entries, n_entries, query_entries,
                                       n_query_entries, nullptr, n_queries, Q, k, epsilon, out_idx, out_dist,
                                       n_threads);
}

extern "C" int trovak_knn_query_forest_f32(int n_data, int n_dims, const float *X, const int64_t *indptr,
                                           const int32_t *indices, const int32_t *entries, int n_entries,
                                           const int32_t *query_entries, int n_query_entries,
                                           const trovak_forest *forest, int n_queries, const float *Q, int k,
                                           float epsilon, int32_t *out_idx, float *out_dist, int n_threads) {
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
    if (forest && !forest_ok(n_data, forest)) return -1;
    if (n_queries == 0) return 0;

    const int eff = n_threads > 0 ? n_threads : trovak_native_online_cpus();
    const int tasks = ostrel_threads::row_tasks(n_queries, eff);
    const int T = ostrel_threads::task_slots(tasks, eff);
    // Per slot: stamps, candidate heap (distance and index) for every
    // fitted row, and the k-slot result heap.
    const size_t per = (size_t)n_data * 12u + (size_t)k * 8u;
    if (per > SIZE_MAX / (size_t)T) return -2;  // a byte count no machine can serve
    qscratch *slots = static_cast<qscratch *>(std::malloc((size_t)T * sizeof(qscratch)));
    char *block = static_cast<char *>(std::malloc((size_t)T * per));
    if (!slots || !block) {
        std::free(slots);
        std::free(block);
        return -2;
    }
    for (int t = 0; t < T; t++) {
        char *b = block + (size_t)t * per;
        qscratch &s = slots[t];
        s.stamp = reinterpret_cast<int32_t *>(b);
        s.cd = reinterpret_cast<float *>(b + (size_t)n_data * 4u);
        s.ci = reinterpret_cast<int32_t *>(b + (size_t)n_data * 8u);
        s.rd = reinterpret_cast<float *>(b + (size_t)n_data * 12u);
        s.ri = reinterpret_cast<int32_t *>(b + (size_t)n_data * 12u + (size_t)k * 4u);
        s.cleared = false;
    }
    const bool avx2 = ostrel_simd::active() >= ostrel_simd::level::avx2;
    querywork plan{tasks,   n_queries, n_data,        n_dims,          k,      X, indptr,         indices,
                   entries, n_entries, query_entries, n_query_entries, forest, Q, 1.0f + epsilon, out_idx,
                   out_dist, slots,    avx2};
    ostrel_threads::run_tasks(tasks, eff, queryworker, &plan);
    std::free(slots);
    std::free(block);
    return 0;
}
