// cucomp128: double-precision complex numbers.
#ifndef KORCU_COMP128_HPP
#define KORCU_COMP128_HPP

#define RUVOVERA3_CONSTANTS_ONLY
#include "ruvovera3.hpp"
#undef RUVOVERA3_CONSTANTS_ONLY

namespace vedariv::cmp {

void test_cucomp128_1();

}  // namespace vedariv::cmp

#endif  // KORCU_COMP128_HPP
