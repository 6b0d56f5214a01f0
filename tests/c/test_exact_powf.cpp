// powf's lanes against ostrel_math::powf, bit for bit: millions of inputs
// spread over every float bit pattern (specials, subnormals, negatives and
// NaNs included) for several exponents, through each lane width this
// processor has, one group of eight and two side by side; and which lanes
// the kernels get at each SIMD level.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "check.h"
#include "math/exact_powf.h"
#include "math/ostrel_math.h"
#include "simd/simd.h"

namespace {

using namespace trovak_powf;

uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

float float_of(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// The layout's b and b - 1 for several min_dist (the default curve's
// exactly), and other exponents, specials among them.
const float kYs[] = {float_of(0x3f6522b6u), float_of(0xbdd6ea50u), 1.92926f, 1.92926f - 1.0f, 0.79060f, 0.5f,
                     1.0f, 2.0f, -1.0f, 3.0f, 3.25f, -0.73f, 1e-4f, 0.0f, float_of(0x7f800000u),
                     float_of(0x7fc00000u), 100.5f, -150.0f,
                     // the edges of the exponents whose lanes skip the tests on y
                     0.96f, -0.96f, std::nextafter(0.96f, 1.0f), std::nextafter(-0.96f, -1.0f)};

// Inputs 8 at a time: x = every step-th bit pattern from `start`; returns the
// mismatches. With `pairs`, 16 at a time by eval8x2, the second eight from
// the other end of the bit patterns, so that one group may hold special
// lanes while the other holds none.
long compare(const evaluator *e, float y, uint32_t start, uint32_t step, bool pairs) {
    long bad = 0;
    float x[16], got[16];
    uint64_t u = start;
    while (u <= 0xffffffffu) {
        for (int q = 0; q < 8; q++, u += step) {
            x[q] = float_of(static_cast<uint32_t>(u));
            x[8 + q] = float_of(~static_cast<uint32_t>(u));
        }
        if (pairs)
            eval8x2(*e, x, y, got);
        else
            powf8(e, x, y, got);
        for (int q = 0; q < (pairs ? 16 : 8); q++) {
            const float want = ostrel_math::powf(x[q], y);
            if (bits_of(got[q]) != bits_of(want) && bad++ < 3)
                std::fprintf(stderr, "  powf(%a, %a): lanes %a, scalar %a\n", static_cast<double>(x[q]),
                             static_cast<double>(y), static_cast<double>(got[q]), static_cast<double>(want));
        }
    }
    return bad;
}

// An exponent per lane.
long compare_mixed(const evaluator &e) {
    long bad = 0;
    float x[8], y[8], got[8];
    const size_t ny = sizeof kYs / sizeof kYs[0];
    size_t c = 0;
    for (uint64_t u = 3; u <= 0xffffffffu; u += 8 * 4099) {
        for (int q = 0; q < 8; q++) {
            x[q] = float_of(static_cast<uint32_t>(u + q * 4099));
            y[q] = kYs[c++ % ny];
        }
        eval8(e, x, y, got);
        for (int q = 0; q < 8; q++)
            if (bits_of(got[q]) != bits_of(ostrel_math::powf(x[q], y[q]))) bad++;
    }
    return bad;
}

}  // namespace

int main() {
    std::vector<const evaluator *> forms = {nullptr};  // null: powf8's per-value path
    for (lanes isa : {lanes::avx2, lanes::avx512})
        if (const evaluator *e = lanes_for(isa)) forms.push_back(e);
    std::printf("test_exact_powf: lanes %s; %zu form(s) to compare\n", compiled() ? "compiled" : "not compiled",
                forms.size());
    for (const evaluator *e : forms) {
        const char *name = !e ? "per value" : e->isa == lanes::avx512 ? "AVX-512" : "AVX2";
        long bad = 0;
        uint32_t start = 0;
        // 4.3 million inputs each; a tenth under an emulator.
        const uint32_t step = check_emulated() ? 9973 : 997;
        for (float y : kYs) {
            bad += compare(e, y, start, step, false);
            if (e) bad += compare(e, y, start, step, true);
            start++;
        }
        if (e) bad += compare_mixed(*e);
        CHECK(bad == 0, "%s: %ld results differ from ostrel_math::powf", name, bad);
    }

    // The kernels get the lanes of the active level, none at the portable level.
    const ostrel_simd::level lv = ostrel_simd::active();
    const evaluator *live = exact_powf();
    if (lv == ostrel_simd::level::portable) {
        CHECK(live == nullptr);
    } else {
        CHECK(live != nullptr && live->isa == (lv == ostrel_simd::level::avx512 ? lanes::avx512 : lanes::avx2));
    }
    CHECK(for_exponents(0.895f, -0.105f) == live);
    if (compiled() && ostrel_simd::detected() != ostrel_simd::level::portable) {
        CHECK(lanes_for(lanes::avx2) != nullptr);
        CHECK((lanes_for(lanes::avx512) != nullptr) == (ostrel_simd::detected() == ostrel_simd::level::avx512));
    } else {
        CHECK(lanes_for(lanes::avx2) == nullptr && lanes_for(lanes::avx512) == nullptr);
    }
    return check_summary("test_exact_powf");
}
