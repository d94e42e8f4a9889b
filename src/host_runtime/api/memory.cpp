// The memory calls: allocations and frees of device (pitched too), managed
// and pinned memory, host memory registered, copies (by rows too) and
// fills, checked against the allocation registry.
// Asynchronous calls run at the call, after checking their stream.
#include "checks/host_access.hpp"
#include "memory/registry.hpp"
#include "state/device_limits.hpp"
#include "state/runtime_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

using namespace vedariv::host_runtime::state;
using vedariv::host_runtime::detail::check_stream;

namespace {

// Device memory the call touches, open for its scope when the host access
// check closes device memory to host code.
struct open_for_copy : vedariv::host_runtime::host_access::copy_scope {
    open_for_copy(const void* a, const void* b)
        : copy_scope(a, b, vedariv::host_runtime::detail::host_access_checking.load(std::memory_order_relaxed)) {}
};

}  // namespace

cudaError_t cudaMalloc(void** devptr, std::size_t size) {
    return allocate(devptr, size, allocation_kind::device, __builtin_return_address(0));
}

cudaError_t cudaFree(void* devptr) { return release(devptr, allocation_kind::device); }

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (fault_hits(calling_thread.memcpy_nth)) return set_pending_error(cudaErrorInvalidValue);
    if (count == 0) return cudaSuccess;
    return copy_checked(dst, src, count, kind);
}

cudaError_t cudaMemset(void* devptr, int value, std::size_t count) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (fault_hits(calling_thread.memcpy_nth)) return set_pending_error(cudaErrorInvalidValue);
    if (count == 0) return cudaSuccess;
    if (!inside_live_allocation(devptr, count)) return set_pending_error(cudaErrorInvalidValue);
    const open_for_copy open(devptr, nullptr);
    std::memset(devptr, value, count);
    return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* devptr, int value, std::size_t count, cudaStream_t stream) {
    if (const cudaError_t e = check_stream(stream); e != cudaSuccess) return e;
    return cudaMemset(devptr, value, count);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
    if (const cudaError_t e = check_stream(stream); e != cudaSuccess) return e;
    return cudaMemcpy(dst, src, count, kind);
}

cudaError_t cudaMallocManaged(void** devptr, std::size_t size, unsigned flags) {
    if (flags != cudaMemAttachGlobal && flags != cudaMemAttachHost) {
        if (no_device()) return set_pending_error(cudaErrorNoDevice);
        return set_pending_error(cudaErrorInvalidValue);
    }
    return allocate(devptr, size, allocation_kind::managed, __builtin_return_address(0));
}

cudaError_t cudaMallocHost(void** ptr, std::size_t size) {
    return allocate(ptr, size, allocation_kind::pinned, __builtin_return_address(0));
}

cudaError_t cudaFreeHost(void* ptr) { return release(ptr, allocation_kind::pinned); }

cudaError_t cudaHostAlloc(void** ptr, std::size_t size, unsigned flags) {
    if ((flags & ~unsigned(cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined)) != 0) {
        if (no_device()) return set_pending_error(cudaErrorNoDevice);
        return set_pending_error(cudaErrorInvalidValue);
    }
    return allocate(ptr, size, allocation_kind::pinned, __builtin_return_address(0));
}

cudaError_t cudaHostRegister(void* ptr, std::size_t size, unsigned flags) {
    ++calling_thread.mallocs;
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    constexpr unsigned known =
        cudaHostRegisterPortable | cudaHostRegisterMapped | cudaHostRegisterIoMemory | cudaHostRegisterReadOnly;
    if (ptr == nullptr || size == 0 || (flags & ~known) != 0) return set_pending_error(cudaErrorInvalidValue);
    // Memory of a device behind a bus, which host memory is not.
    if ((flags & cudaHostRegisterIoMemory) != 0) return set_pending_error(cudaErrorNotSupported);
    // Pinning pages is an allocation of the runtime's: the armed fault hits it.
    if (fault_hits(calling_thread.malloc_nth)) return set_pending_error(cudaErrorMemoryAllocation);
    return register_host(ptr, size);
}

cudaError_t cudaHostUnregister(void* ptr) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    return unregister_host(ptr);
}

cudaError_t cudaHostGetDevicePointer(void** pdevice, void* phost, unsigned flags) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (pdevice == nullptr || flags != 0 || !in_host_memory(phost)) return set_pending_error(cudaErrorInvalidValue);
    *pdevice = phost;
    return cudaSuccess;
}

cudaError_t cudaMallocPitch(void** devptr, std::size_t* pitch, std::size_t width, std::size_t height) {
    namespace limits = vedariv::host_runtime::state::device_limits;
    if (pitch == nullptr) {
        if (no_device()) return set_pending_error(cudaErrorNoDevice);
        return set_pending_error(cudaErrorInvalidValue);
    }
    const std::size_t a = limits::pitch_alignment;
    const std::size_t p = width == 0 || height == 0 ? 0 : (width + a - 1) / a * a;
    if (p != 0 && (p < width || p > limits::mem_pitch || height > SIZE_MAX / p)) {
        ++calling_thread.mallocs;
        if (no_device()) return set_pending_error(cudaErrorNoDevice);
        return set_pending_error(cudaErrorMemoryAllocation);
    }
    const cudaError_t e = allocate(devptr, p * height, allocation_kind::device, __builtin_return_address(0));
    if (e == cudaSuccess) *pitch = p;
    return e;
}

cudaError_t cudaMemcpy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                         std::size_t height, cudaMemcpyKind kind) {
    namespace limits = vedariv::host_runtime::state::device_limits;
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (dpitch < width || spitch < width || dpitch > limits::mem_pitch || spitch > limits::mem_pitch) {
        return set_pending_error(cudaErrorInvalidPitchValue);
    }
    if (fault_hits(calling_thread.memcpy_nth)) return set_pending_error(cudaErrorInvalidValue);
    if (width == 0 || height == 0) return cudaSuccess;
    return copy_rows_checked(dst, dpitch, src, spitch, width, height, kind);
}

cudaError_t cudaMemcpy2DAsync(void* dst, std::size_t dpitch, const void* src, std::size_t spitch,
                              std::size_t width, std::size_t height, cudaMemcpyKind kind, cudaStream_t stream) {
    if (const cudaError_t e = check_stream(stream); e != cudaSuccess) return e;
    return cudaMemcpy2D(dst, dpitch, src, spitch, width, height, kind);
}

cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (free == nullptr || total == nullptr) return set_pending_error(cudaErrorInvalidValue);
    // The host's memory, as cudaGetDeviceProperties reports it, and what of
    // it the host has free.
    cudaDeviceProp p;
    cudaGetDeviceProperties(&p, calling_thread.device);
    const long available = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    *total = p.totalGlobalMem;
    *free = available > 0 && page > 0 ? std::min(std::size_t(available) * std::size_t(page), *total) : 0;
    return cudaSuccess;
}
