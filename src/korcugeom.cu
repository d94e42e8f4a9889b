// The shared constants alone (see ruvovera3.hpp).
#include "korcugeom.hpp"
