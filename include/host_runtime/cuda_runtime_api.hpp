// The part of the CUDA runtime interface that the library uses, under the
// names and numeric values the CUDA runtime gives it, so that code and error
// codes read the same on both backends. Included through host_runtime.hpp.
#ifndef KORCU_HOST_CUDA_RUNTIME_API_HPP
#define KORCU_HOST_CUDA_RUNTIME_API_HPP

#include "host_runtime/detail/runtime_locals.hpp"
#include "host_runtime/vector_types.hpp"  // uint3, dim3

#include <cstddef>

// The runtime's version these calls follow: CUDA 13.0 (1000 * major + 10 *
// minor), also what cudaRuntimeGetVersion and cudaDriverGetVersion report.
#define CUDART_VERSION 13000

// Of int, so that any code a program hands back (one of a newer runtime's, say)
// is a value of the type: the messages then say "unrecognized error code".
enum cudaError : int {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidPitchValue = 12,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorSetOnActiveProcess = 36,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorNotReady = 600,
    cudaErrorIllegalAddress = 700,
    cudaErrorHostMemoryAlreadyRegistered = 712,
    cudaErrorHostMemoryNotRegistered = 713,
    cudaErrorLaunchFailure = 719,
    cudaErrorNotSupported = 801,
};
typedef cudaError cudaError_t;

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

cudaError_t cudaMalloc(void** devptr, std::size_t size);
// Always inlined, so that the allocation's call site is the caller's (the
// host access check names it).
template <typename T>
inline __attribute__((always_inline)) cudaError_t cudaMalloc(T** devptr, std::size_t size) {
    return cudaMalloc(reinterpret_cast<void**>(devptr), size);
}
cudaError_t cudaFree(void* devptr);
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t error);
// The code's enumerator as text ("cudaErrorInvalidValue"); "unrecognized
// error code" for a value that is none of them.
const char* cudaGetErrorName(cudaError_t error);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDeviceCount(int* count);

// A stream: work queued on one runs in order (see streams.hpp).
struct ruvovera3_host_stream;
typedef ruvovera3_host_stream* cudaStream_t;

// Refused with cudaErrorNotSupported: the emulated device has no
// cooperative launches, so no grid-wide barrier (this_grid().sync()).
cudaError_t cudaLaunchCooperativeKernel(const void* func, dim3 grid, dim3 block, void** args,
                                        std::size_t shared_bytes = 0, cudaStream_t stream = nullptr);
template <typename F>
cudaError_t cudaLaunchCooperativeKernel(F* func, dim3 grid, dim3 block, void** args, std::size_t shared_bytes = 0,
                                        cudaStream_t stream = nullptr) {
    return cudaLaunchCooperativeKernel(reinterpret_cast<const void*>(func), grid, block, args, shared_bytes, stream);
}

// Set by the launch for each logical GPU thread before the kernel body runs.
KORCU_RUNTIME_THREAD_LOCAL(uint3, blockIdx, {0, 0, 0});
KORCU_RUNTIME_THREAD_LOCAL(uint3, threadIdx, {0, 0, 0});
KORCU_RUNTIME_THREAD_LOCAL(dim3, blockDim, {1, 1, 1});
KORCU_RUNTIME_THREAD_LOCAL(dim3, gridDim, {1, 1, 1});

namespace vedariv::host_runtime::detail {
// False for any types, but only once a template that names it is
// instantiated: what a static_assert on a name the host backend does not
// provide fires with, at its call.
template <typename...>
inline constexpr bool not_provided = false;
}  // namespace vedariv::host_runtime::detail

#endif  // KORCU_HOST_CUDA_RUNTIME_API_HPP
