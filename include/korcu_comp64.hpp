// cucomp64: single-precision complex numbers.
#ifndef KORCU_COMP64_HPP
#define KORCU_COMP64_HPP

#define RUVOVERA3_CONSTANTS_ONLY
#include "ruvovera3.hpp"
#undef RUVOVERA3_CONSTANTS_ONLY

namespace vedariv::cmp {

void test_cucomp64_1();

}  // namespace vedariv::cmp

#endif  // KORCU_COMP64_HPP
