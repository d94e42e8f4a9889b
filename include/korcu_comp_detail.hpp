// The one implementation behind cucomp128 and cucomp64: a complex value over
// its real type T, with the precision's real functions taken from Traits.
//
// The formulas are fixed on purpose: products, the unscaled textbook quotient
// and the unscaled magnitude are evaluated exactly as written below, so their
// overflow and NaN behaviour (and, on the host, every rounding) is part of the
// contract. Nothing here reports errors; results are plain IEEE values.
//
// Traits supplies, for arguments of type T: sqrt, exp, cos, sin, log (the C
// library's functions of that precision), arg(y, x) (the angle that arg()
// returns) and max_finite (the largest finite T).
//
// The free functions are templates over basic_comp, every real scalar operand
// in a non-deduced context so that a scalar of any arithmetic type converts
// to T (z + 1, 2 * z); each type's header also declares them as plain
// overloads in vedariv::cmp (KORCU_COMP_FREE_FUNCTIONS). No function mixes
// the two precisions.
#ifndef KORCU_COMP_DETAIL_HPP
#define KORCU_COMP_DETAIL_HPP

#include "korcu_constants.hpp"

#include "korcumath.hpp"

#include <cmath>

namespace vedariv::cmp::detail {

template <typename T, typename Traits>
class basic_comp {
public:
    using value_type = T;

    T x;  // real part
    T y;  // imaginary part

    KORCU_HD basic_comp() : x(T(0)), y(T(0)) {}
    // Explicit: mixed operations with real scalars have their own overloads,
    // and a silent conversion would make comparisons with scalars compile.
    KORCU_HD explicit basic_comp(const T& r) : x(r), y(T(0)) {}
    KORCU_HD basic_comp(const T& r, const T& i) : x(r), y(i) {}
    basic_comp(const basic_comp& b) = default;
    basic_comp& operator=(const basic_comp& b) = default;
    // Becomes (r, 0).
    KORCU_HD basic_comp& operator=(const T& r) {
        x = r;
        y = T(0);
        return *this;
    }

    // Index 0 is the real part; every other index (1, negative, beyond 1) is
    // the imaginary part. The modifiable form binds only an int variable.
    KORCU_HD T& operator[](int& i) { return (i == 0) ? x : y; }
    KORCU_HD const T& operator[](const int& i) const { return (i == 0) ? x : y; }

    KORCU_HD basic_comp operator+(const basic_comp& b) const { return basic_comp(x + b.x, y + b.y); }
    KORCU_HD basic_comp operator-(const basic_comp& b) const { return basic_comp(x - b.x, y - b.y); }
    KORCU_HD basic_comp operator*(const basic_comp& b) const {
        return basic_comp(x * b.x - y * b.y, y * b.x + b.y * x);
    }
    // Textbook quotient, no scaling and no zero test: a divisor of magnitude
    // beyond about 1.34e154 (single precision 1.84e19) makes d infinite
    // (parts 0 or NaN), a zero divisor gives NaN parts.
    KORCU_HD basic_comp operator/(const basic_comp& b) const {
        const T d = b.x * b.x + b.y * b.y;
        return basic_comp((b.x * x + b.y * y) / d, (y * b.x - b.y * x) / d);
    }

    KORCU_HD basic_comp& operator+=(const basic_comp& b) {
        x = x + b.x;
        y = y + b.y;
        return *this;
    }
    KORCU_HD basic_comp& operator-=(const basic_comp& b) {
        x = x - b.x;
        y = y - b.y;
        return *this;
    }
    // Works from a copy of the old value, so z *= z squares z.
    KORCU_HD basic_comp& operator*=(const basic_comp& b) {
        const basic_comp a(*this);
        const T bx = b.x;
        const T by = b.y;
        x = a.x * bx - a.y * by;
        y = a.y * bx + by * a.x;
        return *this;
    }
    KORCU_HD basic_comp& operator/=(const basic_comp& b) {
        const basic_comp a(*this);
        const basic_comp q = a / b;
        *this = q;
        return *this;
    }
    KORCU_HD basic_comp& operator+=(const T& s) {
        x = x + s;
        return *this;
    }
    KORCU_HD basic_comp& operator-=(const T& s) {
        x = x - s;
        return *this;
    }
    KORCU_HD basic_comp& operator*=(const T& s) {
        x = x * s;
        y = y * s;
        return *this;
    }
    KORCU_HD basic_comp& operator/=(const T& s) {
        x = x / s;
        y = y / s;
        return *this;
    }

    // Exact IEEE comparisons, lexicographic on (real, imaginary). -0 equals
    // +0; a NaN makes ==, <, >, <=, >= false where it is examined.
    KORCU_HD bool operator==(const basic_comp& b) const { return x == b.x && y == b.y; }
    KORCU_HD bool operator!=(const basic_comp& b) const { return !(*this == b); }
    KORCU_HD bool operator>(const basic_comp& b) const { return x > b.x || (x == b.x && y > b.y); }
    KORCU_HD bool operator<(const basic_comp& b) const { return x < b.x || (x == b.x && y < b.y); }
    KORCU_HD bool operator>=(const basic_comp& b) const { return *this == b || *this > b; }
    KORCU_HD bool operator<=(const basic_comp& b) const { return *this == b || *this < b; }

    KORCU_HD bool isnan() const { return x != x || y != y; }
    // A part beyond the largest finite value; NaN is not infinite.
    KORCU_HD bool isinf() const {
        return x > Traits::max_finite || x < -Traits::max_finite || y > Traits::max_finite ||
               y < -Traits::max_finite;
    }
    // Exact tests of one part only: (NaN, 0) is real.
    KORCU_HD bool isreal() const { return y == T(0); }
    KORCU_HD bool isimag() const { return x == T(0); }
    KORCU_HD bool iszero() const { return x == T(0) && y == T(0); }

    // sqrt(x*x + y*y) unscaled: +inf once a square overflows, 0 once both
    // underflow.
    KORCU_HD T mag() const { return Traits::sqrt(x * x + y * y); }
    KORCU_HD T abs() const { return Traits::sqrt(x * x + y * y); }
    // Angle from the positive real axis in [0, 2*pi]; 0 for a zero,
    // underflowing or NaN magnitude.
    KORCU_HD T arg() const { return Traits::arg(y, x); }
    KORCU_HD basic_comp conj() const { return basic_comp(x, -y); }
};

// Mixed arithmetic with a real scalar s.
template <typename T, typename Tr>
KORCU_HD inline basic_comp<T, Tr> operator+(const basic_comp<T, Tr>& z,
                                            const typename basic_comp<T, Tr>::value_type& s) {
    return basic_comp<T, Tr>(z.x + s, z.y);
}
template <typename T, typename Tr>
KORCU_HD inline basic_comp<T, Tr> operator-(const basic_comp<T, Tr>& z,
                                            const typename basic_comp<T, Tr>::value_type& s) {
    return basic_comp<T, Tr>(z.x - s, z.y);
}
template <typename T, typename Tr>
KORCU_HD inline basic_comp<T, Tr> operator*(const basic_comp<T, Tr>& z,
                                            const typename basic_comp<T, Tr>::value_type& s) {
    return basic_comp<T, Tr>(z.x * s, z.y * s);
}
template <typename T, typename Tr>
KORCU_HD inline basic_comp<T, Tr> operator/(const basic_comp<T, Tr>& z,
                                            const typename basic_comp<T, Tr>::value_type& s) {
    return basic_comp<T, Tr>(z.x / s, z.y / s);
}
template <typename T, typename Tr>
KORCU_HD inline basic_comp<T, Tr> operator+(const typename basic_comp<T, Tr>::value_type& s,
                                            const basic_comp<T, Tr>& z) {
    return basic_comp<T, Tr>(s + z.x, z.y);
}
template <typename T, typename Tr>
KORCU_HD inline basic_comp<T, Tr> operator-(const typename basic_comp<T, Tr>::value_type& s,
                                            const basic_comp<T, Tr>& z) {
    return basic_comp<T, Tr>(s - z.x, -z.y);
}
template <typename T, typename Tr>
KORCU_HD inline basic_comp<T, Tr> operator*(const typename basic_comp<T, Tr>::value_type& s,
                                            const basic_comp<T, Tr>& z) {
    return basic_comp<T, Tr>(s * z.x, s * z.y);
}
// Textbook quotient of (s, 0) by z, unscaled like the complex one.
template <typename T, typename Tr>
KORCU_HD inline basic_comp<T, Tr> operator/(const typename basic_comp<T, Tr>::value_type& s,
                                            const basic_comp<T, Tr>& z) {
    const T d = z.x * z.x + z.y * z.y;
    return basic_comp<T, Tr>(z.x * s / d, (-s) * z.y / d);
}

// Flips both signs: -(0, 0) is (-0, -0).
template <typename T, typename Tr>
KORCU_HD inline basic_comp<T, Tr> operator-(const basic_comp<T, Tr>& z) {
    return basic_comp<T, Tr>(-z.x, -z.y);
}

template <typename T, typename Tr>
KORCU_HD inline T arg(const basic_comp<T, Tr>& z) {
    return z.arg();
}
template <typename T, typename Tr>
KORCU_HD inline T abs(const basic_comp<T, Tr>& z) {
    return z.mag();
}
template <typename T, typename Tr>
KORCU_HD inline T real(const basic_comp<T, Tr>& z) {
    return z.x;
}
template <typename T, typename Tr>
KORCU_HD inline T imag(const basic_comp<T, Tr>& z) {
    return z.y;
}
template <typename T, typename Tr>
KORCU_HD inline basic_comp<T, Tr> conj(const basic_comp<T, Tr>& z) {
    return z.conj();
}

// ---- Elementary functions ---------------------------------------------------
//
// Built from the operations above, so they share their overflow behaviour:
// the quotients by (0, 2) and (2, 0) double the numerator before dividing by
// 4, and tan/tanh divide by an unscaled cos/cosh. The thresholds quoted are
// those of double precision, then single precision.

// e^x (cos y, sin y); no special case for y = 0, so exp((710, 0)) (single
// precision exp((89, 0))) is (inf, NaN).
template <typename T, typename Tr>
KORCU_HD inline basic_comp<T, Tr> exp(const basic_comp<T, Tr>& z) {
    const T e = Tr::exp(z.x);
    return basic_comp<T, Tr>(e * Tr::cos(z.y), e * Tr::sin(z.y));
}

// (log |z|, arg z): the imaginary part lies in [0, 2*pi], so the cut runs
// along the positive real axis. log((0, 0)) is (-inf, 0). The angle is the
// double-precision arg of the parts widened to double, then narrowed: in
// single precision this is not arg(), which works in float.
template <typename T, typename Tr>
KORCU_HD inline basic_comp<T, Tr> log(const basic_comp<T, Tr>& z) {
    const T m = Tr::sqrt(z.x * z.x + z.y * z.y);
    const double a = ::vedariv::arg(static_cast<double>(z.y), static_cast<double>(z.x));
    return basic_comp<T, Tr>(Tr::log(m), static_cast<T>(a));
}

// (e^(iz) - e^(-iz)) / 2i, evaluated in this order.
template <typename T, typename Tr>
KORCU_HD inline basic_comp<T, Tr> sin(const basic_comp<T, Tr>& z) {
    using C = basic_comp<T, Tr>;
    const C I(T(0), T(1));
    const C D(T(0), T(2));
    const C u = (-I) * z;
    const C e1 = exp(u);
    const C v = I * z;
    const C e2 = exp(v);
    const C n = e2 - e1;
    return n / D;
}

// (e^(iz) + e^(-iz)) / 2.
template <typename T, typename Tr>
KORCU_HD inline basic_comp<T, Tr> cos(const basic_comp<T, Tr>& z) {
    using C = basic_comp<T, Tr>;
    const C I(T(0), T(1));
    const C D(T(2), T(0));
    const C u = (-I) * z;
    const C e1 = exp(u);
    const C v = I * z;
    const C e2 = exp(v);
    const C n = e2 + e1;
    return n / D;
}

// sin z / cos z; NaN parts once |Im z| passes about 355.58 (45.05).
template <typename T, typename Tr>
KORCU_HD inline basic_comp<T, Tr> tan(const basic_comp<T, Tr>& z) {
    const basic_comp<T, Tr> c = cos(z);
    const basic_comp<T, Tr> s = sin(z);
    return s / c;
}

// (e^z - e^(-z)) / 2.
template <typename T, typename Tr>
KORCU_HD inline basic_comp<T, Tr> sinh(const basic_comp<T, Tr>& z) {
    using C = basic_comp<T, Tr>;
    const C D(T(2), T(0));
    const C m = -z;
    const C e1 = exp(m);
    const C e2 = exp(z);
    const C n = e2 - e1;
    return n / D;
}

// (e^z + e^(-z)) / 2.
template <typename T, typename Tr>
KORCU_HD inline basic_comp<T, Tr> cosh(const basic_comp<T, Tr>& z) {
    using C = basic_comp<T, Tr>;
    const C D(T(2), T(0));
    const C m = -z;
    const C e1 = exp(m);
    const C e2 = exp(z);
    const C n = e2 + e1;
    return n / D;
}

// sinh z / cosh z; NaN parts once |Re z| passes about 355.58 (45.05).
template <typename T, typename Tr>
KORCU_HD inline basic_comp<T, Tr> tanh(const basic_comp<T, Tr>& z) {
    const basic_comp<T, Tr> c = cosh(z);
    const basic_comp<T, Tr> s = sinh(z);
    return s / c;
}

// exp(log(a) * b) with log's [0, 2*pi] argument; (0, 0) for a base whose
// magnitude is zero, underflows or is NaN, whatever b is (0^0 included).
template <typename T, typename Tr>
KORCU_HD inline basic_comp<T, Tr> pow(const basic_comp<T, Tr>& a, const basic_comp<T, Tr>& b) {
    if (a.mag() > T(0)) return exp(log(a) * b);
    return basic_comp<T, Tr>(T(0), T(0));
}

// z / |z|, or (0, 0) when |z| is not positive; an overflowing |z| gives
// (0, 0) too, through the division by infinity.
template <typename T, typename Tr>
KORCU_HD inline basic_comp<T, Tr> csgn(const basic_comp<T, Tr>& z) {
    const T m = z.mag();
    if (m > T(0)) return z / m;
    return basic_comp<T, Tr>(T(0), T(0));
}

}  // namespace vedariv::cmp::detail

// Declares the free functions of one complex type C in vedariv::cmp as plain
// overloads that forward to the templates above. A plain function converts
// its arguments (a braced pair, a type that converts to C), where template
// argument deduction would refuse them; calls found by argument-dependent
// lookup reach the templates themselves, with the same results. Expanded
// inside namespace vedariv::cmp.
#define KORCU_COMP_FREE_FUNCTIONS(C)                                                                       \
    KORCU_HD inline C operator+(const C& z, const C::value_type& s) { return detail::operator+(z, s); }    \
    KORCU_HD inline C operator-(const C& z, const C::value_type& s) { return detail::operator-(z, s); }    \
    KORCU_HD inline C operator*(const C& z, const C::value_type& s) { return detail::operator*(z, s); }    \
    KORCU_HD inline C operator/(const C& z, const C::value_type& s) { return detail::operator/(z, s); }    \
    KORCU_HD inline C operator+(const C::value_type& s, const C& z) { return detail::operator+(s, z); }    \
    KORCU_HD inline C operator-(const C::value_type& s, const C& z) { return detail::operator-(s, z); }    \
    KORCU_HD inline C operator*(const C::value_type& s, const C& z) { return detail::operator*(s, z); }    \
    KORCU_HD inline C operator/(const C::value_type& s, const C& z) { return detail::operator/(s, z); }    \
    KORCU_HD inline C operator-(const C& z) { return detail::operator-(z); }                               \
    KORCU_HD inline C::value_type arg(const C& z) { return detail::arg(z); }                               \
    KORCU_HD inline C::value_type abs(const C& z) { return detail::abs(z); }                               \
    KORCU_HD inline C::value_type real(const C& z) { return detail::real(z); }                             \
    KORCU_HD inline C::value_type imag(const C& z) { return detail::imag(z); }                             \
    KORCU_HD inline C conj(const C& z) { return detail::conj(z); }                                         \
    KORCU_HD inline C exp(const C& z) { return detail::exp(z); }                                           \
    KORCU_HD inline C log(const C& z) { return detail::log(z); }                                           \
    KORCU_HD inline C sin(const C& z) { return detail::sin(z); }                                           \
    KORCU_HD inline C cos(const C& z) { return detail::cos(z); }                                           \
    KORCU_HD inline C tan(const C& z) { return detail::tan(z); }                                           \
    KORCU_HD inline C sinh(const C& z) { return detail::sinh(z); }                                         \
    KORCU_HD inline C cosh(const C& z) { return detail::cosh(z); }                                         \
    KORCU_HD inline C tanh(const C& z) { return detail::tanh(z); }                                         \
    KORCU_HD inline C pow(const C& a, const C& b) { return detail::pow(a, b); }                            \
    KORCU_HD inline C csgn(const C& z) { return detail::csgn(z); }

#endif  // KORCU_COMP_DETAIL_HPP
