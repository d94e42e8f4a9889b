// korcugeom: a unit of the shared constants alone.
#ifndef KORCUGEOM_HPP
#define KORCUGEOM_HPP

#include "korcu_constants.hpp"

#endif  // KORCUGEOM_HPP
