/*
 * Combines the processor's features and the OSTREL_SIMD variable into one level number. Both
 * active() and the C entry point compare requested() with detected() as integers, so the enum
 * values must keep rising with capability. Nothing is cached here: each call reads the environment
 * again.
 */
#include "simd/simd.h"

#include "ostrel_kernels.h"

#include <cstdlib>
#include <cstring>

namespace ostrel_simd {

level detected() {
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    // The compiler's CPU model also checks that the OS saves the wide registers.
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2 && __builtin_cpu_supports("avx512f")) return level::avx512;
    if (avx2) return level::avx2;
#endif
    return level::portable;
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
