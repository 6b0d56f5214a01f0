// The exact powf lanes against the library's powf, bit for bit: millions of
// inputs spread over every float bit pattern (specials, subnormals, negatives
// and NaNs included) for several exponents, through each lane width the CPU
// has; and the checks that guard them: an evaluator on damaged tables must
// be refused.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "math/exact_powf.h"

namespace {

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

// Inputs 8 at a time: x = every step-th bit pattern from `start`; returns the mismatches.
long compare(const trovak_powf::evaluator *e, float y, uint32_t start, uint32_t step) {
    long bad = 0;
    float x[8], got[8];
    uint64_t u = start;
    while (u <= 0xffffffffu) {
        for (int q = 0; q < 8; q++, u += step) x[q] = float_of(static_cast<uint32_t>(u));
        trovak_powf::powf8(e, x, y, got);
        for (int q = 0; q < 8; q++) {
            const float want = powf(x[q], y);
            if (bits_of(got[q]) != bits_of(want)) {
                if (bad < 3)
                    std::printf("  powf(%a, %a): lanes %a, library %a\n", static_cast<double>(x[q]),
                                static_cast<double>(y), static_cast<double>(got[q]), static_cast<double>(want));
                bad++;
            }
        }
    }
    return bad;
}

}  // namespace

int main() {
    using namespace trovak_powf;
    int failures = 0;
    const evaluator *live = exact_powf();
    std::printf("test_exact_powf: exact powf lanes %s\n",
                live ? (live->isa == lanes::avx512 ? "active (AVX-512)" : "active (AVX2)")
                     : (compiled() ? "not active: powf per value" : "not compiled on this platform"));

    // The layout's b and b - 1 for several min_dist, and other exponents.
    const float ys[] = {0.89506f, 0.89506f - 1.0f, 1.92926f, 1.92926f - 1.0f, 0.79060f, 0.5f, 1.0f, 2.0f,
                        -1.0f, 3.25f, -0.73f, 1e-4f, 0.0f, float_of(0x7f800000u), float_of(0x7fc00000u)};
    std::vector<evaluator> forms;
    if (live) {
        forms.push_back(*live);
        if (live->isa == lanes::avx512) {
            forms.push_back(*live);
            forms.back().isa = lanes::avx2;
        }
    }
    for (const evaluator &e : forms) {
        long bad = 0;
        uint32_t start = 0;
        for (float y : ys) bad += compare(&e, y, start++, 997);  // 4.3 million inputs each
        // An exponent per lane, specials among them.
        float x[8], y[8], got[8];
        for (uint64_t u = 3, c = 0; u <= 0xffffffffu; u += 8 * 4099) {
            for (int q = 0; q < 8; q++) {
                x[q] = float_of(static_cast<uint32_t>(u + q * 4099));
                y[q] = ys[c++ % (sizeof ys / sizeof ys[0])];
            }
            eval8(e, x, y, got);
            for (int q = 0; q < 8; q++)
                if (bits_of(got[q]) != bits_of(powf(x[q], y[q]))) bad++;
        }
        std::printf("  %s lanes: %ld differences\n", e.isa == lanes::avx512 ? "AVX-512" : "AVX2", bad);
        if (bad) failures++;
        if (!agrees_with_powf(e)) {
            std::puts("FAIL: the full check refuses an evaluator that agrees");
            failures++;
        }
    }

    // The full check refuses tables that are slightly off: a copy with one
    // entry or coefficient changed by 2^-10 of itself, which changes about
    // one result in 10,000 (the per-run check, a few hundred inputs, need
    // not see that); a damaged exp2 entry fails both.
    if (live) {
        const float b = 0.89506f;
        for (int which = 0; which < 4; which++) {
            evaluator bad = *live;
            uint64_t u;
            double *d = which == 0 ? &bad.t.invc[5] : which == 1 ? &bad.t.logc[11]
                                 : which == 2 ? &bad.t.log_poly[1] : &bad.t.exp2_poly[0];
            std::memcpy(&u, d, 8);
            u += uint64_t{1} << 42;  // a relative change of 2^-10: visible in float results
            std::memcpy(d, &u, 8);
            if (agrees_with_powf(bad)) {
                std::printf("FAIL: the checks accept damaged table %d\n", which);
                failures++;
            }
        }
        evaluator bad = *live;
        bad.t.exp2_tab[17] += uint64_t{1} << 30;
        if (agrees_with_powf(bad) || agrees_on(bad, b)) {
            std::puts("FAIL: the checks accept a damaged exp2 table");
            failures++;
        }
        if (!agrees_on(*live, b) || !agrees_on(*live, b - 1.0f) || for_exponents(b, b - 1.0f) != live) {
            std::puts("FAIL: the per-run check refuses the layout's exponents");
            failures++;
        }
        tables found;
        const tables &t = live->t;
        if (!find_tables(&found) || std::memcmp(found.invc, t.invc, sizeof t.invc) != 0 ||
            std::memcmp(found.logc, t.logc, sizeof t.logc) != 0 ||
            std::memcmp(found.log_poly, t.log_poly, sizeof t.log_poly) != 0 ||
            std::memcmp(found.exp2_tab, t.exp2_tab, sizeof t.exp2_tab) != 0 ||
            std::memcmp(&found.shift, &t.shift, sizeof t.shift) != 0 ||
            std::memcmp(found.exp2_poly, t.exp2_poly, sizeof t.exp2_poly) != 0) {
            std::puts("FAIL: the tables are not found again the same");
            failures++;
        }
    }
    if (failures) std::printf("test_exact_powf: %d failures\n", failures);
    return failures ? 1 : 0;
}
