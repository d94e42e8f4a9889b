#include "korcumath.hpp"

#include <cstdio>

namespace vedariv {

KORCU_HD void get_azel(const double& x, const double& y, const double& z, double* azimuth, double* elevation) {
    double az = 0.0;
    double el = 0.0;
    const double s = x * x + y * y;
    const double r = ::sqrt(s + z * z);
    if (r > 0.0) {
        const double rho = ::sqrt(s);
        if (rho > 0.0) {
            az = arg(x, y);
            el = ::atan(z / rho);
        } else {
            el = z > 0.0 ? pi / 2.0 : -(pi / 2.0);
        }
    }
    if (azimuth != nullptr) *azimuth = az;
    if (elevation != nullptr) *elevation = el;
}

KORCU_HD void get_azel(const double& x, const double& y, const double& z, double& azimuth, double& elevation) {
    get_azel(x, y, z, &azimuth, &elevation);
}

KORCU_HD void get_azelf(const float& x, const float& y, const float& z, float& azimuth, float& elevation) {
    float az = 0.0f;
    float el = 0.0f;
    const float s = x * x + y * y;
    const float r = ::sqrtf(s + z * z);
    if (r > 0.0f) {
        const float rho = ::sqrtf(s);
        if (rho > 0.0f) {
            az = static_cast<float>(argf(x, y));
            el = ::atanf(z / rho);
        } else {
            el = z > 0.0f ? pif / 2.0f : -(pif / 2.0f);
        }
    }
    azimuth = az;
    elevation = el;
}

void test_korcumath1() { std::printf("pi = %1.16f\n", pi); }

}  // namespace vedariv
