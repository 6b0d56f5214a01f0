/*
 * Stands between a test program and malloc, free and pthread_create: each wrapper counts its call,
 * checks the planned faults where it has any, and otherwise goes on to the __real_ function. Plans
 * and counters are file-wide and atomic, so a plan set by the test's thread holds for worker
 * threads too. A test resets, sets a plan, runs a kernel and reads the counters before the next
 * reset wipes them.
 */
#include "fault_shim.h"

#include <errno.h>
#include <pthread.h>
#include <stddef.h>

void *__real_malloc(size_t size);
void __real_free(void *p);
int __real_pthread_create(pthread_t *t, const pthread_attr_t *attr, void *(*fn)(void *), void *arg);

/* Kernels allocate from worker threads too, hence the atomics. */
static long malloc_calls, malloc_failures, thread_calls, live_blocks;
/* Call numbers start at 1, because the wrappers use the value after the increment; that leaves 0
   free to mean no fault. */
static long fail_malloc_at, fail_malloc_from, fail_threads_from;
static size_t fail_above, largest;

void shim_reset(void) {
    __atomic_store_n(&malloc_calls, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&malloc_failures, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&thread_calls, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&live_blocks, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&fail_malloc_at, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&fail_malloc_from, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&fail_threads_from, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&fail_above, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&largest, 0, __ATOMIC_SEQ_CST);
}
void shim_fail_malloc_at(long n) { __atomic_store_n(&fail_malloc_at, n, __ATOMIC_SEQ_CST); }
void shim_fail_malloc_from(long n) { __atomic_store_n(&fail_malloc_from, n, __ATOMIC_SEQ_CST); }
void shim_fail_malloc_above(size_t bytes) { __atomic_store_n(&fail_above, bytes, __ATOMIC_SEQ_CST); }
void shim_fail_threads_from(long n) { __atomic_store_n(&fail_threads_from, n, __ATOMIC_SEQ_CST); }
long shim_malloc_calls(void) { return __atomic_load_n(&malloc_calls, __ATOMIC_SEQ_CST); }
long shim_malloc_failures(void) { return __atomic_load_n(&malloc_failures, __ATOMIC_SEQ_CST); }
size_t shim_largest_request(void) { return __atomic_load_n(&largest, __ATOMIC_SEQ_CST); }
long shim_thread_calls(void) { return __atomic_load_n(&thread_calls, __ATOMIC_SEQ_CST); }
long shim_live_blocks(void) { return __atomic_load_n(&live_blocks, __ATOMIC_SEQ_CST); }

/* The plans are independent and any one suffices. With fail_malloc_at 2 only call 2 fails; with
   fail_above 100 a request of 100 passes and one of 101 fails. */
static int planned_failure(long call, size_t size) {
    long at = __atomic_load_n(&fail_malloc_at, __ATOMIC_SEQ_CST);
    long from = __atomic_load_n(&fail_malloc_from, __ATOMIC_SEQ_CST);
    size_t above = __atomic_load_n(&fail_above, __ATOMIC_SEQ_CST);
    return (at > 0 && call == at) || (from > 0 && call >= from) || (above > 0 && size > above);
}

void *__wrap_malloc(size_t size) {
    long call = __atomic_add_fetch(&malloc_calls, 1, __ATOMIC_SEQ_CST);
    size_t seen = __atomic_load_n(&largest, __ATOMIC_SEQ_CST);
    /* A failed exchange reloads `seen`, so the loop ends once this size is stored or another
       thread has stored one at least as large. It runs before the fault decision, so refused sizes
       count too. */
    while (size > seen && !__atomic_compare_exchange_n(&largest, &seen, size, 0, __ATOMIC_SEQ_CST,
                                                       __ATOMIC_SEQ_CST)) {
    }
    if (planned_failure(call, size)) {
        __atomic_add_fetch(&malloc_failures, 1, __ATOMIC_SEQ_CST);
        return NULL;
    }
    void *p = __real_malloc(size);
    if (p) __atomic_add_fetch(&live_blocks, 1, __ATOMIC_SEQ_CST);
    return p;
}

void __wrap_free(void *p) {
    /* Freeing NULL releases no block. Freeing a block obtained before the reset lowers the count
       as well, so read it before such blocks are freed. */
    if (p) __atomic_sub_fetch(&live_blocks, 1, __ATOMIC_SEQ_CST);
    __real_free(p);
}

int __wrap_pthread_create(pthread_t *t, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
    long call = __atomic_add_fetch(&thread_calls, 1, __ATOMIC_SEQ_CST);
    long from = __atomic_load_n(&fail_threads_from, __ATOMIC_SEQ_CST);
    /* The error is the return value, as with the real call, and *t stays unwritten, so it must not
       be joined. */
    if (from > 0 && call >= from) return EAGAIN;
    return __real_pthread_create(t, attr, fn, arg);
}
