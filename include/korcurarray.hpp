// curarray<T>: a ragged array mirrored between host memory and one device.
#ifndef KORCURARRAY_HPP
#define KORCURARRAY_HPP

#define RUVOVERA3_CONSTANTS_ONLY
#include "ruvovera3.hpp"
#undef RUVOVERA3_CONSTANTS_ONLY

namespace vedariv {

void test_korcurarray1();

}  // namespace vedariv

#endif  // KORCURARRAY_HPP
