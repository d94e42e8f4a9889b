// The shared constants alone (see ruvovera3.hpp).
#include "ruvovera3.hpp"
