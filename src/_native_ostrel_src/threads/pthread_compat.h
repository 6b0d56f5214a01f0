// POSIX threads and the online processor count for the kNN sources.
#ifndef OSTREL_PTHREAD_COMPAT_H
#define OSTREL_PTHREAD_COMPAT_H

#include <pthread.h>
#include <unistd.h>

// Processors currently online; never below 1, so it can size a thread plan.
static inline int trovak_native_online_cpus(void) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1) return 1;
    return n > 0x7fffffffL ? 0x7fffffff : (int)n;
}

#endif
