// Pieces both neighbour searches share: the bounded neighbour heap and its
// insertion hpush, the random stream sm64, and an owner for malloc'd arrays.
#ifndef OSTREL_KNN_HEAP_H
#define OSTREL_KNN_HEAP_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "knn/knn_distances.h"
#include "threads/task_runner.h"

namespace ostrel_knn {

constexpr float kEmptyDist = 1e30f;       // distance of a slot without a neighbour
constexpr uint64_t kSeedStep = 40503;     // forest worker e uses seed ^ (kSeedStep * (e + 1))
constexpr double kStopFraction = 2e-4;    // descent stops below this many insertions per slot

// Owner of one malloc'd array; free() on every path.
template <class T>
struct Scratch {
    T *p = nullptr;
    Scratch() = default;
    explicit Scratch(size_t count) : p(static_cast<T *>(std::malloc(count * sizeof(T)))) {}
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch() { std::free(p); }
    T *get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// sm64: SplitMix64, one 64-bit draw per call.
inline uint64_t sm64(uint64_t *s) {
    uint64_t z = (*s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

inline int draw_mod(uint64_t *rng, int m) { return (int)(sm64(rng) % (uint64_t)m); }

// Whether index c is among a row's k slots. No early exit: a few vector
// compares are cheaper than a branch per slot (SSE2, every x86-64 processor).
inline bool row_holds(const int32_t *hi, int k, int32_t c) {
#ifdef OSTREL_HAVE_AVX2_PATH
    if (k >= 4) return row_holds_sse2(hi, k, c);
#endif
    int found = 0;
    for (int j = 0; j < k; j++) found |= hi[j] == c;
    return found != 0;
}

// hpush: offers candidate c at distance dc to one row's max-heap (hd, hi, hf
// point at the row's first slot). Returns 1 when c was inserted. Rows without
// flags (Flags false, hf unused) are the forest workers' private heaps, whose
// flags nobody reads.
template <bool Flags = true>
inline int hpush(float *hd, int32_t *hi, uint8_t *hf, int k, int32_t c, float dc) {
    if (dc >= hd[0]) return 0;  // ordered: a NaN on either side is not rejected here
    if (row_holds(hi, k, c)) return 0;
    // Sift down: the larger child moves up into the hole until the new entry
    // fits, which is written once (the same slots as swapping it down).
    int s = 0;
    for (;;) {
        const int l = 2 * s + 1, r = 2 * s + 2;
        int m = s;
        float mv = dc;
        if (l < k && hd[l] > mv) m = l, mv = hd[l];
        if (r < k && hd[r] > mv) m = r;
        if (m == s) break;
        hd[s] = hd[m];
        hi[s] = hi[m];
        if (Flags) hf[s] = hf[m];
        s = m;
    }
    hd[s] = dc;
    hi[s] = c;
    if (Flags) hf[s] = 1;
    return 1;
}

inline void init_rows(float *hd, int32_t *hi, uint8_t *hf, size_t slots) {
    for (size_t s = 0; s < slots; s++) {
        hd[s] = kEmptyDist;
        hi[s] = -1;
        hf[s] = 1;
    }
}

// The set-up of one descent iteration in tasks: task t copies its share of
// the rows into the snapshot (sh, sf) and builds the reverse lists (revn,
// rcn: up to k of the points that list a point as a new neighbour, the
// lowest-numbered first) of its share of the points, scanning every row in
// order for them, so each list is what one thread would build. The live
// flags are left for each row's own descent work to clear.
struct snapplan {
    int n, k, tasks;
    const int32_t *hi;
    const uint8_t *hf;
    int32_t *sh;
    uint8_t *sf;
    int32_t *revn;
    int *rcn;
};

constexpr int kSnapRows = 256;  // fewest points whose reverse lists one task builds

// A task per thread, each scanning every row; at least kSnapRows points a task.
inline int snapshot_tasks(int n, int threads) {
    const int most = n / kSnapRows > 1 ? n / kSnapRows : 1;
    return threads < most ? threads : most;
}

inline void snapshot_task(const snapplan &w, int task) {
    const int n = w.n, k = w.k;
    int i0, i1;
    ostrel_threads::share(n, w.tasks, task, &i0, &i1);
    const size_t o0 = (size_t)i0 * (size_t)k, slots = (size_t)(i1 - i0) * (size_t)k;
    std::memcpy(w.sh + o0, w.hi + o0, slots * sizeof(int32_t));
    std::memcpy(w.sf + o0, w.hf + o0, slots);
    std::memset(w.rcn + i0, 0, (size_t)(i1 - i0) * sizeof(int));
    // Slots 64 at a time: a mask of the new entries that name this task's
    // points (one unsigned compare each; an empty slot's -1 is out of range),
    // then those few in order.
    const size_t all = (size_t)n * (size_t)k;
    const uint32_t span = (uint32_t)(i1 - i0);
    for (size_t s0 = 0; s0 < all; s0 += 64) {
        const int count = all - s0 < 64 ? (int)(all - s0) : 64;
        const uint8_t *f = w.hf + s0;
        const int32_t *h = w.hi + s0;
        uint64_t bits = 0;
        for (int j = 0; j < count; j++) bits |= (uint64_t)((f[j] != 0) & ((uint32_t)(h[j] - i0) < span)) << j;
        for (; bits; bits &= bits - 1) {
            const size_t s = s0 + (size_t)__builtin_ctzll(bits);
            const int32_t v = w.hi[s];
            if (w.rcn[v] < k) w.revn[(size_t)v * (size_t)k + w.rcn[v]++] = (int32_t)(s / (size_t)k);
        }
    }
}

}  // namespace ostrel_knn

#endif
