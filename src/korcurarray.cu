#include "korcurarray.hpp"

namespace vedariv {

void test_korcurarray1() {}

}  // namespace vedariv
