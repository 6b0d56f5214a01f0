// ostrel_math's functions against recorded results: an FNV-1a hash of the
// result bits over a dense deterministic sample per function, recorded from
// glibc 2.36's x86-64 FMA functions (the bits the golden hashes hold). The
// same hashes must come out on every processor, C library and compiler.
// Where the C library is glibc on x86-64 with FMA, the samples are also
// compared with it value by value, so a failure names the input.
//
// test_math --record prints the library's hashes (to update the table after
// a deliberate change of the sample).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#include "check.h"
#include "math/ostrel_math.h"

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

// The default curve, find_ab_params(1.0, 0.1): b as float32 and b - 1.0f.
const float kB = ff(0x3f6522b6u), kB1 = ff(0xbdd6ea50u);

// Float specials and edges, for both arguments of powf.
const uint32_t kFloatEdges[] = {
    0x00000000u, 0x80000000u, 0x00000001u, 0x80000001u, 0x007fffffu, 0x00800000u, 0x3f000000u, 0x3f7fffffu,
    0x3f800000u, 0xbf800000u, 0x3f800001u, 0x40000000u, 0xc0000000u, 0x40400000u, 0xc0400000u, 0x4b000001u,
    0x4b800000u, 0xcb800001u, 0x42fe0000u, 0xc3160000u, 0x7f7fffffu, 0xff7fffffu, 0x7f800000u, 0xff800000u,
    0x7fc00000u, 0xffc00000u, 0x7fa00000u, 0xffa00001u, 0x7fc12345u, 0x3f6522b6u, 0xbdd6ea50u, 0xbf000000u};

// The samples, each as a call per input: f(x) for the one-argument
// functions, f(x, y) for powf.
using visit_f = std::function<void(float, float)>;
using visit_d = std::function<void(double)>;

void powf_b_sample(const visit_f &f, float y) {
    for (uint64_t u = 0; u <= 0x7fffffffu; u += 509) f(ff(uint32_t(u)), y);  // every 509th x >= 0
}

void powf_special_sample(const visit_f &f) {
    for (uint32_t x : kFloatEdges)
        for (uint32_t y : kFloatEdges) f(ff(x), ff(y));
    // Scattered x of both signs with integer, half-integer and wide exponents.
    uint32_t s = 12345;
    for (int c = 0; c < 200000; c++) {
        const uint32_t x = check_lcg(&s) << 8 | (check_lcg(&s) & 0xff);
        const float y = float(int32_t(check_lcg(&s) % 52001u) - 26000) / (c % 3 ? 100.0f : 2.0f);
        f(ff(x), y);
        f(ff(x & 0x807fffffu) * 0x1p-20f, y);  // x near 0 of every sign
    }
}

void expf_sample(const visit_f &f) {
    for (uint64_t u = 0; u <= 0xffffffffu; u += 509) f(ff(uint32_t(u)), 0.0f);
    for (uint32_t x : kFloatEdges) f(ff(x), 0.0f);
    // The only two floats on which rounding x 32/ln 2 before splitting it
    // (instead of fusing the product) gives other bits.
    f(0x1.04845ep+5f, 0.0f);
    f(-0x1.f8cbb2p+5f, 0.0f);
    for (uint32_t b : {0x42b17218u, 0xc2cff1b5u, 0xc2aeac50u, 0x42b00000u})  // overflow, underflow, subnormal edges
        for (uint32_t d = 0; d < 4096; d++) f(ff(b - 2048 + d), 0.0f);
}

// n doubles at scattered bit patterns and n spread over [lo, hi].
void doubles(const visit_d &f, int n, double lo, double hi, uint64_t seed) {
    uint64_t u = seed;
    for (int i = 0; i < n; i++) {
        u = u * 6364136223846793005ULL + 1442695040888963407ULL;
        f(dd(u));
        f(lo + (hi - lo) * (double(i) + double(u >> 11) * 0x1p-53) / double(n));
    }
}

void exp_sample(const visit_d &f) {
    doubles(f, 1 << 21, -760.0, 720.0, 1);
    doubles(f, 1 << 20, -1.0, 1.0, 2);
    doubles(f, 1 << 18, -745.2, -707.0, 3);  // results below the normal range
    for (double e : {0x1p-54, 512.0, 1024.0, 709.782712893384, -708.3964185322641, -745.1332191019411})
        for (int sign = -1; sign <= 1; sign += 2)
            for (int64_t d = -256; d <= 256; d++) f(sign * dd(db(e) + uint64_t(d)));
    for (uint64_t u : {0x0ULL, 0x8000000000000000ULL, 0x7ff0000000000000ULL, 0xfff0000000000000ULL,
                       0x7ff8000000000000ULL, 0xfff8000000000001ULL, 0x7ff4000000000000ULL, 0x1ULL})
        f(dd(u));
}

void log2_sample(const visit_d &f) {
    for (int k = 1; k <= 100000; k++) f(double(k));  // log2(n_neighbors) in the graph
    doubles(f, 1 << 21, 0.0, 4.0, 4);
    doubles(f, 1 << 20, 0.9, 1.1, 5);  // near 1, where a second polynomial takes over
    for (double e : {1.0 - 0x1.5b51p-5, 1.0 + 0x1.6ab2p-5, 1.0, 0x1p-1022, 0x1.6p-1})
        for (int64_t d = -256; d <= 256; d++) f(dd(db(e) + uint64_t(d)));
    for (uint64_t u : {0x0ULL, 0x8000000000000000ULL, 0x7ff0000000000000ULL, 0xfff0000000000000ULL,
                       0x7ff8000000000000ULL, 0xfff8000000000001ULL, 0x7ff4000000000000ULL, 0x1ULL,
                       0xbff0000000000000ULL})
        f(dd(u));
}

struct fnv {
    uint64_t h = 0xcbf29ce484222325ULL;
    void add(uint64_t v, int bytes) {
        for (int i = 0; i < bytes; i++) {
            h ^= (v >> (8 * i)) & 0xff;
            h *= 0x100000001b3ULL;
        }
    }
};

struct golden {
    const char *name;
    uint64_t hash;  // recorded from glibc 2.36, x86-64 with FMA
};

const golden kGolden[] = {
    {"powf(x, b)", 0x98df4f4f4c35e6c0ULL},
    {"powf(x, b - 1)", 0x00b292f37801191fULL},
    {"powf specials", 0x35674fc09c5093dcULL},
    {"expf", 0x94a96b9c675e4041ULL},
    {"exp", 0xfc624973e28e2425ULL},
    {"log2", 0x177cbce6215fee29ULL},
};

// One sample run through a function: its hash, and with a reference, the
// number of results that differ from it (the first few printed).
template <class Sample, class Ours, class Ref>
uint64_t run(const char *name, Sample sample, Ours ours, Ref ref, bool compare, long *differ) {
    fnv h;
    long bad = 0;
    sample([&](auto... a) {
        const auto v = ours(a...);
        const uint64_t bits = sizeof v == 4 ? fb(float(v)) : db(double(v));
        h.add(bits, sizeof v);
        if (compare) {
            const auto w = ref(a...);
            const uint64_t wbits = sizeof w == 4 ? fb(float(w)) : db(double(w));
            if (bits != wbits && bad++ < 3) {
                std::fprintf(stderr, "  %s at (", name);
                for (double x : {double(a)...}) std::fprintf(stderr, " %a", x);
                std::fprintf(stderr, " ): ours %a, library %a\n", double(v), double(w));
            }
        }
    });
    *differ = bad;
    return h.h;
}

bool library_is_reference() {
#if defined(__GLIBC__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

float lib_powf(float x, float y) { return ::powf(x, y); }
float lib_expf(float x, float) { return ::expf(x); }
double lib_exp(double x) { return ::exp(x); }
double lib_log2(double x) { return ::log2(x); }

}  // namespace

int main(int argc, char **argv) {
    const bool record = argc > 1 && !std::strcmp(argv[1], "--record");
    const bool compare = library_is_reference();
#if defined(__GLIBC__)
    std::printf("test_math: C library glibc %s; %s\n", gnu_get_libc_version(),
                compare ? "comparing with it value by value" : "hashes only");
#else
    std::printf("test_math: C library not glibc; hashes only\n");
#endif
    auto our_powf = [](float x, float y) { return ostrel_math::powf(x, y); };
    auto our_expf = [](float x, float) { return ostrel_math::expf(x); };
    auto our_exp = [](double x) { return ostrel_math::exp(x); };
    auto our_log2 = [](double x) { return ostrel_math::log2(x); };
    auto pb = [](const visit_f &f) { powf_b_sample(f, kB); };
    auto pb1 = [](const visit_f &f) { powf_b_sample(f, kB1); };
    uint64_t hashes[6];
    long differ[6];
    if (record) {
        hashes[0] = run("powf", pb, lib_powf, lib_powf, false, &differ[0]);
        hashes[1] = run("powf", pb1, lib_powf, lib_powf, false, &differ[1]);
        hashes[2] = run("powf", powf_special_sample, lib_powf, lib_powf, false, &differ[2]);
        hashes[3] = run("expf", expf_sample, lib_expf, lib_expf, false, &differ[3]);
        hashes[4] = run("exp", exp_sample, lib_exp, lib_exp, false, &differ[4]);
        hashes[5] = run("log2", log2_sample, lib_log2, lib_log2, false, &differ[5]);
        for (int i = 0; i < 6; i++) std::printf("    {\"%s\", 0x%016llxULL},\n", kGolden[i].name, (unsigned long long)hashes[i]);
        return 0;
    }
    hashes[0] = run("powf", pb, our_powf, lib_powf, compare, &differ[0]);
    hashes[1] = run("powf", pb1, our_powf, lib_powf, compare, &differ[1]);
    hashes[2] = run("powf", powf_special_sample, our_powf, lib_powf, compare, &differ[2]);
    hashes[3] = run("expf", expf_sample, our_expf, lib_expf, compare, &differ[3]);
    hashes[4] = run("exp", exp_sample, our_exp, lib_exp, compare, &differ[4]);
    hashes[5] = run("log2", log2_sample, our_log2, lib_log2, compare, &differ[5]);
    for (int i = 0; i < 6; i++) {
        CHECK(hashes[i] == kGolden[i].hash, "%s: hash %016llx, recorded %016llx", kGolden[i].name,
              (unsigned long long)hashes[i], (unsigned long long)kGolden[i].hash);
        CHECK(differ[i] == 0, "%s: %ld results differ from the library's", kGolden[i].name, differ[i]);
    }

    // Values every C library must give (C99 Annex F), checked directly.
    CHECK(ostrel_math::powf(-8.0f, 1.0f / 3.0f) != ostrel_math::powf(-8.0f, 1.0f / 3.0f));  // NaN
    CHECK(ostrel_math::powf(-2.0f, 3.0f) == -8.0f && ostrel_math::powf(-2.0f, 2.0f) == 4.0f);
    CHECK(fb(ostrel_math::powf(-0.0f, -3.0f)) == fb(-HUGE_VALF) && ostrel_math::powf(0.0f, -0.5f) == HUGE_VALF);
    CHECK(ostrel_math::powf(ff(0x7fc00000u), 0.0f) == 1.0f && ostrel_math::powf(1.0f, ff(0x7fc00000u)) == 1.0f);
    CHECK(ostrel_math::powf(-1.0f, HUGE_VALF) == 1.0f && ostrel_math::powf(0.5f, -HUGE_VALF) == HUGE_VALF);
    CHECK(ostrel_math::powf(10.0f, 39.0f) == HUGE_VALF && fb(ostrel_math::powf(-10.0f, -47.0f)) == fb(-0.0f));
    CHECK(ostrel_math::powf(2.0f, -149.0f) == ff(1) && ostrel_math::powf(0x1p-148f, 0.5f) == 0x1p-74f);
    CHECK(ostrel_math::expf(-HUGE_VALF) == 0.0f && ostrel_math::expf(89.0f) == HUGE_VALF &&
          ostrel_math::expf(-104.0f) == 0.0f && ostrel_math::expf(0.0f) == 1.0f);
    CHECK(ostrel_math::expf(-100.0f) > 0.0f && ostrel_math::expf(-100.0f) < 0x1p-126f);  // subnormal
    CHECK(ostrel_math::exp(-HUGE_VAL) == 0.0 && ostrel_math::exp(710.0) == HUGE_VAL && ostrel_math::exp(-746.0) == 0.0);
    CHECK(ostrel_math::exp(-745.0) == 0x1p-1074 && ostrel_math::exp(0x1p-60) == 1.0 && ostrel_math::exp(0.0) == 1.0);
    CHECK(ostrel_math::log2(0.0) == -HUGE_VAL && ostrel_math::log2(-0.0) == -HUGE_VAL);
    CHECK(ostrel_math::log2(HUGE_VAL) == HUGE_VAL && ostrel_math::log2(-1.0) != ostrel_math::log2(-1.0));
    CHECK(ostrel_math::log2(0x1p-1074) == -1074.0 && ostrel_math::log2(1.0) == 0.0);
    for (int e = -1074; e <= 1023; e++) CHECK(ostrel_math::log2(std::ldexp(1.0, e)) == double(e), "2^%d", e);
    return check_summary("test_math");
}
