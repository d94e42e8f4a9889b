#include "korcu_comp128.hpp"

namespace vedariv::cmp {

void test_cucomp128_1() {}

}  // namespace vedariv::cmp
