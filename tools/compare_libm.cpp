// Compares ostrel_math's functions with the C library's, bit for bit, and
// prints how many results differ. Run by hand where the library is the one
// the golden hashes were recorded with (glibc on x86-64 with FMA); the
// output goes in docs/math.md.
//
//   g++ -std=c++17 -O2 -ffp-contract=off -Isrc/_native_ostrel_src
//       tools/compare_libm.cpp src/_native_ostrel_src/math/ostrel_math.cpp -o compare_libm
//   ./compare_libm [all|powf|expf|exp|log2] [stride]
//
// stride 1 (the default) is the full run: powf over every non-negative float
// at the default curve's b and b - 1, expf over every float, exp and log2
// over about 2^31 inputs each. A larger stride takes every stride-th input.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "math/ostrel_math.h"

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

namespace {

uint32_t fb(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
float ff(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
uint64_t db(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}
double dd(uint64_t u) {
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}

// The library's functions through pointers, so no call is folded or inlined.
float (*volatile lib_powf)(float, float) = ::powf;
float (*volatile lib_expf)(float) = ::expf;
double (*volatile lib_exp)(double) = ::exp;
double (*volatile lib_log2)(double) = ::log2;

struct tally {
    const char *what;
    uint64_t n = 0, bad = 0;
    explicit tally(const char *w) : what(w) {}
    void f(float x, float y, float ours, float lib) {
        n++;
        if (fb(ours) != fb(lib) && bad++ < 5)
            std::printf("  %s(%a, %a): ours %a, library %a\n", what, double(x), double(y), double(ours), double(lib));
    }
    void d(double x, double ours, double lib) {
        n++;
        if (db(ours) != db(lib) && bad++ < 5) std::printf("  %s(%a): ours %a, library %a\n", what, x, ours, lib);
    }
    void report(double secs) const {
        std::printf("%-34s %12llu inputs  %llu differ  (%.0f s)\n", what, (unsigned long long)n,
                    (unsigned long long)bad, secs);
        std::fflush(stdout);
    }
};

double now() { return double(std::clock()) / CLOCKS_PER_SEC; }

uint64_t total_bad = 0;

void run_powf(uint64_t stride) {
    // The default curve, find_ab_params(1.0, 0.1): b as float32, and b - 1.0f.
    const float ys[2] = {ff(0x3f6522b6u), ff(0xbdd6ea50u)};
    const char *names[2] = {"powf(x, b), x >= 0", "powf(x, b - 1), x >= 0"};
    for (int w = 0; w < 2; w++) {
        tally t(names[w]);
        const double t0 = now();
        for (uint64_t u = 0; u <= 0x7fffffffu; u += stride) {
            const float x = ff(uint32_t(u));
            t.f(x, ys[w], ostrel_math::powf(x, ys[w]), lib_powf(x, ys[w]));
        }
        t.report(now() - t0);
        total_bad += t.bad;
    }
    // Special and mixed exponents on a coarse grid of x (signs, NaNs, zeros).
    tally t("powf(x, y), x and y on grids");
    const double t0 = now();
    const uint32_t yspecial[] = {0x00000000u, 0x80000000u, 0x3f800000u, 0xbf800000u, 0x40000000u, 0x40400000u,
                                 0xc0400000u, 0x3f000000u, 0x7f800000u, 0xff800000u, 0x7fc00000u, 0x7fa00000u,
                                 0xffc00001u, 0x4b000001u, 0x4b800000u, 0x00000001u, 0x7f7fffffu, 0xff7fffffu,
                                 0x42fe0000u, 0xc3160000u, 0x3f6522b6u, 0xbdd6ea50u};
    for (uint32_t iy : yspecial)
        for (uint64_t u = 0; u <= 0xffffffffu; u += 65521ull * stride) t.f(ff(uint32_t(u)), ff(iy), ostrel_math::powf(ff(uint32_t(u)), ff(iy)), lib_powf(ff(uint32_t(u)), ff(iy)));
    for (uint64_t u = 7; u <= 0xffffffffu; u += 16411ull * stride) {
        const uint32_t x = uint32_t(u), y = uint32_t(u * 2654435761u);
        t.f(ff(x), ff(y), ostrel_math::powf(ff(x), ff(y)), lib_powf(ff(x), ff(y)));
        // y in [-260, 260], where results run from overflow to underflow.
        const float ym = float(int32_t(y % 52000u) - 26000) / 100.0f;
        t.f(ff(x), ym, ostrel_math::powf(ff(x), ym), lib_powf(ff(x), ym));
    }
    t.report(now() - t0);
    total_bad += t.bad;
}

void run_expf(uint64_t stride) {
    tally t("expf(x), every float");
    const double t0 = now();
    for (uint64_t u = 0; u <= 0xffffffffu; u += stride) {
        const float x = ff(uint32_t(u));
        t.f(x, 0.0f, ostrel_math::expf(x), lib_expf(x));
    }
    t.report(now() - t0);
    total_bad += t.bad;
}

// Doubles: every (2^64 / n)-th bit pattern scattered by an odd step, and n
// points spread evenly over [lo, hi] with their low bits scattered.
template <class F>
void doubles(uint64_t n, double lo, double hi, F f) {
    uint64_t u = 0x9e3779b97f4a7c15ULL;
    for (uint64_t i = 0; i < n; i++) {
        u += 0x9e3779b97f4a7c15ULL;
        const double x = dd(u);
        f(x);
        const double v = lo + (hi - lo) * (double(i) / double(n));
        f(dd(db(v) ^ (u >> 40)));
    }
}

void run_exp(uint64_t stride) {
    tally t("exp(x), dense samples");
    const double t0 = now();
    auto one = [&](double x) { t.d(x, ostrel_math::exp(x), lib_exp(x)); };
    doubles((uint64_t{1} << 29) / stride, -760.0, 720.0, one);
    doubles((uint64_t{1} << 28) / stride, -1.0, 1.0, one);
    doubles((uint64_t{1} << 26) / stride, -745.2, -707.0, one);  // results below the normal range
    doubles((uint64_t{1} << 24) / stride, 700.0, 709.8, one);
    // Every threshold of the reduction: tiny, 512, 1024 and their neighbours.
    for (double e : {0x1p-54, 0x1p-1022, 512.0, 1024.0, 709.782712893384, -708.3964185322641, -745.1332191019411})
        for (int s = -1; s <= 1; s += 2)
            for (int64_t d = -4096; d <= 4096; d++) one(s * dd(db(e) + uint64_t(d)));
    for (uint64_t u : {0x0ULL, 0x8000000000000000ULL, 0x7ff0000000000000ULL, 0xfff0000000000000ULL,
                       0x7ff8000000000000ULL, 0xfff8000000000001ULL, 0x7ff4000000000000ULL, 0x1ULL})
        one(dd(u));
    t.report(now() - t0);
    total_bad += t.bad;
}

void run_log2(uint64_t stride) {
    tally t("log2(x), dense samples");
    const double t0 = now();
    auto one = [&](double x) { t.d(x, ostrel_math::log2(x), lib_log2(x)); };
    for (uint64_t k = 1; k <= 100000000 / stride; k++) one(double(k));  // the graph's log2(n_neighbors)
    doubles((uint64_t{1} << 29) / stride, 0.0, 4.0, one);
    doubles((uint64_t{1} << 28) / stride, 0.9, 1.1, one);  // near 1 and its thresholds
    for (double e : {1.0 - 0x1.5b51p-5, 1.0 + 0x1.6ab2p-5, 1.0, 0x1p-1022, 0x1.6p-1})
        for (int64_t d = -65536; d <= 65536; d++) one(dd(db(e) + uint64_t(d)));
    for (uint64_t u : {0x0ULL, 0x8000000000000000ULL, 0x7ff0000000000000ULL, 0xfff0000000000000ULL,
                       0x7ff8000000000000ULL, 0xfff8000000000001ULL, 0x7ff4000000000000ULL, 0x1ULL,
                       0xbff0000000000000ULL})
        one(dd(u));
    t.report(now() - t0);
    total_bad += t.bad;
}

}  // namespace

int main(int argc, char **argv) {
    const char *which = argc > 1 ? argv[1] : "all";
    const uint64_t stride = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    if (stride < 1) return 2;
#if defined(__GLIBC__)
    std::printf("C library: glibc %s", gnu_get_libc_version());
#else
    std::printf("C library: not glibc");
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    std::printf(", x86-64 %s FMA", __builtin_cpu_supports("fma") ? "with" : "without");
#endif
    std::printf("; stride %llu\n", (unsigned long long)stride);
    const bool all = !std::strcmp(which, "all");
    if (all || !std::strcmp(which, "powf")) run_powf(stride);
    if (all || !std::strcmp(which, "expf")) run_expf(stride);
    if (all || !std::strcmp(which, "exp")) run_exp(stride);
    if (all || !std::strcmp(which, "log2")) run_log2(stride);
    std::printf("total differing: %llu\n", (unsigned long long)total_bad);
    return total_bad ? 1 : 0;
}
