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
    cudaHostAllocPortable = 1,
    cudaHostAllocMapped = 2,
    cudaHostAllocWriteCombined = 4,
};
enum : unsigned {
    cudaHostRegisterDefault = 0,
    cudaHostRegisterPortable = 1,
    cudaHostRegisterMapped = 2,
    cudaHostRegisterIoMemory = 4,
    cudaHostRegisterReadOnly = 8,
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
// Pinned memory as cudaMallocHost gives it, whatever the flags (every host
// allocation is portable and mapped here; write-combined memory is
// ordinary); flags other than cudaHostAlloc* give cudaErrorInvalidValue.
cudaError_t cudaHostAlloc(void** ptr, std::size_t size, unsigned flags);
template <typename T>
inline cudaError_t cudaHostAlloc(T** ptr, std::size_t size, unsigned flags) {
    return cudaHostAlloc(reinterpret_cast<void**>(ptr), size, flags);
}
// Makes the caller's host memory [ptr, ptr + size) usable by kernels and
// copies, as pinned memory is, until cudaHostUnregister(ptr). Null or 0
// bytes or unknown flags: cudaErrorInvalidValue; cudaHostRegisterIoMemory
// (device memory behind a bus) cudaErrorNotSupported; a range that overlaps
// memory the runtime knows (registered or allocated):
// cudaErrorHostMemoryAlreadyRegistered. cudaFree and cudaFreeHost refuse it.
cudaError_t cudaHostRegister(void* ptr, std::size_t size, unsigned flags);
// ptr must be where a live registration starts, or
// cudaErrorHostMemoryNotRegistered; the memory stays the caller's.
cudaError_t cudaHostUnregister(void* ptr);
// The device's address of pinned or registered host memory: the host
// address itself, as under unified addressing. Flags must be 0; a host
// pointer outside such memory gives cudaErrorInvalidValue.
cudaError_t cudaHostGetDevicePointer(void** pdevice, void* phost, unsigned flags);

// height rows of width bytes, each row starting `*pitch` bytes after the
// previous one (the width rounded up to the device's pitch alignment);
// freed by cudaFree. A width or height of 0 allocates nothing.
cudaError_t cudaMallocPitch(void** devptr, std::size_t* pitch, std::size_t width, std::size_t height);
template <typename T>
inline cudaError_t cudaMallocPitch(T** devptr, std::size_t* pitch, std::size_t width, std::size_t height) {
    return cudaMallocPitch(reinterpret_cast<void**>(devptr), pitch, width, height);
}
// Copies height rows of width bytes from rows spitch bytes apart to rows
// dpitch bytes apart. A pitch below the width or above the device's
// memPitch gives cudaErrorInvalidPitchValue; each side's rows, from the
// first's start to the last's end, must lie in one live allocation where
// the kind says it is the device's (cudaErrorInvalidValue), as cudaMemcpy
// checks its bytes.
cudaError_t cudaMemcpy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                         std::size_t height, cudaMemcpyKind kind);
cudaError_t cudaMemcpy2DAsync(void* dst, std::size_t dpitch, const void* src, std::size_t spitch,
                              std::size_t width, std::size_t height, cudaMemcpyKind kind, cudaStream_t stream = 0);
// The host's available and total physical memory: the device's memory is
// the host's (totalGlobalMem).
cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total);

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
