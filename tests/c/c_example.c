/* A plain C caller: the exact neighbours of six points on a line. */
#include <stdint.h>
#include <stdio.h>

#include "ostrel_kernels.h"

int main(void) {
    const float x[6] = {0.0f, 1.0f, 3.0f, 7.0f, 8.0f, 20.0f};
    int32_t idx[6 * 2];
    float dist[6 * 2];
    int rc = trovak_knn_descent_f32(6, 1, 2, x, 1, 1, 10, 42, idx, dist, 0);
    if (rc != 0) return 1;
    /* Rows are max-heaps: slot 0 is the farther neighbour. */
    for (int i = 0; i < 6; i++)
        printf("point %d: nearest %d (d2 %g), then %d (d2 %g)\n", i, idx[i * 2 + 1], dist[i * 2 + 1],
               idx[i * 2], dist[i * 2]);
    /* Point 5 at 20: its neighbours are 4 (d2 144) and 3 (d2 169). */
    return !(idx[10] == 3 && idx[11] == 4 && dist[11] == 144.0f);
}
