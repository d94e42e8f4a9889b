// cuvec3f and cumat3f: interface, index rules, known answers, the singular
// and division-by-zero cases, Hodge duals and rotations, Eigen as a
// reference, a kernel run against the host, and the self-test's report.
#include "ruvovera3.hpp"

#include <gtest/gtest.h>

#include "eigen_reference.hpp"

#include <climits>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace {

using vedariv::cumat3f;
using vedariv::cuvec3f;

// Infinity equals itself, so EXPECT_EQ can check it directly; NaN results need std::isnan instead.
constexpr float inf = std::numeric_limits<float>::infinity();

// ---- What exists, and on what it may be called ------------------------------

template <typename A, typename B, typename = void>
struct has_plus : std::false_type {};
// The specialization is chosen only when the expression compiles; otherwise the false primary
// template stands. The reference type passed as A matters: declval<cuvec3f&>() is a non-const
// lvalue and declval<const cuvec3f&>() a const one, so one trait also tells whether the left
// operand may be const. The traits that follow work the same way.
template <typename A, typename B>
struct has_plus<A, B, std::void_t<decltype(std::declval<A>() + std::declval<B>())>> : std::true_type {};
template <typename A, typename B, typename = void>
struct has_times : std::false_type {};
template <typename A, typename B>
struct has_times<A, B, std::void_t<decltype(std::declval<A>() * std::declval<B>())>> : std::true_type {};
template <typename A, typename B, typename = void>
struct has_divide : std::false_type {};
template <typename A, typename B>
struct has_divide<A, B, std::void_t<decltype(std::declval<A>() / std::declval<B>())>> : std::true_type {};
template <typename A, typename = void>
struct has_negate : std::false_type {};
template <typename A>
struct has_negate<A, std::void_t<decltype(-std::declval<A>())>> : std::true_type {};
template <typename A, typename = void>
struct has_det : std::false_type {};
template <typename A>
struct has_det<A, std::void_t<decltype(std::declval<A>().det())>> : std::true_type {};
template <typename A, typename = void>
struct has_transpose : std::false_type {};
template <typename A>
struct has_transpose<A, std::void_t<decltype(std::declval<A>().transpose())>> : std::true_type {};
template <typename A, typename = void>
struct has_inverse : std::false_type {};
template <typename A>
struct has_inverse<A, std::void_t<decltype(std::declval<A>().inverse())>> : std::true_type {};

// None of the members that leave an object unchanged is const.
static_assert(has_plus<cuvec3f&, const cuvec3f&>::value && !has_plus<const cuvec3f&, const cuvec3f&>::value);
static_assert(has_plus<cumat3f&, const cumat3f&>::value && !has_plus<const cumat3f&, const cumat3f&>::value);
// A float as B makes declval yield an rvalue, so this covers operators that take the scalar by
// value or by const reference.
static_assert(has_times<cumat3f&, float>::value && !has_times<const cumat3f&, float>::value);
static_assert(has_divide<cumat3f&, float>::value && !has_divide<const cumat3f&, float>::value);
static_assert(has_det<cumat3f&>::value && !has_det<const cumat3f&>::value);
static_assert(has_transpose<cumat3f&>::value && !has_transpose<const cumat3f&>::value);
static_assert(has_inverse<cumat3f&>::value && !has_inverse<const cumat3f&>::value);
// No vector unary minus or vector-vector product; no scalar on the left of a
// matrix and no row vector times a matrix; but a matrix unary minus.
static_assert(!has_negate<const cuvec3f&>::value && has_negate<const cumat3f&>::value);
// A product of two vectors has to be spelled cuvec3f_dot or cuvec3f_cross; the operator form would
// not say which is meant.
static_assert(!has_times<cuvec3f&, const cuvec3f&>::value && !has_divide<cuvec3f&, const cuvec3f&>::value);
static_assert(!has_times<float, cumat3f&>::value && !has_times<const cuvec3f&, cumat3f&>::value);
// float / vector exists and is not the vector scaled by 1/s: 2 / (4, 6, 8) does not compile into
// (2, 3, 4) but each component is handled by itself, as the known answers below pin down.
static_assert(has_times<float, const cuvec3f&>::value && has_divide<float, const cuvec3f&>::value);
static_assert(std::is_same<decltype(std::declval<cumat3f&>() * std::declval<const cuvec3f&>()), cuvec3f>::value);
// Element access on a const matrix gives a reference, not a copy, which is what lets the index
// tests compare addresses.
static_assert(std::is_same<decltype(std::declval<const cumat3f&>()(0, 0)), const float&>::value);
static_assert(std::is_same<decltype(std::declval<const cumat3f&>().data()), const float*>::value);
// Compound assignment returns the object itself, so calls can be chained and the result's address
// can be compared with the operand's.
static_assert(std::is_same<decltype(std::declval<cumat3f&>() /= 2.0f), cumat3f&>::value);

// ---- Construction and index rules -------------------------------------------

TEST(cuvec3f, indices_0_1_2_name_the_components_and_others_select_x) {
    // Three different values, so a wrongly selected component cannot pass by coincidence.
    cuvec3f v(1.0f, 2.0f, 3.0f);
    const cuvec3f& cv = v;
    EXPECT_EQ(&v[0], &v.x);
    EXPECT_EQ(&v[1], &v.y);
    EXPECT_EQ(&v[2], &v.z);
    // 3 and -1 sit just outside the valid range, and INT_MAX and INT_MIN are the extremes of int.
    // The const overload is checked by value and the mutable one by address, so both are known to
    // fall back to x.
    for (int k : {3, -1, 7, INT_MAX, INT_MIN}) {
        EXPECT_EQ(cv[k], 1.0f) << "k=" << k;
        EXPECT_EQ(&v[k], &v.x) << "k=" << k;
    }
    // A write through a bad index changes x and leaves y and z alone.
    v[7] = 9.0f;
    EXPECT_EQ(v.x, 9.0f);
    EXPECT_EQ(v.y, 2.0f);
    EXPECT_EQ(v.z, 3.0f);
    const cuvec3f zero;
    EXPECT_EQ(zero.x, 0.0f);
    EXPECT_EQ(zero.y, 0.0f);
    EXPECT_EQ(zero.z, 0.0f);
}

TEST(cumat3f, nine_values_are_rows_and_a_pointer_is_read_column_by_column) {
    // Row by row, so M(0,1) is 2 and M(1,0) is 4, while storage runs down the columns: element
    // (i,j) is m[i + 3j], which puts the 4 at m[1] and the 2 at m[3].
    const cumat3f M(1, 2, 3, 4, 5, 6, 7, 8, 9);
    EXPECT_EQ(M(0, 1), 2.0f);
    EXPECT_EQ(M(1, 0), 4.0f);
    const float storage[9] = {1, 4, 7, 2, 5, 8, 3, 6, 9};
    for (int k = 0; k < 9; ++k) EXPECT_EQ(M.m[k], storage[k]) << k;
    EXPECT_EQ(M.data()[1], 4.0f);
    EXPECT_EQ(M.data(), &M.m[0]);

    // The same nine numbers through the pointer constructor give the transpose of M, because they
    // are copied in storage order: P(0,1) is p[3] = 4.
    const float p[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const cumat3f P(p);
    EXPECT_EQ(P(0, 1), 4.0f);
    EXPECT_EQ(P(1, 0), 2.0f);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(P.m[k], p[k]) << k;
    for (float e : cumat3f().m) EXPECT_EQ(e, 0.0f);
}

// Each of i and j is checked: any pair with one outside 0..2 selects M(0,0),
// even where i + 3j would be a valid storage index.
TEST(cumat3f, index_rule_checks_each_index) {
    cumat3f M(1, 2, 3, 4, 5, 6, 7, 8, 9);
    const cumat3f& CM = M;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Comparing addresses proves that the reference points into the matrix itself; (1,2),
            // for example, must be m[7].
            EXPECT_EQ(&M(i, j), &M.m[i + 3 * j]);
            EXPECT_EQ(&CM.at(i, j), &M.m[i + 3 * j]);
        }
    }
    // Several pairs would land inside the array if only the sum were checked: (3,0) at 3, (-1,2)
    // at 5, (3,1) at 6 and (4,0) at 4. Checking each index first also keeps 3 * INT_MAX from being
    // computed, which would overflow.
    const int bad[][2] = {{3, 0}, {0, 3}, {-1, 2}, {2, 5}, {3, 1}, {4, 0}, {1, -1}, {INT_MAX, INT_MAX}, {INT_MIN, 0}};
    for (const auto& b : bad) {
        EXPECT_EQ(&M(b[0], b[1]), &M.m[0]) << b[0] << "," << b[1];
        EXPECT_EQ(&M.at(b[0], b[1]), &M.m[0]) << b[0] << "," << b[1];
        EXPECT_EQ(&CM(b[0], b[1]), &M.m[0]) << b[0] << "," << b[1];
        EXPECT_EQ(&CM.at(b[0], b[1]), &M.m[0]) << b[0] << "," << b[1];
    }
    // The single-index operator reads storage directly, so its valid range is 0..8 and 9 is the
    // first value to fall back.
    for (int k : {9, -1, 100, INT_MIN}) {
        EXPECT_EQ(&M[k], &M.m[0]) << k;
        EXPECT_EQ(&CM[k], &M.m[0]) << k;
    }
    EXPECT_EQ(CM.at(2, 5), 1.0f);
    M(3, 1) = 42.0f;  // writes fall back to M(0,0) as well
    EXPECT_EQ(M.m[0], 42.0f);
    EXPECT_EQ(M.m[4], 5.0f);
}

// ---- Known answers ----------------------------------------------------------

void expect_vec(const cuvec3f& v, float x, float y, float z, const char* what) {
    // Exact comparison, so expected values must be what float arithmetic yields, not
    // approximations. +0 and -0 compare equal here, and a NaN fails against every expected value.
    // EXPECT rather than ASSERT lets all three components be reported.
    EXPECT_EQ(v.x, x) << what;
    EXPECT_EQ(v.y, y) << what;
    EXPECT_EQ(v.z, z) << what;
}
// Compares in storage order; index k in a failure message is row k % 3, column k / 3.
void expect_mat(const cumat3f& M, const cumat3f& E, const char* what) {
    for (int k = 0; k < 9; ++k) EXPECT_EQ(M.m[k], E.m[k]) << what << ", storage index " << k;
}

TEST(cuvec3f, arithmetic_known_answers) {
    // a is not const because operator+ is refused on a const left operand; b and c only appear
    // where const is accepted.
    cuvec3f a(1, 2, 3);
    const cuvec3f b(4, 5, 6), c(4, 6, 8);
    expect_vec(a + b, 5, 7, 9, "a+b");
    expect_vec(a - b, -3, -3, -3, "a-b");
    expect_vec(2.0f / c, 2, 3, 4, "scalar on the left divides each component by it");
    expect_vec(c / 2.0f, 2, 3, 4, "v / s");
    expect_vec(c * 0.5f, 2, 3, 4, "v * s");
    expect_vec(0.5f * c, 2, 3, 4, "s * v");
    // 1*4 + 2*5 + 3*6 = 32, and the norm on the next line is sqrt(4 + 36 + 9) = 7, both exact in
    // float.
    EXPECT_EQ(vedariv::cuvec3f_dot(a, b), 32.0f);
    EXPECT_EQ(vedariv::cuvec3f_norm(cuvec3f(2, 3, 6)), 7.0f);
    expect_vec(vedariv::cuvec3f_cross(cuvec3f(1, 0, 0), cuvec3f(0, 1, 0)), 0, 0, 1, "x cross y");
    // (2*6 - 3*5, 3*4 - 1*6, 1*5 - 2*4) = (-3, 6, -3); swapping the operands flips every sign.
    expect_vec(vedariv::cuvec3f_cross(a, b), -3, 6, -3, "a cross b");
    expect_vec(vedariv::cuvec3f_cross(b, a), 3, -6, 3, "b cross a");

    cuvec3f v(1, 2, 3);
    // The steps build on each other: (1,2,3) becomes (5,7,9), then (4,6,8), then (8,12,16). Each
    // address check shows that the operator returns the object it changed.
    EXPECT_EQ(&(v += b), &v);
    EXPECT_EQ(&(v -= cuvec3f(1, 1, 1)), &v);
    EXPECT_EQ(&(v *= 2.0f), &v);
    expect_vec(v, 8, 12, 16, "+=, -=, *=");
    EXPECT_EQ(&(v /= 3.0f), &v);
    // Vectors divide each component by the scalar, unlike matrices, which multiply by a rounded
    // reciprocal.
    expect_vec(v, 8.0f / 3.0f, 4.0f, 16.0f / 3.0f, "/= divides truly");
}

TEST(cuvec3f, normalize_and_proj_with_their_zero_cases) {
    // The length is 5, and the components must come out as the floats nearest to 3/5 and 4/5.
    expect_vec(vedariv::cuvec3f_normalize(cuvec3f(3, 0, 4)), 0.6f, 0, 0.8f, "normalize (3,0,4)");
    expect_vec(vedariv::cuvec3f_normalize(cuvec3f(0, 0, 0)), 0, 0, 0, "normalize zero");
    // A NaN length is handled like a zero one: the result is the zero vector, so the NaN does not
    // spread to the caller.
    expect_vec(vedariv::cuvec3f_normalize(cuvec3f(1, std::nanf(""), 0)), 0, 0, 0, "normalize NaN length");
    // a·b = 15 and b·b = 25, so the result is 15/25 of (0,0,5), which is (0,0,3).
    expect_vec(vedariv::cuvec3f_proj(cuvec3f(1, 2, 3), cuvec3f(0, 0, 5)), 0, 0, 3, "proj onto z");
    // Every finite a; an infinite component would make the dot product NaN.
    for (const cuvec3f& a : {cuvec3f(1, 2, 3), cuvec3f(-1e30f, 5, 1e-30f), cuvec3f()}) {
        expect_vec(vedariv::cuvec3f_proj(a, cuvec3f()), 0, 0, 0, "proj onto zero");
    }
}

TEST(cumat3f, arithmetic_known_answers) {
    // The last entry is 10 rather than 9, since 1..9 would be singular; with 10 the determinant is
    // 1*(50-48) - 2*(40-42) + 3*(32-35) = -3.
    cumat3f M(1, 2, 3, 4, 5, 6, 7, 8, 10);
    const cumat3f I = vedariv::cumat3f_eye();
    expect_mat(M + I, cumat3f(2, 2, 3, 4, 6, 6, 7, 8, 11), "M+I");
    expect_mat(M - I, cumat3f(0, 2, 3, 4, 4, 6, 7, 8, 9), "M-I");
    expect_mat(M * 2.0f, cumat3f(2, 4, 6, 8, 10, 12, 14, 16, 20), "M*s");
    expect_mat(M / 2.0f, cumat3f(0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f, 4, 5), "M/s");
    expect_mat(-M, cumat3f(-1, -2, -3, -4, -5, -6, -7, -8, -10), "unary minus");
    expect_mat(M.transpose(), cumat3f(1, 4, 7, 2, 5, 8, 3, 6, 10), "transpose");
    expect_vec(M * cuvec3f(1, 0, -1), -2, -2, -3, "M*v");
    // Rows times columns: the first entry is 1*1 + 2*4 + 3*7 = 30, the last 7*3 + 8*6 + 10*10 =
    // 169.
    expect_mat(M * M, cumat3f(30, 36, 45, 66, 81, 102, 109, 134, 169), "M*M");
    EXPECT_EQ(M.det(), -3.0f);

    cumat3f P = M;
    // Both operands are the same object, so the product has to be complete before any element is
    // overwritten; otherwise the 30 written to (0,0) would feed into later sums.
    EXPECT_EQ(&(P *= P), &P);
    expect_mat(P, M * M, "M *= M is M squared");
    cumat3f Q = M;
    // Q goes from M to M + I, then I, 4I and 2I. Every step is exact in float, including the
    // multiplication by 1/2, so exact comparison holds.
    EXPECT_EQ(&(Q += I), &Q);
    EXPECT_EQ(&(Q -= M), &Q);
    EXPECT_EQ(&(Q *= 4.0f), &Q);
    EXPECT_EQ(&(Q /= 2.0f), &Q);
    expect_mat(Q, cumat3f(2, 0, 0, 0, 2, 0, 0, 0, 2), "+=, -=, *=, /=");
}

// Quotients by a scalar multiply by 1/s: 5 * (1/3) is one place above 5/3.
TEST(cumat3f, quotients_by_a_scalar_multiply_by_the_reciprocal) {
    cumat3f M(5, 1, 2, 4, 7, -9, 11, 0.1f, 1e20f);
    const cumat3f Q = M / 3.0f;
    cumat3f R = M;
    R /= 3.0f;
    // Written in hex to name one exact float. The quotient 5/3 rounds to 0x1.aaaaaa, while 1/3
    // rounds up first and carries the product to the next float, 0x1.aaaaac. Replacing the
    // reciprocal by a true division would break this line and the one after it.
    EXPECT_EQ(Q.m[0], 0x1.aaaaacp+0f);
    EXPECT_NE(Q.m[0], 5.0f / 3.0f);
    // Rounded to float once, then used for every element; both operators must agree with it for
    // negative, inexact and very large entries too.
    const float r = 1.0f / 3.0f;
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(Q.m[k], M.m[k] * r) << k;
        EXPECT_EQ(R.m[k], M.m[k] * r) << k;
    }
}

TEST(cumat3f, division_by_zero_follows_ieee) {
    cumat3f M(1, -1, 0, 0, 2, 0, 0, 0, 3);
    // The second matrix divides a temporary copy, so M keeps its values. The reciprocal of 0 is
    // infinity: 1 gives inf, -1 gives -inf, and 0 * inf gives NaN, the same as dividing each
    // element directly.
    for (const cumat3f& Q : {M / 0.0f, cumat3f(M) /= 0.0f}) {
        EXPECT_EQ(Q(0, 0), inf);
        EXPECT_EQ(Q(0, 1), -inf);
        EXPECT_TRUE(std::isnan(Q(0, 2)));
        EXPECT_TRUE(std::isnan(Q(1, 0)));
        EXPECT_EQ(Q(2, 2), inf);
    }
    // The vector operator divides directly, and 0/0 is NaN as well.
    const cuvec3f v = cuvec3f(1, -1, 0) / 0.0f;
    EXPECT_EQ(v.x, inf);
    EXPECT_EQ(v.y, -inf);
    EXPECT_TRUE(std::isnan(v.z));
}

// The Sarrus terms are summed in one fixed order from +0; this matrix rounds
// differently under any other order (its exact determinant is -3375.0271).
TEST(cumat3f, det_follows_its_fixed_order_of_accumulation) {
    // The entries are binary fractions and so exact in float; only the products and sums round.
    // The expected value lies about fifteen float steps from the exact determinant, so it is the
    // rounding of this order that is tested, not the accuracy.
    cumat3f M(9.203125f, 21.40625f, 6.484375f, 39.5625f, 4.984375f, 35.5f, 61.515625f, 50.625f, 55.65625f);
    EXPECT_EQ(M.det(), -3375.0234375f);
    cumat3f I = vedariv::cumat3f_eye();
    EXPECT_EQ(I.det(), 1.0f);
    cumat3f D(2, 0, 0, 0, 4, 0, 0, 0, 8);
    EXPECT_EQ(D.det(), 64.0f);
}

TEST(cumat3f, inverse_known_answers_and_singular_cases) {
    cumat3f I = vedariv::cumat3f_eye();
    expect_mat(I.inverse(), I, "inverse of the identity");
    cumat3f D(2, 0, 0, 0, 4, 0, 0, 0, 8);
    expect_mat(D.inverse(), cumat3f(0.5f, 0, 0, 0, 0.25f, 0, 0, 0, 0.125f), "inverse of diag(2,4,8)");
    cumat3f M(1, 1, 0, 0, 1, 1, 1, 0, 1);  // determinant 2
    // Each entry is a cofactor of 1 or -1 over 2, hence exact halves.
    expect_mat(M.inverse(), cumat3f(0.5f, -0.5f, 0.5f, 0.5f, 0.5f, -0.5f, -0.5f, 0.5f, 0.5f), "inverse");

    // No tolerance: determinant 1e-30 is inverted, not treated as singular.
    cumat3f T(1e-10f, 0, 0, 0, 1e-10f, 0, 0, 0, 1e-10f);
    // 1e-30 is far above the smallest normal float, about 1.2e-38, so the determinant is not zero
    // and the inverse is computed as usual.
    expect_mat(T.inverse(), cumat3f(1e10f, 0, 0, 0, 1e10f, 0, 0, 0, 1e10f), "inverse of diag(1e-10)");

    // Each entry reaches zero differently: no terms at all, terms that cancel (45 + 84 + 96
    // against 105 + 48 + 72), a signed zero, and 1e-60, which is too small for float.
    const cumat3f singular[] = {
        vedariv::cumat3f_zeros(),
        cumat3f(1, 2, 3, 4, 5, 6, 7, 8, 9),
        cumat3f(-1, 0, 0, 0, 1, 0, 0, 0, 0),  // a -0 product among the terms
        cumat3f(1e-20f, 0, 0, 0, 1e-20f, 0, 0, 0, 1e-20f),  // determinant underflows to 0
    };
    // Copied by value because det() and inverse() need a non-const matrix. The assertion on the
    // determinant comes first, so the infinities are only checked for a matrix known to take the
    // singular case.
    for (cumat3f S : singular) {
        ASSERT_EQ(S.det(), 0.0f);
        for (float e : S.inverse().m) EXPECT_EQ(e, inf);
    }
    cumat3f N = vedariv::cumat3f_eye();
    // One NaN off the diagonal is enough: NaN * 0 is NaN, so it reaches the determinant. NaN == 0
    // is false, which keeps the matrix out of the singular case and yields NaN, not infinity.
    N(1, 2) = std::nanf("");
    for (float e : N.inverse().m) EXPECT_TRUE(std::isnan(e)) << "a NaN determinant is not zero";
}

// ---- Hodge dual, identity, rotation -------------------------------------------

TEST(cumat3f, hodge_dual_both_ways) {
    const cuvec3f v(1, 2, 3), w(4, 5, 6);
    cumat3f H = vedariv::hodge_dual(v);
    expect_mat(H, cumat3f(0, 3, -2, -3, 0, 1, 2, -1, 0), "rows (0,z,-y), (-z,0,x), (y,-x,0)");
    // First component: 0*4 + 3*5 - 2*6 = 3, which is also 5*3 - 6*2 from w x v. The order matters,
    // as v x w would have the opposite sign.
    expect_vec(H * w, 3, -6, 3, "H(v) w = w x v");
    expect_vec(vedariv::hodge_dual(H), 1, 2, 3, "back to v");
    // Only the skew-symmetric part counts.
    expect_vec(vedariv::hodge_dual(cumat3f(1, 2, 3, 2, 5, 6, 3, 6, 9)), 0, 0, 0, "symmetric");
    // Half the difference of mirrored entries: x = (5 - 1)/2, y = (3 - (-1))/2 and z = (4 - 0)/2,
    // all 2. The diagonal has no influence.
    expect_vec(vedariv::hodge_dual(cumat3f(7, 4, -1, 0, 8, 5, 3, 1, 9)), 2, 2, 2, "skew part");
    // Negative entries are sign flips: a zero component gives -0 there.
    EXPECT_TRUE(std::signbit(vedariv::hodge_dual(cuvec3f(0, 0, 0))(0, 2)));

    std::mt19937 gen(11);
    std::uniform_real_distribution<float> u(-100.0f, 100.0f);
    for (int n = 0; n < 100; ++n) {
        const cuvec3f a(u(gen), u(gen), u(gen)), b(u(gen), u(gen), u(gen));
        // Exact because each component comes back as (x - (-x))/2, and doubling and halving lose
        // no bits in this range.
        const cuvec3f back = vedariv::hodge_dual(vedariv::hodge_dual(a));
        expect_vec(back, a.x, a.y, a.z, "round trip is exact");
        // hodge_dual(a)·b and b × a are both one difference of two products.
        const cuvec3f hb = vedariv::hodge_dual(a) * b, c = vedariv::cuvec3f_cross(b, a);
        expect_vec(hb, c.x, c.y, c.z, "H(a) b = b x a");
    }
}

TEST(cumat3f, eye_and_zeros) {
    expect_mat(vedariv::cumat3f_eye(), cumat3f(1, 0, 0, 0, 1, 0, 0, 0, 1), "eye");
    expect_mat(vedariv::cumat3f_zeros(), cumat3f(), "zeros");
}

TEST(cumat3f, rotation_turns_by_minus_the_angle) {
    // The axis has length 2 to show that it is normalized first. A right-handed quarter turn about
    // z would take (1,0,0) to (0,1,0); this one gives (0,-1,0). The tolerance is needed because
    // the float pi/2 is not exact and its cosine is not quite zero.
    cumat3f R = vedariv::rotmat_from_axisangle(cuvec3f(0, 0, 2), vedariv::pif / 2.0f);
    const cuvec3f v = R * cuvec3f(1, 0, 0);
    EXPECT_NEAR(v.x, 0.0f, 1e-7f);
    EXPECT_NEAR(v.y, -1.0f, 1e-7f);
    EXPECT_NEAR(v.z, 0.0f, 1e-7f);
    // Rows (cos, sin, 0), (-sin, cos, 0), (0, 0, 1) about the z axis.
    const float t = 0.7f;
    cumat3f Rz = vedariv::rotmat_from_axisangle(cuvec3f(0, 0, 1), t);
    // Given row by row, so +sin stands at (0,1), the mirror image of the usual right-handed
    // matrix.
    const cumat3f Ez(std::cos(t), std::sin(t), 0, -std::sin(t), std::cos(t), 0, 0, 0, 1);
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(Rz.m[k], Ez.m[k], 1e-7f) << k;
    // The entry along the axis must be exactly 1, with no rounding left over from cos + (1 - cos).
    EXPECT_EQ(Rz(2, 2), 1.0f);
    // A zero axis gives the identity exactly, whatever the angle.
    for (float a : {0.0f, 1.0f, -2.5f, 100.0f}) {
        expect_mat(vedariv::rotmat_from_axisangle(cuvec3f(), a), vedariv::cumat3f_eye(), "zero axis");
    }
}

#if RUVOVERA3_HAVE_EIGEN
// Eigen's AngleAxis turns right-handed; ours is its transpose.
TEST(cumat3f, rotation_is_the_transpose_of_eigens_angle_axis) {
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int n = 0; n < 100; ++n) {
        const cuvec3f axis(u(gen), u(gen), u(gen));
        // Angles run from -4 to 4, past a half turn in both directions.
        const float angle = 4.0f * u(gen);
        const float len = vedariv::cuvec3f_norm(axis);
        // Eigen's AngleAxis expects a unit axis, hence the division by len below; skipping short
        // axes keeps that quotient well away from 0/0.
        if (len < 0.1f) continue;
        cumat3f R = vedariv::rotmat_from_axisangle(axis, angle);
        const Eigen::Matrix3f E =
            Eigen::AngleAxisf(angle, Eigen::Vector3f(axis.x, axis.y, axis.z) / len).toRotationMatrix();
        // Eigen's default layout is column-major like m, so the nine floats can be viewed without
        // reordering. Assigning to a Matrix3f makes a copy.
        const Eigen::Matrix3f ER = Eigen::Map<const Eigen::Matrix3f>(R.m);
        EXPECT_TRUE(ER.isApprox(E.transpose(), 1e-5f)) << "axis " << axis.x << "," << axis.y << "," << axis.z
                                                        << " angle " << angle;
        // Scaling the axis changes nothing beyond rounding.
        cumat3f R3 = vedariv::rotmat_from_axisangle(axis * 3.0f, angle);
        EXPECT_TRUE(Eigen::Map<const Eigen::Matrix3f>(R3.m).isApprox(ER, 1e-5f));
    }
}

// ---- Eigen as a reference ---------------------------------------------------

Eigen::Matrix3f to_eigen(const cumat3f& M) { return Eigen::Map<const Eigen::Matrix3f>(M.m); }  // both column-major

TEST(cumat3f, agrees_with_eigen_on_random_well_conditioned_matrices) {
    const unsigned seed = 31337;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Takes the generator by reference, so each call continues the sequence. With diag = 4 every
    // diagonal entry is at least 3 in size while the other two in its row sum to at most 2, which
    // rules out a singular matrix. The middle one is negative, so determinants are negative.
    const auto random_matrix = [&](float diag) {
        float r[9];
        for (float& e : r) e = u(gen);
        // Given row by row; the diagonal dominates, so the matrix is well conditioned.
        return cumat3f(r[0] + diag, r[1], r[2], r[3], r[4] - diag, r[5], r[6], r[7], r[8] + diag);
    };
    for (int n = 0; n < 200; ++n) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", matrix " + std::to_string(n));
        cumat3f A = random_matrix(4.0f);
        // Without the added diagonal B may be nearly singular; it is only multiplied, never
        // inverted.
        const cumat3f B = random_matrix(0.0f);
        const cuvec3f v(u(gen), u(gen), u(gen));
        const Eigen::Matrix3f EA = to_eigen(A), EB = to_eigen(B);
        const Eigen::Vector3f ev(v.x, v.y, v.z);
        // The tolerance scales with the determinant, whose size is in the tens here, not near 1.
        EXPECT_NEAR(A.det(), EA.determinant(), 1e-5f * std::abs(EA.determinant()));
        EXPECT_TRUE(to_eigen(A.inverse()).isApprox(EA.inverse(), 1e-5f));
        EXPECT_TRUE(to_eigen(A * B).isApprox(EA * EB, 1e-5f));
        // Transposing only moves values, so this comparison is exact while the others allow for
        // rounding.
        EXPECT_TRUE(to_eigen(A.transpose()) == EA.transpose());
        const cuvec3f Av = A * v;
        EXPECT_TRUE(Eigen::Vector3f(Av.x, Av.y, Av.z).isApprox(EA * ev, 1e-5f));
        // The first three storage elements are B's first column, matching EB.col(0).
        const cuvec3f c = vedariv::cuvec3f_cross(v, cuvec3f(B.m[0], B.m[1], B.m[2]));
        EXPECT_TRUE(Eigen::Vector3f(c.x, c.y, c.z).isApprox(ev.cross(EB.col(0)), 1e-5f));
    }
}
#else
// The same test names exist without Eigen, so a build without it lists these tests instead of
// losing them silently.
TEST(cumat3f, rotation_is_the_transpose_of_eigens_angle_axis) { RUVOVERA3_SKIP_WITHOUT_EIGEN(); }
TEST(cumat3f, agrees_with_eigen_on_random_well_conditioned_matrices) { RUVOVERA3_SKIP_WITHOUT_EIGEN(); }
#endif

// ---- The same results inside a kernel ----------------------------------------

struct results3 {
    // One record per index, copied as raw bytes from device to host, so both sides must see the
    // same layout. hodge holds the dual of v plus A / t, not the dual alone.
    cumat3f inv, prod, rot, hodge;
    cuvec3f mv, cross, proj, unit;
    float det, dot;
};

// Runs inside the kernel and again on the host as the reference, so both sides go through the same
// expressions. The matrices are taken by value because their operators and members need non-const
// objects, while the kernel reads them through const pointers.
KORCU_HD results3 compute3(cumat3f A, cumat3f B, cuvec3f v, const float& t) {
    results3 r;
    r.inv = A.inverse();
    r.prod = A * B;
    // v serves as rotation axis here and as an ordinary vector below; t is both the angle and the
    // divisor of A, so it must not be zero.
    r.rot = vedariv::rotmat_from_axisangle(v, t);
    r.hodge = vedariv::hodge_dual(v) + A / t;
    r.mv = A * v;
    // Storage elements 0, 4 and 8 are the diagonal of B.
    const cuvec3f b(B.m[0], B.m[4], B.m[8]);
    r.cross = vedariv::cuvec3f_cross(v, b);
    r.proj = vedariv::cuvec3f_proj(v, b);
    r.unit = vedariv::cuvec3f_normalize(v);
    r.det = A.det();
    r.dot = vedariv::cuvec3f_dot(v, b);
    return r;
}

KORCU_KERNEL void cuvec3f_compute_kf(const cumat3f* A, const cuvec3f* v, results3* out, int n) {
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    // The guard is needed because the launch starts 3 * 128 = 384 threads for 300 elements. The
    // second matrix is the next one in the array, wrapping from 299 to 0. With v.x between -2 and
    // 2 the last argument stays between 0.5 and 4.5, so dividing by it is harmless.
    if (i < n) out[i] = compute3(A[i], A[(i + 1) % n], v[i], v[i].x + 2.5f);
}

TEST_F(runtime_test, cuvec3f_kernel_matches_host_results) {
    const int n = 300;
    std::mt19937 gen(9);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<cumat3f> A(n);
    std::vector<cuvec3f> v(n);
    for (int i = 0; i < n; ++i) {
        for (float& e : A[i].m) e = u(gen);
        v[i] = cuvec3f(u(gen), u(gen), u(gen));
    }
    // Case 2 uses this matrix as its B, so it also covers projection onto a zero vector.
    A[3] = vedariv::cumat3f_zeros();  // singular
    v[5] = cuvec3f();                 // zero axis, zero direction
    cumat3f* dA = nullptr;
    cuvec3f* dv = nullptr;
    results3* dout = nullptr;
    ASSERT_EQ(cudaMalloc(&dA, n * sizeof(cumat3f)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&dv, n * sizeof(cuvec3f)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&dout, n * sizeof(results3)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(dA, A.data(), n * sizeof(cumat3f), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(dv, v.data(), n * sizeof(cuvec3f), cudaMemcpyHostToDevice), cudaSuccess);
    vedariv::launch_kernel(cuvec3f_compute_kf, 3, 128, dA, dv, dout, n);
    // A kernel launch returns before the work is done; waiting here makes errors during execution
    // visible before the results are copied.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    std::vector<results3> out(n);
    ASSERT_EQ(cudaMemcpy(out.data(), dout, n * sizeof(results3), cudaMemcpyDeviceToHost), cudaSuccess);
    cudaFree(dA);
    cudaFree(dv);
    cudaFree(dout);

    if (device_is_a_gpu) {
        // A GPU fuses the multiply-adds and takes sinf and cosf from its own
        // library: each result within 8 ulps of its largest term (a sum of n
        // products differs by about n ulps of it; the inverse carries its
        // cofactor's and the determinant's differences over |det|). The singular
        // case and the zero axis are the same on both.
        constexpr unsigned long long ulps = 8;
        for (int i = 0; i < n; ++i) {
            SCOPED_TRACE(testing::Message() << "case " << i);
            // Must match the expression in the kernel, or the reference would be computed for
            // another angle.
            const float t = v[i].x + 2.5f;
            const results3 h = compute3(A[i], A[(i + 1) % n], v[i], t);
            const results3& d = out[i];
            const float ma = max_abs(A[i].m, 9), mb = max_abs(A[(i + 1) % n].m, 9);
            const float mv = std::fmax(std::fabs(v[i].x), std::fmax(std::fabs(v[i].y), std::fabs(v[i].z)));
            // Upper bounds on the summed term sizes: a cofactor is a difference of two products of
            // two entries, the determinant a sum of six products of three.
            const float cofactor_terms = 2.0f * ma * ma, det_terms = 6.0f * ma * ma * ma;
            for (int k = 0; k < 9; ++k) {
                // An infinite element has no meaningful distance in ulps, and the scale below
                // would divide by a zero determinant, so the singular case is compared exactly.
                if (std::isinf(h.inv.m[k])) {
                    EXPECT_EQ(d.inv.m[k], h.inv.m[k]);
                } else {
                    // The inverse is cofactor / det: an error in the cofactor is divided by |det|,
                    // and a relative error in det is multiplied by the element itself. The bound
                    // therefore grows as the matrix gets closer to singular.
                    const float scale = (cofactor_terms + std::fabs(h.inv.m[k]) * det_terms) / std::fabs(h.det);
                    EXPECT_TRUE(within_ulps_of(d.inv.m[k], h.inv.m[k], ulps, scale));
                }
                EXPECT_TRUE(within_ulps_of(d.prod.m[k], h.prod.m[k], ulps, 3.0f * ma * mb));
                EXPECT_TRUE(within_ulps_of(d.rot.m[k], h.rot.m[k], ulps, 2.0f));
                EXPECT_TRUE(within_ulps_of(d.hodge.m[k], h.hodge.m[k], ulps, mv + ma / std::fabs(t)));
            }
            for (int k = 0; k < 3; ++k) {
                EXPECT_TRUE(within_ulps_of(d.mv[k], h.mv[k], ulps, 3.0f * ma * mv));
                EXPECT_TRUE(within_ulps_of(d.cross[k], h.cross[k], ulps, 2.0f * mv * mb));
                // A projection is never longer than v, and v is at most sqrt(3) * mv long, so 3 *
                // mv covers it.
                EXPECT_TRUE(within_ulps_of(d.proj[k], h.proj[k], ulps, 3.0f * mv));
                // No scale is needed: the squares under the root are all non-negative, so nothing
                // cancels and each component is accurate relative to itself.
                EXPECT_TRUE(within_ulps(d.unit[k], h.unit[k], ulps));
            }
            EXPECT_TRUE(within_ulps_of(d.det, h.det, ulps, det_terms));
            EXPECT_TRUE(within_ulps_of(d.dot, h.dot, ulps, 3.0f * mv * mb));
        }
    } else {
        // The host backend runs the same code without contraction: bit for bit.
        const auto same = [](float a, float b) { return (a == b) || (std::isnan(a) && std::isnan(b)); };
        for (int i = 0; i < n; ++i) {
            const results3 h = compute3(A[i], A[(i + 1) % n], v[i], v[i].x + 2.5f);
            const results3& d = out[i];
            for (int k = 0; k < 9; ++k) {
                EXPECT_TRUE(same(h.inv.m[k], d.inv.m[k]) && same(h.prod.m[k], d.prod.m[k])) << i;
                EXPECT_TRUE(same(h.rot.m[k], d.rot.m[k]) && same(h.hodge.m[k], d.hodge.m[k])) << i;
            }
            for (int k = 0; k < 3; ++k) {
                EXPECT_TRUE(same(h.mv[k], d.mv[k]) && same(h.cross[k], d.cross[k])) << i;
                EXPECT_TRUE(same(h.proj[k], d.proj[k]) && same(h.unit[k], d.unit[k])) << i;
            }
            EXPECT_TRUE(same(h.det, d.det) && same(h.dot, d.dot)) << i;
        }
    }
    // Checked against fixed answers on either kind of device, since the comparisons above would
    // also pass if host and kernel shared the same wrong result.
    EXPECT_EQ(out[3].inv.m[0], inf);
    expect_mat(out[5].rot, vedariv::cumat3f_eye(), "zero axis in the kernel");
}

// ---- Self-test report ---------------------------------------------------------

const char* const cuvec3f_report =
    "test_cudavectf_logic1:\n"
    "a=(1.0000, 2.0000, 3.0000)\n"
    "b=(4.0000, 5.0000, 6.0000)\n"
    "cuvec3f_dot(a,b)=32.0000\n"
    "cuvec3f_cross(a,b)=(-3.0000, 6.0000, -3.0000)\n"
    "cuvec3f_normalize((3,0,4))=(0.6000, 0.0000, 0.8000)\n"
    "M=[1.0000 1.0000 0.0000; 0.0000 1.0000 1.0000; 1.0000 0.0000 1.0000]\n"
    "M*a=(3.0000, 5.0000, 4.0000)\n"
    "M.det()=2.0000\n"
    "M.inverse()=[0.5000 -0.5000 0.5000; 0.5000 0.5000 -0.5000; -0.5000 0.5000 0.5000]\n"
    "M*M.inverse()=[1.0000 0.0000 0.0000; 0.0000 1.0000 0.0000; 0.0000 0.0000 1.0000]\n"
    "cumat3f_zeros().inverse()=[inf inf inf; inf inf inf; inf inf inf]\n"
    "hodge_dual(a)=[0.0000 3.0000 -2.0000; -3.0000 0.0000 1.0000; 2.0000 -1.0000 0.0000]\n"
    "hodge_dual(a)*b=(3.0000, -6.0000, 3.0000)\n"
    "hodge_dual(hodge_dual(a))=(1.0000, 2.0000, 3.0000)\n"
    "rotmat_from_axisangle((0,0,2),pi/6)*(1,0,0)=(0.8660, -0.5000, 0.0000)\n";

TEST(cuvec3f, selftest_prints_its_report) {
    // The whole text must match, including the four decimals and zeros printed without a minus
    // sign. The last line shows the turning direction: (cos 30°, -sin 30°, 0).
    EXPECT_EQ(captured_stdout(vedariv::test_cudavectf_logic1), cuvec3f_report);
}

TEST(cuvec3f, selftest_runs_by_name_from_the_runner) {
    // The program name is a string literal joined to its argument at compile time, and the shell
    // runs the resulting command.
    std::FILE* p = popen(RUVOVERA3_SELFTEST_EXE " test_cudavectf_logic1", "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    // Called after the output has been read to its end; pclose waits for the program, and 0 means
    // that it exited normally with status 0.
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out, cuvec3f_report);
}

// A literal 0 must not become a matrix through the pointer constructor.
static_assert(!adds_literal_zero<cumat3f>::value, "M + 0 must not compile");
// A literal 0 is a null pointer constant, so an implicit pointer constructor would let M + 0 build
// its right operand from a null pointer. is_convertible looks only at implicit conversions, which
// is why it is false here while is_constructible below is true.
static_assert(!std::is_convertible<int, cumat3f>::value && !std::is_convertible<std::nullptr_t, cumat3f>::value &&
                  !std::is_convertible<const float*, cumat3f>::value,
              "cumat3f's pointer constructor is explicit");
static_assert(std::is_constructible<cumat3f, const float*>::value, "direct construction from a pointer stays");

}  // namespace
