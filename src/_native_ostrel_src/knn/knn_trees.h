// The forest by trees' splits, which both neighbour searches share: every
// node of tree t draws from its own stream (from the seed, t and the node),
// so a tree's nodes split in any order, on any thread, to the same tree.
#ifndef OSTREL_KNN_TREES_H
#define OSTREL_KNN_TREES_H

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "knn/knn_heap.h"
#include "threads/task_runner.h"

namespace ostrel_knn {

inline uint64_t tree_seed(uint64_t seed, int t) { return seed ^ (kSeedStep * (uint64_t)(t + 1)); }

// The first state of node `id`'s stream (root 1, children 2 id and 2 id + 1)
// in the tree whose own seed is tree_seed.
inline uint64_t node_stream(uint64_t tree_seed, uint64_t id) {
    uint64_t s = tree_seed + id * 0xD1B54A32D192ED03ULL;
    return sm64(&s);
}

// A node still to split: positions [lo, hi) of tree `tree`'s permutation.
struct nodejob {
    int tree, lo, hi;
    uint64_t id;
};

// Node splits per thread before the rest of each subtree is left to one
// task: enough that the threads end a run close together.
constexpr int kNodesPerThread = 4;
constexpr int kMostNodeTasks = 1 << 16;
// Split scratch for at most this many nodes of all n rows at once (12 n
// bytes each): what the worker forest held at a million rows with its 16
// workers.
constexpr int kSplitRows = 16;

// A splitting thread's scratch sets (Set: allocate(m, d) for nodes of up to
// m points, release()), made anew, the old ones released, when a run needs
// more sets or larger ones.
template <class Set>
struct SplitSlots {
    int count = 0, rows = 0;
    Set *sets = nullptr;

    bool ensure(int slots, int m, int d) {
        if (slots <= count && m <= rows) return true;
        release();
        sets = static_cast<Set *>(std::malloc((size_t)slots * sizeof(Set)));
        if (!sets) return false;
        for (int s = 0; s < slots; s++) sets[s] = Set{};
        count = slots;
        rows = m;
        for (int s = 0; s < slots; s++)
            if (!sets[s].allocate(m > 0 ? m : 1, d)) return false;
        return true;
    }
    void release() {
        for (int s = 0; s < count; s++) sets[s].release();
        std::free(sets);
        sets = nullptr;
        count = rows = 0;
    }
    ~SplitSlots() { release(); }
};

// Leaves of a tree over m points with at most `leaf` per leaf. A split
// halves its node by size whatever the data, so every tree over the same
// points has the same leaves at the same positions.
inline int count_leaves(int m, int leaf) {
    return m <= leaf ? 1 : count_leaves(m / 2, leaf) + count_leaves(m - m / 2, leaf);
}

// Writes the first position of each leaf over [lo, hi), in order, at *out.
inline void leaf_starts(int lo, int hi, int leaf, int32_t **out) {
    if (hi - lo <= leaf) {
        *(*out)++ = lo;
        return;
    }
    const int mid = lo + (hi - lo) / 2;
    leaf_starts(lo, mid, leaf, out);
    leaf_starts(mid, hi, leaf, out);
}

// Every tree's permutation (perms + t n for tree t) and the first position
// of each leaf, in order (starts, n_leaves + 1 of them, the last n): the
// same for every tree.
struct TreeArrays {
    Scratch<int32_t> perms, starts;
    int n_leaves = 0;

    bool allocate(int n, int n_trees, int leaf) {
        n_leaves = count_leaves(n, leaf);
        perms.p = static_cast<int32_t *>(std::malloc((size_t)n_trees * (size_t)n * sizeof(int32_t)));
        starts.p = static_cast<int32_t *>(std::malloc(((size_t)n_leaves + 1) * sizeof(int32_t)));
        if (!perms || !starts) return false;
        int32_t *at = starts.p;
        leaf_starts(0, n, leaf, &at);
        *at = n;
        return true;
    }
};

// Splits n_trees trees over n points: the top levels of all trees node by
// node, until there are kNodesPerThread tasks per thread, then whole
// subtrees. For each run, slots.ensure readies the scratch, then
// run(tasks, threads, f) runs f(task, slot) for every task, where the task
// calls split(job, whole, slot): the job's node alone, or with `whole` its
// whole subtree (nodes of more than `leaf` points split; a root's job first
// sets its tree's permutation to the identity). Returns 0, or -2 when
// memory could not be had.
template <class Set, class Run, class Split>
int split_trees(int n, int d, int n_trees, int leaf, int threads, SplitSlots<Set> &slots, Run &&run,
                Split &&split) {
    const int target = threads > 1 ? (threads < kMostNodeTasks / kNodesPerThread ? kNodesPerThread * threads
                                                                                 : kMostNodeTasks)
                                   : 1;
    // A level below `target` nodes has fewer than 2 target children.
    const int cap = n_trees > 2 * target ? n_trees : 2 * target;
    Scratch<nodejob> cur(cap), next(cap);
    if (!cur || !next) return -2;
    int count = n_trees;
    for (int t = 0; t < n_trees; t++) cur.p[t] = nodejob{t, 0, n, 1};
    for (;;) {
        const bool whole = count >= target;
        // The top levels' nodes run on fewer threads where there are many.
        int most = 0;
        for (int j = 0; j < count; j++)
            if (cur.p[j].hi - cur.p[j].lo > most) most = cur.p[j].hi - cur.p[j].lo;
        const int64_t fit = (int64_t)kSplitRows * n / (most > 0 ? most : 1);
        const int run_threads = fit < threads ? (int)fit : threads;
        if (!slots.ensure(ostrel_threads::task_slots(count, run_threads), most, d)) return -2;
        const nodejob *jobs = cur.p;
        run(count, run_threads, [&](int task, int slot) { split(jobs[task], whole, slot); });
        if (whole) return 0;
        int children = 0;
        for (int j = 0; j < count; j++) {
            const nodejob &p = cur.p[j];
            if (p.hi - p.lo <= leaf) continue;
            const int mid = p.lo + (p.hi - p.lo) / 2;
            if (mid - p.lo > leaf) next.p[children++] = nodejob{p.tree, p.lo, mid, 2 * p.id};
            if (p.hi - mid > leaf) next.p[children++] = nodejob{p.tree, mid, p.hi, 2 * p.id + 1};
        }
        if (children == 0) return 0;
        std::swap(cur.p, next.p);
        count = children;
    }
}

}  // namespace ostrel_knn

#endif
