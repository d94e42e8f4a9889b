/*
 * Checks the library's absolute values, remainders, divisions, min/max and angle functions, first
 * on the host and then in a kernel. The host tests set expected values from fixed tables, wider
 * integer arithmetic and the standard library. The device test passes one set of inputs through
 * evaluate_math on both sides, so it asks only for agreement with the host. Floating results are
 * often compared through dbits or fbits, because == cannot tell the two zeros apart and rejects
 * equal NaNs. The last tests compare the self-test's printed text, in process and through the
 * runner executable.
 */
#include "ruvovera3.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "test_support.hpp"

// Unqualified calls from inside the library's namespace, as other units make
// them: they must reach a double or integer overload, not narrow to float.
namespace vedariv {
namespace fabs_probe {
// Lookup from this inner namespace stops at the first enclosing scope that declares fabs, which is
// vedariv. The C library's global fabs is then hidden, so vedariv itself must offer an overload
// that fits a double.
inline double of_double(double x) { return fabs(x); }
// Conversions from int to float and from int to double rank equally, so float and double overloads
// alone would make this call ambiguous. A double result holds each 32-bit int exactly.
inline double of_int(int x) { return fabs(x); }
inline float of_float(float x) { return fabs(x); }
}  // namespace fabs_probe
}  // namespace vedariv

namespace {

// Copying the bytes reads the representation without the aliasing violation that a pointer cast
// would bring.
template <typename To, typename From>
To bits(From x) {
    // With unequal sizes the memcpy would either read past x or leave part of out unset.
    static_assert(sizeof(To) == sizeof(From));
    To out;
    std::memcpy(&out, &x, sizeof out);
    return out;
}

// Comparing these integers makes -0.0 differ from 0.0 and lets a NaN equal itself when the
// patterns match, neither of which == on doubles does.
std::uint64_t dbits(double x) { return bits<std::uint64_t>(x); }
std::uint32_t fbits(float x) { return bits<std::uint32_t>(x); }
// As fbits, but every NaN as one: a device's float arithmetic gives the
// canonical NaN 0x7fffffff where the host's keeps another pattern, and a
// float NaN's bits are not part of any result here.
std::uint32_t fbits_any_nan(float x) { return std::isnan(x) ? 0x7fffffffu : fbits(x); }

constexpr double qnan = std::numeric_limits<double>::quiet_NaN();
constexpr float qnanf = std::numeric_limits<float>::quiet_NaN();

// ---- absolute values -------------------------------------------------------

TEST(korcumath_abs, keeps_negative_zero_and_nan_and_negates_negatives) {
    // Both -0.0 < 0 and NaN < 0 are false, so a function that negates only values below zero hands
    // these back with their sign bit kept. std::fabs would clear it, and the bit comparison would
    // fail.
    EXPECT_EQ(dbits(vedariv::dabs(-0.0)), dbits(-0.0));
    EXPECT_EQ(vedariv::dabs(-2.5), 2.5);
    EXPECT_EQ(vedariv::dabs(3.0), 3.0);
    const double negnan = -qnan;
    EXPECT_EQ(dbits(vedariv::dabs(negnan)), dbits(negnan));

    EXPECT_EQ(vedariv::fabs(-2.5f), 2.5f);
    EXPECT_EQ(fbits(vedariv::fabs(-0.0f)), fbits(-0.0f));
    const float negnanf = -qnanf;
    EXPECT_EQ(fbits(vedariv::fabs(negnanf)), fbits(negnanf));
    static_assert(std::is_same<decltype(vedariv::fabs(1.0f)), float>::value, "fabs of a float is a float");
}

TEST(korcumath_abs, fabs_of_double_or_integer_is_not_narrowed_to_float) {
    // 1e300 is far above the largest float, about 3.4e38, so a trip through float would give
    // infinity.
    EXPECT_EQ(vedariv::fabs_probe::of_double(-1e300), 1e300);
    // Rounded to float and widened again, 0.1 becomes about 0.100000001490, which is not equal to
    // the double 0.1.
    EXPECT_EQ(vedariv::fabs_probe::of_double(-0.1), 0.1);
    // The nearest float to 2147483647 is 2147483648, so narrowing would be off by one here.
    EXPECT_EQ(vedariv::fabs_probe::of_int(-2147483647), 2147483647.0);
    EXPECT_EQ(vedariv::fabs_probe::of_float(-0.1f), 0.1f);
    static_assert(std::is_same<decltype(vedariv::fabs(1.0)), double>::value, "fabs of a double is a double");
}

// The using directive puts vedariv's overloads beside the global fabs for unqualified calls. A
// double argument must neither become ambiguous nor pick the library's version, which would keep
// the sign of -0.0.
TEST(korcumath_abs, using_the_namespace_leaves_the_c_library_fabs_working) {
    using namespace vedariv;
    // The C library's fabs clears the sign bit; it must still be the one chosen.
    EXPECT_EQ(dbits(fabs(-0.0)), dbits(0.0));
    EXPECT_EQ(fabs(-1e300), 1e300);
    EXPECT_EQ(std::fabs(-2.0f), 2.0f);
    EXPECT_EQ(::fabs(-3.0), 3.0);
}

// ---- mod ------------------------------------------------------------------

struct mod_case {
    // The expected values take the remainder truncated toward zero and add n when it is negative.
    // For -7 and 3 that is -1 + 3 = 2; for 1 and -3 the remainder 1 stays; for -1 and -3 it is -1
    // + -3 = -4. A result can therefore be positive with a negative n.
    long x, n, expected;
};

// The floored remainder of the four types agrees on small operands.
const mod_case common_mod_cases[] = {
    {7, 3, 1}, {-1, 3, 2}, {-7, 3, 2}, {1, -3, 1}, {-1, -3, -4}, {6, 3, 0}, {0, 5, 0}, {-6, -3, 0},
};

template <typename T>
void check_common_mod_cases() {
    for (const auto& c : common_mod_cases) {
        const T x = static_cast<T>(c.x), n = static_cast<T>(c.n);
        // Floating operands compare with ==, so a -0.0 from mod(-6, -3) passes as 0 here. The sign
        // of zero is checked in the next test.
        EXPECT_EQ(vedariv::mod(x, n), static_cast<T>(c.expected)) << "mod(" << c.x << ", " << c.n << ")";
    }
}

TEST(korcumath_mod, floored_remainder_for_all_four_types) {
    check_common_mod_cases<double>();
    check_common_mod_cases<float>();
    check_common_mod_cases<int>();
    check_common_mod_cases<long>();
}

TEST(korcumath_mod, floating_signed_zero_and_zero_divisor) {
    // The truncated remainder is -0.0, which is not below zero, so the divisor is not added and
    // the sign survives.
    EXPECT_EQ(dbits(vedariv::mod(-3.0, 3.0)), dbits(-0.0));
    EXPECT_EQ(fbits(vedariv::mod(-3.0f, 3.0f)), fbits(-0.0f));
    // A floating zero divisor gives NaN, while the integer overloads give 0.
    EXPECT_TRUE(std::isnan(vedariv::mod(5.0, 0.0)));
    EXPECT_TRUE(std::isnan(vedariv::mod(5.0f, 0.0f)));
    // The remainder -0.5 is negative, so 3 is added and the result is 2.5.
    EXPECT_EQ(vedariv::mod(-0.5, 3.0), 2.5);
    EXPECT_EQ(vedariv::mod(7.5f, 2.0f), 1.5f);
}

TEST(korcumath_mod, long_is_exact_beyond_32_bits) {
    // 5000000000 cut to 32 bits would be 705032704, so a detour through int shows up at once.
    EXPECT_EQ(vedariv::mod(5000000000L, 7000000000L), 5000000000L);
    EXPECT_EQ(vedariv::mod(-5000000000L, 7000000000L), 2000000000L);
    // The final 1 would also be lost in float, where neighbouring values near 1e10 lie 1024 apart.
    EXPECT_EQ(vedariv::mod(10000000001L, 5000000000L), 1L);
}

// In C++ both x % 0 and INT_MIN % -1 are undefined, and x86 raises a divide fault for them. The
// zeros expected here must come from handling these divisors apart from the plain operator.
TEST(korcumath_mod, zero_divisor_and_most_negative_by_minus_one_give_zero) {
    EXPECT_EQ(vedariv::mod(5, 0), 0);
    EXPECT_EQ(vedariv::mod(INT_MIN, 0), 0);
    EXPECT_EQ(vedariv::mod(INT_MIN, -1), 0);
    EXPECT_EQ(vedariv::mod(7, -1), 0);
    EXPECT_EQ(vedariv::mod(5L, 0L), 0L);
    EXPECT_EQ(vedariv::mod(LONG_MIN, -1L), 0L);
    EXPECT_EQ(vedariv::mod(LONG_MIN, 0L), 0L);
}

TEST(korcumath_mod, most_negative_dividend_and_divisor) {
    EXPECT_EQ(vedariv::mod(INT_MIN, 3), 1);  // 2^31 = 3 * 715827882 + 2
    EXPECT_EQ(vedariv::mod(INT_MIN, INT_MIN), 0);
    EXPECT_EQ(vedariv::mod(INT_MAX, INT_MIN), INT_MAX);
    // INT_MIN is -INT_MAX - 1, so the truncated remainder is -1 and adding INT_MAX gives INT_MAX -
    // 1.
    EXPECT_EQ(vedariv::mod(INT_MIN, INT_MAX), INT_MAX - 1);
    EXPECT_EQ(vedariv::mod(LONG_MIN, 3L), 1L);  // 2^63 = 3 * q + 2
    // -1 + INT_MIN is not an int: the unfolded negative-divisor result wraps.
    EXPECT_EQ(vedariv::mod(-1, INT_MIN), INT_MAX);
    EXPECT_EQ(vedariv::mod(-1L, LONG_MIN), LONG_MAX);
}

// ---- truediv ----------------------------------------------------------------

TEST(korcumath_truediv, rounds_toward_negative_infinity) {
    // The fields are long so that one table serves both overloads; each value also fits an int.
    struct div_case {
        long a, b, expected;
    };
    // -7 / 2 truncates to -3 with something left over, so the floor is -4. -6 / 3 is exact and
    // must stay -2, which catches an adjustment made on sign alone. A zero divisor gives 0.
    const div_case cases[] = {
        {7, 2, 3},   {-7, 2, -4}, {7, -2, -4}, {-7, -2, 3}, {-6, 3, -2},
        {6, -3, -2}, {0, -3, 0},  {5, 0, 0},   {0, 0, 0},   {-1, 2, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vedariv::truediv(static_cast<int>(c.a), static_cast<int>(c.b)), static_cast<int>(c.expected))
            << "int truediv(" << c.a << ", " << c.b << ")";
        EXPECT_EQ(vedariv::truediv(c.a, c.b), c.expected) << "long truediv(" << c.a << ", " << c.b << ")";
    }
    // The exact quotient is -3333333333.33, so the floor is one lower than truncation, and it lies
    // outside the 32-bit range.
    EXPECT_EQ(vedariv::truediv(-10000000000L, 3L), -3333333334L);
}

TEST(korcumath_truediv, most_negative_value) {
    EXPECT_EQ(vedariv::truediv(INT_MIN, -1), INT_MIN);  // two's-complement wrap
    EXPECT_EQ(vedariv::truediv(LONG_MIN, -1L), LONG_MIN);
    EXPECT_EQ(vedariv::truediv(INT_MIN, 1), INT_MIN);
    // 2147483648 / 3 is 715827882.67, so the negative quotient goes down to -715827883, while the
    // positive one on the next line drops its fraction.
    EXPECT_EQ(vedariv::truediv(INT_MIN, 3), -715827883);
    EXPECT_EQ(vedariv::truediv(INT_MIN, -3), 715827882);
    EXPECT_EQ(vedariv::truediv(INT_MIN, INT_MIN), 1);
    // The quotient is a hair above -1 and floors to -1; with the operands exchanged it is a hair
    // below -1 and floors to -2.
    EXPECT_EQ(vedariv::truediv(INT_MAX, INT_MIN), -1);
    EXPECT_EQ(vedariv::truediv(INT_MIN, INT_MAX), -2);
    EXPECT_EQ(vedariv::truediv(LONG_MIN, 3L), -3074457345618258603L);
    EXPECT_EQ(vedariv::truediv(LONG_MIN, 2L), LONG_MIN / 2);
}

// Differential check in a type wide enough that nothing overflows: truediv is
// the q with a = q b + r and r between 0 and b (floor), mod follows the
// truncated-remainder-plus-divisor rule, wrapped into the narrow type.
template <typename T, typename Wide>
void check_integer_pairs(const std::vector<T>& values, std::mt19937_64& rng, int random_pairs) {
    // Pairing the list with itself puts each edge value in both positions. The 13 values used
    // below give 169 pairs, ahead of the random ones.
    std::vector<std::pair<T, T>> pairs;
    for (T a : values)
        for (T b : values) pairs.emplace_back(a, b);
    std::uniform_int_distribution<T> any(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    std::uniform_int_distribution<T> small(-1000, 1000);
    for (int i = 0; i < random_pairs; ++i) {
        pairs.emplace_back(any(rng), any(rng));
        // Two full-range values mostly have a quotient close to zero. A divisor within 1000 of
        // zero gives large quotients and also meets 0 and -1 now and then.
        pairs.emplace_back(any(rng), small(rng));
    }
    constexpr Wide tmin = std::numeric_limits<T>::min();
    // The number of values of T, 2^32 for a 32-bit int. The cast comes first because max - min
    // does not fit in T.
    constexpr Wide span = static_cast<Wide>(std::numeric_limits<T>::max()) - tmin + 1;
    for (const auto& [a, b] : pairs) {
        const Wide wa = a, wb = b;
        const T q = vedariv::truediv(a, b);
        const T m = vedariv::mod(a, b);
        if (b == 0) {
            EXPECT_EQ(q, 0);
            EXPECT_EQ(m, 0);
            continue;
        }
        Wide wr = wa % wb;
        Wide wm = wr < 0 ? wr + wb : wr;
        // Only the low end can overflow: a positive divisor added to a negative remainder stays
        // below that divisor. For a = -1 and b = INT_MIN the sum is -2147483649, and adding
        // 4294967296 gives 2147483647.
        if (wm < tmin) wm += span;
        EXPECT_EQ(static_cast<Wide>(m), wm) << "mod(" << static_cast<long long>(a) << ", " << static_cast<long long>(b) << ")";
        // The true quotient, one above the maximum of T, cannot be represented, so the floor test
        // below does not apply. mod has already been checked for this pair.
        if (a == std::numeric_limits<T>::min() && b == -1) {
            EXPECT_EQ(q, a);
            continue;
        }
        // Only one q leaves a remainder between 0 and b. For -7 and 2, q = -4 leaves 1 and passes,
        // while q = -3 leaves -1 and fails.
        const Wide rem = wa - static_cast<Wide>(q) * wb;
        const bool floored = wb > 0 ? (rem >= 0 && rem < wb) : (rem <= 0 && rem > wb);
        EXPECT_TRUE(floored) << "truediv(" << static_cast<long long>(a) << ", " << static_cast<long long>(b)
                             << ") = " << static_cast<long long>(q);
    }
}

TEST(korcumath_integer, truediv_and_mod_agree_with_wide_arithmetic) {
    // The fixed seed repeats the same run with a given standard library, and the long check
    // continues the stream where the int check stops.
    std::mt19937_64 rng(20240531);
    // The wide type must hold q * b for any q and b of T, even a wrong q: 2^62 for int fits long
    // long, and 2^126 for long needs __int128.
    check_integer_pairs<int, long long>({INT_MIN, INT_MIN + 1, -1000000007, -3, -2, -1, 0, 1, 2, 3, 1000000007,
                                         INT_MAX - 1, INT_MAX},
                                        rng, 20000);
    check_integer_pairs<long, __int128>({LONG_MIN, LONG_MIN + 1, -10000000000L, -3, -2, -1, 0, 1, 2, 3,
                                         7000000000L, LONG_MAX - 1, LONG_MAX},
                                        rng, 20000);
}

// ---- min / max ---------------------------------------------------------------

template <typename T>
void check_min_max() {
    const T n = std::numeric_limits<T>::quiet_NaN();
    // The two zeros compare equal, so only their sign bits show which argument a tie returned.
    const T pz = T(0), nz = -T(0);
    // A comparison with NaN is false whichever side it is on, so one bare a < b would return NaN
    // for one of the two orders. Both orders must give the number.
    EXPECT_EQ(vedariv::min<T>(n, T(1)), T(1));
    EXPECT_EQ(vedariv::min<T>(T(1), n), T(1));
    EXPECT_EQ(vedariv::max<T>(n, T(1)), T(1));
    EXPECT_EQ(vedariv::max<T>(T(1), n), T(1));
    EXPECT_TRUE(std::isnan(vedariv::max<T>(n, n)));
    EXPECT_TRUE(std::isnan(vedariv::min<T>(n, n)));
    EXPECT_EQ(vedariv::min<T>(T(2), T(-1)), T(-1));
    EXPECT_EQ(vedariv::max<T>(T(2), T(-1)), T(2));
    // Ties: min keeps the first argument, max the second.
    EXPECT_FALSE(std::signbit(vedariv::min<T>(pz, nz)));
    EXPECT_TRUE(std::signbit(vedariv::max<T>(pz, nz)));
    EXPECT_TRUE(std::signbit(vedariv::min<T>(nz, pz)));
    EXPECT_FALSE(std::signbit(vedariv::max<T>(nz, pz)));
}

TEST(korcumath_minmax, pass_over_nan_and_resolve_ties_by_position) {
    check_min_max<double>();
    check_min_max<float>();
}

// ---- arg / argf -----------------------------------------------------------

TEST(korcumath_arg, known_angles_bit_for_bit) {
    struct arg_case {
        // The rows take atan2(a, b), add twice the library's pi when that is negative, and give 0
        // when a*a + b*b is not above zero. For (-1, 0) the angle -1.5707963267948966 becomes
        // 4.712388980384691. A NaN makes the sum of squares NaN, which also counts as not above
        // zero.
        double a, b, expected;
    };
    const arg_case cases[] = {
        {0, 0, 0.0},
        {1, 0, 1.5707963267948966},
        {0, 1, 0.0},
        {0, -1, 3.141592653589793},
        {-1, 0, 4.712388980384691},
        {-1e-300, 1, 6.283185307179587},  // rounds up to exactly twice pi
        {qnan, 1, 0.0},
        {1, qnan, 0.0},
        {1e-200, 1e-200, 0.0},  // both squares underflow
        {-0.0, -0.0, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dbits(vedariv::arg(c.a, c.b)), dbits(c.expected)) << "arg(" << c.a << ", " << c.b << ")";
    }
    // The library's pi lies one unit in the last place above 3.141592653589793. Doubling the
    // nearest double to pi would give 6.283185307179586 and change the raised angles.
    EXPECT_EQ(dbits(2.0 * vedariv::pi), dbits(6.283185307179587));
    // atan2 gives -0.0 here, which is not below zero, so no turn is added.
    EXPECT_EQ(dbits(vedariv::arg(-0.0, 1.0)), dbits(-0.0));
    // Just below the negative axis: atan2 gives -pi, raised by twice the
    // library's pi to +pi plus two units in the last place (the +0 side's
    // angle is the double nearest pi).
    EXPECT_EQ(std::atan2(-0.0, -1.0), -3.141592653589793);
    // One step up from the library's pi makes two from the nearest double, since that pi is
    // already one step up.
    EXPECT_EQ(dbits(vedariv::arg(-0.0, -1.0)), dbits(std::nextafter(vedariv::pi, 4.0)));
}

TEST(korcumath_arg, argf_works_in_float_and_returns_double) {
    static_assert(std::is_same<decltype(vedariv::argf(1.0f, 1.0f)), double>::value, "argf returns a double");
    const double half_pif = static_cast<double>(1.5707964f);  // atan2f(1, 0)
    struct argf_case {
        float a, b;
        double expected;
    };
    // The angle and the squares are computed in float, but the turn is added in double. 1e-30f
    // squared is 1e-60, which is zero in float yet not in double, so the last row tells the two
    // apart.
    const argf_case cases[] = {
        {0, 0, 0.0},
        {1, 0, half_pif},
        {0, 1, 0.0},
        {0, -1, static_cast<double>(3.14159274f)},
        {-1, 0, 4.7123889366733005},  // -1.5707964 widened, plus 6.283185307179587
        {-1e-30f, 1, 6.283185307179587},
        {qnanf, 1, 0.0},
        {1e-30f, 1e-30f, 0.0},  // both squares underflow in float
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dbits(vedariv::argf(c.a, c.b)), dbits(c.expected)) << "argf(" << c.a << ", " << c.b << ")";
    }
    EXPECT_EQ(dbits(vedariv::argf(-0.0f, 1.0f)), dbits(-0.0));
}

// std::arg of the complex number b + i a is the same angle in (-pi, pi].
TEST(korcumath_arg, agrees_with_std_complex_arg) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> coord(-10.0, 10.0);
    for (int i = 0; i < 10000; ++i) {
        const double a = coord(rng), b = coord(rng);
        double t = std::arg(std::complex<double>(b, a));
        if (t < 0) t += 6.283185307179587;
        // Equality is exact, with no tolerance. ASSERT ends the loop at the first mismatch instead
        // of reporting thousands.
        ASSERT_EQ(vedariv::arg(a, b), t) << a << ", " << b;
        const float fa = static_cast<float>(a), fb = static_cast<float>(b);
        // The float angle is widened before the turn is added, matching the order argf's results
        // show.
        double tf = std::arg(std::complex<float>(fb, fa));
        if (tf < 0) tf += 6.283185307179587;
        ASSERT_EQ(vedariv::argf(fa, fb), tf) << fa << ", " << fb;
        ASSERT_GE(vedariv::arg(a, b), 0.0);
        // The upper end is included because a tiny negative angle rounds up to a full turn.
        ASSERT_LE(vedariv::arg(a, b), 6.283185307179587);
    }
}

// ---- get_azel / get_azelf ----------------------------------------------------

struct azel_case {
    // The azimuth equals arg(x, y), so it starts at the y axis and grows toward x. The elevation
    // is the angle of z above the xy plane. For (1, 0, 1) these are a quarter turn and atan(1 /
    // 1).
    double x, y, z, azimuth, elevation;
};

// On the z axis the elevation is half the library's pi, 1.5707963267948968, and not atan's
// 1.5707963267948966. The origin and a NaN in x give zero for both angles.
const azel_case azel_cases[] = {
    {1, 0, 1, 1.5707963267948966, 0.7853981633974483},
    {0, 1, 0, 0.0, 0.0},
    {-1, 0, 0, 4.712388980384691, 0.0},
    {0, 0, 2, 0.0, 1.5707963267948968},
    {0, 0, -2, 0.0, -1.5707963267948968},
    {0, 0, 0, 0.0, 0.0},
    {qnan, 1, 1, 0.0, 0.0},
    {0, -1, -1, 3.141592653589793, -0.7853981633974483},
};

TEST(korcumath_azel, both_overloads_give_the_known_angles) {
    for (const auto& c : azel_cases) {
        // -99 lies outside the range of both angles, so an output left unwritten fails the
        // comparison.
        double az = -99, el = -99;
        vedariv::get_azel(c.x, c.y, c.z, az, el);
        EXPECT_EQ(dbits(az), dbits(c.azimuth)) << c.x << ", " << c.y << ", " << c.z;
        EXPECT_EQ(dbits(el), dbits(c.elevation)) << c.x << ", " << c.y << ", " << c.z;
        double paz = -99, pel = -99;
        vedariv::get_azel(c.x, c.y, c.z, &paz, &pel);
        EXPECT_EQ(dbits(paz), dbits(c.azimuth)) << c.x << ", " << c.y << ", " << c.z;
        EXPECT_EQ(dbits(pel), dbits(c.elevation)) << c.x << ", " << c.y << ", " << c.z;
    }
}

TEST(korcumath_azel, null_outputs_are_left_alone) {
    for (const auto& c : azel_cases) {
        double az = -99, el = -99;
        // With both outputs null the call only has to return. The next calls show that one null
        // pointer does not stop the other angle from being written.
        vedariv::get_azel(c.x, c.y, c.z, nullptr, nullptr);
        vedariv::get_azel(c.x, c.y, c.z, &az, nullptr);
        EXPECT_EQ(dbits(az), dbits(c.azimuth));
        vedariv::get_azel(c.x, c.y, c.z, nullptr, &el);
        EXPECT_EQ(dbits(el), dbits(c.elevation));
    }
}

TEST(korcumath_azel, single_precision) {
    struct azelf_case {
        float x, y, z, azimuth, elevation;
    };
    const azelf_case cases[] = {
        {1, 0, 1, 1.5707964f, 0.785398185f},
        {0, 1, 0, 0.0f, 0.0f},
        {-1, 0, 0, 4.71238899f, 0.0f},  // argf's double 4.7123889366733005 narrowed
        {0, 0, 2, 0.0f, 1.5707964f},
        {0, 0, -2, 0.0f, -1.5707964f},
        {0, 0, 0, 0.0f, 0.0f},
        {qnanf, 1, 1, 0.0f, 0.0f},
    };
    // Ties the literal in the z axis rows to the library's own float pi.
    EXPECT_EQ(1.5707964f, vedariv::pif / 2.0f);
    for (const auto& c : cases) {
        float az = -99, el = -99;
        vedariv::get_azelf(c.x, c.y, c.z, az, el);
        EXPECT_EQ(fbits(az), fbits(c.azimuth)) << c.x << ", " << c.y << ", " << c.z;
        EXPECT_EQ(fbits(el), fbits(c.elevation)) << c.x << ", " << c.y << ", " << c.z;
    }
}

// ---- the same functions on the device ---------------------------------------

struct math_case {
    // One record feeds every function: i and j, then l and m, are dividend and divisor; the x, y
    // pairs also serve min, max and the angles.
    int i, j;
    long l, m;
    double x, y, z;
    float xf, yf, zf;
};

struct math_results {
    int imod, idiv;
    long lmod, ldiv;
    double dmod, dmin, dmax, arg, argf, az, el;
    // argf sits among the doubles above because the function returns one; azf and elf are true
    // float results.
    float fmod, fmin, fmax, azf, elf;
};

// Both the kernel and the host comparison call this, so a difference in results comes from where
// it ran and not from what was called.
KORCU_HD math_results evaluate_math(const math_case& c) {
    math_results r;
    r.imod = vedariv::mod(c.i, c.j);
    r.idiv = vedariv::truediv(c.i, c.j);
    r.lmod = vedariv::mod(c.l, c.m);
    r.ldiv = vedariv::truediv(c.l, c.m);
    r.dmod = vedariv::mod(c.x, c.y);
    r.fmod = vedariv::mod(c.xf, c.yf);
    r.dmin = vedariv::min(c.x, c.y);
    r.dmax = vedariv::max(c.x, c.y);
    r.fmin = vedariv::min(c.xf, c.yf);
    r.fmax = vedariv::max(c.xf, c.yf);
    r.arg = vedariv::arg(c.x, c.y);
    r.argf = vedariv::argf(c.xf, c.yf);
    vedariv::get_azel(c.x, c.y, c.z, r.az, r.el);
    vedariv::get_azelf(c.xf, c.yf, c.zf, r.azf, r.elf);
    return r;
}

KORCU_KERNEL void evaluate_math_kf(const math_case* in, math_results* out, int n) {
    const int g = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    // The launch rounds up to whole blocks of 64, so threads past the last case must not touch
    // either buffer.
    if (g < n) out[g] = evaluate_math(in[g]);
}

using korcumath_device = runtime_test;

TEST_F(korcumath_device, kernel_results_match_host_calls) {
    std::vector<math_case> cases = {
        // The integer rules' edges; for the angles signed zeros, NaNs, the
        // origin, the z axis and a tiny negative angle.
        {INT_MIN, -1, LONG_MIN, -1, 0.0, 0.0, 0.0, 0.0f, 0.0f, 0.0f},
        {-7, 0, -7, 0, -0.0, 3.0, 0.0, -0.0f, 3.0f, 0.0f},
        {7, -3, 7, -3, 0.0, 0.0, -2.0, 0.0f, 0.0f, -2.0f},
        {-7, 3, -(1L << 40) - 3, 1L << 20, qnan, 1.0, 0.5, qnanf, 1.0f, 0.5f},
        {INT_MAX, INT_MIN, LONG_MAX, LONG_MIN, 1.0, qnan, qnan, 1.0f, qnanf, qnanf},
        {5, 5, 5, 5, -1e-300, 1.0, 0.0, -1e-30f, 1.0f, 0.0f},
    };
    // Marks where the hand-written cases end; the comparison loop asks for exact angles only below
    // this index.
    const int special = static_cast<int>(cases.size());
    std::mt19937_64 gen(2024u);
    std::uniform_real_distribution<double> coord(-100.0, 100.0);
    for (int k = 0; k < 250; ++k) {
        math_case c;
        c.i = static_cast<int>(std::uint32_t(gen()));
        // The growing shift varies the divisor's size. At k % 31 == 30 only -2 to 1 remain, so
        // zero and -1 occur among the random cases too.
        c.j = static_cast<int>(std::uint32_t(gen())) >> (k % 31);
        c.l = static_cast<long>(gen());
        c.m = static_cast<long>(gen()) >> (k % 63);
        c.x = coord(gen);
        c.y = coord(gen);
        c.z = coord(gen);
        c.xf = static_cast<float>(coord(gen));
        c.yf = static_cast<float>(coord(gen));
        c.zf = static_cast<float>(coord(gen));
        cases.push_back(c);
    }
    const int n = static_cast<int>(cases.size());
    device_buffer<math_case> din(cases);
    device_buffer<math_results> dout(static_cast<std::size_t>(n));
    ASSERT_TRUE(din.ok() && dout.ok());
    // The 6 fixed and 250 random cases make 256, hence (256 + 63) / 64 = 4 blocks.
    vedariv::launch_kernel(evaluate_math_kf, (n + 63) / 64, 64, static_cast<const math_case*>(din.get()), dout.get(), n);
    // A launch returns before the kernel has finished, so waiting here brings out its errors
    // before the results are read.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<math_results> got = dout.read();

    // Integer rules, remainders (fmod is exact) and min/max: bit for bit. The
    // angles come from the device's atan2 and atan (2 to 3 ulps) after sums of
    // squares it may fuse: within 8 ulps of the type they are computed in
    // (argf's float angle is widened only at the end, so it is compared as a
    // float). The special cases give exact values on both, so they are
    // compared bit for bit; a float NaN matches any NaN.
    constexpr unsigned long long ulps = 8;
    for (int k = 0; k < n; ++k) {
        SCOPED_TRACE(testing::Message() << "case " << k);
        const math_results want = evaluate_math(cases[std::size_t(k)]);
        const math_results& d = got[std::size_t(k)];
        EXPECT_EQ(d.imod, want.imod);
        EXPECT_EQ(d.idiv, want.idiv);
        EXPECT_EQ(d.lmod, want.lmod);
        EXPECT_EQ(d.ldiv, want.ldiv);
        EXPECT_EQ(dbits(d.dmod), dbits(want.dmod));
        EXPECT_EQ(fbits_any_nan(d.fmod), fbits_any_nan(want.fmod));
        EXPECT_EQ(dbits(d.dmin), dbits(want.dmin));
        EXPECT_EQ(dbits(d.dmax), dbits(want.dmax));
        EXPECT_EQ(fbits_any_nan(d.fmin), fbits_any_nan(want.fmin));
        EXPECT_EQ(fbits_any_nan(d.fmax), fbits_any_nan(want.fmax));
        if (k < special) {
            EXPECT_EQ(dbits(d.arg), dbits(want.arg));
            EXPECT_EQ(dbits(d.argf), dbits(want.argf));
            EXPECT_EQ(dbits(d.az), dbits(want.az));
            EXPECT_EQ(dbits(d.el), dbits(want.el));
            EXPECT_EQ(fbits_any_nan(d.azf), fbits_any_nan(want.azf));
            EXPECT_EQ(fbits_any_nan(d.elf), fbits_any_nan(want.elf));
        } else {
            EXPECT_TRUE(within_ulps(d.arg, want.arg, ulps));
            // Eight units of a double would be far tighter than float arithmetic can meet, so both
            // sides are narrowed before comparing.
            EXPECT_TRUE(within_ulps(float(d.argf), float(want.argf), ulps));
            EXPECT_TRUE(within_ulps(d.az, want.az, ulps));
            EXPECT_TRUE(within_ulps(d.el, want.el, ulps));
            EXPECT_TRUE(within_ulps(d.azf, want.azf, ulps));
            EXPECT_TRUE(within_ulps(d.elf, want.elf, ulps));
        }
    }
}

// ---- self-test ---------------------------------------------------------------

TEST(korcumath_selftest, prints_pi) {
    // The last digit matters: the double nearest pi would print as 3.1415926535897931 at this
    // precision.
    EXPECT_EQ(captured_stdout(vedariv::test_korcumath1), "pi = 3.1415926535897936\n");
}

TEST(korcumath_selftest, is_run_by_the_selftest_runner) {
    // The executable's path is a string literal, joined at compile time with the test's name to
    // form the command.
    std::FILE* p = popen(RUVOVERA3_SELFTEST_EXE " test_korcumath1", "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    // pclose waits for the child and returns its status, so 0 means it ran and exited normally
    // with success.
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out, "pi = 3.1415926535897936\n");
}

}  // namespace
