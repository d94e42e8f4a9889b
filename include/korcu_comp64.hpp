// cucomp64: single-precision complex numbers, usable in host and device code.
//
// The type, its operators and its elementary functions are those of
// detail::basic_comp (korcu_comp_detail.hpp); this header chooses the float
// functions they use.
#ifndef KORCU_COMP64_HPP
#define KORCU_COMP64_HPP

#include "korcu_comp_detail.hpp"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <type_traits>

namespace vedariv::cmp {

namespace detail {

// Single precision: the C library's float functions. The angle of arg() is
// argf's, which computes in float and returns a double, narrowed here; log
// takes its angle in double precision instead (see log).
struct comp64_traits {
    static constexpr float max_finite = FLT_MAX;
    KORCU_HD static float sqrt(const float& v) { return ::sqrtf(v); }
    KORCU_HD static float exp(const float& v) { return ::expf(v); }
    KORCU_HD static float cos(const float& v) { return ::cosf(v); }
    KORCU_HD static float sin(const float& v) { return ::sinf(v); }
    KORCU_HD static float log(const float& v) { return ::logf(v); }
    KORCU_HD static float arg(const float& y, const float& x) { return static_cast<float>(::vedariv::argf(y, x)); }
};

}  // namespace detail

using cucomp64 = detail::basic_comp<float, detail::comp64_traits>;

// Arithmetic with a real scalar, negation, the free measures and the
// elementary functions of cucomp64.
KORCU_COMP_FREE_FUNCTIONS(cucomp64)

// Buffers of values are copied between host and device as raw bytes.
static_assert(sizeof(cucomp64) == 2 * sizeof(float), "cucomp64 is exactly two floats");
static_assert(offsetof(cucomp64, x) == 0 && offsetof(cucomp64, y) == sizeof(float),
              "cucomp64 holds x then y, side by side");
static_assert(std::is_standard_layout<cucomp64>::value && std::is_trivially_copyable<cucomp64>::value,
              "cucomp64 copies as bytes");

// Prints the type's width and a few worked results (host only).
void test_cucomp64_1();

}  // namespace vedariv::cmp

#endif  // KORCU_COMP64_HPP
