// The neighbour search's entry with a record of its runs, for benchmarks
// that project the search onto more cores than the machine has.
#ifndef OSTREL_KNN_H
#define OSTREL_KNN_H

#include <cstdint>

namespace ostrel_knn {

// Rows of (run, task, seconds), count of them filled, at most capacity: run
// 0 splits the forest's trees (a task per logical worker); then, for each
// logical worker in turn, one run per tree of its leaves and one run folding
// its heaps into the rows; the descent's iterations after those, each a run
// of its set-up (a task per thread) and a run of its rows. Task -1 is
// the processor time the calling thread spent alone before that run, task
// t >= 0 the processor time of the run's task t.
struct profile {
    double *rows;
    int64_t capacity;
    int64_t count;
};

// trovak_knn_descent_trees_f32, filling `prof` when it is not null: its
// runs are the node splits (run 0 the roots, each further one level deeper,
// the last one whole subtrees), then one run per tree of its leaves and one
// run copying the heaps into the rows, then the descent's as above.
int descent_trees(int n_cells, int n_dims, int k, const float *X, int n_trees, int n_iters, int leaf_size,
                  uint64_t seed, int32_t *knn_idx, float *knn_dist, int n_threads, profile *prof);

// trovak_knn_descent_workers_f32, filling `prof` when it is not null.
int descent_workers(int n_cells, int n_dims, int k, const float *X, int n_trees, int n_iters, int leaf_size,
                    uint64_t seed, int32_t *knn_idx, float *knn_dist, int n_workers, int n_threads,
                    profile *prof);

}  // namespace ostrel_knn

#endif
