// The memory calls: allocations and frees of device, managed and pinned
// memory, copies and fills, checked against the allocation registry.
// Asynchronous calls run at the call, after checking their stream.
#include "checks/host_access.hpp"
#include "memory/registry.hpp"
#include "state/runtime_state.hpp"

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
