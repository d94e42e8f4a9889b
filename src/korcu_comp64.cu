#include "korcu_comp64.hpp"

namespace vedariv::cmp {

void test_cucomp64_1() {}

}  // namespace vedariv::cmp
