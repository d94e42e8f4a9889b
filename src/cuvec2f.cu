#include "cuvec2f.hpp"

namespace vedariv {

void test_cuvec2f_1() {}

}  // namespace vedariv
