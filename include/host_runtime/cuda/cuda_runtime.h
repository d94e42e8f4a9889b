// The CUDA runtime's header by name, for .cu files built on the host backend.
#ifndef RUVOVERA3_HOST_CUDA_RUNTIME_H
#define RUVOVERA3_HOST_CUDA_RUNTIME_H

#include "host_runtime/host_runtime.hpp"
#include "korcu_platform.hpp"

#endif  // RUVOVERA3_HOST_CUDA_RUNTIME_H
