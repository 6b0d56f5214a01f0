// Threads, one mutex kind, condition variables, yielding and the online
// processor count for Windows, under the POSIX names the kernels use (only
// those): threads from _beginthreadex, mutexes as slim reader/writer locks,
// Win32 condition variables. Plain C, so the C test programs use it too;
// <windows.h> stays in win32_threads.cpp, out of every other source.
//
// One difference from POSIX: a thread keeps reading its pthread_t until it
// has started, so the handle must stay where it is until the thread is
// joined (every caller keeps its handles in an array until the join).
#ifndef OSTREL_WIN32_THREADS_H
#define OSTREL_WIN32_THREADS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void *handle;
    void *(*start)(void *);
    void *arg;
} pthread_t;
typedef struct {
    int unused;
} pthread_attr_t;
// SRWLOCK and CONDITION_VARIABLE are each one pointer, zero when unused.
typedef struct {
    void *lock;
} pthread_mutex_t;
typedef struct {
    void *cond;
} pthread_cond_t;
typedef struct {
    int unused;
} pthread_mutexattr_t;
typedef struct {
    int unused;
} pthread_condattr_t;

#define PTHREAD_MUTEX_INITIALIZER {0}
#define PTHREAD_COND_INITIALIZER {0}
#define _SC_NPROCESSORS_ONLN 84

// Attributes are not supported: attr must be null. Returns 0, or EAGAIN
// when the system cannot start the thread.
int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg);
int pthread_join(pthread_t thread, void **result);
int pthread_mutex_init(pthread_mutex_t *m, const pthread_mutexattr_t *attr);
int pthread_mutex_destroy(pthread_mutex_t *m);
int pthread_mutex_lock(pthread_mutex_t *m);
int pthread_mutex_unlock(pthread_mutex_t *m);
int pthread_cond_init(pthread_cond_t *c, const pthread_condattr_t *attr);
int pthread_cond_destroy(pthread_cond_t *c);
int pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m);
int pthread_cond_signal(pthread_cond_t *c);
int pthread_cond_broadcast(pthread_cond_t *c);
int sched_yield(void);
// Only _SC_NPROCESSORS_ONLN: the processors of every group this process
// may run on; -1 for any other name.
long sysconf(int name);
// Processor seconds the calling thread has used (user and kernel time).
double ostrel_thread_cpu_seconds(void);

#ifdef __cplusplus
}
#endif

#endif
