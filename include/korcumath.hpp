// Scalar math callable from host and device code.
#ifndef KORCUMATH_HPP
#define KORCUMATH_HPP

#define RUVOVERA3_CONSTANTS_ONLY
#include "ruvovera3.hpp"
#undef RUVOVERA3_CONSTANTS_ONLY

namespace vedariv {

void test_korcumath1();

}  // namespace vedariv

#endif  // KORCUMATH_HPP
