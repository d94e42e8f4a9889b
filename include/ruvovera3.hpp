// ruvovera3: the umbrella header. It includes every unit's header, and with
// them the constants every unit shares (korcu_constants.hpp: the default
// launch shape and host threads, nan, inf, pi), all in namespace vedariv.
//
// Unit headers include korcu_constants.hpp rather than this file, so that
// none of them pulls in the other units (and so no include cycles).
#ifndef RUVOVERA3_HPP
#define RUVOVERA3_HPP

#include "korcu_constants.hpp"

#include "korcu_cudafunctions.hpp"
#include "korcugeom.hpp"
#include "korcuarray.hpp"
#include "korcurarray.hpp"
#include "korcuarray_dops.hpp"
#include "korcumath.hpp"
#include "korcu_random.hpp"
#include "korcu_comp128.hpp"
#include "korcu_comp64.hpp"
#include "cuvec2f.hpp"
#include "cuvec3f.hpp"
#include "cuvec4f.hpp"

#endif  // RUVOVERA3_HPP
