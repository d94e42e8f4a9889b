// The host side's cumat4f::inverse with SSE2 (part of every x86-64 target),
// four cofactors at a time: the same operations on each element as the
// scalar form, so the same bits, in a fraction of its time. Internal to
// cuvec4f.hpp, which includes it where korcu_platform.hpp sets
// KORCU_HOST_SSE2.
#ifndef KORCU_DETAIL_CUVEC4F_SSE2_HPP
#define KORCU_DETAIL_CUVEC4F_SSE2_HPP

#include "detail/cumat4f_det4.hpp"

#include <emmintrin.h>

#include <cstdint>
#include <utility>

namespace vedariv::detail {

// pshufd: a shuffle into a fresh register, where shufps overwrites its
// source and costs a copy first.
template <int Imm>
inline __m128 cumat4f_swizzle(__m128 v) {
    return _mm_castsi128_ps(_mm_shuffle_epi32(_mm_castps_si128(v), Imm));
}

// Product t of the six below holds in lane i the determinant's term with
// these columns (c3 = i; o0 < o1 < o2 the other columns).
constexpr det4_term cumat4f_sse2_term(int t, int i) {
    const int o0 = i == 0 ? 1 : 0, o1 = i <= 1 ? 2 : 1, o2 = i <= 2 ? 3 : 2;
    const int c[6][3] = {{o2, o1, o0}, {o1, o2, o0}, {o2, o0, o1}, {o0, o2, o1}, {o1, o0, o2}, {o0, o1, o2}};
    return {c[t][0], c[t][1], c[t][2], i, false};
}

// Whether product t holds in lane i the term of det4_order with index
// 6 i + t: true for all 24, or the determinant below is not det4_order's.
constexpr bool cumat4f_sse2_terms_in_order() {
    for (int k = 0; k < 24; ++k) {
        const det4_term want = det4_order(k), have = cumat4f_sse2_term(k % 6, k / 6);
        if (want.c0 != have.c0 || want.c1 != have.c1 || want.c2 != have.c2 || want.c3 != have.c3) return false;
    }
    return true;
}
static_assert(cumat4f_sse2_terms_in_order(), "the SSE2 determinant takes det4_order's terms in its order");

// f(std::integral_constant<int, K>{}...) for K = 0 ... N - 1.
template <typename F, int... K>
inline float cumat4f_with_indices(const F& f, std::integer_sequence<int, K...>) {
    return f(std::integral_constant<int, K>{}...);
}

// cumat4f::inverse of the column-major m into out, with lane i of a vector
// holding cofactor S(i, J) of one column J: lane i's columns c0 < c1 < c2 are
// those other than i, so a row's elements at c0, c1, c2 are three shuffles
// of the row, the same for every J. The lanes differ only in the sign of
// each step: s - x is taken as s + (-x), which IEEE defines to be the same
// number (only a NaN's sign may differ, which IEEE arithmetic leaves open
// anyway). The determinant's 24 terms are the triple products of column 3
// times row 3, accumulated in det4_order's order.
//
// The determinant's chain of 23 dependent adds bounds the call; what else it
// costs decides how far consecutive calls overlap, so the code keeps its
// instructions and its register spills few.
inline void cumat4f_inverse_sse2(const float* m, float* out) {
    const __m128 k0 = _mm_loadu_ps(m), k1 = _mm_loadu_ps(m + 4), k2 = _mm_loadu_ps(m + 8), k3 = _mm_loadu_ps(m + 12);
    const __m128 t0 = _mm_unpacklo_ps(k0, k1), t1 = _mm_unpacklo_ps(k2, k3);
    const __m128 t2 = _mm_unpackhi_ps(k0, k1), t3 = _mm_unpackhi_ps(k2, k3);
    const __m128 row0 = _mm_movelh_ps(t0, t1), row1 = _mm_movehl_ps(t1, t0);
    const __m128 row2 = _mm_movelh_ps(t2, t3), row3 = _mm_movehl_ps(t3, t2);
    // A row's elements at lane i's columns c0, c1, c2.
    struct spread {
        __m128 c0, c1, c2;
    };
    const auto columns_of = [](__m128 v) {
        return spread{cumat4f_swizzle<_MM_SHUFFLE(0, 0, 0, 1)>(v), cumat4f_swizzle<_MM_SHUFFLE(1, 1, 2, 2)>(v),
                      cumat4f_swizzle<_MM_SHUFFLE(2, 3, 3, 3)>(v)};
    };
    const spread x0 = columns_of(row0), x1 = columns_of(row1), x2 = columns_of(row2);
    // Step t's two products: a = (M(r0, q) M(r1, p)) M(r2, c) and
    // b = (M(r0, p) M(r1, q)) M(r2, c); first those of rows r0 and r1.
    struct products {
        __m128 a0, b0, a1, b1, a2, b2;
    };
    const auto pairs = [](const spread& A, const spread& B) {
        return products{_mm_mul_ps(A.c2, B.c1), _mm_mul_ps(A.c1, B.c2), _mm_mul_ps(A.c2, B.c0),
                        _mm_mul_ps(A.c0, B.c2), _mm_mul_ps(A.c1, B.c0), _mm_mul_ps(A.c0, B.c1)};
    };
    const products p01 = pairs(x0, x1);
    // Column 3: rows 0, 1, 2.
    const products q3{_mm_mul_ps(p01.a0, x2.c0), _mm_mul_ps(p01.b0, x2.c0), _mm_mul_ps(p01.a1, x2.c1),
                      _mm_mul_ps(p01.b1, x2.c1), _mm_mul_ps(p01.a2, x2.c2), _mm_mul_ps(p01.b2, x2.c2)};

    // The determinant first, so that the cofactors' work below overlaps its
    // chain.
    const __m128 term[6] = {_mm_mul_ps(q3.a0, row3), _mm_mul_ps(q3.b0, row3), _mm_mul_ps(q3.a1, row3),
                            _mm_mul_ps(q3.b1, row3), _mm_mul_ps(q3.a2, row3), _mm_mul_ps(q3.b2, row3)};
    // Lanes taken by shuffles, not through memory: a scalar load from inside
    // a vector just stored measured slower.
    const auto lane = [&](int t, int i) {
        const __m128 v = term[t];
        switch (i) {
            case 1: return _mm_cvtss_f32(cumat4f_swizzle<_MM_SHUFFLE(1, 1, 1, 1)>(v));
            case 2: return _mm_cvtss_f32(cumat4f_swizzle<_MM_SHUFFLE(2, 2, 2, 2)>(v));
            case 3: return _mm_cvtss_f32(cumat4f_swizzle<_MM_SHUFFLE(3, 3, 3, 3)>(v));
            default: return _mm_cvtss_f32(v);
        }
    };
    // Term k is lane k / 6 of product k % 6. One function of plain
    // expressions: helpers per term, inlined, left the compiler spilling the
    // products and reloading lanes from memory.
    const float d = cumat4f_with_indices(
        [&](auto... k) {
            float s = 0.0f;
            ((s = decltype(k)::value == 0 ? lane(0, 0)
                  : det4_subtracts<decltype(k)::value>
                      ? s - lane(decltype(k)::value % 6, decltype(k)::value / 6)
                      : s + lane(decltype(k)::value % 6, decltype(k)::value / 6)),
             ...);
            return s;
        },
        std::make_integer_sequence<int, 24>());

    // Sign bits on lanes 0 and 2, and on lanes 1 and 3. In column J the lanes
    // with i + J even subtract a step's first product and add its second; the
    // others the reverse.
    const __m128 lanes02 = _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, INT32_MIN));
    const __m128 lanes13 = _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0));
    // Column 3 shares its products with the determinant: signs by xor.
    __m128 s3 = _mm_xor_ps(q3.a0, lanes13);
    s3 = _mm_add_ps(s3, _mm_xor_ps(q3.b0, lanes02));
    s3 = _mm_add_ps(s3, _mm_xor_ps(q3.a1, lanes02));
    s3 = _mm_add_ps(s3, _mm_xor_ps(q3.b1, lanes13));
    s3 = _mm_add_ps(s3, _mm_xor_ps(q3.a2, lanes13));
    s3 = _mm_add_ps(s3, _mm_xor_ps(q3.b2, lanes02));
    // Columns 0 to 2 multiply by row 3 last; the signs go into those factors,
    // six xors for three columns (a product with one factor negated is
    // exactly the product negated). `f` flips the lanes that subtract the
    // first product, `g` the others.
    const spread x3 = columns_of(row3);
    const spread flip02{_mm_xor_ps(x3.c0, lanes02), _mm_xor_ps(x3.c1, lanes02), _mm_xor_ps(x3.c2, lanes02)};
    const spread flip13{_mm_xor_ps(x3.c0, lanes13), _mm_xor_ps(x3.c1, lanes13), _mm_xor_ps(x3.c2, lanes13)};
    const auto column = [](const products& p, const spread& f, const spread& g) {
        __m128 s = _mm_mul_ps(p.a0, f.c0);
        s = _mm_add_ps(s, _mm_mul_ps(p.b0, g.c0));
        s = _mm_add_ps(s, _mm_mul_ps(p.a1, g.c1));
        s = _mm_add_ps(s, _mm_mul_ps(p.b1, f.c1));
        s = _mm_add_ps(s, _mm_mul_ps(p.a2, f.c2));
        s = _mm_add_ps(s, _mm_mul_ps(p.b2, g.c2));
        return s;
    };
    const __m128 s2 = column(p01, flip02, flip13);
    const __m128 s1 = column(pairs(x0, x2), flip13, flip02);
    const __m128 s0 = column(pairs(x1, x2), flip02, flip13);

    // The branch picks the four columns and one set of stores follows it:
    // with stores in each branch, GCC at -O3 kept the inlined result in a
    // stack temporary (zeroed, written, then copied to the caller's matrix).
    const double dd = static_cast<double>(d);
    __m128 c0, c1, c2, c3;
    if (!(dd > 1e-7 || dd < -1e-7)) {
        c0 = c1 = c2 = c3 = _mm_set1_ps(__builtin_huge_valf());
    } else {
        const __m128 r = _mm_set1_ps(1.0f / d);
        c0 = _mm_mul_ps(s0, r);
        c1 = _mm_mul_ps(s1, r);
        c2 = _mm_mul_ps(s2, r);
        c3 = _mm_mul_ps(s3, r);
    }
    _mm_storeu_ps(out, c0);
    _mm_storeu_ps(out + 4, c1);
    _mm_storeu_ps(out + 8, c2);
    _mm_storeu_ps(out + 12, c3);
}

}  // namespace vedariv::detail

#endif  // KORCU_DETAIL_CUVEC4F_SSE2_HPP
