// The host backend's memory calls beyond cudaMalloc, cudaFree and cudaMemcpy:
// fills, asynchronous copies (run at the call), managed and pinned memory,
// and copies to and from __constant__ and __device__ variables.
// Included by host_runtime.hpp.
#ifndef KORCU_HOST_MEMORY_CALLS_HPP
#define KORCU_HOST_MEMORY_CALLS_HPP

#include "host_runtime/cuda_runtime_api.hpp"

#include <cstddef>

enum : unsigned {
    cudaMemAttachGlobal = 1,
    cudaMemAttachHost = 2,
};
enum : unsigned {
    cudaHostAllocDefault = 0,
};

// Sets count bytes at devptr, which must lie in one live device (or managed)
// allocation, to the low byte of value.
cudaError_t cudaMemset(void* devptr, int value, std::size_t count);
cudaError_t cudaMemsetAsync(void* devptr, int value, std::size_t count, cudaStream_t stream = 0);
cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream = 0);

// Memory that kernels and the host both touch directly; freed by cudaFree.
// A size of 0 or flags other than cudaMemAttachGlobal or cudaMemAttachHost
// give cudaErrorInvalidValue.
cudaError_t cudaMallocManaged(void** devptr, std::size_t size, unsigned flags = cudaMemAttachGlobal);
template <typename T>
inline cudaError_t cudaMallocManaged(T** devptr, std::size_t size, unsigned flags = cudaMemAttachGlobal) {
    return cudaMallocManaged(reinterpret_cast<void**>(devptr), size, flags);
}
// Page-locked host memory, which kernels may also read and write; freed by
// cudaFreeHost only (and cudaFree refuses it, as cudaFreeHost refuses device
// memory).
cudaError_t cudaMallocHost(void** ptr, std::size_t size);
template <typename T>
inline cudaError_t cudaMallocHost(T** ptr, std::size_t size) {
    return cudaMallocHost(reinterpret_cast<void**>(ptr), size);
}
cudaError_t cudaFreeHost(void* ptr);

namespace vedariv::host_runtime::detail {
cudaError_t copy_to_symbol(void* symbol, std::size_t symbol_size, const void* src, std::size_t count,
                           std::size_t offset, cudaMemcpyKind kind);
cudaError_t copy_from_symbol(void* dst, const void* symbol, std::size_t symbol_size, std::size_t count,
                             std::size_t offset, cudaMemcpyKind kind);
}  // namespace vedariv::host_runtime::detail

// Copies count bytes into a __constant__ or __device__ variable, offset bytes
// in; past its end: cudaErrorInvalidValue.
template <typename T>
inline cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, std::size_t count, std::size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
    return vedariv::host_runtime::detail::copy_to_symbol(const_cast<void*>(static_cast<const void*>(&symbol)),
                                                         sizeof(T), src, count, offset, kind);
}
template <typename T>
inline cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, std::size_t count, std::size_t offset = 0,
                                        cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
    return vedariv::host_runtime::detail::copy_from_symbol(dst, &symbol, sizeof(T), count, offset, kind);
}

#endif  // KORCU_HOST_MEMORY_CALLS_HPP
