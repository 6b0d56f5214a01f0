// Reusable barrier for a fixed party of threads, with an abort that releases
// every waiter and makes every later wait return at once. Internal to the
// threaded layout optimiser; kept in a header so its test can reach it.
#ifndef UMAP_BARRIER_H
#define UMAP_BARRIER_H

#include <pthread.h>
#include <sched.h>

// A waiter looks this many times, yielding the processor in between, before
// it sleeps.
constexpr int kBarrierPolls = 64;

// Every int field is read and written only with mtx held.
struct trovak_barrier_t {
    pthread_mutex_t mtx;
    pthread_cond_t cond;
    int count;
    int generation;
    int n_threads;
    int aborted;
};

inline void trovak_barrier_init(trovak_barrier_t *b, int n) {
    pthread_mutex_init(&b->mtx, nullptr);
    pthread_cond_init(&b->cond, nullptr);
    b->count = 0;
    b->generation = 0;
    b->n_threads = n;
    b->aborted = 0;
}

// 0 when the caller's generation completed; nonzero once the barrier is aborted.
inline int trovak_barrier_wait(trovak_barrier_t *b) {
    pthread_mutex_lock(&b->mtx);
    if (b->aborted) {
        pthread_mutex_unlock(&b->mtx);
        return 1;
    }
    const int gen = b->generation;
    b->count++;
    if (b->count == b->n_threads) {
        // Wraps instead of overflowing; waiters only compare it for equality.
        b->generation = static_cast<int>(static_cast<unsigned>(gen) + 1u);
        b->count = 0;
        pthread_cond_broadcast(&b->cond);
    } else {
        // Partners usually arrive within microseconds: look again a few times
        // before paying for a sleep and a wake-up. In between, the lock is let
        // go and the processor yielded, so that with more workers than cores
        // the ones still computing get it. Every look happens with the mutex held.
        for (int poll = 0; poll < kBarrierPolls && b->generation == gen && !b->aborted; poll++) {
            pthread_mutex_unlock(&b->mtx);
            sched_yield();
            pthread_mutex_lock(&b->mtx);
        }
        // The generation test, not count == 0, lets a slow sleeper leave even
        // when fast members have already re-entered for the next generation.
        while (b->generation == gen && !b->aborted) pthread_cond_wait(&b->cond, &b->mtx);
    }
    const int aborted = b->aborted;
    pthread_mutex_unlock(&b->mtx);
    return aborted;
}

inline void trovak_barrier_abort(trovak_barrier_t *b) {
    pthread_mutex_lock(&b->mtx);
    b->aborted = 1;
    pthread_cond_broadcast(&b->cond);
    pthread_mutex_unlock(&b->mtx);
}

inline void trovak_barrier_destroy(trovak_barrier_t *b) {
    pthread_mutex_destroy(&b->mtx);
    pthread_cond_destroy(&b->cond);
}

#endif  // UMAP_BARRIER_H
