#include "korcu_comp128.hpp"

#include <cstdio>

namespace vedariv::cmp {

void test_cucomp128_1() {
    // Widths in bits.
    std::printf("sizeof float=%ld\n", static_cast<long>(8 * sizeof(float)));
    std::printf("sizeof double=%ld\n", static_cast<long>(8 * sizeof(double)));
    std::printf("sizeof complex=%ld\n", static_cast<long>(8 * sizeof(cucomp128)));
    std::printf("sizeof cucomp128=%ld\n", static_cast<long>(8 * sizeof(cucomp128)));

    cucomp128 a;
    cucomp128 b;
    cucomp128 c;
    a = cucomp128(1.0, 1.0);
    b = cucomp128(1.0, -1.0);

    std::printf("a=%1.4f + %1.4fi\n", a[0], a[1]);
    std::printf("b=%1.4f + %1.4fi\n", b[0], b[1]);
    c = a + b;
    std::printf("c=a+b: c=%1.4f + %1.4fi\n", c[0], c[1]);
    c = a - b;
    std::printf("c=a-b: c=%1.4f + %1.4fi\n", c[0], c[1]);
    c = a * b;
    std::printf("c=a*b: c=%1.4f + %1.4fi\n", c[0], c[1]);
    c = a / b;
    std::printf("c=a/b: c=%1.4f + %1.4fi\n", c[0], c[1]);
    std::printf("abs(a)=%1.4f\n", abs(a));
    std::printf("abs(a)=%1.4f pi\n", arg(a) / ::vedariv::pi);
}

}  // namespace vedariv::cmp
