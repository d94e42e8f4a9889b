// ruvovera3: the umbrella header. It holds the constants every unit shares
// and includes every unit's header.
//
// Unit headers include this file with RUVOVERA3_CONSTANTS_ONLY defined, which
// gives them the constants without pulling in the other units (and so without
// include cycles between units).
#ifndef RUVOVERA3_CONSTANTS_HPP
#define RUVOVERA3_CONSTANTS_HPP

#include "korcu_platform.hpp"

namespace vedariv {

// Internal linkage on purpose: every unit has its own copy, which device code
// uses as an immediate value.
static constexpr int korcu_defnblocks = 256;   // default blocks of a launch
static constexpr int korcu_defnthreads = 512;  // default threads per block
static constexpr int korcu_defcputhreads = 8;  // default host threads

static constexpr double nan = __builtin_nan("");   // 0x7FF8000000000000
static constexpr float fnan = __builtin_nanf("");  // 0x7FC00000
static constexpr double inf = __builtin_huge_val();  // 0x7FF0000000000000
static constexpr float finf = __builtin_huge_valf();  // 0x7F800000
// One unit in the last place above the double nearest to pi
// (0x400921FB54442D19); results that use pi inherit it.
static constexpr double pi = 0x1.921fb54442d19p+1;
static constexpr float pif = 0x1.921fb6p+1f;  // nearest float to pi, 0x40490FDB

}  // namespace vedariv

#endif  // RUVOVERA3_CONSTANTS_HPP

#if !defined(RUVOVERA3_CONSTANTS_ONLY) && !defined(RUVOVERA3_HPP)
#define RUVOVERA3_HPP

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
