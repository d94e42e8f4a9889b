/*
 * Checks the single-precision complex type on the host and then in a GPU kernel. Host tests
 * compare operators, predicates and elementary functions with tables of worked values, including
 * overflow, underflow, NaN and signed zeros, and then with std::complex in double precision over a
 * grid of inputs. Three yardsticks are used: same ignores zero signs, same_bits demands identical
 * bytes, and close_to allows a relative error. For the device, one shared function fills a list of
 * results per input; the kernel and a host loop both run it on the same array, and the two outputs
 * are compared byte by byte.
 */
#include "ruvovera3.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "test_support.hpp"

namespace {

using vedariv::cmp::cucomp64;
using C = cucomp64;
using ref_t = std::complex<double>;

const float kinf = std::numeric_limits<float>::infinity();
const float knan = std::numeric_limits<float>::quiet_NaN();
const double kpi = 3.141592653589793;

// Nine significant digits are enough to tell any two different floats apart, so a failure message
// never shows two unequal finite parts as the same number.
std::string show(const C& z) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "(%.9g, %.9g)", static_cast<double>(z.x), static_cast<double>(z.y));
    return buf;
}

// The expected value picks the test: a NaN in want needs a NaN in got, while a NaN in got against
// an ordinary want fails because == is false. Since -0 == 0, zero signs pass unnoticed here.
bool same_value(float got, float want) { return std::isnan(want) ? std::isnan(got) : got == want; }

// Equal part by part, NaN matching NaN; the sign of a zero is not examined.
testing::AssertionResult same(const C& got, const C& want) {
    if (same_value(got.x, want.x) && same_value(got.y, want.y)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << show(got) << ", want " << show(want);
}

// Identical bits, for results whose zero signs matter.
testing::AssertionResult same_bits(const C& got, const C& want) {
    // Comparing bytes is stricter than == in two ways: 0 and -0 differ, and two NaNs match only if
    // their bit patterns agree. Expected NaNs are therefore better checked with same. The struct
    // must have no padding for this to work, which the 8-byte size assertion further down guards.
    if (std::memcmp(&got, &want, sizeof(C)) == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << show(got) << " (signs " << std::signbit(got.x)
                                       << std::signbit(got.y) << "), want " << show(want) << " (signs "
                                       << std::signbit(want.x) << std::signbit(want.y) << ")";
}

// ---- Construction and access ------------------------------------------------

TEST(cucomp64, constructs_and_assigns_both_parts) {
    const C zero;
    EXPECT_TRUE(same_bits(zero, C(0.0f, 0.0f)));
    EXPECT_TRUE(zero.isreal() && zero.isimag() && zero.iszero());
    EXPECT_TRUE(same_bits(C(2.5f), C(2.5f, 0.0f)));
    const C a(1.5f, -2.0f);
    const C copy(a);
    EXPECT_TRUE(same_bits(copy, a));

    C z(7.0f, 8.0f);
    C& r1 = (z = a);
    // Comparing addresses shows that assignment returns the object itself; a returned copy would
    // hold equal parts but live elsewhere.
    EXPECT_EQ(&r1, &z);
    EXPECT_TRUE(same_bits(z, a));
    C& r2 = (z = 3.0f);  // a real replaces the imaginary part too
    EXPECT_EQ(&r2, &z);
    EXPECT_TRUE(same_bits(z, C(3.0f, 0.0f)));

    // The one-part constructor does not convert silently.
    static_assert(!std::is_convertible<float, C>::value, "no implicit conversion from float");
    static_assert(!std::is_convertible<vedariv::cmp::cucomp128, C>::value, "no conversion between precisions");
}

TEST(cucomp64, index_zero_is_real_and_every_other_index_imaginary) {
    C z(3.0f, 4.0f);
    EXPECT_EQ(z[0], 3.0f);
    EXPECT_EQ(z[1], 4.0f);
    EXPECT_EQ(z[-1], 4.0f);
    EXPECT_EQ(z[7], 4.0f);

    // A literal selects the read-only form even on a modifiable object; an int
    // variable selects the modifiable one.
    int i = 5;
    static_assert(std::is_same<decltype(z[0]), const float&>::value, "literal index is read-only");
    static_assert(std::is_same<decltype(z[i]), float&>::value, "int variable index is modifiable");
    z[i] = 9.0f;
    EXPECT_TRUE(same_bits(z, C(3.0f, 9.0f)));
    int zero = 0;
    z[zero] = -1.0f;
    EXPECT_TRUE(same_bits(z, C(-1.0f, 9.0f)));

    const C& cz = z;
    static_assert(std::is_same<decltype(cz[i]), const float&>::value, "const object is read-only");
    // The addresses prove that the read-only index refers to the stored parts and not to a
    // temporary holding their values.
    EXPECT_EQ(&cz[0], &z.x);
    EXPECT_EQ(&cz[i], &z.y);
    EXPECT_EQ(&cz[-3], &z.y);
}

TEST(cucomp64, is_two_floats_side_by_side) {
    static_assert(sizeof(C) == 8, "64 bits");
    // The device test relies on both properties: it moves whole arrays with cudaMemcpy and
    // compares them with memcmp.
    static_assert(std::is_trivially_copyable<C>::value, "copies as bytes");
    const float raw[4] = {1.0f, -2.0f, 3.5f, 0.25f};
    C z[2];
    std::memcpy(z, raw, sizeof raw);
    EXPECT_TRUE(same_bits(z[0], C(1.0f, -2.0f)));
    EXPECT_TRUE(same_bits(z[1], C(3.5f, 0.25f)));
}

// ---- Arithmetic -------------------------------------------------------------

TEST(cucomp64, complex_arithmetic_known_values) {
    struct row {
        C a;
        char op;
        C b;
        C want;
    };
    // Operands are small integers where possible, so the results are exact and no tolerance is
    // needed. For (-5,10)/(3,4) the squared magnitude of the divisor is 25, the real part is (-15
    // + 40)/25 = 1 and the imaginary part (30 + 20)/25 = 2. In the (1e20,0)/(1e20,0) row both 1e40
    // products become infinite, so the real part is inf/inf = NaN while the imaginary part is
    // 0/inf = 0.
    const row rows[] = {
        {C(1, 2), '+', C(3, -5), C(4, -3)},
        {C(1, 2), '-', C(3, -5), C(-2, 7)},
        {C(1, 1), '*', C(1, -1), C(2, 0)},
        {C(1, 2), '*', C(3, 4), C(-5, 10)},
        {C(1, 1), '/', C(1, -1), C(0, 1)},
        {C(-5, 10), '/', C(3, 4), C(1, 2)},
        // No test for a zero divisor: 0/0 in both parts.
        {C(1, 1), '/', C(0, 0), C(knan, knan)},
        // No scaling: the divisor's squared magnitude overflows.
        {C(1e20f, 0), '/', C(1e20f, 0), C(knan, 0)},
        {C(1, 1), '/', C(1e20f, 1e20f), C(0, 0)},
    };
    for (const row& r : rows) {
        C got;
        switch (r.op) {
            case '+': got = r.a + r.b; break;
            case '-': got = r.a - r.b; break;
            case '*': got = r.a * r.b; break;
            // Division is the default branch, so a row with a new operator character needs its own
            // case or it is silently computed as a quotient.
            default: got = r.a / r.b; break;
        }
        EXPECT_TRUE(same(got, r.want)) << show(r.a) << ' ' << r.op << ' ' << show(r.b);
    }
}

TEST(cucomp64, scalar_arithmetic_on_either_side) {
    const C z(2, 3);
    EXPECT_TRUE(same(z + 1.0f, C(3, 3)));
    EXPECT_TRUE(same(z - 1.0f, C(1, 3)));
    EXPECT_TRUE(same(z * 2.0f, C(4, 6)));
    EXPECT_TRUE(same(z / 2.0f, C(1, 1.5f)));
    EXPECT_TRUE(same(1.0f + z, C(3, 3)));
    EXPECT_TRUE(same(1.0f - z, C(-1, -3)));
    EXPECT_TRUE(same(2.0f * z, C(4, 6)));
    EXPECT_TRUE(same(2.0f / C(0, 1), C(0, -2)));
    // A real over a complex is the real times the conjugate over the squared magnitude: (15,
    // -20)/25. Each quotient is rounded once from exact integers, giving the floats nearest 0.6
    // and -0.8, so equality can be demanded.
    EXPECT_TRUE(same(5.0f / C(3, 4), C(0.6f, -0.8f)));
    // Unscaled like the complex quotient: d overflows, the true 1e-20 is lost.
    EXPECT_TRUE(same(1.0f / C(1e20f, 0), C(0, 0)));
    // Dividing by a real divides each part separately, so 2/0 and 3/0 give two infinities, unlike
    // the complex zero divisor, which gives NaN.
    EXPECT_TRUE(same(z / 0.0f, C(kinf, kinf)));
    // s - z negates the imaginary part: a zero one comes back as -0.
    EXPECT_TRUE(same_bits(1.0f - C(2, 0), C(-1, -0.0f)));
}

TEST(cucomp64, host_rounding_is_operation_by_operation) {
    // (1 + e)(1 - e) rounds to 1, so the real part of the product is exactly 0;
    // a fused multiply-add would keep -e^2.
    const float e = std::ldexp(1.0f, -15);
    // With e = 2^-15 the exact product is 1 - 2^-30, far closer to 1 than the float spacing of
    // 2^-24 just below 1, so it rounds to 1 and subtracting 1 * 1 leaves +0. Building the host
    // code with contraction into fused operations can break this test.
    const C a(1 + e, 1);
    const C b(1 - e, 1);
    EXPECT_TRUE(same_bits(a * b, C(0, 2)));
    C c = a;
    c *= b;
    EXPECT_TRUE(same_bits(c, C(0, 2)));
}

TEST(cucomp64, compound_assignments) {
    C z(1, 1);
    // Both new parts must be computed before either is stored. If x were overwritten first, (1,1)
    // squared would set x to 0 and then compute y as 0 * 1 + 1 * 0 = 0, not 2.
    z *= z;  // the operand is the object itself
    EXPECT_TRUE(same(z, C(0, 2)));
    z = C(2, 3);
    z /= z;
    EXPECT_TRUE(same(z, C(1, 0)));

    z = C(2, 3);
    C* self = &(z += 1.0f);
    EXPECT_EQ(self, &z);
    EXPECT_TRUE(same(z, C(3, 3)));
    EXPECT_EQ(&(z *= 2.0f), &z);
    EXPECT_TRUE(same(z, C(6, 6)));
    z = C(2, 3);
    z *= 2.0f;
    EXPECT_TRUE(same(z, C(4, 6)));
    EXPECT_EQ(&(z -= 1.0f), &z);
    EXPECT_TRUE(same(z, C(3, 6)));
    EXPECT_EQ(&(z /= 2.0f), &z);
    EXPECT_TRUE(same(z, C(1.5f, 3)));
    EXPECT_EQ(&(z += C(0.5f, -1)), &z);
    EXPECT_TRUE(same(z, C(2, 2)));
    EXPECT_EQ(&(z -= C(3, 5)), &z);
    EXPECT_TRUE(same(z, C(-1, -3)));
    EXPECT_EQ(&(z *= C(1, 1)), &z);
    EXPECT_EQ(&(z /= C(1, 1)), &z);

    // The in-place forms give the very bits of the binary operators.
    const C vals[] = {C(0.1f, 0.7f), C(-3.3f, 1e-3f), C(1e18f, -2e18f), C(0, -0.0f), C(5e-21f, 4e-21f)};
    for (const C& a : vals) {
        for (const C& b : vals) {
            C p = a;
            p *= b;
            EXPECT_TRUE(same_bits(p, a * b)) << show(a) << " *= " << show(b);
            C q = a;
            q /= b;
            // NaN quotients, such as those from the zero divisor (0, -0), are only required to be
            // NaN in some part, because the bits of a NaN are not fixed. Products need no such
            // branch: the listed values are finite and their products stay below the float limit.
            if (!(a / b).isnan()) EXPECT_TRUE(same_bits(q, a / b)) << show(a) << " /= " << show(b);
            else EXPECT_TRUE(q.isnan());
        }
    }
}

TEST(cucomp64, negation_and_conjugate_flip_signs) {
    // Negation has to flip the sign bit. Subtracting from zero would not do, because 0 - 0 is +0,
    // and the bit comparison would fail although == still holds.
    const C n = -C(0, 0);
    EXPECT_TRUE(same_bits(n, C(-0.0f, -0.0f)));
    EXPECT_TRUE(n == C(0, 0));
    EXPECT_TRUE(same_bits(-C(-0.0f, 2), C(0.0f, -2)));
    EXPECT_TRUE(same_bits(C(1, 0).conj(), C(1, -0.0f)));
    EXPECT_TRUE(same_bits(vedariv::cmp::conj(C(1, -0.0f)), C(1, 0.0f)));
    EXPECT_TRUE(same_bits(vedariv::cmp::conj(C(-2, 3)), C(-2, -3)));
}

// ---- Comparisons and predicates --------------------------------------------

TEST(cucomp64, comparisons_are_exact_and_lexicographic) {
    struct row {
        C a, b;
        bool eq, ne, gt, lt, ge, le;
    };
    // Real parts decide first and imaginary parts only break ties: (1,5) < (2,0) although 5 > 0.
    // The orderings cannot be written as negations of one another, because with a NaN in a real
    // part <, >, <= and >= are all false. The FLT_EPSILON row shows that no tolerance is applied,
    // even between neighbouring floats.
    const row rows[] = {
        {C(1, 5), C(2, 0), false, true, false, true, false, true},
        {C(1, 5), C(1, 4), false, true, true, false, true, false},
        {C(1, 5), C(1, 5), true, false, false, false, true, true},
        {C(-3, 0), C(1, 0), false, true, false, true, false, true},  // no magnitude involved
        {C(0, 0), C(-0.0f, -0.0f), true, false, false, false, true, true},
        {C(kinf, 0), C(FLT_MAX, 9), false, true, true, false, true, false},
        {C(1, 1), C(1, 1 + FLT_EPSILON), false, true, false, true, false, true},
        // NaN in a real part: every ordering false.
        {C(knan, 0), C(knan, 0), false, true, false, false, false, false},
        {C(knan, 1), C(2, 0), false, true, false, false, false, false},
        {C(2, 0), C(knan, 1), false, true, false, false, false, false},
        // NaN in an imaginary part matters only on equal real parts.
        {C(1, knan), C(2, 0), false, true, false, true, false, true},
        {C(3, knan), C(2, 0), false, true, true, false, true, false},
        {C(1, knan), C(1, 0), false, true, false, false, false, false},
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

TEST(cucomp64, predicates) {
    struct row {
        C z;
        bool nan, inf, real, imag, zero;
    };
    // A NaN or an infinity in either part is enough for isnan or isinf, and both can hold at once.
    // isreal only asks whether the imaginary part equals zero, so (NaN, 0) is real and a zero is
    // both real and imaginary. The smallest subnormal must not count as zero.
    const row rows[] = {
        {C(), false, false, true, true, true},
        {C(-0.0f, -0.0f), false, false, true, true, true},
        {C(3, 0), false, false, true, false, false},
        {C(0, -2), false, false, false, true, false},
        {C(std::numeric_limits<float>::denorm_min(), 0), false, false, true, false, false},
        {C(kinf, knan), true, true, false, false, false},
        {C(knan, knan), true, false, false, false, false},
        {C(knan, 0), true, false, true, false, false},
        {C(0, knan), true, false, false, true, false},
        {C(-kinf, 1), false, true, false, false, false},
        {C(1, -kinf), false, true, false, false, false},
        {C(FLT_MAX, -FLT_MAX), false, false, false, false, false},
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

TEST(cucomp64, magnitude_is_unscaled) {
    struct row {
        C z;
        float want;
    };
    // The squares are formed in single precision, which limits the useful range: 1e20 squared is
    // 1e40 and overflows to infinity, 1e-30 squared is 1e-60 and vanishes to 0, while 1e19 squared
    // is 1e38 and still fits.
    const row rows[] = {
        {C(3, 4), 5},         {C(-3, -4), 5},  {C(0, 0), 0},         {C(1e20f, 1e20f), kinf},
        {C(1e-30f, 0), 0},    {C(0, -2), 2},   {C(1e19f, 0), 1e19f}, {C(knan, 0), knan},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(show(r.z));
        EXPECT_TRUE(same_value(r.z.mag(), r.want)) << r.z.mag();
        EXPECT_TRUE(same_value(r.z.abs(), r.want)) << r.z.abs();
        EXPECT_TRUE(same_value(vedariv::cmp::abs(r.z), r.want));
    }
}

TEST(cucomp64, argument_lies_in_zero_to_two_pi) {
    struct row {
        C z;
        float want;
    };
    // Negative angles are raised by 2 pi, so (0,-1) gives 3 pi/2 and not -pi/2. In the last row
    // the sum rounds to the float nearest 2 pi, so callers can receive the upper end itself. A
    // zero magnitude or a NaN part gives angle 0.
    const row rows[] = {
        {C(1, 0), 0},
        {C(0, 1), 1.5707964f},
        {C(-1, 0), 3.1415927f},
        {C(0, -1), 4.712389f},
        {C(1, 1), 0.7853982f},
        {C(0, 0), 0},
        {C(1e-30f, 1e-30f), 0},  // the single-precision magnitude underflows
        {C(1, knan), 0},
        {C(1, -1e-30f), 6.2831855f},  // a tiny negative angle is raised to 2 pi
    };
    for (const row& r : rows) {
        SCOPED_TRACE(show(r.z));
        EXPECT_EQ(r.z.arg(), r.want);
        EXPECT_EQ(vedariv::cmp::arg(r.z), r.want);
    }
    // -0 imaginary part on the positive real axis: the angle is -0.
    const float a = C(1, -0.0f).arg();
    // A zero comparison cannot tell -0 from 0, so the sign is checked on its own. An angle of -0
    // is not below zero and is not raised by 2 pi.
    EXPECT_EQ(a, 0.0f);
    EXPECT_TRUE(std::signbit(a));
}

TEST(cucomp64, free_accessors) {
    const C z(-1.25f, 6.5f);
    EXPECT_EQ(vedariv::cmp::real(z), -1.25f);
    EXPECT_EQ(vedariv::cmp::imag(z), 6.5f);
    EXPECT_TRUE(same_bits(vedariv::cmp::conj(z), z.conj()));
    EXPECT_EQ(vedariv::cmp::abs(C(3, 4)), 5.0f);
}

// ---- Elementary functions: values the construction decides exactly ---------

using unary = C (*)(const C&);
// One table row: the function to call, its input and the expected value. name is there only to
// identify the row in a failure message.
struct exact_row {
    const char* name;
    unary f;
    C z;
    C want;
};

// These wrappers have exactly the signature that the pointer type unary asks for, so the table
// does not depend on how the library overloads its functions or passes their arguments.
C fexp(const C& z) { return vedariv::cmp::exp(z); }
C flog(const C& z) { return vedariv::cmp::log(z); }
C fsin(const C& z) { return vedariv::cmp::sin(z); }
C fcos(const C& z) { return vedariv::cmp::cos(z); }
C ftan(const C& z) { return vedariv::cmp::tan(z); }
C fsinh(const C& z) { return vedariv::cmp::sinh(z); }
C fcosh(const C& z) { return vedariv::cmp::cosh(z); }
C ftanh(const C& z) { return vedariv::cmp::tanh(z); }
C fcsgn(const C& z) { return vedariv::cmp::csgn(z); }

TEST(cucomp64, elementary_functions_exact_values) {
    // The inputs sit around the float limit of about 3.4e38. exp(88.5) is about 2.7e38 and fits,
    // but doubling it overflows, giving a clean infinity; exp(89) is about 4.5e38 and is already
    // infinite, so a zero coefficient turns it into NaN. For tan(0,46) cosh is about 4.7e19, whose
    // square of about 2.3e39 overflows.
    const exact_row rows[] = {
        {"exp", fexp, C(0, 0), C(1, 0)},
        {"exp", fexp, C(89, 0), C(kinf, knan)},  // inf * sin(0)
        {"sin", fsin, C(0, 0), C(0, 0)},
        {"cos", fcos, C(0, 0), C(1, 0)},
        // The numerator is doubled before the division by 4.
        {"sin", fsin, C(0, 88.5f), C(0, kinf)},
        {"cos", fcos, C(0, 88.5f), C(kinf, 0)},
        {"cosh", fcosh, C(88.5f, 0), C(kinf, 0)},
        // One exponential is infinite and meets a zero coefficient.
        {"sin", fsin, C(0, 89), C(knan, knan)},
        {"cos", fcos, C(0, 89), C(knan, knan)},
        {"sin", fsin, C(0.3f, -89), C(knan, knan)},
        {"cosh", fcosh, C(89, 0), C(knan, knan)},
        {"sinh", fsinh, C(-89, 0), C(knan, knan)},
        {"sinh", fsinh, C(-89, 0.3f), C(knan, knan)},
        // cos/cosh's squared magnitude overflows in the quotient.
        {"tan", ftan, C(0, 46), C(0, knan)},
        {"tan", ftan, C(1, 50), C(knan, knan)},
        {"tanh", ftanh, C(46, 0), C(knan, 0)},
        {"log", flog, C(1, 0), C(0, 0)},
        {"log", flog, C(-1, 0), C(0, 3.1415927f)},
        {"log", flog, C(0, -1), C(0, 4.712389f)},
        {"log", flog, C(0, 0), C(-kinf, 0)},
        {"csgn", fcsgn, C(3, 4), C(0.6f, 0.8f)},
        {"csgn", fcsgn, C(0, -5), C(0, -1)},
        {"csgn", fcsgn, C(0, 0), C(0, 0)},
        {"csgn", fcsgn, C(1e-30f, 0), C(0, 0)},
        {"csgn", fcsgn, C(1e20f, 1e20f), C(0, 0)},  // divided by an infinite magnitude
        {"csgn", fcsgn, C(knan, 1), C(0, 0)},
    };
    for (const exact_row& r : rows) {
        EXPECT_TRUE(same(r.f(r.z), r.want)) << r.name << show(r.z);
    }
}

TEST(cucomp64, log_takes_its_angle_in_double_precision) {
    // The float magnitude of (1e-30, 1e-30) underflows, so arg() (single
    // precision) is 0 and the real part of log is -inf; log's angle comes from
    // the widened parts, whose double magnitude does not underflow: pi/4.
    const C z(1e-30f, 1e-30f);
    EXPECT_EQ(z.arg(), 0.0f);
    EXPECT_TRUE(same(vedariv::cmp::log(z), C(-kinf, 0.7853982f)));
    // The same for a tiny negative angle whose magnitude underflows in float.
    const C w(1e-30f, -1e-30f);
    EXPECT_EQ(w.arg(), 0.0f);
    // The expected angle is -pi/4 + 2 pi = 7 pi/4, worked out in double and rounded to float once,
    // as an exact comparison requires.
    EXPECT_EQ(vedariv::cmp::log(w).y, static_cast<float>(7 * kpi / 4));
}

TEST(cucomp64, pow_of_a_zero_or_nan_base_is_zero) {
    using vedariv::cmp::pow;
    // A base counts as zero when its single-precision magnitude is zero, so 1e-30 and 1e-23 belong
    // here although they are not zero themselves: their squares underflow. The exponent then has
    // no influence, so even (0,0)^(0,0) is 0 and not 1.
    const C zero_bases[] = {C(0, 0), C(-0.0f, 0), C(1e-30f, 0), C(0, 1e-23f), C(knan, 0), C(0, knan)};
    const C exponents[] = {C(0, 0), C(2, 0), C(-1, 0), C(0.5f, 3), C(knan, knan)};
    for (const C& a : zero_bases) {
        for (const C& b : exponents) EXPECT_TRUE(same(pow(a, b), C(0, 0))) << show(a) << " ^ " << show(b);
    }
}

// ---- Elementary functions: values known to a few digits --------------------

TEST(cucomp64, elementary_functions_approximate_values) {
    using namespace vedariv::cmp;
    struct row {
        const char* name;
        C got;
        C want;
    };
    // tan(0,45) pairs with the NaN row for 46 in the exact table: cosh(45) is about 1.7e19 and its
    // square, about 3.1e38, still fits in a float. log(1,-2) shows the raised angle, -1.107 +
    // 6.283 = 5.176.
    const row rows[] = {
        {"exp(1,2)", exp(C(1, 2)), C(-1.131f, 2.472f)},
        {"sin(1,2)", sin(C(1, 2)), C(3.166f, 1.960f)},
        {"cos(1,2)", cos(C(1, 2)), C(2.033f, -3.052f)},
        {"tan(1,2)", tan(C(1, 2)), C(0.034f, 1.015f)},
        {"tan(0,45)", tan(C(0, 45)), C(0, 1)},
        {"log(1,2)", log(C(1, 2)), C(0.805f, 1.107f)},
        {"log(1,-2)", log(C(1, -2)), C(0.805f, 5.176f)},
        {"pow((1,2),(3,0))", pow(C(1, 2), C(3, 0)), C(-11, -2)},
        {"pow((0,1),(0,1))", pow(C(0, 1), C(0, 1)), C(0.208f, 0)},
        {"pow((-1,0),(0.5,0))", pow(C(-1, 0), C(0.5f, 0)), C(0, 1)},
        // log's angle 3pi/2 gives the root at 3pi/4, not -pi/4.
        {"pow((0,-1),(0.5,0))", pow(C(0, -1), C(0.5f, 0)), C(-0.707f, 0.707f)},
    };
    for (const row& r : rows) {
        // The expected values carry about three decimals, so an absolute tolerance of 1e-3 is as
        // tight as the table allows.
        EXPECT_NEAR(r.got.x, r.want.x, 1e-3) << r.name;
        EXPECT_NEAR(r.got.y, r.want.y, 1e-3) << r.name;
    }
}

// ---- Cross-check against std::complex ----------------------------------------

// log with its angle moved to [0, 2 pi), as this library measures it.
ref_t log_0_2pi(const ref_t& z) {
    ref_t l = std::log(z);
    // std::log returns angles from -pi to pi. For (0,-1) it gives -pi/2, which becomes 3 pi/2
    // here; angles that are already zero or positive are kept.
    if (l.imag() < 0) l = ref_t(l.real(), l.imag() + 2 * kpi);
    return l;
}

testing::AssertionResult close_to(const C& got, const ref_t& want, double tol) {
    const double err = std::abs(ref_t(got.x, got.y) - want);
    // The error is measured on the whole complex number, so a part that nearly cancels is judged
    // against the magnitude and not against itself. With <=, an expected zero passes only if the
    // result is exactly zero, and a NaN result fails because the comparison is false.
    if (err <= tol * std::abs(want)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << show(got) << ", want (" << want.real() << ", "
                                       << want.imag() << "), relative error " << err / std::abs(want);
}

TEST(cucomp64, agrees_with_std_complex_on_a_grid) {
    using namespace vedariv::cmp;
    // Moderate parts, away from the poles of tan and tanh; the reference
    // works in double precision on the same (float) inputs.
    const float parts[] = {-2.2f, -1.3f, -0.6f, 0.0f, 0.35f, 0.9f, 1.8f, 2.6f};
    const C exps[] = {C(2, 0), C(0.5f, 0), C(-1.5f, 0.7f), C(0, 1), C(3, -1)};
    const double tol = 1e-5;
    for (float re : parts) {
        for (float im : parts) {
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
            const bool zero = re == 0.0f && im == 0.0f;
            if (!zero) {
                EXPECT_TRUE(close_to(log(z), log_0_2pi(r), tol));
                EXPECT_TRUE(close_to(csgn(z), r / std::abs(r), tol));
                // The tolerance is a fraction of a full turn, because a relative one would allow
                // no error at all where the expected angle is 0.
                EXPECT_NEAR(z.arg(), log_0_2pi(r).imag(), tol * 2 * kpi);
                for (const C& b : exps) {
                    const ref_t rb(b.x, b.y);
                    // std::pow would be the wrong reference: it uses angles from -pi to pi, so for
                    // a base below the real axis and exponent 0.5 it returns the opposite root.
                    // Building the power from log_0_2pi follows the library's own branch.
                    EXPECT_TRUE(close_to(pow(z, b), std::exp(log_0_2pi(r) * rb), tol)) << "^ " << show(b);
                }
            }
            for (float re2 : parts) {
                for (float im2 : parts) {
                    const C w(re2, im2);
                    const ref_t rw(re2, im2);
                    EXPECT_TRUE(close_to(z + w, r + rw, tol));
                    EXPECT_TRUE(close_to(z - w, r - rw, tol));
                    EXPECT_TRUE(close_to(z * w, r * rw, tol));
                    if (re2 != 0.0f || im2 != 0.0f) EXPECT_TRUE(close_to(z / w, r / rw, tol));
                }
                // The operators of std::complex<double> deduce one type from both operands, so the
                // float has to be widened explicitly for the mixed expression to compile.
                EXPECT_TRUE(close_to(z * re2, r * static_cast<double>(re2), tol));
                EXPECT_TRUE(close_to(re2 - z, static_cast<double>(re2) - r, tol));
                if (!zero) EXPECT_TRUE(close_to(re2 / z, static_cast<double>(re2) / r, tol));
            }
        }
    }
}

// ---- Device path ---------------------------------------------------------------

constexpr int kresults = 24;  // results per input value

// Every operation on one value and a neighbour; shared by the kernel and the
// host loop so both sides compute the same list.
KORCU_HD void all_results(const C* in, int n, int i, C* out) {
    using namespace vedariv::cmp;
    const C z = in[i];
    // The partner is seven places ahead and wraps round at the end: with n = 1003, index 1002
    // takes (1002 + 7) % 1003 = 6.
    const C w = in[(i + 7) % n];
    const float s = w.x;
    // The index is widened before the multiplication so that the offset is not computed in int.
    C* o = out + static_cast<long>(i) * kresults;
    o[0] = z + w;
    o[1] = z - w;
    o[2] = z * w;
    o[3] = z / w;
    o[4] = s / z;
    o[5] = (z - s) * (s * z);
    o[6] = -z;
    o[7] = conj(z);
    o[8] = exp(z);
    o[9] = log(z);
    o[10] = sin(z);
    o[11] = cos(z);
    o[12] = tan(z);
    o[13] = sinh(z);
    o[14] = cosh(z);
    o[15] = tanh(z);
    o[16] = pow(z, w);
    o[17] = csgn(z);
    o[18] = C(z.mag(), z.arg());
    // Chains the compound operators on one object, so each step works on the rounded result of the
    // one before.
    C t = z;
    t *= w;
    t /= z;
    t += s;
    t -= w;
    o[19] = t;
    // Packs eleven yes/no answers into one number of at most 2047, which a float holds exactly, so
    // the conversion below loses nothing. A zero z contributes 4 + 8 + 16 = 28 before the
    // comparison bits are added.
    int flags = (z.isnan() ? 1 : 0) | (z.isinf() ? 2 : 0) | (z.isreal() ? 4 : 0) | (z.isimag() ? 8 : 0) |
                (z.iszero() ? 16 : 0) | (z == w ? 32 : 0) | (z != w ? 64 : 0) | (z < w ? 128 : 0) |
                (z > w ? 256 : 0) | (z <= w ? 512 : 0) | (z >= w ? 1024 : 0);
    o[20] = C(static_cast<float>(flags), abs(w));
    int k = i;
    C u = z;
    // The index has to be an int variable, since a literal would select the read-only form.
    u[k] = s;  // modifiable access: index 0 sets x, any other y
    o[21] = u;
    o[22] = C(real(z) + s, imag(z) - s);
    o[23] = C(arg(w), z[1]);
}

KORCU_KERNEL void comp64_all_kf(const C* in, int n, C* out) {
    // The stride is the total number of threads, so each index belongs to exactly one thread and
    // no two threads write the same block of out. With 3 * 64 = 192 threads and n = 1003 = 5 * 192
    // + 43, the first 43 threads handle six inputs and the others five.
    const int stride = static_cast<int>(blockDim.x * gridDim.x);
    for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += stride) {
        all_results(in, n, i, out);
    }
}

class cucomp64_device : public runtime_test {};

TEST_F(cucomp64_device, kernel_results_match_host_calls) {
    // The fixed seed makes runs repeatable with a given standard library. The distribution's
    // algorithm is left to the library, so the values may differ elsewhere, but that does not
    // matter: both sides read the same array.
    std::mt19937_64 gen(20240611);
    std::uniform_real_distribution<float> moderate(-4.0f, 4.0f);
    const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, kinf, -kinf, knan, 1e20f, 1e-30f, 89.0f, 46.0f, -89.0f};
    const int n = 1003;  // not a multiple of the grid
    std::vector<C> in(n);
    for (int i = 0; i < n; ++i) {
        // Every fifth input is built from special values. As the partner is seven places on, a
        // special input meets a moderate one, either as z or as w, and for this n two special
        // inputs never meet. The 12 in the modulus must match the length of specials.
        if (i % 5 == 0) {
            in[i] = C(specials[gen() % 12], specials[gen() % 12]);
        } else {
            in[i] = C(moderate(gen), moderate(gen));
        }
    }

    C* din = nullptr;
    C* dout = nullptr;
    ASSERT_EQ(cudaMalloc(&din, n * sizeof(C)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&dout, n * kresults * sizeof(C)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(din, in.data(), n * sizeof(C), cudaMemcpyHostToDevice), cudaSuccess);
    vedariv::launch_kernel(comp64_all_kf, 3, 64, static_cast<const C*>(din), n, dout);
    // Launching does not wait for the kernel, so this call must come before the results are
    // trusted; it also reports errors raised while the kernel runs. From here on failures are
    // recorded without leaving the test, so that cudaFree is still reached.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    std::vector<C> dev(static_cast<size_t>(n) * kresults);
    std::vector<C> back(n);
    EXPECT_EQ(cudaMemcpy(dev.data(), dout, dev.size() * sizeof(C), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(back.data(), din, n * sizeof(C), cudaMemcpyDeviceToHost), cudaSuccess);
    cudaFree(din);
    cudaFree(dout);

    EXPECT_EQ(std::memcmp(back.data(), in.data(), n * sizeof(C)), 0) << "values changed on the round trip";
    std::vector<C> host(dev.size());
    for (int i = 0; i < n; ++i) all_results(in.data(), n, i, host.data());
    int mismatches = 0;
    for (size_t k = 0; k < host.size(); ++k) {
        // The count rises only when the bytes differ, because && evaluates it second; all
        // differences are counted but only the first five are printed. Zero signs and NaN bits
        // matter here. The slot number splits back into input and result: k = 59 is input 59 / 24
        // = 2 and result 59 % 24 = 11, the cosine.
        if (std::memcmp(&host[k], &dev[k], sizeof(C)) != 0 && ++mismatches <= 5) {
            ADD_FAILURE() << "input " << k / kresults << " " << show(in[k / kresults]) << ", result "
                          << k % kresults << ": kernel " << show(dev[k]) << ", host " << show(host[k]);
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// ---- Self-test -------------------------------------------------------------------

TEST(cucomp64, selftest_report) {
    // The report is compared as one exact string, so any change to its wording, digits or line
    // order has to be repeated here. Sizes are given in bits.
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
