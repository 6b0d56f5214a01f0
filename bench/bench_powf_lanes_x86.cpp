// Time per eight powers: ostrel_math::powf one value at a time, and powf's
// AVX2 lanes (general and tame exponent, one group of eight and two groups
// side by side) and AVX-512 lanes as the layout inlines them. The inputs are squared distances of a 2-d layout
// (log-uniform from 1e-3 to 1e3) and its exponents b = 0.895 and b - 1, so a
// call here does what an edge sample's call does.
//
// Calls are independent of each other, as in the layout, and a pass over the
// inputs is timed as a whole; the best of many passes is kept, since on a
// shared machine the minimum is the pass nobody interrupted. Every lane is
// checked against the scalar function first. Build and run from the
// repository root:
//   g++ -std=c++17 -O3 -ffp-contract=off -Isrc/_native_ostrel_src bench/bench_powf_lanes_x86.cpp
//       src/_native_ostrel_src/math/*.cpp src/_native_ostrel_src/simd/simd.cpp -o /tmp/bpl
//   /tmp/bpl
// (one command: the first two lines joined).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "math/exact_powf.h"
#include "math/ostrel_math.h"
#include "math/powf_lanes_x86.h"
#include "simd/simd.h"

namespace {

using trovak_powf::lanes_detail::powf8_avx2;
using trovak_powf::lanes_detail::powf8_avx512;
using trovak_powf::lanes_detail::powf8xn_avx2;

constexpr int kInputs = 1 << 12, kPasses = 400;

enum class way { scalar, avx2, avx2_tame, avx2_pairs, avx512 };

// One pass: out[i] = powf(x[i], y) for every input, eight at a time.
__attribute__((target("avx512f,avx2,fma"), noinline)) void pass(way w, const trovak_powf::tables &t,
                                                                const float *x, float y, float *out) {
    if (w == way::scalar) {
        for (int i = 0; i < kInputs; i++) out[i] = ostrel_math::powf(x[i], y);
        return;
    }
    const __m256 yv = _mm256_set1_ps(y);
    if (w == way::avx2_pairs) {
        for (int i = 0; i < kInputs; i += 16) {
            const __m256 xv[2] = {_mm256_loadu_ps(x + i), _mm256_loadu_ps(x + i + 8)};
            __m256 r[2];
            if (trovak_powf::tame_exponent(y))
                powf8xn_avx2<2, true>(t, xv, yv, r);
            else
                powf8xn_avx2<2, false>(t, xv, yv, r);
            _mm256_storeu_ps(out + i, r[0]);
            _mm256_storeu_ps(out + i + 8, r[1]);
        }
        return;
    }
    for (int i = 0; i < kInputs; i += 8) {
        const __m256 xv = _mm256_loadu_ps(x + i);
        const __m256 r = w == way::avx2        ? powf8_avx2<false>(t, xv, yv)
                         : w == way::avx2_tame ? powf8_avx2<true>(t, xv, yv)
                                               : powf8_avx512(t, xv, yv);
        _mm256_storeu_ps(out + i, r);
    }
}

// Nanoseconds per eight powers, the best pass.
double best_ns(way w, const trovak_powf::tables &t, const float *x, float y, float *out) {
    double best = 1e30;
    for (int p = 0; p < kPasses; p++) {
        const auto t0 = std::chrono::steady_clock::now();
        pass(w, t, x, y, out);
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        if (ns < best) best = ns;
    }
    return best / (kInputs / 8);
}

}  // namespace

int main() {
    const trovak_powf::evaluator *e = trovak_powf::lanes_for(trovak_powf::lanes::avx2);
    if (!e) {
        std::puts("this processor (or build) has no AVX2 lanes");
        return 0;
    }
    const bool wide = trovak_powf::lanes_for(trovak_powf::lanes::avx512) != nullptr;
    std::vector<float> x(kInputs), ref(kInputs), out(kInputs);
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    for (float &v : x) v = std::pow(10.0f, u(gen));

    std::printf("%-24s %12s %12s\n", "eight powers", "y = b", "y = b - 1");
    const struct {
        const char *name;
        way w;
    } rows[] = {{"powf, value by value", way::scalar},
                {"AVX2 lanes", way::avx2},
                {"AVX2 lanes, tame y", way::avx2_tame},
                {"AVX2, two side by side", way::avx2_pairs},
                {"AVX-512 lanes", way::avx512}};
    for (const auto &row : rows) {
        if (row.w == way::avx512 && !wide) continue;
        double ns[2];
        for (int k = 0; k < 2; k++) {
            const float y = k ? 0.895f - 1.0f : 0.895f;
            for (int i = 0; i < kInputs; i++) ref[i] = ostrel_math::powf(x[i], y);
            pass(row.w, e->t, x.data(), y, out.data());
            if (std::memcmp(out.data(), ref.data(), sizeof(float) * kInputs) != 0) {
                std::printf("%s: not powf's bits\n", row.name);
                return 1;
            }
            ns[k] = best_ns(row.w, e->t, x.data(), y, out.data());
        }
        std::printf("%-24s %9.2f ns %9.2f ns\n", row.name, ns[0], ns[1]);
    }
    return 0;
}
