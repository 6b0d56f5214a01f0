// The spectral start: for each connected component, the eigenvectors 2..dim+1
// of A = D^-1/2 W D^-1/2 by Chebyshev-filtered block subspace iteration.
//
// Why this solver: A's spectrum lies in [-1, 1] and its top eigenvector is
// known (D^1/2 1), so the bounds a Chebyshev filter needs come for free and
// the trivial vector is projected out exactly instead of being computed.
// All its work is block products with the graph (a row's sum over its
// entries in stored order, one lane per vector of the block) and tall,
// narrow dense products summed over fixed chunks of rows, so it runs on any
// number of threads with the same bits; a block, unlike a single Krylov
// vector, also finds eigenvalues that coincide. Memory is two n x b blocks,
// where Lanczos keeps a basis that grows with the iterations.
//
// The iteration runs on U = D^-1/2 X, where A becomes P = D^-1 W (a row's
// weighted sum over its entries, divided by its degree, with no per-entry
// scaling) and inner products carry the degrees as weights.
#include "spectral/spectral.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "layout/huge_pages.h"
#include "simd/simd.h"
#include "spectral/block_rows.h"
#include "spectral/sym_eigen.h"
#include "threads/task_runner.h"

namespace ostrel_spectral {

namespace {

constexpr int kChunkRows = 2048;   // rows of one task and of one partial sum
constexpr int kDenseRows = 64;     // components up to here (or 3 blocks) take a dense solve
constexpr double kTol = 1e-7;      // residual norm that counts as converged...
constexpr double kGapTol = 1e-5;   // ...or this times the gap after the wanted Ritz values, if smaller,
constexpr double kTolFloor = 1e-11;  // but not below this
constexpr int kMaxDegree = 20;     // filter degree between two Rayleigh-Ritz steps
constexpr double kGrowth = 1e4;    // a filter amplifies the top of the block at most this much
// Block products per component before it counts as not converging. The rate
// is set by the gap between eigenvalue dim+1 and eigenvalue b+1.
constexpr int64_t kMaxProducts = 3000;
constexpr int64_t kWideRows = 50000;  // components from here take blocks of 16 columns at least

uint64_t sm64(uint64_t *s) {
    uint64_t z = (*s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

double unit_draw(uint64_t *s) { return (double)(sm64(s) >> 11) * 0x1.0p-53; }

// Block width: more vectors than wanted, so that the wanted ones converge
// against eigenvalue b+1 rather than dim+2; a multiple of 8 so that a row of
// a block fills whole cache lines. Large components get 16 at least: their
// top eigenvalues come in clusters (a blob of 10 columns: ten within 4e-4 of
// each other), which 8 vectors cannot hold (1,900 products at 1,000,000 rows
// against 101 with 16), and their products wait on memory, so 16 lanes cost
// little more than 8. Small ones run in cache, where 8 lanes cost half.
int block_size(int dim, int64_t rows) {
    int b = 2 * dim + 4;
    const int least = rows >= kWideRows ? 16 : 8;
    if (b < least) b = least;
    return (b + 7) / 8 * 8;
}

// Every malloc of a call, freed together on every path.
struct Arena {
    void *held[40];
    int count = 0;
    bool failed = false;
    Arena() = default;
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;
    ~Arena() {
        for (int i = 0; i < count; i++) std::free(held[i]);
    }
    template <class T>
    T *get(int64_t items) {
        if (failed || count == 40 || items < 0 || (uint64_t)items > SIZE_MAX / sizeof(T) - 1) {
            failed = true;
            return nullptr;
        }
        void *p = std::malloc((size_t)(items + 1) * sizeof(T));
        if (!p) {
            failed = true;
            return nullptr;
        }
        held[count++] = p;
        return static_cast<T *>(p);
    }
};

template <class W>
struct Csr {
    const int64_t *indptr;
    const int32_t *indices;
    const W *w;
    int n;
};

int chunks_of(int64_t rows) { return (int)((rows + kChunkRows - 1) / kChunkRows); }

// Runs f(lo, hi, chunk) for every chunk of kChunkRows rows.
template <class F>
void by_chunks(int64_t rows, int threads, F &&f) {
    const int chunks = chunks_of(rows);
    ostrel_threads::run_tasks(chunks, threads, [&](int t, int) {
        const int64_t lo = (int64_t)t * kChunkRows, hi = lo + kChunkRows < rows ? lo + kChunkRows : rows;
        f(lo, hi, t);
    });
}

// sums[j] = the chunks' partials[chunk * width + j] added in chunk order.
void add_chunks(const double *partials, int chunks, int width, double *sums) {
    for (int j = 0; j < width; j++) sums[j] = 0.0;
    for (int c = 0; c < chunks; c++)
        for (int j = 0; j < width; j++) sums[j] += partials[(int64_t)c * width + j];
}

namespace portable_rows {
#include "spectral/block_rows.inc"
}  // namespace portable_rows

// out = P x (alpha = 0) or the Chebyshev step (block_rows.inc), by chunks
// of rows on the threads, at the instruction-set level in use.
template <class W>
void product(const Csr<W> &g, const double *inv_deg, int b, const double *x, double *out, double alpha,
             double shift, double *scratch, int threads) {
    const bool wide = ostrel_simd::active() >= ostrel_simd::level::avx2;
    by_chunks(g.n, threads, [&](int64_t lo, int64_t hi, int t) {
        double *acc = scratch + (int64_t)t * b;
        if (!wide || !rows_avx2(g.indptr, g.indices, g.w, inv_deg, b, x, out, alpha, shift, lo, hi, acc))
            portable_rows::rows_any(g.indptr, g.indices, g.w, inv_deg, b, x, out, alpha, shift, lo, hi, acc);
    });
}

// One component's solver state: the graph, its degrees and two n x b blocks.
template <class W>
struct Solver {
    Csr<W> g;
    int b, dim, threads;
    const double *deg, *inv_deg;
    double *u, *pu;       // the Ritz basis and P times it
    double *partials;     // chunks x (2 b^2)
    double *scratch;      // chunks x b (row sums when b has no fixed width)
    double *small;        // 6 b^2 + 4 b: Rayleigh-Ritz's matrices, then theta and the residuals
};

// u -= 1 (deg^T u) / (deg^T 1): the part along the top eigenvector D^1/2 1.
template <class W>
void deflate(Solver<W> &s, double *u, double total_deg) {
    const int b = s.b, chunks = chunks_of(s.g.n);
    by_chunks(s.g.n, s.threads, [&](int64_t lo, int64_t hi, int t) {
        double *p = s.partials + (int64_t)t * b;
        for (int k = 0; k < b; k++) p[k] = 0.0;
        for (int64_t i = lo; i < hi; i++)
            for (int k = 0; k < b; k++) p[k] += s.deg[i] * u[i * b + k];
    });
    double *mean = s.small;
    add_chunks(s.partials, chunks, b, mean);
    for (int k = 0; k < b; k++) mean[k] /= total_deg;
    by_chunks(s.g.n, s.threads, [&](int64_t lo, int64_t hi, int) {
        for (int64_t i = lo; i < hi; i++)
            for (int k = 0; k < b; k++) u[i * b + k] -= mean[k];
    });
}

// Rayleigh-Ritz on the span of u (pu = P u): u and pu become the Ritz
// vectors (orthonormal under the degree weights) and P times them, theta the
// Ritz values (descending), resid the residual norms. kOk or kNoMemory.
template <class W>
int rayleigh_ritz(Solver<W> &s, double *theta, double *resid) {
    const int b = s.b, bb2 = b * b, chunks = chunks_of(s.g.n);
    by_chunks(s.g.n, s.threads, [&](int64_t lo, int64_t hi, int t) {
        double *G = s.partials + (int64_t)t * 2 * bb2, *H = G + bb2;
        for (int k = 0; k < 2 * bb2; k++) G[k] = 0.0;
        for (int64_t i = lo; i < hi; i++) {
            const double *ui = s.u + i * b, *pi = s.pu + i * b;
            for (int p = 0; p < b; p++) {
                const double dp = s.deg[i] * ui[p];
                for (int q = 0; q < b; q++) {
                    G[p * b + q] += dp * ui[q];
                    H[p * b + q] += dp * pi[q];
                }
            }
        }
    });
    double *G = s.small, *H = G + bb2, *V = H + bb2, *S = V + bb2, *M = S + bb2, *C = M + bb2;
    double *vals = C + bb2;
    {
        // The chunks' partials of G and H in chunk order.
        double *both = G;  // G and H are adjacent: 2 b^2 sums
        add_chunks(s.partials, chunks, 2 * bb2, both);
    }
    for (int p = 0; p < b; p++)
        for (int q = p + 1; q < b; q++) {
            const double g = 0.5 * (G[p * b + q] + G[q * b + p]), h = 0.5 * (H[p * b + q] + H[q * b + p]);
            G[p * b + q] = G[q * b + p] = g;
            H[p * b + q] = H[q * b + p] = h;
        }
    if (sym_eigen(G, b, vals, V) != kOk) return kNoMemory;
    // S = V diag(vals)^-1/2 spans u's range orthonormally; a floor keeps a
    // nearly dependent direction from blowing up.
    const double floor = vals[0] * 1e-15;
    for (int q = 0; q < b; q++) {
        const double inv = 1.0 / std::sqrt(vals[q] > floor ? vals[q] : floor);
        for (int p = 0; p < b; p++) S[p * b + q] = V[p * b + q] * inv;
    }
    // M = S^T H S.
    for (int p = 0; p < b; p++)
        for (int q = 0; q < b; q++) {
            double acc = 0.0;
            for (int r = 0; r < b; r++) {
                double hs = 0.0;
                for (int t = 0; t < b; t++) hs += H[r * b + t] * S[t * b + q];
                acc += S[r * b + p] * hs;
            }
            M[p * b + q] = acc;
        }
    for (int p = 0; p < b; p++)
        for (int q = p + 1; q < b; q++) M[p * b + q] = M[q * b + p] = 0.5 * (M[p * b + q] + M[q * b + p]);
    if (sym_eigen(M, b, theta, V) != kOk) return kNoMemory;
    // C = S Q: u C and pu C are the Ritz vectors and P times them.
    for (int p = 0; p < b; p++)
        for (int q = 0; q < b; q++) {
            double acc = 0.0;
            for (int r = 0; r < b; r++) acc += S[p * b + r] * V[r * b + q];
            C[p * b + q] = acc;
        }
    by_chunks(s.g.n, s.threads, [&](int64_t lo, int64_t hi, int t) {
        double *r2 = s.partials + (int64_t)t * b;
        double *row = s.scratch + (int64_t)t * 2 * b, *prow = row + b;
        for (int k = 0; k < b; k++) r2[k] = 0.0;
        for (int64_t i = lo; i < hi; i++) {
            double *ui = s.u + i * b, *pi = s.pu + i * b;
            for (int q = 0; q < b; q++) {
                double a = 0.0, c = 0.0;
                for (int p = 0; p < b; p++) {
                    a += ui[p] * C[p * b + q];
                    c += pi[p] * C[p * b + q];
                }
                row[q] = a;
                prow[q] = c;
            }
            for (int q = 0; q < b; q++) {
                ui[q] = row[q];
                pi[q] = prow[q];
                const double r = prow[q] - theta[q] * row[q];
                r2[q] += s.deg[i] * (r * r);
            }
        }
    });
    add_chunks(s.partials, chunks, b, resid);
    for (int k = 0; k < b; k++) resid[k] = std::sqrt(resid[k]);
    return kOk;
}

// Eigenvectors 2..dim+1 of one component (n > dense rows) into y (n x dim,
// stride `stride`), unit norm, in x coordinates.
template <class W>
int iterate(Solver<W> &s, uint64_t seed, double total_deg, double *y, int64_t stride, int64_t *products,
            double *worst) {
    const int b = s.b, n = s.g.n;
    uint64_t rng = seed;
    for (int64_t i = 0; i < (int64_t)n * b; i++) s.u[i] = 2.0 * unit_draw(&rng) - 1.0;
    double *theta = s.small + 6 * b * b + b, *resid = theta + b;
    deflate(s, s.u, total_deg);
    product(s.g, s.inv_deg, b, s.u, s.pu, 0.0, 0.0, s.scratch, s.threads);
    int64_t done = 1;
    if (rayleigh_ritz(s, theta, resid) != kOk) return kNoMemory;
    for (;;) {
        // A residual r moves the wanted span by about r / gap, the gap to the
        // next Ritz value: the tolerance tightens with the gap, down to a floor.
        double tol = kGapTol * (theta[s.dim - 1] - theta[s.dim]);
        tol = tol < kTol ? tol : kTol;
        tol = tol > kTolFloor ? tol : kTolFloor;
        bool converged = true;
        for (int k = 0; k < s.dim; k++) converged = converged && resid[k] <= tol;
        if (converged) break;
        if (done >= kMaxProducts) return kNoConvergence;
        // Filter: damp [-1, cut] (cut the smallest Ritz value), raise what is above it.
        double cut = theta[b - 1];
        if (cut < -0.5) cut = -0.5;
        const double half = 0.5 * (cut + 1.0), centre = 0.5 * (cut - 1.0);
        const double t1 = (theta[0] - centre) / half;
        int m = 1;
        for (double tp = 1.0, tc = t1; m < kMaxDegree && tc <= kGrowth && done + m < kMaxProducts; m++) {
            const double tn = 2.0 * t1 * tc - tp;
            tp = tc;
            tc = tn;
        }
        double *prev = s.u, *cur = s.pu;
        by_chunks(n, s.threads, [&](int64_t lo, int64_t hi, int) {
            for (int64_t i = lo * b; i < hi * b; i++) cur[i] = (cur[i] - centre * prev[i]) / half;
        });
        for (int j = 1; j < m; j++) {
            product(s.g, s.inv_deg, b, cur, prev, 2.0 / half, centre, s.scratch, s.threads);
            double *t = prev;
            prev = cur;
            cur = t;
        }
        deflate(s, cur, total_deg);
        product(s.g, s.inv_deg, b, cur, prev, 0.0, 0.0, s.scratch, s.threads);
        done += m;
        s.u = cur;
        s.pu = prev;
        if (rayleigh_ritz(s, theta, resid) != kOk) return kNoMemory;
    }
    *products += done;
    for (int k = 0; k < s.dim; k++)
        if (resid[k] > *worst) *worst = resid[k];
    // Back to x = D^1/2 u, each column scaled to unit norm.
    const int chunks = chunks_of(n);
    by_chunks(n, s.threads, [&](int64_t lo, int64_t hi, int t) {
        double *p = s.partials + (int64_t)t * s.dim;
        for (int k = 0; k < s.dim; k++) p[k] = 0.0;
        for (int64_t i = lo; i < hi; i++) {
            const double r = std::sqrt(s.deg[i]);
            for (int k = 0; k < s.dim; k++) {
                const double v = r * s.u[i * b + k];
                y[i * stride + k] = v;
                p[k] += v * v;
            }
        }
    });
    double *norm = s.small;
    add_chunks(s.partials, chunks, s.dim, norm);
    for (int k = 0; k < s.dim; k++) norm[k] = 1.0 / std::sqrt(norm[k]);
    by_chunks(n, s.threads, [&](int64_t lo, int64_t hi, int) {
        for (int64_t i = lo; i < hi; i++)
            for (int k = 0; k < s.dim; k++) y[i * stride + k] *= norm[k];
    });
    return kOk;
}

// The same for a small component, by Jacobi on the dense matrix.
template <class W>
int dense(const Csr<W> &g, const double *deg, int dim, double *y, int64_t stride) {
    const int n = g.n;
    Arena arena;
    double *a = arena.get<double>((int64_t)n * n), *vecs = arena.get<double>((int64_t)n * n);
    double *vals = arena.get<double>(n), *r = arena.get<double>(n);
    if (arena.failed) return kNoMemory;
    std::memset(a, 0, (size_t)n * n * sizeof(double));
    for (int i = 0; i < n; i++) r[i] = 1.0 / std::sqrt(deg[i]);
    for (int i = 0; i < n; i++)
        for (int64_t e = g.indptr[i]; e < g.indptr[i + 1]; e++) {
            const int j = g.indices[e];
            a[(int64_t)i * n + j] += r[i] * (double)g.w[e] * r[j];
        }
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++) a[(int64_t)i * n + j] = a[(int64_t)j * n + i] =
            0.5 * (a[(int64_t)i * n + j] + a[(int64_t)j * n + i]);
    if (sym_eigen(a, n, vals, vecs) != kOk) return kNoMemory;
    for (int i = 0; i < n; i++)
        for (int k = 0; k < dim; k++) y[(int64_t)i * stride + k] = vecs[(int64_t)i * n + k + 1];
    return kOk;
}

template <class W>
int check_graph(const int64_t *indptr, const int32_t *indices, const W *w, int n, int threads) {
    if (indptr[0] != 0) return kBadInput;
    for (int i = 0; i < n; i++)
        if (indptr[i + 1] < indptr[i]) return kBadInput;
    const int chunks = chunks_of(n);
    Arena arena;
    unsigned char *bad = arena.get<unsigned char>(chunks);
    if (arena.failed) return kNoMemory;
    by_chunks(n, threads, [&](int64_t lo, int64_t hi, int t) {
        unsigned char flag = 0;
        for (int64_t e = indptr[lo]; e < indptr[hi]; e++) {
            const double v = (double)w[e];
            if (indices[e] < 0 || indices[e] >= n || !(v >= 0.0) || !(v <= 1.7976931348623157e308)) flag = 1;
        }
        bad[t] = flag;
    });
    for (int t = 0; t < chunks; t++)
        if (bad[t]) return kBadInput;
    return kOk;
}

int32_t find_root(int32_t *parent, int32_t i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

// Components from this many rows are solved one at a time on every thread.
constexpr int64_t kSharedRows = 50000;

// What every component's solve reads.
template <class W>
struct Piece {
    const int64_t *indptr;
    const int32_t *indices;
    const W *w;
    int n, dim;
    const int32_t *label, *pos, *members;
    const int64_t *start, *size;
    const int32_t *order;
    int64_t largest;
    int side;
    bool whole;
    const uint64_t *comp_seed;
};

// Embeds the component of rank `rank` into its rows of out, with scratch of its own.
template <class W>
int solve_piece(const Piece<W> &pc, int rank, int threads, spectral_info *info, double *out) {
    const int c = pc.order[rank], dim = pc.dim;
    const int nc = (int)pc.size[c];
    const int b = block_size(dim, nc);
    const int32_t *rows = pc.members + pc.start[c];
    Arena arena;
    int64_t nnz = 0;
    for (int r = 0; r < nc; r++) nnz += pc.indptr[rows[r] + 1] - pc.indptr[rows[r]];
    const int chunks = chunks_of(nc);
    double *deg = arena.get<double>(nc), *inv_deg = arena.get<double>(nc);
    double *partials = arena.get<double>((int64_t)chunks * 2 * b * b + b);
    double *scratch = arena.get<double>((int64_t)(chunks > threads ? chunks : threads) * 2 * b);
    double *small = arena.get<double>(6 * b * b + 4 * b);
    double *part = pc.whole ? out : arena.get<double>((int64_t)nc * dim);
    if (arena.failed) return kNoMemory;
    Csr<W> g{pc.indptr, pc.indices, pc.w, pc.n};
    if (!pc.whole) {
        int64_t *sub_ptr = arena.get<int64_t>(nc + 1);
        int32_t *sub_idx = arena.get<int32_t>(nnz);
        W *sub_w = arena.get<W>(nnz);
        if (arena.failed) return kNoMemory;
        int64_t at = 0;
        sub_ptr[0] = 0;
        for (int r = 0; r < nc; r++) {
            const int i = rows[r];
            for (int64_t e = pc.indptr[i]; e < pc.indptr[i + 1]; e++) {
                if (pc.label[pc.indices[e]] != c) {
                    if (pc.w[e] > 0) return kBadInput;  // an edge without its mirror
                    continue;                           // a weightless entry to another component
                }
                sub_idx[at] = pc.pos[pc.indices[e]];
                sub_w[at++] = pc.w[e];
            }
            sub_ptr[r + 1] = at;
        }
        g = Csr<W>{sub_ptr, sub_idx, sub_w, nc};
    }
    double total = 0.0;
    for (int i = 0; i < nc; i++) {
        double d = 0.0;
        for (int64_t e = g.indptr[i]; e < g.indptr[i + 1]; e++) d += (double)g.w[e];
        if (!(d > 0.0)) return kBadInput;  // a row with no weight of its own: not symmetric
        deg[i] = d;
        inv_deg[i] = 1.0 / d;
        total += d;
    }
    int rc;
    if (nc <= kDenseRows || nc <= 3 * b) {
        rc = dense(g, deg, dim, part, dim);
    } else {
        double *u = arena.get<double>((int64_t)nc * b), *pu = arena.get<double>((int64_t)nc * b);
        if (arena.failed) return kNoMemory;
        // Products gather rows of these at random: 2 MiB pages spare most TLB misses.
        trovak_layout::advise_huge_pages(u, (size_t)nc * b * sizeof(double));
        trovak_layout::advise_huge_pages(pu, (size_t)nc * b * sizeof(double));
        Solver<W> s{g, b, dim, threads, deg, inv_deg, u, pu, partials, scratch, small};
        rc = iterate(s, pc.comp_seed[rank], total, part, dim, &info->products, &info->residual);
    }
    if (rc != kOk) return rc;
    fix_signs(part, nc, dim, dim);
    if (pc.whole) return kOk;
    for (int k = 0; k < dim; k++) {
        double lo = part[k], hi = part[k];
        for (int r = 1; r < nc; r++) {
            const double v = part[(int64_t)r * dim + k];
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        const double span = hi > lo ? hi - lo : 1.0;
        for (int r = 0; r < nc; r++) part[(int64_t)r * dim + k] = (part[(int64_t)r * dim + k] - lo) / span - 0.5;
    }
    // A component's box shrinks with its share of the points.
    const double scale = std::sqrt((double)nc / (double)pc.largest);
    const double off0 = 1.5 * (rank % pc.side), off1 = 1.5 * (rank / pc.side);
    for (int r = 0; r < nc; r++) {
        double *o = out + (int64_t)rows[r] * dim;
        const double *p = part + (int64_t)r * dim;
        for (int k = 0; k < dim; k++) o[k] = p[k] * scale + (k == 0 ? off0 : k == 1 ? off1 : 0.0);
    }
    return kOk;
}

template <class W>
int layout(const int64_t *indptr, const int32_t *indices, const W *w, int n, int dim, uint64_t seed,
           int n_threads, double *out, spectral_info *info) {
    if (n < 1 || dim < 1 || !indptr || !out || (indptr[n] > 0 && (!indices || !w))) return kBadInput;
    const int threads = n_threads > 0 ? n_threads : 1;
    int rc = check_graph(indptr, indices, w, n, threads);
    if (rc != kOk) return rc;
    spectral_info local{0, 0, 0.0};
    if (!info) info = &local;
    *info = spectral_info{0, 0, 0.0};
    Arena arena;
    // Components by union-find over the edges that carry weight, each edge
    // once (from its smaller end: the graph is symmetric; an entry without
    // its mirror that joins two components is refused below), the smaller
    // index always the root; labels in the order of each component's first row.
    int32_t *parent = arena.get<int32_t>(n), *label = arena.get<int32_t>(n);
    if (arena.failed) return kNoMemory;
    for (int i = 0; i < n; i++) parent[i] = i;
    for (int i = 0; i < n; i++)
        for (int64_t e = indptr[i]; e < indptr[i + 1]; e++) {
            if (!(w[e] > 0) || indices[e] <= i) continue;
            int32_t a = find_root(parent, i), c = find_root(parent, indices[e]);
            if (a == c) continue;
            if (a < c) parent[c] = a;
            else parent[a] = c;
        }
    int n_comp = 0;
    for (int i = 0; i < n; i++) {
        const int32_t r = find_root(parent, i);
        label[i] = r == i ? n_comp++ : label[r];
    }
    info->components = n_comp;
    int64_t *size = arena.get<int64_t>(n_comp), *start = arena.get<int64_t>(n_comp + 1);
    int32_t *order = arena.get<int32_t>(n_comp), *members = arena.get<int32_t>(n), *pos = parent;
    if (arena.failed) return kNoMemory;
    for (int c = 0; c < n_comp; c++) size[c] = 0;
    for (int i = 0; i < n; i++) size[label[i]]++;
    start[0] = 0;
    for (int c = 0; c < n_comp; c++) start[c + 1] = start[c] + size[c];
    {
        int64_t *fill = arena.get<int64_t>(n_comp);
        if (arena.failed) return kNoMemory;
        for (int c = 0; c < n_comp; c++) fill[c] = start[c];
        for (int i = 0; i < n; i++) {
            pos[i] = (int32_t)(fill[label[i]] - start[label[i]]);
            members[fill[label[i]]++] = i;
        }
    }
    // Largest first; equal sizes in label order (a stable insertion by size).
    for (int c = 0; c < n_comp; c++) order[c] = c;
    {
        // A merge sort would do; components of equal size are common, sizes few: count them.
        int64_t max_size = 0;
        for (int c = 0; c < n_comp; c++) max_size = size[c] > max_size ? size[c] : max_size;
        int64_t *bucket = arena.get<int64_t>(max_size + 2);
        if (arena.failed) return kNoMemory;
        for (int64_t s = 0; s <= max_size + 1; s++) bucket[s] = 0;
        for (int c = 0; c < n_comp; c++) bucket[max_size - size[c] + 1]++;
        for (int64_t s = 1; s <= max_size + 1; s++) bucket[s] += bucket[s - 1];
        for (int c = 0; c < n_comp; c++) order[bucket[max_size - size[c]]++] = c;
    }
    const int64_t largest = size[order[0]];
    const bool whole = n_comp == 1;
    int side = 1;
    while ((int64_t)side * side < n_comp) side++;
    // Seeds and the small components' draws first, in rank order, from one
    // stream: the solves may then run in any order.
    uint64_t stream = seed;
    uint64_t *comp_seed = arena.get<uint64_t>(n_comp);
    int32_t *solve = arena.get<int32_t>(n_comp);
    if (arena.failed) return kNoMemory;
    int n_solve = 0;
    for (int rank = 0; rank < n_comp; rank++) {
        const int c = order[rank];
        const int nc = (int)size[c];
        if (nc > dim + 1) {
            comp_seed[rank] = whole ? seed : sm64(&stream);
            solve[n_solve++] = rank;
            continue;
        }
        // Too small for dim eigenvectors beside the trivial one: uniform draws.
        const double scale = std::sqrt((double)nc / (double)largest);
        const double off0 = 1.5 * (rank % side), off1 = 1.5 * (rank / side);
        for (int r = 0; r < nc; r++) {
            double *o = out + (int64_t)members[start[c] + r] * dim;
            for (int k = 0; k < dim; k++) {
                const double v = unit_draw(&stream) - 0.5;
                o[k] = whole ? v : v * scale + (k == 0 ? off0 : k == 1 ? off1 : 0.0);
            }
        }
    }
    Piece<W> piece{indptr, indices, w, n, dim, label, pos, members, start, size, order, largest, side, whole,
                   comp_seed};
    // Large components one at a time on every thread; the others side by
    // side, one thread each. Either way a component's bytes are its own.
    int *status = arena.get<int>(n_solve);
    int32_t *small_ones = arena.get<int32_t>(n_solve);
    if (arena.failed) return kNoMemory;
    int n_small = 0;
    for (int j = 0; j < n_solve; j++) {
        status[j] = kOk;
        if (size[order[solve[j]]] >= kSharedRows || threads == 1) {
            spectral_info part{0, 0, 0.0};
            status[j] = solve_piece(piece, solve[j], threads, &part, out);
            info->products += part.products;
            if (part.residual > info->residual) info->residual = part.residual;
            if (status[j] != kOk) return status[j];
        } else {
            small_ones[n_small++] = j;
        }
    }
    spectral_info *parts = arena.get<spectral_info>(n_small);
    if (arena.failed) return kNoMemory;
    ostrel_threads::run_tasks(n_small, threads, [&](int t, int) {
        parts[t] = spectral_info{0, 0, 0.0};
        status[small_ones[t]] = solve_piece(piece, solve[small_ones[t]], 1, parts + t, out);
    });
    for (int t = 0; t < n_small; t++) {
        if (status[small_ones[t]] != kOk) return status[small_ones[t]];
        info->products += parts[t].products;
        if (parts[t].residual > info->residual) info->residual = parts[t].residual;
    }
    return kOk;
}

}  // namespace

int spectral_layout(const int64_t *indptr, const int32_t *indices, const float *weights, int n, int dim,
                    uint64_t seed, int n_threads, double *out, spectral_info *info) {
    return layout(indptr, indices, weights, n, dim, seed, n_threads, out, info);
}

int spectral_layout(const int64_t *indptr, const int32_t *indices, const double *weights, int n, int dim,
                    uint64_t seed, int n_threads, double *out, spectral_info *info) {
    return layout(indptr, indices, weights, n, dim, seed, n_threads, out, info);
}

void uniform_draws(uint64_t seed, int64_t count, double lo, double hi, double *out) {
    uint64_t s = seed;
    const double span = hi - lo;
    for (int64_t i = 0; i < count; i++) out[i] = lo + span * unit_draw(&s);
}

}  // namespace ostrel_spectral
