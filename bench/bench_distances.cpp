// Cycles per distance of a leaf's brute force: every point of a leaf of m
// random rows against the points after it, from rows (eight lanes transposed
// per query), from the leaf packed column by column (packing included), and
// from the packed leaf four points at a time as the search does it, in eight
// lanes and, where the CPU has AVX-512, in sixteen.
//
// The best of many repeats, timed with the processor's time-stamp counter: on
// a shared machine the minimum is the run nobody interrupted. Build and run
// from the repository root:
//   g++ -std=c++17 -O3 -ffp-contract=off -Isrc/_native_ostrel_src bench/bench_distances.cpp src/_native_ostrel_src/simd/simd.cpp -o /tmp/bd
//   /tmp/bd [d m ...]        (default: 50 78 784 78)
#include <x86intrin.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "knn/knn_distances.h"
#include "simd/simd.h"

namespace {

constexpr int kPool = 20000, kRepeats = 300, kChunk = 64;

struct Timing {
    double rows, packed, four, four16;
};

Timing leaf_cycles(int d, int m) {
    using namespace ostrel_knn;
    const bool avx2 = ostrel_simd::active() >= ostrel_simd::level::avx2;
    std::vector<float> X((size_t)kPool * d), P((size_t)m * d), out(4 * (size_t)m + kChunk);
    for (size_t i = 0; i < X.size(); i++) X[i] = (float)((i * 2654435761u) % 1000) / 100.0f;
    std::vector<int32_t> rows(m);
    const bool avx512 = ostrel_simd::active() == ostrel_simd::level::avx512;
    uint64_t best_rows = UINT64_MAX, best_packed = UINT64_MAX, best_four[2] = {UINT64_MAX, UINT64_MAX};
    for (int r = 0; r < kRepeats; r++) {
        for (int i = 0; i < m; i++) rows[i] = (int32_t)(((uint64_t)(r * m + i) * 7919u) % kPool);
        const uint64_t t0 = __rdtsc();
        for (int a = 0; a < m; a++)
            for (int b0 = a + 1, c; b0 < m; b0 += c) {
                c = m - b0 < kChunk ? m - b0 : kChunk;
                sqd_batch(avx2, row_of(X.data(), rows[a], d), X.data(), d, rows.data() + b0, c,
                          out.data());
            }
        const uint64_t t1 = __rdtsc();
        pack_columns(avx2, X.data(), d, rows.data(), m, P.data());
        for (int a = 0; a < m; a++)
            for (int b0 = a + 1, c; b0 < m; b0 += c) {
                c = m - b0 < kChunk ? m - b0 : kChunk;
                sqd_packed(avx2, row_of(X.data(), rows[a], d), P.data(), m, d, b0, c, out.data());
            }
        const uint64_t t2 = __rdtsc();
        if (t1 - t0 < best_rows) best_rows = t1 - t0;
        if (t2 - t1 < best_packed) best_packed = t2 - t1;
        for (int wide = 0; wide < (avx512 ? 2 : 1); wide++) {
            const uint64_t t3 = __rdtsc();
            pack_columns(avx2, X.data(), d, rows.data(), m, P.data());
            for (int a = 0; a < m - 1; a += 4) {
                const int nq = m - 1 - a < 4 ? m - 1 - a : 4;
                const float *q[4];
                for (int r = 0; r < nq; r++) q[r] = row_of(X.data(), rows[a + r], d);
                if (nq == 4)
                    sqd_packed_multi<4>(avx2, wide == 1, q, P.data(), m, d, a + 1, m - a - 1,
                                        out.data(), m);
                else
                    for (int r = 0; r < nq; r++)
                        sqd_packed(avx2, q[r], P.data(), m, d, a + r + 1, m - a - r - 1, out.data());
            }
            const uint64_t t4 = __rdtsc();
            if (t4 - t3 < best_four[wide]) best_four[wide] = t4 - t3;
        }
    }
    const double pairs = m * (m - 1) / 2.0;
    return {best_rows / pairs, best_packed / pairs, best_four[0] / pairs,
            avx512 ? best_four[1] / pairs : 0.0};
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<int> args;
    for (int a = 1; a < argc; a++) args.push_back(std::atoi(argv[a]));
    if (args.size() < 2) args = {50, 78, 784, 78};
    std::printf("AVX2 lanes: %s\n", ostrel_simd::active() >= ostrel_simd::level::avx2 ? "yes" : "no (plain loops)");
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        const int d = args[i], m = args[i + 1];
        const Timing t = leaf_cycles(d, m);
        std::printf("d %d, leaf of %d: rows %.0f cycles per distance (%.2f per 16 coordinates), "
                    "packed %.0f (%.2f), packed four at a time %.0f (%.2f), the same in sixteen "
                    "lanes %.0f (%.2f)\n",
                    d, m, t.rows, t.rows * 16 / d, t.packed, t.packed * 16 / d, t.four,
                    t.four * 16 / d, t.four16, t.four16 * 16 / d);
    }
    return 0;
}
