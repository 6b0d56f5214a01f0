/* Public C interface of the corvane.ostrel kernels.
 *
 * Every function works on caller-owned, C-contiguous, row-major buffers,
 * allocates only private scratch memory and keeps no state between calls
 * (the layout-range functions keep theirs in a caller-owned state block).
 * Usable from C and C++; link against the ostrel_kernels library. */
#ifndef OSTREL_KERNELS_H
#define OSTREL_KERNELS_H

#include <stdint.h>

#if defined(_WIN32)
#define TROVAK_API
#else
#define TROVAK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The instruction-set level the kernels use: 0 portable, 1 AVX2 with FMA,
 * 2 AVX-512F. Every level gives the same bytes; the best the processor has is
 * used unless the environment variable OSTREL_SIMD ("portable", "avx2",
 * "avx512") asks for a lower one. Returns -1 when OSTREL_SIMD names an unknown
 * level or one this processor lacks; the kernels then take the portable path. */
TROVAK_API int trovak_simd_level(void);

/* Approximate k nearest neighbours of every row of X (n_cells x n_dims, float32).
 * Assumes X holds n_cells*n_dims floats and knn_idx/knn_dist hold n_cells*k items,
 * the three not overlapping (workers read rows of X while others write outputs).
 * n_trees < 1 and n_iters < 1 mean 1; leaf_size below k + 1 means k + 1;
 * n_threads <= 0 means the online processor count.
 * Returns 0 on success: each output row is a max-heap of squared distances
 * (farthest first), empty slots hold -1 / 1e30f. Returns -1 for invalid sizes
 * (k < 1, k >= n_cells, ...) and -2 when working memory cannot be had; in both
 * cases the outputs are untouched. */
TROVAK_API int trovak_knn_descent_f32(int n_cells, int n_dims, int k, const float *X,
                                      int n_trees, int n_iters, int leaf_size, uint64_t seed,
                                      int32_t *knn_idx, float *knn_dist, int n_threads);

/* The same search with n_workers logical forest workers run by at most
 * n_threads OS threads: byte for byte the result of trovak_knn_descent_f32
 * with n_threads = n_workers, whatever n_threads is here, so a fixed
 * n_workers gives the same neighbours on every machine. Worker e builds its
 * share of the trees with its own seed into its own heaps (9 * n_cells * k
 * bytes each, held until the merge); n_workers >= n_trees is the same as
 * n_trees, n_workers < 1 means 1; n_threads <= 0 means the online processor
 * count. Threads claim workers one at a time, so a descheduled thread holds
 * up no other. Assumptions and statuses as trovak_knn_descent_f32. */
TROVAK_API int trovak_knn_descent_workers_f32(int n_cells, int n_dims, int k, const float *X,
                                              int n_trees, int n_iters, int leaf_size,
                                              uint64_t seed, int32_t *knn_idx, float *knn_dist,
                                              int n_workers, int n_threads);

/* The same search with a forest whose bytes depend on no thread or worker
 * count: every node of tree t splits on its own stream (from seed and t),
 * and the trees' leaves go into one set of heaps, tree after tree; so every
 * n_threads gives the same neighbours, each phase on all of its threads.
 * Not the bytes of the two searches above. Assumptions, arguments and
 * statuses as trovak_knn_descent_f32. */
TROVAK_API int trovak_knn_descent_trees_f32(int n_cells, int n_dims, int k, const float *X,
                                            int n_trees, int n_iters, int leaf_size, uint64_t seed,
                                            int32_t *knn_idx, float *knn_dist, int n_threads);

/* Approximate k nearest neighbours of every row under another metric than
 * the squared Euclidean distance, on dense rows (indptr null: X holds
 * n_cells*n_dims floats) or CSR rows (X holds the indptr[n_cells] values,
 * indices their column indices, strictly ascending within a row).
 * metric: 0 euclidean, 1 sqeuclidean, 2 manhattan, 3 chebyshev, 4 minkowski
 * (order p >= 1; p 1, 2 and infinity give manhattan's, euclidean's and
 * chebyshev's values), 5 canberra, 6 braycurtis, 7 cosine, 8 correlation,
 * 9 hellinger (entries >= 0), 10 haversine (dense, 2 columns: latitude and
 * longitude in radians), and on the rows' non-zero patterns 11 hamming,
 * 12 jaccard, 13 dice, 14 russellrao, 15 rogerstanimoto, 16 sokalsneath,
 * 17 yule. Meanings as SciPy's; a ratio whose denominator vanishes is 0, a
 * zero row is at cosine, correlation or hellinger distance 1 from a non-zero
 * one and 0 from another zero row.
 * The forest has n_workers logical workers (< 1 means 1, more than n_trees
 * means n_trees), run by at most n_threads threads (<= 0: the online
 * processor count); the result depends on the seed, n_workers, the data and
 * the metric, never on n_threads. n_trees, n_iters, leaf_size as
 * trovak_knn_descent_f32.
 * Assumes the buffers hold what is said above and knn_idx/knn_dist hold
 * n_cells*k items, the outputs overlapping nothing. Non-finite entries are
 * read, not refused (their distances follow IEEE rules).
 * Returns 0 on success: each output row is a max-heap of true distances
 * (farthest first) holding k distinct other rows. Returns -1 for invalid
 * sizes, an unknown metric, p below 1, haversine without exactly 2 dense
 * columns, CSR rows out of order or range, or a negative entry for
 * hellinger; -2 when working memory cannot be had. On -1 and -2 the outputs
 * are untouched. */
TROVAK_API int trovak_knn_metric_f32(int n_cells, int n_dims, int k, const float *X, const int64_t *indptr,
                                     const int32_t *indices, int metric, float p, int n_trees, int n_iters,
                                     int leaf_size, uint64_t seed, int n_workers, int n_threads,
                                     int32_t *knn_idx, float *knn_dist);

/* trovak_knn_metric_f32 with the forest by trees of trovak_knn_descent_trees_f32
 * in place of the logical workers: the same bytes on any number of threads,
 * every phase on all of them. Not the bytes of trovak_knn_metric_f32.
 * Assumptions, arguments and statuses as there. */
TROVAK_API int trovak_knn_metric_trees_f32(int n_cells, int n_dims, int k, const float *X, const int64_t *indptr,
                                           const int32_t *indices, int metric, float p, int n_trees, int n_iters,
                                           int leaf_size, uint64_t seed, int n_threads, int32_t *knn_idx,
                                           float *knn_dist);

/* Per-point rho and sigma of the UMAP fuzzy graph from a dense distance table
 * (n_samples x n_neighbors). On a failed argument check nothing is written. */
TROVAK_API void trovak_umap_smooth_knn_dist_f32(int n_samples, int n_neighbors,
                                                const float *distances, float k, int n_iter,
                                                float local_connectivity, float bandwidth,
                                                float *sigmas, float *rhos);

/* Directed membership strengths as COO triplets, one slot per kNN entry.
 * dists may be null when return_dists is 0. On a failed check nothing is written. */
TROVAK_API void trovak_umap_membership_strengths_f32(int n_samples, int n_neighbors,
                                                     const int32_t *knn_indices,
                                                     const float *knn_dists, const float *sigmas,
                                                     const float *rhos, int return_dists,
                                                     int bipartite, int32_t *rows, int32_t *cols,
                                                     float *vals, float *dists);

/* Fuzzy-union symmetrisation of a directed COO into 2 * n_samples * n_neighbors
 * slots; slots without an edge hold (0, 0, 0.0). On a failed check nothing is written. */
TROVAK_API void trovak_umap_symmetrize_fuzzy_graph_f32(int n_samples, int n_neighbors,
                                                       const int32_t *rows, const int32_t *cols,
                                                       const float *vals, float set_op_mix_ratio,
                                                       int32_t *out_rows, int32_t *out_cols,
                                                       float *out_vals);

/* Sequential UMAP layout SGD, in place. Refuses (returns without touching the
 * embedding) null pointers, non-positive sizes, negative_sample_rate <= 0 and
 * head/tail entries outside [0, n_samples). */
TROVAK_API void trovak_umap_optimize_layout_euclidean_f32(
    float *embedding, int n_samples, int dim, const int32_t *head, const int32_t *tail,
    int64_t n_edges, const float *epochs_per_sample, int n_epochs, float a, float b, float gamma,
    float initial_alpha, float negative_sample_rate, uint64_t seed);

/* Threaded UMAP layout SGD, in place. Returns 0 when the threaded path ran to its
 * end; -1 when the call was refused (embedding unchanged) or when the sequential
 * optimiser ran in its place (one effective thread, no memory, a thread failed to
 * start). n_threads < 1 means the online processor count. */
TROVAK_API int trovak_umap_optimize_layout_euclidean_f32_parallel(
    float *embedding, int n_samples, int dim, const int32_t *head, const int32_t *tail,
    int64_t n_edges, const float *epochs_per_sample, int n_epochs, float a, float b, float gamma,
    float initial_alpha, float negative_sample_rate, uint64_t seed, int n_threads);

/* Epoch ranges of a layout on caller-held state (issues 12 and 14).
 *
 * A state is one block of bytes: a 64-byte header (magic, format version,
 * n_samples, n_edges, logical workers T, substeps S, negative_sample_rate and
 * a hash of these),
 * one 32-byte record per edge and one int32 due epoch per edge, each at a
 * fixed offset, so a state copied with memcpy, or written to a file and read
 * back by the same build, continues to the same bytes. It must start on an
 * 8-byte boundary; on a 32-byte one no record straddles two cache lines.
 * Nothing in a state depends on the embedding, the seed, a, b, gamma,
 * initial_alpha or n_epochs: the caller passes those on every call. */

/* Bytes of caller-held state for a layout of n_edges edges; 0 when n_edges <= 0
 * or the size would not fit in int64/size_t. */
TROVAK_API int64_t trovak_umap_layout_state_bytes(int64_t n_edges);

/* Sets up state for one layout: the edges copied in, the per-edge schedule set
 * as the optimisers set it. n_workers = logical workers T (min(T, n_edges) is
 * used; T == 1 means the sequential optimiser's rules; T == 0 edge order: in
 * each substep every row adds its edges' gradients in edge order, so the
 * bytes depend on no thread count). n_substeps <= 0 means
 * the threaded optimiser's rule (TROVAK_UMAP_SUBSTEPS, else edges per vertex
 * clamped to [1, 64]); a count above n_edges means n_edges; ignored when T == 1.
 * Assumes head, tail and epochs_per_sample hold n_edges items and do not
 * overlap the state. Returns 0 with every byte of the first
 * trovak_umap_layout_state_bytes(n_edges) written, or -1 with nothing written
 * for null pointers, n_samples or n_edges <= 0, n_workers < 0, negative_sample_rate
 * <= 0, head/tail entries outside [0, n_samples), state_bytes short of
 * trovak_umap_layout_state_bytes(n_edges), or a state not 8-byte aligned. */
TROVAK_API int trovak_umap_layout_state_init_f32(void *state, int64_t state_bytes, int n_samples,
                                                 const int32_t *head, const int32_t *tail,
                                                 int64_t n_edges, const float *epochs_per_sample,
                                                 float negative_sample_rate, int n_workers,
                                                 int n_substeps);

/* Validates a state (for one loaded from a file): its header, and every record
 * against n_samples (ends inside [0, n_samples), due epochs consistent with the
 * schedule). Reads only; 0 when it is a state these kernels could have
 * written for n_samples rows, -1 otherwise. */
TROVAK_API int trovak_umap_layout_state_check(const void *state, int64_t state_bytes, int n_samples);

/* Header fields, for callers that size their work; any output pointer may be
 * null. Checks the header only. 0, or -1 (nothing written) for a bad header. */
TROVAK_API int trovak_umap_layout_state_info(const void *state, int64_t state_bytes, int64_t *n_edges,
                                             int *n_samples, int *n_workers, int *n_substeps);

/* Runs epochs [epoch_lo, epoch_hi) of an n_epochs layout on state, updating
 * the embedding (n_samples x dim) and the state, with at most n_threads OS
 * threads (<= 0: online processors; never more than the state's T unless
 * T == 0; the calling thread is one of them). The learning rate of epoch n
 * follows the rule for the total n_epochs. Any split of [0, n_epochs) into
 * ranges gives the same bytes as one call of
 * trovak_umap_optimize_layout_euclidean_f32_parallel(..., n_threads = T) with
 * the same substep count (T >= 2), or of trovak_umap_optimize_layout_euclidean_f32
 * (T == 1), or of edge order on any thread count (T == 0), whatever n_threads
 * is in each call. Checks the header, not the
 * records (see trovak_umap_layout_state_check); a record whose ends lie outside
 * [0, n_samples) is skipped, never followed, so a damaged state cannot make it
 * touch memory outside the embedding. Assumes the embedding does not overlap
 * the state. Scratch per call (T >= 2): T x n_samples x dim floats of gradient
 * buffers (plus T x n_samples bits of row marks when T >= 3 and dim <= 8);
 * T == 0: 2 x dim floats per edge of the largest substep and, for every
 * substep, an int32 per row and two per edge (where each row's slots lie).
 * Returns 0 on success (also when fewer threads could be started:
 * the started ones and the calling thread do the work, same bytes); -1 with
 * nothing changed for a null embedding, a bad header or short state, an
 * n_samples other than the state's, dim <= 0, n_epochs <= 0 or
 * 0 <= epoch_lo <= epoch_hi <= n_epochs violated; -2 with nothing changed when
 * scratch memory cannot be had. */
TROVAK_API int trovak_umap_layout_epochs_f32(float *embedding, int n_samples, int dim, void *state,
                                             int64_t state_bytes, int n_epochs, int epoch_lo,
                                             int epoch_hi, float a, float b, float gamma,
                                             float initial_alpha, uint64_t seed, int n_threads);

/* Whole layout with T = n_workers logical workers on at most n_threads OS
 * threads: the same bytes as trovak_umap_optimize_layout_euclidean_f32_parallel
 * with n_threads = T (the sequential optimiser's for T == 1 or n_edges == 1;
 * edge order for T == 0), whatever n_threads is. Own state and scratch. 0 on
 * success; -1 with the embedding unchanged for the refusals of the threaded
 * optimiser or n_workers < 0; -2 with the embedding unchanged without memory. */
TROVAK_API int trovak_umap_optimize_layout_workers_f32(
    float *embedding, int n_samples, int dim, const int32_t *head, const int32_t *tail,
    int64_t n_edges, const float *epochs_per_sample, int n_epochs, float a, float b, float gamma,
    float initial_alpha, float negative_sample_rate, uint64_t seed, int n_workers, int n_threads);

/* The k nearest fitted rows of each of n_queries new rows Q (n_queries x n_dims):
 * a best-first search over a neighbour graph of the fitted rows X, given as
 * CSR (indptr: n_data + 1 offsets, indices: fitted rows), started from the
 * n_entries fitted rows in `entries`. A candidate is expanded while its
 * squared distance is at most (1 + epsilon) times the current k-th one.
 * Checks sizes, the graph (offsets from 0, non-decreasing; indices and entries
 * inside [0, n_data)) and epsilon (finite, >= 0); trusts the buffer lengths.
 * Returns 0: row q of out_idx / out_dist holds its neighbours ascending by
 * squared distance (ties by index), no repeats; rows the search never reached
 * leave (-1, 1e30f) at the end of the row. Nothing random: a query's row
 * depends on that query alone, not on the other queries or the thread count.
 * Returns -1 on a failed check and -2 without memory; then nothing is written.
 * n_threads < 1 means the online processor count. */
TROVAK_API int trovak_knn_query_f32(int n_data, int n_dims, const float *X, const int64_t *indptr,
                                    const int32_t *indices, const int32_t *entries, int n_entries,
                                    int n_queries, const float *Q, int k, float epsilon,
                                    int32_t *out_idx, float *out_dist, int n_threads);

/* trovak_knn_query_f32 with entry rows of each query's own besides the shared
 * ones: query q first visits query_entries[q * n_query_entries + j] (-1 for
 * none; null for no such rows, n_query_entries then ignored), so a caller can
 * start each search where its answer is likely. The result still depends
 * only on the query's row and its own entries. Also -1 for an own entry
 * outside [-1, n_data). */
TROVAK_API int trovak_knn_query_entries_f32(int n_data, int n_dims, const float *X, const int64_t *indptr,
                                            const int32_t *indices, const int32_t *entries, int n_entries,
                                            const int32_t *query_entries, int n_query_entries,
                                            int n_queries, const float *Q, int k, float epsilon,
                                            int32_t *out_idx, float *out_dist, int n_threads);

/* Random-projection trees over fitted rows, read by trovak_knn_query_forest_f32.
 * Tree t holds the nodes tree_nodes[t] .. tree_nodes[t + 1] - 1 of the node
 * arrays and the leaves tree_leaves[t] .. tree_leaves[t + 1] - 1 of
 * leaf_bounds; node and leaf numbers inside a tree count from 0 there. A
 * node's plane has the normal X[split_a] - X[split_b]; a row goes to
 * children[2 * node + 1] when its product with the normal (a float sum in
 * column order) exceeds offset[node], else to children[2 * node]. A child
 * >= 0 is a later node of the same tree; a child < 0 is the leaf -1 - child,
 * whose fitted rows are rows[t * n_data + leaf_bounds[2 * leaf]] up to
 * leaf_bounds[2 * leaf + 1] (excluded). A search visits at most `width` rows
 * of each leaf. */
typedef struct trovak_forest {
    int n_trees;
    const int64_t *tree_nodes;   /* n_trees + 1, from 0 */
    const int32_t *split_a;
    const int32_t *split_b;
    const float *offset;
    const int32_t *children;     /* 2 per node */
    const int64_t *tree_leaves;  /* n_trees + 1, from 0 */
    const int32_t *leaf_bounds;  /* 2 per leaf, within [0, n_data] */
    const int32_t *rows;         /* n_trees * n_data */
    int width;
} trovak_forest;

/* Builds n_trees such trees over X (n_data x n_dims) from the seed alone: a
 * node of more than leaf_size rows is split by the plane halfway between two
 * of its rows drawn at random (three draws; a node that none splits, as
 * repeated rows, stays a leaf); trees are built in parallel on up to n_threads
 * threads (< 1: the online processor count), each from its own stream, so the
 * result does not depend on the thread count. Tree t is written at node
 * t * max(1, n_data - 1) of split_a, split_b, offset (children: twice that),
 * at leaf t * n_data of leaf_bounds (twice that) and at t * n_data of rows,
 * with tree-local numbers; counts[2 * t] and counts[2 * t + 1] receive its
 * numbers of nodes and leaves. A tree that is one leaf has one node, whose
 * offset is +inf and whose children are both that leaf. Returns 0, -1 for
 * refused arguments (sizes < 1, null pointers), -2 without memory. */
TROVAK_API int trovak_knn_forest_build_f32(int n_data, int n_dims, const float *X, int n_trees, int leaf_size,
                                           uint64_t seed, int32_t *split_a, int32_t *split_b, float *offset,
                                           int32_t *children, int32_t *leaf_bounds, int32_t *rows,
                                           int64_t *counts, int n_threads);

/* trovak_knn_query_entries_f32 that also starts each query from the rows of
 * the leaf it reaches in every tree of `forest` (null for none), visited
 * after its own entries and before the shared ones, tree by tree. The descent
 * is the query's own, so its result still depends only on its row and its own
 * entries. Also -1 for a forest that is not well formed (sizes, node, leaf and
 * row numbers out of range, a child not after its node, width < 0). */
TROVAK_API int trovak_knn_query_forest_f32(int n_data, int n_dims, const float *X, const int64_t *indptr,
                                           const int32_t *indices, const int32_t *entries, int n_entries,
                                           const int32_t *query_entries, int n_query_entries,
                                           const trovak_forest *forest, int n_queries, const float *Q, int k,
                                           float epsilon, int32_t *out_idx, float *out_dist, int n_threads);

/* The k nearest fitted rows of each of n_queries new rows under a metric of
 * trovak_knn_metric_f32 (codes, p and meanings as there): the best-first
 * search of trovak_knn_query_entries_f32 over the fitted rows' neighbour
 * graph (indptr: n_data + 1 offsets, indices: fitted rows), each query
 * starting from its own entry rows (query_entries[q * n_query_entries + j],
 * -1 for none; null for none) and then from the n_entries shared `entries`,
 * with the metric's own distance. The fitted rows X and the queries Q are
 * both dense (x_indptr and q_indptr null: n_data and n_queries rows of
 * n_dims floats) or both CSR (X / Q the values, x_indices / q_indices their
 * columns, strictly ascending within a row, x_indptr / q_indptr the row
 * starts). A candidate is expanded while its distance, in the form the
 * search compares (squared for euclidean, haversine's squared half-chord),
 * is at most (1 + epsilon) times the current k-th one. A query the walk
 * leaves short of k rows is completed from every fitted row.
 * Checks sizes, the metric and p, that both sides are of one kind,
 * haversine's 2 dense columns, the CSR structure of both sides, hellinger's
 * non-negative entries, the graph, entries and own entries (inside [0,
 * n_data), own ones [-1, n_data)) and epsilon (finite, >= 0); trusts the
 * buffer lengths. Non-finite entries are read, not refused.
 * Returns 0: row q of out_idx / out_dist holds its neighbours ascending by
 * true distance (ties by index), no repeats; only a query whose distances
 * are NaN leaves (-1, 1e30f) at the end of its row. Nothing random: a
 * query's row depends on its row and own entries alone, not on the other
 * queries or the thread count (n_threads < 1: the online processor count).
 * Returns -1 on a failed check and -2 without memory (n_data row statistics,
 * per thread 12 n_data bytes, and for a binary metric on dense rows the
 * fitted rows' patterns, n_data * ceil(n_dims / 64) words); then nothing is
 * written. */
TROVAK_API int trovak_knn_query_metric_f32(int n_data, int n_dims, const float *X, const int64_t *x_indptr,
                                           const int32_t *x_indices, const int64_t *indptr,
                                           const int32_t *indices, const int32_t *entries, int n_entries,
                                           const int32_t *query_entries, int n_query_entries, int n_queries,
                                           const float *Q, const int64_t *q_indptr, const int32_t *q_indices,
                                           int metric, float p, int k, float epsilon, int32_t *out_idx,
                                           float *out_dist, int n_threads);

/* UMAP layout of new points against a fixed embedding, in place: only the
 * n_heads rows of `embedding` move; `reference` (n_reference x dim) is read
 * only. Edge i pulls row head[i] towards reference row tail[i]; negative
 * samples are reference rows. Heads must be non-decreasing. Epoch schedule,
 * gradients and learning rate are those of the fitted layout; the negative
 * samples of a head's j-th edge in an epoch are seeded by (seed, head_keys[h]
 * (or h when head_keys is null), j, epoch), so a head's result depends only on
 * its own edges and key, not on the other heads or the thread count.
 * Returns 0 (embedding optimised), -1 for refused arguments (null pointers,
 * non-positive sizes, negative_sample_rate <= 0, heads out of order, an index
 * out of range) and -2 without memory; on -1 and -2 the embedding is unchanged. */
TROVAK_API int trovak_umap_optimize_layout_transform_f32(
    float *embedding, int n_heads, const float *reference, int n_reference, int dim,
    const int32_t *head, const int32_t *tail, int64_t n_edges, const float *epochs_per_sample,
    const uint64_t *head_keys, int n_epochs, float a, float b, float gamma, float initial_alpha,
    float negative_sample_rate, uint64_t seed, int n_threads);

/* One density step of the density-preserving layout, in place: the gradient
 * of -lam_k * corr(r, R) with respect to the embedding (n_samples x dim),
 * r_i = log(1e-8 + A_i / B_i), A_i = sum w phi D and B_i = sum w phi over row
 * i's edges, D the squared distance of the ends, phi = 1 / (1 + a D^b); corr
 * over the rows with edges, var_shift added to r's variance. Each coordinate
 * of the gradient is clipped to +-4, and the embedding moves by -alpha times
 * it (in double, then rounded to float). The graph is CSR: row i's edges are
 * indices[indptr[i]] .. indices[indptr[i + 1] - 1] with memberships
 * weights[...]. Assumes it is symmetric (edge i-j in row i and j-i in row j,
 * same weight) without self-loops, data_log_radius holds n_samples values
 * (read for rows with edges only), and no buffer overlaps another.
 * Guarantees: the bytes do not depend on n_threads (< 1: the online
 * processor count) or on the processor (own log and exp, fixed summation
 * orders); no gradient (and no move) when no row has an edge, when R is
 * constant, or when r is constant and var_shift is 0.
 * radii (n_samples, may be null) receives r, NaN for rows without edges.
 * grad (n_samples x dim, may be null): when given, receives the unclipped
 * gradient and the embedding is left as it is.
 * Returns 0 on success; -1 with nothing written for null inputs, n_samples
 * or dim <= 0, indptr[0] != 0, decreasing offsets or an index outside
 * [0, n_samples); -2 with nothing written when scratch memory cannot be had
 * (5 n_samples + n_samples dim + edges doubles). */
TROVAK_API int trovak_umap_density_step_f32(float *embedding, int n_samples, int dim, const int64_t *indptr,
                                            const int32_t *indices, const double *weights,
                                            const double *data_log_radius, double a, double b, double lam_k,
                                            double var_shift, double alpha, double *radii, double *grad,
                                            int n_threads);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_KERNELS_H */
