/* The C test programs' <pthread.h> on Windows: the kernels' own threads
   layer, so that the programs and the kernels share one pthread_t, plus the
   barrier test_threads.c starts its callers with. */
#ifndef OSTREL_MINGW_TEST_PTHREAD_H
#define OSTREL_MINGW_TEST_PTHREAD_H

#include "threads/pthread_compat.h"

#include <errno.h>

typedef struct {
    pthread_mutex_t m;
    pthread_cond_t c;
    unsigned count, waiting, round;
} pthread_barrier_t;
typedef struct {
    int unused;
} pthread_barrierattr_t;

#define PTHREAD_BARRIER_SERIAL_THREAD (-1)

static inline int pthread_barrier_init(pthread_barrier_t *b, const pthread_barrierattr_t *attr, unsigned count) {
    (void)attr;
    if (count == 0) return EINVAL;
    pthread_mutex_init(&b->m, NULL);
    pthread_cond_init(&b->c, NULL);
    b->count = count;
    b->waiting = 0;
    b->round = 0;
    return 0;
}

static inline int pthread_barrier_destroy(pthread_barrier_t *b) {
    pthread_cond_destroy(&b->c);
    pthread_mutex_destroy(&b->m);
    return 0;
}

static inline int pthread_barrier_wait(pthread_barrier_t *b) {
    pthread_mutex_lock(&b->m);
    const unsigned round = b->round;
    if (++b->waiting == b->count) {
        b->waiting = 0;
        b->round++;
        pthread_cond_broadcast(&b->c);
        pthread_mutex_unlock(&b->m);
        return PTHREAD_BARRIER_SERIAL_THREAD;
    }
    while (round == b->round) pthread_cond_wait(&b->c, &b->m);
    pthread_mutex_unlock(&b->m);
    return 0;
}

#endif
