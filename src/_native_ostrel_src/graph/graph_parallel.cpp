#include "graph/graph_parallel.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "graph/umap_graph_rows.h"
#include "layout/huge_pages.h"
#include "threads/task_runner.h"

namespace ostrel_graph {

namespace {

using namespace ostrel_graph_rows;
using ostrel_threads::run_tasks;
using ostrel_threads::share;

// Runs f(block, begin, end, slot) for every block of `blocks` contiguous
// shares of `rows` rows, on the task runner.
template <class F>
void for_blocks(int rows, int blocks, int n_threads, F &&f) {
    run_tasks(blocks, n_threads, [&](int t, int slot) {
        int b, e;
        share(rows, blocks, t, &b, &e);
        f(t, b, e, slot);
    });
}

// Blocks of rows for `threads` threads: the task runner's few per thread,
// or blocks of about block_rows rows when that makes more, so that threads
// slowed by other work on the machine (or rows slow to smooth) leave less
// behind. The results do not depend on the blocks.
constexpr int block_rows = 1024;

int row_tasks(int rows, int threads) {
    const int few = ostrel_threads::row_tasks(rows, threads);
    if (threads <= 1) return few;
    const int fine = rows / block_rows + 1;
    return std::min(rows, std::max(few, fine));
}

// What umap_graph_f32 passes the smoothing besides the table.
constexpr int smooth_n_iter = 64;
constexpr float smooth_bandwidth = 1.0f;

// An entry's slots in the symmetrised COO.
enum : uint8_t { no_edge = 0, forward_only = 1, both_ways = 2 };

// Frees what it holds on every path out.
struct owned {
    static constexpr int capacity = 16;
    void *p[capacity] = {};
    int used = 0;
    owned() = default;
    owned(const owned &) = delete;
    owned &operator=(const owned &) = delete;
    ~owned() {
        for (int i = 0; i < used; i++) free(p[i]);
    }
    template <class T>
    T *get(int64_t count) {
        const size_t n = count > 0 ? static_cast<size_t>(count) : 1;
        if (n > SIZE_MAX / sizeof(T)) return nullptr;
        if (used == capacity) return nullptr;
        void *q = malloc(n * sizeof(T));
        // The scratch is written once at random and read again: on 2 MiB
        // pages its first touch costs a fraction of the faults.
        trovak_layout::advise_huge_pages(q, n * sizeof(T));
        if (q) p[used++] = q;
        return static_cast<T *>(q);
    }
    void release(void *q) {
        for (int i = 0; i < used; i++)
            if (p[i] == q) {
                free(q);
                p[i] = p[--used];
                return;
            }
    }
};

// rho and sigma of every row, the rows in blocks and the mean of all
// distances (one sequential sum) as one more task beside them. A row whose
// rho is not positive keeps its unfloored sigma: floor_by_mean follows.
void smooth_all(int n, int k, const float *dist, float local_connectivity, int n_threads, float *sigmas,
                float *rhos, float *mean) {
    const smooth_params p = smooth_setup(static_cast<float>(k), smooth_n_iter, local_connectivity,
                                         smooth_bandwidth);
    const int blocks = row_tasks(n, n_threads);
    run_tasks(blocks + 1, n_threads, [&](int t, int) {
        if (t == 0) {
            *mean = mean_all(static_cast<int64_t>(n) * k, dist);
            return;
        }
        int b, e;
        share(n, blocks, t - 1, &b, &e);
        for (int i = b; i < e; i++)
            smooth_row(dist + static_cast<int64_t>(i) * k, k, p, rhos + i, sigmas + i);
    });
}

// Directed strengths of rows [b, e): membership_value's, 0 for entries at or
// beyond cut (as for a placeholder index -1).
void strengths(int b, int e, int k, const int32_t *idx, const float *dist, const float *sigmas,
               const float *rhos, float mean, int bipartite, float cut, float *vals) {
    for (int i = b; i < e; i++) {
        const float rho = rhos[i];
        const float sigma = rho > 0.0f ? sigmas[i] : floor_by_mean(sigmas[i], mean);
        const int64_t base = static_cast<int64_t>(i) * k;
        for (int j = 0; j < k; j++) {
            const int32_t col = idx[base + j];
            const float d = dist[base + j];
            vals[base + j] = col == -1 || d >= cut ? 0.0f : membership_value(col, i, d, sigma, rho, bipartite);
        }
    }
}

// First positive strength of src -> dst in row src; 0 when none.
inline float reverse_value(int k, const int32_t *idx, const float *vals, int src, int dst) {
    const int64_t base = static_cast<int64_t>(src) * k;
    for (int j = 0; j < k; j++)
        if (idx[base + j] == dst && vals[base + j] > 0.0f) return vals[base + j];
    return 0.0f;
}

inline uint64_t entry_key(int32_t col, float val) {
    uint32_t bits;
    memcpy(&bits, &val, 4);
    return (static_cast<uint64_t>(static_cast<uint32_t>(col)) << 32) | bits;
}

inline int32_t key_col(uint64_t key) { return static_cast<int32_t>(key >> 32); }

inline float key_val(uint64_t key) {
    const uint32_t bits = static_cast<uint32_t>(key);
    float v;
    memcpy(&v, &bits, 4);
    return v;
}

// SciPy's sparsetools sort a CSR row as pairs by column alone with
// std::sort, which does not keep equal columns in order, and then add each
// run of equal columns in the order it left them, in float. A row with
// repeated columns is summed here the same way (the same algorithm of
// libstdc++'s std::sort on the same sequence; the permutation depends on the
// comparisons alone); any other row's result does not depend on the order.
struct column_value {
    int32_t first;
    float second;
};

inline bool column_less(const column_value &x, const column_value &y) { return x.first < y.first; }

struct graph_work {
    int n, k;
    const int32_t *idx;
    const float *sym;
    const uint8_t *kind;
};

// Row r's entries in the order of its non-zero slots in the symmetrised COO:
// the one-way edges of rows c < r that point to r (row c's slots come
// first; within a row, by column j), then r's own edges, then those of rows
// c > r. `sorted` holds the row's `count` entries ordered by column.
// Returns the entries written.
int64_t coo_row(const graph_work &w, int r, const uint64_t *sorted, int64_t count, column_value *out) {
    int64_t m = 0;
    const auto from_row = [&](int32_t c) {
        const int64_t base = static_cast<int64_t>(c) * w.k;
        for (int j = 0; j < w.k; j++)
            if (w.kind[base + j] == both_ways && w.idx[base + j] == r) out[m++] = {c, w.sym[base + j]};
    };
    int64_t t = 0;
    for (; t < count && key_col(sorted[t]) < r; t++)
        if (t == 0 || key_col(sorted[t]) != key_col(sorted[t - 1])) from_row(key_col(sorted[t]));
    const int64_t base = static_cast<int64_t>(r) * w.k;
    for (int j = 0; j < w.k; j++)
        if (w.kind[base + j] != no_edge) out[m++] = {w.idx[base + j], w.sym[base + j]};
    for (; t < count; t++)
        if (t == 0 || key_col(sorted[t]) != key_col(sorted[t - 1])) from_row(key_col(sorted[t]));
    return m;
}

}  // namespace

int64_t fuzzy_graph_csr(int n, int k, const int32_t *idx, const float *dist, float local_connectivity,
                        float set_op_mix_ratio, float cut, int n_threads, int64_t *indptr, int32_t *indices,
                        float *data, int64_t capacity) {
    if (n <= 0 || k <= 0 || !idx || !dist || !indptr || !indices || !data) return refused;
    const int64_t flat = static_cast<int64_t>(n) * k;
    if (capacity < 2 * flat) return refused;
    owned mem;
    float *sigmas = mem.get<float>(n), *rhos = mem.get<float>(n), *vals = mem.get<float>(flat);
    float *sym = mem.get<float>(flat);
    uint8_t *kind = mem.get<uint8_t>(flat);
    int32_t *own = mem.get<int32_t>(n);
    int64_t *counts = mem.get<int64_t>(n);  // incoming one-way edges, then a cursor, then the distinct columns
    int64_t *start = mem.get<int64_t>(static_cast<int64_t>(n) + 1);
    if (!sigmas || !rhos || !vals || !sym || !kind || !own || !counts || !start) return no_memory;

    float mean = 0.0f;
    smooth_all(n, k, dist, local_connectivity, n_threads, sigmas, rhos, &mean);
    const int blocks = row_tasks(n, n_threads);
    for_blocks(n, blocks, n_threads, [&](int, int b, int e, int) {
        strengths(b, e, k, idx, dist, sigmas, rhos, mean, 0, cut, vals);
        for (int i = b; i < e; i++) counts[i] = 0;
    });

    // Each entry's combined strength and its slots: out0 (i, col) when the
    // strength is positive, and the mirror out1 (col, i) when the reverse
    // edge has none. The mirrors are counted in their own rows.
    for_blocks(n, blocks, n_threads, [&](int, int b, int e, int) {
        for (int i = b; i < e; i++) {
            const int64_t base = static_cast<int64_t>(i) * k;
            int32_t forward = 0;
            for (int j = 0; j < k; j++) {
                const int64_t off = base + j;
                const int32_t col = idx[off];
                const float a = vals[off];
                kind[off] = no_edge;
                if (a <= 0.0f || col < 0 || col >= n || col == i) continue;
                const float b_val = reverse_value(k, idx, vals, col, i);
                const float s = combined_value(a, b_val, set_op_mix_ratio);
                if (s <= 0.0f) continue;
                sym[off] = s;
                forward++;
                if (!(b_val > 0.0f)) {
                    kind[off] = both_ways;
                    __atomic_fetch_add(counts + col, 1, __ATOMIC_RELAXED);
                } else {
                    kind[off] = forward_only;
                }
            }
            own[i] = forward;
        }
    });
    mem.release(vals);
    vals = nullptr;

    start[0] = 0;
    for (int r = 0; r < n; r++) start[r + 1] = start[r] + own[r] + counts[r];
    const int64_t total = start[n];
    uint64_t *seg = mem.get<uint64_t>(total);
    if (!seg) return no_memory;

    // Each row's entries into its segment: its own first, in column order j,
    // then the mirrors pointing to it, in whatever order they come.
    for (int r = 0; r < n; r++) counts[r] = start[r] + own[r];
    for_blocks(n, blocks, n_threads, [&](int, int b, int e, int) {
        for (int i = b; i < e; i++) {
            const int64_t base = static_cast<int64_t>(i) * k;
            int64_t pos = start[i];
            for (int j = 0; j < k; j++) {
                const int64_t off = base + j;
                if (kind[off] == no_edge) continue;
                seg[pos++] = entry_key(idx[off], sym[off]);
                if (kind[off] == both_ways)
                    seg[__atomic_fetch_add(counts + idx[off], 1, __ATOMIC_RELAXED)] = entry_key(i, sym[off]);
            }
        }
    });

    // SciPy sorts the rows only when one of them is out of order in the COO
    // (which decides how runs of a repeated column are added), so that is
    // found first: row r's COO order is the mirrors from rows below r
    // (ascending), its own entries (in j order), the mirrors from rows above.
    int unsorted = 0, repeated = 0;
    for_blocks(n, blocks, n_threads, [&](int, int b, int e, int) {
        for (int r = b; r < e; r++) {
            uint64_t *row = seg + start[r];
            const int64_t len = start[r + 1] - start[r];
            const int32_t forward = own[r];
            bool in_order = true;
            int32_t own_min = INT32_MAX, own_max = -1, below_max = -1, above_min = INT32_MAX;
            for (int32_t q = 0; q < forward; q++) {
                const int32_t c = key_col(row[q]);
                if (q > 0 && c < key_col(row[q - 1])) in_order = false;
                own_min = std::min(own_min, c);
                own_max = std::max(own_max, c);
            }
            for (int64_t q = forward; q < len; q++) {
                const int32_t c = key_col(row[q]);
                if (c < r)
                    below_max = std::max(below_max, c);
                else
                    above_min = std::min(above_min, c);
            }
            if (forward > 0 && (below_max > own_min || own_max > above_min)) in_order = false;
            if (!in_order) __atomic_store_n(&unsorted, 1, __ATOMIC_RELAXED);
            std::sort(row, row + len);
            int64_t distinct = len > 0 ? 1 : 0;
            for (int64_t q = 1; q < len; q++) distinct += key_col(row[q]) != key_col(row[q - 1]);
            if (distinct < len) __atomic_store_n(&repeated, 1, __ATOMIC_RELAXED);
            counts[r] = distinct;
        }
    });

    indptr[0] = 0;
    for (int r = 0; r < n; r++) indptr[r + 1] = indptr[r] + counts[r];
    const int64_t nnz = indptr[n];

    // A row of repeated columns needs room for its COO order: one buffer per
    // thread, grown to the longest such row it meets.
    const int slots = ostrel_threads::task_slots(blocks, n_threads);
    column_value **buffers = repeated ? mem.get<column_value *>(slots) : nullptr;
    int64_t *sizes = repeated ? mem.get<int64_t>(slots) : nullptr;
    if (repeated && (!buffers || !sizes)) return no_memory;
    for (int s = 0; repeated && s < slots; s++) buffers[s] = nullptr, sizes[s] = 0;
    int failed = 0;
    const graph_work w{n, k, idx, sym, kind};
    for_blocks(n, blocks, n_threads, [&](int, int b, int e, int slot) {
        for (int r = b; r < e; r++) {
            const uint64_t *row = seg + start[r];
            const int64_t len = start[r + 1] - start[r];
            int32_t *cols = indices + indptr[r];
            float *vs = data + indptr[r];
            if (counts[r] == len) {
                for (int64_t q = 0; q < len; q++) cols[q] = key_col(row[q]), vs[q] = key_val(row[q]);
                continue;
            }
            if (sizes[slot] < len) {
                void *grown = realloc(buffers[slot], static_cast<size_t>(len) * sizeof(column_value));
                if (!grown) {
                    __atomic_store_n(&failed, 1, __ATOMIC_RELAXED);
                    return;
                }
                buffers[slot] = static_cast<column_value *>(grown);
                sizes[slot] = len;
            }
            column_value *coo = buffers[slot];
            const int64_t m = coo_row(w, r, row, len, coo);
            if (unsorted) std::sort(coo, coo + m, column_less);
            int64_t out = 0;
            for (int64_t q = 0; q < m;) {
                const int32_t c = coo[q].first;
                float x = coo[q].second;
                for (q++; q < m && coo[q].first == c; q++) x += coo[q].second;
                cols[out] = c;
                vs[out] = x;
                out++;
            }
        }
    });
    for (int s = 0; repeated && s < slots; s++) free(buffers[s]);
    if (failed) return no_memory;
    return nnz;
}

int64_t query_strengths(int m, int k, const int32_t *idx, const float *dist, float local_connectivity,
                        float cut, int n_threads, float *vals) {
    if (m <= 0 || k <= 0 || !idx || !dist || !vals) return refused;
    owned mem;
    float *sigmas = mem.get<float>(m), *rhos = mem.get<float>(m);
    if (!sigmas || !rhos) return no_memory;
    float mean = 0.0f;
    smooth_all(m, k, dist, local_connectivity, n_threads, sigmas, rhos, &mean);
    const int blocks = row_tasks(m, n_threads);
    for_blocks(m, blocks, n_threads, [&](int, int b, int e, int) {
        strengths(b, e, k, idx, dist, sigmas, rhos, mean, 1, cut, vals);
    });
    return 0;
}

int64_t epochs_per_sample(int n_rows, int64_t nnz, const int64_t *indptr, const int32_t *indices,
                          const void *data, int data_is_double, int n_epochs, int n_threads, int32_t *head,
                          int32_t *tail, float *eps) {
    if (n_rows <= 0 || nnz < 0 || n_epochs < 1 || !indptr || !indices || !data || !head || !tail || !eps)
        return refused;
    if (indptr[0] != 0 || indptr[n_rows] != nnz) return refused;
    for (int r = 0; r < n_rows; r++)
        if (indptr[r + 1] < indptr[r]) return refused;
    const float *f32 = static_cast<const float *>(data);
    const double *f64 = static_cast<const double *>(data);
    const auto weight = [&](int64_t q) { return data_is_double ? f64[q] : static_cast<double>(f32[q]); };

    // Blocks of entries for the largest weight, blocks of rows for the edges;
    // each block's edges go after those of the blocks before it.
    const int blocks = row_tasks(n_rows, n_threads);
    owned mem;
    double *block_max = mem.get<double>(blocks);
    int64_t *kept = mem.get<int64_t>(static_cast<int64_t>(blocks) + 1);
    if (!block_max || !kept) return no_memory;
    for_blocks(n_rows, blocks, n_threads, [&](int t, int b, int e, int) {
        double m = -INFINITY;
        bool nan = false;
        for (int64_t q = indptr[b]; q < indptr[e]; q++) {
            const double v = weight(q);
            if (v != v) nan = true;
            if (v > m) m = v;
        }
        block_max[t] = nan ? NAN : m;
    });
    double w_max = -INFINITY;
    for (int t = 0; t < blocks; t++) {
        if (block_max[t] != block_max[t]) return no_positive_weight;
        if (block_max[t] > w_max) w_max = block_max[t];
    }
    if (!(w_max > 0.0)) return no_positive_weight;
    const double threshold = w_max / static_cast<double>(n_epochs);
    for_blocks(n_rows, blocks, n_threads, [&](int t, int b, int e, int) {
        int64_t c = 0;
        for (int64_t q = indptr[b]; q < indptr[e]; q++) c += weight(q) >= threshold;
        kept[t + 1] = c;
    });
    kept[0] = 0;
    for (int t = 0; t < blocks; t++) kept[t + 1] += kept[t];
    for_blocks(n_rows, blocks, n_threads, [&](int t, int b, int e, int) {
        int64_t out = kept[t];
        for (int r = b; r < e; r++)
            for (int64_t q = indptr[r]; q < indptr[r + 1]; q++) {
                const double v = weight(q);
                if (!(v >= threshold)) continue;
                head[out] = r;
                tail[out] = indices[q];
                eps[out] = static_cast<float>(w_max / v);
                out++;
            }
    });
    return kept[blocks];
}

int64_t weighted_positions(int m, int k, int dim, const int32_t *idx, const float *vals, const float *embedding,
                           int n_ref, int n_threads, float *out) {
    if (m <= 0 || k <= 0 || dim <= 0 || n_ref <= 0 || !idx || !vals || !embedding || !out) return refused;
    const int64_t flat = static_cast<int64_t>(m) * k;
    for (int64_t q = 0; q < flat; q++)
        if (idx[q] < 0 || idx[q] >= n_ref) return refused;
    owned mem;
    const int blocks = row_tasks(m, n_threads);
    const int slots = ostrel_threads::task_slots(blocks, n_threads);
    double *acc = mem.get<double>(static_cast<int64_t>(slots) * dim);
    if (!acc) return no_memory;
    for_blocks(m, blocks, n_threads, [&](int, int b, int e, int slot) {
        double *sum = acc + static_cast<int64_t>(slot) * dim;
        for (int i = b; i < e; i++) {
            for (int c = 0; c < dim; c++) sum[c] = 0.0;
            double total = 0.0;
            for (int j = 0; j < k; j++) {
                const int64_t off = static_cast<int64_t>(i) * k + j;
                const double wj = static_cast<double>(vals[off]);
                const float *y = embedding + static_cast<int64_t>(idx[off]) * dim;
                for (int c = 0; c < dim; c++) sum[c] += wj * static_cast<double>(y[c]);
                total += wj;
            }
            if (total == 0.0) total = 1.0;
            for (int c = 0; c < dim; c++) out[static_cast<int64_t>(i) * dim + c] = static_cast<float>(sum[c] / total);
        }
    });
    return 0;
}

}  // namespace ostrel_graph
