#include "fault_shim.h"

#include <errno.h>
#include <pthread.h>
#include <stddef.h>

void *__real_malloc(size_t size);
void __real_free(void *p);
int __real_pthread_create(pthread_t *t, const pthread_attr_t *attr, void *(*fn)(void *), void *arg);

/* Kernels allocate from worker threads too, hence the atomics. */
static long malloc_calls, thread_calls, live_blocks, fail_malloc_at, fail_threads_from;

void shim_reset(void) {
    __atomic_store_n(&malloc_calls, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&thread_calls, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&live_blocks, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&fail_malloc_at, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&fail_threads_from, 0, __ATOMIC_SEQ_CST);
}
void shim_fail_malloc_at(long n) { __atomic_store_n(&fail_malloc_at, n, __ATOMIC_SEQ_CST); }
void shim_fail_threads_from(long n) { __atomic_store_n(&fail_threads_from, n, __ATOMIC_SEQ_CST); }
long shim_malloc_calls(void) { return __atomic_load_n(&malloc_calls, __ATOMIC_SEQ_CST); }
long shim_thread_calls(void) { return __atomic_load_n(&thread_calls, __ATOMIC_SEQ_CST); }
long shim_live_blocks(void) { return __atomic_load_n(&live_blocks, __ATOMIC_SEQ_CST); }

void *__wrap_malloc(size_t size) {
    long call = __atomic_add_fetch(&malloc_calls, 1, __ATOMIC_SEQ_CST);
    long fail = __atomic_load_n(&fail_malloc_at, __ATOMIC_SEQ_CST);
    if (fail > 0 && call == fail) return NULL;
    void *p = __real_malloc(size);
    if (p) __atomic_add_fetch(&live_blocks, 1, __ATOMIC_SEQ_CST);
    return p;
}

void __wrap_free(void *p) {
    if (p) __atomic_sub_fetch(&live_blocks, 1, __ATOMIC_SEQ_CST);
    __real_free(p);
}

int __wrap_pthread_create(pthread_t *t, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
    long call = __atomic_add_fetch(&thread_calls, 1, __ATOMIC_SEQ_CST);
    long from = __atomic_load_n(&fail_threads_from, __ATOMIC_SEQ_CST);
    if (from > 0 && call >= from) return EAGAIN;
    return __real_pthread_create(t, attr, fn, arg);
}
