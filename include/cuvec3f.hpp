// cuvec3f and cumat3f: 3-D float vectors and 3x3 float matrices, usable in
// host and device code alike.
//
// Results are defined operation by operation: every product and sum is a
// single-precision operation rounded by itself, in the order written here.
// Host builds must not contract multiply-adds; device builds fuse them, so a
// device result may differ from the host's in the last place.
//
// Unlike the 2-D family, the members that leave an object unchanged are not
// const-qualified, and the nine-value matrix constructor takes rows.
#ifndef CUVEC3F_HPP
#define CUVEC3F_HPP

#include "korcu_constants.hpp"

#include <cmath>
#include <type_traits>

namespace vedariv {

// Three floats x, y, z; the indices 0, 1, 2 name them.
class cuvec3f {
public:
    float x;
    float y;
    float z;

    KORCU_HD cuvec3f() : x(0.0f), y(0.0f), z(0.0f) {}
    KORCU_HD cuvec3f(const float& x_, const float& y_, const float& z_) : x(x_), y(y_), z(z_) {}
    // Declared, does nothing, and stays trivial so the type moves as raw bytes.
    ~cuvec3f() = default;

    // 0, 1, 2 select x, y, z; every other index selects x.
    KORCU_HD float& operator[](const int& k) { return k == 1 ? y : (k == 2 ? z : x); }
    KORCU_HD const float& operator[](const int& k) const { return k == 1 ? y : (k == 2 ? z : x); }

    // Not const: they cannot be applied to a const cuvec3f.
    KORCU_HD cuvec3f operator+(const cuvec3f& b) { return cuvec3f(x + b.x, y + b.y, z + b.z); }
    KORCU_HD cuvec3f operator-(const cuvec3f& b) { return cuvec3f(x - b.x, y - b.y, z - b.z); }

    KORCU_HD cuvec3f& operator+=(const cuvec3f& b) {
        x += b.x;
        y += b.y;
        z += b.z;
        return *this;
    }
    KORCU_HD cuvec3f& operator-=(const cuvec3f& b) {
        x -= b.x;
        y -= b.y;
        z -= b.z;
        return *this;
    }
    KORCU_HD cuvec3f& operator*=(const float& s) {
        x *= s;
        y *= s;
        z *= s;
        return *this;
    }
    // Three true divisions.
    KORCU_HD cuvec3f& operator/=(const float& s) {
        x /= s;
        y /= s;
        z /= s;
        return *this;
    }
};

// 3x3 matrix stored column by column: M(i,j) is m[i + 3j].
class cumat3f {
public:
    float m[9];

    KORCU_HD cumat3f() : m{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f} {}
    // Copies p[0..8] as they are, so p is read column by column.
    // Explicit, so a literal 0 never becomes a matrix through a null pointer.
    KORCU_HD explicit cumat3f(const float* p) : m{p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]} {}
    // Row by row: the k-th value becomes M(k / 3, k % 3).
    KORCU_HD cumat3f(const float& m00, const float& m01, const float& m02, const float& m10, const float& m11,
                     const float& m12, const float& m20, const float& m21, const float& m22)
        : m{m00, m10, m20, m01, m11, m21, m02, m12, m22} {}
    ~cumat3f() = default;

    // k in 0..8 selects m[k]; any other k selects m[0].
    KORCU_HD float& operator[](const int& k) { return (k >= 0 && k < 9) ? m[k] : m[0]; }
    KORCU_HD const float& operator[](const int& k) const { return (k >= 0 && k < 9) ? m[k] : m[0]; }
    // i and j are checked each: a pair with either outside 0..2 selects M(0,0).
    KORCU_HD float& operator()(const int& i, const int& j) { return m[storage_index(i, j)]; }
    KORCU_HD const float& operator()(const int& i, const int& j) const { return m[storage_index(i, j)]; }
    KORCU_HD float& at(const int& i, const int& j) { return m[storage_index(i, j)]; }
    KORCU_HD const float& at(const int& i, const int& j) const { return m[storage_index(i, j)]; }

    KORCU_HD float* data() { return m; }
    KORCU_HD const float* data() const { return m; }

    // The members below leave the matrix unchanged but are not const.
    KORCU_HD cumat3f operator+(const cumat3f& B) {
        cumat3f R;
        for (int k = 0; k < 9; ++k) R.m[k] = m[k] + B.m[k];
        return R;
    }
    KORCU_HD cumat3f operator-(const cumat3f& B) {
        cumat3f R;
        for (int k = 0; k < 9; ++k) R.m[k] = m[k] - B.m[k];
        return R;
    }
    KORCU_HD cumat3f operator*(const float& s) {
        cumat3f R;
        for (int k = 0; k < 9; ++k) R.m[k] = m[k] * s;
        return R;
    }
    // Multiplies by r = 1/s, so an element may differ in the last place from
    // a true division; s = 0 turns zero elements into NaN, others into ±inf.
    KORCU_HD cumat3f operator/(const float& s) {
        const float r = 1.0f / s;
        cumat3f R;
        for (int k = 0; k < 9; ++k) R.m[k] = m[k] * r;
        return R;
    }
    // M·v, v as a column: (M(i,0)·v.x + M(i,1)·v.y) + M(i,2)·v.z.
    KORCU_HD cuvec3f operator*(const cuvec3f& v) {
        cuvec3f r;
        for (int i = 0; i < 3; ++i) r[i] = (m[i] * v.x + m[i + 3] * v.y) + m[i + 6] * v.z;
        return r;
    }
    // M·B: R(i,j) = (M(i,0)·B(0,j) + M(i,1)·B(1,j)) + M(i,2)·B(2,j).
    KORCU_HD cumat3f operator*(const cumat3f& B) {
        cumat3f R;
        for (int j = 0; j < 3; ++j) {
            for (int i = 0; i < 3; ++i) {
                R.m[i + 3 * j] = (m[i] * B.m[3 * j] + m[i + 3] * B.m[1 + 3 * j]) + m[i + 6] * B.m[2 + 3 * j];
            }
        }
        return R;
    }

    // Rule of Sarrus accumulated from +0 in a fixed order (callers rely on the
    // exact rounding): three positive diagonals, then three negative ones.
    KORCU_HD float det() {
        const cumat3f& M = *this;
        float d = 0.0f;
        d = d + M(0, 0) * M(1, 1) * M(2, 2);
        d = d + M(0, 1) * M(1, 2) * M(2, 0);
        d = d + M(0, 2) * M(1, 0) * M(2, 1);
        d = d - M(1, 1) * M(2, 0) * M(0, 2);
        d = d - M(1, 2) * M(2, 1) * M(0, 0);
        d = d - M(2, 2) * M(1, 0) * M(0, 1);
        return d;
    }
    KORCU_HD cumat3f transpose() {
        cumat3f R;
        for (int j = 0; j < 3; ++j) {
            for (int i = 0; i < 3; ++i) R.m[i + 3 * j] = m[j + 3 * i];
        }
        return R;
    }
    // Adjugate times 1/det. Only a determinant equal to ±0 counts as singular
    // and gives nine +inf; any other one, however small, is inverted, and a
    // NaN one gives NaN elements.
    KORCU_HD cumat3f inverse() {
        cumat3f R;
        const float d = det();
        if (d == 0.0f) {
            for (int k = 0; k < 9; ++k) R.m[k] = finf;
            return R;
        }
        const float r = 1.0f / d;
        const cumat3f& M = *this;
        // Storage order; each cofactor is one difference of two products.
        R(0, 0) = (M.at(1, 1) * M.at(2, 2) - M.at(1, 2) * M.at(2, 1)) * r;
        R(1, 0) = -(M.at(1, 0) * M.at(2, 2) - M.at(1, 2) * M.at(2, 0)) * r;
        R(2, 0) = (M.at(1, 0) * M.at(2, 1) - M.at(1, 1) * M.at(2, 0)) * r;
        R(0, 1) = -(M.at(0, 1) * M.at(2, 2) - M.at(0, 2) * M.at(2, 1)) * r;
        R(1, 1) = (M.at(0, 0) * M.at(2, 2) - M.at(0, 2) * M.at(2, 0)) * r;
        R(2, 1) = -(M.at(0, 0) * M.at(2, 1) - M.at(0, 1) * M.at(2, 0)) * r;
        R(0, 2) = (M.at(0, 1) * M.at(1, 2) - M.at(0, 2) * M.at(1, 1)) * r;
        R(1, 2) = -(M.at(0, 0) * M.at(1, 2) - M.at(0, 2) * M.at(1, 0)) * r;
        R(2, 2) = (M.at(0, 0) * M.at(1, 1) - M.at(0, 1) * M.at(1, 0)) * r;
        return R;
    }

    KORCU_HD cumat3f& operator+=(const cumat3f& B) {
        for (int k = 0; k < 9; ++k) m[k] += B.m[k];
        return *this;
    }
    KORCU_HD cumat3f& operator-=(const cumat3f& B) {
        for (int k = 0; k < 9; ++k) m[k] -= B.m[k];
        return *this;
    }
    KORCU_HD cumat3f& operator*=(const float& s) {
        for (int k = 0; k < 9; ++k) m[k] *= s;
        return *this;
    }
    // Multiplies by r = 1/s, as operator/ does.
    KORCU_HD cumat3f& operator/=(const float& s) {
        const float r = 1.0f / s;
        for (int k = 0; k < 9; ++k) m[k] *= r;
        return *this;
    }
    // M becomes M·B; all inputs are read before M changes, so M *= M is M².
    KORCU_HD cumat3f& operator*=(const cumat3f& B) {
        const cumat3f R = (*this) * B;
        *this = R;
        return *this;
    }

private:
    KORCU_HD static int storage_index(const int& i, const int& j) {
        return (i >= 0 && i < 3 && j >= 0 && j < 3) ? i + 3 * j : 0;
    }
};

static_assert(sizeof(cuvec3f) == 3 * sizeof(float) && std::is_trivially_copyable<cuvec3f>::value &&
                  std::is_standard_layout<cuvec3f>::value,
              "cuvec3f moves between host and device as raw bytes");
static_assert(sizeof(cumat3f) == 9 * sizeof(float) && std::is_trivially_copyable<cumat3f>::value &&
                  std::is_standard_layout<cumat3f>::value,
              "cumat3f moves between host and device as raw bytes");

// ---- cuvec3f free functions -------------------------------------------------

KORCU_HD inline cuvec3f operator*(const cuvec3f& v, const float& s) { return cuvec3f(v.x * s, v.y * s, v.z * s); }
KORCU_HD inline cuvec3f operator*(const float& s, const cuvec3f& v) { return cuvec3f(v.x * s, v.y * s, v.z * s); }
KORCU_HD inline cuvec3f operator/(const cuvec3f& v, const float& s) { return cuvec3f(v.x / s, v.y / s, v.z / s); }
// Each component divided by the scalar, exactly as v / s: 2 / (4, 6, 8) is
// (2, 3, 4). (The 2-D family divides the scalar instead.)
KORCU_HD inline cuvec3f operator/(const float& s, const cuvec3f& v) { return cuvec3f(v.x / s, v.y / s, v.z / s); }

KORCU_HD inline float cuvec3f_dot(const cuvec3f& a, const cuvec3f& b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }
KORCU_HD inline cuvec3f cuvec3f_cross(const cuvec3f& a, const cuvec3f& b) {
    cuvec3f c;
    c[0] = a[1] * b[2] - a[2] * b[1];
    c[1] = a[2] * b[0] - a[0] * b[2];
    c[2] = a[0] * b[1] - a[1] * b[0];
    return c;
}
KORCU_HD inline float cuvec3f_norm(const cuvec3f& a) { return sqrtf((a.x * a.x + a.y * a.y) + a.z * a.z); }
// a divided by its length (three true divisions); (0, 0, 0) when the length
// is 0 or NaN.
KORCU_HD inline cuvec3f cuvec3f_normalize(const cuvec3f& a) {
    const float n = sqrtf((a.x * a.x + a.y * a.y) + a.z * a.z);
    if (n > 0.0f) return cuvec3f(a.x / n, a.y / n, a.z / n);
    return cuvec3f();
}
// The projection of a onto the direction of b; (0, 0, 0) for a zero b.
KORCU_HD inline cuvec3f cuvec3f_proj(const cuvec3f& a, const cuvec3f& b) {
    const cuvec3f u = cuvec3f_normalize(b);
    const float d = cuvec3f_dot(a, u);
    return u * d;
}

// ---- cumat3f free functions -------------------------------------------------

KORCU_HD inline cumat3f operator-(const cumat3f& M) {
    cumat3f R;
    for (int k = 0; k < 9; ++k) R.m[k] = -M.m[k];
    return R;
}

// The skew-symmetric matrix with rows (0, z, -y), (-z, 0, x), (y, -x, 0):
// hodge_dual(v)·w = w × v.
KORCU_HD inline cumat3f hodge_dual(const cuvec3f& v) {
    cumat3f H;
    H(0, 1) = v.z;
    H(0, 2) = -v.y;
    H(1, 0) = -v.z;
    H(1, 2) = v.x;
    H(2, 0) = v.y;
    H(2, 1) = -v.x;
    return H;
}
// The vector of the skew-symmetric part of M; the inverse of the above.
KORCU_HD inline cuvec3f hodge_dual(const cumat3f& M) {
    return cuvec3f((M(1, 2) - M(2, 1)) * 0.5f, (M(2, 0) - M(0, 2)) * 0.5f, (M(0, 1) - M(1, 0)) * 0.5f);
}

KORCU_HD inline cumat3f cumat3f_zeros() { return cumat3f(); }
KORCU_HD inline cumat3f cumat3f_eye() {
    cumat3f R;
    R(0, 0) = 1.0f;
    R(1, 1) = 1.0f;
    R(2, 2) = 1.0f;
    return R;
}

// I + sin(angle)·H + (1 − cos(angle))·H² with H the Hodge dual of the unit
// axis. H is the negated cross-product matrix, so R turns vectors by -angle
// about the axis (R is the transpose of the right-handed rotation). A zero
// axis gives the identity; the axis length does not matter.
KORCU_HD inline cumat3f rotmat_from_axisangle(const cuvec3f& axis, const float& angle) {
    cumat3f R = cumat3f_zeros();
    const cuvec3f n = cuvec3f_normalize(axis);
    cumat3f H = hodge_dual(n);
    // This order of accumulation fixes the rounding callers see.
    R += H * sinf(angle);
    H = H * H;
    R -= H * cosf(angle);
    R += H + cumat3f_eye();
    return R;
}

// Host-only self-test: prints a short report of products, a determinant, an
// inverse and a rotation.
void test_cudavectf_logic1();

}  // namespace vedariv

#endif  // CUVEC3F_HPP
