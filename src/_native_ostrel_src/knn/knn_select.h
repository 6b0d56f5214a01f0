// Median selection of a tree split: randomised quickselect with Lomuto's
// partition, which fixes where every point of a node ends up (and so the
// tree), in a form whose partition takes no branch per element.
#ifndef OSTREL_KNN_SELECT_H
#define OSTREL_KNN_SELECT_H

#include <cstdint>
#include <utility>

namespace ostrel_knn {

// Puts the value of rank `target` at position `target` of pv[0, n), keeping
// each index with its projection; pick(m) draws the pivot's offset in [0, m).
// Lomuto's pass keeps the points below the pivot in their order at the front;
// the others sit behind them as a queue: one at or above the pivot joins its back, and one below moves the
// front of the queue to its back. So the points below are written in place,
// and the queue runs on a tape (tv, tx: n slots) whose live part is [head,
// tail): every step does the same loads and stores, selected by the compare,
// where the plain pass mispredicts about every other element.
template <class Pick>
void qselect(float *pv, int32_t *idx, int n, int target, Pick pick, float *tv, int32_t *tx) {
    int lo = 0, hi = n - 1;
    while (lo < hi) {
        const int p = lo + pick(hi - lo + 1);
        std::swap(pv[p], pv[lo]);
        std::swap(idx[p], idx[lo]);
        const float pivot = pv[lo];
        int store = lo, head = 0, tail = 0;
        tv[0] = 0.0f;  // read, unused, while the queue is still empty
        tx[0] = 0;
        for (int i = lo + 1; i <= hi; i++) {
            const float v = pv[i];
            const int32_t x = idx[i];
            const bool below = v < pivot;
            const bool queued = tail > head;
            // The slot at tail is free: written every step, kept when tail moves.
            const float qv = tv[head];
            const int32_t qx = tx[head];
            tv[tail] = below ? qv : v;
            tx[tail] = below ? qx : x;
            tail += !below || queued;
            head += below && queued;
            // Positions store + 1 to i are read already.
            pv[store + 1] = v;
            idx[store + 1] = x;
            store += below;
        }
        for (int j = head; j < tail; j++) {
            pv[store + 1 + j - head] = tv[j];
            idx[store + 1 + j - head] = tx[j];
        }
        std::swap(pv[lo], pv[store]);
        std::swap(idx[lo], idx[store]);
        if (store == target) return;
        if (store > target)
            hi = store - 1;
        else
            lo = store + 1;
    }
}

}  // namespace ostrel_knn

#endif
