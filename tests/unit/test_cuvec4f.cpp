/*
 * Checks cuvec4f and cumat4f by comparing their results, mostly bit for bit, with values worked
 * out by hand or rebuilt by reference functions in this file. The vector tests come first, then
 * compile-time probes of which operands each operation accepts, then matrix storage, arithmetic,
 * determinant and inverse. The reference determinant and cofactor repeat a fixed order of
 * additions, so a mathematically equal but reordered sum in the library makes these tests fail.
 * When Eigen is available, it gives an independent double-precision answer. At the end one
 * function, evaluate, runs on the host and inside a kernel over the same cases, and the two sets
 * of results are compared.
 */
#include "ruvovera3.hpp"

#include <gtest/gtest.h>

#include "eigen_reference.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace {

using vedariv::cumat4f;
using vedariv::cuvec4f;

const float finf = std::numeric_limits<float>::infinity();
const float fnan = std::numeric_limits<float>::quiet_NaN();

// Copies the representation with memcpy, which is defined behaviour where a pointer cast would not
// be. 0.0f gives 0 and -0.0f gives 0x80000000, a difference that == on floats hides.
std::uint32_t bits(float x) {
    std::uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// Bitwise equality, so that -0 differs from 0 and NaN equals NaN.
void expect_same(const cuvec4f& got, const cuvec4f& want) {
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(bits(got[k]), bits(want[k])) << "component " << k << ": " << got[k] << " vs " << want[k];
    }
}
// Compares in storage order, so a reported m[k] is the element in row k % 4 and column k / 4.
void expect_same(const cumat4f& got, const cumat4f& want) {
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(bits(got.m[k]), bits(want.m[k])) << "m[" << k << "]: " << got.m[k] << " vs " << want.m[k];
    }
}

// The row-order constructor fed from a row-major list.
cumat4f from_rows(const std::array<float, 16>& a) {
    // The list is in row order but storage is by columns: a[1] becomes M(0, 1), which lives in
    // m[4].
    return cumat4f(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14],
                   a[15]);
}

// The four arguments land in m[0], m[5], m[10] and m[15], which is why loops below recognise the
// diagonal by k % 5 == 0. The other entries are +0, which matters to bitwise comparisons.
cumat4f diag(float a, float b, float c, float d) {
    return cumat4f(a, 0, 0, 0, 0, b, 0, 0, 0, 0, c, 0, 0, 0, 0, d);
}

// M(i, j) is 4 * i + j + 1. The sixteen values differ, so a swapped or shifted index shows up, and
// they are small integers, so sums and products of a few of them are exact in float.
cumat4f one_to_sixteen_by_rows() {
    return cumat4f(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
}

// ---- vectors ---------------------------------------------------------------

TEST(cuvec4f, an_index_outside_0_to_3_names_x_for_reading_and_writing) {
    // The OR of the four patterns is zero only if each component is +0; a single -0 would set the
    // top bit.
    EXPECT_EQ(bits(cuvec4f()[0]) | bits(cuvec4f()[1]) | bits(cuvec4f()[2]) | bits(cuvec4f()[3]), 0u);

    const cuvec4f c(1, 2, 3, 4);
    cuvec4f v(1, 2, 3, 4);
    const std::pair<int, float> cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4},    {4, 1},
                                           {-1, 1}, {7, 1}, {INT_MAX, 1}, {INT_MIN, 1}};
    for (const auto& [k, want] : cases) {
        EXPECT_EQ(c[k], want) << "k = " << k;
        EXPECT_EQ(v[k], want) << "k = " << k;
    }
    // Comparing addresses shows that indexing returns a reference to the member itself, not to a
    // copy, and that a bad index lands on x.
    EXPECT_EQ(&c[4], &c.x);
    EXPECT_EQ(&v[3], &v.w);

    // Both writes fall on x: it becomes 9, then 9 + 1 = 10, while y, z and w keep their values.
    v[7] = 9;
    v[-2] += 1;
    expect_same(v, cuvec4f(10, 2, 3, 4));
}

TEST(cuvec4f, sums_differences_and_compound_assignments_are_component_wise) {
    cuvec4f a(1, 2, 3, 4);
    // 1e30f swamps the 4 it is combined with: 4 + 1e30 rounds to 1e30 and 4 - 1e30 to -1e30.
    cuvec4f b(0.5f, -2, 10, 1e30f);
    expect_same(a + b, cuvec4f(1.5f, 0, 13, 1e30f));
    expect_same(a - b, cuvec4f(0.5f, 4, -7, -1e30f));
    expect_same(a, cuvec4f(1, 2, 3, 4));  // left unchanged

    cuvec4f c = a;
    // Equal addresses show that the compound operator returns the object it changed, so calls can
    // be chained.
    EXPECT_EQ(&(c += b), &c);
    expect_same(c, cuvec4f(1.5f, 0, 13, 1e30f));
    EXPECT_EQ(&(c -= b), &c);
    expect_same(c, cuvec4f(1, 2, 3, 0));  // 4 + 1e30 - 1e30 is lost to rounding
    EXPECT_EQ(&(c *= 2.0f), &c);
    expect_same(c, cuvec4f(2, 4, 6, 0));

    expect_same(a * 3.0f, cuvec4f(3, 6, 9, 12));
    expect_same(3.0f * a, cuvec4f(3, 6, 9, 12));
}

TEST(cuvec4f, division_divides_each_component_by_the_scalar_on_either_side) {
    const cuvec4f v(4, 6, 8, 10);
    // A scalar on the left does not give reciprocals: 2 / (4, 6, 8, 10) is (2, 3, 4, 5), the same
    // as the vector divided by 2.
    expect_same(2.0f / v, cuvec4f(2, 3, 4, 5));
    expect_same(v / 2.0f, cuvec4f(2, 3, 4, 5));

    // 9/10 and 9*(1/10) round differently: division must be true division.
    const cuvec4f n(9, 13, 18, 21);
    const float ten = 10.0f;
    // Guards the test itself: if both formulas rounded alike for 9 and 10, the comparisons below
    // could not tell division from multiplication by a reciprocal.
    ASSERT_NE(9.0f / ten, 9.0f * (1.0f / ten));
    const cuvec4f want(9.0f / ten, 13.0f / ten, 18.0f / ten, 21.0f / ten);
    expect_same(n / ten, want);
    expect_same(ten / n, want);
    cuvec4f c = n;
    EXPECT_EQ(&(c /= ten), &c);
    expect_same(c, want);

    // 1 / 0 and -1 / 0 give infinities of matching sign, while 0 / 0 and -0 / 0 give NaN. NaN
    // compares unequal to itself, so those components go through isnan instead of EXPECT_EQ.
    const cuvec4f z(1, -1, 0, -0.0f);
    const cuvec4f by_zero(finf, -finf, fnan, fnan);
    for (int k = 0; k < 4; ++k) {
        const float q = (z / 0.0f)[k];
        if (std::isnan(by_zero[k])) {
            EXPECT_TRUE(std::isnan(q)) << k;
        } else {
            EXPECT_EQ(q, by_zero[k]) << k;
        }
    }
}

TEST(cuvec4f, unary_minus_flips_every_sign) {
    expect_same(-cuvec4f(1, 2, 3, 4), cuvec4f(-1, -2, -3, -4));
    // Negation has to flip the sign bit. Computing 0 - x would turn +0 into +0 instead of -0 and
    // fail here.
    expect_same(-cuvec4f(0, -0.0f, finf, -5), cuvec4f(-0.0f, 0, -finf, 5));
}

TEST(cuvec4f, dot_product_accumulates_left_to_right) {
    // Left to right: ((1e8 + 1) - 1e8) + 1 = 1; any other order gives 0 or 2.
    cuvec4f a(1e8f, 1, -1e8f, 1);
    // Neighbouring floats near 1e8 are 8 apart, so the first 1 is lost when added to 1e8 and only
    // the last one survives. Both operands are named, non-const variables because cuvec4f_dot
    // accepts neither const vectors nor temporaries.
    cuvec4f ones(1, 1, 1, 1);
    EXPECT_EQ(vedariv::cuvec4f_dot(a, ones), 1.0f);

    cuvec4f p(1, 2, 3, 4), q(5, -6, 7, 0.5f);
    // The products 5, -12, 21 and 2 and their partial sums are exact, so the result is 16 with no
    // rounding.
    EXPECT_EQ(vedariv::cuvec4f_dot(p, q), 5.0f - 12.0f + 21.0f + 2.0f);
}

TEST(cuvec4f, norm_normalize_and_projection) {
    // The squares sum to 9 + 16 = 25, giving length 5 and the direction (0, 3/5, 0, 4/5). The
    // comparison is bitwise, so the components must be exactly the floats written as 0.6f and
    // 0.8f.
    cuvec4f v(0, 3, 0, 4);
    EXPECT_EQ(vedariv::cuvec4f_norm(v), 5.0f);
    expect_same(vedariv::cuvec4f_normalize(v), cuvec4f(0, 0.6f, 0, 0.8f));

    // a.b is 8 and b.b is 4, so the projection of a on b is 2 * b = (0, 0, 0, 4). The second
    // argument is the direction projected on.
    cuvec4f a(1, 2, 3, 4), b(0, 0, 0, 2);
    expect_same(vedariv::cuvec4f_proj(a, b), cuvec4f(0, 0, 0, 4));

    // No direction (zero or NaN length): the zero vector, not NaN.
    for (cuvec4f none : {cuvec4f(), cuvec4f(-0.0f, 0, 0, 0), cuvec4f(1, fnan, 0, 0)}) {
        // expect_same requires +0 in each component, so even the input holding -0 must not pass
        // its sign on.
        expect_same(vedariv::cuvec4f_normalize(none), cuvec4f());
        expect_same(vedariv::cuvec4f_proj(a, none), cuvec4f());
    }
}

// ---- which calls compile ---------------------------------------------------

template <typename T, typename = void>
struct can_add : std::false_type {};
// Chosen over the false primary template when the expression inside void_t is well formed;
// otherwise substitution fails quietly and the primary's false stands. With T = X& declval yields
// an lvalue, with const X& a const lvalue and with plain X a temporary, so the template argument
// selects the kind of operand probed.
template <typename T>
struct can_add<T, std::void_t<decltype(std::declval<T>() + std::declval<T>())>> : std::true_type {};

template <typename T, typename = void>
struct can_subtract : std::false_type {};
template <typename T>
struct can_subtract<T, std::void_t<decltype(std::declval<T>() - std::declval<T>())>> : std::true_type {};

template <typename T, typename = void>
struct can_scale : std::false_type {};
template <typename T>
struct can_scale<T, std::void_t<decltype(std::declval<T>() * 2.0f)>> : std::true_type {};

// Probed apart from can_scale because the two sides differ by type: a vector may be scaled from
// the left, a matrix may not.
template <typename T, typename = void>
struct can_scale_left : std::false_type {};
template <typename T>
struct can_scale_left<T, std::void_t<decltype(2.0f * std::declval<T>())>> : std::true_type {};

template <typename T, typename = void>
struct can_det : std::false_type {};
template <typename T>
struct can_det<T, std::void_t<decltype(std::declval<T>().det())>> : std::true_type {};

template <typename T, typename = void>
struct can_inverse : std::false_type {};
template <typename T>
struct can_inverse<T, std::void_t<decltype(std::declval<T>().inverse())>> : std::true_type {};

template <typename T, typename = void>
struct can_transpose : std::false_type {};
template <typename T>
struct can_transpose<T, std::void_t<decltype(std::declval<T>().transpose())>> : std::true_type {};

template <typename T, typename = void>
struct can_norm : std::false_type {};
template <typename T>
struct can_norm<T, std::void_t<decltype(vedariv::cuvec4f_norm(std::declval<T>()))>> : std::true_type {};

template <typename T, typename = void>
struct can_dot : std::false_type {};
// Both operands get the same type T, so a false result does not say which of the two parameters
// refused it.
template <typename T>
struct can_dot<T, std::void_t<decltype(vedariv::cuvec4f_dot(std::declval<T>(), std::declval<T>()))>>
    : std::true_type {};

TEST(cuvec4f, non_const_members_and_free_functions_refuse_const_operands) {
    // These assertions fix the interface as it stands, including its refusals. Adding const to one
    // of these operators or parameters would stop this file from compiling, even though ordinary
    // callers would still build.
    static_assert(can_add<cuvec4f&>::value && can_subtract<cuvec4f&>::value);
    static_assert(!can_add<const cuvec4f&>::value && !can_subtract<const cuvec4f&>::value);
    static_assert(can_norm<cuvec4f&>::value && can_dot<cuvec4f&>::value);
    static_assert(!can_norm<const cuvec4f&>::value && !can_dot<const cuvec4f&>::value);
    // A plain type stands for a temporary, which cannot bind to a non-const reference parameter. A
    // nested call such as cuvec4f_norm(a + b) therefore does not compile; the sum has to be stored
    // in a variable first.
    static_assert(!can_norm<cuvec4f>::value && !can_dot<cuvec4f>::value);  // temporaries
    static_assert(can_scale<const cuvec4f&>::value && can_scale_left<const cuvec4f&>::value);

    static_assert(can_add<cumat4f&>::value && can_det<cumat4f&>::value && can_inverse<cumat4f&>::value);
    static_assert(!can_add<const cumat4f&>::value && !can_subtract<const cumat4f&>::value);
    static_assert(!can_scale<const cumat4f&>::value && !can_det<const cumat4f&>::value);
    static_assert(!can_inverse<const cumat4f&>::value && !can_transpose<const cumat4f&>::value);
    static_assert(!can_scale_left<cumat4f&>::value);  // no scalar on the left of a matrix

    // Trivial copyability is what lets objects of these types be moved as raw bytes, as the kernel
    // test does with memory copies between host and device.
    static_assert(std::is_trivially_copyable<cuvec4f>::value && std::is_trivially_copyable<cumat4f>::value);
    SUCCEED();
}

// ---- matrices: storage and indices -----------------------------------------

TEST(cumat4f, value_constructor_takes_rows_and_pointer_constructor_takes_storage) {
    const cumat4f zero;
    for (int k = 0; k < 16; ++k) EXPECT_EQ(bits(zero.m[k]), 0u) << k;

    const cumat4f r = one_to_sixteen_by_rows();
    EXPECT_EQ(r(0, 1), 2.0f);
    EXPECT_EQ(r(1, 0), 5.0f);
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(r(k / 4, k % 4), float(k + 1)) << k;  // k-th argument is M(k div 4, k mod 4)
    }
    // Column 0 of r is 1, 5, 9, 13, and the fifth stored element, 2, begins column 1.
    const float head[] = {1, 5, 9, 13, 2};
    for (int k = 0; k < 5; ++k) EXPECT_EQ(r.m[k], head[k]) << k;

    float p[16];
    for (int k = 0; k < 16; ++k) p[k] = float(k + 1);
    // The same sixteen numbers passed through a pointer are taken as storage, so s is the
    // transpose of r: s(0, 1) reads m[4] = 5 where r(0, 1) is 2.
    const cumat4f s(p);
    EXPECT_EQ(s(0, 1), 5.0f);
    EXPECT_EQ(s(1, 0), 2.0f);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(s.m[k], p[k]) << k;
}

TEST(cumat4f, pair_indices_check_only_the_combined_storage_index) {
    // (i, j) -> storage index reached.
    const struct {
        // The combined index is k = i + 4 * j, replaced by 0 when it falls outside 0 to 15. Row
        // and column are not checked one by one: (4, 0) gives 4, which is M(0, 1), and (-1, 1)
        // gives 3, which is M(3, 0), while (3, 4) gives 19 and so falls back to 0.
        int i, j, k;
    } cases[] = {
        {0, 0, 0},   {3, 0, 3},   {1, 2, 9},     {3, 3, 15},  {4, 0, 4},        {-1, 1, 3},
        {15, 0, 15}, {-4, 4, 12}, {0, 4, 0},     {-1, 0, 0},  {16, 0, 0},       {0, -1, 0},
        {3, 4, 0},   {INT_MAX, 0, 0}, {INT_MIN, 0, 0}, {0, INT_MAX, 0}, {0, INT_MIN, 0},
        // 1 + 4 * 2^30 would wrap to 1 in 32-bit arithmetic.
        {1, 1 << 30, 0}, {INT_MAX, INT_MAX, 0},
    };
    cumat4f M = one_to_sixteen_by_rows();
    // A const view of the same object selects the const overloads, whose returned addresses can
    // then be compared with M's own storage.
    const cumat4f& C = M;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.i << ", " << c.j << ")");
        EXPECT_EQ(&M(c.i, c.j), &M.m[c.k]);
        EXPECT_EQ(&M.at(c.i, c.j), &M.m[c.k]);
        EXPECT_EQ(&C(c.i, c.j), &M.m[c.k]);
        EXPECT_EQ(&C.at(c.i, c.j), &M.m[c.k]);
    }
    EXPECT_EQ(M(4, 0), M(0, 1));
    EXPECT_EQ(M(-1, 1), M(3, 0));

    // The single-index operator follows the same rule on k directly: 0 to 15 pass through and
    // anything else becomes 0.
    const std::pair<int, int> storage[] = {{0, 0}, {7, 7}, {15, 15}, {16, 0}, {-1, 0}, {INT_MAX, 0}, {INT_MIN, 0}};
    for (const auto& [k, want] : storage) {
        EXPECT_EQ(&M[k], &M.m[want]) << k;
        EXPECT_EQ(&C[k], &M.m[want]) << k;
    }

    // A bad index writes M(0,0) and nothing else.
    M(0, 4) = 100;
    M.at(-1, 0) += 1;
    // The three writes reach m[0] in turn: 100, then 101, then 202.
    M[16] *= 2;
    cumat4f want = one_to_sixteen_by_rows();
    want.m[0] = 202;
    expect_same(M, want);
}

// ---- matrices: arithmetic --------------------------------------------------

TEST(cumat4f, element_wise_operations) {
    cumat4f A = one_to_sixteen_by_rows();
    // B is diag(0.5, 1, 1.5, 2). Halves added to integers up to 16 are exact in float, so adding
    // and then subtracting B further down gives back A bit for bit.
    cumat4f B = diag(1, 2, 3, 4) * 0.5f;
    cumat4f S, D, P, N;
    for (int k = 0; k < 16; ++k) {
        S.m[k] = A.m[k] + B.m[k];
        D.m[k] = A.m[k] - B.m[k];
        P.m[k] = A.m[k] * 3.0f;
        N.m[k] = -A.m[k];
    }
    expect_same(A + B, S);
    expect_same(A - B, D);
    expect_same(A * 3.0f, P);
    expect_same(-A, N);
    // The zero matrix must become sixteen -0, which a subtraction from zero would not produce.
    expect_same(-cumat4f(), cumat4f(-0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f,
                                    -0.0f, -0.0f, -0.0f, -0.0f, -0.0f));

    cumat4f C = A;
    EXPECT_EQ(&(C += B), &C);
    expect_same(C, S);
    EXPECT_EQ(&(C -= B), &C);
    expect_same(C, A);
    EXPECT_EQ(&(C *= 3.0f), &C);
    expect_same(C, P);

    // transpose returns a new matrix and leaves A as it was, so the loop can compare the two
    // element by element.
    const cumat4f T = A.transpose();
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_EQ(T(i, j), A(j, i)) << i << "," << j;
}

TEST(cumat4f, quotient_divides_while_compound_quotient_multiplies_by_the_reciprocal) {
    float p[16];
    for (int k = 0; k < 16; ++k) p[k] = float(k + 1);
    cumat4f A(p);
    const float ten = 10.0f;
    const float r = 1.0f / ten;
    ASSERT_NE(9.0f / ten, 9.0f * r);  // m[8] tells the two apart

    // Two expected results from the same input: one divides each element, the other multiplies by
    // a reciprocal rounded once. They differ at least in m[8], so swapping the two library
    // formulas cannot pass.
    cumat4f divided, multiplied;
    for (int k = 0; k < 16; ++k) {
        divided.m[k] = p[k] / ten;
        multiplied.m[k] = p[k] * r;
    }
    expect_same(A / ten, divided);
    cumat4f C = A;
    EXPECT_EQ(&(C /= ten), &C);
    expect_same(C, multiplied);

    // By zero: operator/ gives x/0, operator/= gives x*(1/0), so 0 becomes NaN.
    cumat4f Z = diag(2, -3, 0, 1);
    cumat4f q = Z / 0.0f;
    EXPECT_EQ(q(0, 0), finf);
    EXPECT_EQ(q(1, 1), -finf);
    EXPECT_TRUE(std::isnan(q(2, 2)));
    EXPECT_TRUE(std::isnan(q(0, 1)));
    Z /= 0.0f;
    EXPECT_EQ(Z(0, 0), finf);
    EXPECT_EQ(Z(1, 1), -finf);
    EXPECT_TRUE(std::isnan(Z(2, 2)));
    EXPECT_TRUE(std::isnan(Z(0, 1)));
}

TEST(cumat4f, products_sum_left_to_right_over_the_inner_index) {
    cumat4f A = one_to_sixteen_by_rows();
    // Row 0 gives 1 + 4 + 9 + 16 = 30 and row 1 gives 5 + 12 + 21 + 32 = 70.
    expect_same(A * cuvec4f(1, 2, 3, 4), cuvec4f(30, 70, 110, 150));

    cumat4f B = diag(1, 2, 3, 4);
    // The extra entry makes B asymmetric, so using B's transpose by mistake changes the result. It
    // adds column 0 of A to column 3 of the product: entry (0, 3) is 1 * 1 + 4 * 4 = 17.
    B(0, 3) = 1;
    // Rows of A * B: (a0, 2 a1, 3 a2, a0 + 4 a3).
    expect_same(A * B, cumat4f(1, 4, 9, 17, 5, 12, 21, 37, 9, 20, 33, 57, 13, 28, 45, 77));

    // ((1e8 + 1) - 1e8) + 1 = 1 only in left-to-right order.
    cumat4f L(1e8f, 1, -1e8f, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ((L * cuvec4f(1, 1, 1, 1)).x, 1.0f);
    // With a right operand of ones, each entry in row 0 of the product is the same order-sensitive
    // sum as in the vector case above.
    cumat4f ones(1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1);
    cumat4f LB = L * ones;
    for (int j = 0; j < 4; ++j) EXPECT_EQ(LB(0, j), 1.0f) << j;
}

TEST(cumat4f, compound_product_with_itself_squares) {
    cumat4f M = one_to_sixteen_by_rows();
    M(2, 1) = -3.5f;
    cumat4f copy = M;
    const cumat4f square = copy * copy;
    // Here the right operand is also the destination. The product has to be formed from the old
    // elements; storing entries as they are computed would feed new values into later sums.
    EXPECT_EQ(&(M *= M), &M);
    expect_same(M, square);
    // Row 0 times column 0 is 1 + 10 + 27 + 52 = 90; the changed element M(2, 1) takes no part in
    // it.
    EXPECT_EQ(M(0, 0), 1 * 1 + 2 * 5 + 3 * 9 + 4 * 13.0f);

    cumat4f N = copy;
    N *= diag(1, 1, 1, 1);
    expect_same(N, copy);
}

// ---- determinant and inverse -----------------------------------------------

TEST(cumat4f, det_and_inverse_of_simple_matrices) {
    EXPECT_EQ(diag(1, 1, 1, 1).det(), 1.0f);
    EXPECT_EQ(diag(1, 2, 3, 4).det(), 24.0f);
    EXPECT_EQ(one_to_sixteen_by_rows().det(), 0.0f);  // rank 2, all products exact

    // Exchanges the first two rows of the identity, which makes the determinant -1 and the matrix
    // its own inverse.
    cumat4f swap = cumat4f(0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
    EXPECT_EQ(swap.det(), -1.0f);

    cumat4f inv = diag(2, 4, 8, 16).inverse();
    const cumat4f want = diag(0.5f, 0.25f, 0.125f, 0.0625f);
    // EXPECT_EQ on floats treats 0 and -0 as equal, so this loop leaves the signs of the zeros
    // open.
    for (int k = 0; k < 16; ++k) EXPECT_EQ(inv.m[k], want.m[k]) << k;  // zeros of either sign

    cumat4f iinv = diag(1, 1, 1, 1).inverse();
    for (int k = 0; k < 16; ++k) EXPECT_EQ(iinv.m[k], k % 5 == 0 ? 1.0f : 0.0f) << k;
    cumat4f sinv = swap.inverse();
    for (int k = 0; k < 16; ++k) EXPECT_EQ(sinv.m[k], swap.m[k]) << k;

    // The determinant is about 1e-4, well above the singular threshold. 0.1 has no exact float
    // form, so the result is checked with a tolerance.
    cumat4f tenth = diag(0.1f, 0.1f, 0.1f, 0.1f).inverse();
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_NEAR(tenth(i, j), i == j ? 10.0f : 0.0f, 1e-5f) << i << "," << j;
}

// Sixteen +inf, the singular answer.
void expect_singular(cumat4f M) {
    // The argument is taken by value because inverse() refuses a const matrix; the copy also lets
    // callers pass temporaries such as diag(...).
    const cumat4f inv = M.inverse();
    for (int k = 0; k < 16; ++k) EXPECT_EQ(bits(inv.m[k]), bits(finf)) << "m[" << k << "]";
}

TEST(cumat4f, inverse_threshold_is_1e_minus_7_compared_in_double_precision) {
    const float smallest_inverted = 1.0000000116860974e-07f;  // the float nearest 1e-7
    const float largest_singular = 9.999999406318238e-08f;    // the float just below it
    // Confirms that the decimal literals denote exactly these floats, as the two values must lie
    // on opposite sides of the double 1e-7. In float arithmetic 1e-7f is smallest_inverted itself,
    // so a strict comparison there would reject it as singular.
    ASSERT_EQ(double(smallest_inverted), 1.0000000116860974e-07);
    ASSERT_EQ(double(largest_singular), 9.999999406318238e-08);
    // No float lies between the two values, so together they pin the threshold exactly.
    ASSERT_EQ(std::nextafter(smallest_inverted, 0.0f), largest_singular);

    for (float d : {smallest_inverted, -smallest_inverted, 1e-4f, -1.0f}) {
        SCOPED_TRACE(testing::Message() << "det " << d);
        // With three ones on the diagonal the determinant is d with no rounding, so d alone
        // decides which side of the threshold is tested.
        cumat4f M = diag(d, 1, 1, 1);
        ASSERT_EQ(M.det(), d);
        cumat4f inv = M.inverse();
        const float r = 1.0f / d;
        EXPECT_EQ(inv(0, 0), r);
        // The cofactor here is d and gets multiplied by the rounded reciprocal, so the expected
        // value is d * r, which need not be exactly 1.
        EXPECT_EQ(inv(1, 1), d * r);
        for (int k = 0; k < 16; ++k) EXPECT_TRUE(std::isfinite(inv.m[k])) << k;
    }
    // The threshold applies to the magnitude, hence both signs. NaN belongs here because it is
    // neither above 1e-7 nor below -1e-7.
    for (float d : {largest_singular, -largest_singular, 1e-8f, 0.0f, -0.0f, fnan}) {
        SCOPED_TRACE(testing::Message() << "det " << d);
        expect_singular(diag(d, 1, 1, 1));
    }
    expect_singular(diag(0.01f, 0.01f, 0.01f, 0.01f));  // det 1e-8
    expect_singular(cumat4f());
    cumat4f with_nan = diag(1, 2, 3, 4);
    // The NaN sits off the diagonal, where its terms are multiplied by zeros; 0 * NaN is still
    // NaN, so the determinant becomes NaN.
    with_nan(2, 3) = fnan;
    expect_singular(with_nan);
}

// The documented accumulation orders, rebuilt from their rules by enumerating
// permutations, to pin the exact rounding of det and the cofactors.
int permutation_sign(std::vector<int> p) {
    // Counts the pairs that stand in the wrong order: {1, 0, 2, 3} has one and gives -1, {3, 2, 1,
    // 0} has six and gives +1. Only the relative order counts, so the values may be any distinct
    // integers.
    int inversions = 0;
    for (size_t a = 0; a < p.size(); ++a)
        for (size_t b = a + 1; b < p.size(); ++b) inversions += p[a] > p[b];
    return inversions % 2 ? -1 : 1;
}

// Keeps the remaining values in their order. The callers depend on this: from an ascending list
// the result is ascending too, so element 0 of a remaining pair is the smaller column.
std::vector<int> all_but(const std::vector<int>& from, int skip) {
    std::vector<int> out;
    for (int x : from)
        if (x != skip) out.push_back(x);
    return out;
}

// The first term is stored, not added to the initial 0, because 0 + -0 is +0 and would lose the
// sign of a zero term. Set first to true before each new sum.
void accumulate(float& sum, bool& first, int sign, float term) {
    if (first) {
        sum = sign > 0 ? term : -term;
        first = false;
    } else {
        sum = sign > 0 ? sum + term : sum - term;
    }
}

float reference_det(const cumat4f& M) {
    float d = 0;
    bool first = true;
    const std::vector<int> cols{0, 1, 2, 3};
    // The outer loop takes the column used in row 3, the next one the column used in row 2, both
    // ascending, and the last pair is tried larger column first. The first term is therefore M(0,
    // 3) * M(1, 2) * M(2, 1) * M(3, 0) with sign +, and 24 terms follow this pattern in total.
    for (int c3 : cols) {
        const std::vector<int> rest3 = all_but(cols, c3);
        for (int c2 : rest3) {
            const std::vector<int> ab = all_but(rest3, c2);
            for (auto [c0, c1] : {std::pair{ab[1], ab[0]}, std::pair{ab[0], ab[1]}}) {
                // The parentheses fix the order of multiplication from row 0 to row 3; another
                // grouping may round differently and break the bitwise comparison.
                const float t = ((M(0, c0) * M(1, c1)) * M(2, c2)) * M(3, c3);
                accumulate(d, first, permutation_sign({c0, c1, c2, c3}), t);
            }
        }
    }
    return d;
}

float reference_cofactor(const cumat4f& M, int i, int j) {
    // Entry (i, j) of the inverse needs the minor without row j and column i, so the indices are
    // swapped on purpose. For i = 0, j = 1 the rows are {0, 2, 3}, the columns {1, 2, 3} and the
    // outer sign is -1.
    const std::vector<int> rows = all_but({0, 1, 2, 3}, j);
    const std::vector<int> cols = all_but({0, 1, 2, 3}, i);
    const int outer = (i + j) % 2 ? -1 : 1;
    float s = 0;
    bool first = true;
    for (int c : cols) {
        const std::vector<int> pq = all_but(cols, c);
        for (auto [a, b] : {std::pair{pq[1], pq[0]}, std::pair{pq[0], pq[1]}}) {
            // Rank of each column among the remaining ones gives the sign.
            auto rank = [&](int col) { return int(std::find(cols.begin(), cols.end(), col) - cols.begin()); };
            // For i = j = 0 the first term has a = 3, b = 2, c = 1 with ranks 2, 1, 0. That is
            // three inversions, so the sum begins with -(M(1, 3) * M(2, 2) * M(3, 1)).
            const int sign = outer * permutation_sign({rank(a), rank(b), rank(c)});
            const float t = (M(rows[0], a) * M(rows[1], b)) * M(rows[2], c);
            accumulate(s, first, sign, t);
        }
    }
    return s;
}

// Entries of widely varying magnitude, so that reordered sums round apart.
cumat4f random_matrix(std::mt19937& gen) {
    std::uniform_real_distribution<float> mant(-1.0f, 1.0f);
    std::uniform_int_distribution<int> expo(-6, 6);
    cumat4f M;
    // Scales a value from -1 to 1 by a power of two from 2^-6 to 2^6, so magnitudes reach at most
    // 64.
    for (int k = 0; k < 16; ++k) M.m[k] = std::ldexp(mant(gen), expo(gen));
    return M;
}

// The inverse by the documented steps: sixteen +inf for a determinant of
// magnitude at most 1e-7 (compared in double) or NaN, else each cofactor
// times one reciprocal of the determinant.
cumat4f reference_inverse(const cumat4f& M) {
    const float d = reference_det(M);
    cumat4f want;
    const double dd = d;
    // NaN fails both comparisons and so takes the branch that fills the matrix with infinities. d
    // was widened to double first, so the comparison is with the double 1e-7.
    if (dd > 1e-7 || dd < -1e-7) {
        const float r = 1.0f / d;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) want(i, j) = reference_cofactor(M, i, j) * r;
    } else {
        for (float& x : want.m) x = finf;
    }
    return want;
}

TEST(cumat4f, det_and_inverse_follow_the_documented_accumulation_order) {
    const unsigned seed = 20240607u;
    std::mt19937 gen(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    for (int n = 0; n < 500; ++n) {
        cumat4f M = random_matrix(gen);
        const float d = reference_det(M);
        // The determinant is checked before the inverse, so a wrong summation order there is
        // reported as such and not as sixteen odd inverse entries.
        ASSERT_EQ(bits(M.det()), bits(d)) << "matrix " << n;
        const cumat4f want = reference_inverse(M);
        const cumat4f inv = M.inverse();
        for (int k = 0; k < 16; ++k) ASSERT_EQ(bits(inv.m[k]), bits(want.m[k])) << "matrix " << n << " m[" << k << "]";

        // R(0,0) term by term, as written out for callers.
        const float s00 = ((((-(M(1, 3) * M(2, 2) * M(3, 1)) + M(1, 2) * M(2, 3) * M(3, 1)) +
                            M(1, 3) * M(2, 1) * M(3, 2)) -
                           M(1, 1) * M(2, 3) * M(3, 2)) -
                          M(1, 2) * M(2, 1) * M(3, 3)) +
                         M(1, 1) * M(2, 2) * M(3, 3);
        // A singular matrix has +inf in want.m[0], and the cofactor formula does not apply to it,
        // so those matrices are passed over.
        if (std::isfinite(want.m[0])) ASSERT_EQ(bits(inv(0, 0)), bits(s00 * (1.0f / d))) << "matrix " << n;
    }
}

// Sparse matrices of signed zeros, small and huge entries: many cofactors
// are sums of zeros, whose sign depends on whether each step adds or
// subtracts, and two huge entries overflow to infinities. A NaN only has to
// be a NaN: IEEE arithmetic leaves its sign open, and compilers rewrite
// (-a) + b as b - a.
TEST(cumat4f, inverse_keeps_the_signs_of_zero_cofactors) {
    const unsigned seed = 977u;
    std::mt19937 gen(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const float values[] = {0.0f, -0.0f, 0.0f, -0.0f, 1.0f, -1.0f, 2.0f, -3.0f, 0x1p70f, -0x1p70f};
    for (int n = 0; n < 4000; ++n) {
        cumat4f M;
        // Even-numbered matrices draw from the first eight values, half of them zeros;
        // odd-numbered ones can also draw 2^70 of either sign. The product of two such entries is
        // 2^140, beyond the float range, which ends just below 2^128.
        for (float& x : M.m) x = values[gen() % (n % 2 == 0 ? 8 : 10)];
        const cumat4f want = reference_inverse(M);
        const cumat4f inv = M.inverse();
        for (int k = 0; k < 16; ++k) {
            if (std::isnan(want.m[k])) {
                ASSERT_TRUE(std::isnan(inv.m[k])) << "matrix " << n << " m[" << k << "]";
            } else {
                ASSERT_EQ(bits(inv.m[k]), bits(want.m[k])) << "matrix " << n << " m[" << k << "]";
            }
        }
    }
}

// Row-major list of a well-conditioned matrix: random entries plus 4 I.
std::array<float, 16> random_rows(std::mt19937& gen) {
    // Diagonal entries lie between 3 and 5 while the other three in a row add up to at most 3 in
    // magnitude, which keeps the matrix invertible.
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::array<float, 16> a;
    for (int k = 0; k < 16; ++k) a[k] = u(gen) + (k % 5 == 0 ? 4.0f : 0.0f);
    return a;
}

#if RUVOVERA3_HAVE_EIGEN
// Widens the entries to double, so the rounding error in Eigen's results is tiny beside that of
// the float results under test. Access by (i, j) keeps the conversion independent of storage
// order.
Eigen::Matrix4d to_eigen(const std::array<float, 16>& rows) {
    Eigen::Matrix4d E;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) E(i, j) = rows[4 * i + j];
    return E;
}

TEST(cumat4f, det_inverse_and_products_agree_with_eigen) {
    const unsigned seed = 7u;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    for (int n = 0; n < 200; ++n) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", matrix " << n);
        const std::array<float, 16> a = random_rows(gen), b = random_rows(gen);
        cumat4f A = from_rows(a), B = from_rows(b);
        const Eigen::Matrix4d EA = to_eigen(a), EB = to_eigen(b);

        // Storage is column-major, as Eigen's default.
        ASSERT_TRUE((Eigen::Map<const Eigen::Matrix4f>(A.m) == EA.cast<float>()));

        const double det = EA.determinant();
        // The tolerance is relative because the determinant is large, around 4^4 = 256, and varies
        // from matrix to matrix.
        EXPECT_NEAR(A.det(), det, 2e-5 * std::abs(det));

        const Eigen::Matrix4d inv = EA.inverse();
        const Eigen::Matrix4d prod = EA * EB;
        const cumat4f Ainv = A.inverse(), AB = A * B;
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                // Entries of the inverse are around 1/4 and entries of the product reach about 28,
                // hence the tighter bound for the inverse.
                EXPECT_NEAR(Ainv(i, j), inv(i, j), 1e-6) << i << "," << j;
                EXPECT_NEAR(AB(i, j), prod(i, j), 1e-5) << i << "," << j;
            }
        }
        const cuvec4f v(u(gen), u(gen), u(gen), u(gen));
        const Eigen::Vector4d ev = EA * Eigen::Vector4d(v.x, v.y, v.z, v.w);
        const cuvec4f Av = A * v;
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(Av[i], ev(i), 1e-5) << i;

        // A times its inverse is the identity up to rounding.
        const cumat4f I = A * Ainv;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) EXPECT_NEAR(I(i, j), i == j ? 1.0 : 0.0, 1e-5) << i << "," << j;
    }
}
#else
// Defines a test of the same name for builds without Eigen, so the name exists in either
// configuration.
TEST(cumat4f, det_inverse_and_products_agree_with_eigen) { RUVOVERA3_SKIP_WITHOUT_EIGEN(); }
#endif

// ---- device path -----------------------------------------------------------

struct case4 {
    // Inputs of one evaluation: two matrices, two vectors and a scalar. The array of cases goes to
    // the device as raw bytes, so the members must stay trivially copyable.
    cumat4f a, b;
    cuvec4f v, w;
    float s;
};

// One member per operation, so a mismatch points at the operation behind it. One branch of the
// kernel test compares the whole struct with memcmp; a member that evaluate does not set, or
// padding between members, would make that comparison meaningless.
struct outcome4 {
    float det, dot, norm, pair_index;
    cumat4f inverse, product, transpose, quotient, reciprocal_quotient, sum, negated, squared;
    cuvec4f mv, normalized, projected, negated_v, v_quotient;
};

// Shared by the host and the kernel, so both run the same expressions. The case is passed by value
// because several operators refuse const operands, and callers hold const cases.
KORCU_HD outcome4 evaluate(case4 c) {
    outcome4 o;
    o.det = c.a.det();
    o.dot = vedariv::cuvec4f_dot(c.v, c.w);
    o.norm = vedariv::cuvec4f_norm(c.v);
    // Exercises the index rule on both sides: (-1, 1) reaches m[3], and (0, 4) gives 16, out of
    // range, and falls back to m[0].
    o.pair_index = c.a(-1, 1) + c.a.at(0, 4);
    o.inverse = c.a.inverse();
    o.product = c.a * c.b;
    o.transpose = c.a.transpose();
    o.quotient = c.a / c.s;
    // Starts from a copy because the compound operator changes its left side, and c.a is still
    // needed below.
    o.reciprocal_quotient = c.a;
    o.reciprocal_quotient /= c.s;
    o.sum = c.a + c.b - c.a * c.s;
    o.negated = -c.a;
    o.squared = c.a;
    // Squares in place, so the kernel also covers the case where destination and right operand are
    // one object.
    o.squared *= o.squared;
    o.mv = c.a * c.v;
    o.normalized = vedariv::cuvec4f_normalize(c.v);
    o.projected = vedariv::cuvec4f_proj(c.v, c.w);
    o.negated_v = -c.v;
    // The scalar on the left still divides the vector: each component is (v + w) / s.
    o.v_quotient = c.s / (c.v + c.w);
    return o;
}

KORCU_KERNEL void evaluate_kf(const case4* in, outcome4* out, int n) {
    const int g = int(blockIdx.x * blockDim.x + threadIdx.x);
    // The launch may start more threads than there are cases; the surplus ones must not touch the
    // arrays.
    if (g < n) out[g] = evaluate(in[g]);
}

TEST_F(runtime_test, a_kernel_computes_what_the_host_computes) {
    static_assert(std::is_trivially_copyable<case4>::value && std::is_trivially_copyable<outcome4>::value);
    std::mt19937 gen(99u);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    std::vector<case4> cases;
    for (int n = 0; n < 70; ++n) {
        case4 c;
        // The first matrix is well conditioned so that its inverse is meaningful, while the second
        // has entries of widely spread magnitude to stress the sums.
        c.a = from_rows(random_rows(gen));
        c.b = random_matrix(gen);
        c.v = cuvec4f(u(gen), u(gen), u(gen), u(gen));
        c.w = cuvec4f(u(gen), u(gen), u(gen), u(gen));
        c.s = u(gen);
        cases.push_back(c);
    }
    // Singular matrices, the threshold, zero vectors and a zero scalar too.
    cases[0].a = cumat4f();
    // The two floats on either side of the 1e-7 threshold: this case must give infinities and the
    // next one a finite inverse, on the device as well.
    cases[1].a = diag(9.999999406318238e-08f, 1, 1, 1);
    cases[2].a = diag(1.0000000116860974e-07f, 1, 1, 1);
    cases[3].v = cuvec4f();
    cases[4].w = cuvec4f();
    cases[5].s = 0.0f;
    const int n = int(cases.size());

    case4* din = nullptr;
    outcome4* dout = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&din), n * sizeof(case4)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&dout), n * sizeof(outcome4)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(din, cases.data(), n * sizeof(case4), cudaMemcpyHostToDevice), cudaSuccess);
    // 3 times 32 makes 96 threads for the 70 cases, so the last 26 do nothing. Raising the number
    // of cases above 96 needs a larger launch, or the results at the end stay unwritten.
    vedariv::launch_kernel(evaluate_kf, 3, 32, static_cast<const case4*>(din), dout, n);
    // Waits for the kernel before its results are read. EXPECT records a failure and goes on, so
    // control still reaches the two cudaFree calls, where ASSERT would return early.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    std::vector<outcome4> got(n);
    EXPECT_EQ(cudaMemcpy(got.data(), dout, n * sizeof(outcome4), cudaMemcpyDeviceToHost), cudaSuccess);
    cudaFree(din);
    cudaFree(dout);

    if (device_is_a_gpu) {
        // A GPU fuses the multiply-adds: each fused result within 8 ulps of its
        // largest term (a sum of n products differs by about n ulps of it; the
        // inverse carries its cofactor's and the determinant's differences over
        // |det|). What has no product followed by a sum (transpose, negations,
        // quotients, the reciprocal product, the index rule) and the singular
        // cases are the same bit for bit.
        constexpr unsigned long long ulps = 8;
        // Largest component magnitude, used to bound the size of single products in the tolerances
        // below.
        const auto vmax = [](const cuvec4f& v) {
            return std::fmax(std::fmax(std::fabs(v[0]), std::fabs(v[1])), std::fmax(std::fabs(v[2]), std::fabs(v[3])));
        };
        for (int k = 0; k < n; ++k) {
            SCOPED_TRACE(testing::Message() << "case " << k);
            const case4& c = cases[k];
            const outcome4 want = evaluate(c);
            const outcome4& d = got[k];
            const float ma = max_abs(c.a.m, 16), mb = max_abs(c.b.m, 16), mv = vmax(c.v), mw = vmax(c.w);
            // A cofactor sums 6 products of three entries and the determinant 24 products of four.
            // Each product is bounded by the matching power of the largest entry, giving an upper
            // limit on the size of either sum.
            const float cofactor_terms = 6.0f * ma * ma * ma, det_terms = 24.0f * ma * ma * ma * ma;
            EXPECT_TRUE(within_ulps_of(d.det, want.det, ulps, det_terms));
            EXPECT_TRUE(within_ulps_of(d.dot, want.dot, ulps, 4.0f * mv * mw));
            // Sums of squares cannot cancel, so a tolerance relative to the result itself is
            // enough for the norm. The dot product can cancel to nearly zero and needs the size of
            // its terms as scale.
            EXPECT_TRUE(within_ulps(d.norm, want.norm, ulps));
            EXPECT_EQ(bits(d.pair_index), bits(want.pair_index));
            for (int e = 0; e < 16; ++e) {
                SCOPED_TRACE(testing::Message() << "m[" << e << "]");
                // Singular cases are compared exactly and kept out of the scaled check, whose
                // scale divides by the determinant, 0 in the first case.
                if (std::isinf(want.inverse.m[e])) {
                    EXPECT_EQ(bits(d.inverse.m[e]), bits(want.inverse.m[e]));
                } else {
                    // For a quotient c / d, an error in c counts as its size over |d|, and an
                    // error in d as |c / d| times its size over |d|; the scale adds the two.
                    const float scale = (cofactor_terms + std::fabs(want.inverse.m[e]) * det_terms) / std::fabs(want.det);
                    EXPECT_TRUE(within_ulps_of(d.inverse.m[e], want.inverse.m[e], ulps, scale));
                }
                EXPECT_TRUE(within_ulps_of(d.product.m[e], want.product.m[e], ulps, 4.0f * ma * mb));
                EXPECT_EQ(bits(d.transpose.m[e]), bits(want.transpose.m[e]));
                EXPECT_EQ(bits(d.quotient.m[e]), bits(want.quotient.m[e]));
                EXPECT_EQ(bits(d.reciprocal_quotient.m[e]), bits(want.reciprocal_quotient.m[e]));
                EXPECT_TRUE(within_ulps_of(d.sum.m[e], want.sum.m[e], ulps, ma + mb + ma * std::fabs(c.s)));
                EXPECT_EQ(bits(d.negated.m[e]), bits(want.negated.m[e]));
                EXPECT_TRUE(within_ulps_of(d.squared.m[e], want.squared.m[e], ulps, 4.0f * ma * ma));
            }
            for (int e = 0; e < 4; ++e) {
                SCOPED_TRACE(testing::Message() << "component " << e);
                EXPECT_TRUE(within_ulps_of(d.mv[e], want.mv[e], ulps, 4.0f * ma * mv));
                EXPECT_TRUE(within_ulps(d.normalized[e], want.normalized[e], ulps));
                // A projection of v is no longer than v, whose length is at most 2 * mv, so 4 * mv
                // is a generous scale even when components of the result are near zero.
                EXPECT_TRUE(within_ulps_of(d.projected[e], want.projected[e], ulps, 4.0f * mv));
                EXPECT_EQ(bits(d.negated_v[e]), bits(want.negated_v[e]));
                EXPECT_EQ(bits(d.v_quotient[e]), bits(want.v_quotient[e]));
            }
        }
    } else {
        for (int k = 0; k < n; ++k) {
            const outcome4 want = evaluate(cases[k]);
            // Without a GPU no fused operations are allowed for, so the structs must agree in each
            // byte.
            EXPECT_EQ(std::memcmp(&got[k], &want, sizeof want), 0) << "case " << k;
        }
    }
    // These checks do not rely on the host's results: had host and device the same error, the
    // comparisons above would still pass. Case 0 is the zero matrix and cases 1 and 2 lie just
    // below and just above the threshold.
    EXPECT_EQ(bits(got[0].inverse.m[5]), bits(finf));
    EXPECT_EQ(bits(got[1].inverse.m[0]), bits(finf));
    EXPECT_TRUE(std::isfinite(got[2].inverse.m[0]));
    expect_same(got[3].normalized, cuvec4f());
    expect_same(got[4].projected, cuvec4f());
}

// A literal 0 must not become a matrix through the pointer constructor.
static_assert(!adds_literal_zero<cumat4f>::value, "M + 0 must not compile");
// An implicit conversion would let a null pointer constant such as 0 become a matrix read from
// address zero, so the pointer constructor has to stay explicit.
static_assert(!std::is_convertible<int, cumat4f>::value && !std::is_convertible<std::nullptr_t, cumat4f>::value &&
                  !std::is_convertible<const float*, cumat4f>::value,
              "cumat4f's pointer constructor is explicit");
// is_constructible covers the explicit form cumat4f(p), which the storage test above uses.
static_assert(std::is_constructible<cumat4f, const float*>::value, "direct construction from a pointer stays");

}  // namespace
