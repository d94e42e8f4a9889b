// The constants every unit shares. Unit headers include this file; users
// find them through the umbrella header, ruvovera3.hpp, which includes it.
#ifndef KORCU_CONSTANTS_HPP
#define KORCU_CONSTANTS_HPP

#include "korcu_platform.hpp"

namespace vedariv {

// Internal linkage on purpose: every unit has its own copy. Each exists on
// the host and, under the cuda backend, in device constant memory under the
// same name, so device code can bind a reference to one (every scalar
// parameter is a const reference) or take its address; used by value it is
// an immediate, as on the host.
static constexpr KORCU_CONSTANT int korcu_defnblocks = 256;   // default blocks of a launch
static constexpr KORCU_CONSTANT int korcu_defnthreads = 512;  // default threads per block
static constexpr KORCU_CONSTANT int korcu_defcputhreads = 8;  // default host threads

static constexpr KORCU_CONSTANT double nan = __builtin_nan("");   // 0x7FF8000000000000
static constexpr KORCU_CONSTANT float fnan = __builtin_nanf("");  // 0x7FC00000
static constexpr KORCU_CONSTANT double inf = __builtin_huge_val();  // 0x7FF0000000000000
static constexpr KORCU_CONSTANT float finf = __builtin_huge_valf();  // 0x7F800000
// One unit in the last place above the double nearest to pi
// (0x400921FB54442D19); results that use pi inherit it.
static constexpr KORCU_CONSTANT double pi = 0x1.921fb54442d19p+1;
static constexpr KORCU_CONSTANT float pif = 0x1.921fb6p+1f;  // nearest float to pi, 0x40490FDB

}  // namespace vedariv

#endif  // KORCU_CONSTANTS_HPP
