// The allocation registry (memory/registry.hpp): host memory registered as
// device allocations (aligned as the real runtime aligns them, large ones on
// huge pages, small ones kept by the freeing thread for its next allocation;
// exactly their size when AddressSanitizer runs; pages of their own under
// the host access check), and the copies and frees checked against it.
#include "memory/registry.hpp"
#include "state/runtime_state.hpp"

#include "checks/fill.hpp"

#include "platform/sanitizers.hpp"
#include "platform/thread_exit.hpp"
#include "checks/host_access.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <utility>
#include <map>
#include <mutex>
#include <vector>

using namespace vedariv::host_runtime::state;

namespace {

// Device allocations are aligned as the real runtime aligns them.
constexpr std::size_t alloc_alignment = 256;
// Large buffers go on huge pages where the kernel offers them, as device
// memory is mapped with large pages: kernels' grid-stride loops touch a new
// 4 KiB page at almost every step.
constexpr std::size_t huge_page = std::size_t(2) << 20;
constexpr std::size_t huge_from = std::size_t(4) << 20;

struct registry {
    std::mutex mu;
    std::map<std::uintptr_t, allocation> live;  // keyed by base address
    std::deque<liveness> slots;                 // stable addresses
    std::vector<liveness*> spare;
};

// What cudaMalloc takes from the host for `size` bytes: the alignment, and
// the size rounded up to it.
struct layout {
    std::size_t alignment, rounded;
};
layout layout_of(std::size_t size) {
    const std::size_t alignment = size >= huge_from ? huge_page : alloc_alignment;
    return {alignment, (size + alignment - 1) / alignment * alignment};
}

// The last few small blocks a host thread freed, kept for its next
// allocations of the same rounded size. Drivers allocate and free small
// partial-result arrays at every call, and an aligned allocation from the
// heap splits and merges chunks each time: about 850 of the 4,200
// instructions of a dbuff_sum of 1,000 elements went to the allocator.
// Not used under AddressSanitizer, which should see every free.
struct block_cache {
    static constexpr int capacity = 4;
    static constexpr std::size_t largest = std::size_t(64) << 10;
    void* blocks[capacity] = {};
    std::size_t sizes[capacity] = {};
    int count = 0;
    // Set once the thread's cache is gone: a free from a destructor that
    // runs later (of an object with static storage, at exit) goes to the
    // heap.
    bool closed = false;
    bool closes_at_exit = false;  // close is due as the thread ends

    // Frees what is kept, for good; at the thread's end (no destructor: see
    // platform/thread_exit.hpp).
    static void close(void* cache) {
        auto& c = *static_cast<block_cache*>(cache);
        for (int i = 0; i < c.count; ++i) std::free(c.blocks[i]);
        c.count = 0;
        c.closed = true;
    }
    void* take(std::size_t rounded) {
        for (int i = 0; i < count; ++i) {
            if (sizes[i] != rounded) continue;
            void* p = blocks[i];
            --count;
            blocks[i] = blocks[count];
            sizes[i] = sizes[count];
            return p;
        }
        return nullptr;
    }
    bool keep(void* p, std::size_t rounded) {
        if (closed || rounded > largest || count == capacity) return false;
        if (!closes_at_exit) {
            closes_at_exit = true;
            vedariv::host_runtime::platform::at_thread_exit(&close, this);
        }
        blocks[count] = p;
        sizes[count] = rounded;
        ++count;
        return true;
    }
};
KORCU_RUNTIME_THREAD_LOCAL(block_cache, small_blocks, {});

// Host memory for a device buffer of `size` bytes from the heap, or null.
void* host_block(std::size_t size) {
    const layout l = layout_of(size);
    if (vedariv::host_runtime::address_sanitizer::running()) {
        // Exactly the buffer, so that the sanitizer's redzone starts at its
        // end and a kernel that runs past it is reported, as a device would
        // fault; the rounding would hide the last bytes. The sanitizer may
        // be the program's only, the library built without it. Huge pages
        // do not matter here.
        void* p = nullptr;
        return posix_memalign(&p, l.alignment, size) == 0 ? p : nullptr;
    }
    if (void* kept = small_blocks.take(l.rounded)) {
        // Handed out again without a free and a malloc between, which would
        // have had ThreadSanitizer forget the last buffer's accesses: so
        // forgotten here (Clang's runtime also stops following a word once it
        // reported a race there, until it is freed).
        vedariv::host_runtime::thread_sanitizer::forget(kept, l.rounded);
        return kept;
    }
    void* p = std::aligned_alloc(l.alignment, l.rounded);
    if (p != nullptr && l.alignment == huge_page) madvise(p, l.rounded, MADV_HUGEPAGE);  // only advice
    return p;
}

registry& allocations() {
    static registry r;
    return r;
}

std::atomic<long long> live_count{0};

// The allocation whose [base, base + size] holds p (its end included), or
// null. The caller holds the registry lock.
const std::pair<const std::uintptr_t, allocation>* containing(registry& r, const void* p) {
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    auto it = r.live.upper_bound(addr);
    if (it == r.live.begin()) return nullptr;
    --it;
    return addr - it->first <= it->second.size ? &*it : nullptr;
}

// True when [p, p + count) lies inside one live device allocation, or at its
// end with count 0 when `at_end`. The caller holds the registry lock.
bool inside_allocation(registry& r, const void* p, std::size_t count, bool at_end = false) {
    if (p == nullptr) return false;
    const auto* a = containing(r, p);
    if (a == nullptr) return false;
    const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(p) - a->first;
    return (at_end || offset < a->second.size) && count <= a->second.size - offset;
}

// Takes the allocation at `it` out of the registry and returns what it had
// mapped (0: from the heap); the caller holds the lock, and frees the
// memory with free_block once it has let go of it.
std::size_t unregister(registry& r, std::map<std::uintptr_t, allocation>::iterator it) {
    const std::size_t mapped = it->second.mapped;
    liveness* slot = it->second.slot;
    // Written under the lock only, so a store will do.
    slot->generation.store(slot->generation.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    r.spare.push_back(slot);
    r.live.erase(it);
    live_count.fetch_sub(1, std::memory_order_relaxed);
    return mapped;
}

void free_block(void* p, std::size_t mapped) {
    if (mapped != 0) {
        vedariv::host_runtime::host_access::unmap_block(p, mapped);
    } else {
        std::free(p);
    }
}

// free_block for a buffer of `size` bytes that this thread frees, which it
// may keep for its next allocation of that size.
void release_block(void* p, std::size_t size, std::size_t mapped) {
    if (mapped == 0 && !vedariv::host_runtime::address_sanitizer::running() &&
        small_blocks.keep(p, layout_of(size).rounded)) {
        return;
    }
    free_block(p, mapped);
}

// Enters [base, base + size) as a live allocation of the calling thread's
// device, on a free liveness slot. The caller holds the lock.
void insert(registry& r, std::uintptr_t base, std::size_t size, std::size_t mapped, allocation_kind kind) {
    liveness* slot = nullptr;
    if (r.spare.empty()) {
        slot = &r.slots.emplace_back();
    } else {
        slot = r.spare.back();
        r.spare.pop_back();
    }
    const allocation a{size, calling_thread.device, slot, mapped, kind};
    r.live[base] = a;
    recent_allocations.remember(base, a);
}

// A copy's checks of its direction, and of each side the direction says is
// the device's against the registry: [dst, dst + dspan) and [src, src +
// sspan) in one live allocation each. The caller holds the lock.
cudaError_t sides_checked(registry& r, const void* dst, std::size_t dspan, const void* src, std::size_t sspan,
                          cudaMemcpyKind kind) {
    bool dst_device = false, src_device = false;
    switch (kind) {
        case cudaMemcpyHostToHost: break;
        case cudaMemcpyHostToDevice: dst_device = true; break;
        case cudaMemcpyDeviceToHost: src_device = true; break;
        case cudaMemcpyDeviceToDevice: dst_device = src_device = true; break;
        case cudaMemcpyDefault:
            dst_device = inside_allocation(r, dst, dspan);
            src_device = inside_allocation(r, src, sspan);
            break;
        default: return set_pending_error(cudaErrorInvalidMemcpyDirection);
    }
    if (dst == nullptr || src == nullptr) return set_pending_error(cudaErrorInvalidValue);
    if (dst_device && !inside_allocation(r, dst, dspan)) return set_pending_error(cudaErrorInvalidValue);
    if (src_device && !inside_allocation(r, src, sspan)) return set_pending_error(cudaErrorInvalidValue);
    return cudaSuccess;
}

}  // namespace

cudaError_t vedariv::host_runtime::state::allocate(void** devptr, std::size_t size, allocation_kind kind,
                                                   const void* caller) {
    apply_environment_checks();
    ++calling_thread.mallocs;
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (devptr == nullptr) return set_pending_error(cudaErrorInvalidValue);
    if (fault_hits(calling_thread.malloc_nth)) return set_pending_error(cudaErrorMemoryAllocation);
    if (size == 0) {
        // The real runtime hands out no memory for 0 bytes, and refuses
        // managed memory of 0 bytes.
        if (kind == allocation_kind::managed) return set_pending_error(cudaErrorInvalidValue);
        *devptr = nullptr;
        return cudaSuccess;
    }
    if (size > SIZE_MAX - huge_page) return set_pending_error(cudaErrorMemoryAllocation);
    mark_in_use(calling_thread.device);
    namespace access = vedariv::host_runtime::host_access;
    // Managed and pinned memory are the host's to touch: never closed.
    const bool closed = kind == allocation_kind::device &&
                        vedariv::host_runtime::detail::host_access_checking.load(std::memory_order_relaxed);
    std::size_t mapped = 0;
    void* p = closed ? access::map_block(size, &mapped) : host_block(size);
    if (p == nullptr) return set_pending_error(cudaErrorMemoryAllocation);
    if (allocation_fill_on()) fill_with_pattern(p, size);
    if (closed) access::protect_block(p, size, mapped, caller);
    registry& r = allocations();
    {
        std::lock_guard<std::mutex> lock(r.mu);
        insert(r, reinterpret_cast<std::uintptr_t>(p), size, mapped, kind);
    }
    live_count.fetch_add(1, std::memory_order_relaxed);
    *devptr = p;
    return cudaSuccess;
}

cudaError_t vedariv::host_runtime::state::release(void* devptr, allocation_kind kind) {
    if (devptr == nullptr) return cudaSuccess;
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    registry& r = allocations();
    std::size_t mapped = 0, size = 0;
    {
        std::lock_guard<std::mutex> lock(r.mu);
        auto it = r.live.find(reinterpret_cast<std::uintptr_t>(devptr));
        if (it == r.live.end()) return set_pending_error(cudaErrorInvalidValue);
        // cudaFree takes device and managed memory, cudaFreeHost pinned
        // only; registered memory is the caller's, for cudaHostUnregister.
        if (it->second.kind == allocation_kind::registered ||
            (it->second.kind == allocation_kind::pinned) != (kind == allocation_kind::pinned)) {
            return set_pending_error(cudaErrorInvalidValue);
        }
        size = it->second.size;
        mapped = unregister(r, it);
    }
    release_block(devptr, size, mapped);
    return cudaSuccess;
}

void vedariv::host_runtime::state::release_device_allocations(int device) {
    std::vector<std::pair<void*, std::size_t>> gone;
    registry& r = allocations();
    {
        std::lock_guard<std::mutex> lock(r.mu);
        for (auto it = r.live.begin(); it != r.live.end();) {
            const auto next = std::next(it);
            if (it->second.device == device) {
                void* p = reinterpret_cast<void*>(it->first);
                const bool owned = it->second.kind != allocation_kind::registered;
                const std::size_t mapped = unregister(r, it);
                if (owned) gone.emplace_back(p, mapped);
            }
            it = next;
        }
    }
    for (const auto& [p, mapped] : gone) free_block(p, mapped);
}

cudaError_t vedariv::host_runtime::state::register_host(void* p, std::size_t size) {
    const auto base = reinterpret_cast<std::uintptr_t>(p);
    if (size > UINTPTR_MAX - base) return set_pending_error(cudaErrorInvalidValue);
    registry& r = allocations();
    {
        std::lock_guard<std::mutex> lock(r.mu);
        // The allocation that starts first at or after p, and the one
        // before it, are the only ones that can overlap the range.
        auto next = r.live.lower_bound(base);
        if (next != r.live.end() && next->first < base + size) {
            return set_pending_error(cudaErrorHostMemoryAlreadyRegistered);
        }
        if (next != r.live.begin() && std::prev(next)->first + std::prev(next)->second.size > base) {
            return set_pending_error(cudaErrorHostMemoryAlreadyRegistered);
        }
        insert(r, base, size, 0, allocation_kind::registered);
    }
    mark_in_use(calling_thread.device);
    live_count.fetch_add(1, std::memory_order_relaxed);
    return cudaSuccess;
}

cudaError_t vedariv::host_runtime::state::unregister_host(void* p) {
    registry& r = allocations();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.live.find(reinterpret_cast<std::uintptr_t>(p));
    if (it == r.live.end() || it->second.kind != allocation_kind::registered) {
        return set_pending_error(cudaErrorHostMemoryNotRegistered);
    }
    unregister(r, it);
    return cudaSuccess;
}

std::size_t vedariv::host_runtime::state::allocation_size(const void* p) {
    registry& r = allocations();
    std::lock_guard<std::mutex> lock(r.mu);
    const auto it = r.live.find(reinterpret_cast<std::uintptr_t>(p));
    return it == r.live.end() ? 0 : it->second.size;
}

bool vedariv::host_runtime::state::in_host_memory(const void* p) {
    registry& r = allocations();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!inside_allocation(r, p, 1)) return false;
    const allocation_kind k = containing(r, p)->second.kind;
    return k == allocation_kind::pinned || k == allocation_kind::registered;
}

bool vedariv::host_runtime::state::inside_live_allocation(const void* p, std::size_t count) {
    registry& r = allocations();
    std::lock_guard<std::mutex> lock(r.mu);
    return inside_allocation(r, p, count);
}

bool vedariv::host_runtime::state::inside_or_at_end(const void* p, std::size_t bytes) {
    registry& r = allocations();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!inside_allocation(r, p, bytes, true)) return false;
    const auto* a = containing(r, p);
    recent_allocations.remember(a->first, a->second);
    return true;
}

bool vedariv::host_runtime::state::all_inside_or_at_end(const void* table, std::size_t n) {
    registry& r = allocations();
    std::lock_guard<std::mutex> lock(r.mu);
    for (std::size_t i = 0; i < n; ++i) {
        const void* p = nullptr;
        std::memcpy(&p, static_cast<const char*>(table) + i * sizeof p, sizeof p);
        if (p != nullptr && containing(r, p) == nullptr) return false;
    }
    return true;
}

cudaError_t vedariv::host_runtime::state::copy_checked(void* dst, const void* src, std::size_t count,
                                                       cudaMemcpyKind kind) {
    registry& r = allocations();
    std::lock_guard<std::mutex> lock(r.mu);
    if (const cudaError_t e = sides_checked(r, dst, count, src, count, kind); e != cudaSuccess) return e;
    const vedariv::host_runtime::host_access::copy_scope open(
        dst, src, vedariv::host_runtime::detail::host_access_checking.load(std::memory_order_relaxed));
    std::memmove(dst, src, count);
    return cudaSuccess;
}

cudaError_t vedariv::host_runtime::state::copy_rows_checked(void* dst, std::size_t dpitch, const void* src,
                                                            std::size_t spitch, std::size_t width,
                                                            std::size_t height, cudaMemcpyKind kind) {
    // Each side's rows, from the first's start to the last's end; the
    // pitches are at most memPitch, so these do not overflow.
    const std::size_t dspan = dpitch * (height - 1) + width, sspan = spitch * (height - 1) + width;
    registry& r = allocations();
    std::lock_guard<std::mutex> lock(r.mu);
    if (const cudaError_t e = sides_checked(r, dst, dspan, src, sspan, kind); e != cudaSuccess) return e;
    const vedariv::host_runtime::host_access::copy_scope open(
        dst, src, vedariv::host_runtime::detail::host_access_checking.load(std::memory_order_relaxed));
    for (std::size_t row = 0; row < height; ++row) {
        std::memmove(static_cast<char*>(dst) + row * dpitch, static_cast<const char*>(src) + row * spitch, width);
    }
    return cudaSuccess;
}

namespace vedariv::host_runtime {

long long live_allocations() { return live_count.load(std::memory_order_relaxed); }

int device_of(const void* p) {
    registry& r = allocations();
    std::lock_guard<std::mutex> lock(r.mu);
    return inside_allocation(r, p, 1) ? containing(r, p)->second.device : -1;
}

}  // namespace vedariv::host_runtime
