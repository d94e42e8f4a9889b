// cucomp64: single-precision complex numbers, usable in host and device code.
//
// The formulas are fixed on purpose: products, the unscaled textbook quotient
// and the unscaled magnitude are evaluated exactly as written below, so their
// overflow and NaN behaviour (and, on the host, every rounding) is part of the
// contract. Nothing here reports errors; results are plain IEEE values.
#ifndef KORCU_COMP64_HPP
#define KORCU_COMP64_HPP

#define RUVOVERA3_CONSTANTS_ONLY
#include "ruvovera3.hpp"
#undef RUVOVERA3_CONSTANTS_ONLY

#include "korcumath.hpp"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <type_traits>

namespace vedariv::cmp {

class cucomp64 {
public:
    float x;  // real part
    float y;  // imaginary part

    KORCU_HD cucomp64() : x(0.0f), y(0.0f) {}
    // Explicit: mixed operations with real scalars have their own overloads,
    // and a silent conversion would make comparisons with scalars compile.
    KORCU_HD explicit cucomp64(const float& r) : x(r), y(0.0f) {}
    KORCU_HD cucomp64(const float& r, const float& i) : x(r), y(i) {}
    cucomp64(const cucomp64& b) = default;
    cucomp64& operator=(const cucomp64& b) = default;
    // Becomes (r, 0).
    KORCU_HD cucomp64& operator=(const float& r) {
        x = r;
        y = 0.0f;
        return *this;
    }

    // Index 0 is the real part; every other index (1, negative, beyond 1) is
    // the imaginary part. The modifiable form binds only an int variable.
    KORCU_HD float& operator[](int& i) { return (i == 0) ? x : y; }
    KORCU_HD const float& operator[](const int& i) const { return (i == 0) ? x : y; }

    KORCU_HD cucomp64 operator+(const cucomp64& b) const { return cucomp64(x + b.x, y + b.y); }
    KORCU_HD cucomp64 operator-(const cucomp64& b) const { return cucomp64(x - b.x, y - b.y); }
    KORCU_HD cucomp64 operator*(const cucomp64& b) const {
        return cucomp64(x * b.x - y * b.y, y * b.x + b.y * x);
    }
    // Textbook quotient, no scaling and no zero test: a divisor of magnitude
    // beyond about 1.84e19 makes d infinite (parts 0 or NaN), a zero divisor
    // gives NaN parts.
    KORCU_HD cucomp64 operator/(const cucomp64& b) const {
        const float d = b.x * b.x + b.y * b.y;
        return cucomp64((b.x * x + b.y * y) / d, (y * b.x - b.y * x) / d);
    }

    KORCU_HD cucomp64& operator+=(const cucomp64& b) {
        x = x + b.x;
        y = y + b.y;
        return *this;
    }
    KORCU_HD cucomp64& operator-=(const cucomp64& b) {
        x = x - b.x;
        y = y - b.y;
        return *this;
    }
    // Works from a copy of the old value, so z *= z squares z.
    KORCU_HD cucomp64& operator*=(const cucomp64& b) {
        const cucomp64 a(*this);
        const float bx = b.x;
        const float by = b.y;
        x = a.x * bx - a.y * by;
        y = a.y * bx + by * a.x;
        return *this;
    }
    KORCU_HD cucomp64& operator/=(const cucomp64& b) {
        const cucomp64 a(*this);
        const cucomp64 q = a / b;
        *this = q;
        return *this;
    }
    KORCU_HD cucomp64& operator+=(const float& s) {
        x = x + s;
        return *this;
    }
    KORCU_HD cucomp64& operator-=(const float& s) {
        x = x - s;
        return *this;
    }
    KORCU_HD cucomp64& operator*=(const float& s) {
        x = x * s;
        y = y * s;
        return *this;
    }
    KORCU_HD cucomp64& operator/=(const float& s) {
        x = x / s;
        y = y / s;
        return *this;
    }

    // Exact IEEE comparisons, lexicographic on (real, imaginary). -0 equals
    // +0; a NaN makes ==, <, >, <=, >= false where it is examined.
    KORCU_HD bool operator==(const cucomp64& b) const { return x == b.x && y == b.y; }
    KORCU_HD bool operator!=(const cucomp64& b) const { return !(*this == b); }
    KORCU_HD bool operator>(const cucomp64& b) const { return x > b.x || (x == b.x && y > b.y); }
    KORCU_HD bool operator<(const cucomp64& b) const { return x < b.x || (x == b.x && y < b.y); }
    KORCU_HD bool operator>=(const cucomp64& b) const { return *this == b || *this > b; }
    KORCU_HD bool operator<=(const cucomp64& b) const { return *this == b || *this < b; }

    KORCU_HD bool isnan() const { return x != x || y != y; }
    // A part beyond the largest finite float; NaN is not infinite.
    KORCU_HD bool isinf() const { return x > FLT_MAX || x < -FLT_MAX || y > FLT_MAX || y < -FLT_MAX; }
    // Exact tests of one part only: (NaN, 0) is real.
    KORCU_HD bool isreal() const { return y == 0.0f; }
    KORCU_HD bool isimag() const { return x == 0.0f; }
    KORCU_HD bool iszero() const { return x == 0.0f && y == 0.0f; }

    // sqrt(x*x + y*y) unscaled: +inf once a square overflows, 0 once both
    // underflow.
    KORCU_HD float mag() const { return ::sqrtf(x * x + y * y); }
    KORCU_HD float abs() const { return ::sqrtf(x * x + y * y); }
    // Angle from the positive real axis in [0, 2*pi]; 0 for a zero,
    // underflowing or NaN magnitude.
    // argf computes in single precision and returns a double; narrowed here.
    KORCU_HD float arg() const { return static_cast<float>(::vedariv::argf(y, x)); }
    KORCU_HD cucomp64 conj() const { return cucomp64(x, -y); }
};

// Buffers of values are copied between host and device as raw bytes.
static_assert(sizeof(cucomp64) == 2 * sizeof(float), "cucomp64 is exactly two floats");
static_assert(offsetof(cucomp64, x) == 0 && offsetof(cucomp64, y) == sizeof(float),
              "cucomp64 holds x then y, side by side");
static_assert(std::is_standard_layout<cucomp64>::value && std::is_trivially_copyable<cucomp64>::value,
              "cucomp64 copies as bytes");

// Mixed arithmetic with a real scalar s.
KORCU_HD inline cucomp64 operator+(const cucomp64& z, const float& s) { return cucomp64(z.x + s, z.y); }
KORCU_HD inline cucomp64 operator-(const cucomp64& z, const float& s) { return cucomp64(z.x - s, z.y); }
KORCU_HD inline cucomp64 operator*(const cucomp64& z, const float& s) { return cucomp64(z.x * s, z.y * s); }
KORCU_HD inline cucomp64 operator/(const cucomp64& z, const float& s) { return cucomp64(z.x / s, z.y / s); }
KORCU_HD inline cucomp64 operator+(const float& s, const cucomp64& z) { return cucomp64(s + z.x, z.y); }
KORCU_HD inline cucomp64 operator-(const float& s, const cucomp64& z) { return cucomp64(s - z.x, -z.y); }
KORCU_HD inline cucomp64 operator*(const float& s, const cucomp64& z) { return cucomp64(s * z.x, s * z.y); }
// Textbook quotient of (s, 0) by z, unscaled like the complex one.
KORCU_HD inline cucomp64 operator/(const float& s, const cucomp64& z) {
    const float d = z.x * z.x + z.y * z.y;
    return cucomp64(z.x * s / d, (-s) * z.y / d);
}

// Flips both signs: -(0, 0) is (-0, -0).
KORCU_HD inline cucomp64 operator-(const cucomp64& z) { return cucomp64(-z.x, -z.y); }

KORCU_HD inline float arg(const cucomp64& z) { return z.arg(); }
KORCU_HD inline float abs(const cucomp64& z) { return z.mag(); }
KORCU_HD inline float real(const cucomp64& z) { return z.x; }
KORCU_HD inline float imag(const cucomp64& z) { return z.y; }
KORCU_HD inline cucomp64 conj(const cucomp64& z) { return z.conj(); }

// ---- Elementary functions ---------------------------------------------------
//
// Built from the operations above, so they share their overflow behaviour:
// the quotients by (0, 2) and (2, 0) double the numerator before dividing by
// 4, and tan/tanh divide by an unscaled cos/cosh. The real functions are
// named from the global namespace: the complex overloads here would hide them.

// e^x (cos y, sin y); no special case for y = 0, so exp((89, 0)) is (inf, NaN).
KORCU_HD inline cucomp64 exp(const cucomp64& z) {
    const float e = ::expf(z.x);
    return cucomp64(e * ::cosf(z.y), e * ::sinf(z.y));
}

// (log |z|, arg z): the imaginary part lies in [0, 2*pi], so the cut runs
// along the positive real axis. log((0, 0)) is (-inf, 0). Unlike arg(), the
// angle is taken in double precision from the widened parts, then narrowed.
KORCU_HD inline cucomp64 log(const cucomp64& z) {
    const float m = ::sqrtf(z.x * z.x + z.y * z.y);
    const double a = ::vedariv::arg(static_cast<double>(z.y), static_cast<double>(z.x));
    return cucomp64(::logf(m), static_cast<float>(a));
}

// (e^(iz) - e^(-iz)) / 2i, evaluated in this order.
KORCU_HD inline cucomp64 sin(const cucomp64& z) {
    const cucomp64 I(0.0f, 1.0f);
    const cucomp64 D(0.0f, 2.0f);
    const cucomp64 u = (-I) * z;
    const cucomp64 e1 = exp(u);
    const cucomp64 v = I * z;
    const cucomp64 e2 = exp(v);
    const cucomp64 n = e2 - e1;
    return n / D;
}

// (e^(iz) + e^(-iz)) / 2.
KORCU_HD inline cucomp64 cos(const cucomp64& z) {
    const cucomp64 I(0.0f, 1.0f);
    const cucomp64 D(2.0f, 0.0f);
    const cucomp64 u = (-I) * z;
    const cucomp64 e1 = exp(u);
    const cucomp64 v = I * z;
    const cucomp64 e2 = exp(v);
    const cucomp64 n = e2 + e1;
    return n / D;
}

// sin z / cos z; NaN parts once |Im z| passes about 45.05.
KORCU_HD inline cucomp64 tan(const cucomp64& z) {
    const cucomp64 c = cos(z);
    const cucomp64 s = sin(z);
    return s / c;
}

// (e^z - e^(-z)) / 2.
KORCU_HD inline cucomp64 sinh(const cucomp64& z) {
    const cucomp64 D(2.0f, 0.0f);
    const cucomp64 m = -z;
    const cucomp64 e1 = exp(m);
    const cucomp64 e2 = exp(z);
    const cucomp64 n = e2 - e1;
    return n / D;
}

// (e^z + e^(-z)) / 2.
KORCU_HD inline cucomp64 cosh(const cucomp64& z) {
    const cucomp64 D(2.0f, 0.0f);
    const cucomp64 m = -z;
    const cucomp64 e1 = exp(m);
    const cucomp64 e2 = exp(z);
    const cucomp64 n = e2 + e1;
    return n / D;
}

// sinh z / cosh z; NaN parts once |Re z| passes about 45.05.
KORCU_HD inline cucomp64 tanh(const cucomp64& z) {
    const cucomp64 c = cosh(z);
    const cucomp64 s = sinh(z);
    return s / c;
}

// exp(log(a) * b) with log's [0, 2*pi] argument; (0, 0) for a base whose
// magnitude is zero, underflows or is NaN, whatever b is (0^0 included).
KORCU_HD inline cucomp64 pow(const cucomp64& a, const cucomp64& b) {
    if (a.mag() > 0.0f) return exp(log(a) * b);
    return cucomp64(0.0f, 0.0f);
}

// z / |z|, or (0, 0) when |z| is not positive; an overflowing |z| gives
// (0, 0) too, through the division by infinity.
KORCU_HD inline cucomp64 csgn(const cucomp64& z) {
    const float m = z.mag();
    if (m > 0.0f) return z / m;
    return cucomp64(0.0f, 0.0f);
}

// Prints the type's width and a few worked results (host only).
void test_cucomp64_1();

}  // namespace vedariv::cmp

#endif  // KORCU_COMP64_HPP
