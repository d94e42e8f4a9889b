// cucomp128: double-precision complex numbers, usable in host and device code.
//
// The formulas are fixed on purpose: products, the unscaled textbook quotient
// and the unscaled magnitude are evaluated exactly as written below, so their
// overflow and NaN behaviour (and, on the host, every rounding) is part of the
// contract. Nothing here reports errors; results are plain IEEE values.
#ifndef KORCU_COMP128_HPP
#define KORCU_COMP128_HPP

#define RUVOVERA3_CONSTANTS_ONLY
#include "ruvovera3.hpp"
#undef RUVOVERA3_CONSTANTS_ONLY

#include "korcumath.hpp"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <type_traits>

namespace vedariv::cmp {

class cucomp128 {
public:
    double x;  // real part
    double y;  // imaginary part

    KORCU_HD cucomp128() : x(0.0), y(0.0) {}
    // Explicit: mixed operations with real scalars have their own overloads,
    // and a silent conversion would make comparisons with scalars compile.
    KORCU_HD explicit cucomp128(const double& r) : x(r), y(0.0) {}
    KORCU_HD cucomp128(const double& r, const double& i) : x(r), y(i) {}
    cucomp128(const cucomp128& b) = default;
    cucomp128& operator=(const cucomp128& b) = default;
    // Becomes (r, 0).
    KORCU_HD cucomp128& operator=(const double& r) {
        x = r;
        y = 0.0;
        return *this;
    }

    // Index 0 is the real part; every other index (1, negative, beyond 1) is
    // the imaginary part. The modifiable form binds only an int variable.
    KORCU_HD double& operator[](int& i) { return (i == 0) ? x : y; }
    KORCU_HD const double& operator[](const int& i) const { return (i == 0) ? x : y; }

    KORCU_HD cucomp128 operator+(const cucomp128& b) const { return cucomp128(x + b.x, y + b.y); }
    KORCU_HD cucomp128 operator-(const cucomp128& b) const { return cucomp128(x - b.x, y - b.y); }
    KORCU_HD cucomp128 operator*(const cucomp128& b) const {
        return cucomp128(x * b.x - y * b.y, y * b.x + b.y * x);
    }
    // Textbook quotient, no scaling and no zero test: a divisor of magnitude
    // beyond about 1.34e154 makes d infinite (parts 0 or NaN), a zero divisor
    // gives NaN parts.
    KORCU_HD cucomp128 operator/(const cucomp128& b) const {
        const double d = b.x * b.x + b.y * b.y;
        return cucomp128((b.x * x + b.y * y) / d, (y * b.x - b.y * x) / d);
    }

    KORCU_HD cucomp128& operator+=(const cucomp128& b) {
        x = x + b.x;
        y = y + b.y;
        return *this;
    }
    KORCU_HD cucomp128& operator-=(const cucomp128& b) {
        x = x - b.x;
        y = y - b.y;
        return *this;
    }
    // Works from a copy of the old value, so z *= z squares z.
    KORCU_HD cucomp128& operator*=(const cucomp128& b) {
        const cucomp128 a(*this);
        const double bx = b.x;
        const double by = b.y;
        x = a.x * bx - a.y * by;
        y = a.y * bx + by * a.x;
        return *this;
    }
    KORCU_HD cucomp128& operator/=(const cucomp128& b) {
        const cucomp128 a(*this);
        const cucomp128 q = a / b;
        *this = q;
        return *this;
    }
    KORCU_HD cucomp128& operator+=(const double& s) {
        x = x + s;
        return *this;
    }
    KORCU_HD cucomp128& operator-=(const double& s) {
        x = x - s;
        return *this;
    }
    KORCU_HD cucomp128& operator*=(const double& s) {
        x = x * s;
        y = y * s;
        return *this;
    }
    KORCU_HD cucomp128& operator/=(const double& s) {
        x = x / s;
        y = y / s;
        return *this;
    }

    // Exact IEEE comparisons, lexicographic on (real, imaginary). -0 equals
    // +0; a NaN makes ==, <, >, <=, >= false where it is examined.
    KORCU_HD bool operator==(const cucomp128& b) const { return x == b.x && y == b.y; }
    KORCU_HD bool operator!=(const cucomp128& b) const { return !(*this == b); }
    KORCU_HD bool operator>(const cucomp128& b) const { return x > b.x || (x == b.x && y > b.y); }
    KORCU_HD bool operator<(const cucomp128& b) const { return x < b.x || (x == b.x && y < b.y); }
    KORCU_HD bool operator>=(const cucomp128& b) const { return *this == b || *this > b; }
    KORCU_HD bool operator<=(const cucomp128& b) const { return *this == b || *this < b; }

    KORCU_HD bool isnan() const { return x != x || y != y; }
    // A part beyond the largest finite double; NaN is not infinite.
    KORCU_HD bool isinf() const { return x > DBL_MAX || x < -DBL_MAX || y > DBL_MAX || y < -DBL_MAX; }
    // Exact tests of one part only: (NaN, 0) is real.
    KORCU_HD bool isreal() const { return y == 0.0; }
    KORCU_HD bool isimag() const { return x == 0.0; }
    KORCU_HD bool iszero() const { return x == 0.0 && y == 0.0; }

    // sqrt(x*x + y*y) unscaled: +inf once a square overflows, 0 once both
    // underflow.
    KORCU_HD double mag() const { return ::sqrt(x * x + y * y); }
    KORCU_HD double abs() const { return ::sqrt(x * x + y * y); }
    // Angle from the positive real axis in [0, 2*pi]; 0 for a zero,
    // underflowing or NaN magnitude.
    KORCU_HD double arg() const { return ::vedariv::arg(y, x); }
    KORCU_HD cucomp128 conj() const { return cucomp128(x, -y); }
};

// Buffers of values are copied between host and device as raw bytes.
static_assert(sizeof(cucomp128) == 2 * sizeof(double), "cucomp128 is exactly two doubles");
static_assert(offsetof(cucomp128, x) == 0 && offsetof(cucomp128, y) == sizeof(double),
              "cucomp128 holds x then y, side by side");
static_assert(std::is_standard_layout<cucomp128>::value && std::is_trivially_copyable<cucomp128>::value,
              "cucomp128 copies as bytes");

// Mixed arithmetic with a real scalar s.
KORCU_HD inline cucomp128 operator+(const cucomp128& z, const double& s) { return cucomp128(z.x + s, z.y); }
KORCU_HD inline cucomp128 operator-(const cucomp128& z, const double& s) { return cucomp128(z.x - s, z.y); }
KORCU_HD inline cucomp128 operator*(const cucomp128& z, const double& s) { return cucomp128(z.x * s, z.y * s); }
KORCU_HD inline cucomp128 operator/(const cucomp128& z, const double& s) { return cucomp128(z.x / s, z.y / s); }
KORCU_HD inline cucomp128 operator+(const double& s, const cucomp128& z) { return cucomp128(s + z.x, z.y); }
KORCU_HD inline cucomp128 operator-(const double& s, const cucomp128& z) { return cucomp128(s - z.x, -z.y); }
KORCU_HD inline cucomp128 operator*(const double& s, const cucomp128& z) { return cucomp128(s * z.x, s * z.y); }
// Textbook quotient of (s, 0) by z, unscaled like the complex one.
KORCU_HD inline cucomp128 operator/(const double& s, const cucomp128& z) {
    const double d = z.x * z.x + z.y * z.y;
    return cucomp128(z.x * s / d, (-s) * z.y / d);
}

// Flips both signs: -(0, 0) is (-0, -0).
KORCU_HD inline cucomp128 operator-(const cucomp128& z) { return cucomp128(-z.x, -z.y); }

KORCU_HD inline double arg(const cucomp128& z) { return z.arg(); }
KORCU_HD inline double abs(const cucomp128& z) { return z.mag(); }
KORCU_HD inline double real(const cucomp128& z) { return z.x; }
KORCU_HD inline double imag(const cucomp128& z) { return z.y; }
KORCU_HD inline cucomp128 conj(const cucomp128& z) { return z.conj(); }

// ---- Elementary functions ---------------------------------------------------
//
// Built from the operations above, so they share their overflow behaviour:
// the quotients by (0, 2) and (2, 0) double the numerator before dividing by
// 4, and tan/tanh divide by an unscaled cos/cosh. The real functions are
// named from the global namespace: the complex overloads here would hide them.

// e^x (cos y, sin y); no special case for y = 0, so exp((710, 0)) is (inf, NaN).
KORCU_HD inline cucomp128 exp(const cucomp128& z) {
    const double e = ::exp(z.x);
    return cucomp128(e * ::cos(z.y), e * ::sin(z.y));
}

// (log |z|, arg z): the imaginary part lies in [0, 2*pi], so the cut runs
// along the positive real axis. log((0, 0)) is (-inf, 0).
KORCU_HD inline cucomp128 log(const cucomp128& z) {
    const double m = ::sqrt(z.x * z.x + z.y * z.y);
    return cucomp128(::log(m), ::vedariv::arg(z.y, z.x));
}

// (e^(iz) - e^(-iz)) / 2i, evaluated in this order.
KORCU_HD inline cucomp128 sin(const cucomp128& z) {
    const cucomp128 I(0.0, 1.0);
    const cucomp128 D(0.0, 2.0);
    const cucomp128 u = (-I) * z;
    const cucomp128 e1 = exp(u);
    const cucomp128 v = I * z;
    const cucomp128 e2 = exp(v);
    const cucomp128 n = e2 - e1;
    return n / D;
}

// (e^(iz) + e^(-iz)) / 2.
KORCU_HD inline cucomp128 cos(const cucomp128& z) {
    const cucomp128 I(0.0, 1.0);
    const cucomp128 D(2.0, 0.0);
    const cucomp128 u = (-I) * z;
    const cucomp128 e1 = exp(u);
    const cucomp128 v = I * z;
    const cucomp128 e2 = exp(v);
    const cucomp128 n = e2 + e1;
    return n / D;
}

// sin z / cos z; NaN parts once |Im z| passes about 355.58.
KORCU_HD inline cucomp128 tan(const cucomp128& z) {
    const cucomp128 c = cos(z);
    const cucomp128 s = sin(z);
    return s / c;
}

// (e^z - e^(-z)) / 2.
KORCU_HD inline cucomp128 sinh(const cucomp128& z) {
    const cucomp128 D(2.0, 0.0);
    const cucomp128 m = -z;
    const cucomp128 e1 = exp(m);
    const cucomp128 e2 = exp(z);
    const cucomp128 n = e2 - e1;
    return n / D;
}

// (e^z + e^(-z)) / 2.
KORCU_HD inline cucomp128 cosh(const cucomp128& z) {
    const cucomp128 D(2.0, 0.0);
    const cucomp128 m = -z;
    const cucomp128 e1 = exp(m);
    const cucomp128 e2 = exp(z);
    const cucomp128 n = e2 + e1;
    return n / D;
}

// sinh z / cosh z; NaN parts once |Re z| passes about 355.58.
KORCU_HD inline cucomp128 tanh(const cucomp128& z) {
    const cucomp128 c = cosh(z);
    const cucomp128 s = sinh(z);
    return s / c;
}

// exp(log(a) * b) with log's [0, 2*pi] argument; (0, 0) for a base whose
// magnitude is zero, underflows or is NaN, whatever b is (0^0 included).
KORCU_HD inline cucomp128 pow(const cucomp128& a, const cucomp128& b) {
    if (a.mag() > 0.0) return exp(log(a) * b);
    return cucomp128(0.0, 0.0);
}

// z / |z|, or (0, 0) when |z| is not positive; an overflowing |z| gives
// (0, 0) too, through the division by infinity.
KORCU_HD inline cucomp128 csgn(const cucomp128& z) {
    const double m = z.mag();
    if (m > 0.0) return z / m;
    return cucomp128(0.0, 0.0);
}

// Prints the type's width and a few worked results (host only).
void test_cucomp128_1();

}  // namespace vedariv::cmp

#endif  // KORCU_COMP128_HPP
