/* Fault injection for the C test programs: linked with -Wl,--wrap=malloc,
 * --wrap=free, --wrap=pthread_create, so only the kernels' own calls are seen. */
#ifndef FAULT_SHIM_H
#define FAULT_SHIM_H

/* Forget every planned fault and zero the counters. */
void shim_reset(void);
/* The n-th malloc from now (1-based) returns NULL; 0 disables. */
void shim_fail_malloc_at(long n);
/* Every pthread_create from the n-th on (1-based) fails with EAGAIN; 0 disables. */
void shim_fail_threads_from(long n);
long shim_malloc_calls(void);
long shim_thread_calls(void);
/* Blocks obtained from malloc and not yet freed. */
long shim_live_blocks(void);

#endif
