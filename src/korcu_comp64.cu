#include "korcu_comp64.hpp"

#include <cstdio>

namespace vedariv::cmp {

void test_cucomp64_1() {
    // Widths in bits.
    std::printf("sizeof float=%ld\n", static_cast<long>(8 * sizeof(float)));
    std::printf("sizeof double=%ld\n", static_cast<long>(8 * sizeof(double)));
    std::printf("sizeof complex64=%ld\n", static_cast<long>(8 * sizeof(cucomp64)));

    cucomp64 a;
    cucomp64 b;
    cucomp64 c;
    a = cucomp64(1.0f, 1.0f);
    b = cucomp64(1.0f, -1.0f);

    // Parts are widened to double for printing.
    std::printf("a=%1.4f + %1.4fi\n", static_cast<double>(a[0]), static_cast<double>(a[1]));
    std::printf("b=%1.4f + %1.4fi\n", static_cast<double>(b[0]), static_cast<double>(b[1]));
    c = a + b;
    std::printf("c=a+b: c=%1.4f + %1.4fi\n", static_cast<double>(c[0]), static_cast<double>(c[1]));
    c = a - b;
    std::printf("c=a-b: c=%1.4f + %1.4fi\n", static_cast<double>(c[0]), static_cast<double>(c[1]));
    c = a * b;
    std::printf("c=a*b: c=%1.4f + %1.4fi\n", static_cast<double>(c[0]), static_cast<double>(c[1]));
    c = a / b;
    std::printf("c=a/b: c=%1.4f + %1.4fi\n", static_cast<double>(c[0]), static_cast<double>(c[1]));
    std::printf("abs(a)=%1.4f\n", static_cast<double>(abs(a)));
    std::printf("abs(a)=%1.4f pi\n", static_cast<double>(arg(a)) / ::vedariv::pi);
}

}  // namespace vedariv::cmp
