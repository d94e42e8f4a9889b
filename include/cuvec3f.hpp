// cuvec3f and cumat3f: 3-D float vectors and matrices.
#ifndef CUVEC3F_HPP
#define CUVEC3F_HPP

#define RUVOVERA3_CONSTANTS_ONLY
#include "ruvovera3.hpp"
#undef RUVOVERA3_CONSTANTS_ONLY

namespace vedariv {

void test_cudavectf_logic1();

}  // namespace vedariv

#endif  // CUVEC3F_HPP
