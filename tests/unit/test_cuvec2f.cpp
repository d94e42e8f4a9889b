// cuvec2f and cumat2f: interface, index rules, known answers, the singular
// and division-by-zero cases, Eigen as a reference, a kernel run against the
// host, and the self-test's report.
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

using vedariv::cumat2f;
using vedariv::cuvec2f;

// The expected value wherever a test divides a non-zero number by +0 or inverts a singular matrix.
// It compares equal to itself, so EXPECT_EQ works on it, while NaN results need std::isnan.
constexpr float inf = std::numeric_limits<float>::infinity();

// ---- What exists, and on what it may be called ------------------------------

template <typename A, typename B, typename = void>
struct has_plus : std::false_type {};
// Chosen only when the sum is well formed; otherwise substitution fails quietly and the false
// primary above stays. Passing a const reference type as A makes declval yield a const lvalue, so
// the trait also tells whether the operator accepts const operands.
template <typename A, typename B>
struct has_plus<A, B, std::void_t<decltype(std::declval<A>() + std::declval<B>())>> : std::true_type {};
template <typename A, typename B, typename = void>
struct has_times : std::false_type {};
template <typename A, typename B>
struct has_times<A, B, std::void_t<decltype(std::declval<A>() * std::declval<B>())>> : std::true_type {};
template <typename A, typename = void>
struct has_det : std::false_type {};
// Asked with a const reference this reports whether det is a const member, and with a plain
// reference whether it exists at all. The assertions below need both answers to tell a non-const
// member from an absent one.
template <typename A>
struct has_det<A, std::void_t<decltype(std::declval<A>().det())>> : std::true_type {};
template <typename A, typename = void>
struct has_inverse : std::false_type {};
template <typename A>
struct has_inverse<A, std::void_t<decltype(std::declval<A>().inverse())>> : std::true_type {};
template <typename A, typename = void>
struct has_transpose : std::false_type {};
template <typename A>
struct has_transpose<A, std::void_t<decltype(std::declval<A>().transpose())>> : std::true_type {};

// The vector's binary operators are const; of the matrix's members, det and
// inverse are not, transpose and the products are.
static_assert(has_plus<const cuvec2f&, const cuvec2f&>::value);
static_assert(has_times<const cuvec2f&, const cuvec2f&>::value);
static_assert(has_plus<const cumat2f&, const cumat2f&>::value);
static_assert(has_times<const cumat2f&, const cumat2f&>::value);
static_assert(has_transpose<const cumat2f&>::value);
// Both halves pin the constness: adding const to det would break the first, removing det the
// second. Because of this rule the tests keep matrices they invert non-const, and compute2 takes
// its first matrix by value.
static_assert(!has_det<const cumat2f&>::value && has_det<cumat2f&>::value);
static_assert(!has_inverse<const cumat2f&>::value && has_inverse<cumat2f&>::value);
// Scalars on either side of a matrix, and the row vector on the left.
static_assert(has_times<float, const cumat2f&>::value && has_times<const cumat2f&, float>::value);
// The exact type matters here: a row vector times a matrix has to be a vector again, not something
// merely convertible to one.
static_assert(std::is_same<decltype(std::declval<const cuvec2f&>() * std::declval<const cumat2f&>()), cuvec2f>::value);
static_assert(std::is_same<decltype(-std::declval<const cuvec2f&>()), cuvec2f>::value);
static_assert(std::is_same<decltype(std::declval<cuvec2f&>() += cuvec2f()), cuvec2f&>::value);
// A reference, not a copy, is required of const access; the index tests take the address of the
// result to find out which element was selected.
static_assert(std::is_same<decltype(std::declval<const cumat2f&>()(0, 0)), const float&>::value);
static_assert(std::is_same<decltype(std::declval<const cumat2f&>().data()), const float*>::value);

// ---- Construction and index rules -------------------------------------------

TEST(cuvec2f, index_one_is_y_and_every_other_index_is_x) {
    // The const alias and the object itself reach the two overloads of operator[], so each index
    // is tried on both.
    cuvec2f v(1.0f, 2.0f);
    const cuvec2f& cv = v;
    EXPECT_EQ(v[1], 2.0f);
    for (int k : {0, 2, -1, 5, INT_MAX, INT_MIN}) {
        EXPECT_EQ(cv[k], 1.0f) << "k=" << k;
        // Comparing addresses shows that x itself is selected. A value comparison would also
        // accept a copy or another field that happened to hold 1.
        EXPECT_EQ(&v[k], &v.x) << "k=" << k;
    }
    v[5] = 9.0f;
    EXPECT_EQ(v.x, 9.0f);
    EXPECT_EQ(v.y, 2.0f);
    EXPECT_EQ(cuvec2f().x, 0.0f);
    EXPECT_EQ(cuvec2f().y, 0.0f);
}

TEST(cumat2f, four_values_and_pointer_are_both_read_column_by_column) {
    const float p[4] = {1, 2, 3, 4};
    // Both constructors must give the same layout. With 1, 2, 3, 4 the first column is (1, 2), so
    // M(1,0) is m[1] = 2 and M(0,1) is m[2] = 3; a row-by-row reading would swap these two.
    for (const cumat2f& M : {cumat2f(1.0f, 2.0f, 3.0f, 4.0f), cumat2f(p)}) {
        EXPECT_EQ(M(0, 0), 1.0f);
        EXPECT_EQ(M(1, 0), 2.0f);
        EXPECT_EQ(M(0, 1), 3.0f);
        EXPECT_EQ(M(1, 1), 4.0f);
        EXPECT_EQ(M.data()[1], 2.0f);
        EXPECT_EQ(M.data(), &M.m[0]);
    }
    // The range binds to a member of the temporary, which keeps the whole temporary alive until
    // the loop ends.
    for (float e : cumat2f().m) EXPECT_EQ(e, 0.0f);
}

// Only the combined index i + 2j is checked: some bad pairs reach another
// element, the rest fall back to m[0]; nothing falls outside the object.
TEST(cumat2f, index_rule_checks_only_the_combined_storage_index) {
    struct pair_case {
        int i, j, storage;
    };
    // The storage column is i + 2j when that lies in 0..3, and 0 otherwise. For example (2,0)
    // gives 2 and (-1,1) gives -1 + 2 = 1, both real elements though the pair is bad, while (2,1)
    // gives 4 and falls back to 0.
    const pair_case cases[] = {
        {0, 0, 0}, {1, 0, 1}, {0, 1, 2}, {1, 1, 3},  {2, 0, 2},       {-1, 1, 1},      {3, 0, 3},
        {0, 2, 0}, {4, 0, 0}, {-1, 0, 0}, {2, 1, 0}, {INT_MAX, 0, 0}, {0, INT_MIN, 0}, {INT_MAX, INT_MAX, 0},
    };
    cumat2f M(1.0f, 2.0f, 3.0f, 4.0f);
    const cumat2f& CM = M;
    for (const auto& c : cases) {
        // The call operator and at(), each const and non-const, must obey the same rule, hence
        // four address checks for each pair.
        EXPECT_EQ(&M(c.i, c.j), &M.m[c.storage]) << c.i << "," << c.j;
        EXPECT_EQ(&M.at(c.i, c.j), &M.m[c.storage]) << c.i << "," << c.j;
        EXPECT_EQ(&CM(c.i, c.j), &M.m[c.storage]) << c.i << "," << c.j;
        EXPECT_EQ(&CM.at(c.i, c.j), &M.m[c.storage]) << c.i << "," << c.j;
    }
    EXPECT_EQ(M(2, 0), 3.0f);
    EXPECT_EQ(M(-1, 1), 2.0f);
    EXPECT_EQ(M(0, 2), 1.0f);
    EXPECT_EQ(CM[4], 1.0f);
    for (int k : {-1, 4, 100, INT_MIN}) EXPECT_EQ(&M[k], &M.m[0]) << k;
    M(0, 2) = 9.0f;  // a write through a bad index lands on M(0,0) too
    EXPECT_EQ(M.m[0], 9.0f);
}

// The combined index is formed without wrapping: a pair whose true index is
// far out of range but equal to 0..3 modulo 2^32 still selects m[0].
TEST(cumat2f, index_pairs_beyond_the_int_range_select_m0) {
    // Each true index here is off by a multiple of 2^32 from 1, 2 or 3, never from 0, so 32-bit
    // wrapping would pick a wrong element and be noticed. For (3, INT_MAX) the true index is 3 +
    // 4294967294 = 4294967297, which wraps to 1.
    const int wrapping[][2] = {
        {1, INT_MIN}, {2, INT_MIN}, {3, INT_MIN}, {3, INT_MAX}, {4, INT_MAX}, {INT_MAX, 1073741825},
    };
    // True indices 0..3 reached from extreme operands, and their neighbours
    // just outside.
    struct pair_case {
        int i, j, storage;
    };
    // Large operands that cancel must still reach their element: -2147483643 + 2 * 1073741823 = 3
    // selects m[3], and one more in i gives 4, which selects m[0]. Clamping or rejecting i and j
    // separately would fail these rows.
    const pair_case bounds[] = {
        {INT_MIN, 1073741824, 0},  {INT_MIN + 1, 1073741824, 1}, {-2147483643, 1073741823, 3},
        {-2147483642, 1073741823, 0}, {INT_MAX, -1073741822, 3}, {INT_MAX, -1073741821, 0},
        {INT_MAX, -1073741824, 0},  {-1, 0, 0},                   {3, 0, 3},
        {4, 0, 0},                  {INT_MIN, INT_MIN, 0},        {INT_MAX, INT_MAX, 0},
    };
    cumat2f M(1.0f, 2.0f, 3.0f, 4.0f);
    const cumat2f& CM = M;
    auto check = [&](int i, int j, int storage) {
        EXPECT_EQ(&M(i, j), &M.m[storage]) << i << "," << j;
        EXPECT_EQ(&M.at(i, j), &M.m[storage]) << i << "," << j;
        EXPECT_EQ(&CM(i, j), &M.m[storage]) << i << "," << j;
        EXPECT_EQ(&CM.at(i, j), &M.m[storage]) << i << "," << j;
    };
    for (const auto& p : wrapping) check(p[0], p[1], 0);
    for (const auto& c : bounds) check(c.i, c.j, c.storage);
}

// A literal 0 must not become a matrix through the pointer constructor.
static_assert(!adds_literal_zero<cumat2f>::value, "M + 0 must not compile");
// is_convertible works on types and cannot see that a literal 0 is a null pointer constant. The
// sum with a literal 0 is therefore probed separately above, and nullptr_t is listed here beside
// int.
static_assert(!std::is_convertible<int, cumat2f>::value && !std::is_convertible<std::nullptr_t, cumat2f>::value &&
                  !std::is_convertible<const float*, cumat2f>::value,
              "cumat2f's pointer constructor is explicit");
// Explicit stops only implicit conversions; the column-order test above still builds a matrix from
// an array this way.
static_assert(std::is_constructible<cumat2f, const float*>::value, "direct construction from a pointer stays");

// ---- Known answers ----------------------------------------------------------

void expect_vec(const cuvec2f& v, float x, float y, const char* what) {
    // EXPECT rather than ASSERT, so a failure in x does not hide one in y. Equality is exact,
    // which means a NaN component can never pass.
    EXPECT_EQ(v.x, x) << what;
    EXPECT_EQ(v.y, y) << what;
}
// Expected values given row by row, as a matrix is read.
void expect_rows(const cumat2f& M, float m00, float m01, float m10, float m11, const char* what) {
    // Row order differs from storage order: cumat2f(1, 2, 3, 4) is expected as 1, 3, 2, 4, since
    // m01 is m[2] and m10 is m[1].
    EXPECT_EQ(M(0, 0), m00) << what;
    EXPECT_EQ(M(0, 1), m01) << what;
    EXPECT_EQ(M(1, 0), m10) << what;
    EXPECT_EQ(M(1, 1), m11) << what;
}

// The operands are picked so that every result is exactly representable as a float, which is why
// exact comparison is sound here.
TEST(cuvec2f, arithmetic_known_answers) {
    const cuvec2f a(1.0f, 2.0f), b(3.0f, 4.0f), c(4.0f, 8.0f);
    expect_vec(a + b, 4, 6, "a+b");
    expect_vec(a - b, -2, -2, "a-b");
    expect_vec(a * b, 3, 8, "vector product is per component");
    expect_vec(cuvec2f(3, 8) / b, 1, 2, "vector quotient is per component");
    expect_vec(2.0f / c, 0.5f, 0.25f, "scalar on the left is divided by each component");
    expect_vec(c / 2.0f, 2, 4, "v / s");
    expect_vec(c * 0.5f, 2, 4, "v * s");
    expect_vec(0.5f * c, 2, 4, "s * v");
    expect_vec(-a, -1, -2, "unary minus");
    EXPECT_EQ(vedariv::cuvec2f_dot(a, b), 11.0f);
    // The cross product is a.x * b.y - a.y * b.x, so x cross y gives +1. The swapped call on the
    // next line pins the sign.
    EXPECT_EQ(vedariv::cuvec2f_cross(cuvec2f(1, 0), cuvec2f(0, 1)), 1.0f);
    EXPECT_EQ(vedariv::cuvec2f_cross(cuvec2f(0, 1), cuvec2f(1, 0)), -1.0f);
    EXPECT_EQ(vedariv::cuvec2f_norm(cuvec2f(3, 4)), 5.0f);
}

// The steps build on one another and cannot be reordered: (1,2) becomes (4,6), (3,5), (6,10) and
// finally (2, 10/3). Comparing the address of the result with v shows that a reference to the
// object comes back, not a copy.
TEST(cuvec2f, compound_assignments_act_in_place_and_return_the_object) {
    cuvec2f v(1.0f, 2.0f);
    EXPECT_EQ(&(v += cuvec2f(3, 4)), &v);
    expect_vec(v, 4, 6, "+=");
    EXPECT_EQ(&(v -= cuvec2f(1, 1)), &v);
    expect_vec(v, 3, 5, "-=");
    EXPECT_EQ(&(v *= 2.0f), &v);
    expect_vec(v, 6, 10, "*=");
    EXPECT_EQ(&(v /= 3.0f), &v);
    // 10/3 tells true division from multiplication by a rounded reciprocal: 10 times the float 1/3
    // lands one place higher.
    expect_vec(v, 2.0f, 10.0f / 3.0f, "/= divides truly");
}

TEST(cuvec2f, normalize_and_proj_with_their_zero_cases) {
    expect_vec(vedariv::cuvec2f_normalize(cuvec2f(3, 4)), 0.6f, 0.8f, "normalize (3,4)");
    expect_vec(vedariv::cuvec2f_normalize(cuvec2f(0, 0)), 0, 0, "normalize zero");
    // A NaN length is treated like a zero length: the result is the zero vector and the NaN does
    // not spread to the caller.
    expect_vec(vedariv::cuvec2f_normalize(cuvec2f(std::nanf(""), 1)), 0, 0, "normalize NaN length");
    // The dot product 15 over the squared length 25 is 0.6, and 0.6 times (0,5) gives (0,3).
    expect_vec(vedariv::cuvec2f_proj(cuvec2f(2, 3), cuvec2f(0, 5)), 0, 3, "proj onto y");
    // Every finite a; an infinite component would make the dot product NaN.
    for (const cuvec2f& a : {cuvec2f(2, 3), cuvec2f(-1e30f, 7), cuvec2f(0, 0)}) {
        expect_vec(vedariv::cuvec2f_proj(a, cuvec2f(0, 0)), 0, 0, "proj onto zero");
    }
}

TEST(cumat2f, products_det_inverse_transpose_known_answers) {
    cumat2f M(1.0f, 2.0f, 3.0f, 4.0f);  // rows (1, 3), (2, 4)
    EXPECT_EQ(M.det(), -2.0f);
    // With determinant 1*4 - 3*2 = -2, the adjugate rows (4, -3), (-2, 1) divided by -2 give (-2,
    // 1.5), (1, -0.5).
    expect_rows(M.inverse(), -2.0f, 1.5f, 1.0f, -0.5f, "inverse");
    // With a vector of ones, M*v sums the rows to (4, 6), and v*M on the next line sums the
    // columns to (3, 7). The two differ, so a mixed-up side or a transposed layout shows.
    expect_vec(M * cuvec2f(1, 1), 4, 6, "M*v");
    expect_vec(cuvec2f(1, 1) * M, 3, 7, "v*M");
    expect_rows(M.transpose(), 1, 2, 3, 4, "transpose");
    expect_rows(M * M, 7, 15, 10, 22, "M*M");
    expect_rows(M + M, 2, 6, 4, 8, "M+M");
    expect_rows(M - M.transpose(), 0, 1, -1, 0, "M-M^T");
    expect_rows(-M, -1, -3, -2, -4, "unary minus");
    expect_rows(M * 2.0f, 2, 6, 4, 8, "M*s");
    expect_rows(2.0f * M, 2, 6, 4, 8, "s*M");
    expect_rows(M / 2.0f, 0.5f, 1.5f, 1, 2, "M/s");

    cumat2f P = M;
    // Both operands are the object being written, so all four elements must be computed before one
    // is stored. Storing 7 in m[0] first would make the top right element 7*3 + 3*4 = 33 instead
    // of 15.
    EXPECT_EQ(&(P *= P), &P);
    expect_rows(P, 7, 15, 10, 22, "M *= M is M squared");
    cumat2f Q = M;
    EXPECT_EQ(&(Q += M), &Q);
    EXPECT_EQ(&(Q -= cumat2f(1, 1, 1, 1)), &Q);
    EXPECT_EQ(&(Q *= 3.0f), &Q);
    // By rows, M + M is 2, 6, 4, 8; subtracting ones leaves 1, 5, 3, 7; tripling gives these
    // values.
    expect_rows(Q, 3, 15, 9, 21, "+=, -=, *=");
}

// The quotient by a scalar divides each element; multiplying by 1/3 would
// round 5/3 up by one place.
TEST(cumat2f, quotient_by_a_scalar_divides_truly) {
    const cumat2f M(5.0f, 1.0f, 2.0f, 4.0f);
    const cumat2f Q = M / 3.0f;
    cumat2f R = M;
    R /= 3.0f;
    EXPECT_EQ(Q.m[0], 0x1.aaaaaap+0f);
    // Guards the test itself: if the reciprocal route gave the same float, the checks here could
    // not tell the two methods apart.
    EXPECT_NE(5.0f * (1.0f / 3.0f), Q.m[0]);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(Q.m[k], M.m[k] / 3.0f);
        EXPECT_EQ(R.m[k], M.m[k] / 3.0f);
    }
}

TEST(cumat2f, singular_matrices_invert_to_four_positive_infinities) {
    // The determinants reach zero in different ways: zero products, 1*4 - 2*2, a signed zero, and
    // 1e-60, which is far below the smallest positive float.
    const cumat2f singular[] = {
        cumat2f(),                        // zero
        cumat2f(1.0f, 2.0f, 2.0f, 4.0f),  // rows (1, 2), (2, 4)
        cumat2f(-0.0f, 0.0f, 0.0f, 1.0f), // first product -0
        cumat2f(1e-30f, 0.0f, 0.0f, 1e-30f),  // determinant underflows to 0
    };
    // Copied out of the const array because inverse needs a non-const object.
    for (cumat2f M : singular) {
        const cumat2f R = M.inverse();
        for (float e : R.m) EXPECT_EQ(e, inf);
    }
    // Accumulation starts from +0, so a -0 first product gives a +0 result.
    cumat2f Z(-0.0f, 0.0f, 0.0f, 1.0f);
    // signbit is needed because -0 compares equal to 0. Subtracting +0 directly from the -0
    // product would leave -0; adding that product to +0 first removes the sign.
    EXPECT_FALSE(std::signbit(Z.det()));
    // No tolerance: a tiny non-zero determinant is inverted.
    cumat2f T(1e-20f, 0.0f, 0.0f, 1e-10f);
    // The determinant is about 1e-30, still a normal float, and the first element of the inverse
    // is M(1,1) over it, about 1e20 and finite.
    EXPECT_EQ(T.inverse().m[0], 1e-10f / T.det());
    // A NaN determinant is not zero and gives NaN elements.
    cumat2f N(std::nanf(""), 1.0f, 2.0f, 3.0f);
    for (float e : N.inverse().m) EXPECT_TRUE(std::isnan(e));
}

// Plain division has no zero case of its own, unlike inverse, normalize and proj: a non-zero value
// over zero gives an infinity with the sign of the numerator, and 0/0 gives NaN.
TEST(cumat2f, division_by_zero_follows_ieee) {
    const cuvec2f q = cuvec2f(1.0f, 0.0f) / 0.0f;
    EXPECT_EQ(q.x, inf);
    EXPECT_TRUE(std::isnan(q.y));
    const cuvec2f r = cuvec2f(-2.0f, 0.0f) / cuvec2f(0.0f, 0.0f);
    EXPECT_EQ(r.x, -inf);
    EXPECT_TRUE(std::isnan(r.y));
    const cumat2f M = cumat2f(1.0f, -1.0f, 0.0f, 2.0f) / 0.0f;
    EXPECT_EQ(M.m[0], inf);
    EXPECT_EQ(M.m[1], -inf);
    EXPECT_TRUE(std::isnan(M.m[2]));
    EXPECT_EQ(M.m[3], inf);
}

TEST(cumat2f, rotation_turns_counter_clockwise) {
    const cumat2f R = vedariv::cumat2f_rot_from_angle(vedariv::pif / 2.0f);
    // Multiplying by (1, 0) extracts the first column, (cos, sin). A clockwise matrix would give y
    // = -1.
    const cuvec2f v = R * cuvec2f(1.0f, 0.0f);
    EXPECT_NEAR(v.x, 0.0f, 1e-7f);
    EXPECT_LT(v.x, 0.0f);  // cosf of the float nearest pi/2 is about -4.4e-8
    EXPECT_EQ(v.y, 1.0f);
    expect_rows(vedariv::cumat2f_rot_from_angle(0.0f), 1, 0, 0, 1, "rotation by 0");
    for (float t : {0.3f, -1.2f, 2.5f, 10.0f}) {
        const cumat2f Rt = vedariv::cumat2f_rot_from_angle(t);
        expect_rows(Rt, std::cos(t), -std::sin(t), std::sin(t), std::cos(t), "rows (cos, -sin), (sin, cos)");
    }
}

// ---- Eigen as a reference ---------------------------------------------------

#if RUVOVERA3_HAVE_EIGEN
Eigen::Matrix2f to_eigen(const cumat2f& M) { return Eigen::Map<const Eigen::Matrix2f>(M.m); }  // both column-major

// The fixed seed repeats the same sequence of random numbers on each run, and the trace prints it
// with the matrix number so that a failing case can be found again.
TEST(cumat2f, agrees_with_eigen_on_random_well_conditioned_matrices) {
    const unsigned seed = 20261;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int n = 0; n < 200; ++n) {
        // The shifts keep the diagonal product at -4 or below, while the off-diagonal product
        // stays within 1 in magnitude. The determinant is thus at most about -3, and the relative
        // tolerances below never meet a nearly singular matrix.
        cumat2f A(u(gen) + 3.0f, u(gen), u(gen), u(gen) - 3.0f);
        const cumat2f B(u(gen), u(gen), u(gen), u(gen));
        const cuvec2f v(u(gen), u(gen));
        const Eigen::Matrix2f EA = to_eigen(A), EB = to_eigen(B);
        const Eigen::Vector2f ev(v.x, v.y);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", matrix " + std::to_string(n));
        EXPECT_NEAR(A.det(), EA.determinant(), 1e-5f * std::abs(EA.determinant()));
        EXPECT_TRUE(to_eigen(A.inverse()).isApprox(EA.inverse(), 1e-5f));
        EXPECT_TRUE(to_eigen(A * B).isApprox(EA * EB, 1e-5f));
        // Transposing only moves elements, so exact equality is asked for here, unlike in the
        // checks that involve rounding.
        EXPECT_TRUE(to_eigen(A.transpose()) == EA.transpose());
        const cuvec2f Av = A * v, vA = v * A;
        EXPECT_TRUE(Eigen::Vector2f(Av.x, Av.y).isApprox(EA * ev, 1e-5f));
        // v * A treats v as a row, so the reference has to be transposed before it is multiplied
        // on the left.
        EXPECT_TRUE(Eigen::RowVector2f(vA.x, vA.y).isApprox(ev.transpose() * EA, 1e-5f));
    }
}
#else
// Keeps the test's name registered in a build without Eigen.
TEST(cumat2f, agrees_with_eigen_on_random_well_conditioned_matrices) { RUVOVERA3_SKIP_WITHOUT_EIGEN(); }
#endif

// ---- The same results inside a kernel ----------------------------------------

struct results2 {
    // One element per case. The array is copied back from the device as raw bytes, so the members
    // must stay plain values without pointers or owned storage.
    cumat2f inv, prod, rot;
    cuvec2f mv, vm, proj, unit;
    float det, cross;
};

// Host and kernel both call this function, so the comparison covers one and the same sequence of
// operations. A is a copy because det and inverse cannot be called on a const matrix.
KORCU_HD results2 compute2(cumat2f A, const cumat2f& B, const cuvec2f& v, const float& t) {
    results2 r;
    r.inv = A.inverse();
    r.prod = A * B;
    r.rot = vedariv::cumat2f_rot_from_angle(t);
    r.mv = A * v;
    r.vm = v * A;
    // The projection target is the first column of A; the cross product below uses the second
    // column of B.
    r.proj = vedariv::cuvec2f_proj(v, cuvec2f(A.m[0], A.m[1]));
    r.unit = vedariv::cuvec2f_normalize(v);
    r.det = A.det();
    r.cross = vedariv::cuvec2f_cross(v, cuvec2f(B.m[2], B.m[3]));
    return r;
}

KORCU_KERNEL void cuvec2f_compute_kf(const cumat2f* A, const cuvec2f* v, results2* out, int n) {
    // Flattens block and thread numbers into one index. The launch below provides 3 * 128 = 384
    // threads for 300 cases, so the bound check keeps threads 300 to 383 from touching memory past
    // the arrays.
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    // The second matrix is the next case's, with the last wrapping round to A[0]. The angle spans
    // about -8 to 8, more than a full turn either way. The host comparisons repeat this call and
    // must be changed along with it.
    if (i < n) out[i] = compute2(A[i], A[(i + 1) % n], v[i], v[i].x * 4.0f);
}

// The fixture compares the count of live device allocations at the end with that at the start, so
// all three buffers have to be freed within the test.
TEST_F(runtime_test, cuvec2f_kernel_matches_host_results) {
    const int n = 300;
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<cumat2f> A(n);
    std::vector<cuvec2f> v(n);
    for (int i = 0; i < n; ++i) {
        A[i] = cumat2f(u(gen), u(gen), u(gen), u(gen));
        v[i] = cuvec2f(u(gen), u(gen));
    }
    // Set after the random fill, which would otherwise overwrite it; the last checks of the test
    // rely on cases 3 and 5.
    A[3] = cumat2f(1.0f, 2.0f, 2.0f, 4.0f);  // singular
    v[5] = cuvec2f();
    cumat2f* dA = nullptr;
    cuvec2f* dv = nullptr;
    results2* dout = nullptr;
    // ASSERT, because the copies and the kernel below would have no valid buffer to work on after
    // a failed allocation.
    ASSERT_EQ(cudaMalloc(&dA, n * sizeof(cumat2f)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&dv, n * sizeof(cuvec2f)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&dout, n * sizeof(results2)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(dA, A.data(), n * sizeof(cumat2f), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(dv, v.data(), n * sizeof(cuvec2f), cudaMemcpyHostToDevice), cudaSuccess);
    vedariv::launch_kernel(cuvec2f_compute_kf, 3, 128, dA, dv, dout, n);
    // Kernel launches are asynchronous: this waits for the results to be complete and reports
    // errors of the run, and cudaGetLastError then picks up an error left by the launch itself.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    std::vector<results2> out(n);
    ASSERT_EQ(cudaMemcpy(out.data(), dout, n * sizeof(results2), cudaMemcpyDeviceToHost), cudaSuccess);
    // Freed before the comparisons, which need only the host copy in out.
    cudaFree(dA);
    cudaFree(dv);
    cudaFree(dout);

    if (device_is_a_gpu) {
        // A GPU fuses the multiply-adds and takes sinf and cosf from its own
        // library: each result within 8 ulps of its largest term (two-term sums
        // differ by about 1.5 ulps of it; the quotients carry the determinant's
        // difference, hence its terms over |det|). The singular case and the zero
        // vector's normalisation are the same on both.
        constexpr unsigned long long ulps = 8;
        for (int i = 0; i < n; ++i) {
            SCOPED_TRACE(testing::Message() << "case " << i);
            const results2 h = compute2(A[i], A[(i + 1) % n], v[i], v[i].x * 4.0f);
            const results2& d = out[i];
            // The largest magnitudes of the inputs set the scale of the tolerances. A sum of two
            // products can cancel to nearly zero, and ulps of such a small result would be far too
            // strict.
            const float ma = max_abs(A[i].m, 4), mb = max_abs(A[(i + 1) % n].m, 4);
            const float mv = std::fmax(std::fabs(v[i].x), std::fabs(v[i].y));
            const float det_terms = 2.0f * ma * ma;
            for (int k = 0; k < 4; ++k) {
                // An infinite element means a zero determinant, for which the scale in the other
                // branch would itself divide by zero; only exact equality makes sense.
                if (std::isinf(h.inv.m[k])) {
                    EXPECT_EQ(d.inv.m[k], h.inv.m[k]);
                } else {
                    // The determinant's relative error grows by det_terms / |det| and passes on to
                    // the quotient. With an element of 10, terms of 8 and a determinant of 0.1,
                    // the scale is 10 * 8 / 0.1 = 800.
                    EXPECT_TRUE(within_ulps_of(d.inv.m[k], h.inv.m[k], ulps, std::fabs(h.inv.m[k]) * det_terms / std::fabs(h.det)));
                }
                EXPECT_TRUE(within_ulps_of(d.prod.m[k], h.prod.m[k], ulps, 2.0f * ma * mb));
                EXPECT_TRUE(within_ulps_of(d.rot.m[k], h.rot.m[k], ulps, 1.0f));
            }
            for (int k = 0; k < 2; ++k) {
                EXPECT_TRUE(within_ulps_of(d.mv[k], h.mv[k], ulps, 2.0f * ma * mv));
                EXPECT_TRUE(within_ulps_of(d.vm[k], h.vm[k], ulps, 2.0f * ma * mv));
                // A projection is never longer than v, whose length is at most sqrt(2) * mv, so 2
                // * mv bounds it.
                EXPECT_TRUE(within_ulps_of(d.proj[k], h.proj[k], ulps, 2.0f * mv));
                // Plain ulps of the result suffice: the squared length is a sum of non-negative
                // terms and cannot cancel.
                EXPECT_TRUE(within_ulps(d.unit[k], h.unit[k], ulps));
            }
            EXPECT_TRUE(within_ulps_of(d.det, h.det, ulps, det_terms));
            EXPECT_TRUE(within_ulps_of(d.cross, h.cross, ulps, 2.0f * mv * mb));
        }
    } else {
        // The host backend runs the same code without contraction: bit for bit.
        const auto same = [](float a, float b) { return (a == b) || (std::isnan(a) && std::isnan(b)); };
        for (int i = 0; i < n; ++i) {
            // Recomputed from the host copies with the same neighbour and angle as in the kernel.
            const results2 h = compute2(A[i], A[(i + 1) % n], v[i], v[i].x * 4.0f);
            const results2& d = out[i];
            for (int k = 0; k < 4; ++k) {
                // The helper counts two NaNs as a match, since NaN never equals itself.
                EXPECT_TRUE(same(h.inv.m[k], d.inv.m[k])) << i;
                EXPECT_TRUE(same(h.prod.m[k], d.prod.m[k])) << i;
                EXPECT_TRUE(same(h.rot.m[k], d.rot.m[k])) << i;
            }
            for (int k = 0; k < 2; ++k) {
                EXPECT_TRUE(same(h.mv[k], d.mv[k]) && same(h.vm[k], d.vm[k])) << i;
                EXPECT_TRUE(same(h.proj[k], d.proj[k]) && same(h.unit[k], d.unit[k])) << i;
            }
            EXPECT_TRUE(same(h.det, d.det) && same(h.cross, d.cross)) << i;
        }
    }
    // Fixed expectations for the special cases: the loops above only show that device and host
    // agree, which they would also do if both were wrong.
    EXPECT_EQ(out[3].inv.m[0], inf);
    EXPECT_EQ(out[5].unit.x, 0.0f);
}

// ---- Self-test report ---------------------------------------------------------

const char* const cuvec2f_report =
    "test_cuvec2f_1:\n"
    "a=(1.0000, 2.0000)\n"
    "b=(3.0000, 4.0000)\n"
    "a+b=(4.0000, 6.0000)\n"
    "a*b=(3.0000, 8.0000)\n"
    "2/b=(0.6667, 0.5000)\n"
    "cuvec2f_dot(a,b)=11.0000\n"
    "cuvec2f_cross(a,b)=-2.0000\n"
    "cuvec2f_normalize(b)=(0.6000, 0.8000)\n"
    "M=[1.0000 3.0000; 2.0000 4.0000]\n"
    "M*a=(7.0000, 10.0000)\n"
    "a*M=(5.0000, 11.0000)\n"
    "M.det()=-2.0000\n"
    "M.inverse()=[-2.0000 1.5000; 1.0000 -0.5000]\n"
    "M*M.inverse()=[1.0000 0.0000; 0.0000 1.0000]\n"
    "cumat2f(1,2,2,4).inverse()=[inf inf; inf inf]\n"
    "cumat2f_rot_from_angle(pi/6)*(1,0)=(0.8660, 0.5000)\n";

// The whole text is compared, so a change of wording, order or number of decimals in the self-test
// must be made in the expected string too. For b = (3, 4), 2/b prints as (0.6667, 0.5000).
TEST(cuvec2f, selftest_prints_its_report) {
    EXPECT_EQ(captured_stdout(vedariv::test_cuvec2f_1), cuvec2f_report);
}

TEST(cuvec2f, selftest_runs_by_name_from_the_runner) {
    // The macro has to expand to a string literal, because it is joined with the test name at
    // compile time to form the command.
    std::FILE* p = popen(RUVOVERA3_SELFTEST_EXE " test_cuvec2f_1", "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    // Called after the output has been read to its end, so the child is not cut off while writing.
    // Zero means that the runner exited normally with status 0.
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out, cuvec2f_report);
}

}  // namespace
