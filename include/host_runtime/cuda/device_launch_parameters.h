// threadIdx, blockIdx, blockDim, gridDim and warpSize on the host backend.
#ifndef KORCU_HOST_CUDA_DEVICE_LAUNCH_PARAMETERS_H
#define KORCU_HOST_CUDA_DEVICE_LAUNCH_PARAMETERS_H

#include "host_runtime/cuda_runtime_api.hpp"
#include "host_runtime/device_functions.hpp"

#endif  // KORCU_HOST_CUDA_DEVICE_LAUNCH_PARAMETERS_H
