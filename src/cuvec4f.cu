#include "cuvec4f.hpp"

namespace vedariv {


}  // namespace vedariv
