// cuvec4f and cumat4f: 4-D float vectors and 4x4 float matrices, usable from
// host and device code.
//
// Products and sums are single-precision operations evaluated in the order
// written below; the host build does not contract them into multiply-adds,
// the device build does (so device results may differ in the last place).
#ifndef CUVEC4F_HPP
#define CUVEC4F_HPP

#include "korcu_constants.hpp"
#include "detail/cumat4f_det4.hpp"

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace vedariv {

// Four float components x, y, z, w; a plain value that owns nothing.
class cuvec4f {
public:
    float x;
    float y;
    float z;
    float w;

    KORCU_HD cuvec4f() : x(0.0f), y(0.0f), z(0.0f), w(0.0f) {}
    KORCU_HD cuvec4f(const float& x_, const float& y_, const float& z_, const float& w_)
        : x(x_), y(y_), z(z_), w(w_) {}
    ~cuvec4f() = default;

    // 0, 1, 2, 3 name x, y, z, w; any other index, negative ones included,
    // names x, so an access never leaves the object.
    KORCU_HD float& operator[](const int& k) {
        switch (k) {
            case 1: return y;
            case 2: return z;
            case 3: return w;
            default: return x;
        }
    }
    KORCU_HD const float& operator[](const int& k) const {
        switch (k) {
            case 1: return y;
            case 2: return z;
            case 3: return w;
            default: return x;
        }
    }

    // Component-wise sum and difference. Not const members: they cannot be
    // applied to a const vector.
    KORCU_HD cuvec4f operator+(const cuvec4f& b) { return cuvec4f(x + b.x, y + b.y, z + b.z, w + b.w); }
    KORCU_HD cuvec4f operator-(const cuvec4f& b) { return cuvec4f(x - b.x, y - b.y, z - b.z, w - b.w); }

    KORCU_HD cuvec4f& operator+=(const cuvec4f& b) {
        x += b.x;
        y += b.y;
        z += b.z;
        w += b.w;
        return *this;
    }
    KORCU_HD cuvec4f& operator-=(const cuvec4f& b) {
        x -= b.x;
        y -= b.y;
        z -= b.z;
        w -= b.w;
        return *this;
    }
    KORCU_HD cuvec4f& operator*=(const float& s) {
        x *= s;
        y *= s;
        z *= s;
        w *= s;
        return *this;
    }
    // Four true divisions, not a multiplication by 1/s.
    KORCU_HD cuvec4f& operator/=(const float& s) {
        x /= s;
        y /= s;
        z /= s;
        w /= s;
        return *this;
    }
};

// v times s, component by component, with the scalar on either side.
KORCU_HD inline cuvec4f operator*(const cuvec4f& v, const float& s) {
    return cuvec4f(v.x * s, v.y * s, v.z * s, v.w * s);
}
KORCU_HD inline cuvec4f operator*(const float& s, const cuvec4f& v) {
    return cuvec4f(v.x * s, v.y * s, v.z * s, v.w * s);
}

// Each component of v divided by s (four true divisions).
KORCU_HD inline cuvec4f operator/(const cuvec4f& v, const float& s) {
    return cuvec4f(v.x / s, v.y / s, v.z / s, v.w / s);
}
// Surprising on purpose: this is v / s as well, each component divided by the
// scalar, not the scalar divided by each component.
KORCU_HD inline cuvec4f operator/(const float& s, const cuvec4f& v) {
    return cuvec4f(v.x / s, v.y / s, v.z / s, v.w / s);
}

// Every component with its sign flipped (so 0 becomes -0).
KORCU_HD inline cuvec4f operator-(const cuvec4f& v) {
    cuvec4f r;
    for (int k = 0; k < 4; ++k) {
        r[k] = -v[k];
    }
    return r;
}

// The four free vector functions take modifiable vectors only (non-const
// references); they never change them.

// ((a.x*b.x + a.y*b.y) + a.z*b.z) + a.w*b.w.
KORCU_HD inline float cuvec4f_dot(cuvec4f& a, cuvec4f& b) {
    return ((a.x * b.x + a.y * b.y) + a.z * b.z) + a.w * b.w;
}

// Euclidean length, sqrtf of the dot product with itself.
KORCU_HD inline float cuvec4f_norm(cuvec4f& a) { return sqrtf(cuvec4f_dot(a, a)); }

// a divided by its length; the zero vector when the length is 0 or NaN.
KORCU_HD inline cuvec4f cuvec4f_normalize(cuvec4f& a) {
    cuvec4f r;
    const float n = cuvec4f_norm(a);
    if (n > 0.0f) {
        r = a / n;
    }
    return r;
}

// The projection of a onto the direction of b; the zero vector when b has no
// direction (zero or NaN length).
KORCU_HD inline cuvec4f cuvec4f_proj(cuvec4f& a, cuvec4f& b) {
    cuvec4f u = cuvec4f_normalize(b);
    const float d = cuvec4f_dot(a, u);
    return u * d;
}

}  // namespace vedariv

#if KORCU_HOST_SSE2
#include "detail/cuvec4f_sse2.hpp"
#endif

namespace vedariv {

// A 4x4 float matrix stored column by column: M(i,j) is m[i + 4j].
class cumat4f {
public:
    float m[16];

    KORCU_HD cumat4f() {
        for (int k = 0; k < 16; ++k) {
            m[k] = 0.0f;
        }
    }
    // Copies p[0] ... p[15] into storage as they are, so p is read column by
    // column. Explicit, so a literal 0 never becomes a matrix through a null
    // pointer.
    KORCU_HD explicit cumat4f(const float* p) {
        for (int k = 0; k < 16; ++k) {
            m[k] = p[k];
        }
    }
    // The elements row by row: the k-th argument becomes M(k / 4, k % 4).
    KORCU_HD cumat4f(const float& a00, const float& a01, const float& a02, const float& a03,
                     const float& a10, const float& a11, const float& a12, const float& a13,
                     const float& a20, const float& a21, const float& a22, const float& a23,
                     const float& a30, const float& a31, const float& a32, const float& a33) {
        m[0] = a00; m[4] = a01; m[8] = a02;  m[12] = a03;
        m[1] = a10; m[5] = a11; m[9] = a12;  m[13] = a13;
        m[2] = a20; m[6] = a21; m[10] = a22; m[14] = a23;
        m[3] = a30; m[7] = a31; m[11] = a32; m[15] = a33;
    }
    ~cumat4f() = default;

    // m[k] for k in 0 ... 15; any other k selects m[0], M(0,0).
    KORCU_HD float& operator[](const int& k) { return (k >= 0 && k < 16) ? m[k] : m[0]; }
    KORCU_HD const float& operator[](const int& k) const { return (k >= 0 && k < 16) ? m[k] : m[0]; }

    // M(i,j) through the storage index i + 4j, and only that index is
    // checked: (4, 0) reaches M(0,1) and (-1, 1) reaches M(3,0), while an
    // index outside 0 ... 15 selects M(0,0). The index is formed in 64 bits so
    // that huge i or j cannot overflow into a valid element.
    KORCU_HD float& operator()(const int& i, const int& j) { return m[storage_index(i, j)]; }
    KORCU_HD const float& operator()(const int& i, const int& j) const { return m[storage_index(i, j)]; }
    KORCU_HD float& at(const int& i, const int& j) { return m[storage_index(i, j)]; }
    KORCU_HD const float& at(const int& i, const int& j) const { return m[storage_index(i, j)]; }

    // The members that leave the matrix unchanged are not const: they cannot
    // be applied to a const matrix.

    KORCU_HD cumat4f operator+(const cumat4f& B) {
        cumat4f R;
        for (int k = 0; k < 16; ++k) {
            R.m[k] = m[k] + B.m[k];
        }
        return R;
    }
    KORCU_HD cumat4f operator-(const cumat4f& B) {
        cumat4f R;
        for (int k = 0; k < 16; ++k) {
            R.m[k] = m[k] - B.m[k];
        }
        return R;
    }
    KORCU_HD cumat4f operator*(const float& s) {
        cumat4f R;
        for (int k = 0; k < 16; ++k) {
            R.m[k] = m[k] * s;
        }
        return R;
    }
    // Sixteen true divisions (unlike operator/=, which multiplies by 1/s).
    KORCU_HD cumat4f operator/(const float& s) {
        cumat4f R;
        for (int k = 0; k < 16; ++k) {
            R.m[k] = m[k] / s;
        }
        return R;
    }

    // M v with v a column: ((M(i,0) v.x + M(i,1) v.y) + M(i,2) v.z) + M(i,3) v.w.
    KORCU_HD cuvec4f operator*(const cuvec4f& v) {
        cuvec4f r;
        for (int i = 0; i < 4; ++i) {
            r[i] = ((m[i] * v.x + m[i + 4] * v.y) + m[i + 8] * v.z) + m[i + 12] * v.w;
        }
        return r;
    }

    // M B, each element summed left to right over the inner index.
    KORCU_HD cumat4f operator*(const cumat4f& B) {
        cumat4f R;
        for (int j = 0; j < 4; ++j) {
            for (int i = 0; i < 4; ++i) {
                R.m[i + 4 * j] = ((m[i] * B.m[4 * j] + m[i + 4] * B.m[1 + 4 * j]) + m[i + 8] * B.m[2 + 4 * j]) +
                                 m[i + 12] * B.m[3 + 4 * j];
            }
        }
        return R;
    }

    // The full expansion over the 24 column permutations, its terms
    // accumulated in detail::det4_order's order.
    KORCU_HD float det() { return det_in_order(std::make_integer_sequence<int, 24>()); }

    // R(i,j) = M(j,i).
    KORCU_HD cumat4f transpose() {
        cumat4f R;
        for (int j = 0; j < 4; ++j) {
            for (int i = 0; i < 4; ++i) {
                R.m[i + 4 * j] = m[j + 4 * i];
            }
        }
        return R;
    }

    // The adjugate divided by the determinant: R(i,j) = S(i,j) * (1/det), S
    // the cofactors. A determinant of magnitude at most 1e-7, compared in
    // double precision, or a NaN one, counts as singular and yields sixteen
    // +inf: the smallest positive float determinant inverted is
    // 1.0000000116860974e-07 (the float nearest 1e-7). The host computes it
    // four cofactors at a time with SSE2 where it can
    // (detail/cuvec4f_sse2.hpp), to the same bits.
    KORCU_HD cumat4f inverse() {
#if KORCU_HOST_SSE2
        cumat4f R;
        detail::cumat4f_inverse_sse2(m, R.m);
        return R;
#else
        cumat4f R;
        const float d = det();
        const double dd = static_cast<double>(d);
        if (dd > 1e-7 || dd < -1e-7) {
            const float r = 1.0f / d;
            // Each cofactor with its rows, columns and signs known at compile
            // time: straight-line code, where indices computed at run time
            // kept the cofactors in loops over small stack arrays.
            inverse_column<0>(R, r);
            inverse_column<1>(R, r);
            inverse_column<2>(R, r);
            inverse_column<3>(R, r);
        } else {
            for (int k = 0; k < 16; ++k) {
                R.m[k] = __builtin_huge_valf();
            }
        }
        return R;
#endif
    }

    KORCU_HD cumat4f& operator+=(const cumat4f& B) {
        for (int k = 0; k < 16; ++k) {
            m[k] += B.m[k];
        }
        return *this;
    }
    KORCU_HD cumat4f& operator-=(const cumat4f& B) {
        for (int k = 0; k < 16; ++k) {
            m[k] -= B.m[k];
        }
        return *this;
    }
    KORCU_HD cumat4f& operator*=(const float& s) {
        for (int k = 0; k < 16; ++k) {
            m[k] *= s;
        }
        return *this;
    }
    // Multiplies by r = 1/s computed once, so an element can differ in the
    // last place from operator/; s = 0 turns zeros into NaN.
    KORCU_HD cumat4f& operator/=(const float& s) {
        const float r = 1.0f / s;
        for (int k = 0; k < 16; ++k) {
            m[k] *= r;
        }
        return *this;
    }
    // M becomes M B; works on a copy of M, so M *= M yields M squared.
    KORCU_HD cumat4f& operator*=(const cumat4f& B) {
        cumat4f A = *this;
        *this = A * B;
        return *this;
    }

private:
    KORCU_HD static int storage_index(const int& i, const int& j) {
        const long long k = static_cast<long long>(i) + 4LL * static_cast<long long>(j);
        return (k >= 0 && k < 16) ? static_cast<int>(k) : 0;
    }

    // ((M(0,c0) M(1,c1)) M(2,c2)) M(3,c3), in that order.
    KORCU_HD float term(int c0, int c1, int c2, int c3) const {
        return ((m[4 * c0] * m[1 + 4 * c1]) * m[2 + 4 * c2]) * m[3 + 4 * c3];
    }

    // Term K of detail::det4_order.
    template <int K>
    KORCU_HD float order_term() const {
        constexpr detail::det4_term t = detail::det4_order(K);
        return term(t.c0, t.c1, t.c2, t.c3);
    }
    // The terms of detail::det4_order, accumulated in that order.
    template <int... K>
    KORCU_HD float det_in_order(std::integer_sequence<int, K...>) const {
        float d = 0.0f;
        ((d = K == 0 ? order_term<K>() : detail::det4_subtracts<K> ? d - order_term<K>() : d + order_term<K>()), ...);
        return d;
    }

    // S(i,j): (-1)^(i+j) times the determinant of M without row j and column
    // i, as six signed triple products accumulated left to right starting
    // with the first. With r0 < r1 < r2 the remaining rows, the column c of
    // row r2 runs over the remaining columns ascending; for each c, with p < q
    // the other two, the term with columns (q, p, c) comes before (p, q, c).
    template <int I, int J>
    KORCU_HD float cofactor_at() const {
        // The rows other than J and the columns other than I, ascending.
        constexpr int r0 = J == 0 ? 1 : 0, r1 = J <= 1 ? 2 : 1, r2 = J <= 2 ? 3 : 2;
        constexpr int c0 = I == 0 ? 1 : 0, c1 = I <= 1 ? 2 : 1, c2 = I <= 2 ? 3 : 2;
        constexpr bool negate = ((I + J) % 2) != 0;
        // Step t takes c = column t of the remaining ones for row r2; p < q
        // are the other two.
        const float a0 = (m[r0 + 4 * c2] * m[r1 + 4 * c1]) * m[r2 + 4 * c0];
        const float b0 = (m[r0 + 4 * c1] * m[r1 + 4 * c2]) * m[r2 + 4 * c0];
        const float a1 = (m[r0 + 4 * c2] * m[r1 + 4 * c0]) * m[r2 + 4 * c1];
        const float b1 = (m[r0 + 4 * c0] * m[r1 + 4 * c2]) * m[r2 + 4 * c1];
        const float a2 = (m[r0 + 4 * c1] * m[r1 + 4 * c0]) * m[r2 + 4 * c2];
        const float b2 = (m[r0 + 4 * c0] * m[r1 + 4 * c1]) * m[r2 + 4 * c2];
        // Whether step t's first product is subtracted (its second one has
        // the other sign): (q, p, c) is the odd permutation when c is the
        // smallest or the largest column, the even one for the middle column.
        constexpr bool n0 = !negate, n1 = negate, n2 = !negate;
        float s = n0 ? -a0 : a0;
        s = n0 ? s + b0 : s - b0;
        s = n1 ? s - a1 : s + a1;
        s = n1 ? s + b1 : s - b1;
        s = n2 ? s - a2 : s + a2;
        s = n2 ? s + b2 : s - b2;
        return s;
    }

    // Column J of the inverse: R(i, J) = S(i, J) r.
    template <int J>
    KORCU_HD void inverse_column(cumat4f& R, const float& r) const {
        R.m[0 + 4 * J] = cofactor_at<0, J>() * r;
        R.m[1 + 4 * J] = cofactor_at<1, J>() * r;
        R.m[2 + 4 * J] = cofactor_at<2, J>() * r;
        R.m[3 + 4 * J] = cofactor_at<3, J>() * r;
    }
};

// Every element with its sign flipped.
KORCU_HD inline cumat4f operator-(const cumat4f& M) {
    cumat4f R;
    for (int k = 0; k < 16; ++k) {
        R.m[k] = -M.m[k];
    }
    return R;
}

// Both types travel between host and device as raw bytes.
static_assert(std::is_trivially_copyable<cuvec4f>::value, "cuvec4f must be trivially copyable");
static_assert(std::is_trivially_copyable<cumat4f>::value, "cumat4f must be trivially copyable");
static_assert(sizeof(cuvec4f) == 4 * sizeof(float), "cuvec4f is exactly four floats");
static_assert(sizeof(cumat4f) == 16 * sizeof(float), "cumat4f is exactly sixteen floats");

}  // namespace vedariv

#endif  // CUVEC4F_HPP
