// Approximate k nearest neighbours: a random-projection forest seeds private
// neighbour heaps, a merge folds them into the caller's rows, and NN-descent
// iterations refine those rows in place.
//
// The forest by trees (trovak_knn_descent_trees_f32) has no workers: each
// tree node splits on its own stream, so splits run as tasks of any size,
// and one set of heaps takes the trees' leaves tree after tree; its result
// depends on no count of workers or threads.
//
// The worker forest is cut into logical workers, each with its own seed, run of trees
// and private heaps. The workers' splits run at once, one task per worker;
// their leaves then run worker after worker, each tree's leaves in tasks over
// one reused set of private heaps, which is folded into the rows before the
// next worker's leaves begin. So the result depends on the number of logical
// workers, never on the number of threads or on who ran which task. Leaf and
// fold tasks own disjoint rows, descent tasks contiguous runs of a row order;
// a row's result does not depend on which task holds it. Every task writes
// only what it owns, and each run ends before the next begins.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>


#include "knn/knn.h"
#include "knn/knn_distances.h"
#include "knn/knn_heap.h"
#include "knn/knn_select.h"
#include "knn/knn_trees.h"
#include "ostrel_kernels.h"
#include "simd/simd.h"
#include "threads/pthread_compat.h"
#include "threads/task_runner.h"

namespace {

using ostrel_knn::below;
using ostrel_knn::below_one;
using ostrel_knn::dotp_batch;
using ostrel_knn::draw_mod;
using ostrel_knn::hpush;
using ostrel_knn::init_rows;
using ostrel_knn::kEmptyDist;
using ostrel_knn::kSeedStep;
using ostrel_knn::kStopFraction;
using ostrel_knn::Scratch;
using ostrel_knn::pack_columns;
using ostrel_knn::qselect;
using ostrel_knn::row_of;
using ostrel_knn::sqd;
using ostrel_knn::sqd_batch;
using ostrel_knn::sqd_packed;
using ostrel_knn::snapplan;
using ostrel_knn::snapshot_task;
using ostrel_knn::snapshot_tasks;
using ostrel_knn::sqd_packed_multi;
using ostrel_knn::TreeArrays;
using ostrel_knn::node_stream;
using ostrel_knn::nodejob;
using ostrel_knn::split_trees;
using ostrel_knn::SplitSlots;
using ostrel_knn::tree_seed;

constexpr int kChunk = 64;                // distances computed ahead of their heap offers
constexpr size_t kPackLimit = size_t(1) << 18;  // most floats of one leaf packed column by column
constexpr int kQueries = 4;               // leaf points whose distances are computed together
constexpr size_t kFiniteFloats = size_t(1) << 20;  // fewest coordinates one task checks for finiteness
constexpr int kLeafTrees = 16;            // most trees whose leaves the descent remembers
constexpr int kListsAhead = 2;            // rows ahead whose neighbour lists the descent fetches
// Fewest columns for which it does: a skipped distance must cost more than the
// look-up (callgrind: -13% instructions at 784 columns, -5% at 128, -2% at 96,
// +6% at 50).
constexpr int kLeafColumns = 96;

// Bytes of one row's record in a forest worker's heaps: k distances, then k
// indices. Whole cache lines where that takes no more than the 9 k bytes of
// separate distance, index and flag arrays; else 8 k rounded to 16.
inline size_t record_bytes(int k) {
    const size_t raw = 8 * (size_t)k;
    const size_t lines = (raw + 63) & ~(size_t)63;
    return lines <= 9 * (size_t)k ? lines : (raw + 15) & ~(size_t)15;
}

// A forest worker's private heaps, one record per row: an offer to a random
// row then touches one or two neighbouring cache lines (one pair, where the
// records are whole lines) instead of lines in three arrays. No flags: the
// merge does not read them.
struct HeapRows {
    unsigned char *base;  // first record, on a cache line
    size_t stride;        // record_bytes(k)
    int k;
    float *dist(int32_t i) const { return reinterpret_cast<float *>(base + (size_t)i * stride); }
    int32_t *idx(int32_t i) const {
        return reinterpret_cast<int32_t *>(base + (size_t)i * stride + 4 * (size_t)k);
    }
    void clear(int32_t i) const {
        float *d = dist(i);
        int32_t *x = idx(i);
        for (int j = 0; j < k; j++) d[j] = kEmptyDist, x[j] = -1;
    }
    // Offers c at distance dc to row i; 1 when it was inserted.
    int push(int32_t i, int32_t c, float dc) const {
        return hpush<false>(dist(i), idx(i), nullptr, k, c, dc);
    }
};

// A splitting thread's scratch: a node's projections and the median
// selection's tape (n floats, n floats and n ints), and the split direction
// (d floats on the heap: keeps large d off the stack).
struct splitscratch {
    float *pv, *tv, *dir;
    int32_t *tx;

    bool allocate(int n, int d) {
        pv = static_cast<float *>(std::malloc((size_t)n * sizeof(float)));
        tv = static_cast<float *>(std::malloc((size_t)n * sizeof(float)));
        tx = static_cast<int32_t *>(std::malloc((size_t)n * sizeof(int32_t)));
        dir = static_cast<float *>(std::malloc((size_t)d * sizeof(float)));
        return pv && tv && tx && dir;
    }
    void release() {
        std::free(pv);
        std::free(tv);
        std::free(tx);
        std::free(dir);
    }
};

// A leaf thread's scratch: a leaf's rows column by column (leaf x d floats),
// or null: distances from rows; the roots of a leaf's heap rows (leaf floats)
// on finite data, or null; distances of kQueries leaf points to the others
// (kQueries x leaf floats).
struct leafscratch {
    float *pack, *roots, *dd;

    // A leaf holds at most leaf_max points; a packed leaf (pack_floats, or
    // none) pays only with AVX2 lanes, a leaf's roots only on finite data.
    bool allocate(size_t leaf_max, size_t pack_floats, bool finite) {
        dd = static_cast<float *>(std::malloc(kQueries * leaf_max * sizeof(float)));
        if (pack_floats) pack = static_cast<float *>(std::malloc(pack_floats * sizeof(float)));
        if (finite) roots = static_cast<float *>(std::malloc(leaf_max * sizeof(float)));
        return dd && (!pack_floats || pack) && (!finite || roots);
    }
    void release() {
        std::free(pack);
        std::free(roots);
        std::free(dd);
    }
};

// The splits' plan: logical worker e builds its contiguous run of the trees
// with seed ^ (kSeedStep * (e + 1)), tree t's final permutation at
// perms + t n, with the scratch of the thread's slot.
struct splitplan {
    int n, d, leaf, n_trees, workers;
    const float *X;
    uint64_t seed;
    int32_t *perms;
    bool avx2;
    const splitscratch *scratch;  // one per slot
};

// One tree's leaves into a worker's private heaps: task t takes its share of
// the leaves, with the scratch of the thread's slot.
struct leafplan {
    int tasks, n_leaves;
    const int32_t *starts;  // leaf l holds positions [starts[l], starts[l + 1]) of perm
    const int32_t *perm;
    int d;
    const float *X;
    HeapRows h;
    bool fresh;  // the worker's first tree: each leaf empties its rows of h first
    uint32_t *leaves;  // leaf of point i in tree t at [i * ltrees + t] for t < ltrees, or null
    int ltrees, tree;
    bool avx2, avx512;
    const leafscratch *scratch;  // one per slot
};

// A fold's plan: task t folds one worker's private heaps into its share of
// the rows; the first worker's fold empties those rows first. With `copy`
// the heaps are the only set: their rows are copied as they stand.
struct foldplan {
    int n, tasks, k;
    bool first, copy;
    HeapRows heaps;
    float *hd;
    int32_t *hi;
    uint8_t *hf;
};

// One descent iteration's plan: task t takes its share of the positions in
// `order` (or of the rows, without one) and counts its insertions in upd[t].
struct work {
    int tasks;
    const int32_t *order;  // the rows, or null: rows in index order
    int n, d, k;
    const float *X;
    const int32_t *sh;
    const uint8_t *sf;
    const int32_t *revn;
    const int *rcn;
    float *hd;
    int32_t *hi;
    uint8_t *hf;
    int64_t *upd;  // one per task
    int32_t *stamps;  // n ints per slot, or null: offer every candidate
    int *stamped;  // per slot, the iteration its stamps were cleared for
    int it;
    const uint32_t *leaves;  // the forest's leaves (with stamps only), or null
    int ltrees;
    bool avx2;
};

// A leaf thread's view of a tree's leaves.
struct leafctx {
    int d;
    const float *X;
    HeapRows h;
    bool fresh;
    float *pack, *roots, *dd;  // as in leafscratch
    bool avx2, avx512;
};

// A splitting thread's view of one worker's trees.
struct splitctx {
    int d, leaf;
    const float *X;
    float *pv, *tv, *dir;  // as in splitscratch
    int32_t *tx;
    bool avx2;
};

// Offers of the pairs (a, b), b from a + 1 to hi, to the worker's private
// heaps; dd[b - a - 1] is the pair's distance. On finite data a chunk's two
// offers per pair are split into two passes: first point u's, then one each
// to the rows after it. Those rows are distinct and differ from u's, so
// every row still sees its offers in the same order; and with the leaf's
// roots kept beside the distances, a vector compare finds the few offers that
// can pass a root (a root never grows on finite data).
void offer_pairs(const leafctx *c, const int32_t *idx, int lo, int hi, int a, const float *dd) {
    const HeapRows &h = c->h;
    const int32_t u = idx[a];
    float *roots = c->roots;
    for (int b0 = a + 1, count; b0 < hi; b0 += count, dd += count) {
        count = hi - b0 < kChunk ? hi - b0 : kChunk;
        if (!roots) {
            for (int j = 0; j < count; j++) {
                h.push(u, idx[b0 + j], dd[j]);
                h.push(idx[b0 + j], u, dd[j]);
            }
            continue;
        }
        float *ru = roots + (a - lo), *rb = roots + (b0 - lo);
        for (uint64_t bits = below_one(c->avx2, dd, *ru, count); bits; bits &= bits - 1) {
            const int j = __builtin_ctzll(bits);
            if (h.push(u, idx[b0 + j], dd[j])) *ru = h.dist(u)[0];
        }
        for (uint64_t bits = below(c->avx2, dd, rb, count); bits; bits &= bits - 1) {
            const int j = __builtin_ctzll(bits);
            if (h.push(idx[b0 + j], u, dd[j])) rb[j] = h.dist(idx[b0 + j])[0];
        }
    }
}

// Brute force of one leaf into the worker's private heaps, pairs in order.
// Distances come first, for kQueries points at a time (from a packed leaf
// one column load then serves them all), then each point's offers in turn.
void leaf_pairs(const leafctx *c, const int32_t *idx, int lo, int hi) {
    const int d = c->d, m = hi - lo;
    // The leaf's heap rows are random rows of the worker's heaps: their loads
    // start now and land while the leaf is packed.
    for (int j = lo; j < hi; j++) {
        const char *r = reinterpret_cast<const char *>(c->h.dist(idx[j]));
        __builtin_prefetch(r);
        __builtin_prefetch(r + c->h.stride - 1);
    }
    if (c->pack) pack_columns(c->avx2, c->X, d, idx + lo, m, c->pack);
    if (c->fresh)
        for (int j = lo; j < hi; j++) c->h.clear(idx[j]);
    if (c->roots)
        for (int j = lo; j < hi; j++) c->roots[j - lo] = c->h.dist(idx[j])[0];
    // Row r of dd holds the distances of point a + r to points a + 1 on
    // (those up to a + r are not used).
    float *dd = c->dd;
    for (int a = lo; a < hi - 1; a += kQueries) {
        const int nq = hi - 1 - a < kQueries ? hi - 1 - a : kQueries;
        const float *q[kQueries];
        for (int r = 0; r < nq; r++) q[r] = row_of(c->X, idx[a + r], d);
        if (c->pack && nq == kQueries)
            sqd_packed_multi<kQueries>(c->avx2, c->avx512, q, c->pack, m, d, a + 1 - lo, hi - a - 1,
                                       dd, m);
        else
            for (int r = 0; r < nq; r++) {
                float *o = dd + (size_t)r * (size_t)m + r;
                if (c->pack)
                    sqd_packed(c->avx2, q[r], c->pack, m, d, a + r + 1 - lo, hi - a - r - 1, o);
                else
                    sqd_batch(c->avx2, q[r], c->X, d, idx + a + r + 1, hi - a - r - 1, o);
            }
        for (int r = 0; r < nq; r++)
            offer_pairs(c, idx, lo, hi, a + r, dd + (size_t)r * (size_t)m + r);
    }
}

// One node's split over positions [lo, hi) of idx (more than c->leaf of
// them): the points with the smaller half of the projections on the
// direction between two random points go to [lo, lo + m / 2).
void split_node(const splitctx *c, int32_t *idx, int lo, int hi, uint64_t *rng) {
    const int m = hi - lo;
    const int ia = draw_mod(rng, m);
    int ib = draw_mod(rng, m);
    while (ib == ia) ib = draw_mod(rng, m);
    const int d = c->d;
    const float *pa = row_of(c->X, idx[lo + ia], d);
    const float *pb = row_of(c->X, idx[lo + ib], d);
    for (int t = 0; t < d; t++) c->dir[t] = pb[t] - pa[t];
    for (int i0 = 0, count; i0 < m; i0 += count) {
        count = m - i0 < kChunk ? m - i0 : kChunk;
        dotp_batch(c->avx2, c->dir, c->X, d, idx + lo + i0, count, c->pv + i0);
    }
    qselect(c->pv, idx + lo, m, m / 2, [rng](int range) { return draw_mod(rng, range); }, c->tv,
            c->tx);
}

// split: orders the subtree over positions [lo, hi) of idx by median splits,
// left (smaller projections) first, down to leaves of at most c->leaf
// points, all nodes on one stream. A split permutes only its own range, so a
// leaf's points stay where they were when it was reached.
void split(const splitctx *c, int32_t *idx, int lo, int hi, uint64_t *rng) {
    const int m = hi - lo;
    if (m <= c->leaf) return;
    split_node(c, idx, lo, hi, rng);
    const int mid = lo + m / 2;
    split(c, idx, lo, mid, rng);
    split(c, idx, mid, hi, rng);
}

// split with a stream per node: the subtree of node `id` over [lo, hi).
void split_nodes(const splitctx *c, int32_t *idx, int lo, int hi, uint64_t tree_seed, uint64_t id) {
    const int m = hi - lo;
    if (m <= c->leaf) return;
    uint64_t rng = node_stream(tree_seed, id);
    split_node(c, idx, lo, hi, &rng);
    const int mid = lo + m / 2;
    split_nodes(c, idx, lo, mid, tree_seed, 2 * id);
    split_nodes(c, idx, mid, hi, tree_seed, 2 * id + 1);
}

using ostrel_threads::share;

// Logical forest worker e's trees, without their leaves: its draws are its
// own, so which thread runs it changes nothing.
void splitworker(void *ctx, int e, int slot) {
    const splitplan *f = static_cast<const splitplan *>(ctx);
    const splitscratch &s = f->scratch[slot];
    const int n = f->n;
    const splitctx c{f->d, f->leaf, f->X, s.pv, s.tv, s.dir, s.tx, f->avx2};
    int t0, t1;
    share(f->n_trees, f->workers, e, &t0, &t1);
    uint64_t rng = f->seed ^ (kSeedStep * (uint64_t)(e + 1));
    for (int t = t0; t < t1; t++) {
        int32_t *ix = f->perms + (size_t)t * (size_t)n;
        for (int i = 0; i < n; i++) ix[i] = i;
        for (int i = n - 1; i >= 1; i--) {
            const int j = draw_mod(&rng, i + 1);
            std::swap(ix[i], ix[j]);
        }
        split(&c, ix, 0, n, &rng);
    }
}

// A run of node splits with the scratch of the thread's slot: a job's node
// alone, or with `whole` its whole subtree. A root's job first sets its
// tree's permutation to the identity.
struct nodeplan {
    int n, d, leaf;
    const float *X;
    uint64_t seed;
    int32_t *perms;
    bool avx2;
    const splitscratch *scratch;  // one per slot
};

void split_job(const nodeplan *f, const nodejob &j, bool whole, int slot) {
    const splitscratch &s = f->scratch[slot];
    const splitctx c{f->d, f->leaf, f->X, s.pv, s.tv, s.dir, s.tx, f->avx2};
    int32_t *ix = f->perms + (size_t)j.tree * (size_t)f->n;
    if (j.id == 1)
        for (int i = 0; i < f->n; i++) ix[i] = i;
    const uint64_t ts = tree_seed(f->seed, j.tree);
    if (whole) {
        split_nodes(&c, ix, j.lo, j.hi, ts, j.id);
    } else if (j.hi - j.lo > f->leaf) {
        uint64_t rng = node_stream(ts, j.id);
        split_node(&c, ix, j.lo, j.hi, &rng);
    }
}

// A share of one tree's leaves. The leaves of a tree hold disjoint rows, so
// each row's heap sees the offers of its one leaf, in the leaf's order,
// whichever task runs it.
void leafworker(void *ctx, int task, int slot) {
    const leafplan *r = static_cast<const leafplan *>(ctx);
    const leafscratch &s = r->scratch[slot];
    const leafctx c{r->d, r->X, r->h, r->fresh, s.pack, s.roots, s.dd, r->avx2, r->avx512};
    int l0, l1;
    share(r->n_leaves, r->tasks, task, &l0, &l1);
    for (int l = l0; l < l1; l++) {
        const int lo = r->starts[l], hi = r->starts[l + 1];
        if (r->leaves && r->tree < r->ltrees)
            for (int j = lo; j < hi; j++)
                r->leaves[(size_t)r->perm[j] * (size_t)r->ltrees + r->tree] = (uint32_t)l;
        leaf_pairs(&c, r->perm, lo, hi);
    }
}

void foldworker(void *ctx, int task, int) {
    const foldplan *w = static_cast<const foldplan *>(ctx);
    const int k = w->k;
    int i0, i1;
    share(w->n, w->tasks, task, &i0, &i1);
    for (int i = i0; i < i1; i++) {
        const size_t o = (size_t)i * (size_t)k;
        float *hd = w->hd + o;
        int32_t *hi = w->hi + o;
        uint8_t *hf = w->hf + o;
        const float *pd = w->heaps.dist(i);
        const int32_t *pi = w->heaps.idx(i);
        if (w->copy) {
            std::memcpy(hd, pd, (size_t)k * sizeof(float));
            std::memcpy(hi, pi, (size_t)k * sizeof(int32_t));
            std::memset(hf, 1, (size_t)k);
            continue;
        }
        if (w->first) init_rows(hd, hi, hf, (size_t)k);
        for (int j = 0; j < k; j++)
            if (pi[j] >= 0) hpush(hd, hi, hf, k, pi[j], pd[j]);
    }
}

// Whether points i and c shared a leaf in one of the remembered trees.
inline bool same_leaf(const uint32_t *leaves, int ltrees, int32_t i, int32_t c) {
    const uint32_t *a = leaves + (size_t)i * (size_t)ltrees;
    const uint32_t *b = leaves + (size_t)c * (size_t)ltrees;
    int found = 0;
    for (int t = 0; t < ltrees; t++) found |= a[t] == b[t];
    return found != 0;
}

// Candidates of one row wait here until a chunk is full; their distances are
// then computed together and offered in the order they arrived.
struct pending {
    int32_t c[kChunk];
    float dd[kChunk];
    int count = 0;
};

inline int64_t offer_pending(const work *w, const float *xi, pending *p, float *hd, int32_t *hi,
                             uint8_t *hf) {
    sqd_batch(w->avx2, xi, w->X, w->d, p->c, p->count, p->dd);
    int64_t upd = 0;
    if (w->stamps) {
        // Finite data: offers at or above the root as the chunk begins would be turned away.
        for (uint64_t bits = below_one(w->avx2, p->dd, hd[0], p->count); bits; bits &= bits - 1) {
            const int j = __builtin_ctzll(bits);
            upd += hpush(hd, hi, hf, w->k, p->c[j], p->dd[j]);
        }
    } else {
        for (int j = 0; j < p->count; j++) upd += hpush(hd, hi, hf, w->k, p->c[j], p->dd[j]);
    }
    p->count = 0;
    return upd;
}

// With a stamp array, a candidate already offered to row i in this iteration,
// or already in the row, is not offered again: the row's root never
// increases, so every repeat would be rejected (its distance is finite and
// unchanged). Without one (non-finite data) every candidate is offered.
// Nor is a candidate that shared a leaf with i in a remembered tree: that
// pair was offered to a forest worker's heap of row i, and whatever the
// heap kept went through the merge, so the pair is in row i now or its
// distance is at or above the row's root.
// A row's work reads only the iteration's snapshot and writes only its own
// heap row, so the rows may come in any order: leaf after leaf of a tree,
// rows next to each other share most of their candidates, whose rows and
// lists are then still in cache.
// A slot's stamps are cleared by its first task of each iteration: a tag
// (row + 1) is unique within an iteration, not across iterations.
void descworker(void *ctx, int task, int slot) {
    const work *w = static_cast<const work *>(ctx);
    const int n = w->n, k = w->k;
    int32_t *stamp = w->stamps ? w->stamps + (size_t)slot * (size_t)n : nullptr;
    if (stamp && w->stamped[slot] != w->it) {
        std::memset(stamp, 0, (size_t)n * sizeof(int32_t));
        w->stamped[slot] = w->it;
    }
    int q0, q1;
    share(n, w->tasks, task, &q0, &q1);
    pending p;
    int64_t upd = 0;
    // A candidate's row is fetched up to its first four cache lines; the
    // hardware follows a wider row once its first lines are read.
    const size_t wide = (size_t)w->d * sizeof(float), row_bytes = wide < 256 ? wide : 256;
    auto row_at = [w](int q) { return w->order ? w->order[q] : q; };
    auto fetch = [](const void *a, size_t bytes) {
        const char *c = static_cast<const char *>(a);
        __builtin_prefetch(c);
        __builtin_prefetch(c + bytes - 1);
    };
    for (int q = q0; q < q1; q++) {
        const int i = row_at(q);
        const size_t oi = (size_t)i * (size_t)k;
        const float *xi = row_of(w->X, i, w->d);
        float *hd = w->hd + oi;
        int32_t *hi = w->hi + oi;
        uint8_t *hf = w->hf + oi;
        const int32_t tag = i + 1;
        // Loads for later rows start early: a row's own lists and heap row
        // 2 kListsAhead rows ahead, its neighbours' lists kListsAhead ahead.
        if (w->order && q + 2 * kListsAhead < q1) {
            const size_t ob = (size_t)row_at(q + 2 * kListsAhead) * (size_t)k;
            fetch(w->sh + ob, 4 * (size_t)k);
            fetch(w->sf + ob, (size_t)k);
            fetch(w->revn + ob, 4 * (size_t)k);
            fetch(w->hd + ob, 4 * (size_t)k);
            fetch(w->hi + ob, 4 * (size_t)k);
            fetch(w->hf + ob, (size_t)k);
        }
        if (q + kListsAhead < q1) {
            const size_t oa = (size_t)row_at(q + kListsAhead) * (size_t)k;
            for (int a = 0; a < k; a++) {
                const int32_t j = w->sh[oa + a];
                if (!w->sf[oa + a] || j < 0 || j >= n) continue;
                fetch(w->sh + (size_t)j * (size_t)k, 4 * (size_t)k);
            }
        }
        // A flag is set again only by this iteration's insertions.
        for (int j = 0; j < k; j++) hf[j] = 0;
        if (stamp)
            for (int j = 0; j < k; j++)
                if (hi[j] >= 0) stamp[hi[j]] = tag;
        auto consider = [&](int32_t c) {
            if (c < 0 || c >= n || c == i) return;
            if (stamp) {
                if (stamp[c] == tag) return;
                stamp[c] = tag;
            }
            if (w->leaves && same_leaf(w->leaves, w->ltrees, i, c)) return;
            // Its row is read when the chunk is full or the row's candidates end.
            const char *xc = reinterpret_cast<const char *>(row_of(w->X, c, w->d));
            for (size_t o = 0; o < row_bytes; o += 64) __builtin_prefetch(xc + o);
            p.c[p.count++] = c;
            if (p.count == kChunk) upd += offer_pending(w, xi, &p, hd, hi, hf);
        };
        for (int a = 0; a < k; a++) {
            if (!w->sf[oi + a]) continue;
            const int32_t j = w->sh[oi + a];
            if (j < 0 || j >= n) continue;
            const int32_t *nj = w->sh + (size_t)j * (size_t)k;
            for (int b = 0; b < k; b++) consider(nj[b]);
        }
        const int32_t *rv = w->revn + oi;
        for (int a = 0; a < w->rcn[i]; a++) consider(rv[a]);
        upd += offer_pending(w, xi, &p, hd, hi, hf);
    }
    w->upd[task] = upd;
}

// Records a call's runs for ostrel_knn::profile: each task's processor
// time, and the calling thread's alone before each run.
struct profiler {
    ostrel_knn::profile *out;
    int runs = 0;
    double mark = 0.0;
    Scratch<double> seconds;

    explicit profiler(ostrel_knn::profile *p) : out(p) {
        if (out) mark = ostrel_threads::thread_seconds();
    }
    void add(double run_no, double task, double sec) {
        if (out->count >= out->capacity) return;
        double *r = out->rows + 3 * out->count++;
        r[0] = run_no;
        r[1] = task;
        r[2] = sec;
    }
    // run_tasks with this run's trace, when profiling.
    template <class F>
    void run(int tasks, int threads, F &&f) {
        if (!out) return ostrel_threads::run_tasks(tasks, threads, f);
        add(runs, -1, ostrel_threads::thread_seconds() - mark);
        seconds.p = static_cast<double *>(std::malloc((size_t)(tasks > 0 ? tasks : 1) * sizeof(double)));
        const ostrel_threads::task_trace trace{seconds.p, seconds ? tasks : 0};
        ostrel_threads::run_tasks(tasks, threads, f, &trace);
        if (seconds)
            for (int t = 0; t < tasks; t++) add(runs, t, seconds.p[t]);
        std::free(seconds.p);
        seconds.p = nullptr;
        runs++;
        mark = ostrel_threads::thread_seconds();
    }
};

// One worker's private heaps, reused by every worker in turn.
struct PrivateHeaps {
    Scratch<unsigned char> block;  // as malloc returned it
    HeapRows rows{};
    bool allocate(int n, int k) {
        const size_t stride = record_bytes(k);
        block.p = static_cast<unsigned char *>(std::malloc((size_t)n * stride + 63));
        if (!block) return false;
        const uintptr_t at = (reinterpret_cast<uintptr_t>(block.p) + 63) & ~(uintptr_t)63;
        rows = HeapRows{reinterpret_cast<unsigned char *>(at), stride, k};
        return true;
    }
};

// One scratch set per thread slot, each zeroed at first and released
// (Set::release) together; a set's own allocate fills it.
template <class Set>
struct SlotSets {
    int count;
    Scratch<Set> sets;
    explicit SlotSets(int slots) : count(slots), sets(slots) {
        if (sets)
            for (int s = 0; s < count; s++) sets.p[s] = Set{};
    }
    explicit operator bool() const { return bool(sets); }
    Set &operator[](int s) { return sets.p[s]; }
    ~SlotSets() {
        if (sets)
            for (int s = 0; s < count; s++) sets.p[s].release();
    }
};

// Each slot's leaf scratch: a leaf's rows column by column where that pays
// (AVX2 lanes, at most kPackLimit floats), its roots on finite data.
bool allocate_leaf_scratch(SlotSets<leafscratch> &scratch, int n, int d, int leaf, bool avx2, bool finite) {
    if (!scratch) return false;
    const size_t leaf_max = (size_t)(leaf < n ? leaf : n);
    const size_t pack_floats = leaf_max * (size_t)d;
    for (int s = 0; s < scratch.count; s++)
        if (!scratch[s].allocate(leaf_max, avx2 && pack_floats <= kPackLimit ? pack_floats : 0, finite))
            return false;
    return true;
}

// Forest and merge: `workers` logical forest workers (at most n_trees) split
// their trees at once, keeping each tree's final permutation; then, worker
// after worker, one set of private heaps takes the worker's trees leaf by
// leaf (tree after tree, the leaves of a tree in tasks) and is folded into
// the rows, in row tasks. Each row's private heap sees the same offers in the
// same order as if each worker had run alone, so the result depends on
// `workers` only. Every run has at most `threads` threads. Returns 0, or -2
// when memory could not be had; on -2 the outputs have not been written.
int forest_and_merge(int n, int d, int k, const float *X, int n_trees, int leaf, uint64_t seed,
                     int32_t *knn_idx, float *knn_dist, uint8_t *hf, int workers, int threads,
                     bool avx2, bool finite, uint32_t *leaves, int ltrees, int32_t *order, profiler &prof) {
    TreeArrays trees;
    if (!trees.allocate(n, n_trees, leaf)) return -2;
    const Scratch<int32_t> &perms = trees.perms, &starts = trees.starts;
    const int n_leaves = trees.n_leaves;
    {
        const int slots = ostrel_threads::task_slots(workers, threads);
        SlotSets<splitscratch> scratch(slots);
        if (!scratch) return -2;
        for (int s = 0; s < slots; s++)
            if (!scratch[s].allocate(n, d)) return -2;
        splitplan plan{n, d, leaf, n_trees, workers, X, seed, perms.p, avx2, scratch.sets.p};
        prof.run(workers, threads, [&plan](int e, int slot) { splitworker(&plan, e, slot); });
    }
    if (order) {
        // The descent's row order: worker 0's last tree, leaf after leaf.
        int t0, t1;
        share(n_trees, workers, 0, &t0, &t1);
        std::memcpy(order, perms.p + (size_t)(t1 - 1) * (size_t)n, (size_t)n * sizeof(int32_t));
    }

    PrivateHeaps heaps;
    if (!heaps.allocate(n, k)) return -2;
    const int leaf_tasks = ostrel_threads::row_tasks(n_leaves, threads);
    SlotSets<leafscratch> scratch(ostrel_threads::task_slots(leaf_tasks, threads));
    if (!allocate_leaf_scratch(scratch, n, d, leaf, avx2, finite)) return -2;
    const bool avx512 = avx2 && ostrel_simd::active() == ostrel_simd::level::avx512;
    const int fold_tasks = ostrel_threads::row_tasks(n, threads);
    for (int e = 0; e < workers; e++) {
        int t0, t1;
        share(n_trees, workers, e, &t0, &t1);
        for (int t = t0; t < t1; t++) {
            leafplan run{leaf_tasks, n_leaves, starts.p, perms.p + (size_t)t * (size_t)n, d, X,
                         heaps.rows, t == t0, leaves, ltrees, t, avx2, avx512, scratch.sets.p};
            prof.run(leaf_tasks, threads, [&run](int task, int slot) { leafworker(&run, task, slot); });
        }
        foldplan fold{n, fold_tasks, k, e == 0, false, heaps.rows, knn_dist, knn_idx, hf};
        prof.run(fold_tasks, threads, [&fold](int task, int slot) { foldworker(&fold, task, slot); });
    }
    return 0;
}

// Forest by trees: tree t's nodes each draw from their own stream (seeded by
// the tree and the node), so the splits run as tasks of any size
// (split_trees). Then one set of heaps takes the trees'
// leaves, tree after tree (the leaves of a tree in tasks), and is copied
// into the rows. Each row sees the same offers in the same order whatever
// the thread count, so the result depends on no count of workers or
// threads. Returns 0, or -2 when memory could not be had; on -2 the outputs
// have not been written.
int forest_by_trees(int n, int d, int k, const float *X, int n_trees, int leaf, uint64_t seed,
                    int32_t *knn_idx, float *knn_dist, uint8_t *hf, int threads, bool avx2, bool finite,
                    uint32_t *leaves, int ltrees, int32_t *order, profiler &prof) {
    TreeArrays trees;
    if (!trees.allocate(n, n_trees, leaf)) return -2;
    const Scratch<int32_t> &perms = trees.perms, &starts = trees.starts;
    const int n_leaves = trees.n_leaves;
    {
        SplitSlots<splitscratch> scratch;
        nodeplan plan{n, d, leaf, X, seed, perms.p, avx2, nullptr};
        const int rc = split_trees(n, d, n_trees, leaf, threads, scratch,
                                   [&](int tasks, int run_threads, auto &&f) {
                                       plan.scratch = scratch.sets;
                                       prof.run(tasks, run_threads, f);
                                   },
                                   [&plan](const nodejob &j, bool whole, int slot) {
                                       split_job(&plan, j, whole, slot);
                                   });
        if (rc != 0) return rc;
    }
    // The descent's row order: the last tree, leaf after leaf.
    if (order) std::memcpy(order, perms.p + (size_t)(n_trees - 1) * (size_t)n, (size_t)n * sizeof(int32_t));

    PrivateHeaps heaps;
    if (!heaps.allocate(n, k)) return -2;
    const int leaf_tasks = ostrel_threads::row_tasks(n_leaves, threads);
    SlotSets<leafscratch> scratch(ostrel_threads::task_slots(leaf_tasks, threads));
    if (!allocate_leaf_scratch(scratch, n, d, leaf, avx2, finite)) return -2;
    const bool avx512 = avx2 && ostrel_simd::active() == ostrel_simd::level::avx512;
    for (int t = 0; t < n_trees; t++) {
        leafplan run{leaf_tasks, n_leaves, starts.p, perms.p + (size_t)t * (size_t)n, d, X,
                     heaps.rows, t == 0, leaves, ltrees, t, avx2, avx512, scratch.sets.p};
        prof.run(leaf_tasks, threads, [&run](int task, int slot) { leafworker(&run, task, slot); });
    }
    foldplan copy{n, ostrel_threads::row_tasks(n, threads), k, true, true, heaps.rows, knn_dist, knn_idx, hf};
    prof.run(copy.tasks, threads, [&copy](int task, int slot) { foldworker(&copy, task, slot); });
    return 0;
}

// NN-descent iterations over the merged heaps, until an iteration inserts
// fewer entries than the threshold or the limit is reached.
void descend(int n, int d, int k, const float *X, int n_iters, int32_t *knn_idx, float *knn_dist,
             uint8_t *hf, int32_t *sh, uint8_t *sf, int32_t *revn, int *rcn, int threads, bool finite,
             const uint32_t *leaves, int ltrees, const int32_t *order, bool avx2, profiler &prof) {
    const int tasks = ostrel_threads::row_tasks(n, threads);
    const int slots = ostrel_threads::task_slots(tasks, threads);
    Scratch<int64_t> upd(tasks);
    Scratch<int> stamped(slots);
    if (!upd || !stamped) return;  // the merged forest result stands
    for (int s = 0; s < slots; s++) stamped.p[s] = -1;
    // Without stamps the search offers every candidate: the same result, slower.
    Scratch<int32_t> stamps;
    if (finite) stamps.p = static_cast<int32_t *>(std::malloc((size_t)slots * (size_t)n * sizeof(int32_t)));
    work plan{tasks, order, n, d, k, X, sh, sf, revn, rcn, knn_dist, knn_idx, hf, upd.get(),
              stamps.get(), stamped.get(), 0, stamps ? leaves : nullptr, ltrees, avx2};
    const int64_t threshold = (int64_t)(((double)n * (double)k) * kStopFraction);
    const snapplan snap{n, k, snapshot_tasks(n, threads), knn_idx, hf, sh, sf, revn, rcn};
    for (;;) {
        prof.run(snap.tasks, threads, [&snap](int t, int) { snapshot_task(snap, t); });
        prof.run(tasks, threads, [&plan](int t, int slot) { descworker(&plan, t, slot); });
        int64_t total = 0;
        for (int t = 0; t < tasks; t++) total += upd.p[t];
        if (total < threshold) break;
        if (++plan.it == n_iters) break;
    }
}

bool all_finite(const float *X, size_t count) {
    for (size_t i = 0; i < count; i++)
        if (!std::isfinite(X[i])) return false;
    return true;
}

// Whether every coordinate is finite, rows in tasks of at least
// kFiniteFloats coordinates (a million rows of 50 take one thread 13 ms);
// without memory for the tasks' answers, on one thread.
bool rows_finite(const float *X, int n, int d, int threads) {
    const size_t most = (size_t)n * (size_t)d / kFiniteFloats;
    const int rows = ostrel_threads::row_tasks(n, threads);
    const int tasks = (size_t)rows < most ? rows : (int)most;
    Scratch<uint8_t> ok(tasks > 0 ? tasks : 1);
    if (!ok || tasks < 2) return all_finite(X, (size_t)n * (size_t)d);
    ostrel_threads::run_tasks(tasks, threads, [&](int t, int) {
        int i0, i1;
        share(n, tasks, t, &i0, &i1);
        ok.p[t] = all_finite(X + (size_t)i0 * (size_t)d, (size_t)(i1 - i0) * (size_t)d);
    });
    for (int t = 0; t < tasks; t++)
        if (!ok.p[t]) return false;
    return true;
}

// Both searches: the forest of logical workers (n_workers of them, at least
// 1), or with n_workers 0 the forest by trees; the same descent after either.
int search(int n_cells, int n_dims, int k, const float *X, int n_trees, int n_iters, int leaf_size,
           uint64_t seed, int32_t *knn_idx, float *knn_dist, int n_workers, int n_threads,
           ostrel_knn::profile *prof_out) {
    profiler prof(prof_out);
    if (n_cells <= 0 || n_dims <= 0 || k < 1 || k >= n_cells) return -1;
    if (n_trees < 1) n_trees = 1;
    if (n_iters < 1) n_iters = 1;
    const int leaf = leaf_size > k + 1 ? leaf_size : k + 1;
    const size_t slots = (size_t)n_cells * (size_t)k;

    Scratch<uint8_t> hf(slots);
    Scratch<int32_t> sh(slots);
    Scratch<uint8_t> sf(slots);
    Scratch<int32_t> revn(slots);
    Scratch<int> rcn(n_cells);
    if (!hf || !sh || !sf || !revn || !rcn) return -2;

    // Every logical worker builds at least one tree.
    int workers = n_workers;
    if (workers > n_trees) workers = n_trees;
    const int threads = n_threads > 0 ? n_threads : trovak_native_online_cpus();
    const bool avx2 = ostrel_simd::active() >= ostrel_simd::level::avx2;
    const bool finite = rows_finite(X, n_cells, n_dims, threads);
    // On wide finite rows the descent skips pairs that shared a leaf; without
    // the memory for that it offers them, to the same result.
    const int ltrees = n_trees < kLeafTrees ? n_trees : kLeafTrees;
    Scratch<uint32_t> leaves;
    if (finite && n_dims >= kLeafColumns)
        leaves.p = static_cast<uint32_t *>(
            std::malloc((size_t)n_cells * (size_t)ltrees * sizeof(uint32_t)));
    // The descent takes its rows leaf after leaf of a tree; without the
    // memory for that, in index order, to the same result.
    Scratch<int32_t> order(n_cells);
    const int rc = workers > 0 ? forest_and_merge(n_cells, n_dims, k, X, n_trees, leaf, seed, knn_idx, knn_dist,
                                                  hf.get(), workers, threads, avx2, finite, leaves.get(), ltrees,
                                                  order.get(), prof)
                               : forest_by_trees(n_cells, n_dims, k, X, n_trees, leaf, seed, knn_idx, knn_dist,
                                                 hf.get(), threads, avx2, finite, leaves.get(), ltrees,
                                                 order.get(), prof);
    if (rc != 0) return rc;
    // Merge and descent results do not depend on their task or thread counts.
    descend(n_cells, n_dims, k, X, n_iters, knn_idx, knn_dist, hf.get(), sh.get(), sf.get(),
            revn.get(), rcn.get(), threads, finite, leaves.get(), ltrees, order.get(), avx2, prof);
    return 0;
}

}  // namespace

int ostrel_knn::descent_workers(int n_cells, int n_dims, int k, const float *X, int n_trees, int n_iters,
                                int leaf_size, uint64_t seed, int32_t *knn_idx, float *knn_dist, int n_workers,
                                int n_threads, profile *prof) {
    return search(n_cells, n_dims, k, X, n_trees, n_iters, leaf_size, seed, knn_idx, knn_dist,
                  n_workers > 0 ? n_workers : 1, n_threads, prof);
}

int ostrel_knn::descent_trees(int n_cells, int n_dims, int k, const float *X, int n_trees, int n_iters,
                              int leaf_size, uint64_t seed, int32_t *knn_idx, float *knn_dist, int n_threads,
                              profile *prof) {
    return search(n_cells, n_dims, k, X, n_trees, n_iters, leaf_size, seed, knn_idx, knn_dist, 0, n_threads,
                  prof);
}

extern "C" int trovak_knn_descent_trees_f32(int n_cells, int n_dims, int k, const float *X, int n_trees,
                                            int n_iters, int leaf_size, uint64_t seed, int32_t *knn_idx,
                                            float *knn_dist, int n_threads) {
    return ostrel_knn::descent_trees(n_cells, n_dims, k, X, n_trees, n_iters, leaf_size, seed, knn_idx,
                                     knn_dist, n_threads, nullptr);
}

extern "C" int trovak_knn_descent_workers_f32(int n_cells, int n_dims, int k, const float *X,
                                              int n_trees, int n_iters, int leaf_size,
                                              uint64_t seed, int32_t *knn_idx, float *knn_dist,
                                              int n_workers, int n_threads) {
    return ostrel_knn::descent_workers(n_cells, n_dims, k, X, n_trees, n_iters, leaf_size, seed, knn_idx,
                                       knn_dist, n_workers, n_threads, nullptr);
}

extern "C" int trovak_knn_descent_f32(int n_cells, int n_dims, int k, const float *X, int n_trees,
                                      int n_iters, int leaf_size, uint64_t seed, int32_t *knn_idx,
                                      float *knn_dist, int n_threads) {
    // One logical forest worker per thread, each on its own thread.
    const int eff = n_threads > 0 ? n_threads : trovak_native_online_cpus();
    return trovak_knn_descent_workers_f32(n_cells, n_dims, k, X, n_trees, n_iters, leaf_size, seed,
                                          knn_idx, knn_dist, eff, eff);
}
