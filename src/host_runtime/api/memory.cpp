// The memory calls: allocations and frees of device (pitched too), managed
// and pinned memory, host memory registered, copies (by rows too) and
// fills, checked against the allocation registry.
// Asynchronous calls run at the call, after checking their stream, unless
// streams are deferred (memory/stream_queues.hpp).
#include "checks/host_access.hpp"
#include "memory/registry.hpp"
#include "memory/stream_queues.hpp"
#include "state/device_limits.hpp"
#include "state/runtime_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

using namespace vedariv::host_runtime::state;
using vedariv::host_runtime::detail::check_stream;

namespace {

// Device memory the call touches, open for its scope when the host access
// check closes device memory to host code.
struct open_for_copy : vedariv::host_runtime::host_access::copy_scope {
    // Takes both pointers of a copy; a fill has one and passes nullptr for the other.
    open_for_copy(const void* a, const void* b)
        : copy_scope(a, b, vedariv::host_runtime::detail::host_access_checking.load(std::memory_order_relaxed)) {}
};

// Runs either at the call or later from a stream's queue, so an armed fault is counted when the
// copy runs, not when it is queued. The fault is tested before the size: an empty copy can be the
// one that fails. Otherwise a count of 0 succeeds without the pointers being looked at.
cudaError_t copy_now(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    if (fault_hits(calling_thread.memcpy_nth)) return set_pending_error(cudaErrorInvalidValue);
    if (count == 0) return cudaSuccess;
    return copy_checked(dst, src, count, kind);
}

cudaError_t set_now(void* devptr, int value, std::size_t count) {
    if (fault_hits(calling_thread.memcpy_nth)) return set_pending_error(cudaErrorInvalidValue);
    if (count == 0) return cudaSuccess;
    // Device memory is ordinary host memory here, so a range reaching outside a live allocation
    // would overwrite the program's own data; it has to be refused before the memset.
    if (!inside_live_allocation(devptr, count)) return set_pending_error(cudaErrorInvalidValue);
    // Must be a named object: it keeps the memory open until the function returns, where a
    // temporary would end before the memset.
    const open_for_copy open(devptr, nullptr);
    std::memset(devptr, value, count);
    return cudaSuccess;
}

cudaError_t copy_rows_now(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                          std::size_t height, cudaMemcpyKind kind) {
    if (fault_hits(calling_thread.memcpy_nth)) return set_pending_error(cudaErrorInvalidValue);
    // A copy without rows or without bytes in them succeeds before kind and pointers are checked,
    // as in copy_now.
    if (width == 0 || height == 0) return cudaSuccess;
    return copy_rows_checked(dst, dpitch, src, spitch, width, height, kind);
}

std::string call_text(const char* call, const void* a, const void* b, std::size_t bytes) {
    // snprintf cuts a longer text to fit and still terminates it, so a long call name cannot
    // overrun the buffer.
    char text[160];
    if (b == nullptr) std::snprintf(text, sizeof text, "%s(%p, %zu bytes)", call, a, bytes);
    else std::snprintf(text, sizeof text, "%s(%p, %p, %zu bytes)", call, a, b, bytes);
    return text;
}

// A free waits for the streams' work, and names work that still uses the
// memory.
void before_release(void* p, const char* call) {
    if (!deferring() || p == nullptr) return;
    // The size comes from the allocation's record, so this has to run before release.
    before_free(p, allocation_size(p), call);
}

// Synchronous calls run on the null stream, after the blocking streams.
void null_stream_waits() {
    // Without this wait, a synchronous copy or fill could overtake queued work that was issued
    // before it.
    if (deferring()) finish_blocking_streams();
}

}  // namespace

cudaError_t cudaMalloc(void** devptr, std::size_t size) {
    // The return address is the place in the program that called cudaMalloc. It has to be taken in
    // the API function itself; in a shared helper it would point back into this file.
    return allocate(devptr, size, allocation_kind::device, __builtin_return_address(0));
}

cudaError_t cudaFree(void* devptr) {
    // Queued work may still read or write the memory, so the wait comes before the release.
    before_release(devptr, "cudaFree");
    return release(devptr, allocation_kind::device);
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    null_stream_waits();
    return copy_now(dst, src, count, kind);
}

cudaError_t cudaMemset(void* devptr, int value, std::size_t count) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    null_stream_waits();
    return set_now(devptr, value, count);
}

// Queued, an asynchronous call's error is left pending at the call that
// runs it.
cudaError_t cudaMemsetAsync(void* devptr, int value, std::size_t count, cudaStream_t stream) {
    if (const cudaError_t e = check_stream(stream); e != cudaSuccess) return e;
    // The && chain decides the path: the text is built and the call queued only when streams are
    // deferred, and if queue_call declines, control falls through to the synchronous call below.
    // The lambda captures by value because the arguments are gone by the time it runs.
    if (deferring() &&
        queue_call(stream, call_text("cudaMemsetAsync", devptr, nullptr, count), {devptr},
                   [=] { set_now(devptr, value, count); })) {
        return cudaSuccess;
    }
    return cudaMemset(devptr, value, count);
}

// When queued, the bytes at src are read when the copy runs, not at this call, so the caller must
// keep them valid and unchanged until the stream has finished. cudaSuccess then says only that the
// copy was queued.
cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
    if (const cudaError_t e = check_stream(stream); e != cudaSuccess) return e;
    if (deferring() && queue_call(stream, call_text("cudaMemcpyAsync", dst, src, count), {dst, src},
                                  [=] { copy_now(dst, src, count, kind); })) {
        return cudaSuccess;
    }
    return cudaMemcpy(dst, src, count, kind);
}

cudaError_t cudaMallocManaged(void** devptr, std::size_t size, unsigned flags) {
    // Exactly one of the two flags is accepted; 0 and both together are refused.
    if (flags != cudaMemAttachGlobal && flags != cudaMemAttachHost) {
        if (no_device()) return set_pending_error(cudaErrorNoDevice);
        return set_pending_error(cudaErrorInvalidValue);
    }
    return allocate(devptr, size, allocation_kind::managed, __builtin_return_address(0));
}

cudaError_t cudaMallocHost(void** ptr, std::size_t size) {
    return allocate(ptr, size, allocation_kind::pinned, __builtin_return_address(0));
}

cudaError_t cudaFreeHost(void* ptr) {
    before_release(ptr, "cudaFreeHost");
    return release(ptr, allocation_kind::pinned);
}

cudaError_t cudaHostAlloc(void** ptr, std::size_t size, unsigned flags) {
    // The three flags are accepted but make no difference: allocate is not told of them, and the
    // memory is pinned in each case.
    if ((flags & ~unsigned(cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined)) != 0) {
        if (no_device()) return set_pending_error(cudaErrorNoDevice);
        return set_pending_error(cudaErrorInvalidValue);
    }
    return allocate(ptr, size, allocation_kind::pinned, __builtin_return_address(0));
}

cudaError_t cudaHostRegister(void* ptr, std::size_t size, unsigned flags) {
    // Counted before any test, so refused registrations are included.
    ++calling_thread.mallocs;
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    constexpr unsigned known =
        cudaHostRegisterPortable | cudaHostRegisterMapped | cudaHostRegisterIoMemory | cudaHostRegisterReadOnly;
    // cudaHostRegisterIoMemory is among the known flags so that it passes here and gets its own
    // answer, cudaErrorNotSupported, while an unknown bit is an invalid value. The armed fault is
    // tested after both, so a call refused for its arguments does not use it up.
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
    // The address is handed back untranslated, so the lookup is what makes the call refuse a
    // pointer the runtime does not know as host memory.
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
    // Rounds the width up to a multiple of the alignment: if that were 256, a width of 1000 would
    // give 1255 / 256 = 4 and a pitch of 1024. With no width or no height the pitch is 0, and
    // allocate is asked for 0 bytes.
    const std::size_t p = width == 0 || height == 0 ? 0 : (width + a - 1) / a * a;
    // Dividing SIZE_MAX by p tests whether p * height would overflow without doing the
    // multiplication, and testing p != 0 first keeps the division valid.
    if (p != 0 && (p < width || p > limits::mem_pitch || height > SIZE_MAX / p)) {
        // The request returns without reaching allocate, so the attempt is counted here.
        ++calling_thread.mallocs;
        if (no_device()) return set_pending_error(cudaErrorNoDevice);
        return set_pending_error(cudaErrorMemoryAllocation);
    }
    const cudaError_t e = allocate(devptr, p * height, allocation_kind::device, __builtin_return_address(0));
    // The caller's pitch is written only once the memory exists; after a failure it keeps its old
    // value.
    if (e == cudaSuccess) *pitch = p;
    return e;
}

cudaError_t cudaMemcpy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                         std::size_t height, cudaMemcpyKind kind) {
    namespace limits = vedariv::host_runtime::state::device_limits;
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    // A pitch is the distance in bytes from one row to the next, so it must hold a whole row; a
    // pitch equal to the width means rows without gaps. This is tested before the empty case in
    // copy_rows_now, so a bad pitch fails even when height is 0.
    if (dpitch < width || spitch < width || dpitch > limits::mem_pitch || spitch > limits::mem_pitch) {
        return set_pending_error(cudaErrorInvalidPitchValue);
    }
    null_stream_waits();
    return copy_rows_now(dst, dpitch, src, spitch, width, height, kind);
}

cudaError_t cudaMemcpy2DAsync(void* dst, std::size_t dpitch, const void* src, std::size_t spitch,
                              std::size_t width, std::size_t height, cudaMemcpyKind kind, cudaStream_t stream) {
    if (const cudaError_t e = check_stream(stream); e != cudaSuccess) return e;
    namespace limits = vedariv::host_runtime::state::device_limits;
    // The same test as in cudaMemcpy2D, turned round. A copy with bad pitches is not queued but
    // falls through to cudaMemcpy2D, so cudaErrorInvalidPitchValue is returned at this call
    // instead of being left pending later.
    const bool pitches_ok = dpitch >= width && spitch >= width && dpitch <= limits::mem_pitch &&
                            spitch <= limits::mem_pitch;
    if (deferring() && pitches_ok &&
        queue_call(stream, call_text("cudaMemcpy2DAsync", dst, src, width * height), {dst, src},
                   [=] { copy_rows_now(dst, dpitch, src, spitch, width, height, kind); })) {
        return cudaSuccess;
    }
    return cudaMemcpy2D(dst, dpitch, src, spitch, width, height, kind);
}

cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (free == nullptr || total == nullptr) return set_pending_error(cudaErrorInvalidValue);
    // The host's memory, as cudaGetDeviceProperties reports it, and what of
    // it the host has free.
    cudaDeviceProp p;
    cudaGetDeviceProperties(&p, calling_thread.device);
    // Either value may be -1 when the system cannot tell, and free memory is then reported as 0.
    // The minimum with the total keeps a caller from seeing more free than there is.
    const long available = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    *total = p.totalGlobalMem;
    *free = available > 0 && page > 0 ? std::min(std::size_t(available) * std::size_t(page), *total) : 0;
    return cudaSuccess;
}
