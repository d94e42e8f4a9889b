#include "korcu_comp128.hpp"

#include <cstdio>

#include "korcu_comp_selftest.hpp"

namespace vedariv::cmp {

void test_cucomp128_1() {
    // Widths in bits.
    std::printf("sizeof float=%ld\n", static_cast<long>(8 * sizeof(float)));
    std::printf("sizeof double=%ld\n", static_cast<long>(8 * sizeof(double)));
    std::printf("sizeof complex=%ld\n", static_cast<long>(8 * sizeof(cucomp128)));
    std::printf("sizeof cucomp128=%ld\n", static_cast<long>(8 * sizeof(cucomp128)));
    detail::print_worked_results<cucomp128>();
}

}  // namespace vedariv::cmp
