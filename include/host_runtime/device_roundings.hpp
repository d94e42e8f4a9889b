// CUDA's arithmetic in a named rounding direction (the _rz, _ru and _rd
// forms beside device_math.hpp's _rn ones) and its rounding conversions,
// for kernels run on host threads. Each result is the exact result rounded
// once in the named direction, as IEEE 754 and CUDA define it, with
// subnormals kept (no flush to zero).
//
// The host's floating-point environment is never changed: GCC does not
// honour FENV_ACCESS and may fold or move arithmetic across fesetround.
// Each function takes the round-to-nearest result, finds on which side of
// it the exact result lies (an error-free transformation: the two-sum, the
// fused multiply-add's remainder, or an exact wider format), and steps one
// unit in the last place when the direction asks for it.
//
// Included by device_math.hpp (so by cuda_runtime.h).
#ifndef KORCU_HOST_DEVICE_ROUNDINGS_HPP
#define KORCU_HOST_DEVICE_ROUNDINGS_HPP

#include "host_runtime/device_functions.hpp"  // bits_as, bits_of

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace vedariv::host_runtime::detail::rounding {

enum class mode { nearest, zero, up, down };

// Exact for the products and remainders of two doubles, and wide enough in
// exponent that none of them underflows.
#if defined(__SIZEOF_FLOAT128__)
using wide = __float128;
#else
using wide = long double;
static_assert(LDBL_MANT_DIG >= 113, "the directed roundings need a 113-bit floating-point type");
#endif

// The next value towards +infinity (nextafter without the library call).
template <typename F>
inline F step_up(F x) {
    if (x != x || x == std::numeric_limits<F>::infinity()) return x;
    if (x == 0) return std::numeric_limits<F>::denorm_min();
    const bits_of<F> b = bits_as<bits_of<F>>(x);
    return bits_as<F>(bits_of<F>(x > 0 ? b + 1 : b - 1));
}
template <typename F>
inline F step_down(F x) {
    return -step_up(-x);
}

// -1, 0 or +1; 0 for NaN.
template <typename F>
inline int sign_of(F x) {
    return (x > 0) - (x < 0);
}

// The rounding of an exact result in direction m, from its round-to-nearest
// value d in the same format and the side it lies on (+1: above d, -1:
// below, 0: it is d).
template <typename F>
inline F directed(F d, int side, mode m) {
    if (side == 0 || m == mode::nearest) return d;
    switch (m) {
    case mode::up:
        return side > 0 ? step_up(d) : d;
    case mode::down:
        return side < 0 ? step_down(d) : d;
    default: {
        // Towards zero: d rounds to nearest, so its sign is the exact
        // result's unless d is a zero, whose side then says it.
        const bool positive = d > 0 || (d == 0 && side > 0);
        if (positive) return side < 0 ? step_down(d) : d;
        return side > 0 ? step_up(d) : d;
    }
    }
}

// A float from a double s that is the exact result or its rounding to
// nearest, with the exact result's side of s. Between two floats s and the
// exact result lie on the same side of the float nearest s, since every
// float is a double; only a float s leaves the side to say.
inline float narrow(double s, int side, mode m) {
    const float f = static_cast<float>(s);
    if (f != f) return f;
    const double fd = f;
    return directed(f, fd < s ? 1 : fd > s ? -1 : side, m);
}

// The side of a double product's exact value p = a * b (finite, nonzero).
inline int product_side(double a, double b, double p) {
    // Above 2^-969 the remainder is a multiple of 2^-1074, so the fused
    // multiply-add gives it exactly; below, the wide format does.
    if (std::fabs(p) >= 0x1p-969) return sign_of(std::fma(a, b, -p));
    return sign_of(wide(a) * wide(b) - wide(p));
}

// s + e = a + b exactly (the two-sum; no overflow on the way).
struct sum_and_error {
    double s, e;
};
inline sum_and_error two_sum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// The sign of the exact sum of four doubles, none of them near overflow:
// grown into an expansion of parts that do not overlap (Shewchuk), whose
// largest nonzero part has the sum's sign.
inline int sign_of_sum(double w, double x, double y, double z) {
    const double values[4] = {w, x, y, z};
    double part[4];
    int n = 0;
    for (const double v : values) {
        double q = v;
        for (int i = 0; i < n; ++i) {
            const sum_and_error t = two_sum(q, part[i]);
            part[i] = t.e;
            q = t.s;
        }
        part[n++] = q;
    }
    for (int i = n; i-- > 0;) {
        if (part[i] != 0) return sign_of(part[i]);
    }
    return 0;
}

inline float fadd(float a, float b, mode m) {
    const double x = a, y = b;
    const double s = x + y;
    if (!std::isfinite(s)) return static_cast<float>(s);
    // An exact zero: +0 unless both are -0, and -0 rounding down unless both
    // are +0.
    if (s == 0) return m == mode::down ? -((-a) + (-b)) : a + b;
    const double yy = s - x;
    const double e = (x - (s - yy)) + (y - yy);  // the two-sum's exact error
    return narrow(s, sign_of(e), m);
}
inline float fmul(float a, float b, mode m) {
    return narrow(double(a) * double(b), 0, m);  // exact in double
}
inline float fdiv(float a, float b, mode m) {
    const float q = a / b;
    if (!std::isfinite(a) || !std::isfinite(b) || a == 0 || b == 0 || q != q) return q;
    // a - q b exactly, in double (q b has 48 bits); an infinite q gives an
    // infinite remainder of the sign that puts the exact quotient below it.
    const double r = double(a) - double(q) * double(b);
    return directed(q, sign_of(r) * sign_of(b), m);
}
inline float fsqrt(float a, mode m) {
    const float q = std::sqrt(a);
    if (!(a > 0) || !std::isfinite(a)) return q;
    return directed(q, sign_of(double(a) - double(q) * double(q)), m);
}
inline float ffma(float a, float b, float c, mode m) {
    const double p = double(a) * double(b);  // exact
    const double z = c;
    if (!std::isfinite(p) || !std::isfinite(z)) return std::fma(a, b, c);
    const double s = p + z;
    if (s == 0) return static_cast<float>(m == mode::down ? -((-p) + (-z)) : p + z);
    const double zz = s - p;
    return narrow(s, sign_of((p - (s - zz)) + (z - zz)), m);
}

inline double dadd(double a, double b, mode m) {
    const double s = a + b;
    if (!std::isfinite(s)) {
        // Overflow from finite operands: the exact sum is nearer zero.
        return std::isfinite(a) && std::isfinite(b) ? directed(s, -sign_of(s), m) : s;
    }
    if (s == 0) return m == mode::down ? -((-a) + (-b)) : a + b;
    return directed(s, sign_of(two_sum(a, b).e), m);
}
inline double dmul(double a, double b, mode m) {
    const double p = a * b;
    if (!std::isfinite(a) || !std::isfinite(b) || a == 0 || b == 0) return p;
    if (!std::isfinite(p)) return directed(p, -sign_of(p), m);
    return directed(p, product_side(a, b, p), m);
}
inline double ddiv(double a, double b, mode m) {
    const double q = a / b;
    if (!std::isfinite(a) || !std::isfinite(b) || a == 0 || b == 0 || q != q) return q;
    if (!std::isfinite(q)) return directed(q, -sign_of(q), m);
    // The remainder a - q b: exact from the fused multiply-add while q is
    // normal and a well above the subnormals, else of the right sign in the
    // wide format (q b is exact there).
    int r;
    if (std::fabs(q) >= DBL_MIN && std::fabs(a) >= 0x1p-968) {
        r = sign_of(std::fma(-q, b, a));
    } else {
        r = sign_of(wide(a) - wide(q) * wide(b));
    }
    return directed(q, r * sign_of(b), m);
}
inline double dsqrt(double a, mode m) {
    const double q = std::sqrt(a);
    if (!(a > 0) || !std::isfinite(a)) return q;
    const int r = a >= 0x1p-968 ? sign_of(std::fma(-q, q, a)) : sign_of(wide(a) - wide(q) * wide(q));
    return directed(q, r, m);
}
inline double dfma(double a, double b, double c, mode m) {
    const double d = std::fma(a, b, c);
    if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c)) return d;
    if (!std::isfinite(d)) return directed(d, -sign_of(d), m);
    // Usually a b = p + e exactly in doubles (as in product_side), and the
    // exact result's side of d is the sign of p + e + c - d.
    const double p = a * b;
    if ((std::fabs(p) >= 0x1p-969 || a == 0 || b == 0) && std::fabs(p) <= 0x1p1020 && std::fabs(c) <= 0x1p1020) {
        const double e = std::fma(a, b, -p);
        if (d == 0 && sign_of_sum(e, p, c, 0) == 0) return m == mode::down ? -std::fma(-a, b, -c) : d;
        return directed(d, sign_of_sum(e, p, c, -d), m);
    }
    // Else in the wide format, where a b is exact and the two-sum with c
    // gives the exact result as s + e; s and d are within a factor of two,
    // so s - d is exact too.
    const wide pw = wide(a) * wide(b), z = c;
    const wide s = pw + z;
    const wide zz = s - pw;
    const wide e = (pw - (s - zz)) + (z - zz);
    if (s == 0 && e == 0) return m == mode::down ? -std::fma(-a, b, -c) : d;
    const wide t = (s - wide(d)) + e;
    return directed(d, (t > 0) - (t < 0), m);
}

// x rounded to a whole number in direction m, in double (exact: every
// float and int is a double). Truncation by conversion does not depend on
// the environment.
inline double integral(double x, mode m) {
    if (!(std::fabs(x) < 0x1p52)) return x;  // whole already, or not finite
    const long long t = static_cast<long long>(x);
    const double f = x - double(t);  // exact
    long long out = t;
    switch (m) {
    case mode::zero:
        break;
    case mode::up:
        out += f > 0;
        break;
    case mode::down:
        out -= f < 0;
        break;
    case mode::nearest: {
        const double half = std::fabs(f);
        if (half > 0.5 || (half == 0.5 && (t & 1) != 0)) out += f > 0 ? 1 : -1;
        break;
    }
    }
    return double(out);
}

// A conversion to an integer type: rounded in direction m, clamped to the
// type's range, NaN to 0, as CUDA's conversions (PTX cvt) do.
template <typename I>
inline I to_integer(double x, mode m) {
    if (x != x) return 0;
    const double t = integral(x, m);
    constexpr I lo = std::numeric_limits<I>::min(), hi = std::numeric_limits<I>::max();
    if (t <= double(lo)) return lo;
    // double(hi) is hi + 1 for the 64-bit types, exact otherwise.
    if (t >= double(hi)) return hi;
    return static_cast<I>(t);
}

// An integer to a floating-point type F in direction m.
template <typename F, typename I>
inline F from_integer(I i, mode m) {
    if (m == mode::nearest) return static_cast<F>(i);
    const double d = static_cast<double>(i);  // nearest
    int side = 0;
    if constexpr (sizeof(I) == 8) {
        // The side of the first rounding: d may have rounded up to 2^63 or
        // 2^64, past every value of I; otherwise d converts back exactly.
        if (d >= double(std::numeric_limits<I>::max())) {  // 2^63 or 2^64
            side = -1;
        } else {
            const I back = static_cast<I>(d);
            side = (i > back) - (i < back);
        }
    }
    if constexpr (sizeof(F) == 4) {
        return narrow(d, side, m);
    } else {
        return directed(d, side, m);
    }
}

}  // namespace vedariv::host_runtime::detail::rounding

// ---- CUDA's names ----------------------------------------------------------------
// The _rn forms of the arithmetic are in device_math.hpp (the host's own
// operations); here the directed ones and every rounding of the conversions.

#define KORCU_ROUNDINGS(suffix, m)                                                                  \
    inline float __fadd_##suffix(float x, float y) {                                                \
        return ::vedariv::host_runtime::detail::rounding::fadd(x, y, m);                            \
    }                                                                                               \
    inline float __fsub_##suffix(float x, float y) {                                                \
        return ::vedariv::host_runtime::detail::rounding::fadd(x, -y, m);                           \
    }                                                                                               \
    inline float __fmul_##suffix(float x, float y) {                                                \
        return ::vedariv::host_runtime::detail::rounding::fmul(x, y, m);                            \
    }                                                                                               \
    inline float __fdiv_##suffix(float x, float y) {                                                \
        return ::vedariv::host_runtime::detail::rounding::fdiv(x, y, m);                            \
    }                                                                                               \
    inline float __frcp_##suffix(float x) { return ::vedariv::host_runtime::detail::rounding::fdiv(1.0f, x, m); } \
    inline float __fsqrt_##suffix(float x) { return ::vedariv::host_runtime::detail::rounding::fsqrt(x, m); }    \
    inline float __fmaf_##suffix(float x, float y, float z) {                                       \
        return ::vedariv::host_runtime::detail::rounding::ffma(x, y, z, m);                         \
    }                                                                                               \
    inline double __dadd_##suffix(double x, double y) {                                             \
        return ::vedariv::host_runtime::detail::rounding::dadd(x, y, m);                            \
    }                                                                                               \
    inline double __dsub_##suffix(double x, double y) {                                             \
        return ::vedariv::host_runtime::detail::rounding::dadd(x, -y, m);                           \
    }                                                                                               \
    inline double __dmul_##suffix(double x, double y) {                                             \
        return ::vedariv::host_runtime::detail::rounding::dmul(x, y, m);                            \
    }                                                                                               \
    inline double __ddiv_##suffix(double x, double y) {                                             \
        return ::vedariv::host_runtime::detail::rounding::ddiv(x, y, m);                            \
    }                                                                                               \
    inline double __drcp_##suffix(double x) { return ::vedariv::host_runtime::detail::rounding::ddiv(1.0, x, m); } \
    inline double __dsqrt_##suffix(double x) { return ::vedariv::host_runtime::detail::rounding::dsqrt(x, m); }   \
    inline double __fma_##suffix(double x, double y, double z) {                                    \
        return ::vedariv::host_runtime::detail::rounding::dfma(x, y, z, m);                         \
    }
KORCU_ROUNDINGS(rz, ::vedariv::host_runtime::detail::rounding::mode::zero)
KORCU_ROUNDINGS(ru, ::vedariv::host_runtime::detail::rounding::mode::up)
KORCU_ROUNDINGS(rd, ::vedariv::host_runtime::detail::rounding::mode::down)
#undef KORCU_ROUNDINGS

#define KORCU_CONVERSIONS(suffix, m)                                                                                  \
    inline int __float2int_##suffix(float x) { return ::vedariv::host_runtime::detail::rounding::to_integer<int>(x, m); } \
    inline unsigned int __float2uint_##suffix(float x) {                                                              \
        return ::vedariv::host_runtime::detail::rounding::to_integer<unsigned int>(x, m);                             \
    }                                                                                                                 \
    inline long long __float2ll_##suffix(float x) {                                                                   \
        return ::vedariv::host_runtime::detail::rounding::to_integer<long long>(x, m);                                \
    }                                                                                                                 \
    inline unsigned long long __float2ull_##suffix(float x) {                                                         \
        return ::vedariv::host_runtime::detail::rounding::to_integer<unsigned long long>(x, m);                       \
    }                                                                                                                 \
    inline int __double2int_##suffix(double x) {                                                                     \
        return ::vedariv::host_runtime::detail::rounding::to_integer<int>(x, m);                                      \
    }                                                                                                                 \
    inline unsigned int __double2uint_##suffix(double x) {                                                            \
        return ::vedariv::host_runtime::detail::rounding::to_integer<unsigned int>(x, m);                             \
    }                                                                                                                 \
    inline long long __double2ll_##suffix(double x) {                                                                 \
        return ::vedariv::host_runtime::detail::rounding::to_integer<long long>(x, m);                                \
    }                                                                                                                 \
    inline unsigned long long __double2ull_##suffix(double x) {                                                       \
        return ::vedariv::host_runtime::detail::rounding::to_integer<unsigned long long>(x, m);                       \
    }                                                                                                                 \
    inline float __double2float_##suffix(double x) {                                                                  \
        return m == ::vedariv::host_runtime::detail::rounding::mode::nearest                                         \
                   ? static_cast<float>(x)                                                                            \
                   : ::vedariv::host_runtime::detail::rounding::narrow(x, 0, m);                                      \
    }                                                                                                                 \
    inline float __int2float_##suffix(int x) {                                                                        \
        return ::vedariv::host_runtime::detail::rounding::from_integer<float>(x, m);                                  \
    }                                                                                                                 \
    inline float __uint2float_##suffix(unsigned int x) {                                                              \
        return ::vedariv::host_runtime::detail::rounding::from_integer<float>(x, m);                                  \
    }                                                                                                                 \
    inline float __ll2float_##suffix(long long x) {                                                                   \
        return ::vedariv::host_runtime::detail::rounding::from_integer<float>(x, m);                                  \
    }                                                                                                                 \
    inline float __ull2float_##suffix(unsigned long long x) {                                                         \
        return ::vedariv::host_runtime::detail::rounding::from_integer<float>(x, m);                                  \
    }                                                                                                                 \
    inline double __ll2double_##suffix(long long x) {                                                                 \
        return ::vedariv::host_runtime::detail::rounding::from_integer<double>(x, m);                                 \
    }                                                                                                                 \
    inline double __ull2double_##suffix(unsigned long long x) {                                                       \
        return ::vedariv::host_runtime::detail::rounding::from_integer<double>(x, m);                                 \
    }
KORCU_CONVERSIONS(rn, ::vedariv::host_runtime::detail::rounding::mode::nearest)
KORCU_CONVERSIONS(rz, ::vedariv::host_runtime::detail::rounding::mode::zero)
KORCU_CONVERSIONS(ru, ::vedariv::host_runtime::detail::rounding::mode::up)
KORCU_CONVERSIONS(rd, ::vedariv::host_runtime::detail::rounding::mode::down)
#undef KORCU_CONVERSIONS

// Exact: every int is a double.
inline double __int2double_rn(int x) { return x; }
inline double __uint2double_rn(unsigned int x) { return x; }

#endif  // KORCU_HOST_DEVICE_ROUNDINGS_HPP
