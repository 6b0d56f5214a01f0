/* The exact fma that MinGW builds take in place of their C library's
   (src/_native_ostrel_src/math/fma_soft.c, built here as soft_fma on every
   platform): against the C library's fma value by value where that is
   glibc's (one rounding), and against the hash of glibc's results
   everywhere, so Windows under Wine checks the same bytes. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"

double soft_fma(double x, double y, double z);

static uint64_t bits(double x) {
    uint64_t b;
    memcpy(&b, &x, sizeof b);
    return b;
}

static double from_bits(uint64_t b) {
    double x;
    memcpy(&x, &b, sizeof x);
    return x;
}

static uint64_t state = UINT64_C(88172645463325252);
static uint64_t next(void) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

/* Random sign and significand; the exponent near 1, anywhere, among the
   subnormals and the smallest normals, or near overflow. */
static double draw(int mode) {
    uint64_t b = next();
    const uint64_t keep = UINT64_C(0x800fffffffffffff);
    if (mode == 0) b = (b & keep) | ((uint64_t)(1023 + (int)(next() % 60) - 30) << 52);
    if (mode == 2) b = (b & keep) | ((uint64_t)(next() % 3 ? next() % 120 : 0) << 52);
    if (mode == 3) b = (b & keep) | ((uint64_t)(2046 - next() % 100) << 52);
    return from_bits(b);
}

int main(void) {
#if defined(__GLIBC__)
    const int compare = 1;
#else
    const int compare = 0;
#endif
    uint64_t h = UINT64_C(1469598103934665603);
    long differ = 0;
    /* Ties, cancellation to zero, signed zeros, overflow, subnormal results. */
    static const double fixed[][3] = {
        {1.0, 1.0, 0x1p-53}, {1.0, 1.0 + 0x1p-52, 0x1p-53}, {1.0 + 0x1p-52, 1.0 - 0x1p-53, -1.0},
        {3.0, 1.0 / 3.0, -1.0}, {-0.0, 1.0, 0.0}, {-0.0, 1.0, -0.0}, {0x1p-600, 0x1p-600, -0.0},
        {-0x1p-600, 0x1p-600, 0.0}, {0x1p1000, 0x1p1000, -INFINITY}, {0x1p1000, 0x1p1000, -0x1p1023},
        {0x1p-1000, 0x1p-70, 0x1p-1074}, {0x1.8p-537, 0x1p-537, -0x1p-1074}, {INFINITY, 0.0, 1.0},
        {NAN, 1.0, 1.0}, {1.0, 2.0, NAN}, {0x1.fffffffffffffp1023, 2.0, -0x1.fffffffffffffp1023}};
    const int n_fixed = (int)(sizeof fixed / sizeof fixed[0]);
    const long n_drawn = 400000;
    for (long i = 0; i < n_fixed + n_drawn; i++) {
        double x, y, z;
        if (i < n_fixed) {
            x = fixed[i][0], y = fixed[i][1], z = fixed[i][2];
        } else {
            const int mode = (int)(i % 4);
            x = draw(mode), y = draw(mode);
            switch (next() % 4) {
            case 0: z = -x * y * (1.0 + (double)((int)(next() % 5) - 2) * 0x1p-52); break;  /* near cancellation */
            case 1: z = draw(mode); break;
            case 2: z = draw((mode + 1) % 4); break;
            default: z = -(x * y); break;
            }
        }
        const double got = soft_fma(x, y, z);
        const uint64_t g = isnan(got) ? UINT64_C(0x7ff8000000000000) : bits(got);
        h = (h ^ g) * UINT64_C(1099511628211);
        if (compare) {
            const double want = fma(x, y, z);
            const uint64_t w = isnan(want) ? UINT64_C(0x7ff8000000000000) : bits(want);
            if (g != w && differ++ < 5)
                fprintf(stderr, "  fma(%a, %a, %a): ours %a, glibc %a\n", x, y, z, got, want);
        }
    }
    CHECK(differ == 0, "%ld results differ from glibc's fma", differ);
    /* Recorded on x86-64 Linux, where every result equalled glibc's. */
    CHECK(h == UINT64_C(0xad269a7101040a29), "hash %016llx", (unsigned long long)h);
    return check_summary("test_fma_soft");
}
