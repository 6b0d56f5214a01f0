// Pieces both searches of new rows over a fitted neighbour graph share: the
// candidate min-heap, the k-slot result max-heap, the graph's check and the
// sorted output.
#ifndef OSTREL_KNN_WALK_H
#define OSTREL_KNN_WALK_H

#include <cstddef>
#include <cstdint>

namespace ostrel_knn {
namespace walk {

constexpr float kEmptyDist = 1e30f;  // distance written beside an index -1

// Candidate min-heap on distance, ties to the lower index so the order of
// expansion is fixed.
inline bool cand_less(float da, int32_t ia, float db, int32_t ib) {
    return da < db || (da == db && ia < ib);
}

inline void cand_push(float *cd, int32_t *ci, int *size, float dv, int32_t v) {
    int s = (*size)++;
    while (s > 0) {
        const int p = (s - 1) / 2;
        if (!cand_less(dv, v, cd[p], ci[p])) break;
        cd[s] = cd[p];
        ci[s] = ci[p];
        s = p;
    }
    cd[s] = dv;
    ci[s] = v;
}

inline void cand_pop(float *cd, int32_t *ci, int *size) {
    const int n = --(*size);
    const float dl = cd[n];
    const int32_t il = ci[n];
    int s = 0;
    for (;;) {
        int c = 2 * s + 1;
        if (c >= n) break;
        if (c + 1 < n && cand_less(cd[c + 1], ci[c + 1], cd[c], ci[c])) c++;
        if (!cand_less(cd[c], ci[c], dl, il)) break;
        cd[s] = cd[c];
        ci[s] = ci[c];
        s = c;
    }
    cd[s] = dl;
    ci[s] = il;
}

// Result max-heap of k slots: the root is the farthest kept row. Visit stamps
// keep a row from being offered twice, so no duplicate test is needed.
// Every slot starts empty, at infinite distance.
inline void result_clear(float *rd, int32_t *ri, int k) {
    for (int j = 0; j < k; j++) {
        rd[j] = INFINITY;
        ri[j] = -1;
    }
}

inline void result_offer(float *rd, int32_t *ri, int k, float dv, int32_t v) {
    if (!(dv < rd[0])) return;
    int s = 0;
    for (;;) {
        int c = 2 * s + 1;
        if (c >= k) break;
        if (c + 1 < k && rd[c + 1] > rd[c]) c++;
        if (!(rd[c] > dv)) break;
        rd[s] = rd[c];
        ri[s] = ri[c];
        s = c;
    }
    rd[s] = dv;
    ri[s] = v;
}

// A graph whose offsets or indices leave the fitted rows would send the
// search outside the caller's buffers.
inline bool graph_ok(int n, const int64_t *indptr, const int32_t *indices) {
    if (indptr[0] != 0) return false;
    for (int i = 0; i < n; i++)
        if (indptr[i + 1] < indptr[i]) return false;
    for (int64_t p = 0; p < indptr[n]; p++)
        if (indices[p] < 0 || indices[p] >= n) return false;
    return true;
}

// The result heap (rd, ri) into a query's output row (oi, od): ascending by
// distance, ties by index; rows never found go last as (-1, kEmptyDist).
inline void write_sorted(const float *rd, const int32_t *ri, int k, int32_t *oi, float *od) {
    for (int j = 0; j < k; j++) {
        oi[j] = ri[j];
        od[j] = ri[j] < 0 ? kEmptyDist : rd[j];
    }
    for (int a = 1; a < k; a++) {
        const int32_t ia = oi[a];
        const float da = od[a];
        int b = a;
        for (; b > 0; b--) {
            const bool before = ia >= 0 && (oi[b - 1] < 0 || da < od[b - 1] ||
                                            (da == od[b - 1] && ia < oi[b - 1]));
            if (!before) break;
            oi[b] = oi[b - 1];
            od[b] = od[b - 1];
        }
        oi[b] = ia;
        od[b] = da;
    }
}

}  // namespace walk
}  // namespace ostrel_knn

#endif
