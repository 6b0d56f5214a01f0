// The one place that picks an instruction set at run time.
//
// Every kernel has a portable path, the reference that each faster path must
// equal bit for bit; the faster paths are built in their own files, each for
// one instruction set. active() says which one a kernel may take: the best
// level this processor has, or a lower one forced by the environment
// variable OSTREL_SIMD ("portable", "avx2" or "avx512"), so the tests can run
// every path the processor has.
#ifndef OSTREL_SIMD_H
#define OSTREL_SIMD_H

namespace ostrel_simd {

enum class level : int {
    portable = 0,
    avx2 = 1,    // AVX2 with FMA
    avx512 = 2,  // AVX-512F with AVX2 and FMA
};

// The best level this processor (and its operating system) supports.
level detected();

// The level the kernels use now: detected(), or the level OSTREL_SIMD asks
// for when the processor has it. A request that is unknown or beyond the
// processor gives the portable level (the same bytes, only slower); the
// Python layer refuses such a request before any kernel runs.
level active();

// The level OSTREL_SIMD asks for, detected() when it is unset or empty, or
// -1 when it names no level; does not check the processor.
int requested();

}  // namespace ostrel_simd

#endif
