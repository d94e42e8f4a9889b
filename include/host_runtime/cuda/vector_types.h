// CUDA's vector types (char1 .. double4, uint3, dim3) on the host backend.
#ifndef KORCU_HOST_CUDA_VECTOR_TYPES_H
#define KORCU_HOST_CUDA_VECTOR_TYPES_H

#include "host_runtime/vector_types.hpp"

#endif  // KORCU_HOST_CUDA_VECTOR_TYPES_H
