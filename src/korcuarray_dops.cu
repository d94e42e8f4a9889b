#include "korcuarray_dops.hpp"

namespace vedariv {

void test_dbuff_rand_dpr32() {}

}  // namespace vedariv
