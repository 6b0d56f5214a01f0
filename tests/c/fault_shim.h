/* Fault injection for the C test programs: linked with -Wl,--wrap=malloc,
 * --wrap=free, --wrap=pthread_create, so only the kernels' own calls are seen. */
#ifndef FAULT_SHIM_H
#define FAULT_SHIM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forget every planned fault and zero the counters. */
void shim_reset(void);
/* The n-th malloc from now (1-based) returns NULL; 0 disables. */
void shim_fail_malloc_at(long n);
/* Every malloc from the n-th on (1-based) returns NULL; 0 disables. */
void shim_fail_malloc_from(long n);
/* Every request of more than `bytes` returns NULL without reaching the real
 * malloc, so sizes no machine has can be asked for safely; 0 disables. */
void shim_fail_malloc_above(size_t bytes);
/* Every pthread_create from the n-th on (1-based) fails with EAGAIN; 0 disables. */
void shim_fail_threads_from(long n);
long shim_malloc_calls(void);
/* Mallocs that returned NULL because of a planned fault. */
long shim_malloc_failures(void);
/* The largest size asked of malloc since the reset. */
size_t shim_largest_request(void);
long shim_thread_calls(void);
/* Blocks obtained from malloc and not yet freed. */
long shim_live_blocks(void);

#ifdef __cplusplus
}
#endif

#endif
