// powf's lanes for AVX-512F: powf_lanes_x86.h's inline lanes, out of line
// for eval8 (the layout's AVX-512 edge loop inlines them instead).
#include "math/exact_powf.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include "math/powf_lanes_x86.h"

namespace trovak_powf {
namespace lanes_detail {

__attribute__((target("avx512f,avx2,fma"))) unsigned lanes_avx512(const tables &t, const float *x, const float *y,
                                                                  float *out) {
    return lanes512(t, x, y, out);
}

}  // namespace lanes_detail
}  // namespace trovak_powf

#else  // no AVX-512 lanes here: every lane to the scalar function

namespace trovak_powf {
namespace lanes_detail {
unsigned lanes_avx512(const tables &, const float *, const float *, float *) { return 0xffu; }
}  // namespace lanes_detail
}  // namespace trovak_powf

#endif
