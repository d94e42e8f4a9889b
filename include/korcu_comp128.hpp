// cucomp128: double-precision complex numbers, usable in host and device code.
//
// The type, its operators and its elementary functions are those of
// detail::basic_comp (korcu_comp_detail.hpp); this header chooses the double
// functions they use.
#ifndef KORCU_COMP128_HPP
#define KORCU_COMP128_HPP

#include "korcu_comp_detail.hpp"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <type_traits>

namespace vedariv::cmp {

namespace detail {

// Double precision throughout: the C library's double functions, and arg for
// the angle.
struct comp128_traits {
    static constexpr double max_finite = DBL_MAX;
    KORCU_HD static double sqrt(const double& v) { return ::sqrt(v); }
    KORCU_HD static double exp(const double& v) { return ::exp(v); }
    KORCU_HD static double cos(const double& v) { return ::cos(v); }
    KORCU_HD static double sin(const double& v) { return ::sin(v); }
    KORCU_HD static double log(const double& v) { return ::log(v); }
    KORCU_HD static double arg(const double& y, const double& x) { return ::vedariv::arg(y, x); }
};

}  // namespace detail

using cucomp128 = detail::basic_comp<double, detail::comp128_traits>;

// Arithmetic with a real scalar, negation, the free measures and the
// elementary functions of cucomp128.
KORCU_COMP_FREE_FUNCTIONS(cucomp128)

// Buffers of values are copied between host and device as raw bytes.
static_assert(sizeof(cucomp128) == 2 * sizeof(double), "cucomp128 is exactly two doubles");
static_assert(offsetof(cucomp128, x) == 0 && offsetof(cucomp128, y) == sizeof(double),
              "cucomp128 holds x then y, side by side");
static_assert(std::is_standard_layout<cucomp128>::value && std::is_trivially_copyable<cucomp128>::value,
              "cucomp128 copies as bytes");

// Prints the type's width and a few worked results (host only).
void test_cucomp128_1();

}  // namespace vedariv::cmp

#endif  // KORCU_COMP128_HPP
