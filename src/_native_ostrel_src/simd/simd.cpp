#include "simd/simd.h"

#include "ostrel_kernels.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#endif

namespace ostrel_simd {

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
namespace {

// The extended state the OS saves on a thread switch (XCR0).
uint64_t saved_state() {
    uint32_t lo, hi;
    __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t{hi} << 32) | lo;
}

}  // namespace
#endif

// Asked of the processor itself (cpuid) rather than of the compiler's CPU
// model, which some toolchains leave unset (Zig's runtime, in the wheels).
// A level counts only when the OS also saves its registers.
level detected() {
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return level::portable;
    const bool fma = c & (1u << 12), osxsave = c & (1u << 27), avx = c & (1u << 28);
    if (!fma || !osxsave || !avx) return level::portable;
    const uint64_t xcr0 = saved_state();
    if ((xcr0 & 0x6) != 0x6) return level::portable;  // SSE and AVX state
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return level::portable;
    const bool avx2 = b & (1u << 5), avx512f = b & (1u << 16);
    if (!avx2) return level::portable;
    // Opmask and both halves of the upper ZMM state too.
    if (avx512f && (xcr0 & 0xe6) == 0xe6) return level::avx512;
    return level::avx2;
#else
    return level::portable;
#endif
}

int requested() {
    const char *s = std::getenv("OSTREL_SIMD");
    if (!s || !*s) return static_cast<int>(detected());
    // Matches are exact and case-sensitive, so "AVX2" ends at -1.
    if (!std::strcmp(s, "portable")) return static_cast<int>(level::portable);
    if (!std::strcmp(s, "avx2")) return static_cast<int>(level::avx2);
    if (!std::strcmp(s, "avx512")) return static_cast<int>(level::avx512);
    return -1;
}

level active() {
    const int want = requested();
    const int have = static_cast<int>(detected());
    // No step down to the nearest level: avx512 (2) asked of an avx2 processor (1) gives portable
    // (0).
    if (want < 0 || want > have) return level::portable;
    return static_cast<level>(want);
}

}  // namespace ostrel_simd

extern "C" int trovak_simd_level(void) {
    const int want = ostrel_simd::requested();
    // The same test as in active(), but reported as -1, so a caller can tell a refused request
    // from a real portable one (0).
    if (want < 0 || want > static_cast<int>(ostrel_simd::detected())) return -1;
    return want;
}
