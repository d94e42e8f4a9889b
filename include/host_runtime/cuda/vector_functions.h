// The vector types' make_ functions on the host backend.
#ifndef KORCU_HOST_CUDA_VECTOR_FUNCTIONS_H
#define KORCU_HOST_CUDA_VECTOR_FUNCTIONS_H

#include "host_runtime/vector_functions.hpp"

#endif  // KORCU_HOST_CUDA_VECTOR_FUNCTIONS_H
