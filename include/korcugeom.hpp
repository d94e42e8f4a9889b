// korcugeom: a unit of the shared constants alone.
#ifndef KORCUGEOM_HPP
#define KORCUGEOM_HPP

#define RUVOVERA3_CONSTANTS_ONLY
#include "ruvovera3.hpp"
#undef RUVOVERA3_CONSTANTS_ONLY

#endif  // KORCUGEOM_HPP
