/* fma for MinGW-w64, whose C library computes it through x87 long double,
   which is not one rounding: the kernels' exp, log2 and powf are defined
   with the one rounding IEEE 754 gives fma (as glibc's, macOS's and the
   Universal CRT's give it). Built only for MinGW (CMakeLists.txt), where
   this definition takes the place of the library's. Exact integer
   arithmetic: the product of the significands in 128 bits, the addend
   aligned to it with a sticky bit, one rounding to nearest, ties to even. */
#include <math.h>
#include <stdint.h>
#include <string.h>

#ifndef OSTREL_FMA_NAME
#define OSTREL_FMA_NAME fma
#endif

typedef unsigned __int128 u128;

static uint64_t bits_of(double x) {
    uint64_t b;
    memcpy(&b, &x, sizeof b);
    return b;
}

static double double_of(uint64_t b) {
    double x;
    memcpy(&x, &b, sizeof x);
    return x;
}

/* Finite nonzero x = m 2^e, m < 2^53. */
static void split(double x, uint64_t *m, int *e) {
    const uint64_t b = bits_of(x);
    const int be = (int)((b >> 52) & 0x7ff);
    const uint64_t f = b & ((UINT64_C(1) << 52) - 1);
    *m = be ? f | (UINT64_C(1) << 52) : f;
    *e = be ? be - 1075 : -1074;
}

static int top_bit(u128 v) {
    const uint64_t hi = (uint64_t)(v >> 64);
    return hi ? 127 - __builtin_clzll(hi) : 63 - __builtin_clzll((uint64_t)v);
}

double OSTREL_FMA_NAME(double x, double y, double z) {
    /* Infinite or NaN factors and zero factors: the plain expression is the
       one rounding. Finite factors with an infinite or NaN addend: the
       addend (the exact product is finite, even where x y overflows). A zero
       addend: the product's rounding. */
    if (!isfinite(x) || !isfinite(y) || x == 0 || y == 0) return x * y + z;
    if (!isfinite(z)) return z;
    if (z == 0) return x * y;
    uint64_t mx, my, mz;
    int ex, ey, ez;
    split(x, &mx, &ex);
    split(y, &my, &ey);
    split(z, &mz, &ez);
    const int sp = signbit(x) != signbit(y), sz = signbit(z) != 0;
    /* Both terms with their top bit at bit 125: the product has at most 106
       significant bits and the addend 53, so a shift of up to 19 bits loses
       nothing, and after a longer one at most one bit cancels. */
    u128 p = (u128)mx * my, q = mz;
    int ep = ex + ey, eq = ez;
    int sh = 125 - top_bit(p);
    p <<= sh;
    ep -= sh;
    sh = 125 - top_bit(q);
    q <<= sh;
    eq -= sh;
    u128 a = p, b = q;
    int ea = ep, sa = sp, sb = sz;
    if (eq > ep) a = q, b = p, ea = eq, sa = sz, sb = sp;
    const int d = eq > ep ? eq - ep : ep - eq;
    if (d >= 127) {
        b = 1;  /* below every bit that can round: sticky only */
    } else if (d > 0) {
        const int lost = (b & (((u128)1 << d) - 1)) != 0;
        b = (b >> d) | (u128)lost;
    }
    u128 r;
    int sr = sa;
    if (sa == sb) {
        r = a + b;
    } else if (a >= b) {
        r = a - b;
    } else {
        r = b - a;
        sr = sb;
    }
    if (r == 0) return 0.0; /* exact cancellation rounds to +0 */
    /* Round r 2^ea to 53 bits, or to the subnormals' last place 2^-1074. */
    const int top = top_bit(r);
    int s = top - 52;
    if (ea + top < -1022) s = -1074 - ea;
    uint64_t m;
    int lsb;
    if (s <= 0) {
        m = (uint64_t)(r << -s);
        lsb = ea + s;
    } else if (s >= 128) {
        m = 0;
        lsb = -1074;
    } else {
        m = (uint64_t)(r >> s);
        const u128 rem = r & (((u128)1 << s) - 1), half = (u128)1 << (s - 1);
        if (rem > half || (rem == half && (m & 1))) m++;
        lsb = ea + s;
    }
    uint64_t out;
    if (m >> 53) {
        m >>= 1;
        lsb++;
    }
    if (m < (UINT64_C(1) << 52)) {
        out = m; /* subnormal (or zero); a carry into 2^52 makes the least normal */
    } else {
        const int biased = lsb + 1075;
        if (biased >= 2047) return sr ? -INFINITY : INFINITY;
        out = ((uint64_t)biased << 52) | (m & ((UINT64_C(1) << 52) - 1));
    }
    return double_of(out | ((uint64_t)sr << 63));
}
