// The one way the kNN search, the query search and the transform run work on
// threads: a loop of independent tasks, claimed one at a time from a counter
// by a few started threads and the calling thread.
//
// A task writes only what it owns, and the caller reads the results after
// run_tasks returns (every started thread has been joined by then), so the
// claim counter is the only variable the threads share. Who runs which task
// is left to scheduling: a result must depend on the tasks alone.
#ifndef OSTREL_TASK_RUNNER_H
#define OSTREL_TASK_RUNNER_H

#include <type_traits>

namespace ostrel_threads {

// Processor seconds of each task (the running thread's clock, so whatever
// else the machine runs does not inflate them): seconds[task] for every task
// below capacity; the others are not timed.
struct task_trace {
    double *seconds;
    int capacity;
};

// The calling thread's processor time in seconds.
double thread_seconds();

// Threads that may run the tasks, the calling thread included: min(n_tasks,
// n_threads), at least 1. A task's `slot` is below this, so per-thread
// scratch needs this many copies.
int task_slots(int n_tasks, int n_threads);

// Runs task(ctx, t, slot) once for every t in [0, n_tasks), on at most
// task_slots(n_tasks, n_threads) threads: that many minus one are started,
// and the calling thread claims tasks too before it joins them. `slot` names
// the thread running the task (0 is the calling thread); no two tasks with
// the same slot run at the same time. A thread that cannot be started (or
// handles that cannot be allocated) is not reported: the threads there are
// claim its tasks, so every task still runs exactly once. n_tasks <= 0 runs
// nothing. With `trace`, each task's processor time is recorded.
void run_tasks(int n_tasks, int n_threads, void (*task)(void *ctx, int task, int slot), void *ctx,
               const task_trace *trace = nullptr);

// The same with a callable f(task, slot).
template <class F>
void run_tasks(int n_tasks, int n_threads, F &&f, const task_trace *trace = nullptr) {
    using Fn = std::remove_reference_t<F>;
    run_tasks(
        n_tasks, n_threads, [](void *ctx, int task, int slot) { (*static_cast<Fn *>(ctx))(task, slot); },
        const_cast<void *>(static_cast<const void *>(&f)), trace);
}

// Tasks to cut `items` rows into for `threads` threads: a few per thread, so
// that a thread which finishes early takes over rows a slower one would have
// had; never more than the rows, one for a single thread.
int row_tasks(int items, int threads);

// Contiguous share [*begin, *end) of `total` items for part e of `parts`: the
// first total % parts parts take one extra item.
inline void share(int total, int parts, int e, int *begin, int *end) {
    const int base = total / parts, rem = total % parts;
    *begin = e * base + (e < rem ? e : rem);
    *end = *begin + base + (e < rem ? 1 : 0);
}

}  // namespace ostrel_threads

#endif
