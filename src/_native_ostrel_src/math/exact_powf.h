// powf of eight floats with one exponent, bit for bit the process's own powf.
//
// The layout's coefficients are powf(d2, b) and powf(d2, b - 1): a third of
// its instructions as one library call per value. glibc's powf on x86-64
// (the variant it selects on processors with FMA and AVX2) is a log2 from a
// 16-interval table and a polynomial, a product in double, and an exp2 from
// a 32-entry table and a polynomial, with fixed fused multiply-adds. The
// evaluator below runs those operations in vector lanes on the tables of the
// process's own libm, found in its read-only memory at run time, and sends
// every lane the library handles on a special path (x not a positive normal
// number, y zero, infinite or NaN, |y log2 x| >= 126) to the library's powf.
//
// It is used only where it has been shown to give powf's bits: once per
// process, exact_powf() finds the tables and compares the evaluator with the
// live powf on a table of inputs (every special case, every table entry and
// interval boundary, inputs on which the same tables without fused
// multiply-adds give other bits); each layout also compares it on its own
// exponents (for_exponents). On any failure the callers call powf per value,
// so the output bytes never depend on which path ran.
#ifndef OSTREL_EXACT_POWF_H
#define OSTREL_EXACT_POWF_H

#include <math.h>

#include <cstdint>

namespace trovak_powf {

// The constants glibc's powf reads, in the order it uses them.
struct tables {
    alignas(64) double invc[16];  // log2: 1 / the centre of each interval
    alignas(64) double logc[16];  // log2 of that centre
    double log_poly[5];           // log1p(r) / ln 2, highest power first
    alignas(64) uint64_t exp2_tab[32];  // bits of 2^(j/32), less j << 47
    double shift;                 // 0x1.8p+47: rounds to a multiple of 1/32
    double exp2_poly[3];          // 2^r - 1, highest power first
};

enum class lanes { avx2, avx512 };

struct evaluator {
    tables t;
    lanes isa;
};

// Whether the exact lanes are compiled in at all (x86-64 Linux with glibc).
bool compiled();

// The process's evaluator, found and checked on first use (thread-safe) and
// never changed after; null when powf must be called per value.
const evaluator *exact_powf();

// exact_powf() when it also gives powf's bits for exponents y0 and y1 on a
// few hundred inputs of their own; null otherwise. Asked once per layout call.
const evaluator *for_exponents(float y0, float y1);

// out[q] = powf(x[q], y) for q < 8 by the lanes of e; out must not overlap x or y.
void eval8(const evaluator &e, const float *x, float y, float *out);
// The same with an exponent per lane: out[q] = powf(x[q], y[q]).
void eval8(const evaluator &e, const float *x, const float *y, float *out);

// out[q] = powf(x[q], y) for q < 8: by e when it is not null, else by the library.
inline void powf8(const evaluator *e, const float *x, float y, float *out) {
    if (e) {
        eval8(*e, x, y, out);
        return;
    }
    for (int q = 0; q < 8; q++) out[q] = powf(x[q], y);
}

// The steps of exact_powf(), for the tests: the tables of the libm that
// defines powf (false unless each is found exactly once with the expected
// shape), and the comparison of an evaluator with powf on the full table of
// inputs, or on the per-run inputs of one exponent.
bool find_tables(tables *t);
bool agrees_with_powf(const evaluator &e);
bool agrees_on(const evaluator &e, float y);

}  // namespace trovak_powf

#endif  // OSTREL_EXACT_POWF_H
