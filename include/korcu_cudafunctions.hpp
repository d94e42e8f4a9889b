// The CUDA error trap.
#ifndef KORCU_CUDAFUNCTIONS_HPP
#define KORCU_CUDAFUNCTIONS_HPP

#include "korcu_constants.hpp"

namespace vedariv {

// Takes the runtime's pending error (cudaGetLastError, which clears it). None:
// prints nothing, returns 0. Otherwise prints "<msg> :<runtime text>\n" on
// standard output and returns 1.
int cuda_errortrap(const char* msg);

}  // namespace vedariv

#endif  // KORCU_CUDAFUNCTIONS_HPP
