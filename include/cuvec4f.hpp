// cuvec4f and cumat4f: 4-D float vectors and matrices.
#ifndef CUVEC4F_HPP
#define CUVEC4F_HPP

#define RUVOVERA3_CONSTANTS_ONLY
#include "ruvovera3.hpp"
#undef RUVOVERA3_CONSTANTS_ONLY

namespace vedariv {


}  // namespace vedariv

#endif  // CUVEC4F_HPP
