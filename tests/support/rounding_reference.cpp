// Compiled with -frounding-math (tests/CMakeLists.txt). Every operation
// reads its operands from volatile objects after the mode is set and writes
// its result to one before it is restored, so that its place between the
// two calls is fixed.
#include "rounding_reference.hpp"

#include <cfenv>
#include <cmath>

namespace rounding_reference {
namespace {

int fe_mode(direction d) {
    switch (d) {
    case direction::zero:
        return FE_TOWARDZERO;
    case direction::up:
        return FE_UPWARD;
    case direction::down:
        return FE_DOWNWARD;
    default:
        return FE_TONEAREST;
    }
}

// Runs f in direction d and gives its result.
template <typename R, typename F>
[[gnu::noinline]] R in_direction(direction d, F f) {
    const int saved = std::fegetround();
    std::fesetround(fe_mode(d));
    volatile R r = f();
    std::fesetround(saved);
    return r;
}

template <typename T>
[[gnu::noinline]] T operate(op o, T x, T y, T z, direction d) {
    volatile T a = x, b = y, c = z;
    return in_direction<T>(d, [&]() -> T {
        switch (o) {
        case op::add:
            return a + b;
        case op::sub:
            return a - b;
        case op::mul:
            return a * b;
        case op::div:
            return a / b;
        case op::rcp:
            return T(1) / a;
        case op::sqrt:
            return std::sqrt(T(a));
        default:
            return std::fma(T(a), T(b), T(c));
        }
    });
}

template <typename R, typename T>
[[gnu::noinline]] R convert(T x, direction d) {
    volatile T a = x;
    return in_direction<R>(d, [&]() -> R { return static_cast<R>(a); });
}

}  // namespace

float apply(op o, float x, float y, float z, direction d) { return operate(o, x, y, z, d); }
double apply(op o, double x, double y, double z, direction d) { return operate(o, x, y, z, d); }

double whole(double x, direction d) {
    volatile double a = x;
    return in_direction<double>(d, [&]() -> double { return std::nearbyint(double(a)); });
}

float to_float(double x, direction d) { return convert<float>(x, d); }
float to_float(long long x, direction d) { return convert<float>(x, d); }
float to_float(unsigned long long x, direction d) { return convert<float>(x, d); }
double to_double(long long x, direction d) { return convert<double>(x, d); }
double to_double(unsigned long long x, direction d) { return convert<double>(x, d); }

}  // namespace rounding_reference
