// Approximate k nearest neighbours under any metric of knn_metric.h, on
// dense or CSR rows: the shape of the Euclidean search (a random-projection
// forest cut into logical workers, each with its own seed, trees and private
// heaps; a merge in worker order; NN-descent over a snapshot per iteration)
// without its Euclidean-only tuning.
//
// Trees split at the median of projections onto the difference of two
// random rows: the rows themselves for Euclidean-like metrics, their unit
// forms for the angular ones (cosine, correlation, hellinger), their non-zero
// patterns for the binary ones, points on the unit sphere for haversine.
// Median splits keep every tree balanced whatever the data (binary rows
// often project to a few values).
//
// A worker's trees and heaps are its own, the merge folds the workers in
// order and a descent row reads only the iteration's snapshot, so the result
// depends on the seed, the worker count, the data and the metric, never on
// the threads.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "knn/knn_heap.h"
#include "knn/knn_metric.h"
#include "knn/knn_select.h"
#include "knn/knn_trees.h"
#include "ostrel_kernels.h"
#include "threads/pthread_compat.h"
#include "threads/task_runner.h"

namespace {

using namespace ostrel_knn;
using ostrel_threads::share;

constexpr int kChunk = 64;  // descent candidates whose distances are computed together

// The rows as the distances and the splits see them.
struct space {
    int n, d, metric;
    float p;
    const float *X;           // dense rows, or the CSR values
    const int64_t *indptr;    // CSR row starts, or null for dense rows
    const int32_t *indices;   // CSR column indices
    const uint64_t *bits;     // dense rows of a binary metric, packed; or null
    int words;                // words per packed row
    const row_stats *stats;   // one per row

    float dist(int32_t i, int32_t j) const {
        if (bits)
            return bits_distance(metric, bits + (size_t)i * (size_t)words, bits + (size_t)j * (size_t)words, words, d,
                                 (int64_t)stats[i].a, (int64_t)stats[j].a);
        if (indptr) {
            const int64_t a = indptr[i], b = indptr[j];
            return sparse_distance(metric, p, indices + a, X + a, (int)(indptr[i + 1] - a), indices + b, X + b,
                                   (int)(indptr[j + 1] - b), d, stats[i], stats[j]);
        }
        return dense_distance(metric, p, X + (size_t)i * (size_t)d, X + (size_t)j * (size_t)d, d, stats[i],
                              stats[j]);
    }

    // out[j] = dist(i, c[j]) for j < count; dense rows four candidates at a time.
    void dist_many(int32_t i, const int32_t *c, int count, float *out) const {
        int j = 0;
        if (!bits && !indptr) {
            const float *u = X + (size_t)i * (size_t)d;
            for (; j + 4 <= count; j += 4) {
                const float *v[4];
                const row_stats *sv[4];
                for (int q = 0; q < 4; q++) v[q] = X + (size_t)c[j + q] * (size_t)d, sv[q] = stats + c[j + q];
                if (!dense_distance4(metric, p, u, v, d, stats[i], sv, out + j)) break;
            }
        }
        for (; j < count; j++) out[j] = dist(i, c[j]);
    }

    // Columns of the vectors the trees split: 3 for haversine's points on the
    // sphere, else the data's.
    int split_dims() const { return metric == m_haversine ? 3 : d; }

    // Entry t of row i as the splits see it, from its value x.
    double split_value(int32_t i, double x) const {
        const row_stats &s = stats[i];
        switch (metric) {
        case m_cosine: return s.a > 0.0 ? x / s.a : 0.0;
        case m_correlation: return s.b > 0.0 ? (x - s.a) / s.b : 0.0;
        case m_hellinger: return s.a > 0.0 ? std::sqrt(x / s.a) : 0.0;
        default: return metric_binary(metric) ? (double)(x != 0.0) : x;
        }
    }

    // A stored entry x of CSR row i as the splits see it, less the row's
    // shift, the value every column of the row takes beside its entries
    // (correlation's centring; 0 for the other metrics).
    double split_entry(int32_t i, double x) const {
        const row_stats &s = stats[i];
        if (metric == m_correlation) return s.b > 0.0 ? x / s.b : 0.0;
        return split_value(i, x);
    }
    double split_shift(int32_t i) const {
        const row_stats &s = stats[i];
        return metric == m_correlation && s.b > 0.0 ? -s.a / s.b : 0.0;
    }

    // Dense row i as the splits see it, into out (split_dims() floats).
    void split_row(int32_t i, float *out) const {
        if (metric == m_haversine) {
            const float *x = X + (size_t)i * 2;
            const double la = (double)x[0], lo = (double)x[1];
            out[0] = (float)(std::cos(la) * std::cos(lo));
            out[1] = (float)(std::cos(la) * std::sin(lo));
            out[2] = (float)std::sin(la);
            return;
        }
        const float *x = X + (size_t)i * (size_t)d;
        for (int t = 0; t < d; t++) out[t] = (float)split_value(i, x[t]);
    }

    // Projection of dense row i, as the splits see it, onto dir.
    float project(int32_t i, const float *dir) const {
        double s = 0.0;
        if (metric == m_haversine) {
            float v[3];
            split_row(i, v);
            for (int t = 0; t < 3; t++) s += (double)v[t] * (double)dir[t];
            return (float)s;
        }
        // split_value's cases, each in a loop of its own.
        const float *x = X + (size_t)i * (size_t)d;
        const row_stats &st = stats[i];
        auto dot = [&](auto g) {
            for (int t = 0; t < d; t++) s += g((double)x[t]) * (double)dir[t];
            return (float)s;
        };
        switch (metric) {
        case m_cosine: return st.a > 0.0 ? dot([&](double v) { return v / st.a; }) : 0.0f;
        case m_correlation: return st.b > 0.0 ? dot([&](double v) { return (v - st.a) / st.b; }) : 0.0f;
        case m_hellinger: return st.a > 0.0 ? dot([&](double v) { return std::sqrt(v / st.a); }) : 0.0f;
        default:
            if (metric_binary(metric)) return dot([](double v) { return (double)(v != 0.0); });
            return dot([](double v) { return v; });
        }
    }
};

// One logical forest worker: its trees into its private heaps (no flags:
// nobody reads them). status 0, or -2 when its scratch could not be had.
struct forest_worker {
    float *hd;
    int32_t *hi;
    int status;
};

struct forest_plan {
    const space *sp;
    int k, leaf, n_trees, workers;
    uint64_t seed;
    forest_worker *w;
};

struct split_scratch {
    float *pv, *tv, *dir, *other, *dd;
    int32_t *tx;
};

// Brute force of one leaf into the worker's heaps, pairs in order: point
// a's distances to the points after it first (dd, a leaf's worth), then
// their offers.
void leaf_pairs(const space &sp, int k, const int32_t *idx, int lo, int hi, float *hd, int32_t *hix, float *dd) {
    for (int a = lo; a < hi - 1; a++) {
        const int32_t u = idx[a];
        sp.dist_many(u, idx + a + 1, hi - a - 1, dd);
        for (int b = a + 1; b < hi; b++) {
            const int32_t v = idx[b];
            const float dv = dd[b - a - 1];
            hpush<false>(hd + (size_t)u * (size_t)k, hix + (size_t)u * (size_t)k, nullptr, k, v, dv);
            hpush<false>(hd + (size_t)v * (size_t)k, hix + (size_t)v * (size_t)k, nullptr, k, u, dv);
        }
    }
}

// Projections of the m rows at ix onto the difference of rows rb and ra as
// the splits see them, into s.pv.
void dense_split(const space &sp, const split_scratch &s, const int32_t *ix, int m, int32_t ra, int32_t rb) {
    const int sd = sp.split_dims();
    sp.split_row(ra, s.other);
    sp.split_row(rb, s.dir);
    for (int t = 0; t < sd; t++) s.dir[t] = s.dir[t] - s.other[t];
    for (int i = 0; i < m; i++) s.pv[i] = sp.project(ix[i], s.dir);
}

// The same for CSR rows, in time of the rows' entries rather than of the
// columns: the difference's entries are written into s.dir (all zero
// between splits) at the two rows' columns and cleared again after. A
// row's shift (correlation) adds a term of its own to every column:
// x.dir over all columns = sum over x's entries of g(x) (e + gamma)
// + shift(x) (sum of e + d gamma), with e the entries' difference and gamma
// the difference of the shifts.
void sparse_split(const space &sp, const split_scratch &s, const int32_t *ix, int m, int32_t ra, int32_t rb) {
    const int64_t *ip = sp.indptr;
    const int32_t *col = sp.indices;
    double esum = 0.0;
    for (int64_t e = ip[rb]; e < ip[rb + 1]; e++) {
        const double g = sp.split_entry(rb, sp.X[e]);
        s.dir[col[e]] += (float)g;
        esum += g;
    }
    for (int64_t e = ip[ra]; e < ip[ra + 1]; e++) {
        const double g = sp.split_entry(ra, sp.X[e]);
        s.dir[col[e]] -= (float)g;
        esum -= g;
    }
    const double gamma = sp.split_shift(rb) - sp.split_shift(ra);
    const double all = esum + (double)sp.d * gamma;
    for (int i = 0; i < m; i++) {
        const int32_t r = ix[i];
        double dot = 0.0, gsum = 0.0;
        for (int64_t e = ip[r]; e < ip[r + 1]; e++) {
            const double g = sp.split_entry(r, sp.X[e]);
            dot += g * (double)s.dir[col[e]];
            gsum += g;
        }
        s.pv[i] = (float)(dot + gamma * gsum + sp.split_shift(r) * all);
    }
    for (int64_t e = ip[rb]; e < ip[rb + 1]; e++) s.dir[col[e]] = 0.0f;
    for (int64_t e = ip[ra]; e < ip[ra + 1]; e++) s.dir[col[e]] = 0.0f;
}

// One node's split over positions [lo, hi) of idx: the points with the
// smaller half of the projections go to [lo, lo + m / 2).
void split_node(const space &sp, const split_scratch &s, int32_t *idx, int lo, int hi, uint64_t *rng) {
    const int m = hi - lo;
    const int ia = draw_mod(rng, m);
    int ib = draw_mod(rng, m);
    while (ib == ia) ib = draw_mod(rng, m);
    if (sp.indptr) {
        sparse_split(sp, s, idx + lo, m, idx[lo + ia], idx[lo + ib]);
    } else {
        dense_split(sp, s, idx + lo, m, idx[lo + ia], idx[lo + ib]);
    }
    qselect(s.pv, idx + lo, m, m / 2, [rng](int range) { return draw_mod(rng, range); }, s.tv, s.tx);
}

// Orders the subtree over positions [lo, hi) of idx by median splits, left
// (smaller projections) first, and brute-forces each leaf.
void split(const space &sp, int k, int leaf, const split_scratch &s, int32_t *idx, int lo, int hi, uint64_t *rng,
           float *hd, int32_t *hix) {
    const int m = hi - lo;
    if (m <= leaf) return leaf_pairs(sp, k, idx, lo, hi, hd, hix, s.dd);
    split_node(sp, s, idx, lo, hi, rng);
    const int mid = lo + m / 2;
    split(sp, k, leaf, s, idx, lo, mid, rng, hd, hix);
    split(sp, k, leaf, s, idx, mid, hi, rng, hd, hix);
}

// The forest by trees' splits of the subtree of node `id` over [lo, hi),
// each node on its own stream; no leaves.
void split_nodes(const space &sp, int leaf, const split_scratch &s, int32_t *idx, int lo, int hi,
                 uint64_t tree_seed, uint64_t id) {
    const int m = hi - lo;
    if (m <= leaf) return;
    uint64_t rng = node_stream(tree_seed, id);
    split_node(sp, s, idx, lo, hi, &rng);
    const int mid = lo + m / 2;
    split_nodes(sp, leaf, s, idx, lo, mid, tree_seed, 2 * id);
    split_nodes(sp, leaf, s, idx, mid, hi, tree_seed, 2 * id + 1);
}

// Not inlined: beside the malloc it would become a calloc, and every
// scratch array comes from malloc (the fault tests count on it).
__attribute__((noinline)) void clear_floats(float *p, size_t count) { std::memset(p, 0, count * sizeof(float)); }

void forest_task(void *ctx, int e, int) {
    const forest_plan *f = static_cast<const forest_plan *>(ctx);
    forest_worker &w = f->w[e];
    const space &sp = *f->sp;
    const int n = sp.n, k = f->k, sd = sp.split_dims();
    const size_t slots = (size_t)n * (size_t)k;
    w.hd = static_cast<float *>(std::malloc(slots * sizeof(float)));
    w.hi = static_cast<int32_t *>(std::malloc(slots * sizeof(int32_t)));
    Scratch<int32_t> perm(n), tx(n);
    Scratch<float> pv(n), tv(n), dir(sd), other(sd), dd(f->leaf);
    if (!w.hd || !w.hi || !perm || !tx || !pv || !tv || !dir || !other || !dd) {
        w.status = -2;
        return;
    }
    for (size_t j = 0; j < slots; j++) w.hd[j] = kEmptyDist, w.hi[j] = -1;
    if (sp.indptr) clear_floats(dir.p, (size_t)sd);  // sparse_split keeps it zero
    const split_scratch s{pv.p, tv.p, dir.p, other.p, dd.p, tx.p};
    int t0, t1;
    share(f->n_trees, f->workers, e, &t0, &t1);
    uint64_t rng = f->seed ^ (kSeedStep * (uint64_t)(e + 1));
    for (int t = t0; t < t1; t++) {
        int32_t *ix = perm.p;
        for (int i = 0; i < n; i++) ix[i] = i;
        for (int i = n - 1; i >= 1; i--) std::swap(ix[i], ix[draw_mod(&rng, i + 1)]);
        split(sp, k, f->leaf, s, ix, 0, n, &rng, w.hd, w.hi);
    }
    w.status = 0;
}

// A splitting thread's scratch in the forest by trees (no leaf distances:
// the leaves come after the splits).
struct tree_split_set {
    split_scratch s;
    bool allocate(int m, int sd) {
        s.pv = static_cast<float *>(std::malloc((size_t)m * sizeof(float)));
        s.tv = static_cast<float *>(std::malloc((size_t)m * sizeof(float)));
        s.tx = static_cast<int32_t *>(std::malloc((size_t)m * sizeof(int32_t)));
        s.dir = static_cast<float *>(std::malloc((size_t)sd * sizeof(float)));
        s.other = static_cast<float *>(std::malloc((size_t)sd * sizeof(float)));
        if (!s.pv || !s.tv || !s.tx || !s.dir || !s.other) return false;
        clear_floats(s.dir, (size_t)sd);  // sparse_split keeps it zero
        return true;
    }
    void release() {
        std::free(s.pv);
        std::free(s.tv);
        std::free(s.tx);
        std::free(s.dir);
        std::free(s.other);
    }
};

// The forest by trees: every tree's nodes split as tasks (split_trees),
// then the trees' leaves go straight into the output rows, tree after tree
// (the leaves of a tree hold disjoint rows, so in tasks), the first tree's
// leaves emptying their rows first. Every row sees the same offers in the
// same order whatever the thread count. Returns 0, or -2 (outputs not yet
// written) when memory could not be had.
int forest_by_trees(const space &sp, int k, int leaf, int n_trees, uint64_t seed, int threads, float *hd,
                    int32_t *hi, uint8_t *hf) {
    const int n = sp.n;
    TreeArrays trees;
    if (!trees.allocate(n, n_trees, leaf)) return -2;
    const Scratch<int32_t> &perms = trees.perms, &starts = trees.starts;
    const int n_leaves = trees.n_leaves;
    {
        SplitSlots<tree_split_set> slots;
        const int rc = split_trees(
            n, sp.split_dims(), n_trees, leaf, threads, slots,
            [](int tasks, int run_threads, auto &&f) { ostrel_threads::run_tasks(tasks, run_threads, f); },
            [&](const nodejob &j, bool whole, int slot) {
                const split_scratch &s = slots.sets[slot].s;
                int32_t *ix = perms.p + (size_t)j.tree * (size_t)n;
                if (j.id == 1)
                    for (int i = 0; i < n; i++) ix[i] = i;
                const uint64_t ts = tree_seed(seed, j.tree);
                if (whole) {
                    split_nodes(sp, leaf, s, ix, j.lo, j.hi, ts, j.id);
                } else if (j.hi - j.lo > leaf) {
                    uint64_t rng = node_stream(ts, j.id);
                    split_node(sp, s, ix, j.lo, j.hi, &rng);
                }
            });
        if (rc != 0) return rc;
    }
    const int tasks = ostrel_threads::row_tasks(n_leaves, threads);
    const int nslots = ostrel_threads::task_slots(tasks, threads);
    const int leaf_max = leaf < n ? leaf : n;
    Scratch<float> dd((size_t)nslots * (size_t)leaf_max);
    if (!dd) return -2;
    for (int t = 0; t < n_trees; t++) {
        const int32_t *perm = perms.p + (size_t)t * (size_t)n;
        ostrel_threads::run_tasks(tasks, threads, [&](int task, int slot) {
            int l0, l1;
            share(n_leaves, tasks, task, &l0, &l1);
            for (int l = l0; l < l1; l++) {
                const int lo = starts.p[l], hi_ = starts.p[l + 1];
                if (t == 0)
                    for (int j = lo; j < hi_; j++) {
                        const size_t o = (size_t)perm[j] * (size_t)k;
                        for (int s = 0; s < k; s++) hd[o + s] = kEmptyDist, hi[o + s] = -1;
                    }
                leaf_pairs(sp, k, perm, lo, hi_, hd, hi, dd.p + (size_t)slot * (size_t)leaf_max);
            }
        });
    }
    std::memset(hf, 1, (size_t)n * (size_t)k);  // every entry is new to the first descent iteration
    return 0;
}

struct merge_plan {
    int n, k, tasks, workers;
    const forest_worker *w;
    float *hd;
    int32_t *hi;
    uint8_t *hf;
};

void merge_task(void *ctx, int task, int) {
    const merge_plan *m = static_cast<const merge_plan *>(ctx);
    const int k = m->k;
    int i0, i1;
    share(m->n, m->tasks, task, &i0, &i1);
    for (int i = i0; i < i1; i++) {
        const size_t o = (size_t)i * (size_t)k;
        init_rows(m->hd + o, m->hi + o, m->hf + o, (size_t)k);
        for (int e = 0; e < m->workers; e++)
            for (int j = 0; j < k; j++) {
                const int32_t c = m->w[e].hi[o + j];
                if (c >= 0) hpush(m->hd + o, m->hi + o, m->hf + o, k, c, m->w[e].hd[o + j]);
            }
    }
}

// One descent iteration: task t takes its share of the rows.
struct descent_plan {
    const space *sp;
    int k, tasks, it;
    const int32_t *sh;
    const uint8_t *sf;
    const int32_t *revn;
    const int *rcn;
    float *hd;
    int32_t *hi;
    uint8_t *hf;
    int64_t *upd;     // one per task
    int32_t *stamps;  // n per slot, or null: offer every candidate
    int *stamped;     // per slot, the iteration its stamps were cleared for
};

// With stamps (finite distances), a candidate already offered to the row in
// this iteration, or already in it, is skipped before its distance is
// computed: the row's root never grows, so the offer would be turned away.
// A stamp tag (row + 1) is unique within an iteration only, so a slot's
// stamps are cleared once per iteration.
void descent_task(void *ctx, int task, int slot) {
    const descent_plan *w = static_cast<const descent_plan *>(ctx);
    const space &sp = *w->sp;
    const int n = sp.n, k = w->k;
    int32_t *stamp = w->stamps ? w->stamps + (size_t)slot * (size_t)n : nullptr;
    if (stamp && w->stamped[slot] != w->it) {
        std::memset(stamp, 0, (size_t)n * sizeof(int32_t));
        w->stamped[slot] = w->it;
    }
    int i0, i1;
    share(n, w->tasks, task, &i0, &i1);
    int64_t upd = 0;
    for (int i = i0; i < i1; i++) {
        const size_t oi = (size_t)i * (size_t)k;
        float *hd = w->hd + oi;
        int32_t *hi = w->hi + oi;
        uint8_t *hf = w->hf + oi;
        const int32_t tag = i + 1;
        // A flag is set again only by this iteration's insertions.
        for (int j = 0; j < k; j++) hf[j] = 0;
        if (stamp)
            for (int j = 0; j < k; j++)
                if (hi[j] >= 0) stamp[hi[j]] = tag;
        // Candidates wait until a chunk is full; their distances are then
        // computed together and offered in the order they came.
        int32_t pend[kChunk];
        float pd[kChunk];
        int count = 0;
        auto flush = [&]() {
            sp.dist_many(i, pend, count, pd);
            for (int q = 0; q < count; q++) upd += hpush(hd, hi, hf, k, pend[q], pd[q]);
            count = 0;
        };
        auto consider = [&](int32_t c) {
            if (c < 0 || c >= n || c == i) return;
            if (stamp) {
                if (stamp[c] == tag) return;
                stamp[c] = tag;
            }
            pend[count++] = c;
            if (count == kChunk) flush();
        };
        for (int a = 0; a < k; a++) {
            if (!w->sf[oi + a]) continue;
            const int32_t j = w->sh[oi + a];
            if (j < 0 || j >= n) continue;
            const int32_t *nj = w->sh + (size_t)j * (size_t)k;
            for (int b = 0; b < k; b++) consider(nj[b]);
        }
        for (int a = 0; a < w->rcn[i]; a++) consider(w->revn[oi + a]);
        flush();
    }
    w->upd[task] = upd;
}

struct finish_plan {
    const space *sp;
    int k, tasks;
    float *hd;
    int32_t *hi;
    uint8_t *hf;
};

// Rows still short of k neighbours (an empty slot sits at the root) take
// every other row, in index order; then each distance leaves its heap form.
void finish_task(void *ctx, int task, int) {
    const finish_plan *f = static_cast<const finish_plan *>(ctx);
    const space &sp = *f->sp;
    const int n = sp.n, k = f->k;
    int i0, i1;
    share(n, f->tasks, task, &i0, &i1);
    for (int i = i0; i < i1; i++) {
        const size_t o = (size_t)i * (size_t)k;
        if (f->hi[o] < 0)
            for (int32_t c = 0; c < n; c++)
                if (c != i) hpush(f->hd + o, f->hi + o, f->hf + o, k, c, sp.dist(i, c));
        for (int j = 0; j < k; j++)
            if (f->hi[o + j] >= 0) f->hd[o + j] = true_distance(sp.metric, f->hd[o + j]);
    }
}

// Row statistics and, for a binary metric on dense rows, the packed rows.
void prepare_rows(space &sp, row_stats *stats, uint64_t *bits) {
    const int n = sp.n, d = sp.d;
    for (int i = 0; i < n; i++) {
        const float *x;
        int64_t count;
        if (sp.indptr) {
            x = sp.X + sp.indptr[i];
            count = sp.indptr[i + 1] - sp.indptr[i];
        } else {
            x = sp.X + (size_t)i * (size_t)d;
            count = d;
        }
        stats[i] = stats_of(sp.metric, x, count, d, sp.indptr != nullptr);
        if (bits) pack_bits(x, d, bits + (size_t)i * (size_t)sp.words, sp.words);
    }
}

// The data a metric cannot take: CSR structure out of order or range,
// negative entries for hellinger, a non-finite entry (reported through
// *finite, not refused).
bool rows_usable(const space &sp, bool *finite) {
    const int n = sp.n, d = sp.d;
    int64_t count = (int64_t)n * (int64_t)d;
    if (sp.indptr) {
        if (!csr_rows_ok(n, d, sp.indptr, sp.indices)) return false;
        count = sp.indptr[n];
    }
    *finite = true;
    for (int64_t e = 0; e < count; e++) {
        if (!std::isfinite(sp.X[e])) *finite = false;
        if (sp.metric == m_hellinger && sp.X[e] < 0.0f) return false;
    }
    return true;
}

// The workers' private heaps, released once merged (or on any early return).
struct forest_heaps {
    forest_worker *w;
    int count;
    void release() {
        for (int e = 0; e < count; e++) {
            std::free(w[e].hd);
            std::free(w[e].hi);
        }
        std::free(w);
        w = nullptr;
        count = 0;
    }
    ~forest_heaps() { release(); }
};

// Both metric searches: the forest of n_workers logical workers (at least
// 1), or with n_workers 0 the forest by trees; the same descent after either.
int metric_search(int n_cells, int n_dims, int k, const float *X, const int64_t *indptr, const int32_t *indices,
                  int metric, float p, int n_trees, int n_iters, int leaf_size, uint64_t seed, int n_workers,
                  int n_threads, int32_t *knn_idx, float *knn_dist) {
    if (n_cells <= 0 || n_dims <= 0 || k < 1 || k >= n_cells || !X || !knn_idx || !knn_dist) return -1;
    if (metric < 0 || metric >= m_count || (indptr && !indices)) return -1;
    if (metric == m_minkowski && !(p >= 1.0f)) return -1;
    if (metric == m_haversine && (n_dims != 2 || indptr)) return -1;
    // Minkowski's special orders take their own metric's exact form.
    if (metric == m_minkowski) {
        if (p == 1.0f) metric = m_manhattan;
        else if (p == 2.0f) metric = m_euclidean;
        else if (std::isinf(p)) metric = m_chebyshev;
    }
    if (n_trees < 1) n_trees = 1;
    if (n_iters < 1) n_iters = 1;
    const int leaf = leaf_size > k + 1 ? leaf_size : k + 1;
    const int n = n_cells;
    space sp{n, n_dims, metric, p, X, indptr, indices, nullptr, (n_dims + 63) / 64, nullptr};
    bool finite;
    if (!rows_usable(sp, &finite)) return -1;

    const size_t slots = (size_t)n * (size_t)k;
    Scratch<row_stats> stats(n);
    Scratch<uint64_t> bits;
    if (metric_binary(metric) && !indptr) bits.p = static_cast<uint64_t *>(std::malloc((size_t)n * (size_t)sp.words * 8));
    Scratch<uint8_t> hf(slots), sf(slots);
    Scratch<int32_t> sh(slots), revn(slots);
    Scratch<int> rcn(n);
    if (!stats || (metric_binary(metric) && !indptr && !bits) || !hf || !sf || !sh || !revn || !rcn) return -2;
    prepare_rows(sp, stats.p, bits.p);
    sp.stats = stats.p;
    sp.bits = bits.p;

    int workers = n_workers;
    if (workers > n_trees) workers = n_trees;
    const int threads = n_threads > 0 ? n_threads : trovak_native_online_cpus();
    const int tasks = ostrel_threads::row_tasks(n, threads);
    if (workers == 0) {
        const int rc = forest_by_trees(sp, k, leaf, n_trees, seed, threads, knn_dist, knn_idx, hf.p);
        if (rc != 0) return rc;
    } else {
        // Forest: each worker into its own heaps, all workers at once.
        forest_heaps fh{static_cast<forest_worker *>(std::malloc((size_t)workers * sizeof(forest_worker))), 0};
        if (!fh.w) return -2;
        for (int e = 0; e < workers; e++) fh.w[e] = forest_worker{nullptr, nullptr, 0};
        fh.count = workers;
        forest_plan fp{&sp, k, leaf, n_trees, workers, seed, fh.w};
        ostrel_threads::run_tasks(workers, threads, [&fp](int e, int slot) { forest_task(&fp, e, slot); });
        for (int e = 0; e < workers; e++)
            if (fh.w[e].status != 0) return -2;

        // Merge, worker after worker into each row; the outputs are first written here.
        merge_plan mp{n, k, tasks, workers, fh.w, knn_dist, knn_idx, hf.p};
        ostrel_threads::run_tasks(tasks, threads, [&mp](int t, int slot) { merge_task(&mp, t, slot); });
        fh.release();
    }

    // Descent; without the memory for its records the merged forest stands.
    const int task_slots = ostrel_threads::task_slots(tasks, threads);
    Scratch<int64_t> upd(tasks);
    Scratch<int> stamped(task_slots);
    if (upd && stamped) {
        for (int s = 0; s < task_slots; s++) stamped.p[s] = -1;
        Scratch<int32_t> stamps;
        if (finite) stamps.p = static_cast<int32_t *>(std::malloc((size_t)task_slots * (size_t)n * sizeof(int32_t)));
        descent_plan dp{&sp, k, tasks, 0, sh.p, sf.p, revn.p, rcn.p, knn_dist, knn_idx, hf.p, upd.p, stamps.p,
                        stamped.p};
        const int64_t threshold = (int64_t)(((double)n * (double)k) * kStopFraction);
        const snapplan snap{n, k, snapshot_tasks(n, threads), knn_idx, hf.p, sh.p, sf.p, revn.p, rcn.p};
        for (;;) {
            ostrel_threads::run_tasks(snap.tasks, threads, [&snap](int t, int) { snapshot_task(snap, t); });
            ostrel_threads::run_tasks(tasks, threads, [&dp](int t, int slot) { descent_task(&dp, t, slot); });
            int64_t total = 0;
            for (int t = 0; t < tasks; t++) total += upd.p[t];
            if (total < threshold) break;
            if (++dp.it == n_iters) break;
        }
    }

    finish_plan fin{&sp, k, tasks, knn_dist, knn_idx, hf.p};
    ostrel_threads::run_tasks(tasks, threads, [&fin](int t, int slot) { finish_task(&fin, t, slot); });
    return 0;
}

}  // namespace

extern "C" int trovak_knn_metric_f32(int n_cells, int n_dims, int k, const float *X, const int64_t *indptr,
                                     const int32_t *indices, int metric, float p, int n_trees, int n_iters,
                                     int leaf_size, uint64_t seed, int n_workers, int n_threads, int32_t *knn_idx,
                                     float *knn_dist) {
    return metric_search(n_cells, n_dims, k, X, indptr, indices, metric, p, n_trees, n_iters, leaf_size, seed,
                         n_workers > 0 ? n_workers : 1, n_threads, knn_idx, knn_dist);
}

extern "C" int trovak_knn_metric_trees_f32(int n_cells, int n_dims, int k, const float *X, const int64_t *indptr,
                                           const int32_t *indices, int metric, float p, int n_trees, int n_iters,
                                           int leaf_size, uint64_t seed, int n_threads, int32_t *knn_idx,
                                           float *knn_dist) {
    return metric_search(n_cells, n_dims, k, X, indptr, indices, metric, p, n_trees, n_iters, leaf_size, seed, 0,
                         n_threads, knn_idx, knn_dist);
}
