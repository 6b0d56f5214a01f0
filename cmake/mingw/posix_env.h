/* What the C test programs use of POSIX beyond threads, for Windows;
   included into every one: setenv and unsetenv (the kernels' environment
   variables) and alarm (a watchdog against a hang). */
#ifndef OSTREL_MINGW_POSIX_ENV_H
#define OSTREL_MINGW_POSIX_ENV_H

#include <stdio.h>
#include <stdlib.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
/* Old 16-bit keywords that windows.h still defines; the tests use the names. */
#undef near
#undef far

static inline int setenv(const char *name, const char *value, int overwrite) {
    if (!overwrite && getenv(name)) return 0;
    return _putenv_s(name, value) ? -1 : 0;
}

/* An empty value removes the variable. */
static inline int unsetenv(const char *name) { return _putenv_s(name, "") ? -1 : 0; }

/* alarm(s): the process ends with status 142 (as by SIGALRM) unless it
   finishes within s seconds; the first call starts the watchdog. */
static volatile LONG64 ostrel_alarm_deadline;
static DWORD WINAPI ostrel_alarm_watch(LPVOID unused) {
    (void)unused;
    for (;;) {
        Sleep(200);
        const LONG64 d = InterlockedCompareExchange64(&ostrel_alarm_deadline, 0, 0);
        if (d && (LONG64)GetTickCount64() >= d) {
            fputs("alarm: the time is up\n", stderr);
            fflush(stderr);
            _exit(142);
        }
    }
}
static inline unsigned alarm(unsigned seconds) {
    static volatile LONG started;
    InterlockedExchange64(&ostrel_alarm_deadline, seconds ? (LONG64)GetTickCount64() + 1000 * (LONG64)seconds : 0);
    if (seconds && !InterlockedExchange(&started, 1)) {
        HANDLE h = CreateThread(NULL, 0, ostrel_alarm_watch, NULL, 0, NULL);
        if (h) CloseHandle(h);
    }
    return 0;
}

#endif
