// Copies to and from __constant__ and __device__ variables (symbols), which
// on the host backend are host variables of their size.
#include "checks/host_access.hpp"
#include "memory/registry.hpp"
#include "memory/stream_queues.hpp"
#include "state/runtime_state.hpp"

#include <cstring>

using namespace vedariv::host_runtime::state;

namespace {

// Both directions' checks and the copy: `other` is the side that is not the
// variable (a device allocation when the kind is device to device), and
// `allowed` the kind that names the host as that side.
cudaError_t copy_symbol(bool to_symbol, char* symbol, std::size_t symbol_size, void* other, std::size_t count,
                        std::size_t offset, cudaMemcpyKind kind, cudaMemcpyKind allowed) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    // On the null stream: after the blocking streams' queued work.
    if (deferring()) finish_blocking_streams();
    if (kind != allowed && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault) {
        return set_pending_error(cudaErrorInvalidMemcpyDirection);
    }
    if (fault_hits(calling_thread.memcpy_nth)) return set_pending_error(cudaErrorInvalidValue);
    if (offset > symbol_size || count > symbol_size - offset) return set_pending_error(cudaErrorInvalidValue);
    if (count == 0) return cudaSuccess;
    if (other == nullptr) return set_pending_error(cudaErrorInvalidValue);
    if (kind == cudaMemcpyDeviceToDevice && !inside_live_allocation(other, count)) {
        return set_pending_error(cudaErrorInvalidValue);
    }
    const vedariv::host_runtime::host_access::copy_scope open(
        other, nullptr, vedariv::host_runtime::detail::host_access_checking.load(std::memory_order_relaxed));
    if (to_symbol) {
        std::memmove(symbol + offset, other, count);
    } else {
        std::memmove(other, symbol + offset, count);
    }
    return cudaSuccess;
}

}  // namespace

namespace vedariv::host_runtime::detail {

cudaError_t copy_to_symbol(void* symbol, std::size_t symbol_size, const void* src, std::size_t count,
                           std::size_t offset, cudaMemcpyKind kind) {
    return copy_symbol(true, static_cast<char*>(symbol), symbol_size, const_cast<void*>(src), count, offset, kind,
                       cudaMemcpyHostToDevice);
}

cudaError_t copy_from_symbol(void* dst, const void* symbol, std::size_t symbol_size, std::size_t count,
                             std::size_t offset, cudaMemcpyKind kind) {
    return copy_symbol(false, static_cast<char*>(const_cast<void*>(symbol)), symbol_size, dst, count, offset, kind,
                       cudaMemcpyDeviceToHost);
}

}  // namespace vedariv::host_runtime::detail
