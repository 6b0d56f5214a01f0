// The choice of powf's lanes and their entry points; free of intrinsics, the
// lanes themselves are in powf_lanes_avx2.cpp and powf_lanes_avx512.cpp.
#include "math/exact_powf.h"

#include "math/math_tables.h"
#include "simd/simd.h"

namespace trovak_powf {

namespace {

constexpr tables make_tables() {
    tables t{};
    namespace M = ostrel_math::tables;
    for (int i = 0; i < 16; i++) {
        t.invc[i] = M::powf_invc[i];
        t.logc[i] = M::powf_logc[i];
    }
    for (int c = 0; c < 5; c++) t.log_poly[c] = M::powf_log_poly[c];
    for (int j = 0; j < 32; j++) t.exp2_tab[j] = M::exp2_32[j];
    t.shift = M::shift_32;
    for (int c = 0; c < 3; c++) t.exp2_poly[c] = M::exp2_32_poly[c];
    return t;
}

constexpr evaluator kAvx2{make_tables(), lanes::avx2};
constexpr evaluator kAvx512{make_tables(), lanes::avx512};

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
constexpr bool kCompiled = true;
#else
constexpr bool kCompiled = false;
#endif

}  // namespace

bool compiled() { return kCompiled; }

const evaluator *lanes_for(lanes isa) {
    if (!kCompiled) return nullptr;
    const ostrel_simd::level have = ostrel_simd::detected();
    if (isa == lanes::avx512) return have == ostrel_simd::level::avx512 ? &kAvx512 : nullptr;
    return have != ostrel_simd::level::portable ? &kAvx2 : nullptr;
}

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
    unsigned redo = 0xffu;
    if (kCompiled) redo = e.isa == lanes::avx512 ? lanes_avx512(e.t, x, y, out) : lanes_avx2(e.t, x, y, out);
    recompute(redo, x, y, out);
}

void eval8(const evaluator &e, const float *x, float y, float *out) {
    const float yy[8] = {y, y, y, y, y, y, y, y};
    eval8(e, x, yy, out);
}

}  // namespace trovak_powf
