// The choice of powf's lanes and their entry points; free of intrinsics, the
// lanes themselves are in powf_lanes_avx2.cpp and powf_lanes_avx512.cpp.
#include "math/exact_powf.h"

#include "math/math_tables.h"
#include "simd/simd.h"

namespace trovak_powf {

namespace {

// The bits of +0.0 or a finite normal double, by exact scalings (no bit
// casts in a constant expression before C++20).
constexpr uint64_t bits_of(double v) {
    // Zero has to leave here: doubling it never reaches 1.0, so the second loop below would not
    // end.
    if (v == 0.0) return 0;
    const uint64_t sign = v < 0 ? uint64_t{1} << 63 : 0;
    if (v < 0) v = -v;
    int e = 0;
    // Scales v into [1, 2) and counts the steps in e. For -0x1.8p-3, v = 0.1875 doubles three
    // times to 1.5, so e = -3, the exponent field is 1020 and the fraction is half of 2^52; with
    // the sign that gives 0xbfc8000000000000. Infinity would stay in the first loop for good.
    while (v >= 2.0) { v /= 2.0; e++; }
    while (v < 1.0) { v *= 2.0; e--; }
    const uint64_t mant = static_cast<uint64_t>((v - 1.0) * 4503599627370496.0);  // 2^52
    return sign | static_cast<uint64_t>(e + 1023) << 52 | mant;
}
static_assert(bits_of(1.0) == 0x3ff0000000000000ULL && bits_of(0.0) == 0 &&
                  bits_of(-0x1.8p-3) == 0xbfc8000000000000ULL && bits_of(0x1.0000000000001p+0) == 0x3ff0000000000001ULL,
              "bits_of");

constexpr tables make_tables() {
    tables t{};
    namespace M = ostrel_math::tables;
    for (int i = 0; i < 16; i++) {
        t.invc[i] = M::powf_invc[i];
        t.logc[i] = M::powf_logc[i];
        // The same double again as two 32-bit halves: 1.0 splits into low 0 and high 0x3ff00000.
        t.invc_lo[i] = static_cast<uint32_t>(bits_of(t.invc[i]));
        t.invc_hi[i] = static_cast<uint32_t>(bits_of(t.invc[i]) >> 32);
        t.logc_lo[i] = static_cast<uint32_t>(bits_of(t.logc[i]));
        t.logc_hi[i] = static_cast<uint32_t>(bits_of(t.logc[i]) >> 32);
    }
    for (int c = 0; c < 5; c++) t.log_poly[c] = M::powf_log_poly[c];
    for (int j = 0; j < 32; j++) t.exp2_tab[j] = M::exp2_32[j];
    t.shift = M::shift_32;
    for (int c = 0; c < 3; c++) t.exp2_poly[c] = M::exp2_32_poly[c];
    return t;
}

// Both hold equal tables, built at compile time; only the lanes tag differs, and the eval
// functions branch on it.
constexpr evaluator kAvx2{make_tables(), lanes::avx2};
constexpr evaluator kAvx512{make_tables(), lanes::avx512};

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
constexpr bool kCompiled = true;
#else
constexpr bool kCompiled = false;
#endif

}  // namespace

bool compiled() { return kCompiled; }

// Goes by what the processor has, not by the active level, so an AVX-512 machine can also be asked
// for the AVX2 lanes. Null when the lanes asked for cannot run here.
const evaluator *lanes_for(lanes isa) {
    if (!kCompiled) return nullptr;
    const ostrel_simd::level have = ostrel_simd::detected();
    if (isa == lanes::avx512) return have == ostrel_simd::level::avx512 ? &kAvx512 : nullptr;
    return have != ostrel_simd::level::portable ? &kAvx2 : nullptr;
}

// Follows the active level instead; null means there are no lanes to use, and the caller must
// check for it.
const evaluator *exact_powf() {
    if (!kCompiled) return nullptr;
    switch (ostrel_simd::active()) {
        case ostrel_simd::level::avx512:
            return &kAvx512;
        case ostrel_simd::level::avx2:
            return &kAvx2;
        default:
            return nullptr;
    }
}

const evaluator *for_exponents(float, float) { return exact_powf(); }

void eval8(const evaluator &e, const float *x, const float *y, float *out) {
    using namespace lanes_detail;
    // Starts with all eight bits set, so that without compiled lanes every element goes to
    // recompute.
    unsigned redo = 0xffu;
    if (kCompiled) redo = e.isa == lanes::avx512 ? lanes_avx512(e.t, x, y, out) : lanes_avx2(e.t, x, y, out);
    recompute(redo, x, y, out);
}

namespace {

// `groups` (1 or 2) groups of eight with one exponent y.
void eval_groups(const evaluator &e, const float *x, int groups, float y, float *out) {
    const float yy[8] = {y, y, y, y, y, y, y, y};
    if (!kCompiled || e.isa != lanes::avx2) {
        for (int u = 0; u < groups; u++) eval8(e, x + 8 * u, yy, out + 8 * u);
        return;
    }
    const unsigned redo = lanes_detail::lanes_avx2_y(e.t, x, groups, y, out);
    // One mask covers both groups, eight bits each: 0x0104 passes 0x04 to group 0 and 0x01 to
    // group 1.
    for (int u = 0; u < groups; u++) lanes_detail::recompute(redo >> (8 * u) & 0xffu, x + 8 * u, yy, out + 8 * u);
}

}  // namespace

void eval8(const evaluator &e, const float *x, float y, float *out) { eval_groups(e, x, 1, y, out); }

void eval8x2(const evaluator &e, const float *x, float y, float *out) { eval_groups(e, x, 2, y, out); }

}  // namespace trovak_powf
