// cuvec2f and cumat2f: 2-D float vectors and matrices.
#ifndef CUVEC2F_HPP
#define CUVEC2F_HPP

#define RUVOVERA3_CONSTANTS_ONLY
#include "ruvovera3.hpp"
#undef RUVOVERA3_CONSTANTS_ONLY

namespace vedariv {

void test_cuvec2f_1();

}  // namespace vedariv

#endif  // CUVEC2F_HPP
