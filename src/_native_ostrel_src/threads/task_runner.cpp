#include "threads/task_runner.h"

#include "threads/pthread_compat.h"

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace ostrel_threads {

namespace {

constexpr int kTasksPerThread = 4;  // row tasks per thread, for balance
constexpr int kStackThreads = 32;   // started threads whose handles need no malloc

struct claims {
    int n_tasks;
    void (*task)(void *, int, int);
    void *ctx;
    const task_trace *trace;
    // 64-bit: every thread takes one claim past the end, which must not wrap
    // near INT_MAX tasks.
    std::atomic<int64_t> next;
};

struct started_thread {
    pthread_t handle;
    claims *work;
    int slot;
};

// Relaxed: the claim only hands out numbers; the tasks' data is ordered by
// pthread_create before and pthread_join after.
void claim_all(claims *c, int slot) {
    for (int64_t t; (t = c->next.fetch_add(1, std::memory_order_relaxed)) < c->n_tasks;) {
        const int task = (int)t;
        if (c->trace && task < c->trace->capacity) {
            const double t0 = ostrel_threads::thread_seconds();
            c->task(c->ctx, task, slot);
            c->trace->seconds[task] = ostrel_threads::thread_seconds() - t0;
        } else {
            c->task(c->ctx, task, slot);
        }
    }
}

void *claim_thread(void *arg) {
    started_thread *s = static_cast<started_thread *>(arg);
    claim_all(s->work, s->slot);
    return nullptr;
}

}  // namespace

int task_slots(int n_tasks, int n_threads) {
    const int s = n_threads < n_tasks ? n_threads : n_tasks;
    return s > 1 ? s : 1;
}

int row_tasks(int items, int threads) {
    if (items < 1) return 0;
    if (threads <= 1) return 1;
    const int64_t want = (int64_t)threads * kTasksPerThread;
    return want < items ? (int)want : items;
}

void run_tasks(int n_tasks, int n_threads, void (*task)(void *ctx, int task, int slot), void *ctx,
               const task_trace *trace) {
    if (n_tasks <= 0) return;
    claims c{n_tasks, task, ctx, trace, {0}};
    const int extra = task_slots(n_tasks, n_threads) - 1;
    started_thread local[kStackThreads];
    started_thread *threads = local;
    if (extra > kStackThreads)
        threads = static_cast<started_thread *>(std::malloc((size_t)extra * sizeof(started_thread)));
    int started = 0;
    // A refused start (or no memory for the handles) ends the starting: the
    // threads already there claim the rest.
    if (threads)
        for (; started < extra; started++) {
            threads[started].work = &c;
            threads[started].slot = started + 1;
            if (pthread_create(&threads[started].handle, nullptr, claim_thread, threads + started) != 0)
                break;
        }
    claim_all(&c, 0);
    for (int i = 0; i < started; i++) pthread_join(threads[i].handle, nullptr);
    if (threads != local) std::free(threads);
}

}  // namespace ostrel_threads

double ostrel_threads::thread_seconds() {
#if defined(_WIN32)
    return ostrel_thread_cpu_seconds();
#else
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
#endif
}
