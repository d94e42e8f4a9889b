// Scalar math callable from host and device code: absolute values, floored
// remainder and division, NaN-aware min/max, polar angle, azimuth/elevation.
#ifndef KORCUMATH_HPP
#define KORCUMATH_HPP

#include "korcu_constants.hpp"

#include <cmath>
#include <math.h>
#include <type_traits>

namespace vedariv {

static_assert(sizeof(int) == 4 && sizeof(long) == 8, "the integer overloads assume 32-bit int and 64-bit long");

// -a when a < 0, else a itself: -0.0 comes back as -0.0, a NaN unchanged.
KORCU_HD inline double dabs(const double& a) { return a < 0.0 ? -a : a; }

// -a when a < 0, else a itself: -0.0f comes back as -0.0f, a NaN unchanged.
//
// A template, so that it is the weaker candidate against a plain
// ::fabs(float) (the device math library declares one) when both are found.
template <typename T, typename std::enable_if<std::is_same<T, float>::value, int>::type = 0>
KORCU_HD inline T fabs(const T& a) {
    return a < 0.0f ? -a : a;
}

// The declaration above hides ::fabs from unqualified calls made inside this
// namespace; without these a double argument would be narrowed to float.
// They forward to the C library (sign bit cleared), as ::fabs would.
template <typename T, typename std::enable_if<std::is_same<T, double>::value, int>::type = 0>
KORCU_HD inline double fabs(const T& a) {
    return ::fabs(a);
}
template <typename T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
KORCU_HD inline double fabs(const T& a) {
    return ::fabs(static_cast<double>(a));
}
template <typename T, typename std::enable_if<std::is_same<T, long double>::value, int>::type = 0>
inline long double fabs(const T& a) {
    return std::fabs(a);
}

// Floored remainder: r = fmod(x, n), plus n when r < 0. In [0, n) for n > 0;
// a negative n is not folded (mod(-1, -3) = -4). A remainder of -0.0 stays
// -0.0; n = 0 gives NaN.
KORCU_HD inline double mod(const double& x, const double& n) {
    double r = ::fmod(x, n);
    if (r < 0.0) r = r + n;
    return r;
}
KORCU_HD inline float mod(const float& x, const float& n) {
    float r = ::fmodf(x, n);
    if (r < 0.0f) r = r + n;
    return r;
}

namespace detail {

// Signed value of a two's-complement bit pattern, with no implementation-
// defined conversion of an out-of-range unsigned value.
template <typename S, typename U>
KORCU_HD inline S twos_complement(const U& u) {
    constexpr U smax = static_cast<U>(~static_cast<U>(0)) >> 1;
    if (u <= smax) return static_cast<S>(u);
    return static_cast<S>(-static_cast<S>(~u) - 1);
}

template <typename S>
KORCU_HD inline S int_mod(const S& x, const S& n) {
    using U = typename std::make_unsigned<S>::type;
    // x % -1 is 0 for every x, and computing it traps for the most negative x.
    if (n == 0 || n == -1) return 0;
    const S r = x % n;
    if (r < 0) {
        // For a large negative n, r + n leaves the type: wrap, don't overflow.
        return twos_complement<S>(static_cast<U>(static_cast<U>(r) + static_cast<U>(n)));
    }
    return r;
}

template <typename S>
KORCU_HD inline S int_truediv(const S& a, const S& b) {
    using U = typename std::make_unsigned<S>::type;
    if (b == 0) return 0;
    // a / -1 is -a; for the most negative a it wraps back to a.
    if (b == -1) return twos_complement<S>(static_cast<U>(static_cast<U>(0) - static_cast<U>(a)));
    // Truncating quotient, one less when it was rounded up (an inexact
    // quotient of operands of different sign). Never forms |a|, which does
    // not exist for the most negative a.
    S q = a / b;
    const S r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) q = q - 1;
    return q;
}

}  // namespace detail

// Floored remainder for integers: r = x % n, plus n when r < 0 (mod(1, -3) = 1,
// mod(-1, -3) = -4). n = 0 and n = -1 give 0; when r + n leaves the type the
// result wraps (two's complement).
KORCU_HD inline int mod(const int& x, const int& n) { return detail::int_mod<int>(x, n); }
KORCU_HD inline long mod(const long& x, const long& n) { return detail::int_mod<long>(x, n); }

// Integer division rounding toward negative infinity. b = 0 gives 0; the most
// negative value divided by -1 wraps to itself.
KORCU_HD inline int truediv(const int& a, const int& b) { return detail::int_truediv<int>(a, b); }
KORCU_HD inline long truediv(const long& a, const long& b) { return detail::int_truediv<long>(a, b); }

// The smaller of a and b, passing over a NaN operand (two NaNs give NaN).
// On a tie the first argument: min(+0, -0) = +0.
template <typename T>
KORCU_HD inline T min(const T& a, const T& b) {
    if (a != a) return b;
    if (b != b) return a;
    return a > b ? b : a;
}

// The larger of a and b, passing over a NaN operand (two NaNs give NaN).
// On a tie the second argument: max(+0, -0) = -0.
template <typename T>
KORCU_HD inline T max(const T& a, const T& b) {
    if (a != a) return b;
    if (b != b) return a;
    return a > b ? a : b;
}

// Polar angle of the point with ordinate a and abscissa b (atan2(a, b)),
// brought into [0, 2 pi]; 2 pi is twice the library's pi, 6.283185307179587.
// 0 when a*a + b*b is not positive (origin, underflow, NaN); -0 for a = -0,
// b > 0; a tiny negative angle rounds to exactly 2 pi.
KORCU_HD inline double arg(const double& a, const double& b) {
    const double m = ::sqrt(a * a + b * b);
    if (!(m > 0.0)) return 0.0;
    const double t = ::atan2(a, b);
    if (t < 0.0) return t + 2.0 * pi;
    return t;
}

// arg in single precision (atan2f), widened to double before 2 pi is added:
// the result is a double.
KORCU_HD inline double argf(const float& a, const float& b) {
    const float m = ::sqrtf(a * a + b * b);
    if (!(m > 0.0f)) return 0.0;
    const double t = static_cast<double>(::atan2f(a, b));
    if (t < 0.0) return t + 2.0 * pi;
    return t;
}

// Azimuth (arg(x, y): from +y toward +x, in [0, 2 pi]) and elevation
// (atan(z / rho), rho the length in the x-y plane) of the direction (x, y, z).
// The zero vector or a NaN gives 0 and 0; on the z axis the azimuth is 0 and
// the elevation +-pi/2 (1.5707963267948968). A null output is not written.
KORCU_HD void get_azel(const double& x, const double& y, const double& z, double* azimuth, double* elevation);
// As above; both outputs are always written.
KORCU_HD void get_azel(const double& x, const double& y, const double& z, double& azimuth, double& elevation);
// get_azel in single precision (argf narrowed to float, atanf, +-1.5707964).
KORCU_HD void get_azelf(const float& x, const float& y, const float& z, float& azimuth, float& elevation);

// Prints "pi = 3.1415926535897936", the library's pi.
void test_korcumath1();

}  // namespace vedariv

#endif  // KORCUMATH_HPP
