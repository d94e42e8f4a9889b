// The profiler's start and stop on the host backend: there is no profiler
// to start, so both succeed and do nothing.
#ifndef KORCU_HOST_CUDA_CUDA_PROFILER_API_H
#define KORCU_HOST_CUDA_CUDA_PROFILER_API_H

#include "host_runtime/cuda_runtime_api.hpp"

inline cudaError_t cudaProfilerStart() { return cudaSuccess; }
inline cudaError_t cudaProfilerStop() { return cudaSuccess; }

#endif  // KORCU_HOST_CUDA_CUDA_PROFILER_API_H
