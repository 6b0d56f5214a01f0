// The Win32 layer of win32_threads.h; built on Windows only.
#if defined(_WIN32)

#include "threads/win32_threads.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <process.h>

#include <cerrno>
#include <cstdint>

static_assert(sizeof(SRWLOCK) == sizeof(void *), "an SRWLOCK is one pointer");
static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void *), "a CONDITION_VARIABLE is one pointer");

namespace {

PSRWLOCK srw(pthread_mutex_t *m) { return reinterpret_cast<PSRWLOCK>(&m->lock); }
PCONDITION_VARIABLE cv(pthread_cond_t *c) { return reinterpret_cast<PCONDITION_VARIABLE>(&c->cond); }

unsigned __stdcall thread_start(void *arg) {
    const pthread_t *t = static_cast<const pthread_t *>(arg);
    t->start(t->arg);
    return 0;
}

}  // namespace

extern "C" {

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
    if (attr) return EINVAL;
    thread->start = start;
    thread->arg = arg;
    // _beginthreadex rather than CreateThread: the C runtime sets up its
    // per-thread state for the new thread.
    const uintptr_t h = _beginthreadex(nullptr, 0, thread_start, thread, 0, nullptr);
    if (h == 0) return EAGAIN;
    thread->handle = reinterpret_cast<void *>(h);
    return 0;
}

int pthread_join(pthread_t thread, void **result) {
    HANDLE h = static_cast<HANDLE>(thread.handle);
    if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return EINVAL;
    CloseHandle(h);
    if (result) *result = nullptr;  // every thread body here returns null
    return 0;
}

int pthread_mutex_init(pthread_mutex_t *m, const pthread_mutexattr_t *) {
    InitializeSRWLock(srw(m));
    return 0;
}
int pthread_mutex_destroy(pthread_mutex_t *) { return 0; }  // an SRW lock holds no resources
int pthread_mutex_lock(pthread_mutex_t *m) {
    AcquireSRWLockExclusive(srw(m));
    return 0;
}
int pthread_mutex_unlock(pthread_mutex_t *m) {
    ReleaseSRWLockExclusive(srw(m));
    return 0;
}

int pthread_cond_init(pthread_cond_t *c, const pthread_condattr_t *) {
    InitializeConditionVariable(cv(c));
    return 0;
}
int pthread_cond_destroy(pthread_cond_t *) { return 0; }
int pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m) {
    // Spurious wake-ups are allowed, as with POSIX: callers wait in a loop.
    return SleepConditionVariableSRW(cv(c), srw(m), INFINITE, 0) ? 0 : EINVAL;
}
int pthread_cond_signal(pthread_cond_t *c) {
    WakeConditionVariable(cv(c));
    return 0;
}
int pthread_cond_broadcast(pthread_cond_t *c) {
    WakeAllConditionVariable(cv(c));
    return 0;
}

int sched_yield(void) {
    SwitchToThread();
    return 0;
}

long sysconf(int name) {
    if (name != _SC_NPROCESSORS_ONLN) return -1;
    const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return n > 0 ? static_cast<long>(n) : 1;
}

double ostrel_thread_cpu_seconds(void) {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0.0;
    const auto ticks = [](FILETIME f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    return static_cast<double>(ticks(kernel) + ticks(user)) * 1e-7;  // 100 ns ticks
}

}  // extern "C"

#endif  // _WIN32
