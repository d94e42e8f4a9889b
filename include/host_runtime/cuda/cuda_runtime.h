// What nvcc gives a .cu file, for the host backend: the runtime's calls and
// launches, CUDA's qualifiers (__global__, __shared__, ...), the vector
// types and their make_ functions, the device math and integer functions
// and the C library's math. This folder comes before the system's on the
// include path, so that a program's <cuda_runtime.h> is this one.
#ifndef KORCU_HOST_CUDA_CUDA_RUNTIME_H
#define KORCU_HOST_CUDA_CUDA_RUNTIME_H

#include "korcu_platform.hpp"
#include "host_runtime/host_runtime.hpp"

#include "cuda_runtime_api.h"
#include "vector_functions.h"
#include "host_runtime/device_math.hpp"

#include <math.h>

#endif  // KORCU_HOST_CUDA_CUDA_RUNTIME_H
