// The dpr32 and dpr64 generators and the float hashes.
#ifndef KORCU_RANDOM_HPP
#define KORCU_RANDOM_HPP

#define RUVOVERA3_CONSTANTS_ONLY
#include "ruvovera3.hpp"
#undef RUVOVERA3_CONSTANTS_ONLY

namespace vedariv {

void test_dprg32();
void test_dprg64();

}  // namespace vedariv

#endif  // KORCU_RANDOM_HPP
