// The batched distance and projection kernels against the plain loops beside
// them, from rows and from column-packed blocks: the same bits for every
// candidate count, offset, dimension and awkward value. And the branch-free
// median selection against the plain one: the same order of points.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "knn/knn_distances.h"
#include "knn/knn_metric.h"
#include "knn/knn_select.h"
#include "simd/simd.h"

namespace {

// The reference for qselect: randomised quickselect with Lomuto's partition
// as a plain loop, a branch per element (the form the search used before).
template <class Pick>
void qselect_plain(float *pv, int32_t *idx, int n, int target, Pick pick) {
    auto swap_pair = [&](int a, int b) {
        std::swap(pv[a], pv[b]);
        std::swap(idx[a], idx[b]);
    };
    int lo = 0, hi = n - 1;
    while (lo < hi) {
        swap_pair(lo + pick(hi - lo + 1), lo);
        const float pivot = pv[lo];
        int store = lo;
        for (int i = lo + 1; i <= hi; i++) {
            if (pv[i] < pivot) {
                store++;
                swap_pair(store, i);
            }
        }
        swap_pair(lo, store);
        if (store == target) return;
        if (store > target)
            hi = store - 1;
        else
            lo = store + 1;
    }
}

uint64_t state = 12345;
float next_value() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const uint32_t r = (uint32_t)(state >> 33);
    switch (r % 23) {  // mostly ordinary values, sometimes hostile ones
        case 0: return std::numeric_limits<float>::quiet_NaN();
        case 1: return std::numeric_limits<float>::infinity();
        case 2: return 3e38f;
        case 3: return 1e-40f;  // subnormal
        case 4: return -0.0f;
        default: return (float)(int32_t)(r % 20001 - 10000) / 977.0f;
    }
}

// Equal bits, or NaN on both sides: which NaN payload survives a sum depends on
// the operand order the compiler picks for a commutative add, in either path.
bool same_bits(const float *a, const float *b, int n) {
    for (int i = 0; i < n; i++)
        if (std::memcmp(a + i, b + i, sizeof(float)) != 0 && !(std::isnan(a[i]) && std::isnan(b[i])))
            return false;
    return true;
}

// Both selections on the same values and the same pivot draws: the same
// arrangement of values and indices, and the same number of draws.
int select_failures() {
    int failures = 0;
    const int sizes[] = {1, 2, 3, 5, 17, 64, 100, 257, 1000};
    for (int n : sizes)
        for (int kind = 0; kind < 5; kind++)
            for (int target : {0, n / 2, n - 1}) {
                std::vector<float> v(n);
                for (int i = 0; i < n; i++) {
                    switch (kind) {
                        case 0: v[i] = next_value(); break;                    // with NaN and infinities
                        case 1: v[i] = (float)((i * 7919 + n) % 5); break;      // many ties
                        case 2: v[i] = (float)i; break;                          // ascending
                        case 3: v[i] = (float)(n - i); break;                    // descending
                        default: v[i] = 1.0f; break;                             // all equal
                    }
                }
                std::vector<float> a = v, b = v, tv(n);
                std::vector<int32_t> ia(n), ib(n), tx(n);
                for (int i = 0; i < n; i++) ia[i] = ib[i] = i;
                uint64_t sa = 99, sb = 99;
                int draws_a = 0, draws_b = 0;
                auto draw = [](uint64_t *s, int *count, int m) {
                    ++*count;
                    *s = *s * 6364136223846793005ULL + 1442695040888963407ULL;
                    return (int)((*s >> 33) % (uint64_t)m);
                };
                qselect_plain(a.data(), ia.data(), n, target,
                              [&](int m) { return draw(&sa, &draws_a, m); });
                ostrel_knn::qselect(b.data(), ib.data(), n, target,
                                    [&](int m) { return draw(&sb, &draws_b, m); }, tv.data(), tx.data());
                if (std::memcmp(a.data(), b.data(), n * sizeof(float)) != 0 || ia != ib ||
                    draws_a != draws_b) {
                    std::fprintf(stderr, "FAIL select: n %d, values %d, target %d\n", n, kind, target);
                    failures++;
                }
            }
    return failures;
}

}  // namespace

int main() {
    using namespace ostrel_knn;
    const bool avx2 = ostrel_simd::detected() >= ostrel_simd::level::avx2;
    const bool avx512 = ostrel_simd::detected() == ostrel_simd::level::avx512;
    if (!avx2) std::puts("test_knn_distances: no AVX2 on this CPU, only the plain path exists");
    int failures = select_failures();
    const int dims[] = {1, 7, 8, 9, 15, 16, 17, 31, 50, 64, 100, 784};
    for (int d : dims) {
        const int n = 70;
        std::vector<float> X((size_t)n * d), q(d), P((size_t)n * d);
        for (float &v : X) v = next_value();
        for (float &v : q) v = next_value();
        std::vector<int32_t> rows(n);
        for (int i = 0; i < n; i++) rows[i] = (i * 37 + 11) % n;
        pack_columns_plain(X.data(), d, rows.data(), n, P.data());
        // The block packing moves the same bits, whatever the block's size.
        for (int m = 0; m <= n; m += 1 + m / 4) {
            std::vector<float> A((size_t)m * d + 1, -1.0f), B((size_t)m * d + 1, -1.0f);
            pack_columns_plain(X.data(), d, rows.data(), m, A.data());
            pack_columns(avx2, X.data(), d, rows.data(), m, B.data());
            if (std::memcmp(A.data(), B.data(), A.size() * sizeof(float)) != 0) {
                std::fprintf(stderr, "FAIL pack: d %d, m %d\n", d, m);
                failures++;
            }
        }
        for (int count = 0; count <= n; count++) {
            std::vector<float> want(count + 1, -1.0f), got(count + 1, -1.0f);
            sqd_batch_plain(q.data(), X.data(), d, rows.data(), count, want.data());
            sqd_batch(avx2, q.data(), X.data(), d, rows.data(), count, got.data());
            if (!same_bits(want.data(), got.data(), count + 1)) {
                std::fprintf(stderr, "FAIL sqd: d %d, count %d\n", d, count);
                failures++;
            }
            // The same candidates packed, read at offsets across the block.
            for (int j0 = 0; j0 + count <= n; j0 += 1 + count / 3) {
                sqd_batch_plain(q.data(), X.data(), d, rows.data() + j0, count, want.data());
                std::fill(got.begin(), got.end(), -1.0f);
                sqd_packed(avx2, q.data(), P.data(), n, d, j0, count, got.data());
                if (!same_bits(want.data(), got.data(), count + 1)) {
                    std::fprintf(stderr, "FAIL packed sqd: d %d, offset %d, count %d\n", d, j0,
                                 count);
                    failures++;
                }
            }
            // Four queries against the same packed candidates, rows of a strided output.
            for (int j0 = 0; j0 + count <= n && count > 0; j0 += 1 + count / 2) {
                const float *qs[4] = {q.data(), X.data(), X.data() + (size_t)(n / 2) * d,
                                      X.data() + (size_t)(n - 1) * d};
                const int stride = count + 3;
                std::vector<float> many(4 * (size_t)stride, -1.0f), one(count + 1, -1.0f);
                sqd_packed_multi<4>(avx2, false, qs, P.data(), n, d, j0, count, many.data(), stride);
                std::vector<float> wide(many.size(), -1.0f);
                sqd_packed_multi<4>(avx2, avx512, qs, P.data(), n, d, j0, count, wide.data(), stride);
                if (!same_bits(many.data(), wide.data(), (int)many.size())) {
                    std::fprintf(stderr, "FAIL sixteen lanes: d %d, offset %d, count %d\n", d, j0, count);
                    failures++;
                }
                for (int r = 0; r < 4; r++) {
                    sqd_packed_plain(qs[r], P.data(), n, d, j0, count, one.data());
                    if (!same_bits(one.data(), many.data() + (size_t)r * stride, count) ||
                        many[(size_t)r * stride + count] != -1.0f) {
                        std::fprintf(stderr, "FAIL packed sqd of 4 queries: d %d, offset %d, count %d\n",
                                     d, j0, count);
                        failures++;
                    }
                }
            }
            std::fill(got.begin(), got.end(), -1.0f);
            dotp_batch_plain(q.data(), X.data(), d, rows.data(), count, want.data());
            dotp_batch(avx2, q.data(), X.data(), d, rows.data(), count, got.data());
            if (!same_bits(want.data(), got.data(), count + 1)) {
                std::fprintf(stderr, "FAIL dotp: d %d, count %d\n", d, count);
                failures++;
            }
        }
    }
    // The metric search's four candidates side by side against one at a time.
    const int metrics[] = {m_euclidean, m_sqeuclidean, m_manhattan, m_chebyshev, m_minkowski,
                           m_canberra, m_cosine, m_hellinger};
    for (int d : dims) {
        std::vector<float> rows(5 * (size_t)d);
        uint32_t state = 17u + (uint32_t)d;
        for (float &v : rows) {
            state = state * 1664525u + 1013904223u;
            v = (state >> 8) % 4 == 0 ? 0.0f : (float)(state >> 8) / 16777216.0f * 9.0f;  // a quarter zeros
        }
        // Each row's norm (cosine) and sum (hellinger).
        row_stats norm[5], sum[5];
        for (int r = 0; r < 5; r++) {
            double sq = 0.0, s1 = 0.0;
            for (int t = 0; t < d; t++) sq += (double)rows[r * d + t] * rows[r * d + t], s1 += rows[r * d + t];
            norm[r] = row_stats{std::sqrt(sq), 0.0};
            sum[r] = row_stats{s1, 0.0};
        }
        const float *v[4] = {&rows[1 * d], &rows[2 * d], &rows[3 * d], &rows[4 * d]};
        for (int m : metrics)
            for (float p : {2.5f, 3.0f}) {
                const row_stats *own = m == m_hellinger ? sum : norm;
                const row_stats *sv[4] = {&own[1], &own[2], &own[3], &own[4]};
                float four[4], one[4];
                if (!dense_distance4(m, p, rows.data(), v, d, own[0], sv, four)) {
                    std::fprintf(stderr, "FAIL metric %d has no four-candidate form\n", m);
                    failures++;
                    continue;
                }
                for (int c = 0; c < 4; c++) one[c] = dense_distance(m, p, rows.data(), v[c], d, own[0], *sv[c]);
                if (!same_bits(one, four, 4)) {
                    std::fprintf(stderr, "FAIL metric %d, p %g, d %d: four at once differ\n", m, p, d);
                    failures++;
                }
            }
    }
    if (failures) return 1;
    std::puts("test_knn_distances: ok");
    return 0;
}
