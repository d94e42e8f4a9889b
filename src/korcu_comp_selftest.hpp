// The worked results that test_cucomp128_1 and test_cucomp64_1 print after
// their size lines, in the type's own precision.
#ifndef KORCU_COMP_SELFTEST_HPP
#define KORCU_COMP_SELFTEST_HPP

#include "korcu_comp_detail.hpp"

#include <cstdio>

namespace vedariv::cmp::detail {

template <typename C>
void print_worked_results() {
    C a;
    C b;
    C c;
    a = C(1, 1);
    b = C(1, -1);

    // Parts are widened to double for printing (a no-op in double precision).
    const auto show = [](const char* format, const C& z) {
        std::printf(format, static_cast<double>(z[0]), static_cast<double>(z[1]));
    };
    show("a=%1.4f + %1.4fi\n", a);
    show("b=%1.4f + %1.4fi\n", b);
    c = a + b;
    show("c=a+b: c=%1.4f + %1.4fi\n", c);
    c = a - b;
    show("c=a-b: c=%1.4f + %1.4fi\n", c);
    c = a * b;
    show("c=a*b: c=%1.4f + %1.4fi\n", c);
    c = a / b;
    show("c=a/b: c=%1.4f + %1.4fi\n", c);
    std::printf("abs(a)=%1.4f\n", static_cast<double>(abs(a)));
    std::printf("abs(a)=%1.4f pi\n", static_cast<double>(arg(a)) / ::vedariv::pi);
}

}  // namespace vedariv::cmp::detail

#endif  // KORCU_COMP_SELFTEST_HPP
