#include "korcumath.hpp"

namespace vedariv {

void test_korcumath1() {}

}  // namespace vedariv
