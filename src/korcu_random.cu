#include "korcu_random.hpp"

#include <cstdio>

namespace vedariv {

KORCU_HD float fhash1d_su(const float& x) {
    // |x| through two products, so the hash is even in x; an infinite x
    // meets 0 * inf here and comes out NaN.
    float a = (x > 0.0f ? 1.0f : 0.0f) * x - (x < 0.0f ? 1.0f : 0.0f) * x;
    a = ::fmodf(a, 10000.0f);
    const float b = ::fmodf((3678.453f + a) * a + 7890.453f, 10000.0f);
    const float c = ::fmodf((8927.214f + b) * b, 10000.0f);
    const float d = ::fmodf((3656.234f + c) * c, 10000.0f);
    return d / 10000.0f;
}

KORCU_HD float fhash3d_su(const float& x, const float& y, const float& z) {
    float h = fhash1d_su(z);
    h = fhash1d_su(1000.0f * h * h + y);
    return fhash1d_su(1000.0f * h * h + x);
}

KORCU_HD float fhash4d_su(const float& x, const float& y, const float& z, const float& w) {
    float h = fhash1d_su(w);
    h = fhash1d_su(1000.0f * h * h + z);
    h = fhash1d_su(1000.0f * h * h + y);
    return fhash1d_su(1000.0f * h * h + x);
}

namespace {
constexpr int report_draws = 5;
}

void test_dprg32() {
    int seed = 1;
    std::printf("dpr32 seed = %d\n", seed);
    int s = seed;
    for (int i = 0; i < report_draws; ++i) {
        const float u = dpr32_randf(&s);
        std::printf("dpr32_randf: state = %d, u = %1.8g\n", s, u);
    }
    s = seed;
    for (int i = 0; i < report_draws; ++i) {
        // Six digits: the last place of logf and cosf varies between math
        // libraries, the states and uniform deviates do not.
        const float g = dpr32_randnf(&s);
        std::printf("dpr32_randnf: state = %d, g = %1.6g\n", s, g);
    }
}

void test_dprg64() {
    long seed = 0;
    std::printf("dpr64 seed = %ld\n", seed);
    long s = seed;
    for (int i = 0; i < report_draws; ++i) {
        const double u = dpr64_randd(&s);
        std::printf("dpr64_randd: state = %ld, u = %1.17g\n", s, u);
    }
    s = seed;
    for (int i = 0; i < report_draws; ++i) {
        const float u = dpr64_randf(&s);
        std::printf("dpr64_randf: state = %ld, u = %1.8g\n", s, u);
    }
}

}  // namespace vedariv
