// The CUDA runtime's calls and types on the host backend.
#ifndef KORCU_HOST_CUDA_CUDA_RUNTIME_API_H
#define KORCU_HOST_CUDA_CUDA_RUNTIME_API_H

#include "host_runtime/host_runtime.hpp"
#include "vector_types.h"

#endif  // KORCU_HOST_CUDA_CUDA_RUNTIME_API_H
