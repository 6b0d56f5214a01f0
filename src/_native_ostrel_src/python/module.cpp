// Python face of the kernels: parse, check, take the buffers, run the kernel
// with the interpreter lock released, give everything back in reverse order.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "graph/graph_parallel.h"
#include "knn/knn.h"
#include "layout/umap_layout_engine.h"
#include "ostrel_kernels.h"
#include "simd/simd.h"
#include "spectral/spectral.h"

namespace {

// Owns one acquired view; releases it when it goes out of scope. Guards are
// declared in acquisition order, so they release in reverse order, and always
// after the lock has been taken back (they die at the end of the function).
struct BufferGuard {
    // Zero-initialised, so obj and buf are null until a view is taken. The destructor relies on a
    // null obj to skip the release, and the overlap loops further down rely on a null buf to
    // recognise an optional buffer that was not given.
    Py_buffer view{};
    BufferGuard() = default;
    // Copying is deleted because two guards holding the same Py_buffer would both release it,
    // which would unbalance the exporter's count of live views.
    BufferGuard(const BufferGuard &) = delete;
    BufferGuard &operator=(const BufferGuard &) = delete;
    ~BufferGuard() {
        // A failed PyObject_GetBuffer leaves obj null, and PyBuffer_Release sets it to null again,
        // so a guard whose acquisition failed or was undone in get_buffer does nothing here. The
        // call needs the interpreter lock, which holds because no entry returns between releasing
        // the lock and taking it back.
        if (view.obj != nullptr) PyBuffer_Release(&view);
    }
};

// Takes a C-contiguous buffer of `itemsize`-byte items holding at least
// `min_items` items. The length test divides instead of multiplying, so sizes
// whose byte count would leave the 64-bit range cannot wrap into a pass.
inline int get_buffer(PyObject *obj, Py_buffer *view, int writable, Py_ssize_t itemsize,
                      Py_ssize_t min_items, const char *name) {
    // PyBUF_C_CONTIGUOUS makes the exporter refuse strided or transposed memory, so kernels can
    // index with plain row * width + column. PyBUF_FORMAT fills view->format, which the profile
    // and seconds checks compare against "d"; without the flag it would stay null.
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT;
    // Asking for write access makes a read-only exporter, such as a bytes object, fail at
    // acquisition instead of being written through.
    if (writable) flags |= PyBUF_WRITABLE;
    // The exporter has set the Python exception by now, so the caller only has to return nullptr.
    if (PyObject_GetBuffer(obj, view, flags) != 0) return -1;
    // The division rounds down, so a trailing partial item does not count: for itemsize 8 and
    // min_items 3, a 23-byte view gives 23 / 8 = 2 and is too short, while 24 bytes pass. A
    // min_items of 0 accepts any length and leaves the caller to test the length itself.
    bool too_short = view->len < 0 || min_items > view->len / itemsize;
    // The item size has to match exactly, so a float64 array is refused where 4-byte items are
    // expected even if it has bytes enough. A null buf is refused even when no items are required,
    // so after success the pointer can be handed on without another test.
    if (view->itemsize != itemsize || too_short || view->buf == nullptr) {
        PyErr_Format(PyExc_ValueError,
                     "%s must be a C-contiguous buffer with itemsize %zd and at least %zd items",
                     name, itemsize, min_items);
        // The view was acquired, so it has to be given back here. This also clears view->obj,
        // which keeps the caller's BufferGuard from releasing it a second time.
        PyBuffer_Release(view);
        return -1;
    }
    return 0;
}

// One scratch array per kernel intermediate; freed in allocation order.
struct GraphScratch {
    // All five pointers start null so that the destructor is valid after a partial allocate: free
    // on a null pointer does nothing.
    float *sigmas = nullptr;
    float *rhos = nullptr;
    int32_t *rows = nullptr;
    int32_t *cols = nullptr;
    float *vals = nullptr;
    GraphScratch() = default;
    // The struct owns raw malloc memory; a copy would free the same five blocks twice.
    GraphScratch(const GraphScratch &) = delete;
    GraphScratch &operator=(const GraphScratch &) = delete;
    ~GraphScratch() {
        // free needs no interpreter lock and accepts null, so this runs unchanged after success,
        // after a failed allocate and when allocate was not reached.
        std::free(sigmas);
        std::free(rhos);
        std::free(rows);
        std::free(cols);
        std::free(vals);
    }
    // Sizes sigmas and rhos by sample and the three triplet arrays by table entry, so 1000 samples
    // with 15 neighbours take 1000 floats twice and 15000 items three times. Call it once per
    // object: a second call would overwrite the pointers and leak the first blocks. Both counts
    // must be positive, since malloc(0) may return null and would look like a failure.
    bool allocate(Py_ssize_t n_samples, Py_ssize_t flat) {
        // Byte counts that do not fit size_t cannot be served.
        const size_t n = static_cast<size_t>(n_samples), f = static_cast<size_t>(flat);
        // float and int32_t are both 4 bytes, so the test on f covers vals as well as rows and
        // cols. Without it a wrapped product would give a short block that the kernels then
        // overrun.
        if (n > SIZE_MAX / sizeof(float) || f > SIZE_MAX / sizeof(int32_t)) return false;
        sigmas = static_cast<float *>(std::malloc(n * sizeof(float)));
        rhos = static_cast<float *>(std::malloc(n * sizeof(float)));
        rows = static_cast<int32_t *>(std::malloc(f * sizeof(int32_t)));
        cols = static_cast<int32_t *>(std::malloc(f * sizeof(int32_t)));
        vals = static_cast<float *>(std::malloc(f * sizeof(float)));
        // One failed malloc makes the whole call fail. The blocks that did succeed stay in their
        // fields and go when the object dies, so the caller needs no cleanup of its own.
        return sigmas && rhos && rows && cols && vals;
    }
};

// True when the byte ranges [a, a + a_len) and [b, b + b_len) meet.
bool ranges_meet(const void *a, Py_ssize_t a_len, const void *b, Py_ssize_t b_len) {
    // The addresses are compared as integers because ordering pointers into unrelated arrays with
    // < is unspecified in C++.
    const auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
    // Both ranges are half open, so neighbours that merely touch do not meet: [0, 16) and [16, 32)
    // fail on 16 < 16, while [0, 17) and [16, 32) pass both tests. A null pointer with length 0,
    // as in an unused guard, meets nothing because no address lies below 0.
    return pa < pb + static_cast<uintptr_t>(b_len) && pb < pa + static_cast<uintptr_t>(a_len);
}

// The three Euclidean kNN entries: the same arguments, checks and buffers;
// the logical-worker kernel takes n_workers before n_threads, it and the
// forest by trees an optional profile array last.
enum class knn_entry { threads, workers, trees };

// One body for three Python entries; entry picks the argument format and the kernel. The order
// matters: sizes are proved positive before they size a buffer, lengths are proved before they are
// multiplied out for the overlap tests, and all Python calls happen before the lock is let go. Bad
// arguments raise, while the kernel's own status comes back as a plain int.
PyObject *knn_descent(PyObject *args, knn_entry entry) {
    // The parsed objects are borrowed from the argument tuple, so none is released here. Starting
    // profile_obj at Py_None makes an omitted profile and an explicit None take the same path.
    PyObject *x_obj, *idx_obj, *dist_obj, *profile_obj = Py_None;
    // n_workers is parsed only for the workers entry; the zero gives it a defined value in the
    // other two, whose kernels do not receive it.
    int n, d, k, n_trees, n_iters, leaf_size, n_workers = 0, n_threads;
    unsigned long long seed;
    const bool with_workers = entry == knn_entry::workers;
    // The formats differ in one i for n_workers and in the optional trailing object; the threads
    // entry has no optional part, so passing a profile to it raises TypeError. K reads the seed
    // without an overflow check and keeps its low 64 bits, so -1 becomes 2^64 - 1. Each format
    // letter must match the type of its pointer, as the compiler cannot check this.
    const bool parsed =
        with_workers
            ? PyArg_ParseTuple(args, "OOOiiiiiKiii|O", &x_obj, &idx_obj, &dist_obj, &n, &d, &k,
                               &n_trees, &n_iters, &seed, &leaf_size, &n_workers, &n_threads, &profile_obj)
        : entry == knn_entry::trees
            ? PyArg_ParseTuple(args, "OOOiiiiiKii|O", &x_obj, &idx_obj, &dist_obj, &n, &d, &k,
                               &n_trees, &n_iters, &seed, &leaf_size, &n_threads, &profile_obj)
            : PyArg_ParseTuple(args, "OOOiiiiiKii", &x_obj, &idx_obj, &dist_obj, &n, &d, &k,
                               &n_trees, &n_iters, &seed, &leaf_size, &n_threads);
    // PyArg_ParseTuple has already raised, so returning nullptr passes its message on.
    if (!parsed) return nullptr;
    // Two negative sizes would multiply to a positive count and pass the length test, and a zero
    // would ask for an empty table, so both are stopped before any product is formed.
    if (n <= 0 || d <= 0 || k <= 0) {
        PyErr_SetString(PyExc_ValueError, "n, d, and k must be positive");
        return nullptr;
    }
    // Declared together, before the first acquisition, so that whichever check returns early the
    // views taken so far are given back.
    BufferGuard x, idx, dist;
    // The cast comes before the product, so it is formed in 64 bits: n = 100000 and d = 50000 give
    // 5000000000 items, which would not fit an int. Two positive ints multiply to less than 2^62,
    // so the item count itself cannot overflow.
    if (get_buffer(x_obj, &x.view, 0, 4, (Py_ssize_t)n * d, "x") != 0) return nullptr;
    // idx and dist are asked for as writable because the kernel fills them in place; each holds n
    // rows of k items.
    if (get_buffer(idx_obj, &idx.view, 1, 4, (Py_ssize_t)n * k, "idx") != 0) return nullptr;
    if (get_buffer(dist_obj, &dist.view, 1, 4, (Py_ssize_t)n * k, "dist") != 0) return nullptr;
    // The kernel's workers read rows of x while others write idx and dist:
    // shared memory would be a data race. The lengths passed the checks above.
    const Py_ssize_t x_len = (Py_ssize_t)n * d * 4, out_len = (Py_ssize_t)n * k * 4;
    // Three buffers give three pairs. Only the bytes the call uses are compared, not the full
    // views, so arrays longer than needed may share memory beyond n * d or n * k items.
    if (ranges_meet(x.view.buf, x_len, idx.view.buf, out_len) ||
        ranges_meet(x.view.buf, x_len, dist.view.buf, out_len) ||
        ranges_meet(idx.view.buf, out_len, dist.view.buf, out_len)) {
        PyErr_SetString(PyExc_ValueError, "x, idx, and dist must not overlap");
        return nullptr;
    }
    // profile: an m x 3 float64 array that receives the runs' rows (run, task,
    // seconds); rows past those written keep what they held.
    BufferGuard profile_buf;
    // rows stays null unless a profile array was given, and that null is what later chooses the
    // kernel variants without timing.
    ostrel_knn::profile prof{nullptr, 0, 0};
    if (profile_obj != Py_None) {
        // Eight-byte items and at least three of them, which is one full row. The views of x, idx
        // and dist are held at this point, so an error returns through their guards.
        if (get_buffer(profile_obj, &profile_buf.view, 1, 8, 3, "profile") != 0) return nullptr;
        // An item size of 8 also fits int64 arrays, so the format string is compared too. The
        // whole profile view is tested for overlap, not just its first row, because its capacity
        // is taken from the full length.
        if (!profile_buf.view.format || std::strcmp(profile_buf.view.format, "d") != 0 ||
            ranges_meet(profile_buf.view.buf, profile_buf.view.len, x.view.buf, x_len) ||
            ranges_meet(profile_buf.view.buf, profile_buf.view.len, idx.view.buf, out_len) ||
            ranges_meet(profile_buf.view.buf, profile_buf.view.len, dist.view.buf, out_len)) {
            PyErr_SetString(PyExc_ValueError, "profile must be its own float64 array");
            return nullptr;
        }
        prof.rows = static_cast<double *>(profile_buf.view.buf);
        // A row is three doubles, 24 bytes, and the division drops an incomplete last row: 10
        // doubles are 80 bytes and give a capacity of 3 rows.
        prof.capacity = profile_buf.view.len / 24;
    }
    const auto *xs = static_cast<const float *>(x.view.buf);
    auto *is = static_cast<int32_t *>(idx.view.buf);
    auto *ds = static_cast<float *>(dist.view.buf);
    // Declared outside the macros because Py_BEGIN_ALLOW_THREADS opens a block that
    // Py_END_ALLOW_THREADS closes; a variable declared between them would be gone by the return.
    int rc;
    // From here to the matching end macro no Python API may be called and no return may be taken,
    // since the thread does not hold the lock. The guards still hold their views, which is what
    // keeps the exporters from moving or freeing the memory meanwhile. The chain below tests trees
    // with a profile, plain trees, workers with a profile, plain workers, and leaves the threads
    // entry for last.
    Py_BEGIN_ALLOW_THREADS
    rc = entry == knn_entry::trees && prof.rows
             ? ostrel_knn::descent_trees(n, d, k, xs, n_trees, n_iters, leaf_size, static_cast<uint64_t>(seed),
                                         is, ds, n_threads, &prof)
         : entry == knn_entry::trees
             ? trovak_knn_descent_trees_f32(n, d, k, xs, n_trees, n_iters, leaf_size, static_cast<uint64_t>(seed),
                                            is, ds, n_threads)
         : with_workers && prof.rows
             ? ostrel_knn::descent_workers(n, d, k, xs, n_trees, n_iters, leaf_size, static_cast<uint64_t>(seed),
                                           is, ds, n_workers, n_threads, &prof)
         : with_workers ? trovak_knn_descent_workers_f32(n, d, k, xs, n_trees, n_iters, leaf_size,
                                                         static_cast<uint64_t>(seed), is, ds, n_workers, n_threads)
                      : trovak_knn_descent_f32(n, d, k, xs, n_trees, n_iters, leaf_size,
                                               static_cast<uint64_t>(seed), is, ds, n_threads);
    // The lock is back before the result object is made and before the guards release their views,
    // both of which need it.
    Py_END_ALLOW_THREADS
    return PyLong_FromLong(rc);
}

PyObject *py_knn_descent_f32(PyObject *, PyObject *args) { return knn_descent(args, knn_entry::threads); }

PyObject *py_knn_descent_workers_f32(PyObject *, PyObject *args) { return knn_descent(args, knn_entry::workers); }

PyObject *py_knn_descent_trees_f32(PyObject *, PyObject *args) { return knn_descent(args, knn_entry::trees); }

// knn_metric_f32(x, indptr, indices, idx, dist, n, d, k, metric, p, n_trees,
// n_iters, seed, leaf_size, n_workers, n_threads): dense rows when indptr is
// None (x holds n * d floats), else CSR rows (indptr n + 1 int64, x and
// indices at least indptr[n] items each); n_workers 0 runs the forest by
// trees.
PyObject *py_knn_metric_f32(PyObject *, PyObject *args) {
    // A metric entry gets its table of rows in one of two shapes, so the buffers are taken in
    // another order than in knn_descent: the offsets first, because their last element says how
    // long the other two arrays must be. Outputs come last, and only then is overlap tested.
    PyObject *x_obj, *indptr_obj, *indices_obj, *idx_obj, *dist_obj;
    int n, d, k, metric, n_trees, n_iters, leaf_size, n_workers, n_threads;
    double p;
    unsigned long long seed;
    if (!PyArg_ParseTuple(args, "OOOOOiiiidiiKiii", &x_obj, &indptr_obj, &indices_obj, &idx_obj, &dist_obj, &n,
                          &d, &k, &metric, &p, &n_trees, &n_iters, &seed, &leaf_size, &n_workers, &n_threads))
        return nullptr;
    if (n <= 0 || d <= 0 || k <= 0) {
        PyErr_SetString(PyExc_ValueError, "n, d, and k must be positive");
        return nullptr;
    }
    // indptr alone decides the shape. When it is None the indices argument is ignored, whatever it
    // holds.
    const bool csr = indptr_obj != Py_None;
    BufferGuard indptr, x, indices, idx, dist;
    // The dense count, n rows of d values; replaced below when the rows are CSR.
    Py_ssize_t values = (Py_ssize_t)n * d;
    if (csr) {
        // CSR keeps one offset more than it has rows, so n + 1 items are needed before element n
        // may be read.
        if (get_buffer(indptr_obj, &indptr.view, 0, 8, (Py_ssize_t)n + 1, "indptr") != 0) return nullptr;
        // The last offset is the number of stored values: with n = 3 and offsets 0, 2, 2, 5 it is
        // 5, so x and indices must each hold at least 5 items. The middle row is empty, which is
        // allowed.
        values = (Py_ssize_t) static_cast<const int64_t *>(indptr.view.buf)[n];
        // A negative count would pass get_buffer's length test for any array, since it is below
        // every length, so it is refused here.
        if (values < 0) {
            PyErr_SetString(PyExc_ValueError, "indptr must end at a non-negative count");
            return nullptr;
        }
    }
    if (get_buffer(x_obj, &x.view, 0, 4, values, "x") != 0) return nullptr;
    // Skipped for dense rows, which leaves the guard empty with a null buf; the overlap loop and
    // the pointer casts below depend on that.
    if (csr && get_buffer(indices_obj, &indices.view, 0, 4, values, "indices") != 0) return nullptr;
    if (get_buffer(idx_obj, &idx.view, 1, 4, (Py_ssize_t)n * k, "idx") != 0) return nullptr;
    if (get_buffer(dist_obj, &dist.view, 1, 4, (Py_ssize_t)n * k, "dist") != 0) return nullptr;
    // Workers read the rows while others write idx and dist.
    const Py_ssize_t out_len = (Py_ssize_t)n * k * 4;
    // The inputs are tested at their full view length and the outputs at the n * k items the
    // kernel fills. Testing buf first passes over indptr and indices when the rows are dense.
    for (const Py_buffer *in : {&indptr.view, &x.view, &indices.view}) {
        if (in->buf && (ranges_meet(in->buf, in->len, idx.view.buf, out_len) ||
                        ranges_meet(in->buf, in->len, dist.view.buf, out_len))) {
            PyErr_SetString(PyExc_ValueError, "the rows, idx, and dist must not overlap");
            return nullptr;
        }
    }
    // The loop compares inputs with outputs only, so the two outputs are compared with each other
    // here.
    if (ranges_meet(idx.view.buf, out_len, dist.view.buf, out_len)) {
        PyErr_SetString(PyExc_ValueError, "the rows, idx, and dist must not overlap");
        return nullptr;
    }
    const auto *xs = static_cast<const float *>(x.view.buf);
    // For dense rows both ip and ix go to the kernel as null pointers; for CSR both are set. The
    // one flag drives both, so the kernel does not see one without the other.
    const auto *ip = csr ? static_cast<const int64_t *>(indptr.view.buf) : nullptr;
    const auto *ix = csr ? static_cast<const int32_t *>(indices.view.buf) : nullptr;
    auto *is = static_cast<int32_t *>(idx.view.buf);
    auto *ds = static_cast<float *>(dist.view.buf);
    int rc;
    // An n_workers of 0 selects the trees kernel, which takes no worker count; any other value,
    // negative ones included, goes to the second kernel as given. p is parsed as a double and
    // narrowed to float at the call.
    Py_BEGIN_ALLOW_THREADS
    rc = n_workers == 0 ? trovak_knn_metric_trees_f32(n, d, k, xs, ip, ix, metric, (float)p, n_trees, n_iters,
                                                      leaf_size, static_cast<uint64_t>(seed), n_threads, is, ds)
                        : trovak_knn_metric_f32(n, d, k, xs, ip, ix, metric, (float)p, n_trees, n_iters, leaf_size,
                                                static_cast<uint64_t>(seed), n_workers, n_threads, is, ds);
    Py_END_ALLOW_THREADS
    return PyLong_FromLong(rc);
}

// Runs three kernels in a row over the same table: distances to a sigma and a rho per sample,
// those to directed triplets, and the triplets to a symmetric graph. The stages communicate
// through GraphScratch, so their order cannot change. The entries that follow expose the stages
// one by one with their constants as arguments.
PyObject *py_umap_graph_f32(PyObject *, PyObject *args) {
    PyObject *idx_obj, *dist_obj, *out_rows_obj, *out_cols_obj, *out_vals_obj;
    int n_samples, n_neighbors;
    if (!PyArg_ParseTuple(args, "OOOOOii", &idx_obj, &dist_obj, &out_rows_obj, &out_cols_obj,
                          &out_vals_obj, &n_samples, &n_neighbors))
        return nullptr;
    if (n_samples <= 0 || n_neighbors <= 0) {
        PyErr_SetString(PyExc_ValueError, "n_samples and n_neighbors must be positive");
        return nullptr;
    }
    // Entries in the neighbour table, one per sample and neighbour. The cast keeps the product in
    // 64 bits.
    const Py_ssize_t flat = (Py_ssize_t)n_samples * n_neighbors;
    BufferGuard idx, dist, out_rows, out_cols, out_vals;
    if (get_buffer(idx_obj, &idx.view, 0, 4, flat, "idx") != 0) return nullptr;
    if (get_buffer(dist_obj, &dist.view, 0, 4, flat, "dist") != 0) return nullptr;
    // Symmetrising gives each directed entry two slots, one for each direction, so 1000 samples
    // with 15 neighbours need 30000 items in every output. Doubling still fits, because flat is
    // below 2^62.
    if (get_buffer(out_rows_obj, &out_rows.view, 1, 4, 2 * flat, "out_rows") != 0) return nullptr;
    if (get_buffer(out_cols_obj, &out_cols.view, 1, 4, 2 * flat, "out_cols") != 0) return nullptr;
    if (get_buffer(out_vals_obj, &out_vals.view, 1, 4, 2 * flat, "out_vals") != 0) return nullptr;
    // Declared after the guards, so the scratch is freed before the views are released.
    GraphScratch s;
    // Allocated while the lock is held because PyErr_NoMemory sets an exception. Once the lock is
    // released below there is no error path left in this function.
    if (!s.allocate(n_samples, flat)) return PyErr_NoMemory();
    // All three stages run under a single release of the lock; nothing between them touches a
    // Python object.
    Py_BEGIN_ALLOW_THREADS
    const auto *knn_idx = static_cast<const int32_t *>(idx.view.buf);
    const auto *knn_dist = static_cast<const float *>(dist.view.buf);
    // The target k is the neighbour count itself, with 64 iterations and with local connectivity
    // and bandwidth both 1. py_umap_smooth_knn_dist_f32 takes these same four values from its
    // caller. The results land in the scratch arrays that the next stage reads.
    trovak_umap_smooth_knn_dist_f32(n_samples, n_neighbors, knn_dist, (float)n_neighbors, 64, 1.0f,
                                    1.0f, s.sigmas, s.rhos);
    // The two zeros are the flags for returning distances and for a bipartite table, and the final
    // null matches the first of them: with no distances asked for there is no array to put them
    // in.
    trovak_umap_membership_strengths_f32(n_samples, n_neighbors, knn_idx, knn_dist, s.sigmas,
                                         s.rhos, 0, 0, s.rows, s.cols, s.vals, nullptr);
    // The mix ratio is fixed at 1 here. This stage reads the scratch triplets and is the only one
    // of the three that writes the caller's arrays.
    trovak_umap_symmetrize_fuzzy_graph_f32(n_samples, n_neighbors, s.rows, s.cols, s.vals, 1.0f,
                                           static_cast<int32_t *>(out_rows.view.buf),
                                           static_cast<int32_t *>(out_cols.view.buf),
                                           static_cast<float *>(out_vals.view.buf));
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// The graph's three building blocks, each on its own, for callers that need
// values the entry above fixes (local connectivity, mix ratio). Outputs must
// not overlap the inputs: each block reads its inputs after it has begun
// writing its outputs.
bool meets_any(const Py_buffer &out, std::initializer_list<const Py_buffer *> inputs) {
    // Whole view lengths are compared, so an output array that is longer than needed is refused
    // even when only its unused tail touches an input. An empty list gives false.
    for (const Py_buffer *in : inputs)
        if (ranges_meet(out.buf, out.len, in->buf, in->len)) return true;
    return false;
}

// The first stage of py_umap_graph_f32 on its own, writing one sigma and one rho per sample into
// the caller's arrays. It returns None, so anything that would leave the arrays unfilled has to be
// raised as an error before the call.
PyObject *py_umap_smooth_knn_dist_f32(PyObject *, PyObject *args) {
    PyObject *dist_obj, *sigmas_obj, *rhos_obj;
    int n_samples, n_neighbors, n_iter;
    // Parsed as doubles because a Python float is one; each is narrowed to float at the call.
    double k, local_connectivity, bandwidth;
    if (!PyArg_ParseTuple(args, "OOOiididd", &dist_obj, &sigmas_obj, &rhos_obj, &n_samples, &n_neighbors,
                          &k, &n_iter, &local_connectivity, &bandwidth))
        return nullptr;
    if (n_samples <= 0 || n_neighbors <= 0) {
        PyErr_SetString(PyExc_ValueError, "n_samples and n_neighbors must be positive");
        return nullptr;
    }
    // The kernel would return without writing; say why instead.
    if (!((float)k > 0.0f) || n_iter <= 0) {
        // The test is made on k after narrowing, since that is the value the kernel sees: 1e-50 is
        // positive as a double but 0 as a float. Writing it as not greater than zero also catches
        // NaN, for which k <= 0 would be false.
        PyErr_SetString(PyExc_ValueError, "k and n_iter must be positive");
        return nullptr;
    }
    const Py_ssize_t flat = (Py_ssize_t)n_samples * n_neighbors;
    BufferGuard dist, sigmas, rhos;
    if (get_buffer(dist_obj, &dist.view, 0, 4, flat, "dist") != 0) return nullptr;
    // One value per sample, not per table entry, so n_samples items are enough for sigmas and for
    // rhos.
    if (get_buffer(sigmas_obj, &sigmas.view, 1, 4, n_samples, "sigmas") != 0) return nullptr;
    if (get_buffer(rhos_obj, &rhos.view, 1, 4, n_samples, "rhos") != 0) return nullptr;
    // Two calls cover the three pairs: sigmas with dist, sigmas with rhos, and rhos with dist.
    if (meets_any(sigmas.view, {&dist.view, &rhos.view}) || meets_any(rhos.view, {&dist.view})) {
        PyErr_SetString(PyExc_ValueError, "dist, sigmas, and rhos must not overlap");
        return nullptr;
    }
    Py_BEGIN_ALLOW_THREADS
    trovak_umap_smooth_knn_dist_f32(n_samples, n_neighbors, static_cast<const float *>(dist.view.buf), (float)k,
                                    n_iter, (float)local_connectivity, (float)bandwidth,
                                    static_cast<float *>(sigmas.view.buf), static_cast<float *>(rhos.view.buf));
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// The second stage on its own: the table and its sigmas and rhos in, one triplet per table entry
// out. Its rows, cols and vals have the shape that py_umap_symmetrize_fuzzy_graph_f32 takes as
// input, and sigmas and rhos have the shape that py_umap_smooth_knn_dist_f32 writes.
PyObject *py_umap_membership_strengths_f32(PyObject *, PyObject *args) {
    PyObject *idx_obj, *dist_obj, *sigmas_obj, *rhos_obj, *rows_obj, *cols_obj, *vals_obj, *dists_obj;
    int n_samples, n_neighbors, bipartite;
    if (!PyArg_ParseTuple(args, "OOOOOOOOiii", &idx_obj, &dist_obj, &sigmas_obj, &rhos_obj, &rows_obj,
                          &cols_obj, &vals_obj, &dists_obj, &n_samples, &n_neighbors, &bipartite))
        return nullptr;
    if (n_samples <= 0 || n_neighbors <= 0) {
        PyErr_SetString(PyExc_ValueError, "n_samples and n_neighbors must be positive");
        return nullptr;
    }
    const Py_ssize_t flat = (Py_ssize_t)n_samples * n_neighbors;
    // dists is optional; its guard stays empty when None is passed and then has nothing to
    // release.
    BufferGuard idx, dist, sigmas, rhos, rows, cols, vals, dists;
    if (get_buffer(idx_obj, &idx.view, 0, 4, flat, "idx") != 0) return nullptr;
    if (get_buffer(dist_obj, &dist.view, 0, 4, flat, "dist") != 0) return nullptr;
    if (get_buffer(sigmas_obj, &sigmas.view, 0, 4, n_samples, "sigmas") != 0) return nullptr;
    if (get_buffer(rhos_obj, &rhos.view, 0, 4, n_samples, "rhos") != 0) return nullptr;
    // The outputs need flat items and not twice that, because at this stage the graph is still
    // directed, with one slot per entry.
    if (get_buffer(rows_obj, &rows.view, 1, 4, flat, "rows") != 0) return nullptr;
    if (get_buffer(cols_obj, &cols.view, 1, 4, flat, "cols") != 0) return nullptr;
    if (get_buffer(vals_obj, &vals.view, 1, 4, flat, "vals") != 0) return nullptr;
    // dists None: the entries' distances are not copied out.
    const bool return_dists = dists_obj != Py_None;
    // The flag is tested first, so None is not offered to get_buffer, which would raise for it.
    if (return_dists && get_buffer(dists_obj, &dists.view, 1, 4, flat, "dists") != 0) return nullptr;
    // The array behind a named initializer_list lives as long as the list itself, so it can be
    // used in all the calls below. It holds pointers to the guards' views, which outlive it.
    const std::initializer_list<const Py_buffer *> inputs = {&idx.view, &dist.view, &sigmas.view, &rhos.view};
    // Each output is compared with the four inputs, then the outputs with each other so that every
    // pair comes up once: rows with cols and vals, then cols with vals. dists adds its own seven
    // comparisons, and only when it was given.
    if (meets_any(rows.view, inputs) || meets_any(cols.view, inputs) || meets_any(vals.view, inputs) ||
        meets_any(rows.view, {&cols.view, &vals.view}) || meets_any(cols.view, {&vals.view}) ||
        (return_dists && (meets_any(dists.view, inputs) ||
                          meets_any(dists.view, {&rows.view, &cols.view, &vals.view})))) {
        PyErr_SetString(PyExc_ValueError, "the outputs must not overlap each other or the inputs");
        return nullptr;
    }
    // The flag and the dists pointer are both derived from return_dists, so they agree: 1 with an
    // array, or 0 with null. bipartite is handed over as parsed.
    Py_BEGIN_ALLOW_THREADS
    trovak_umap_membership_strengths_f32(
        n_samples, n_neighbors, static_cast<const int32_t *>(idx.view.buf), static_cast<const float *>(dist.view.buf),
        static_cast<const float *>(sigmas.view.buf), static_cast<const float *>(rhos.view.buf), return_dists ? 1 : 0,
        bipartite, static_cast<int32_t *>(rows.view.buf), static_cast<int32_t *>(cols.view.buf),
        static_cast<float *>(vals.view.buf), return_dists ? static_cast<float *>(dists.view.buf) : nullptr);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// The third stage on its own, with the mix ratio that py_umap_graph_f32 fixes at 1 left to the
// caller. The input is a full table of n_samples * n_neighbors triplets, not a trimmed list, since
// the kernel is told the two sizes and no edge count.
PyObject *py_umap_symmetrize_fuzzy_graph_f32(PyObject *, PyObject *args) {
    PyObject *rows_obj, *cols_obj, *vals_obj, *out_rows_obj, *out_cols_obj, *out_vals_obj;
    int n_samples, n_neighbors;
    double set_op_mix_ratio;
    if (!PyArg_ParseTuple(args, "OOOOOOiid", &rows_obj, &cols_obj, &vals_obj, &out_rows_obj, &out_cols_obj,
                          &out_vals_obj, &n_samples, &n_neighbors, &set_op_mix_ratio))
        return nullptr;
    if (n_samples <= 0 || n_neighbors <= 0) {
        PyErr_SetString(PyExc_ValueError, "n_samples and n_neighbors must be positive");
        return nullptr;
    }
    const Py_ssize_t flat = (Py_ssize_t)n_samples * n_neighbors;
    BufferGuard rows, cols, vals, out_rows, out_cols, out_vals;
    // The inputs hold one item per directed entry and the outputs below two, so with 100 samples
    // and 10 neighbours that is 1000 items in and 2000 out.
    if (get_buffer(rows_obj, &rows.view, 0, 4, flat, "rows") != 0) return nullptr;
    if (get_buffer(cols_obj, &cols.view, 0, 4, flat, "cols") != 0) return nullptr;
    if (get_buffer(vals_obj, &vals.view, 0, 4, flat, "vals") != 0) return nullptr;
    if (get_buffer(out_rows_obj, &out_rows.view, 1, 4, 2 * flat, "out_rows") != 0) return nullptr;
    if (get_buffer(out_cols_obj, &out_cols.view, 1, 4, 2 * flat, "out_cols") != 0) return nullptr;
    if (get_buffer(out_vals_obj, &out_vals.view, 1, 4, 2 * flat, "out_vals") != 0) return nullptr;
    const std::initializer_list<const Py_buffer *> inputs = {&rows.view, &cols.view, &vals.view};
    // Three outputs against three inputs make nine comparisons, and the three pairs among the
    // outputs make twelve. An output that shared memory with an input would change triplets that
    // are still to be read.
    if (meets_any(out_rows.view, inputs) || meets_any(out_cols.view, inputs) || meets_any(out_vals.view, inputs) ||
        meets_any(out_rows.view, {&out_cols.view, &out_vals.view}) || meets_any(out_cols.view, {&out_vals.view})) {
        PyErr_SetString(PyExc_ValueError, "the outputs must not overlap each other or the inputs");
        return nullptr;
    }
    Py_BEGIN_ALLOW_THREADS
    trovak_umap_symmetrize_fuzzy_graph_f32(
        n_samples, n_neighbors, static_cast<const int32_t *>(rows.view.buf), static_cast<const int32_t *>(cols.view.buf),
        static_cast<const float *>(vals.view.buf), (float)set_op_mix_ratio, static_cast<int32_t *>(out_rows.view.buf),
        static_cast<int32_t *>(out_cols.view.buf), static_cast<float *>(out_vals.view.buf));
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// The package's fuzzy graph as CSR on n_threads threads: indices and data
// hold at least 2 n k items (the most edges there can be), indptr n + 1
// int64. Returns the edges written; MemoryError when scratch is short.
PyObject *py_umap_fuzzy_graph_csr_f32(PyObject *, PyObject *args) {
    // Goes from the neighbour table to a finished CSR graph in one kernel call, in contrast to
    // py_umap_graph_f32, which leaves slots for every possible edge. The arrays are sized for the
    // worst case beforehand and the returned count says how much of them is in use.
    PyObject *idx_obj, *dist_obj, *indptr_obj, *indices_obj, *data_obj;
    int n, k, n_threads;
    double local_connectivity, set_op_mix_ratio, cut;
    if (!PyArg_ParseTuple(args, "OOOOOiidddi", &idx_obj, &dist_obj, &indptr_obj, &indices_obj, &data_obj, &n, &k,
                          &local_connectivity, &set_op_mix_ratio, &cut, &n_threads))
        return nullptr;
    if (n <= 0 || k <= 0) {
        PyErr_SetString(PyExc_ValueError, "n_samples and n_neighbors must be positive");
        return nullptr;
    }
    const Py_ssize_t flat = (Py_ssize_t)n * k;
    BufferGuard idx, dist, indptr, indices, data;
    if (get_buffer(idx_obj, &idx.view, 0, 4, flat, "idx") != 0) return nullptr;
    if (get_buffer(dist_obj, &dist.view, 0, 4, flat, "dist") != 0) return nullptr;
    // Offsets are int64, 8 bytes each, because 2 n k can exceed the range of an int32; the column
    // indices name rows and stay at 4 bytes.
    if (get_buffer(indptr_obj, &indptr.view, 1, 8, (Py_ssize_t)n + 1, "indptr") != 0) return nullptr;
    if (get_buffer(indices_obj, &indices.view, 1, 4, 2 * flat, "indices") != 0) return nullptr;
    if (get_buffer(data_obj, &data.view, 1, 4, 2 * flat, "data") != 0) return nullptr;
    const std::initializer_list<const Py_buffer *> inputs = {&idx.view, &dist.view};
    // Six comparisons set the outputs apart from idx and dist, and three set them apart from each
    // other.
    if (meets_any(indptr.view, inputs) || meets_any(indices.view, inputs) || meets_any(data.view, inputs) ||
        meets_any(indptr.view, {&indices.view, &data.view}) || meets_any(indices.view, {&data.view})) {
        PyErr_SetString(PyExc_ValueError, "the outputs must not overlap each other or the inputs");
        return nullptr;
    }
    // The number of edges that fit in both arrays, from their real lengths: 400 bytes of indices
    // and 480 of data give 100. The checks above put it at 2 n k or more.
    const int64_t capacity = std::min(indices.view.len, data.view.len) / 4;
    // Carries either the edge count or a status code, hence 64 bits and the comparison after the
    // lock is back.
    int64_t nnz;
    Py_BEGIN_ALLOW_THREADS
    nnz = ostrel_graph::fuzzy_graph_csr(
        n, k, static_cast<const int32_t *>(idx.view.buf), static_cast<const float *>(dist.view.buf),
        (float)local_connectivity, (float)set_op_mix_ratio, (float)cut, n_threads,
        static_cast<int64_t *>(indptr.view.buf), static_cast<int32_t *>(indices.view.buf),
        static_cast<float *>(data.view.buf), capacity);
    Py_END_ALLOW_THREADS
    if (nnz == ostrel_graph::no_memory) return PyErr_NoMemory();
    // The count is returned as a long long because it may exceed an int.
    return PyLong_FromLongLong(nnz);
}

// The layout's edge list of a CSR graph (int64 indptr, int32 indices,
// float32 or float64 data of nnz items) into head, tail, eps (nnz items
// each). Returns the edges written, or -3 when no weight is positive.
PyObject *py_umap_edges_f32(PyObject *, PyObject *args) {
    // Turns a CSR graph into the three parallel arrays that the layout entries take as head, tail
    // and epochs_per_sample. Three kinds of outcome leave this function: an exception for
    // arguments or offsets that do not fit, MemoryError for scratch, and a number for everything
    // else.
    PyObject *indptr_obj, *indices_obj, *data_obj, *head_obj, *tail_obj, *eps_obj;
    int n_rows, n_epochs, n_threads;
    // nnz is passed in rather than read from indptr[n]; the kernel compares the two and answers
    // with refused when the offsets do not end there. It is a long long because the L format
    // writes one.
    long long nnz;
    if (!PyArg_ParseTuple(args, "OOOOOOiLii", &indptr_obj, &indices_obj, &data_obj, &head_obj, &tail_obj, &eps_obj,
                          &n_rows, &nnz, &n_epochs, &n_threads))
        return nullptr;
    // An nnz of 0 is allowed and describes a graph without edges; n_rows and n_epochs must be at
    // least 1.
    if (n_rows <= 0 || nnz < 0 || n_epochs <= 0) {
        PyErr_SetString(PyExc_ValueError, "n_rows and n_epochs must be positive, nnz not negative");
        return nullptr;
    }
    BufferGuard indptr, indices, data, head, tail, eps;
    if (get_buffer(indptr_obj, &indptr.view, 0, 8, (Py_ssize_t)n_rows + 1, "indptr") != 0) return nullptr;
    if (get_buffer(indices_obj, &indices.view, 0, 4, nnz, "indices") != 0) return nullptr;
    // Taken directly and not through get_buffer, since the item size may be 4 or 8 and get_buffer
    // accepts just one. The guard owns the view from here, so the error return below needs no
    // explicit release.
    if (PyObject_GetBuffer(data_obj, &data.view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) return nullptr;
    const bool wide = data.view.itemsize == 8;
    // A null format is replaced by an empty string so that it can be measured; it then yields no
    // type letter and is refused.
    const char *format = data.view.format ? data.view.format : "";
    // The type letter is the last character of the format, which skips a prefix: both "d" and "<d"
    // give 'd'. The empty string is tested first because its length minus one would wrap.
    const char kind = format[0] ? format[std::strlen(format) - 1] : '\0';
    // The letter has to agree with the item size, so an int64 or int32 array is refused. The
    // division comes after that test, when itemsize is known to be 4 or 8, so a zero item size
    // does not reach it.
    if (!(wide ? kind == 'd' : data.view.itemsize == 4 && kind == 'f') || data.view.len / data.view.itemsize < nnz) {
        PyErr_SetString(PyExc_ValueError, "data must be a C-contiguous float32 or float64 buffer of nnz items");
        return nullptr;
    }
    // Each output gets nnz slots, enough for every stored weight; the returned count may be lower.
    if (get_buffer(head_obj, &head.view, 1, 4, nnz, "head") != 0) return nullptr;
    if (get_buffer(tail_obj, &tail.view, 1, 4, nnz, "tail") != 0) return nullptr;
    if (get_buffer(eps_obj, &eps.view, 1, 4, nnz, "epochs_per_sample") != 0) return nullptr;
    const std::initializer_list<const Py_buffer *> inputs = {&indptr.view, &indices.view, &data.view};
    if (meets_any(head.view, inputs) || meets_any(tail.view, inputs) || meets_any(eps.view, inputs) ||
        meets_any(head.view, {&tail.view, &eps.view}) || meets_any(tail.view, {&eps.view})) {
        PyErr_SetString(PyExc_ValueError, "the outputs must not overlap each other or the inputs");
        return nullptr;
    }
    // 64 bits wide because it holds an edge count as well as the negative codes.
    int64_t rc;
    Py_BEGIN_ALLOW_THREADS
    rc = ostrel_graph::epochs_per_sample(
        n_rows, nnz, static_cast<const int64_t *>(indptr.view.buf), static_cast<const int32_t *>(indices.view.buf),
        data.view.buf, wide ? 1 : 0, n_epochs, n_threads, static_cast<int32_t *>(head.view.buf),
        static_cast<int32_t *>(tail.view.buf), static_cast<float *>(eps.view.buf));
    Py_END_ALLOW_THREADS
    if (rc == ostrel_graph::no_memory) return PyErr_NoMemory();
    // Turned into an exception because it is the caller's offsets that are at fault. The test has
    // to wait until the lock is back, as setting an exception needs it.
    if (rc == ostrel_graph::refused) {
        PyErr_SetString(PyExc_ValueError, "indptr must start at 0, not decrease, and end at nnz");
        return nullptr;
    }
    // Returned as a plain number, including the -3 for a graph without a positive weight, so the
    // caller has to look at the sign before using it as a length.
    return PyLong_FromLongLong(rc);
}

// True when every entry of a lies in [0, n).
bool indices_in_range(const int32_t *a, Py_ssize_t count, int n) {
    // Stops at the first bad entry. An empty list has none and gives true, so a graph without
    // edges passes.
    for (Py_ssize_t i = 0; i < count; i++)
        if (a[i] < 0 || a[i] >= n) return false;
    return true;
}

// Acquires an edge list (head, tail, epochs_per_sample; 4-byte items, any
// length) and checks that its arrays have one length, given in *n_edges.
int get_edges(PyObject *head_obj, PyObject *tail_obj, PyObject *eps_obj, BufferGuard &head,
              BufferGuard &tail, BufferGuard &eps, Py_ssize_t *n_edges) {
    // The views go into guards that the caller owns, so on failure the ones already taken are
    // released when the caller returns. A minimum of 0 leaves the length open, as it is head that
    // defines the number of edges.
    if (get_buffer(head_obj, &head.view, 0, 4, 0, "head") != 0) return -1;
    if (get_buffer(tail_obj, &tail.view, 0, 4, 0, "tail") != 0) return -1;
    if (get_buffer(eps_obj, &eps.view, 0, 4, 0, "epochs_per_sample") != 0) return -1;
    *n_edges = head.view.len / 4;
    // *n_edges has been written by now even if this test fails, so the caller may use it only
    // after a return of 0. Equal lengths matter because the kernels receive one count for all
    // three arrays.
    if (tail.view.len / 4 != *n_edges || eps.view.len / 4 != *n_edges) {
        PyErr_SetString(PyExc_ValueError, "head, tail, and epochs_per_sample lengths must match");
        return -1;
    }
    return 0;
}

// An edge end outside the embedding would make the optimiser read and write
// outside the caller's buffer: ValueError, and false, for any.
bool edges_in_range(const BufferGuard &head, const BufferGuard &tail, Py_ssize_t n_edges,
                    int n_samples) {
    // Reads n_edges items of both arrays, so it has to come after get_edges, which proves that
    // both are that long. tail is looked at only when head has passed.
    if (indices_in_range(static_cast<const int32_t *>(head.view.buf), n_edges, n_samples) &&
        indices_in_range(static_cast<const int32_t *>(tail.view.buf), n_edges, n_samples))
        return true;
    // Sets the exception itself, so a caller that gets false only has to return nullptr.
    PyErr_SetString(PyExc_ValueError, "head and tail entries must lie in [0, n_samples)");
    return false;
}

// The whole layout in one call: the threaded optimiser with n_threads
// workers, or (with_workers) n_workers logical workers on at most n_threads
// threads. Both take the same arguments and checks.
PyObject *layout_whole(PyObject *args, bool with_workers) {
    // Serves two Python entries that differ in one argument and in the kernel. The edge list is
    // acquired by get_edges, then its ends are tested by edges_in_range against the same n_samples
    // that sized the embedding; only together do the two checks keep every row the optimiser
    // addresses within n_samples * dim floats.
    PyObject *embedding_obj, *head_obj, *tail_obj, *eps_obj;
    // n_workers is filled in only by the longer format; the other kernel takes no such argument.
    int n_samples, dim, n_epochs, n_threads, n_workers = 0;
    double a, b, gamma, initial_alpha, negative_sample_rate;
    unsigned long long seed;
    const int parsed =
        with_workers
            ? PyArg_ParseTuple(args, "OOOOiiidddddKii", &embedding_obj, &head_obj, &tail_obj,
                               &eps_obj, &n_samples, &dim, &n_epochs, &a, &b, &gamma,
                               &initial_alpha, &negative_sample_rate, &seed, &n_workers, &n_threads)
            : PyArg_ParseTuple(args, "OOOOiiidddddKi", &embedding_obj, &head_obj, &tail_obj,
                               &eps_obj, &n_samples, &dim, &n_epochs, &a, &b, &gamma,
                               &initial_alpha, &negative_sample_rate, &seed, &n_threads);
    if (!parsed) return nullptr;
    // n_samples and dim size the embedding below, and n_samples is also the upper bound of the
    // edge ends, so they are tested before either use.
    if (n_samples <= 0 || dim <= 0 || n_epochs <= 0) {
        PyErr_SetString(PyExc_ValueError, "n_samples, dim, and n_epochs must be positive");
        return nullptr;
    }
    BufferGuard embedding, head, tail, eps;
    // Writable, because the layout is optimised in place: the caller's array holds the starting
    // positions before the call and the result after it.
    if (get_buffer(embedding_obj, &embedding.view, 1, 4, (Py_ssize_t)n_samples * dim,
                   "embedding") != 0)
        return nullptr;
    Py_ssize_t n_edges;
    if (get_edges(head_obj, tail_obj, eps_obj, head, tail, eps, &n_edges) != 0) return nullptr;
    // Runs with the lock held because it may raise, and costs one pass over head and tail.
    if (!edges_in_range(head, tail, n_edges, n_samples)) return nullptr;
    const auto *h = static_cast<const int32_t *>(head.view.buf);
    const auto *t = static_cast<const int32_t *>(tail.view.buf);
    auto *emb = static_cast<float *>(embedding.view.buf);
    const auto *e = static_cast<const float *>(eps.view.buf);
    int rc;
    // The doubles are narrowed to float at the call. The two kernels take the same list up to the
    // seed, after which the first has n_workers in front of n_threads.
    Py_BEGIN_ALLOW_THREADS
    rc = with_workers
             ? trovak_umap_optimize_layout_workers_f32(
                   emb, n_samples, dim, h, t, (int64_t)n_edges, e, n_epochs, (float)a, (float)b,
                   (float)gamma, (float)initial_alpha, (float)negative_sample_rate,
                   static_cast<uint64_t>(seed), n_workers, n_threads)
             : trovak_umap_optimize_layout_euclidean_f32_parallel(
                   emb, n_samples, dim, h, t, (int64_t)n_edges, e, n_epochs, (float)a, (float)b,
                   (float)gamma, (float)initial_alpha, (float)negative_sample_rate,
                   static_cast<uint64_t>(seed), n_threads);
    Py_END_ALLOW_THREADS
    return PyLong_FromLong(rc);
}

PyObject *py_umap_layout_euclidean_f32(PyObject *, PyObject *args) { return layout_whole(args, false); }

// --- layouts on caller-held state (epoch ranges, logical workers) ---------------------

// The state is a writable 1-D buffer of bytes (a uint8 NumPy array): taken
// with itemsize 1. Its size and header are the kernels' to check.
PyObject *py_umap_layout_state_bytes(PyObject *, PyObject *args) {
    // The first step of a layout on caller-held state: ask for the size, allocate a byte array of
    // it, fill it with py_umap_layout_state_init_f32, then call py_umap_layout_epochs_f32 for one
    // range of epochs after another. The state carries the edges, so they are passed only once.
    long long n_edges;
    if (!PyArg_ParseTuple(args, "L", &n_edges)) return nullptr;
    // The number of edges is not tested here; according to the method table the answer for an
    // impossible count is 0, so a caller has to test for that before allocating.
    return PyLong_FromLongLong(trovak_umap_layout_state_bytes(n_edges));
}

// Writes the edge list into the caller's bytes, together with the worker and substep counts. Its
// result is the kernel's status, so a non-exception return still has to be looked at.
PyObject *py_umap_layout_state_init_f32(PyObject *, PyObject *args) {
    PyObject *state_obj, *head_obj, *tail_obj, *eps_obj;
    int n_samples, n_workers, n_substeps;
    double negative_sample_rate;
    if (!PyArg_ParseTuple(args, "OOOOidii", &state_obj, &head_obj, &tail_obj, &eps_obj, &n_samples,
                          &negative_sample_rate, &n_workers, &n_substeps))
        return nullptr;
    if (n_samples <= 0) {
        PyErr_SetString(PyExc_ValueError, "n_samples must be positive");
        return nullptr;
    }
    BufferGuard state, head, tail, eps;
    // The view is writable and any length passes, since the kernel gets the byte length and judges
    // whether it is enough.
    if (get_buffer(state_obj, &state.view, 1, 1, 0, "state") != 0) return nullptr;
    Py_ssize_t n_edges;
    if (get_edges(head_obj, tail_obj, eps_obj, head, tail, eps, &n_edges) != 0) return nullptr;
    // The kernel writes the state while it reads the edges, so sharing memory would change the
    // edges half way through. The three inputs may share memory with each other, as none of them
    // is written.
    for (const Py_buffer *in : {&head.view, &tail.view, &eps.view}) {
        if (ranges_meet(in->buf, in->len, state.view.buf, state.view.len)) {
            PyErr_SetString(PyExc_ValueError, "state must not overlap the other buffers");
            return nullptr;
        }
    }
    // Done before the ends go into the state. py_umap_layout_epochs_f32 takes no edge list, so it
    // has no chance to repeat this test.
    if (!edges_in_range(head, tail, n_edges, n_samples)) return nullptr;
    const auto *h = static_cast<const int32_t *>(head.view.buf);
    const auto *t = static_cast<const int32_t *>(tail.view.buf);
    int rc;
    Py_BEGIN_ALLOW_THREADS
    rc = trovak_umap_layout_state_init_f32(state.view.buf, (int64_t)state.view.len, n_samples, h, t,
                                           (int64_t)n_edges, static_cast<const float *>(eps.view.buf),
                                           (float)negative_sample_rate, n_workers, n_substeps);
    Py_END_ALLOW_THREADS
    return PyLong_FromLong(rc);
}

// Hands the kernel's verdict back as a number and raises only for arguments that cannot be parsed
// or read. The state is taken read-only, so a bytes object will do, for instance one loaded from a
// file.
PyObject *py_umap_layout_state_check(PyObject *, PyObject *args) {
    PyObject *state_obj;
    int n_samples;
    if (!PyArg_ParseTuple(args, "Oi", &state_obj, &n_samples)) return nullptr;
    BufferGuard state;
    if (get_buffer(state_obj, &state.view, 0, 1, 0, "state") != 0) return nullptr;
    int rc;
    // The lock is released because the check goes through the records as well as the header, so
    // its time can grow with the number of edges.
    Py_BEGIN_ALLOW_THREADS
    rc = trovak_umap_layout_state_check(state.view.buf, (int64_t)state.view.len, n_samples);
    Py_END_ALLOW_THREADS
    return PyLong_FromLong(rc);
}

// Reads back the four numbers a state was made with. Unlike py_umap_layout_state_check it raises
// ValueError when the bytes hold no valid state, because there would be nothing meaningful to
// return.
PyObject *py_umap_layout_state_info(PyObject *, PyObject *args) {
    PyObject *state_obj;
    if (!PyArg_ParseTuple(args, "O", &state_obj)) return nullptr;
    BufferGuard state;
    if (get_buffer(state_obj, &state.view, 0, 1, 0, "state") != 0) return nullptr;
    int64_t n_edges;
    int n_samples, n_workers, n_substeps;
    // The four outputs are uninitialised until this call succeeds, so they are read only after it
    // returned 0. The lock is kept for this call.
    if (trovak_umap_layout_state_info(state.view.buf, (int64_t)state.view.len, &n_edges, &n_samples,
                                      &n_workers, &n_substeps) != 0) {
        PyErr_SetString(PyExc_ValueError, "state does not hold a layout state of this build");
        return nullptr;
    }
    // The L format reads a long long from the variable arguments, and int64_t is a plain long on
    // some platforms, hence the cast.
    return Py_BuildValue("(Liii)", (long long)n_edges, n_samples, n_workers, n_substeps);
}

// Advances a layout by the epochs [epoch_lo, epoch_hi) and leaves both embedding and state changed
// in place, so a later call can go on from epoch_hi. n_epochs is the length of the whole run and
// not of this range. With a seconds array the call goes to the engine's own function; without one
// it goes to the plain kernel entry.
PyObject *py_umap_layout_epochs_f32(PyObject *, PyObject *args) {
    // An omitted seconds array and an explicit None mean the same: no timing.
    PyObject *embedding_obj, *state_obj, *seconds_obj = Py_None;
    int n_samples, dim, n_epochs, epoch_lo, epoch_hi, n_threads;
    double a, b, gamma, initial_alpha;
    unsigned long long seed;
    if (!PyArg_ParseTuple(args, "OOiiiiiddddKi|O", &embedding_obj, &state_obj, &n_samples, &dim, &n_epochs,
                          &epoch_lo, &epoch_hi, &a, &b, &gamma, &initial_alpha, &seed, &n_threads, &seconds_obj))
        return nullptr;
    if (n_samples <= 0 || dim <= 0 || n_epochs <= 0) {
        PyErr_SetString(PyExc_ValueError, "n_samples, dim, and n_epochs must be positive");
        return nullptr;
    }
    BufferGuard embedding, state, seconds;
    if (get_buffer(embedding_obj, &embedding.view, 1, 4, (Py_ssize_t)n_samples * dim, "embedding") != 0)
        return nullptr;
    // Writable, unlike in the check and info entries, because running epochs updates the records.
    if (get_buffer(state_obj, &state.view, 1, 1, 0, "state") != 0) return nullptr;
    // The embedding moves while the state's records are read and written.
    if (ranges_meet(embedding.view.buf, (Py_ssize_t)n_samples * dim * 4, state.view.buf, state.view.len)) {
        PyErr_SetString(PyExc_ValueError, "embedding and state must not overlap");
        return nullptr;
    }
    // Holds the engine's defaults unless the block below sets task_seconds; a null task_seconds is
    // what selects the plain kernel at the end.
    trovak_layout::engine_paths paths;
    if (seconds_obj != Py_None) {
        // One float64 per task of the call: 2 S phases per epoch, T tasks each.
        int64_t n_edges = 0;
        // rows only receives the state's sample count, which the info call reports along with the
        // others; the size of the seconds array does not depend on it.
        int workers = 0, substeps = 0, rows = 0;
        // The worker and substep counts are known only to the state, so it has to be read before
        // the array can be sized. The range test is part of the same condition because a reversed
        // range would make the task count negative, and a negative minimum passes any array.
        if (trovak_umap_layout_state_info(state.view.buf, (int64_t)state.view.len, &n_edges, &rows, &workers,
                                          &substeps) != 0 ||
            epoch_lo < 0 || epoch_hi < epoch_lo) {
            PyErr_SetString(PyExc_ValueError, "task_seconds needs a layout state and a range of epochs");
            return nullptr;
        }
        // For epochs [10, 15) with 4 substeps and 8 workers this is 5 * 2 * 4 * 8 = 320 doubles.
        // The difference of two non-negative ints fits an int, and it is widened before the
        // multiplications.
        const Py_ssize_t tasks = (Py_ssize_t)(epoch_hi - epoch_lo) * 2 * substeps * workers;
        // An empty range needs 0 items, so an empty array is long enough for it.
        if (get_buffer(seconds_obj, &seconds.view, 1, 8, tasks, "task_seconds") != 0) return nullptr;
        // The format is compared as well as the item size, so an int64 array is refused. The whole
        // seconds view must be clear of the embedding and the state, both of which the engine
        // writes while tasks are timed.
        if (!seconds.view.format || std::strcmp(seconds.view.format, "d") != 0 ||
            ranges_meet(seconds.view.buf, seconds.view.len, embedding.view.buf, (Py_ssize_t)n_samples * dim * 4) ||
            ranges_meet(seconds.view.buf, seconds.view.len, state.view.buf, state.view.len)) {
            PyErr_SetString(PyExc_ValueError, "task_seconds must be its own float64 array");
            return nullptr;
        }
        // Set only after every check has passed. The pointer stays valid because the seconds guard
        // was declared outside this block and lives until the function returns.
        paths.task_seconds = static_cast<double *>(seconds.view.buf);
    }
    int rc;
    Py_BEGIN_ALLOW_THREADS
    auto *emb = static_cast<float *>(embedding.view.buf);
    // Both calls take the same arguments; the first adds paths, which carries the timing array.
    rc = paths.task_seconds
             ? trovak_layout::layout_epochs(emb, n_samples, dim, state.view.buf, (int64_t)state.view.len, n_epochs,
                                            epoch_lo, epoch_hi, (float)a, (float)b, (float)gamma,
                                            (float)initial_alpha, static_cast<uint64_t>(seed), n_threads, paths)
             : trovak_umap_layout_epochs_f32(emb, n_samples, dim, state.view.buf, (int64_t)state.view.len, n_epochs,
                                             epoch_lo, epoch_hi, (float)a, (float)b, (float)gamma,
                                             (float)initial_alpha, static_cast<uint64_t>(seed), n_threads);
    Py_END_ALLOW_THREADS
    return PyLong_FromLong(rc);
}

// Same checks as py_umap_layout_euclidean_f32, through the same body, with n_workers read in front
// of n_threads.
PyObject *py_umap_layout_workers_f32(PyObject *, PyObject *args) { return layout_whole(args, true); }

// Nearest fitted rows of new rows. The graph's offsets decide how many
// indices the kernel reads: the last offset must lie inside `indices`. Two
// optional trailing arguments give each query entry rows of its own: an
// m x n_query_entries int32 buffer (-1 for none) and its width.
// The trees of a forest given as the tuple (tree_nodes, split_a, split_b,
// offset, children, tree_leaves, leaf_bounds, rows, width); sizes are checked
// here, the numbers inside by the kernel.
struct ForestBuffers {
    // The guards live in the same object as the struct of raw pointers made from them, so the
    // pointers are valid for as long as a ForestBuffers exists. It must therefore outlive the
    // kernel call that uses forest.
    BufferGuard tree_nodes, split_a, split_b, offset, children, tree_leaves, leaf_bounds, rows;
    // All null and zero until get succeeds; a failed get leaves it that way because the assignment
    // is its last step.
    trovak_forest forest{};

    // Takes the two offset arrays first, since they say how many trees, nodes and leaves there
    // are, and sizes the other six from them. n is the number of fitted rows. Returns 0, or -1
    // with an exception set; views taken before a failure stay in the members and are released
    // with the object.
    int get(PyObject *obj, int n) {
        // Borrowed from the tuple, which the caller's argument tuple keeps alive; the views hold
        // references of their own.
        PyObject *nodes_obj, *a_obj, *b_obj, *off_obj, *children_obj, *leaves_obj, *bounds_obj, *rows_obj;
        int width;
        if (!PyArg_ParseTuple(obj, "OOOOOOOOi", &nodes_obj, &a_obj, &b_obj, &off_obj, &children_obj, &leaves_obj,
                              &bounds_obj, &rows_obj, &width))
            return -1;
        // At least two offsets, a start and an end, so a forest has at least one tree.
        if (get_buffer(nodes_obj, &tree_nodes.view, 0, 8, 2, "tree_nodes") != 0) return -1;
        if (get_buffer(leaves_obj, &tree_leaves.view, 0, 8, 2, "tree_leaves") != 0) return -1;
        // One offset more than there are trees: 24 bytes are 3 offsets and so 2 trees.
        const Py_ssize_t n_trees = tree_nodes.view.len / 8 - 1;
        // Both arrays must describe the same number of trees. The upper bound keeps the later cast
        // of n_trees to int exact.
        if (tree_leaves.view.len / 8 != n_trees + 1 || n_trees > INT32_MAX / 2) {
            PyErr_SetString(PyExc_ValueError, "tree_nodes and tree_leaves must hold n_trees + 1 items");
            return -1;
        }
        const auto *nodes = static_cast<const int64_t *>(tree_nodes.view.buf);
        const auto *leaves = static_cast<const int64_t *>(tree_leaves.view.buf);
        // The last offset of each array is its total: node offsets 0, 4, 9 mean two trees with 4
        // and 5 nodes, 9 in all. Reading element n_trees is within bounds because both arrays were
        // just shown to have n_trees + 1 items.
        const int64_t n_nodes = nodes[n_trees], n_leaves = leaves[n_trees];
        // A negative total would pass the length tests below for any array.
        if (n_nodes < 0 || n_leaves < 0) {
            PyErr_SetString(PyExc_ValueError, "tree_nodes and tree_leaves must end in counts");
            return -1;
        }
        // One item per node across all trees, so 9 nodes need 9 items in split_a, split_b and
        // offset alike.
        if (get_buffer(a_obj, &split_a.view, 0, 4, n_nodes, "split_a") != 0) return -1;
        if (get_buffer(b_obj, &split_b.view, 0, 4, n_nodes, "split_b") != 0) return -1;
        if (get_buffer(off_obj, &offset.view, 0, 4, n_nodes, "offset") != 0) return -1;
        // Two children per node, so 9 nodes need 18 items. split_a has already been shown to hold
        // n_nodes items, so the doubled count cannot leave the 64-bit range.
        if (get_buffer(children_obj, &children.view, 0, 4, 2 * n_nodes, "children") != 0) return -1;
        if (get_buffer(bounds_obj, &leaf_bounds.view, 0, 4, 2 * n_leaves, "leaf_bounds") != 0) return -1;
        // Every tree has its own list of all n rows, so 2 trees over 1000 rows need 2000 items.
        // n_trees is an n_trees-sized 64-bit value here, so the product is not formed in int.
        if (get_buffer(rows_obj, &rows.view, 0, 4, n_trees * n, "rows") != 0) return -1;
        // The initialiser is positional, so its order has to follow the fields of trovak_forest:
        // several neighbours have the same pointer type and a swap would compile.
        forest = trovak_forest{(int)n_trees,
                               nodes,
                               static_cast<const int32_t *>(split_a.view.buf),
                               static_cast<const int32_t *>(split_b.view.buf),
                               static_cast<const float *>(offset.view.buf),
                               static_cast<const int32_t *>(children.view.buf),
                               leaves,
                               static_cast<const int32_t *>(leaf_bounds.view.buf),
                               static_cast<const int32_t *>(rows.view.buf),
                               width};
        return 0;
    }
};

// Builds the arrays that ForestBuffers later takes apart, at their largest possible size, because
// the real number of nodes and leaves is known only after the trees are split. The counts array
// has room for two int64 values per tree.
PyObject *py_knn_forest_build_f32(PyObject *, PyObject *args) {
    PyObject *x_obj, *a_obj, *b_obj, *off_obj, *children_obj, *bounds_obj, *rows_obj, *counts_obj;
    int n, d, n_trees, leaf_size, n_threads;
    unsigned long long seed;
    if (!PyArg_ParseTuple(args, "OiiiiKOOOOOOOi", &x_obj, &n, &d, &n_trees, &leaf_size, &seed, &a_obj, &b_obj,
                          &off_obj, &children_obj, &bounds_obj, &rows_obj, &counts_obj, &n_threads))
        return nullptr;
    if (n <= 0 || d <= 0 || n_trees <= 0 || leaf_size <= 0) {
        PyErr_SetString(PyExc_ValueError, "n, d, n_trees, and leaf_size must be positive");
        return nullptr;
    }
    // A binary tree with at most n non-empty leaves has at most n - 1 inner nodes. For n = 5 and 3
    // trees that gives 12 node slots and 15 row slots. A single row would give 0, so one slot per
    // tree is kept there.
    const Py_ssize_t nodes = (Py_ssize_t)n_trees * (n > 1 ? n - 1 : 1), rows_len = (Py_ssize_t)n_trees * n;
    BufferGuard x, a, b, off, children, bounds, rows, counts;
    if (get_buffer(x_obj, &x.view, 0, 4, (Py_ssize_t)n * d, "x") != 0) return nullptr;
    if (get_buffer(a_obj, &a.view, 1, 4, nodes, "split_a") != 0) return nullptr;
    if (get_buffer(b_obj, &b.view, 1, 4, nodes, "split_b") != 0) return nullptr;
    if (get_buffer(off_obj, &off.view, 1, 4, nodes, "offset") != 0) return nullptr;
    // Two children per node, 24 items in the example of 12 nodes.
    if (get_buffer(children_obj, &children.view, 1, 4, 2 * nodes, "children") != 0) return nullptr;
    // A tree over n rows has at most n leaves, and each leaf takes two bounds, so 2 * n per tree
    // is enough: 30 items for 3 trees over 5 rows.
    if (get_buffer(bounds_obj, &bounds.view, 1, 4, 2 * rows_len, "leaf_bounds") != 0) return nullptr;
    if (get_buffer(rows_obj, &rows.view, 1, 4, rows_len, "rows") != 0) return nullptr;
    if (get_buffer(counts_obj, &counts.view, 1, 8, 2 * (Py_ssize_t)n_trees, "counts") != 0) return nullptr;
    // Workers write every output while they read x.
    for (const Py_buffer *out : {&a.view, &b.view, &off.view, &children.view, &bounds.view, &rows.view,
                                 &counts.view}) {
        // Each output is held against all eight buffers, so pairs of outputs come up twice, which
        // does no harm. The lists hold addresses of views, not of data.
        for (const Py_buffer *other : {&x.view, &a.view, &b.view, &off.view, &children.view, &bounds.view,
                                       &rows.view, &counts.view}) {
            // other != out skips only the comparison of a view with itself. One array passed for
            // two arguments gives two views at different addresses, so it is still found.
            if (other != out && ranges_meet(out->buf, out->len, other->buf, other->len)) {
                PyErr_SetString(PyExc_ValueError, "the forest's outputs must not overlap x or each other");
                return nullptr;
            }
        }
    }
    // The kernel's status is returned as a number; exceptions come only from the checks above.
    int rc;
    Py_BEGIN_ALLOW_THREADS
    rc = trovak_knn_forest_build_f32(n, d, static_cast<const float *>(x.view.buf), n_trees, leaf_size,
                                     (uint64_t)seed, static_cast<int32_t *>(a.view.buf),
                                     static_cast<int32_t *>(b.view.buf), static_cast<float *>(off.view.buf),
                                     static_cast<int32_t *>(children.view.buf),
                                     static_cast<int32_t *>(bounds.view.buf), static_cast<int32_t *>(rows.view.buf),
                                     static_cast<int64_t *>(counts.view.buf), n_threads);
    Py_END_ALLOW_THREADS
    return PyLong_FromLong(rc);
}

// Searches a fitted neighbour graph for m new rows. Three of the inputs are optional starting
// points or helpers: entries of each query's own with their width, and a forest. Where one is
// missing its guard stays empty, and the kernel gets a null pointer in its place.
PyObject *py_knn_query_f32(PyObject *, PyObject *args) {
    PyObject *x_obj, *indptr_obj, *indices_obj, *entries_obj, *q_obj, *idx_obj, *dist_obj;
    // Null stands for an argument that was left out.
    PyObject *own_obj = nullptr, *forest_obj = nullptr;
    int n, d, n_entries, m, k, n_threads, n_own = 0;
    double epsilon;
    if (!PyArg_ParseTuple(args, "OOOOOOOiiiiidi|OiO", &x_obj, &indptr_obj, &indices_obj, &entries_obj,
                          &q_obj, &idx_obj, &dist_obj, &n, &d, &n_entries, &m, &k, &epsilon,
                          &n_threads, &own_obj, &n_own, &forest_obj))
        return nullptr;
    // None is folded into null, so the code below has a single test for a missing argument. This
    // also lets a caller skip the own entries and still pass a forest in the last position.
    if (own_obj == Py_None) own_obj = nullptr;
    if (forest_obj == Py_None) forest_obj = nullptr;
    // The width matters only when the array is given; without it any n_own is accepted here and
    // replaced by 0 at the call.
    if (own_obj && n_own <= 0) {
        PyErr_SetString(PyExc_ValueError, "n_query_entries must be positive");
        return nullptr;
    }
    if (n <= 0 || d <= 0 || n_entries <= 0 || m <= 0 || k <= 0) {
        PyErr_SetString(PyExc_ValueError, "n, d, n_entries, m, and k must be positive");
        return nullptr;
    }
    BufferGuard x, indptr, indices, entries, q, idx, dist, own;
    if (get_buffer(x_obj, &x.view, 0, 4, (Py_ssize_t)n * d, "x") != 0) return nullptr;
    if (get_buffer(indptr_obj, &indptr.view, 0, 8, (Py_ssize_t)n + 1, "indptr") != 0) return nullptr;
    // Taken with no minimum length, since the number needed is an offset that is read next.
    if (get_buffer(indices_obj, &indices.view, 0, 4, 0, "indices") != 0) return nullptr;
    // Element n exists because the view was shown to hold n + 1 offsets.
    const int64_t last = static_cast<const int64_t *>(indptr.view.buf)[n];
    // The offset is compared with the items really present: with 40 bytes of indices a last offset
    // of 10 passes and 11 is refused. Negative offsets are caught first.
    if (last < 0 || last > (int64_t)(indices.view.len / 4)) {
        PyErr_SetString(PyExc_ValueError, "indices must hold indptr[n] items");
        return nullptr;
    }
    if (get_buffer(entries_obj, &entries.view, 0, 4, n_entries, "entries") != 0) return nullptr;
    // A table of m rows with n_own entries each, -1 where a query has fewer.
    if (own_obj && get_buffer(own_obj, &own.view, 0, 4, (Py_ssize_t)m * n_own, "query_entries") != 0)
        return nullptr;
    if (get_buffer(q_obj, &q.view, 0, 4, (Py_ssize_t)m * d, "q") != 0) return nullptr;
    // Declared outside the condition so that its views last until the function returns and not
    // just to the end of an if block. Without a forest all eight guards are empty.
    ForestBuffers forest;
    // n is passed along because each tree lists every fitted row, which sizes the forest's rows
    // array.
    if (forest_obj && forest.get(forest_obj, n) != 0) return nullptr;
    if (get_buffer(idx_obj, &idx.view, 1, 4, (Py_ssize_t)m * k, "idx") != 0) return nullptr;
    if (get_buffer(dist_obj, &dist.view, 1, 4, (Py_ssize_t)m * k, "dist") != 0) return nullptr;
    // Workers write idx and dist while others read every input: shared memory
    // would be a data race.
    const Py_ssize_t out_len = (Py_ssize_t)m * k * 4;
    // Every input view is listed, the optional ones too; a null buf marks those that were not
    // given. Inputs are compared at full length, the outputs at the m * k items that are written.
    for (const Py_buffer *in : {&x.view, &indptr.view, &indices.view, &entries.view, &q.view, &own.view,
                                &forest.tree_nodes.view, &forest.split_a.view, &forest.split_b.view,
                                &forest.offset.view, &forest.children.view, &forest.tree_leaves.view,
                                &forest.leaf_bounds.view, &forest.rows.view}) {
        if (in->buf && (ranges_meet(in->buf, in->len, idx.view.buf, out_len) ||
                        ranges_meet(in->buf, in->len, dist.view.buf, out_len))) {
            PyErr_SetString(PyExc_ValueError, "idx and dist must not overlap the inputs");
            return nullptr;
        }
    }
    // The same pair of outputs in one array would let the indices of one query overwrite the
    // distances of another.
    if (ranges_meet(idx.view.buf, out_len, dist.view.buf, out_len)) {
        PyErr_SetString(PyExc_ValueError, "idx and dist must not overlap");
        return nullptr;
    }
    // own.view.buf is null when no own entries were given, and the count beside it is then forced
    // to 0, so the kernel is not told a width without an array. The forest is passed as a null
    // pointer in the same way.
    int rc;
    Py_BEGIN_ALLOW_THREADS
    rc = trovak_knn_query_forest_f32(n, d, static_cast<const float *>(x.view.buf),
                                     static_cast<const int64_t *>(indptr.view.buf),
                                     static_cast<const int32_t *>(indices.view.buf),
                                     static_cast<const int32_t *>(entries.view.buf), n_entries,
                                     static_cast<const int32_t *>(own.view.buf), own_obj ? n_own : 0,
                                     forest_obj ? &forest.forest : nullptr, m,
                                     static_cast<const float *>(q.view.buf), k, (float)epsilon,
                                     static_cast<int32_t *>(idx.view.buf), static_cast<float *>(dist.view.buf),
                                     n_threads);
    Py_END_ALLOW_THREADS
    return PyLong_FromLong(rc);
}

// Takes one side's rows: n dense rows of d floats when indptr_obj is None,
// else CSR rows (indptr n + 1 int64, x and indices at least indptr[n] items).
int get_rows(PyObject *x_obj, PyObject *indptr_obj, PyObject *indices_obj, int n, int d, BufferGuard &x,
             BufferGuard &indptr, BufferGuard &indices, const char *x_name, const char *indptr_name,
             const char *indices_name) {
    // Shared by the fitted rows and the queries of py_knn_query_metric_f32, with the names as
    // parameters so that an error tells which side failed. The views go into the caller's guards;
    // on -1 the exception is set and the guards clean up.
    Py_ssize_t values = (Py_ssize_t)n * d;
    if (indptr_obj != Py_None) {
        if (get_buffer(indptr_obj, &indptr.view, 0, 8, (Py_ssize_t)n + 1, indptr_name) != 0) return -1;
        // Only the last offset sizes the arrays: 0, 3, 7 for two rows means 7 values and 7
        // indices.
        values = (Py_ssize_t) static_cast<const int64_t *>(indptr.view.buf)[n];
        if (values < 0) {
            PyErr_Format(PyExc_ValueError, "%s must end at a non-negative count", indptr_name);
            return -1;
        }
        // Acquired only in the CSR case. For dense rows indices_obj is not looked at and its guard
        // stays empty, which becomes a null pointer at the kernel call.
        if (get_buffer(indices_obj, &indices.view, 0, 4, values, indices_name) != 0) return -1;
    }
    // Last because its length depends on the shape found above: n * d for dense rows, or the
    // stored count for CSR, where x holds just the values.
    return get_buffer(x_obj, &x.view, 0, 4, values, x_name);
}

// knn_query_metric_f32(x, x_indptr, x_indices, indptr, indices, entries,
// query_entries, q, q_indptr, q_indices, idx, dist, n, d, n_entries,
// n_query_entries, m, k, metric, p, epsilon, n_threads): the fitted rows and
// the queries both dense (x_indptr and q_indptr None) or both CSR;
// query_entries None for none.
PyObject *py_knn_query_metric_f32(PyObject *, PyObject *args) {
    // The metric counterpart of py_knn_query_f32, with dense or CSR rows on both sides and no
    // forest. Two kinds of offsets occur: x_indptr and q_indptr describe the rows themselves,
    // while indptr and indices are the neighbour graph over the fitted rows.
    PyObject *x_obj, *xp_obj, *xi_obj, *indptr_obj, *indices_obj, *entries_obj, *own_obj, *q_obj, *qp_obj,
        *qi_obj, *idx_obj, *dist_obj;
    int n, d, n_entries, n_own, m, k, metric, n_threads;
    double p, epsilon;
    if (!PyArg_ParseTuple(args, "OOOOOOOOOOOOiiiiiiiddi", &x_obj, &xp_obj, &xi_obj, &indptr_obj, &indices_obj,
                          &entries_obj, &own_obj, &q_obj, &qp_obj, &qi_obj, &idx_obj, &dist_obj, &n, &d,
                          &n_entries, &n_own, &m, &k, &metric, &p, &epsilon, &n_threads))
        return nullptr;
    if (n <= 0 || d <= 0 || n_entries <= 0 || m <= 0 || k <= 0) {
        PyErr_SetString(PyExc_ValueError, "n, d, n_entries, m, and k must be positive");
        return nullptr;
    }
    // The two comparisons differ exactly when one side is dense and the other CSR. Both dense and
    // both CSR give equal results and go on.
    if ((xp_obj == Py_None) != (qp_obj == Py_None)) {
        PyErr_SetString(PyExc_ValueError, "the fitted rows and the queries must be both dense or both CSR");
        return nullptr;
    }
    const bool own_given = own_obj != Py_None;
    // n_own is a required argument here, so a caller without own entries passes some number with
    // None; it is not tested then and is replaced by 0 below.
    if (own_given && n_own <= 0) {
        PyErr_SetString(PyExc_ValueError, "n_query_entries must be positive");
        return nullptr;
    }
    BufferGuard x, x_indptr, x_indices, indptr, indices, entries, own, q, q_indptr, q_indices, idx, dist;
    // The fitted side has n rows; the query side further down is taken by the same helper with m
    // rows and the same d.
    if (get_rows(x_obj, xp_obj, xi_obj, n, d, x, x_indptr, x_indices, "x", "x_indptr", "x_indices") != 0)
        return nullptr;
    if (get_buffer(indptr_obj, &indptr.view, 0, 8, (Py_ssize_t)n + 1, "indptr") != 0) return nullptr;
    if (get_buffer(indices_obj, &indices.view, 0, 4, 0, "indices") != 0) return nullptr;
    // The end of the graph's offsets, not of the rows' own; it must lie within the indices that
    // were passed, as in py_knn_query_f32.
    const int64_t last = static_cast<const int64_t *>(indptr.view.buf)[n];
    if (last < 0 || last > (int64_t)(indices.view.len / 4)) {
        PyErr_SetString(PyExc_ValueError, "indices must hold indptr[n] items");
        return nullptr;
    }
    if (get_buffer(entries_obj, &entries.view, 0, 4, n_entries, "entries") != 0) return nullptr;
    if (own_given && get_buffer(own_obj, &own.view, 0, 4, (Py_ssize_t)m * n_own, "query_entries") != 0)
        return nullptr;
    // Uses m and not n, so a CSR query side needs m + 1 offsets.
    if (get_rows(q_obj, qp_obj, qi_obj, m, d, q, q_indptr, q_indices, "q", "q_indptr", "q_indices") != 0)
        return nullptr;
    if (get_buffer(idx_obj, &idx.view, 1, 4, (Py_ssize_t)m * k, "idx") != 0) return nullptr;
    if (get_buffer(dist_obj, &dist.view, 1, 4, (Py_ssize_t)m * k, "dist") != 0) return nullptr;
    // Workers write idx and dist while others read every input.
    const Py_ssize_t out_len = (Py_ssize_t)m * k * 4;
    // Ten inputs, of which up to five can be empty: the four CSR arrays when both sides are dense,
    // and own. The test on buf passes over those.
    for (const Py_buffer *in : {&x.view, &x_indptr.view, &x_indices.view, &indptr.view, &indices.view,
                                &entries.view, &own.view, &q.view, &q_indptr.view, &q_indices.view}) {
        if (in->buf && (ranges_meet(in->buf, in->len, idx.view.buf, out_len) ||
                        ranges_meet(in->buf, in->len, dist.view.buf, out_len))) {
            PyErr_SetString(PyExc_ValueError, "idx and dist must not overlap the inputs");
            return nullptr;
        }
    }
    if (ranges_meet(idx.view.buf, out_len, dist.view.buf, out_len)) {
        PyErr_SetString(PyExc_ValueError, "idx and dist must not overlap");
        return nullptr;
    }
    // For dense sides the offset and index pointers go in as null, since their guards were not
    // filled. p and epsilon are narrowed to float.
    int rc;
    Py_BEGIN_ALLOW_THREADS
    rc = trovak_knn_query_metric_f32(
        n, d, static_cast<const float *>(x.view.buf), static_cast<const int64_t *>(x_indptr.view.buf),
        static_cast<const int32_t *>(x_indices.view.buf), static_cast<const int64_t *>(indptr.view.buf),
        static_cast<const int32_t *>(indices.view.buf), static_cast<const int32_t *>(entries.view.buf), n_entries,
        static_cast<const int32_t *>(own.view.buf), own_given ? n_own : 0, m,
        static_cast<const float *>(q.view.buf), static_cast<const int64_t *>(q_indptr.view.buf),
        static_cast<const int32_t *>(q_indices.view.buf), metric, (float)p, k, (float)epsilon,
        static_cast<int32_t *>(idx.view.buf), static_cast<float *>(dist.view.buf), n_threads);
    Py_END_ALLOW_THREADS
    return PyLong_FromLong(rc);
}

// Membership strengths of new rows to their fitted neighbours: the fitted
// graph's smoothing, row by row, with no symmetrisation (the two index
// spaces differ, so an index equal to its row is not the row itself).
// Optional: local_connectivity (1.0), cut (entries at or beyond it get 0;
// inf), n_threads (1).
PyObject *py_umap_query_graph_f32(PyObject *, PyObject *args) {
    // Works on an m x k table of new rows against fitted ones and fills one strength per entry, so
    // vals has the shape of the table and no triplets are made. It ends in None or an exception.
    PyObject *idx_obj, *dist_obj, *vals_obj;
    int m, k, n_threads = 1;
    // Set before parsing because PyArg_ParseTuple leaves the variables of omitted optional
    // arguments untouched. The infinite default means that no finite distance is cut, and it stays
    // infinite when narrowed to float.
    double local_connectivity = 1.0, cut = INFINITY;
    if (!PyArg_ParseTuple(args, "OOOii|ddi", &idx_obj, &dist_obj, &vals_obj, &m, &k, &local_connectivity, &cut,
                          &n_threads))
        return nullptr;
    if (m <= 0 || k <= 0) {
        PyErr_SetString(PyExc_ValueError, "m and k must be positive");
        return nullptr;
    }
    const Py_ssize_t flat = (Py_ssize_t)m * k;
    BufferGuard idx, dist, vals;
    if (get_buffer(idx_obj, &idx.view, 0, 4, flat, "idx") != 0) return nullptr;
    if (get_buffer(dist_obj, &dist.view, 0, 4, flat, "dist") != 0) return nullptr;
    if (get_buffer(vals_obj, &vals.view, 1, 4, flat, "vals") != 0) return nullptr;
    // One output against two inputs; idx and dist are only read and are not compared with each
    // other.
    if (meets_any(vals.view, {&idx.view, &dist.view})) {
        PyErr_SetString(PyExc_ValueError, "vals must not overlap idx or dist");
        return nullptr;
    }
    // Examined only for no_memory once the lock is back, because PyErr_NoMemory needs it. The
    // strengths themselves are in vals.
    int64_t rc;
    Py_BEGIN_ALLOW_THREADS
    rc = ostrel_graph::query_strengths(m, k, static_cast<const int32_t *>(idx.view.buf),
                                       static_cast<const float *>(dist.view.buf), (float)local_connectivity,
                                       (float)cut, n_threads, static_cast<float *>(vals.view.buf));
    Py_END_ALLOW_THREADS
    if (rc == ostrel_graph::no_memory) return PyErr_NoMemory();
    Py_RETURN_NONE;
}

// Strength-weighted mean positions (m x dim float32 into out) of new rows'
// fitted neighbours (idx, vals: m x k) in embedding (n_ref x dim). Returns 0,
// or -1 when an index lies outside [0, n_ref) (out untouched).
PyObject *py_umap_weighted_positions_f32(PyObject *, PyObject *args) {
    // Gives each new row a position in the fitted embedding from the neighbours it has there. idx
    // and vals are tables of m x k, and their shape is that of py_umap_query_graph_f32's idx and
    // vals.
    PyObject *idx_obj, *vals_obj, *embedding_obj, *out_obj;
    int m, k, dim, n_ref, n_threads;
    if (!PyArg_ParseTuple(args, "OOOOiiiii", &idx_obj, &vals_obj, &embedding_obj, &out_obj, &m, &k, &dim, &n_ref,
                          &n_threads))
        return nullptr;
    if (m <= 0 || k <= 0 || dim <= 0 || n_ref <= 0) {
        PyErr_SetString(PyExc_ValueError, "m, k, dim, and n_ref must be positive");
        return nullptr;
    }
    const Py_ssize_t flat = (Py_ssize_t)m * k;
    BufferGuard idx, vals, embedding, out;
    if (get_buffer(idx_obj, &idx.view, 0, 4, flat, "idx") != 0) return nullptr;
    if (get_buffer(vals_obj, &vals.view, 0, 4, flat, "vals") != 0) return nullptr;
    // Sized by the fitted rows, n_ref x dim, while out is sized by the new ones, m x dim: 10 new
    // rows against 1000 fitted ones in 2 dimensions need 20 and 2000 floats.
    if (get_buffer(embedding_obj, &embedding.view, 0, 4, (Py_ssize_t)n_ref * dim, "embedding") != 0) return nullptr;
    if (get_buffer(out_obj, &out.view, 1, 4, (Py_ssize_t)m * dim, "out") != 0) return nullptr;
    // The mean of one row is written while neighbours of other rows are still to be read, so out
    // must not share memory with the embedding or the tables.
    if (meets_any(out.view, {&idx.view, &vals.view, &embedding.view})) {
        PyErr_SetString(PyExc_ValueError, "out must not overlap the inputs");
        return nullptr;
    }
    int64_t rc;
    Py_BEGIN_ALLOW_THREADS
    rc = ostrel_graph::weighted_positions(m, k, dim, static_cast<const int32_t *>(idx.view.buf),
                                          static_cast<const float *>(vals.view.buf),
                                          static_cast<const float *>(embedding.view.buf), n_ref, n_threads,
                                          static_cast<float *>(out.view.buf));
    Py_END_ALLOW_THREADS
    if (rc == ostrel_graph::no_memory) return PyErr_NoMemory();
    // An index outside the embedding comes back as the value -1 and not as an exception, so the
    // caller has to test the result before using out.
    return PyLong_FromLong((long)rc);
}

// Moves the new points only: embedding holds their n_heads positions and is changed in place,
// while reference holds the fitted positions and is taken read-only. Edges lead from a new point
// in head to a fitted one in tail, so the two arrays count in different index spaces.
PyObject *py_umap_layout_transform_f32(PyObject *, PyObject *args) {
    PyObject *embedding_obj, *reference_obj, *head_obj, *tail_obj, *eps_obj, *keys_obj;
    int n_heads, n_reference, dim, n_epochs, n_threads;
    double a, b, gamma, initial_alpha, negative_sample_rate;
    unsigned long long seed;
    if (!PyArg_ParseTuple(args, "OOOOOOiiiidddddKi", &embedding_obj, &reference_obj, &head_obj,
                          &tail_obj, &eps_obj, &keys_obj, &n_heads, &n_reference, &dim, &n_epochs,
                          &a, &b, &gamma, &initial_alpha, &negative_sample_rate, &seed, &n_threads))
        return nullptr;
    if (n_heads <= 0 || n_reference <= 0 || dim <= 0 || n_epochs <= 0) {
        PyErr_SetString(PyExc_ValueError, "n_heads, n_reference, dim, and n_epochs must be positive");
        return nullptr;
    }
    BufferGuard embedding, reference, head, tail, eps, keys;
    if (get_buffer(embedding_obj, &embedding.view, 1, 4, (Py_ssize_t)n_heads * dim, "embedding") != 0)
        return nullptr;
    if (get_buffer(reference_obj, &reference.view, 0, 4, (Py_ssize_t)n_reference * dim, "reference") != 0)
        return nullptr;
    if (get_buffer(head_obj, &head.view, 0, 4, 0, "head") != 0) return nullptr;
    if (get_buffer(tail_obj, &tail.view, 0, 4, 0, "tail") != 0) return nullptr;
    if (get_buffer(eps_obj, &eps.view, 0, 4, 0, "epochs_per_sample") != 0) return nullptr;
    // One 8-byte key per new point, read by the kernel as uint64.
    if (get_buffer(keys_obj, &keys.view, 0, 8, n_heads, "keys") != 0) return nullptr;
    // head sets the number of edges and the other two arrays have to match it, because the kernel
    // receives a single count. Nothing is required of the length itself, so an empty edge list is
    // accepted.
    const Py_ssize_t n_edges = head.view.len / 4;
    if (tail.view.len / 4 != n_edges || eps.view.len / 4 != n_edges) {
        PyErr_SetString(PyExc_ValueError, "head, tail, and epochs_per_sample lengths must match");
        return nullptr;
    }
    // Workers move their rows of embedding while others read the inputs.
    const Py_ssize_t emb_len = (Py_ssize_t)n_heads * dim * 4;
    // The five inputs are compared with the part of embedding that is in use. Overlap with
    // reference matters most, since positions that should stand still would move with the new
    // points.
    for (const Py_buffer *in : {&reference.view, &head.view, &tail.view, &eps.view, &keys.view}) {
        if (ranges_meet(in->buf, in->len, embedding.view.buf, emb_len)) {
            PyErr_SetString(PyExc_ValueError, "embedding must not overlap the other buffers");
            return nullptr;
        }
    }
    // The result is the kernel's status; the positions are already in the caller's array.
    int rc;
    Py_BEGIN_ALLOW_THREADS
    rc = trovak_umap_optimize_layout_transform_f32(
        static_cast<float *>(embedding.view.buf), n_heads, static_cast<const float *>(reference.view.buf),
        n_reference, dim, static_cast<const int32_t *>(head.view.buf),
        static_cast<const int32_t *>(tail.view.buf), (int64_t)n_edges,
        static_cast<const float *>(eps.view.buf), static_cast<const uint64_t *>(keys.view.buf), n_epochs,
        (float)a, (float)b, (float)gamma, (float)initial_alpha, (float)negative_sample_rate,
        static_cast<uint64_t>(seed), n_threads);
    Py_END_ALLOW_THREADS
    return PyLong_FromLong(rc);
}

// One density step of the density-preserving layout over the symmetric graph
// in CSR (int64 indptr, int32 indices, float64 weights) with the rows' float64
// data log radii. radii and grad (float64, or None) receive r and, instead of
// a move, the gradient. The offsets decide how many edges are read: the last
// must lie inside indices and weights.
PyObject *py_umap_density_step_f32(PyObject *, PyObject *args) {
    // Has one fixed output, the embedding, and two that may be None. A missing one leaves its
    // guard empty and reaches the kernel as a null pointer. The doubles are handed over without
    // narrowing, unlike in the other layout entries.
    PyObject *embedding_obj, *indptr_obj, *indices_obj, *weights_obj, *R_obj, *radii_obj, *grad_obj;
    int n, dim, n_threads;
    double a, b, lam_k, var_shift, alpha;
    if (!PyArg_ParseTuple(args, "OOOOOiidddddOOi", &embedding_obj, &indptr_obj, &indices_obj, &weights_obj,
                          &R_obj, &n, &dim, &a, &b, &lam_k, &var_shift, &alpha, &radii_obj, &grad_obj, &n_threads))
        return nullptr;
    if (n <= 0 || dim <= 0) {
        PyErr_SetString(PyExc_ValueError, "n and dim must be positive");
        return nullptr;
    }
    BufferGuard embedding, indptr, indices, weights, R, radii, grad;
    // Asked for as writable even when grad is given, since whether rows are moved is decided
    // inside the kernel.
    if (get_buffer(embedding_obj, &embedding.view, 1, 4, (Py_ssize_t)n * dim, "embedding") != 0) return nullptr;
    if (get_buffer(indptr_obj, &indptr.view, 0, 8, (Py_ssize_t)n + 1, "indptr") != 0) return nullptr;
    // Read as soon as indptr is known to hold n + 1 offsets, and used once indices and weights
    // have been taken.
    const int64_t last = static_cast<const int64_t *>(indptr.view.buf)[n];
    if (get_buffer(indices_obj, &indices.view, 0, 4, 0, "indices") != 0) return nullptr;
    if (get_buffer(weights_obj, &weights.view, 0, 8, 0, "weights") != 0) return nullptr;
    // The two arrays have different item sizes, so each length is divided by its own: 40 bytes of
    // indices and 80 of weights both hold 10 edges. The lower bound keeps a negative offset from
    // passing the other two tests.
    if (last < 0 || last > (int64_t)(indices.view.len / 4) || last > (int64_t)(weights.view.len / 8)) {
        PyErr_SetString(PyExc_ValueError, "indices and weights must hold indptr[n] items");
        return nullptr;
    }
    if (get_buffer(R_obj, &R.view, 0, 8, n, "data_log_radius") != 0) return nullptr;
    // The test for None comes first because get_buffer would raise for it. radii needs one double
    // per row; grad below needs one per row and dimension.
    if (radii_obj != Py_None && get_buffer(radii_obj, &radii.view, 1, 8, n, "radii") != 0) return nullptr;
    if (grad_obj != Py_None && get_buffer(grad_obj, &grad.view, 1, 8, (Py_ssize_t)n * dim, "grad") != 0)
        return nullptr;
    // Workers read every row of the embedding and the inputs while others
    // write their own rows of the outputs.
    const Py_buffer *outs[] = {&embedding.view, &radii.view, &grad.view};
    // Lists every buffer, the outputs included, so that the double loop also finds outputs that
    // share memory with each other.
    const Py_buffer *all[] = {&embedding.view, &indptr.view, &indices.view, &weights.view, &R.view, &radii.view,
                              &grad.view};
    for (const Py_buffer *out : outs) {
        for (const Py_buffer *other : all) {
            // Empty optional views are skipped on both sides, and so is the comparison of a view
            // with itself. radii and grad given as the same array are two distinct views and are
            // caught.
            if (out->buf && other->buf && other != out && ranges_meet(out->buf, out->len, other->buf, other->len)) {
                PyErr_SetString(PyExc_ValueError, "embedding, radii and grad must not overlap the other buffers");
                return nullptr;
            }
        }
    }
    // The status is returned as a number; r and the gradient, when asked for, are in the caller's
    // arrays.
    int rc;
    Py_BEGIN_ALLOW_THREADS
    rc = trovak_umap_density_step_f32(
        static_cast<float *>(embedding.view.buf), n, dim, static_cast<const int64_t *>(indptr.view.buf),
        static_cast<const int32_t *>(indices.view.buf), static_cast<const double *>(weights.view.buf),
        static_cast<const double *>(R.view.buf), a, b, lam_k, var_shift, alpha,
        static_cast<double *>(radii.view.buf), static_cast<double *>(grad.view.buf), n_threads);
    Py_END_ALLOW_THREADS
    return PyLong_FromLong(rc);
}

// A float32 or float64 buffer of at least min_items items; *is_double says which.
int get_real_buffer(PyObject *obj, Py_buffer *view, int writable, Py_ssize_t min_items, const char *name,
                    bool *is_double) {
    // The counterpart of get_buffer for inputs that may have either float width. It follows the
    // same contract: 0 with the view held, or -1 with an exception set and nothing left to
    // release.
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT;
    if (writable) flags |= PyBUF_WRITABLE;
    if (PyObject_GetBuffer(obj, view, flags) != 0) return -1;
    // By the buffer protocol a null format stands for unsigned bytes, "B", which matches neither
    // float type and is refused below.
    const char *f = view->format ? view->format : "B";
    // The whole format string must be the single letter and the item size must agree with it.
    const bool f32 = std::strcmp(f, "f") == 0 && view->itemsize == 4;
    const bool f64 = std::strcmp(f, "d") == 0 && view->itemsize == 8;
    // The type test comes first, so the division is reached only with an itemsize of 4 or 8. It
    // rounds down as in get_buffer: 30 bytes of float32 count as 7 items.
    if ((!f32 && !f64) || view->buf == nullptr || view->len < 0 || min_items > view->len / view->itemsize) {
        PyErr_Format(PyExc_ValueError, "%s must be a C-contiguous float32 or float64 buffer with at least %zd items",
                     name, min_items);
        // Gives the view back and clears its obj, so the guard that holds it has nothing more to
        // do.
        PyBuffer_Release(view);
        return -1;
    }
    *is_double = f64;
    return 0;
}

// The spectral start of a CSR graph (int64 indptr, int32 indices, float32 or
// float64 weights) into out (float64, n x dim); returns (status, components,
// block products, largest residual).
PyObject *py_spectral_layout_f64(PyObject *, PyObject *args) {
    // The graph's own last offset is the number of edges here, while py_umap_edges_f32 is told it
    // by the caller. The result is a tuple, so the status travels together with the figures about
    // the run.
    PyObject *indptr_obj, *indices_obj, *weights_obj, *out_obj;
    int n, dim, n_threads;
    unsigned long long seed;
    if (!PyArg_ParseTuple(args, "OOOiiKiO", &indptr_obj, &indices_obj, &weights_obj, &n, &dim, &seed, &n_threads,
                          &out_obj))
        return nullptr;
    if (n <= 0 || dim <= 0) {
        PyErr_SetString(PyExc_ValueError, "n and dim must be positive");
        return nullptr;
    }
    BufferGuard indptr, indices, weights, out;
    if (get_buffer(indptr_obj, &indptr.view, 0, 8, (Py_ssize_t)n + 1, "indptr") != 0) return nullptr;
    // Not tested yet: it is compared with both arrays once their lengths and the width of the
    // weights are known.
    const int64_t nnz = static_cast<const int64_t *>(indptr.view.buf)[n];
    bool wide = false;
    if (get_buffer(indices_obj, &indices.view, 0, 4, 0, "indices") != 0) return nullptr;
    // Sets wide, which later picks the overload for double or float weights. No minimum is asked
    // for because nnz is tested in the next step.
    if (get_real_buffer(weights_obj, &weights.view, 0, 0, "weights", &wide) != 0) return nullptr;
    // The weights are divided by the item size actually found, so 80 bytes allow 20 float32 edges
    // or 10 float64 ones.
    if (nnz < 0 || nnz > (int64_t)(indices.view.len / 4) || nnz > (int64_t)(weights.view.len / weights.view.itemsize)) {
        PyErr_SetString(PyExc_ValueError, "indices and weights must hold indptr[n] items");
        return nullptr;
    }
    if (get_buffer(out_obj, &out.view, 1, 8, (Py_ssize_t)n * dim, "out") != 0) return nullptr;
    // out is compared at the n * dim doubles that are written, the three graph arrays at their
    // full length.
    for (const Py_buffer *in : {&indptr.view, &indices.view, &weights.view}) {
        if (ranges_meet(in->buf, in->len, out.view.buf, (Py_ssize_t)n * dim * 8)) {
            PyErr_SetString(PyExc_ValueError, "out must not overlap the graph");
            return nullptr;
        }
    }
    // Starts at zero so that the returned tuple has defined values even for fields the kernel does
    // not set.
    ostrel_spectral::spectral_info info{0, 0, 0.0};
    int rc;
    const auto *ip = static_cast<const int64_t *>(indptr.view.buf);
    const auto *ix = static_cast<const int32_t *>(indices.view.buf);
    auto *o = static_cast<double *>(out.view.buf);
    // The two calls differ only in the type the weights are cast to, which selects the overload;
    // wide has to match the real data, as the bytes would otherwise be read at the wrong width.
    Py_BEGIN_ALLOW_THREADS
    rc = wide ? ostrel_spectral::spectral_layout(ip, ix, static_cast<const double *>(weights.view.buf), n, dim,
                                                 static_cast<uint64_t>(seed), n_threads, o, &info)
              : ostrel_spectral::spectral_layout(ip, ix, static_cast<const float *>(weights.view.buf), n, dim,
                                                 static_cast<uint64_t>(seed), n_threads, o, &info);
    Py_END_ALLOW_THREADS
    return Py_BuildValue("(iiLd)", rc, info.components, (long long)info.products, info.residual);
}

// The PCA start of x (float32 or float64, n x d) into out (float64, n x dim); returns the status.
PyObject *py_pca_layout_f64(PyObject *, PyObject *args) {
    PyObject *x_obj, *out_obj;
    // A Py_ssize_t and not an int, so n may exceed 2^31 rows. That also means n * d is no longer
    // certain to fit in 64 bits, which the other entries get from multiplying two ints.
    Py_ssize_t n;
    int d, dim, n_threads;
    if (!PyArg_ParseTuple(args, "OniiiO", &x_obj, &n, &d, &dim, &n_threads, &out_obj)) return nullptr;
    if (n <= 0 || d <= 0 || dim <= 0) {
        PyErr_SetString(PyExc_ValueError, "n, d and dim must be positive");
        return nullptr;
    }
    BufferGuard x, out;
    bool wide = false;
    // Dividing the limit avoids forming a product that might overflow: with d = 4 on a 64-bit
    // platform, n may be at most 2^61 - 1. The second test includes the 8 bytes per double,
    // because n * dim * 8 is computed below for the overlap test. d and dim are known to be
    // positive, so neither division is by zero.
    if (n > PY_SSIZE_T_MAX / d || n > PY_SSIZE_T_MAX / 8 / dim) {
        PyErr_SetString(PyExc_ValueError, "n x d is too large");
        return nullptr;
    }
    // Unlike the spectral entry the count is known beforehand, so it is passed as the minimum.
    // wide then selects the overload below.
    if (get_real_buffer(x_obj, &x.view, 0, n * d, "x", &wide) != 0) return nullptr;
    if (get_buffer(out_obj, &out.view, 1, 8, n * dim, "out") != 0) return nullptr;
    // x is compared at its full length and out at the part that is written.
    if (ranges_meet(x.view.buf, x.view.len, out.view.buf, n * dim * 8)) {
        PyErr_SetString(PyExc_ValueError, "out must not overlap x");
        return nullptr;
    }
    int rc;
    auto *o = static_cast<double *>(out.view.buf);
    Py_BEGIN_ALLOW_THREADS
    rc = wide ? ostrel_spectral::pca_layout(static_cast<const double *>(x.view.buf), n, d, dim, n_threads, o)
              : ostrel_spectral::pca_layout(static_cast<const float *>(x.view.buf), n, d, dim, n_threads, o);
    Py_END_ALLOW_THREADS
    return PyLong_FromLong(rc);
}

// out (float64) <- uniform draws in [lo, hi) from the SplitMix64 stream of seed.
PyObject *py_uniform_draws_f64(PyObject *, PyObject *args) {
    // Takes its count from the buffer, so there is no size argument: 80 bytes receive 10 draws,
    // and an empty array none. lo and hi are passed on in the order given, without a test.
    PyObject *out_obj;
    unsigned long long seed;
    double lo, hi;
    if (!PyArg_ParseTuple(args, "OKdd", &out_obj, &seed, &lo, &hi)) return nullptr;
    BufferGuard out;
    if (get_buffer(out_obj, &out.view, 1, 8, 0, "out") != 0) return nullptr;
    // The length is read from the view while the lock is released; this is plain struct access on
    // a view the guard holds, not a call into Python.
    Py_BEGIN_ALLOW_THREADS
    ostrel_spectral::uniform_draws(static_cast<uint64_t>(seed), out.view.len / 8, lo, hi,
                                   static_cast<double *>(out.view.buf));
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// (level in use, best level of this processor): 0 portable, 1 AVX2, 2
// AVX-512; the first is -1 when OSTREL_SIMD asks for what cannot run here.
PyObject *py_simd_levels(PyObject *, PyObject *) {
    // Registered with METH_NOARGS, so Python refuses any argument before this is reached and
    // neither parameter is used.
    return Py_BuildValue("(ii)", trovak_simd_level(), static_cast<int>(ostrel_simd::detected()));
}

// The table has to outlive the module, since Python keeps pointers into it; static storage sees to
// that. METH_VARARGS must stay paired with functions that parse an argument tuple. The entry of
// nulls marks the end, so new entries go in front of it.
PyMethodDef methods[] = {
    {"knn_descent_f32", py_knn_descent_f32, METH_VARARGS,
     "Fill kNN indices and squared distances with the vendored Ostrel kNN kernel."},
    {"knn_descent_workers_f32", py_knn_descent_workers_f32, METH_VARARGS,
     "The kNN kernel with a fixed number of logical forest workers run by at most n_threads threads."},
    {"knn_descent_trees_f32", py_knn_descent_trees_f32, METH_VARARGS,
     "The kNN kernel with a forest split node by node, the same bytes on any number of threads."},
    {"knn_metric_f32", py_knn_metric_f32, METH_VARARGS,
     "Fill kNN indices and true distances under a chosen metric, on dense or CSR rows."},
    {"umap_graph_f32", py_umap_graph_f32, METH_VARARGS,
     "Build symmetrized UMAP fuzzy graph COO buffers from dense kNN arrays."},
    {"umap_smooth_knn_dist_f32", py_umap_smooth_knn_dist_f32, METH_VARARGS,
     "Per-point sigma and rho of the fuzzy graph from a dense distance table."},
    {"umap_membership_strengths_f32", py_umap_membership_strengths_f32, METH_VARARGS,
     "Directed membership strengths of a dense kNN table as COO triplets, one slot per entry."},
    {"umap_symmetrize_fuzzy_graph_f32", py_umap_symmetrize_fuzzy_graph_f32, METH_VARARGS,
     "Symmetrize a directed COO by a mix of fuzzy union and intersection into two slots per entry."},
    {"umap_fuzzy_graph_csr_f32", py_umap_fuzzy_graph_csr_f32, METH_VARARGS,
     "The package's symmetric fuzzy graph as CSR arrays, on threads; returns the edge count."},
    {"umap_edges_f32", py_umap_edges_f32, METH_VARARGS,
     "The layout's edge list and epochs per sample of a CSR graph, on threads; returns the edge count."},
    {"umap_layout_euclidean_f32", py_umap_layout_euclidean_f32, METH_VARARGS,
     "Optimize a UMAP layout in-place with the vendored pthread kernel."},
    {"knn_forest_build_f32", py_knn_forest_build_f32, METH_VARARGS,
     "Build random-projection trees over fitted rows, where new rows' searches start."},
    {"knn_query_f32", py_knn_query_f32, METH_VARARGS,
     "Fill the nearest fitted rows of new rows by a search over the fitted neighbour graph."},
    {"knn_query_metric_f32", py_knn_query_metric_f32, METH_VARARGS,
     "Fill the nearest fitted rows of new rows under a chosen metric, on dense or CSR rows."},
    {"umap_query_graph_f32", py_umap_query_graph_f32, METH_VARARGS,
     "Membership strengths of new rows to their fitted neighbours."},
    {"umap_weighted_positions_f32", py_umap_weighted_positions_f32, METH_VARARGS,
     "Strength-weighted mean positions of new rows' fitted neighbours."},
    {"umap_layout_transform_f32", py_umap_layout_transform_f32, METH_VARARGS,
     "Optimize the layout of new points in-place against a fixed embedding."},
    {"umap_layout_state_bytes", py_umap_layout_state_bytes, METH_VARARGS,
     "Bytes of the state of a layout with n_edges edges; 0 when impossible."},
    {"umap_layout_state_init_f32", py_umap_layout_state_init_f32, METH_VARARGS,
     "Set up a layout state from the edge list; returns the kernel status."},
    {"umap_layout_state_check", py_umap_layout_state_check, METH_VARARGS,
     "Validate a layout state's header and records against n_samples; returns 0 or -1."},
    {"umap_layout_state_info", py_umap_layout_state_info, METH_VARARGS,
     "(n_edges, n_samples, n_workers, n_substeps) of a layout state."},
    {"umap_layout_epochs_f32", py_umap_layout_epochs_f32, METH_VARARGS,
     "Run epochs [epoch_lo, epoch_hi) of a layout on its state, in place."},
    {"umap_layout_workers_f32", py_umap_layout_workers_f32, METH_VARARGS,
     "Optimize a UMAP layout in-place with n_workers logical workers on at most n_threads threads."},
    {"umap_density_step_f32", py_umap_density_step_f32, METH_VARARGS,
     "One density step of the density-preserving layout, in place; or its gradient into grad."},
    {"spectral_layout_f64", py_spectral_layout_f64, METH_VARARGS,
     "Spectral start of a CSR graph into out; (status, components, block products, largest residual)."},
    {"pca_layout_f64", py_pca_layout_f64, METH_VARARGS,
     "PCA start of float32 or float64 rows into out (float64); returns the status."},
    {"uniform_draws_f64", py_uniform_draws_f64, METH_VARARGS,
     "Fill a float64 buffer with uniform draws in [lo, hi) from the SplitMix64 stream of seed."},
    {"simd_levels", py_simd_levels, METH_NOARGS,
     "(level in use or -1 when OSTREL_SIMD cannot be honoured, best level here): 0 portable, 1 avx2, 2 avx512."},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 says that the module keeps no state of its own per instance and does not support
// being set up again in another interpreter. The nulls are the optional slots and hooks, none of
// which is used.
PyModuleDef module = {
    PyModuleDef_HEAD_INIT,
    "_native_ostrel",
    "Minimal vendored native kernels for corvane.ostrel.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The import system looks this symbol up as PyInit_ followed by the module's name, so it has to
// change together with the name in the definition above. It stands outside the unnamed namespace
// because names in there have internal linkage and could not be found from outside. A null result
// means the module could not be created and an exception is set.
PyMODINIT_FUNC PyInit__native_ostrel(void) { return PyModule_Create(&module); }
