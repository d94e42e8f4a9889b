#include "korcu_random.hpp"

namespace vedariv {

void test_dprg32() {}
void test_dprg64() {}

}  // namespace vedariv
