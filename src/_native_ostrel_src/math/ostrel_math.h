// The project's own powf, expf, exp and log2.
//
// The kernels' bytes must not follow the C library: each function here is a
// fixed sequence of IEEE operations (std::fma where a step is fused, exact
// everywhere), so it gives the same bits on every processor, C library and
// compiler. The sequences and constants are those that reproduce glibc
// 2.36's x86-64 FMA variants bit for bit, the results the golden hashes were
// recorded with (docs/math.md says how that was compared). Special inputs
// give the C99 Annex F values; a NaN result is the one x86-64 gives
// (quieted input NaN, else the default NaN with its sign bit set), on every
// processor. Floating-point exception flags are not part of the contract.
#ifndef OSTREL_MATH_H
#define OSTREL_MATH_H

#ifdef __cplusplus
extern "C" {
#endif

// ostrel_math::powf for C code (the layout's inline helpers are C).
float ostrel_powf(float x, float y);

#ifdef __cplusplus
}

namespace ostrel_math {

float powf(float x, float y);
float expf(float x);
double exp(double x);
double log2(double x);

}  // namespace ostrel_math
#endif

#endif  // OSTREL_MATH_H
