/* What the C test programs share: a CHECK that counts failures and keeps
 * going, the exit summary, a small deterministic generator, and buffers with
 * guard items behind them. Plain C; also included from C++. */
#ifndef OSTREL_TEST_CHECK_H
#define OSTREL_TEST_CHECK_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static int check_failures;

/* CHECK(cond) or CHECK(cond, printf-style message, ...). */
/* The message gets a leading space, so a CHECK without one passes a non-empty format. */
#define CHECK(cond, ...) check_report(!!(cond), __FILE__, __LINE__, #cond, " " __VA_ARGS__)

__attribute__((format(printf, 5, 6))) static inline void check_report(int ok, const char *file, int line,
                                                                     const char *cond, const char *fmt, ...) {
    if (ok) return;
    check_failures++;
    fprintf(stderr, "FAIL %s:%d: %s", file, line, cond);
    if (fmt[1]) {
        va_list ap;
        va_start(ap, fmt);
        fputc(':', stderr);
        vfprintf(stderr, fmt, ap);
        va_end(ap);
    }
    fputc('\n', stderr);
}

/* The exit status of a test program: 0 when every check held. */
static inline int check_summary(const char *program) {
    if (check_failures) {
        fprintf(stderr, "%s: %d check(s) failed\n", program, check_failures);
        return 1;
    }
    printf("%s: ok\n", program);
    return 0;
}

/* Nonzero under an emulator (OSTREL_TEST_EMULATED set and not "0", as the
 * cross builds' ctest sets it): the slowest programs then run every other case
 * of their long tables, and all their golden checks. */
static inline int check_emulated(void) {
    const char *s = getenv("OSTREL_TEST_EMULATED");
    return s != NULL && s[0] != '\0' && !(s[0] == '0' && s[1] == '\0');
}

/* 24 random bits per step of a 32-bit LCG. */
static inline uint32_t check_lcg(uint32_t *s) {
    *s = *s * 1664525u + 1013904223u;
    return *s >> 8;
}

enum { CHECK_GUARD = 4 };
static const int32_t CHECK_GUARD_ITEM = 0x7eadbeef;

/* `items` 4-byte items followed by CHECK_GUARD guard items; every item starts
 * as the guard value. It goes through the shim like any malloc of the
 * program: reset the shim after setting up. */
static inline void *check_guarded(size_t items) {
    int32_t *p = (int32_t *)malloc((items + CHECK_GUARD) * sizeof(int32_t));
    if (p == NULL) {
        fprintf(stderr, "test allocation failed\n");
        exit(2);
    }
    for (size_t i = 0; i < items + CHECK_GUARD; i++) p[i] = CHECK_GUARD_ITEM;
    return p;
}

static inline int check_guards_intact(const void *base, size_t items) {
    const int32_t *g = (const int32_t *)base + items;
    for (int i = 0; i < CHECK_GUARD; i++)
        if (g[i] != CHECK_GUARD_ITEM) return 0;
    return 1;
}

#endif
