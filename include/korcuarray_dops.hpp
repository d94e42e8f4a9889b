// Whole-buffer operations on device memory and the n-d array file writer.
#ifndef KORCUARRAY_DOPS_HPP
#define KORCUARRAY_DOPS_HPP

#define RUVOVERA3_CONSTANTS_ONLY
#include "ruvovera3.hpp"
#undef RUVOVERA3_CONSTANTS_ONLY

namespace vedariv {

void test_dbuff_rand_dpr32();

}  // namespace vedariv

#endif  // KORCUARRAY_DOPS_HPP
