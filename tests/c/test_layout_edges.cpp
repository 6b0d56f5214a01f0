// Every path the threaded layout may take to the same bytes, against the
// edge loop built for any x86-64 processor with powf's exact lanes: its
// AVX-512 build, each build without the lanes, and whole buffers in place of
// the reduction of marked rows (nine workers or more). The same epochs on
// the same states must leave the same embedding and the same state, for
// 2-d and wider rows, few and many workers, an exponent b whose b - 1 is 0
// (the powers' special path), and rows at NaN, infinities, -0.0, far values
// and coincident points. A path the processor lacks falls back to the
// generic one, and the test says which it has. NaNs compare as NaN (which of
// two an operation keeps is the compiler's choice), every other value bit
// for bit.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ostrel_kernels.h"
#include "layout/umap_layout_engine.h"

namespace {

struct graph {
    int n;
    std::vector<int32_t> head, tail;
    std::vector<float> eps;
};

// Each vertex joined to k others, near in index for half of them and
// anywhere for the rest, with epochs_per_sample from 1 to about 6; a few
// disabled edges and self-loops.
graph make_graph(int n, int k, uint32_t seed) {
    graph g{n, {}, {}, {}};
    uint32_t s = seed;
    auto next = [&s]() {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    };
    for (int i = 0; i < n; i++)
        for (int j = 0; j < k; j++) {
            const int32_t t = j % 2 ? static_cast<int32_t>(next() % static_cast<uint32_t>(n))
                                    : static_cast<int32_t>((i + 1 + static_cast<int>(next() % 20)) % n);
            g.head.push_back(i);
            g.tail.push_back(j == k - 1 && i % 97 == 0 ? i : t);
            float e = 1.0f + static_cast<float>(j) * 0.37f + static_cast<float>(next() % 100) * 0.01f;
            if (i % 131 == 0 && j == 1) e = 0.0f;
            g.eps.push_back(e);
        }
    return g;
}

std::vector<float> make_embedding(int n, int dim, bool specials, uint32_t seed) {
    std::vector<float> emb(static_cast<size_t>(n) * dim);
    uint32_t s = seed;
    for (float &v : emb) {
        s = s * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<int32_t>(s >> 8) % 20000) * 0.001f;
    }
    if (specials) {
        const float odd[] = {NAN, -NAN, INFINITY, -INFINITY, -0.0f, 1e30f, -1e30f, 0.0f};
        for (int r = 0; r < 8; r++) emb[static_cast<size_t>(10 + 37 * r) * dim] = odd[r];
        // Coincident rows.
        const size_t at = static_cast<size_t>(n / 2);
        for (size_t r = 1; r <= 6; r++) std::memcpy(&emb[(at + r) * dim], &emb[at * dim], sizeof(float) * dim);
    }
    return emb;
}

struct state_buf {
    std::vector<unsigned char> raw;
    void *state;
    int64_t bytes;
    explicit state_buf(int64_t n_edges) : raw(), state(nullptr), bytes(trovak_umap_layout_state_bytes(n_edges)) {
        raw.resize(static_cast<size_t>(bytes) + 64);
        uintptr_t p = reinterpret_cast<uintptr_t>(raw.data());
        state = reinterpret_cast<void *>((p + 63) & ~uintptr_t{63});
    }
};

}  // namespace

int main() {
    using ostrel_simd::level;
    const level top = ostrel_simd::active();
    std::printf("test_layout_edges: every build up to %s against the plain one; powf's lanes %s\n",
                top == level::avx512 ? "AVX-512" : top == level::avx2 ? "AVX2" : "plain C++ (the only one here)",
                trovak_powf::exact_powf() ? "against powf per value" : "not active: powf per value throughout");
    struct run_case {
        int n, k, dim, workers, threads, epochs, substeps;
        float b;
        bool specials;
    };
    // Rows at NaN or far away spread NaN along their edges substep by
    // substep, so the cases with them run one epoch of one substep: most
    // values must stay finite to be compared.
    const run_case cases[] = {
        {1500, 15, 2, 2, 2, 12, 0, 0.89506f, false},
        {1500, 15, 2, 4, 2, 12, 0, 0.89506f, false},  // the dense reduction of four buffers
        {1500, 15, 2, 10, 2, 12, 0, 0.89506f, false}, // sums spilled into compact stores
        {1500, 15, 2, 64, 3, 6, 0, 0.89506f, false},  // runs of a few edges; three threads
        {400, 15, 10, 12, 2, 6, 0, 0.89506f, false},  // spilled rows wider than a vector
        {200, 10, 20, 10, 2, 4, 0, 0.89506f, false},  // spilled rows wider than the reduction's stack copy
        {1500, 15, 2, 4, 1, 8, 0, 1.0f, false},       // b - 1 = 0; every task on one thread
        {1500, 15, 2, 4, 2, 3, 1, 0.89506f, true},
        {1500, 15, 2, 10, 2, 3, 1, 1.0f, true},
        {800, 10, 3, 3, 2, 10, 0, 0.89506f, false},   // wider rows
        {800, 10, 3, 3, 2, 3, 1, 0.89506f, true},
        {800, 10, 8, 9, 2, 6, 0, 1.5f, false},
        {1500, 15, 2, 4, 2, 3, 1, 1.5f, true},        // b past the lanes' tame exponents, far rows
        {1500, 15, 2, 4, 2, 3, 1, 0.96f, true},       // the largest tame b, far rows
        {300, 40, 2, 2, 2, 30, 0, 0.79060f, false},   // more negative samples than one batch
        {300, 40, 2, 2, 2, 3, 1, 0.79060f, true},
        {1500, 15, 2, 0, 3, 12, 0, 0.89506f, false},  // edge order (T = 0)
        {1500, 15, 2, 0, 2, 3, 1, 1.0f, true},
        {800, 10, 3, 0, 4, 3, 1, 0.89506f, true},
        {200, 10, 20, 0, 2, 4, 0, 0.89506f, false},
    };
    int failures = 0;
    for (const run_case &c : cases) {
        const graph g = make_graph(c.n, c.k, 7u + static_cast<uint32_t>(c.dim));
        const int64_t n_edges = static_cast<int64_t>(g.head.size());
        const float a = 1.577f, gamma = 1.0f, alpha = 1.0f, rate = c.k > 20 ? 12.0f : 5.0f;
        // Path 0, the plain loop, is the reference; a level the processor
        // lacks runs the best one it has.
        constexpr int kPaths = 7;
        const trovak_layout::engine_paths paths[kPaths] = {
            {level::portable, true, true}, {level::avx2, true, true},   {level::avx512, true, true},
            {level::avx2, false, true},    {level::avx512, false, true}, {level::avx512, true, false},
            {level::portable, true, false}};
        const char *names[kPaths] = {"plain",           "AVX2",
                                     "AVX-512",         "AVX2 without lanes",
                                     "AVX-512 without lanes", "without spilled sums",
                                     "plain without spilled sums"};
        std::vector<float> emb[kPaths];
        std::vector<state_buf> st;
        st.reserve(kPaths);
        for (int v = 0; v < kPaths; v++) {
            st.emplace_back(n_edges);
            emb[v] = make_embedding(c.n, c.dim, c.specials, 99u);
            if (trovak_umap_layout_state_init_f32(st[v].state, st[v].bytes, c.n, g.head.data(), g.tail.data(),
                                                  n_edges, g.eps.data(), rate, c.workers, c.substeps) != 0) {
                std::printf("  state init failed\n");
                return 1;
            }
            // In two ranges, so that a resumed run is compared too.
            const int mid = c.epochs / 2;
            const int rc = trovak_layout::layout_epochs(emb[v].data(), c.n, c.dim, st[v].state, st[v].bytes,
                                                        c.epochs, 0, mid, a, c.b, gamma, alpha, 42, c.threads,
                                                        paths[v]) |
                           trovak_layout::layout_epochs(emb[v].data(), c.n, c.dim, st[v].state, st[v].bytes,
                                                        c.epochs, mid, c.epochs, a, c.b, gamma, alpha, 42,
                                                        c.threads, paths[v]);
            if (rc != 0) {
                std::printf("  layout_epochs failed: %d\n", rc);
                return 1;
            }
        }
        // Values compared bit for bit: finite, and moved from where they began.
        size_t compared = 0;
        const std::vector<float> start = make_embedding(c.n, c.dim, c.specials, 99u);
        for (size_t i = 0; i < start.size(); i++)
            compared += std::isfinite(emb[0][i]) && std::memcmp(&start[i], &emb[0][i], sizeof(float)) != 0;
        std::printf("  n %d, dim %d, T %d, P %d, b %g, epochs %d, specials %d: %zu of %zu values finite and moved\n",
                    c.n, c.dim, c.workers, c.threads, static_cast<double>(c.b), c.epochs, c.specials ? 1 : 0,
                    compared, start.size());
        if (compared < start.size() / 2) failures++;
        for (int v = 1; v < kPaths; v++) {
            // Which of two NaNs an operation keeps is the compiler's choice of
            // operand order: NaNs compare as NaN, every other value bit for bit.
            bool same_emb = true;
            for (size_t i = 0; i < emb[0].size(); i++)
                if (!(std::isnan(emb[0][i]) && std::isnan(emb[v][i])) &&
                    std::memcmp(&emb[0][i], &emb[v][i], sizeof(float)) != 0)
                    same_emb = false;
            const bool same_state = std::memcmp(st[0].state, st[v].state, static_cast<size_t>(st[0].bytes)) == 0;
            if (!same_emb || !same_state) {
                std::printf("    %s: embedding %s, state %s\n", names[v], same_emb ? "same" : "DIFFERENT",
                            same_state ? "same" : "DIFFERENT");
                failures++;
            }
        }
    }
    if (failures) std::printf("test_layout_edges: %d FAILED\n", failures);
    return failures ? 1 : 0;
}
