// The one place the threads layer is chosen: POSIX threads where the system
// has them, the small Win32 layer of win32_threads.h on Windows (MSVC and
// MinGW-w64 alike), which provides just the calls the kernels make under
// their POSIX names. Code elsewhere includes this header, never <pthread.h>.
#ifndef OSTREL_PTHREAD_COMPAT_H
#define OSTREL_PTHREAD_COMPAT_H

#if defined(_WIN32)
#include "threads/win32_threads.h"
#else
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#endif

// Processors currently online; never below 1, so it can size a thread plan.
static inline int trovak_native_online_cpus(void) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1) return 1;
    return n > 0x7fffffffL ? 0x7fffffff : (int)n;
}

#endif
