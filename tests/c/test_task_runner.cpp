/* The task runner: every task exactly once, on at most the planned threads,
 * no two tasks of one slot at once, whether threads start, fail to start from
 * the first or from the second start on, or their handles cannot be
 * allocated; the per-task wall times; the row cutting. */
#include <limits.h>

#include <atomic>

#include "check.h"
#include "fault_shim.h"
#include "threads/task_runner.h"

using ostrel_threads::row_tasks;
using ostrel_threads::run_tasks;
using ostrel_threads::share;
using ostrel_threads::task_slots;
using ostrel_threads::task_trace;

enum { MAX_TASKS = 100, MAX_SLOTS = 1000 };

struct tally {
    std::atomic<int> runs[MAX_TASKS];
    std::atomic<int> busy[MAX_SLOTS];  // tasks running in each slot right now
    std::atomic<int> bad_slot, overlap;
    int slots;
};

static void count_task(void *ctx, int task, int slot) {
    tally *t = static_cast<tally *>(ctx);
    if (task < 0 || task >= MAX_TASKS || slot < 0 || slot >= t->slots) {
        t->bad_slot++;
        return;
    }
    if (t->busy[slot].fetch_add(1) != 0) t->overlap++;
    t->runs[task]++;
    // Long enough that started threads get to claim some tasks.
    for (volatile int spin = 0; spin < 2000; spin++) {
    }
    t->busy[slot].fetch_sub(1);
}

static void reset(tally *t, int slots) {
    for (auto &r : t->runs) r = 0;
    for (auto &b : t->busy) b = 0;
    t->bad_slot = 0;
    t->overlap = 0;
    t->slots = slots;
}

/* Thread faults: none, every start refused, every start after the first refused. */
static void test_every_task_once(void) {
    static const int task_counts[] = {0, 1, 3, 100};
    static const int thread_counts[] = {1, 2, 8, 1000};
    static const long refuse_from[] = {0, 1, 2};
    static tally t;
    for (int n_tasks : task_counts)
        for (int n_threads : thread_counts)
            for (long from : refuse_from) {
                const int slots = task_slots(n_tasks, n_threads);
                reset(&t, slots);
                shim_reset();
                shim_fail_threads_from(from);
                run_tasks(n_tasks, n_threads, count_task, &t);
                int once = 1;
                for (int i = 0; i < MAX_TASKS; i++) once &= t.runs[i] == (i < n_tasks ? 1 : 0);
                CHECK(once, "%d tasks, %d threads, refused from %ld: a task ran not exactly once", n_tasks,
                      n_threads, from);
                CHECK(t.bad_slot == 0 && t.overlap == 0,
                      "%d tasks, %d threads, refused from %ld: %d out-of-range, %d overlapping", n_tasks, n_threads,
                      from, t.bad_slot.load(), t.overlap.load());
                const long extra = n_tasks > 0 ? slots - 1 : 0;
                const long want = from == 0 || extra < from ? extra : from;
                CHECK(shim_thread_calls() == want, "%d tasks, %d threads, refused from %ld: %ld starts, want %ld",
                      n_tasks, n_threads, from, shim_thread_calls(), want);
                CHECK(shim_live_blocks() == 0, "%d tasks, %d threads: %ld blocks leaked", n_tasks, n_threads,
                      shim_live_blocks());
            }
}

/* Beyond the handles kept on the stack, no memory for them: the calling
 * thread runs everything, as slot 0. */
static void test_no_memory_for_handles(void) {
    static tally t;
    reset(&t, 1);
    shim_reset();
    shim_fail_malloc_from(1);
    run_tasks(MAX_TASKS, MAX_SLOTS, count_task, &t);
    int once = 1;
    for (int i = 0; i < MAX_TASKS; i++) once &= t.runs[i] == 1;
    CHECK(once && t.bad_slot == 0, "without handles: tasks not run once each on the calling thread");
    CHECK(shim_malloc_failures() == 1 && shim_thread_calls() == 0, "%ld refused mallocs, %ld starts",
          shim_malloc_failures(), shim_thread_calls());
    shim_reset();
}

/* A task that keeps its thread busy for `task % 3` milliseconds of its
 * processor time shows at least that long; tasks at or beyond the capacity
 * keep what the caller put there. */
static void test_trace(void) {
    enum { TASKS = 9, CAPACITY = 6 };
    double seconds[TASKS];
    for (double &s : seconds) s = -1.0;
    const task_trace trace{seconds, CAPACITY};
    std::atomic<int> runs{0};
    run_tasks(
        TASKS, 3,
        [&runs](int task, int) {
            const double until = ostrel_threads::thread_seconds() + (task % 3) * 1e-3;
            while (ostrel_threads::thread_seconds() < until) {
            }
            runs++;
        },
        &trace);
    CHECK(runs == TASKS, "%d of %d tasks ran", runs.load(), (int)TASKS);
    for (int i = 0; i < TASKS; i++) {
        if (i < CAPACITY)
            CHECK(seconds[i] >= (i % 3) * 1e-3, "task %d: %g s", i, seconds[i]);
        else
            CHECK(seconds[i] == -1.0, "task %d beyond the capacity was timed", i);
    }
}

/* Row tasks: one for one thread, a few per thread, never more than the rows
 * (nor an overflow for huge thread counts); shares cover the rows in order,
 * none larger than another by more than one. */
static void test_rows(void) {
    static const struct { int items, threads, lo, hi; } cases[] = {
        {0, 4, 0, 0},       {1, 8, 1, 1},         {1000, 1, 1, 1},       {1000, 0, 1, 1},
        {1000, 2, 2, 1000}, {5, 8, 5, 5},         {INT_MAX, INT_MAX, INT_MAX, INT_MAX},
    };
    for (const auto &c : cases) {
        const int r = row_tasks(c.items, c.threads);
        CHECK(r >= c.lo && r <= c.hi, "%d rows, %d threads: %d tasks", c.items, c.threads, r);
    }
    static const struct { int total, parts; } splits[] = {{10, 4}, {3, 3}, {7, 1}, {100, 8}, {2, 5}};
    for (const auto &s : splits) {
        int next = 0, smallest = INT_MAX, largest = 0;
        for (int e = 0; e < s.parts; e++) {
            int b, end;
            share(s.total, s.parts, e, &b, &end);
            CHECK(b == next && end >= b, "%d in %d: part %d is [%d, %d)", s.total, s.parts, e, b, end);
            next = end;
            smallest = end - b < smallest ? end - b : smallest;
            largest = end - b > largest ? end - b : largest;
        }
        CHECK(next == s.total && largest - smallest <= 1, "%d in %d: uneven or incomplete", s.total, s.parts);
    }
    int b, e;
    share(10, 4, 2, &b, &e);
    CHECK(b == 6 && e == 8, "10 rows in 4: part 2 is [%d, %d), want [6, 8)", b, e);
}

int main(void) {
    test_every_task_once();
    test_no_memory_for_handles();
    test_trace();
    test_rows();
    return check_summary("test_task_runner");
}
