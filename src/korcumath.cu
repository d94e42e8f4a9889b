#include "korcumath.hpp"

#include <cstdio>

namespace vedariv {

namespace {

// The precision's own functions, named once for the template below.
KORCU_HD inline double root(double v) { return ::sqrt(v); }
KORCU_HD inline float root(float v) { return ::sqrtf(v); }
KORCU_HD inline double arctan(double v) { return ::atan(v); }
KORCU_HD inline float arctan(float v) { return ::atanf(v); }
KORCU_HD inline double azimuth_of(double x, double y) { return arg(x, y); }
KORCU_HD inline float azimuth_of(float x, float y) { return static_cast<float>(argf(x, y)); }

template <typename T>
KORCU_HD void azel(T x, T y, T z, T half_pi, T* azimuth, T* elevation) {
    T az = T(0);
    T el = T(0);
    const T s = x * x + y * y;
    const T r = root(s + z * z);
    if (r > T(0)) {
        const T rho = root(s);
        if (rho > T(0)) {
            az = azimuth_of(x, y);
            el = arctan(z / rho);
        } else {
            el = z > T(0) ? half_pi : -half_pi;
        }
    }
    if (azimuth != nullptr) *azimuth = az;
    if (elevation != nullptr) *elevation = el;
}

}  // namespace

KORCU_HD void get_azel(const double& x, const double& y, const double& z, double* azimuth, double* elevation) {
    azel(x, y, z, pi / 2.0, azimuth, elevation);
}

KORCU_HD void get_azel(const double& x, const double& y, const double& z, double& azimuth, double& elevation) {
    azel(x, y, z, pi / 2.0, &azimuth, &elevation);
}

KORCU_HD void get_azelf(const float& x, const float& y, const float& z, float& azimuth, float& elevation) {
    azel(x, y, z, pif / 2.0f, &azimuth, &elevation);
}

void test_korcumath1() { std::printf("pi = %1.16f\n", pi); }

}  // namespace vedariv
