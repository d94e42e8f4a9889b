// The allocation registry: every live device, managed and pinned
// allocation, what the runtime's calls and launches check pointers against.
// Private to src/host_runtime.
#ifndef KORCU_HOST_MEMORY_REGISTRY_HPP
#define KORCU_HOST_MEMORY_REGISTRY_HPP

#include "state/runtime_state.hpp"

#include <cstddef>

namespace vedariv::host_runtime::state {

// The allocation calls' common work: the counter, the armed fault, the
// registry, the fill (`caller`: where the call was made, for the host access
// check's report); and the frees', each taking only its own kind.
cudaError_t allocate(void** p, std::size_t size, allocation_kind kind, const void* caller);
cudaError_t release(void* p, allocation_kind kind);
// cudaHostRegister's and cudaHostUnregister's work on the registry: the
// range [p, p + size) registered unless it overlaps a live allocation
// (cudaErrorHostMemoryAlreadyRegistered), and a registration starting at p
// taken out (cudaErrorHostMemoryNotRegistered); errors left pending.
cudaError_t register_host(void* p, std::size_t size);
cudaError_t unregister_host(void* p);
// Size of the live allocation that starts at p; 0 when none does.
std::size_t allocation_size(const void* p);
// p lies inside pinned or registered host memory.
bool in_host_memory(const void* p);
// [p, p + count) lies inside one live allocation (count >= 1).
bool inside_live_allocation(const void* p, std::size_t count);
// Frees every live allocation made on `device` (cudaDeviceReset).
void release_device_allocations(int device);
// cudaMemcpy's checks of its direction and of both sides against the
// registry, and the copy, all under the registry's lock (count >= 1).
cudaError_t copy_checked(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);
// cudaMemcpy2D's: height rows of width bytes, rows dpitch and spitch bytes
// apart; each device side's span of rows in one live allocation (width and
// height >= 1, pitches at least the width).
cudaError_t copy_rows_checked(void* dst, std::size_t dpitch, const void* src, std::size_t spitch,
                              std::size_t width, std::size_t height, cudaMemcpyKind kind);

// True when p lies inside a live device allocation or at its end, where a
// kernel's pointer may legally stand, with `bytes` bytes from p inside it;
// the allocation is remembered in the calling thread's recent_allocations.
// Takes the registry lock.
bool inside_or_at_end(const void* p, std::size_t bytes = 0);
// True when each of the n pointers in `table` (a table of object pointers)
// is null or lies inside a live device allocation or at its end. Takes the
// registry lock once.
bool all_inside_or_at_end(const void* table, std::size_t n);

}  // namespace vedariv::host_runtime::state

#endif  // KORCU_HOST_MEMORY_REGISTRY_HPP
