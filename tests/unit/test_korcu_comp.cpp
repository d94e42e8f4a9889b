// cucomp128 and cucomp64: every case runs for both precisions, with the
// thresholds and constants of each in comp_case<C>.
#include "ruvovera3.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace {

using vedariv::cmp::cucomp128;
using vedariv::cmp::cucomp64;

template <typename C>
struct comp_case;

// Where double precision's unscaled formulas overflow or underflow, and the
// values its angles take.
template <>
struct comp_case<cucomp128> {
    using R = double;
    static constexpr int digits = 17;   // to print a part exactly
    static constexpr R big = 1e200;     // its square overflows
    static constexpr R big_ok = 1e154;  // its square does not
    static constexpr R tiny = 1e-200;   // its square underflows
    static constexpr R tiny2 = 1e-170;  // so does this one's
    static constexpr R near_big = 1e150, near_tiny = 5e-170, near_tiny2 = 4e-170;  // products stay finite
    static constexpr R tiny_angle = 1e-300;  // below half an ulp of 2 pi
    static constexpr R exp_over = 710;       // e^x overflows
    static constexpr R doubled_over = 709.5;  // e^x does not, 2 e^x does
    static constexpr R tan_ok = 355, tan_over = 356, tan_far = 400;  // |cos|^2 overflows from about 355.58
    static constexpr R half_pi = 1.5707963267948966, pi = 3.141592653589793, three_half_pi = 4.712388980384691,
                       quarter_pi = 0.7853981633974483, two_pi = 6.283185307179587;
    static constexpr int fma_exponent = -30;  // (1 + e)(1 - e) rounds to 1
    static constexpr R grid_tol = 1e-12;      // relative, against std::complex<double>
};

// The same for single precision.
template <>
struct comp_case<cucomp64> {
    using R = float;
    static constexpr int digits = 9;
    static constexpr R big = 1e20f;
    static constexpr R big_ok = 1e19f;
    static constexpr R tiny = 1e-30f;
    static constexpr R tiny2 = 1e-23f;
    static constexpr R near_big = 1e18f, near_tiny = 5e-21f, near_tiny2 = 4e-21f;
    static constexpr R tiny_angle = 1e-30f;
    static constexpr R exp_over = 89;
    static constexpr R doubled_over = 88.5f;
    static constexpr R tan_ok = 45, tan_over = 46, tan_far = 50;
    static constexpr R half_pi = 1.5707964f, pi = 3.1415927f, three_half_pi = 4.712389f, quarter_pi = 0.7853982f,
                       two_pi = 6.2831855f;
    static constexpr int fma_exponent = -15;
    static constexpr R grid_tol = 1e-5f;  // relative, against std::complex<double> on the same float inputs
};

template <typename C>
using real_of = typename C::value_type;
// The 64 of cucomp64 counts the bits of the whole value: two floats.
static_assert(std::is_same<real_of<vedariv::cmp::cucomp64>, float>::value &&
              std::is_same<real_of<vedariv::cmp::cucomp128>, double>::value);

template <typename R>
R inf_of() {
    return std::numeric_limits<R>::infinity();
}
template <typename R>
R nan_of() {
    return std::numeric_limits<R>::quiet_NaN();
}

template <typename C>
std::string show(const C& z) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "(%.*g, %.*g)", comp_case<C>::digits, static_cast<double>(z.x),
                  comp_case<C>::digits, static_cast<double>(z.y));
    return buf;
}

template <typename R>
bool same_value(R got, R want) {
    return std::isnan(want) ? std::isnan(got) : got == want;
}

// Equal part by part, NaN matching NaN; the sign of a zero is not examined.
template <typename C>
testing::AssertionResult same(const C& got, const C& want) {
    if (same_value(got.x, want.x) && same_value(got.y, want.y)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << show(got) << ", want " << show(want);
}

// Identical bits, for results whose zero signs matter.
template <typename C>
testing::AssertionResult same_bits(const C& got, const C& want) {
    if (std::memcmp(&got, &want, sizeof(C)) == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << show(got) << " (signs " << std::signbit(got.x)
                                       << std::signbit(got.y) << "), want " << show(want) << " (signs "
                                       << std::signbit(want.x) << std::signbit(want.y) << ")";
}

// Identical bits but for NaN, which matches any NaN: the sign and payload of
// a NaN from an invalid operation are the hardware's (a GPU's is positive,
// the host's negative) and, on the host, follow the operand order the
// compiler picks. Zero signs must match.
template <typename C>
testing::AssertionResult identical(const C& got, const C& want) {
    const auto part = [](real_of<C> g, real_of<C> w) {
        return (std::isnan(g) && std::isnan(w)) || std::memcmp(&g, &w, sizeof g) == 0;
    };
    if (part(got.x, want.x) && part(got.y, want.y)) return testing::AssertionSuccess();
    return same_bits(got, want);
}

using comp_types = testing::Types<cucomp128, cucomp64>;
struct comp_names {
    template <typename C>
    static std::string GetName(int) {
        return std::is_same<C, cucomp128>::value ? "cucomp128" : "cucomp64";
    }
};

template <typename C>
class cucomp : public testing::Test {};
TYPED_TEST_SUITE(cucomp, comp_types, comp_names);

// ---- What compiles: conversions and overloads --------------------------------

template <typename A, typename B, typename = void>
struct addable : std::false_type {};
template <typename A, typename B>
struct addable<A, B, std::void_t<decltype(std::declval<A>() + std::declval<B>())>> : std::true_type {};
template <typename A, typename B, typename = void>
struct comparable : std::false_type {};
template <typename A, typename B>
struct comparable<A, B, std::void_t<decltype(std::declval<A>() == std::declval<B>())>> : std::true_type {};
template <typename A, typename B, typename = void>
struct powable : std::false_type {};
template <typename A, typename B>
struct powable<A, B, std::void_t<decltype(vedariv::cmp::pow(std::declval<A>(), std::declval<B>()))>>
    : std::true_type {};

TYPED_TEST(cucomp, scalars_of_any_arithmetic_type_convert_and_the_precisions_never_mix) {
    using C = TypeParam;
    using R = real_of<C>;
    using other = std::conditional_t<std::is_same<C, cucomp128>::value, cucomp64, cucomp128>;
    // Real scalars of every arithmetic type convert to the type's own real
    // type, on either side, as plain overloads would take them.
    const C z(2, 3);
    EXPECT_TRUE(same_bits(z + 1, C(3, 3)));
    EXPECT_TRUE(same_bits(2 * z, C(4, 6)));
    EXPECT_TRUE(same_bits(z * 0.5, C(1, 1.5)));    // double into cucomp64, exact here
    EXPECT_TRUE(same_bits(z - 0.5f, C(1.5, 3)));   // float into cucomp128
    EXPECT_TRUE(same_bits(1L - z, C(-1, -3)));
    EXPECT_TRUE(same_bits(R(5) / C(3, 4), vedariv::cmp::operator/(5, C(3, 4))));
    static_assert(std::is_same<decltype(z * 2.0), C>::value && std::is_same<decltype(1.0f / z), C>::value,
                  "a scalar never changes the precision");
    static_assert(std::is_same<decltype(vedariv::cmp::abs(z)), R>::value, "measures in the type's precision");
    C w = z;
    w = 7;  // an int becomes (7, 0)
    EXPECT_TRUE(same_bits(w, C(7, 0)));
    w = {1, 2};  // the two-part constructor still serves braces
    EXPECT_TRUE(same_bits(w, C(1, 2)));
    EXPECT_TRUE(same_bits(vedariv::cmp::pow(w, {2, 0}), vedariv::cmp::pow(w, C(2, 0))));

    // No conversion from a scalar or between precisions, so no mixed
    // operation and no comparison with a scalar exists.
    static_assert(!std::is_convertible<R, C>::value && !std::is_convertible<int, C>::value, "explicit");
    static_assert(std::is_constructible<C, int>::value, "the one-part constructor still takes any arithmetic type");
    static_assert(!std::is_convertible<other, C>::value && !std::is_constructible<C, other>::value, "no mixing");
    static_assert(!addable<C, other>::value && !addable<other, C>::value, "no mixed arithmetic");
    static_assert(!comparable<C, other>::value && !comparable<C, R>::value && !comparable<R, C>::value,
                  "comparisons only with the same type");
    static_assert(!powable<C, other>::value, "no mixed pow");
    static_assert(addable<C, int>::value && addable<long double, C>::value, "scalars of other types convert");
}

// ---- Construction and access ------------------------------------------------

TYPED_TEST(cucomp, constructs_and_assigns_both_parts) {
    using C = TypeParam;
    using R = real_of<C>;
    const C zero;
    EXPECT_TRUE(same_bits(zero, C(R(0), R(0))));
    EXPECT_TRUE(zero.isreal() && zero.isimag() && zero.iszero());
    EXPECT_TRUE(same_bits(C(R(2.5)), C(R(2.5), R(0))));
    const C a(R(1.5), R(-2));
    const C copy(a);
    EXPECT_TRUE(same_bits(copy, a));

    C z(R(7), R(8));
    C& r1 = (z = a);
    EXPECT_EQ(&r1, &z);
    EXPECT_TRUE(same_bits(z, a));
    C& r2 = (z = R(3));  // a real replaces the imaginary part too
    EXPECT_EQ(&r2, &z);
    EXPECT_TRUE(same_bits(z, C(R(3), R(0))));
}

TYPED_TEST(cucomp, index_zero_is_real_and_every_other_index_imaginary) {
    using C = TypeParam;
    using R = real_of<C>;
    C z(R(3), R(4));
    EXPECT_EQ(z[0], R(3));
    EXPECT_EQ(z[1], R(4));
    EXPECT_EQ(z[-1], R(4));
    EXPECT_EQ(z[7], R(4));

    // A literal selects the read-only form even on a modifiable object; an int
    // variable selects the modifiable one.
    int i = 5;
    static_assert(std::is_same<decltype(z[0]), const R&>::value, "literal index is read-only");
    static_assert(std::is_same<decltype(z[i]), R&>::value, "int variable index is modifiable");
    z[i] = R(9);
    EXPECT_TRUE(same_bits(z, C(R(3), R(9))));
    int zero = 0;
    z[zero] = R(-1);
    EXPECT_TRUE(same_bits(z, C(R(-1), R(9))));

    const C& cz = z;
    static_assert(std::is_same<decltype(cz[i]), const R&>::value, "const object is read-only");
    EXPECT_EQ(&cz[0], &z.x);
    EXPECT_EQ(&cz[i], &z.y);
    EXPECT_EQ(&cz[-3], &z.y);
}

TYPED_TEST(cucomp, is_two_reals_side_by_side) {
    using C = TypeParam;
    using R = real_of<C>;
    static_assert(sizeof(C) == 2 * sizeof(R), "two parts, no padding");
    static_assert(std::is_trivially_copyable<C>::value && std::is_standard_layout<C>::value, "copies as bytes");
    const R raw[4] = {R(1), R(-2), R(3.5), R(0.25)};
    C z[2];
    std::memcpy(z, raw, sizeof raw);
    EXPECT_TRUE(same_bits(z[0], C(R(1), R(-2))));
    EXPECT_TRUE(same_bits(z[1], C(R(3.5), R(0.25))));
}

// ---- Arithmetic -------------------------------------------------------------

TYPED_TEST(cucomp, complex_arithmetic_known_values) {
    using C = TypeParam;
    using K = comp_case<C>;
    using R = real_of<C>;
    const R nan = nan_of<R>();
    struct row {
        C a;
        char op;
        C b;
        C want;
    };
    const row rows[] = {
        {C(1, 2), '+', C(3, -5), C(4, -3)},
        {C(1, 2), '-', C(3, -5), C(-2, 7)},
        {C(1, 1), '*', C(1, -1), C(2, 0)},
        {C(1, 2), '*', C(3, 4), C(-5, 10)},
        {C(1, 1), '/', C(1, -1), C(0, 1)},
        {C(-5, 10), '/', C(3, 4), C(1, 2)},
        // No test for a zero divisor: 0/0 in both parts.
        {C(1, 1), '/', C(0, 0), C(nan, nan)},
        // No scaling: the divisor's squared magnitude overflows.
        {C(K::big, 0), '/', C(K::big, 0), C(nan, 0)},
        {C(1, 1), '/', C(K::big, K::big), C(0, 0)},
    };
    for (const row& r : rows) {
        C got;
        switch (r.op) {
            case '+': got = r.a + r.b; break;
            case '-': got = r.a - r.b; break;
            case '*': got = r.a * r.b; break;
            default: got = r.a / r.b; break;
        }
        EXPECT_TRUE(same(got, r.want)) << show(r.a) << ' ' << r.op << ' ' << show(r.b);
    }
}

TYPED_TEST(cucomp, scalar_arithmetic_on_either_side) {
    using C = TypeParam;
    using K = comp_case<C>;
    using R = real_of<C>;
    const C z(2, 3);
    EXPECT_TRUE(same(z + R(1), C(3, 3)));
    EXPECT_TRUE(same(z - R(1), C(1, 3)));
    EXPECT_TRUE(same(z * R(2), C(4, 6)));
    EXPECT_TRUE(same(z / R(2), C(1, R(1.5))));
    EXPECT_TRUE(same(R(1) + z, C(3, 3)));
    EXPECT_TRUE(same(R(1) - z, C(-1, -3)));
    EXPECT_TRUE(same(R(2) * z, C(4, 6)));
    EXPECT_TRUE(same(R(2) / C(0, 1), C(0, -2)));
    EXPECT_TRUE(same(R(5) / C(3, 4), C(R(3) / R(5), R(-4) / R(5))));  // 0.6, -0.8 rounded once
    // Unscaled like the complex quotient: d overflows, the true 1/big is lost.
    EXPECT_TRUE(same(R(1) / C(K::big, 0), C(0, 0)));
    EXPECT_TRUE(same(z / R(0), C(inf_of<R>(), inf_of<R>())));
    // s - z negates the imaginary part: a zero one comes back as -0.
    EXPECT_TRUE(same_bits(R(1) - C(2, 0), C(-1, R(-0.0))));
}

TYPED_TEST(cucomp, host_rounding_is_operation_by_operation) {
    using C = TypeParam;
    using R = real_of<C>;
    // (1 + e)(1 - e) rounds to 1, so the real part of the product is exactly 0;
    // a fused multiply-add would keep -e^2.
    const R e = std::ldexp(R(1), comp_case<C>::fma_exponent);
    const C a(1 + e, 1);
    const C b(1 - e, 1);
    EXPECT_TRUE(same_bits(a * b, C(0, 2)));
    C c = a;
    c *= b;
    EXPECT_TRUE(same_bits(c, C(0, 2)));
}

TYPED_TEST(cucomp, compound_assignments) {
    using C = TypeParam;
    using K = comp_case<C>;
    using R = real_of<C>;
    C z(1, 1);
    z *= z;  // the operand is the object itself
    EXPECT_TRUE(same(z, C(0, 2)));
    z = C(2, 3);
    z /= z;
    EXPECT_TRUE(same(z, C(1, 0)));

    z = C(2, 3);
    C* self = &(z += R(1));
    EXPECT_EQ(self, &z);
    EXPECT_TRUE(same(z, C(3, 3)));
    EXPECT_EQ(&(z *= R(2)), &z);
    EXPECT_TRUE(same(z, C(6, 6)));
    z = C(2, 3);
    z *= R(2);
    EXPECT_TRUE(same(z, C(4, 6)));
    EXPECT_EQ(&(z -= R(1)), &z);
    EXPECT_TRUE(same(z, C(3, 6)));
    EXPECT_EQ(&(z /= R(2)), &z);
    EXPECT_TRUE(same(z, C(R(1.5), 3)));
    EXPECT_EQ(&(z += C(R(0.5), -1)), &z);
    EXPECT_TRUE(same(z, C(2, 2)));
    EXPECT_EQ(&(z -= C(3, 5)), &z);
    EXPECT_TRUE(same(z, C(-1, -3)));
    EXPECT_EQ(&(z *= C(1, 1)), &z);
    EXPECT_EQ(&(z /= C(1, 1)), &z);

    // The in-place forms give the very bits of the binary operators.
    const C vals[] = {C(R(0.1), R(0.7)), C(R(-3.3), R(1e-3)), C(K::near_big, -2 * K::near_big), C(0, R(-0.0)),
                      C(K::near_tiny, K::near_tiny2)};
    for (const C& a : vals) {
        for (const C& b : vals) {
            C p = a;
            p *= b;
            EXPECT_TRUE(same_bits(p, a * b)) << show(a) << " *= " << show(b);
            C q = a;
            q /= b;
            if (!(a / b).isnan()) EXPECT_TRUE(same_bits(q, a / b)) << show(a) << " /= " << show(b);
            else EXPECT_TRUE(q.isnan());
        }
    }
}

TYPED_TEST(cucomp, negation_and_conjugate_flip_signs) {
    using C = TypeParam;
    using R = real_of<C>;
    const R mzero = R(-0.0);
    const C n = -C(0, 0);
    EXPECT_TRUE(same_bits(n, C(mzero, mzero)));
    EXPECT_TRUE(n == C(0, 0));
    EXPECT_TRUE(same_bits(-C(mzero, 2), C(0, -2)));
    EXPECT_TRUE(same_bits(C(1, 0).conj(), C(1, mzero)));
    EXPECT_TRUE(same_bits(vedariv::cmp::conj(C(1, mzero)), C(1, 0)));
    EXPECT_TRUE(same_bits(vedariv::cmp::conj(C(-2, 3)), C(-2, -3)));
}

// ---- Comparisons and predicates --------------------------------------------

TYPED_TEST(cucomp, comparisons_are_exact_and_lexicographic) {
    using C = TypeParam;
    using R = real_of<C>;
    const R inf = inf_of<R>();
    const R nan = nan_of<R>();
    const R max = std::numeric_limits<R>::max();
    struct row {
        C a, b;
        bool eq, ne, gt, lt, ge, le;
    };
    const row rows[] = {
        {C(1, 5), C(2, 0), false, true, false, true, false, true},
        {C(1, 5), C(1, 4), false, true, true, false, true, false},
        {C(1, 5), C(1, 5), true, false, false, false, true, true},
        {C(-3, 0), C(1, 0), false, true, false, true, false, true},  // no magnitude involved
        {C(0, 0), C(R(-0.0), R(-0.0)), true, false, false, false, true, true},
        {C(inf, 0), C(max, 9), false, true, true, false, true, false},
        {C(1, 1), C(1, 1 + std::numeric_limits<R>::epsilon()), false, true, false, true, false, true},
        // NaN in a real part: every ordering false.
        {C(nan, 0), C(nan, 0), false, true, false, false, false, false},
        {C(nan, 1), C(2, 0), false, true, false, false, false, false},
        {C(2, 0), C(nan, 1), false, true, false, false, false, false},
        // NaN in an imaginary part matters only on equal real parts.
        {C(1, nan), C(2, 0), false, true, false, true, false, true},
        {C(3, nan), C(2, 0), false, true, true, false, true, false},
        {C(1, nan), C(1, 0), false, true, false, false, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(show(r.a) + " vs " + show(r.b));
        EXPECT_EQ(r.a == r.b, r.eq);
        EXPECT_EQ(r.a != r.b, r.ne);
        EXPECT_EQ(r.a > r.b, r.gt);
        EXPECT_EQ(r.a < r.b, r.lt);
        EXPECT_EQ(r.a >= r.b, r.ge);
        EXPECT_EQ(r.a <= r.b, r.le);
    }
}

TYPED_TEST(cucomp, predicates) {
    using C = TypeParam;
    using R = real_of<C>;
    const R inf = inf_of<R>();
    const R nan = nan_of<R>();
    const R max = std::numeric_limits<R>::max();
    struct row {
        C z;
        bool nan, inf, real, imag, zero;
    };
    const row rows[] = {
        {C(), false, false, true, true, true},
        {C(R(-0.0), R(-0.0)), false, false, true, true, true},
        {C(3, 0), false, false, true, false, false},
        {C(0, -2), false, false, false, true, false},
        {C(std::numeric_limits<R>::denorm_min(), 0), false, false, true, false, false},
        {C(inf, nan), true, true, false, false, false},
        {C(nan, nan), true, false, false, false, false},
        {C(nan, 0), true, false, true, false, false},
        {C(0, nan), true, false, false, true, false},
        {C(-inf, 1), false, true, false, false, false},
        {C(1, -inf), false, true, false, false, false},
        {C(max, -max), false, false, false, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(show(r.z));
        EXPECT_EQ(r.z.isnan(), r.nan);
        EXPECT_EQ(r.z.isinf(), r.inf);
        EXPECT_EQ(r.z.isreal(), r.real);
        EXPECT_EQ(r.z.isimag(), r.imag);
        EXPECT_EQ(r.z.iszero(), r.zero);
    }
}

// ---- Measures ---------------------------------------------------------------

TYPED_TEST(cucomp, magnitude_is_unscaled) {
    using C = TypeParam;
    using K = comp_case<C>;
    using R = real_of<C>;
    struct row {
        C z;
        R want;
    };
    const row rows[] = {
        {C(3, 4), 5},         {C(-3, -4), 5}, {C(0, 0), 0},                {C(K::big, K::big), inf_of<R>()},
        {C(K::tiny, 0), 0},   {C(0, -2), 2},  {C(K::big_ok, 0), K::big_ok}, {C(nan_of<R>(), 0), nan_of<R>()},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(show(r.z));
        EXPECT_TRUE(same_value(r.z.mag(), r.want)) << r.z.mag();
        EXPECT_TRUE(same_value(r.z.abs(), r.want)) << r.z.abs();
        EXPECT_TRUE(same_value(vedariv::cmp::abs(r.z), r.want));
    }
}

TYPED_TEST(cucomp, argument_lies_in_zero_to_two_pi) {
    using C = TypeParam;
    using K = comp_case<C>;
    using R = real_of<C>;
    struct row {
        C z;
        R want;
    };
    const row rows[] = {
        {C(1, 0), 0},
        {C(0, 1), K::half_pi},
        {C(-1, 0), K::pi},
        {C(0, -1), K::three_half_pi},
        {C(1, 1), K::quarter_pi},
        {C(0, 0), 0},
        {C(K::tiny, K::tiny), 0},  // the magnitude underflows
        {C(1, nan_of<R>()), 0},
        {C(1, -K::tiny_angle), K::two_pi},  // a tiny negative angle is raised to 2 pi
    };
    for (const row& r : rows) {
        SCOPED_TRACE(show(r.z));
        EXPECT_EQ(r.z.arg(), r.want);
        EXPECT_EQ(vedariv::cmp::arg(r.z), r.want);
    }
    // -0 imaginary part on the positive real axis: the angle is -0.
    const R a = C(1, R(-0.0)).arg();
    EXPECT_EQ(a, R(0));
    EXPECT_TRUE(std::signbit(a));
}

TYPED_TEST(cucomp, free_accessors) {
    using C = TypeParam;
    using R = real_of<C>;
    const C z(R(-1.25), R(6.5));
    EXPECT_EQ(vedariv::cmp::real(z), R(-1.25));
    EXPECT_EQ(vedariv::cmp::imag(z), R(6.5));
    EXPECT_TRUE(same_bits(vedariv::cmp::conj(z), z.conj()));
    EXPECT_EQ(vedariv::cmp::abs(C(3, 4)), R(5));
}

// ---- Elementary functions: values the construction decides exactly ---------

enum class fn { exp, log, sin, cos, tan, sinh, cosh, tanh, csgn };
const char* const fn_names[] = {"exp", "log", "sin", "cos", "tan", "sinh", "cosh", "tanh", "csgn"};

template <typename C>
KORCU_HD C apply(fn f, const C& z) {
    using namespace vedariv::cmp;
    switch (f) {
        case fn::exp: return exp(z);
        case fn::log: return log(z);
        case fn::sin: return sin(z);
        case fn::cos: return cos(z);
        case fn::tan: return tan(z);
        case fn::sinh: return sinh(z);
        case fn::cosh: return cosh(z);
        case fn::tanh: return tanh(z);
        default: return csgn(z);
    }
}

template <typename C>
struct exact_row {
    fn f;
    C z;
    C want;
};

// Results fixed by the construction alone (zeros, infinities, NaN, exactly
// rounded quotients), so they hold on any device too.
template <typename C>
std::vector<exact_row<C>> exact_rows() {
    using K = comp_case<C>;
    using R = real_of<C>;
    const R inf = inf_of<R>();
    const R nan = nan_of<R>();
    return {
        {fn::exp, C(0, 0), C(1, 0)},
        {fn::exp, C(K::exp_over, 0), C(inf, nan)},  // inf * sin(0)
        {fn::sin, C(0, 0), C(0, 0)},
        {fn::cos, C(0, 0), C(1, 0)},
        // The numerator is doubled before the division by 4.
        {fn::sin, C(0, K::doubled_over), C(0, inf)},
        {fn::cos, C(0, K::doubled_over), C(inf, 0)},
        {fn::cosh, C(K::doubled_over, 0), C(inf, 0)},
        // One exponential is infinite and meets a zero coefficient.
        {fn::sin, C(0, K::exp_over), C(nan, nan)},
        {fn::cos, C(0, K::exp_over), C(nan, nan)},
        {fn::sin, C(R(0.3), -K::exp_over), C(nan, nan)},
        {fn::cosh, C(K::exp_over, 0), C(nan, nan)},
        {fn::sinh, C(-K::exp_over, 0), C(nan, nan)},
        {fn::sinh, C(-K::exp_over, R(0.3)), C(nan, nan)},
        // cos/cosh's squared magnitude overflows in the quotient.
        {fn::tan, C(0, K::tan_over), C(0, nan)},
        {fn::tan, C(1, K::tan_far), C(nan, nan)},
        {fn::tanh, C(K::tan_over, 0), C(nan, 0)},
        {fn::log, C(1, 0), C(0, 0)},
        {fn::log, C(-1, 0), C(0, K::pi)},
        {fn::log, C(0, -1), C(0, K::three_half_pi)},
        {fn::log, C(0, 0), C(-inf, 0)},
        {fn::csgn, C(3, 4), C(R(3) / R(5), R(4) / R(5))},
        {fn::csgn, C(0, -5), C(0, -1)},
        {fn::csgn, C(0, 0), C(0, 0)},
        {fn::csgn, C(K::tiny, 0), C(0, 0)},
        {fn::csgn, C(K::big, K::big), C(0, 0)},  // divided by an infinite magnitude
        {fn::csgn, C(nan, 1), C(0, 0)},
    };
}

TYPED_TEST(cucomp, elementary_functions_exact_values) {
    for (const auto& r : exact_rows<TypeParam>()) {
        EXPECT_TRUE(same(apply(r.f, r.z), r.want)) << fn_names[static_cast<int>(r.f)] << show(r.z);
    }
}

TEST(cucomp128_only, sin_cancels_exactly_and_reaches_the_overflow) {
    // The two exponentials cancel exactly: no cos(0.5) * sinh(1e-20) survives.
    const cucomp128 s = vedariv::cmp::sin(cucomp128(0.5, 1e-20));
    EXPECT_EQ(s.y, 0.0);
    EXPECT_NEAR(s.x, std::sin(0.5), 1e-16);
    const cucomp128 big = vedariv::cmp::sin(cucomp128(0, 709));
    EXPECT_EQ(big.x, 0.0);
    EXPECT_NEAR(big.y / 4.109e307, 1.0, 1e-3);
}

TEST(cucomp64_only, log_takes_its_angle_in_double_precision) {
    // The float magnitude of (1e-30, 1e-30) underflows, so arg() (single
    // precision) is 0 and the real part of log is -inf; log's angle comes from
    // the widened parts, whose double magnitude does not underflow: pi/4.
    const cucomp64 z(1e-30f, 1e-30f);
    EXPECT_EQ(z.arg(), 0.0f);
    EXPECT_TRUE(same(vedariv::cmp::log(z), cucomp64(-inf_of<float>(), 0.7853982f)));
    // The same for a tiny negative angle whose magnitude underflows in float.
    const cucomp64 w(1e-30f, -1e-30f);
    EXPECT_EQ(w.arg(), 0.0f);
    EXPECT_EQ(vedariv::cmp::log(w).y, static_cast<float>(7 * 3.141592653589793 / 4));
}

TYPED_TEST(cucomp, pow_of_a_zero_or_nan_base_is_zero) {
    using C = TypeParam;
    using K = comp_case<C>;
    using R = real_of<C>;
    using vedariv::cmp::pow;
    const R nan = nan_of<R>();
    const C zero_bases[] = {C(0, 0), C(R(-0.0), 0), C(K::tiny, 0), C(0, K::tiny2), C(nan, 0), C(0, nan)};
    const C exponents[] = {C(0, 0), C(2, 0), C(-1, 0), C(R(0.5), 3), C(nan, nan)};
    for (const C& a : zero_bases) {
        for (const C& b : exponents) EXPECT_TRUE(same(pow(a, b), C(0, 0))) << show(a) << " ^ " << show(b);
    }
}

// ---- Elementary functions: values known to a few digits --------------------

TYPED_TEST(cucomp, elementary_functions_approximate_values) {
    using C = TypeParam;
    using K = comp_case<C>;
    using R = real_of<C>;
    using namespace vedariv::cmp;
    struct row {
        const char* name;
        C got;
        C want;
    };
    const row rows[] = {
        {"exp(1,2)", exp(C(1, 2)), C(R(-1.131), R(2.472))},
        {"sin(1,2)", sin(C(1, 2)), C(R(3.166), R(1.960))},
        {"cos(1,2)", cos(C(1, 2)), C(R(2.033), R(-3.052))},
        {"tan(1,2)", tan(C(1, 2)), C(R(0.034), R(1.015))},
        {"tan(0,just below the overflow)", tan(C(0, K::tan_ok)), C(0, 1)},
        {"log(1,2)", log(C(1, 2)), C(R(0.805), R(1.107))},
        {"log(1,-2)", log(C(1, -2)), C(R(0.805), R(5.176))},
        {"pow((1,2),(3,0))", pow(C(1, 2), C(3, 0)), C(-11, -2)},
        {"pow((0,1),(0,1))", pow(C(0, 1), C(0, 1)), C(R(0.208), 0)},
        {"pow((-1,0),(0.5,0))", pow(C(-1, 0), C(R(0.5), 0)), C(0, 1)},
        // log's angle 3pi/2 gives the root at 3pi/4, not -pi/4.
        {"pow((0,-1),(0.5,0))", pow(C(0, -1), C(R(0.5), 0)), C(R(-0.707), R(0.707))},
    };
    for (const row& r : rows) {
        EXPECT_NEAR(r.got.x, r.want.x, 1e-3) << r.name;
        EXPECT_NEAR(r.got.y, r.want.y, 1e-3) << r.name;
    }
}

// ---- Cross-check against std::complex ----------------------------------------

using ref_t = std::complex<double>;
const double kpi = 3.141592653589793;

// log with its angle moved to [0, 2 pi), as this library measures it.
ref_t log_0_2pi(const ref_t& z) {
    ref_t l = std::log(z);
    if (l.imag() < 0) l = ref_t(l.real(), l.imag() + 2 * kpi);
    return l;
}

template <typename C>
testing::AssertionResult close_to(const C& got, const ref_t& want, double tol) {
    const double err = std::abs(ref_t(got.x, got.y) - want);
    if (err <= tol * std::abs(want)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << show(got) << ", want (" << want.real() << ", "
                                       << want.imag() << "), relative error " << err / std::abs(want);
}

TYPED_TEST(cucomp, agrees_with_std_complex_on_a_grid) {
    using C = TypeParam;
    using R = real_of<C>;
    using namespace vedariv::cmp;
    // Moderate parts, away from the poles of tan and tanh; the reference works
    // in double precision on the same inputs.
    const R parts[] = {R(-2.2), R(-1.3), R(-0.6), R(0), R(0.35), R(0.9), R(1.8), R(2.6)};
    const C exps[] = {C(2, 0), C(R(0.5), 0), C(R(-1.5), R(0.7)), C(0, 1), C(3, -1)};
    const double tol = comp_case<C>::grid_tol;
    for (R re : parts) {
        for (R im : parts) {
            const C z(re, im);
            const ref_t r(re, im);
            SCOPED_TRACE(show(z));
            EXPECT_TRUE(close_to(exp(z), std::exp(r), tol));
            EXPECT_TRUE(close_to(sin(z), std::sin(r), tol));
            EXPECT_TRUE(close_to(cos(z), std::cos(r), tol));
            EXPECT_TRUE(close_to(tan(z), std::tan(r), tol));
            EXPECT_TRUE(close_to(sinh(z), std::sinh(r), tol));
            EXPECT_TRUE(close_to(cosh(z), std::cosh(r), tol));
            EXPECT_TRUE(close_to(tanh(z), std::tanh(r), tol));
            EXPECT_NEAR(z.mag(), std::abs(r), tol * std::abs(r));
            // log, pow, csgn and division of a zero value are tested above.
            const bool zero = re == R(0) && im == R(0);
            if (!zero) {
                EXPECT_TRUE(close_to(log(z), log_0_2pi(r), tol));
                EXPECT_TRUE(close_to(csgn(z), r / std::abs(r), tol));
                EXPECT_NEAR(z.arg(), log_0_2pi(r).imag(), tol * 2 * kpi);
                for (const C& b : exps) {
                    const ref_t rb(b.x, b.y);
                    EXPECT_TRUE(close_to(pow(z, b), std::exp(log_0_2pi(r) * rb), tol)) << "^ " << show(b);
                }
            }
            for (R re2 : parts) {
                for (R im2 : parts) {
                    const C w(re2, im2);
                    const ref_t rw(re2, im2);
                    EXPECT_TRUE(close_to(z + w, r + rw, tol));
                    EXPECT_TRUE(close_to(z - w, r - rw, tol));
                    EXPECT_TRUE(close_to(z * w, r * rw, tol));
                    if (re2 != R(0) || im2 != R(0)) EXPECT_TRUE(close_to(z / w, r / rw, tol));
                }
                const double s = re2;
                EXPECT_TRUE(close_to(z * re2, r * s, tol));
                EXPECT_TRUE(close_to(re2 - z, s - r, tol));
                if (!zero) EXPECT_TRUE(close_to(re2 / z, s / r, tol));
            }
        }
    }
}

// ---- Device path ---------------------------------------------------------------

// How the device's result for one operation is compared with the host's.
enum class match {
    bits,      // no multiply-add to fuse, no math function: identical bits
    normwise,  // a complex result that fusing or the math library may change
    parts,     // two separate reals (magnitude, angle) that they may change
};
struct rule {
    match kind;
    unsigned long long device_ulps;  // allowed on a CUDA device
};

// One rule per result of all_results, in order. On a CUDA device, products
// and quotients differ from the host's by fusing alone (under one ulp of the
// larger part); exp, log and the angle compose one to three of the device's
// functions (each within 1 to 3 ulps); sin, cos, tan and the hyperbolic
// functions add and divide exponentials, which on the inputs below (parts of
// magnitude 0.5 to 2) amplifies those errors up to about 3 times; pow
// multiplies its logarithm's error by the exponent (up to about 20 here).
// Each allowance is at least twice the worst seen when the host's functions are
// moved by up to 4 ulps and its multiply-adds are fused.
constexpr rule rules[] = {
    // o[0] to o[12]: sums, negations, comparisons, access, operations with a real
    {match::bits, 0}, {match::bits, 0}, {match::bits, 0}, {match::bits, 0}, {match::bits, 0},
    {match::bits, 0}, {match::bits, 0}, {match::bits, 0}, {match::bits, 0}, {match::bits, 0},
    {match::bits, 0}, {match::bits, 0}, {match::bits, 0},
    // z * w, z / w, s / z, (z - s) * (s * z)
    {match::normwise, 4}, {match::normwise, 4}, {match::normwise, 4}, {match::normwise, 4},
    // exp, log
    {match::normwise, 32}, {match::normwise, 16},
    // sin, cos, tan, sinh, cosh, tanh
    {match::normwise, 64}, {match::normwise, 64}, {match::normwise, 64},
    {match::normwise, 64}, {match::normwise, 64}, {match::normwise, 64},
    // pow, csgn, the in-place product and quotient
    {match::normwise, 256}, {match::normwise, 4}, {match::normwise, 4},
    // (|z|, arg z), (|w|, arg w)
    {match::parts, 16}, {match::parts, 16},
};
constexpr int kresults = sizeof rules / sizeof rules[0];

// Every operation on one value z, a neighbour w and a real s; shared by the
// kernel and the host loop so both sides compute the same list.
template <typename C>
KORCU_HD void all_results(const C* in, int n, int i, C* out) {
    using namespace vedariv::cmp;
    using R = real_of<C>;
    const C z = in[i];
    const C w = in[(i + 7) % n];
    const R s = w.x;
    C* o = out + static_cast<long>(i) * kresults;
    // Sums, negations, products and quotients by a real: exact on any device.
    o[0] = z + w;
    o[1] = z - w;
    o[2] = -z;
    o[3] = conj(z);
    o[4] = z * s;
    o[5] = s * z;
    o[6] = z / s;
    o[7] = (z + s) - (s - z);
    o[8] = C(real(z) + s, imag(z) - s);
    const int flags = (z.isnan() ? 1 : 0) | (z.isinf() ? 2 : 0) | (z.isreal() ? 4 : 0) | (z.isimag() ? 8 : 0) |
                      (z.iszero() ? 16 : 0) | (z == w ? 32 : 0) | (z != w ? 64 : 0) | (z < w ? 128 : 0) |
                      (z > w ? 256 : 0) | (z <= w ? 512 : 0) | (z >= w ? 1024 : 0);
    o[9] = C(static_cast<R>(flags), z[1]);
    int k = i;
    C u = z;
    u[k] = s;  // modifiable access: index 0 sets x, any other y
    o[10] = u;
    C t = z;
    t += w;
    t -= s;
    t *= s;
    t /= s;
    o[11] = t;
    t = s;
    t -= w;
    o[12] = t;
    // Products, quotients and the functions: fused or the math library's.
    o[13] = z * w;
    o[14] = z / w;
    o[15] = s / z;
    o[16] = (z - s) * (s * z);
    o[17] = exp(z);
    o[18] = log(z);
    o[19] = sin(z);
    o[20] = cos(z);
    o[21] = tan(z);
    o[22] = sinh(z);
    o[23] = cosh(z);
    o[24] = tanh(z);
    o[25] = pow(z, w);
    o[26] = csgn(z);
    t = z;
    t *= w;
    t /= z;
    o[27] = t;
    o[28] = C(z.mag(), z.arg());
    o[29] = C(abs(w), arg(w));
}

template <typename C>
KORCU_KERNEL void all_results_kf(const C* in, int n, C* out) {
    const int stride = static_cast<int>(blockDim.x * gridDim.x);
    for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += stride) {
        all_results(in, n, i, out);
    }
}

template <typename C>
KORCU_KERNEL void exact_rows_kf(const exact_row<C>* rows, int n, C* out) {
    for (int i = 0; i < n; ++i) out[i] = apply(rows[i].f, rows[i].z);
}

// On the host backend the kernel runs the host's own code, so every result
// must match to the bit there.
constexpr bool kdevice_rounds = device_is_a_gpu;

// Each part within max_ulps of want's, counted in units of the last place of
// want's larger part: a complex result's rounding is relative to its
// magnitude, so a part far smaller than the other carries the other's.
template <typename C>
testing::AssertionResult within_ulps_normwise(const C& got, const C& want, unsigned long long max_ulps) {
    using R = real_of<C>;
    const R scale = std::max(std::fabs(want.x), std::fabs(want.y));
    const R unit = std::nextafter(scale, inf_of<R>()) - scale;
    const auto part_ok = [&](R g, R w) {
        return within_ulps(g, w, max_ulps) ||
               (std::isfinite(g) && std::isfinite(unit) && std::fabs(g - w) <= static_cast<R>(max_ulps) * unit);
    };
    if (part_ok(got.x, want.x) && part_ok(got.y, want.y)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << show(got) << ", want " << show(want) << ": more than "
                                       << max_ulps << " ulps of the larger part apart";
}

template <typename C>
class cucomp_device : public runtime_test {};
TYPED_TEST_SUITE(cucomp_device, comp_types, comp_names);

TYPED_TEST(cucomp_device, kernel_results_match_host_calls) {
    using C = TypeParam;
    using K = comp_case<C>;
    using R = real_of<C>;
    std::mt19937_64 gen(20240611);
    // Moderate parts of magnitude 0.5 to 2, either sign: away from the zeros
    // of sin, cos, sinh and cosh, where a difference of exponentials loses
    // the digits a device may round differently.
    std::uniform_real_distribution<R> moderate(R(0.5), R(2));
    const auto part = [&] { return (gen() & 1) ? moderate(gen) : -moderate(gen); };
    const R inf = inf_of<R>();
    const R specials[] = {0, R(-0.0), 1, -1, inf, -inf, nan_of<R>(), K::big, K::tiny, K::exp_over, K::tan_over,
                          -K::exp_over};
    const int n = 1003;  // not a multiple of the grid
    std::vector<C> in(n);
    for (int i = 0; i < n; ++i) {
        if (i % 5 == 0) {
            in[i] = C(specials[gen() % 12], specials[gen() % 12]);
        } else {
            const R re = part();
            in[i] = C(re, part());
        }
    }

    device_buffer<C> din(in);
    device_buffer<C> dout(static_cast<std::size_t>(n) * kresults);
    ASSERT_TRUE(din.ok() && dout.ok());
    vedariv::launch_kernel(all_results_kf<C>, 3, 64, static_cast<const C*>(din.get()), n, dout.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<C> dev = dout.read();
    const std::vector<C> back = din.read();

    EXPECT_EQ(std::memcmp(back.data(), in.data(), n * sizeof(C)), 0) << "values changed on the round trip";
    std::vector<C> host(dev.size());
    for (int i = 0; i < n; ++i) all_results(in.data(), n, i, host.data());
    int mismatches = 0;
    for (std::size_t k = 0; k < host.size(); ++k) {
        const int i = static_cast<int>(k / kresults);
        const rule r = rules[k % kresults];
        testing::AssertionResult ok = testing::AssertionSuccess();
        if (r.kind == match::bits || !kdevice_rounds) {
            ok = identical(dev[k], host[k]);
        } else if (i % 5 == 0 || (i + 7) % n % 5 == 0) {
            // A special operand: fusing can turn an overflow into a finite
            // value, or move a huge angle, so only the exact results count.
            continue;
        } else if (r.kind == match::normwise) {
            ok = within_ulps_normwise(dev[k], host[k], r.device_ulps);
        } else {
            ok = within_ulps(dev[k].x, host[k].x, r.device_ulps);
            if (ok) ok = within_ulps(dev[k].y, host[k].y, r.device_ulps);
        }
        if (!ok && ++mismatches <= 5) {
            ADD_FAILURE() << "input " << i << " " << show(in[i]) << ", result " << k % kresults << ": " << ok.message();
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TYPED_TEST(cucomp_device, exact_values_hold_in_a_kernel) {
    using C = TypeParam;
    const std::vector<exact_row<C>> rows = exact_rows<C>();
    const int n = static_cast<int>(rows.size());
    device_buffer<exact_row<C>> drows(rows);
    device_buffer<C> dout(rows.size());
    ASSERT_TRUE(drows.ok() && dout.ok());
    vedariv::launch_kernel(exact_rows_kf<C>, 1, 1, static_cast<const exact_row<C>*>(drows.get()), n, dout.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<C> got = dout.read();
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(same(got[i], rows[i].want)) << fn_names[static_cast<int>(rows[i].f)] << show(rows[i].z);
    }
}

// ---- Self-test -------------------------------------------------------------------

TEST(cucomp128_only, selftest_report) {
    const std::string out = captured_stdout([] { vedariv::cmp::test_cucomp128_1(); });
    EXPECT_EQ(out,
              "sizeof float=32\n"
              "sizeof double=64\n"
              "sizeof complex=128\n"
              "sizeof cucomp128=128\n"
              "a=1.0000 + 1.0000i\n"
              "b=1.0000 + -1.0000i\n"
              "c=a+b: c=2.0000 + 0.0000i\n"
              "c=a-b: c=0.0000 + 2.0000i\n"
              "c=a*b: c=2.0000 + 0.0000i\n"
              "c=a/b: c=0.0000 + 1.0000i\n"
              "abs(a)=1.4142\n"
              "abs(a)=0.2500 pi\n");
}

TEST(cucomp64_only, selftest_report) {
    const std::string out = captured_stdout([] { vedariv::cmp::test_cucomp64_1(); });
    EXPECT_EQ(out,
              "sizeof float=32\n"
              "sizeof double=64\n"
              "sizeof complex64=64\n"
              "a=1.0000 + 1.0000i\n"
              "b=1.0000 + -1.0000i\n"
              "c=a+b: c=2.0000 + 0.0000i\n"
              "c=a-b: c=0.0000 + 2.0000i\n"
              "c=a*b: c=2.0000 + 0.0000i\n"
              "c=a/b: c=0.0000 + 1.0000i\n"
              "abs(a)=1.4142\n"
              "abs(a)=0.2500 pi\n");
}

}  // namespace
