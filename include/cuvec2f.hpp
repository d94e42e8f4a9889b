// cuvec2f and cumat2f: 2-D float vectors and 2x2 float matrices, usable in
// host and device code alike.
//
// Results are defined operation by operation: every product and sum is a
// single-precision operation rounded by itself, in the order written here.
// Host builds must not contract multiply-adds; device builds fuse them, so a
// device result may differ from the host's in the last place.
#ifndef CUVEC2F_HPP
#define CUVEC2F_HPP

#include "korcu_constants.hpp"

#include <cmath>
#include <type_traits>

namespace vedariv {

// Two floats x, y; the indices 0 and 1 name them.
class cuvec2f {
public:
    float x;
    float y;

    KORCU_HD cuvec2f() : x(0.0f), y(0.0f) {}
    KORCU_HD cuvec2f(const float& x_, const float& y_) : x(x_), y(y_) {}
    // Declared, does nothing, and stays trivial so the type moves as raw bytes.
    ~cuvec2f() = default;

    // 1 selects y; every other index, out-of-range ones included, selects x.
    KORCU_HD float& operator[](const int& k) { return k == 1 ? y : x; }
    KORCU_HD const float& operator[](const int& k) const { return k == 1 ? y : x; }

    KORCU_HD cuvec2f operator+(const cuvec2f& b) const { return cuvec2f(x + b.x, y + b.y); }
    KORCU_HD cuvec2f operator-(const cuvec2f& b) const { return cuvec2f(x - b.x, y - b.y); }
    // Component by component.
    KORCU_HD cuvec2f operator*(const cuvec2f& b) const { return cuvec2f(x * b.x, y * b.y); }
    // Component by component; a zero component of b gives ±inf or NaN there.
    KORCU_HD cuvec2f operator/(const cuvec2f& b) const { return cuvec2f(x / b.x, y / b.y); }

    KORCU_HD cuvec2f& operator+=(const cuvec2f& b) {
        x += b.x;
        y += b.y;
        return *this;
    }
    KORCU_HD cuvec2f& operator-=(const cuvec2f& b) {
        x -= b.x;
        y -= b.y;
        return *this;
    }
    KORCU_HD cuvec2f& operator*=(const float& s) {
        x *= s;
        y *= s;
        return *this;
    }
    // Two true divisions.
    KORCU_HD cuvec2f& operator/=(const float& s) {
        x /= s;
        y /= s;
        return *this;
    }
};

// 2x2 matrix stored column by column: M(i,j) is m[i + 2j].
class cumat2f {
public:
    float m[4];

    KORCU_HD cumat2f() : m{0.0f, 0.0f, 0.0f, 0.0f} {}
    // Copies p[0..3] as they are, so p is read column by column.
    // Explicit: a literal 0 would otherwise turn into a null pointer, then a
    // matrix, wherever one is expected.
    KORCU_HD explicit cumat2f(const float* p) : m{p[0], p[1], p[2], p[3]} {}
    // Storage order, column by column: M(0,0)=a, M(1,0)=b, M(0,1)=c, M(1,1)=d.
    KORCU_HD cumat2f(const float& a, const float& b, const float& c, const float& d) : m{a, b, c, d} {}
    ~cumat2f() = default;

    // k in 0..3 selects m[k]; any other k selects m[0].
    KORCU_HD float& operator[](const int& k) { return (k >= 0 && k < 4) ? m[k] : m[0]; }
    KORCU_HD const float& operator[](const int& k) const { return (k >= 0 && k < 4) ? m[k] : m[0]; }
    // Only the combined storage index i + 2j is checked, so (2,0) reaches
    // M(0,1) and (-1,1) reaches M(1,0); outside 0..3 it selects M(0,0).
    KORCU_HD float& operator()(const int& i, const int& j) { return (*this)[storage_index(i, j)]; }
    KORCU_HD const float& operator()(const int& i, const int& j) const { return (*this)[storage_index(i, j)]; }
    KORCU_HD float& at(const int& i, const int& j) { return (*this)[storage_index(i, j)]; }
    KORCU_HD const float& at(const int& i, const int& j) const { return (*this)[storage_index(i, j)]; }

    KORCU_HD float* data() { return m; }
    KORCU_HD const float* data() const { return m; }

    KORCU_HD cumat2f operator+(const cumat2f& B) const {
        return cumat2f(m[0] + B.m[0], m[1] + B.m[1], m[2] + B.m[2], m[3] + B.m[3]);
    }
    KORCU_HD cumat2f operator-(const cumat2f& B) const {
        return cumat2f(m[0] - B.m[0], m[1] - B.m[1], m[2] - B.m[2], m[3] - B.m[3]);
    }
    // M·B, R(i,j) = M(i,0)·B(0,j) + M(i,1)·B(1,j).
    KORCU_HD cumat2f operator*(const cumat2f& B) const {
        cumat2f R;
        for (int j = 0; j < 2; ++j) {
            for (int i = 0; i < 2; ++i) {
                R.m[i + 2 * j] = m[i] * B.m[2 * j] + m[i + 2] * B.m[1 + 2 * j];
            }
        }
        return R;
    }

    // (0 + M(0,0)·M(1,1)) − M(0,1)·M(1,0); starting from +0 turns a -0
    // first product into +0. Not const, as callers have it.
    KORCU_HD float det() {
        float d = 0.0f;
        d = d + m[0] * m[3];
        d = d - m[2] * m[1];
        return d;
    }
    KORCU_HD cumat2f transpose() const { return cumat2f(m[0], m[2], m[1], m[3]); }
    // Four true divisions by the determinant; four +inf when it is exactly
    // ±0 (no tolerance). A NaN determinant gives NaN elements. Not const.
    KORCU_HD cumat2f inverse() {
        cumat2f R;
        const float d = det();
        if (d == 0.0f) {
            for (int k = 0; k < 4; ++k) R.m[k] = finf;
            return R;
        }
        R(0, 0) = at(1, 1) / d;
        R(0, 1) = (-at(0, 1)) / d;
        R(1, 0) = (-at(1, 0)) / d;
        R(1, 1) = at(0, 0) / d;
        return R;
    }

    KORCU_HD cumat2f& operator+=(const cumat2f& B) {
        for (int k = 0; k < 4; ++k) m[k] += B.m[k];
        return *this;
    }
    KORCU_HD cumat2f& operator-=(const cumat2f& B) {
        for (int k = 0; k < 4; ++k) m[k] -= B.m[k];
        return *this;
    }
    KORCU_HD cumat2f& operator*=(const float& s) {
        for (int k = 0; k < 4; ++k) m[k] *= s;
        return *this;
    }
    // Four true divisions.
    KORCU_HD cumat2f& operator/=(const float& s) {
        for (int k = 0; k < 4; ++k) m[k] /= s;
        return *this;
    }
    // M becomes M·B, formed from the old values of both, so M *= M is M².
    KORCU_HD cumat2f& operator*=(const cumat2f& B) {
        const cumat2f R = (*this) * B;
        *this = R;
        return *this;
    }

private:
    // Formed in 64 bits: a pair far out of range must not wrap onto 0..3.
    KORCU_HD static int storage_index(const int& i, const int& j) {
        const long long k = static_cast<long long>(i) + 2LL * static_cast<long long>(j);
        return (k >= 0 && k < 4) ? static_cast<int>(k) : 0;
    }
};

static_assert(sizeof(cuvec2f) == 2 * sizeof(float) && std::is_trivially_copyable<cuvec2f>::value &&
                  std::is_standard_layout<cuvec2f>::value,
              "cuvec2f moves between host and device as raw bytes");
static_assert(sizeof(cumat2f) == 4 * sizeof(float) && std::is_trivially_copyable<cumat2f>::value &&
                  std::is_standard_layout<cumat2f>::value,
              "cumat2f moves between host and device as raw bytes");

// ---- cuvec2f free functions -------------------------------------------------

KORCU_HD inline cuvec2f operator*(const cuvec2f& v, const float& s) { return cuvec2f(v.x * s, v.y * s); }
KORCU_HD inline cuvec2f operator*(const float& s, const cuvec2f& v) { return cuvec2f(s * v.x, s * v.y); }
KORCU_HD inline cuvec2f operator/(const cuvec2f& v, const float& s) { return cuvec2f(v.x / s, v.y / s); }
// The scalar divided by each component: 2 / (4, 8) is (0.5, 0.25).
KORCU_HD inline cuvec2f operator/(const float& s, const cuvec2f& v) { return cuvec2f(s / v.x, s / v.y); }
KORCU_HD inline cuvec2f operator-(const cuvec2f& v) { return cuvec2f(-v.x, -v.y); }

KORCU_HD inline float cuvec2f_dot(const cuvec2f& a, const cuvec2f& b) { return a.x * b.x + a.y * b.y; }
// The z component of (a.x, a.y, 0) × (b.x, b.y, 0).
KORCU_HD inline float cuvec2f_cross(const cuvec2f& a, const cuvec2f& b) { return a.x * b.y - a.y * b.x; }
KORCU_HD inline float cuvec2f_norm(const cuvec2f& a) { return sqrtf(a.x * a.x + a.y * a.y); }
// a divided by its length (two true divisions); (0, 0) when the length is 0
// or NaN.
KORCU_HD inline cuvec2f cuvec2f_normalize(const cuvec2f& a) {
    const float n = sqrtf(a.x * a.x + a.y * a.y);
    if (n > 0.0f) return cuvec2f(a.x / n, a.y / n);
    return cuvec2f();
}
// The projection of a onto the direction of b; (0, 0) for a zero b.
KORCU_HD inline cuvec2f cuvec2f_proj(const cuvec2f& a, const cuvec2f& b) {
    const cuvec2f u = cuvec2f_normalize(b);
    const float d = cuvec2f_dot(a, u);
    return u * d;
}

// ---- cumat2f free functions -------------------------------------------------

KORCU_HD inline cumat2f operator*(const cumat2f& M, const float& s) {
    return cumat2f(M.m[0] * s, M.m[1] * s, M.m[2] * s, M.m[3] * s);
}
KORCU_HD inline cumat2f operator*(const float& s, const cumat2f& M) {
    return cumat2f(s * M.m[0], s * M.m[1], s * M.m[2], s * M.m[3]);
}
// Four true divisions.
KORCU_HD inline cumat2f operator/(const cumat2f& M, const float& s) {
    return cumat2f(M.m[0] / s, M.m[1] / s, M.m[2] / s, M.m[3] / s);
}
// M·v, v as a column.
KORCU_HD inline cuvec2f operator*(const cumat2f& M, const cuvec2f& v) {
    return cuvec2f(M.m[0] * v.x + M.m[2] * v.y, M.m[1] * v.x + M.m[3] * v.y);
}
// v·M, v as a row.
KORCU_HD inline cuvec2f operator*(const cuvec2f& v, const cumat2f& M) {
    return cuvec2f(v.x * M.m[0] + v.y * M.m[1], v.x * M.m[2] + v.y * M.m[3]);
}
KORCU_HD inline cumat2f operator-(const cumat2f& M) { return cumat2f(-M.m[0], -M.m[1], -M.m[2], -M.m[3]); }

// Counter-clockwise rotation by theta radians: rows (cos, -sin), (sin, cos).
KORCU_HD inline cumat2f cumat2f_rot_from_angle(const float& theta) {
    cumat2f R;
    R(0, 0) = cosf(theta);
    R(1, 0) = sinf(theta);
    R(0, 1) = -sinf(theta);
    R(1, 1) = cosf(theta);
    return R;
}

// Host-only self-test: prints a short report of products, a determinant, an
// inverse and a rotation.
void test_cuvec2f_1();

}  // namespace vedariv

#endif  // CUVEC2F_HPP
