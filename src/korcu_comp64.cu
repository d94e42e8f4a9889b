#include "korcu_comp64.hpp"

#include <cstdio>

#include "korcu_comp_selftest.hpp"

namespace vedariv::cmp {

void test_cucomp64_1() {
    // Widths in bits.
    std::printf("sizeof float=%ld\n", static_cast<long>(8 * sizeof(float)));
    std::printf("sizeof double=%ld\n", static_cast<long>(8 * sizeof(double)));
    std::printf("sizeof complex64=%ld\n", static_cast<long>(8 * sizeof(cucomp64)));
    detail::print_worked_results<cucomp64>();
}

}  // namespace vedariv::cmp
