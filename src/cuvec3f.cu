#include "cuvec3f.hpp"

namespace vedariv {

void test_cudavectf_logic1() {}

}  // namespace vedariv
