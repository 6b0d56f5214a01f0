// Reusable barrier for a fixed party of threads, with an abort that releases
// every waiter and makes every later wait return at once. Internal to the
// threaded layout optimiser; kept in a header so its test can reach it.
#ifndef UMAP_BARRIER_H
#define UMAP_BARRIER_H

#include <pthread.h>

// A waiter looks kBarrierPolls times, kBarrierPauses spin-loop hints apart
// (about 0.1 ms in all), before it sleeps.
constexpr int kBarrierPolls = 64;
constexpr int kBarrierPauses = 32;

inline void trovak_barrier_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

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
        // Partners usually arrive within microseconds: look again a few times,
        // letting the lock go in between, before paying for a sleep and a
        // wake-up. Every look still happens with the mutex held.
        for (int poll = 0; poll < kBarrierPolls && b->generation == gen && !b->aborted; poll++) {
            pthread_mutex_unlock(&b->mtx);
            for (int i = 0; i < kBarrierPauses; i++) trovak_barrier_pause();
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
