// The exact powf lanes of exact_powf.h: finding libm's tables, the AVX-512
// and AVX2 evaluators, and the checks that decide whether they are used.
#include "math/exact_powf.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#if defined(__x86_64__) && defined(__linux__) && defined(__GLIBC__) && (defined(__GNUC__) || defined(__clang__))
#define OSTREL_EXACT_POWF 1
#include <gnu/libc-version.h>
#include <immintrin.h>
#include <link.h>

#include "math/exact_powf_lanes.h"
#endif

namespace trovak_powf {

namespace {

inline uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

inline float float_of(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

}  // namespace

#ifdef OSTREL_EXACT_POWF

namespace {

using namespace lanes_detail;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__  // GCC only
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// AVX2 + FMA: two halves of four double lanes, the tables by gathers.
__attribute__((target("avx2,fma"))) unsigned lanes256(const tables &t, const float *x, const float *y,
                                                      float *out) {
    const __m256i ix = _mm256_castps_si256(load_halves(x));
    const __m256 yf = load_halves(y);
    unsigned special = special_lanes(ix, _mm256_castps_si256(yf));
    const log_split ls = split(ix);
    const __m256i i = ls.i, k = ls.k;
    const __m256 zf = ls.z;
    const __m256d shift = _mm256_set1_pd(t.shift);
    for (int h = 0; h < 2; h++) {
        const __m128i ih = h ? _mm256_extracti128_si256(i, 1) : _mm256_castsi256_si128(i);
        const __m128i kh = h ? _mm256_extracti128_si256(k, 1) : _mm256_castsi256_si128(k);
        const __m256d z = _mm256_cvtps_pd(h ? _mm256_extractf128_ps(zf, 1) : _mm256_castps256_ps128(zf));
        const __m256d yd = _mm256_cvtps_pd(h ? _mm256_extractf128_ps(yf, 1) : _mm256_castps256_ps128(yf));
        const __m256d invc = _mm256_i32gather_pd(t.invc, ih, 8);
        const __m256d logc = _mm256_i32gather_pd(t.logc, ih, 8);
        const __m256d r = _mm256_fmadd_pd(z, invc, _mm256_set1_pd(-1.0));
        const __m256d y0 = _mm256_add_pd(logc, _mm256_cvtepi32_pd(kh));
        const __m256d r2 = _mm256_mul_pd(r, r);
        const __m256d p0 = _mm256_fmadd_pd(_mm256_set1_pd(t.log_poly[0]), r, _mm256_set1_pd(t.log_poly[1]));
        const __m256d p1 = _mm256_fmadd_pd(_mm256_set1_pd(t.log_poly[2]), r, _mm256_set1_pd(t.log_poly[3]));
        const __m256d r4 = _mm256_mul_pd(r2, r2);
        __m256d q = _mm256_fmadd_pd(_mm256_set1_pd(t.log_poly[4]), r, y0);
        q = _mm256_fmadd_pd(p1, r2, q);
        const __m256d logx = _mm256_fmadd_pd(p0, r4, q);
        const __m256d xd = _mm256_mul_pd(yd, logx);

        const __m256i hi =
            _mm256_and_si256(_mm256_srli_epi64(_mm256_castpd_si256(xd), 47), _mm256_set1_epi64x(0xffff));
        const __m256i big = _mm256_cmpgt_epi64(hi, _mm256_set1_epi64x(kBigTop - 1));
        special |= static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(big))) << (4 * h);

        __m256d kd = _mm256_add_pd(xd, shift);
        const __m256i ki = _mm256_castpd_si256(kd);
        kd = _mm256_sub_pd(kd, shift);
        const __m256d rr = _mm256_sub_pd(xd, kd);
        const __m256i j = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
        const __m256i tab =
            _mm256_i64gather_epi64(reinterpret_cast<const long long *>(t.exp2_tab), j, 8);
        const __m256d s = _mm256_castsi256_pd(_mm256_add_epi64(tab, _mm256_slli_epi64(ki, 47)));
        const __m256d zz = _mm256_fmadd_pd(_mm256_set1_pd(t.exp2_poly[0]), rr, _mm256_set1_pd(t.exp2_poly[1]));
        const __m256d rr2 = _mm256_mul_pd(rr, rr);
        __m256d w = _mm256_fmadd_pd(_mm256_set1_pd(t.exp2_poly[2]), rr, _mm256_set1_pd(1.0));
        w = _mm256_fmadd_pd(zz, rr2, w);
        w = _mm256_mul_pd(w, s);
        _mm_storeu_ps(out + 4 * h, _mm256_cvtpd_ps(w));
    }
    return special;
}

#pragma GCC diagnostic pop

// ---- Finding the tables ----

struct scan {
    uintptr_t powf_at;
    const unsigned char *exp2 = nullptr;
    int n_exp2 = 0;
    const unsigned char *log2 = nullptr;
    int n_log2 = 0;
};

inline double load_double(const unsigned char *p) {
    double d;
    std::memcpy(&d, p, 8);
    return d;
}

inline bool near(double v, double want) { return fabs(v - want) <= 0.01 * fabs(want); }

// 32 table words, word j within two units in the last place of 2^(j/32)
// once j << 47 is added back; then the shift, then 2^r's coefficients
// (ln2^3/6, ln2^2/2, ln2). Which of two neighbouring doubles an entry holds
// is left to the comparison with powf.
bool exp2_shape(const unsigned char *p) {
    for (uint64_t j = 0; j < 32; j++) {
        uint64_t word;
        std::memcpy(&word, p + 8 * j, 8);
        double v;
        word += j << 47;
        std::memcpy(&v, &word, 8);
        const double want = exp2(static_cast<double>(j) / 32.0);
        if (!(fabs(v - want) <= 2.0 * 0x1p-52 * want)) return false;
    }
    if (load_double(p + 256) != 0x1.8p+47) return false;
    const double ln2 = 0.6931471805599453;
    return near(load_double(p + 264), ln2 * ln2 * ln2 / 6) && near(load_double(p + 272), ln2 * ln2 / 2) &&
           near(load_double(p + 280), ln2);
}

// 16 (invc, logc) pairs, invc about 1 / the interval's centre and logc about
// log2 of it, then log1p's five coefficients over ln 2 (1/5, -1/4, 1/3, -1/2, 1).
bool log2_shape(const unsigned char *p) {
    for (int i = 0; i < 16; i++) {
        const double invc = load_double(p + 16 * i), logc = load_double(p + 16 * i + 8);
        const double centre = static_cast<double>(float_of(kLogOff + (static_cast<uint32_t>(i) << 19) + (1u << 18)));
        if (!(fabs(invc * centre - 1.0) < 0.05)) return false;
        if (!(fabs(logc + log2(invc)) < 1e-6)) return false;
    }
    const double inv_ln2 = 1.4426950408889634;
    const unsigned char *c = p + 256;
    return near(load_double(c), inv_ln2 / 5) && near(load_double(c + 8), -inv_ln2 / 4) &&
           near(load_double(c + 16), inv_ln2 / 3) && near(load_double(c + 24), -inv_ln2 / 2) &&
           near(load_double(c + 32), inv_ln2);
}

// The read-only segments of the object that defines powf (and of any libm,
// in case powf's address is a stub of the executable's).
int scan_object(struct dl_phdr_info *info, size_t, void *data) {
    scan &sc = *static_cast<scan *>(data);
    bool ours = info->dlpi_name && std::strstr(info->dlpi_name, "/libm.so");
    for (int j = 0; j < info->dlpi_phnum && !ours; j++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[j];
        const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && sc.powf_at >= lo && sc.powf_at - lo < ph.p_memsz) ours = true;
    }
    if (!ours) return 0;
    for (int j = 0; j < info->dlpi_phnum; j++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[j];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || !(ph.p_flags & PF_R)) continue;
        const auto *base = reinterpret_cast<const unsigned char *>(info->dlpi_addr + ph.p_vaddr);
        const size_t n = ph.p_filesz < ph.p_memsz ? ph.p_filesz : ph.p_memsz;
        if (reinterpret_cast<uintptr_t>(base) % 8 != 0) continue;
        for (size_t o = 0; o + 296 <= n; o += 8) {
            const unsigned char *p = base + o;
            uint64_t first;
            std::memcpy(&first, p, 8);
            if (first == 0x3ff0000000000000ULL && exp2_shape(p)) {
                sc.exp2 = p;
                sc.n_exp2++;
            }
            const double invc0 = load_double(p);
            if (invc0 > 1.3 && invc0 < 1.5 && log2_shape(p)) {
                sc.log2 = p;
                sc.n_log2++;
            }
        }
    }
    return 0;
}

// ---- The checks ----

// Inputs on which glibc's powf evaluated without fused multiply-adds (the
// same tables, each product rounded) gives other bits than its FMA variant:
// a library that selected another variant fails on them. They are rare: the
// two evaluations were compared on every positive normal x with
// |y log2 x| < 125 for y = 100.5, -50.25, 30, 64.7, -90, 12.3, -7.9 and
// 0.895, and differ on these four alone.
struct xy_bits {
    uint32_t x, y;
};
constexpr xy_bits kFusedOnly[] = {
#include "math/exact_powf_fused.inc"
};

// Exponents of the full check: the layout's defaults (b = 0.895..., b - 1),
// integers, halves, small and large, both signs, and y's special cases.
constexpr float kExponents[] = {0.8950f, -0.1050f, 1.0f,  -1.0f,   0.5f,    -0.5f,  2.0f,   1.9f,
                                -0.7f,   0.3f,     3.5f,  -20.0f,  1e-3f,   -1e-5f, 100.5f, 1.57694352f};

void add(std::vector<float> &xs, uint32_t bits) { xs.push_back(float_of(bits)); }

// x with y log2 x near v, and its neighbours.
void add_near(std::vector<float> &xs, double v, float y) {
    const double x = exp2(v / static_cast<double>(y));
    if (!(x > 0.0) || x > 3.4e38) return;
    const uint32_t u = bits_of(static_cast<float>(x));
    for (uint32_t d = 0; d < 5; d++) {
        add(xs, u - 2 + d);
    }
}

// n positive normal floats of every exponent with scattered mantissas, so
// that the polynomials' far terms count (at the table points they vanish).
void add_scattered(std::vector<float> &xs, int n, uint32_t seed) {
    uint64_t z = seed;
    for (int c = 0; c < n; c++) {
        z = z * 6364136223846793005ULL + 1442695040888963407ULL;
        add(xs, 0x00800000u + static_cast<uint32_t>((z >> 32) % (0x7f800000u - 0x00800000u)));
    }
}

// The inputs of exponent y for the per-run check: the 32 exp2 entries, the
// edges of the special path, and x spread over the exponent range.
void run_inputs(std::vector<float> &xs, float y) {
    for (int j = 0; j < 32; j++) {
        add_near(xs, 0.5 + (j + 0.5) / 32.0, y);
        add_near(xs, -3.0 + j / 32.0, y);
    }
    for (double v : {126.0, -126.0, 125.99, -125.99, 128.0, -149.0, -150.0, 0.0})
        add_near(xs, v, y);
    add_scattered(xs, 256, bits_of(y));
}

// The inputs of every exponent in the full check.
void common_inputs(std::vector<float> &xs) {
    for (uint32_t u : {0x00000000u, 0x80000000u, 0x00000001u, 0x00000002u, 0x00400000u, 0x007fffffu,
                       0x00800000u, 0x00800001u, 0x3f800000u, 0xbf800000u, 0xc0000000u, 0xbf000000u,
                       0x80800000u, 0x80000001u, 0x7f800000u, 0xff800000u, 0x7fc00000u, 0xffc00000u,
                       0x7f800001u, 0x7fa00000u, 0x7f7fffffu, 0x7f7ffffeu, 0x40000000u, 0x3f000000u,
                       0x3f7fffffu, 0x3f800001u, 0xc0400000u})
        add(xs, u);
    // Each log2 interval at its edges and centre, over the exponent range.
    for (uint32_t i = 0; i < 16; i++)
        for (int e : {-126, -100, -40, -1, 0, 1, 40, 100, 126})
            for (uint32_t d : {0u, 1u, 1u << 18, (1u << 19) - 1u}) {
                const int64_t u = static_cast<int64_t>(kLogOff) + (static_cast<int64_t>(i) << 19) + d +
                                  static_cast<int64_t>(e) * (int64_t{1} << 23);
                if (u >= 0x00800000 && u < 0x7f800000) add(xs, static_cast<uint32_t>(u));
            }
}

bool same_as_powf(const evaluator &e, const std::vector<float> &xs, float y) {
    for (size_t at = 0; at < xs.size(); at += 8) {
        float x[8], got[8];
        for (int q = 0; q < 8; q++) x[q] = at + q < xs.size() ? xs[at + q] : 1.0f;
        eval8(e, x, y, got);
        for (int q = 0; q < 8; q++)
            if (bits_of(got[q]) != bits_of(powf(x[q], y))) return false;
    }
    return true;
}

}  // namespace

const evaluator *exact_powf() {
    static const evaluator *const checked = []() -> const evaluator * {
        static evaluator e;
        if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return nullptr;
        // glibc's powf has had this form since 2.28.
        int major = 0, minor = 0;
        if (std::sscanf(gnu_get_libc_version(), "%d.%d", &major, &minor) != 2) return nullptr;
        if (major != 2 || minor < 28) return nullptr;
        if (!find_tables(&e.t)) return nullptr;
        e.isa = __builtin_cpu_supports("avx512f") ? lanes::avx512 : lanes::avx2;
        try {
            return agrees_with_powf(e) ? &e : nullptr;
        } catch (const std::bad_alloc &) {  // the inputs' lists: no memory, no lanes
            return nullptr;
        }
    }();
    return checked;
}

bool compiled() { return true; }

bool find_tables(tables *t) {
    scan sc;
    float (*pf)(float, float) = powf;
    sc.powf_at = reinterpret_cast<uintptr_t>(pf);
    dl_iterate_phdr(scan_object, &sc);
    if (sc.n_exp2 != 1 || sc.n_log2 != 1) return false;
    for (int i = 0; i < 16; i++) {
        t->invc[i] = load_double(sc.log2 + 16 * i);
        t->logc[i] = load_double(sc.log2 + 16 * i + 8);
    }
    for (int c = 0; c < 5; c++) t->log_poly[c] = load_double(sc.log2 + 256 + 8 * c);
    std::memcpy(t->exp2_tab, sc.exp2, 256);
    t->shift = load_double(sc.exp2 + 256);
    for (int c = 0; c < 3; c++) t->exp2_poly[c] = load_double(sc.exp2 + 264 + 8 * c);
    return true;
}

bool agrees_with_powf(const evaluator &e) {
    if (e.isa == lanes::avx512 && !__builtin_cpu_supports("avx512f")) return false;
    std::vector<float> common;
    common_inputs(common);
    for (float y : kExponents) {
        std::vector<float> xs = common;
        run_inputs(xs, y);
        for (int j = 0; j < 32; j++) add_near(xs, 10.0 + j / 32.0, y);
        add_scattered(xs, 4096, ~bits_of(y));
        if (!same_as_powf(e, xs, y)) return false;
    }
    for (float y : {0.0f, -0.0f, float_of(0x7f800000u), float_of(0xff800000u), float_of(0x7fc00000u),
                    float_of(0x00000001u)})
        if (!same_as_powf(e, common, y)) return false;
    for (const xy_bits &c : kFusedOnly) {
        const std::vector<float> one(1, float_of(c.x));
        if (!same_as_powf(e, one, float_of(c.y))) return false;
    }
    return true;
}

bool agrees_on(const evaluator &e, float y) {
    std::vector<float> xs;
    run_inputs(xs, y);
    return same_as_powf(e, xs, y);
}

const evaluator *for_exponents(float y0, float y1) {
    const evaluator *e = exact_powf();
    try {
        if (!e || !agrees_on(*e, y0) || !agrees_on(*e, y1)) return nullptr;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    return e;
}

void eval8(const evaluator &e, const float *x, const float *y, float *out) {
    recompute(e.isa == lanes::avx512 ? lanes512(e.t, x, y, out) : lanes256(e.t, x, y, out), x, y, out);
}

void eval8(const evaluator &e, const float *x, float y, float *out) {
    const float yy[8] = {y, y, y, y, y, y, y, y};
    eval8(e, x, yy, out);
}

#else  // no exact lanes on this platform: powf per value

bool compiled() { return false; }
const evaluator *exact_powf() { return nullptr; }
const evaluator *for_exponents(float, float) { return nullptr; }
bool find_tables(tables *) { return false; }
bool agrees_with_powf(const evaluator &) { return false; }
bool agrees_on(const evaluator &, float) { return false; }
void eval8(const evaluator &, const float *x, const float *y, float *out) {
    for (int q = 0; q < 8; q++) out[q] = powf(x[q], y[q]);
}
void eval8(const evaluator &, const float *x, float y, float *out) {
    for (int q = 0; q < 8; q++) out[q] = powf(x[q], y);
}

#endif

}  // namespace trovak_powf
