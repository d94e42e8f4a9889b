// cuvec4f and cumat4f are defined inline in their header so that host and
// device code compile the same definitions; nothing else lives here.
#include "cuvec4f.hpp"
