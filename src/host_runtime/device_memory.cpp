// Device memory on the host backend: host memory registered as device
// allocations (aligned as the real runtime aligns them, large ones on huge
// pages, small ones kept by the freeing thread for its next allocation;
// exactly their size when AddressSanitizer runs; pages of their own under
// the host access check), and the copies and frees checked against the
// registry.
#include "runtime_state.hpp"

#include "address_sanitizer.hpp"
#include "host_access.hpp"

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

    ~block_cache() {
        for (int i = 0; i < count; ++i) std::free(blocks[i]);
        count = 0;
        closed = true;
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
        blocks[count] = p;
        sizes[count] = rounded;
        ++count;
        return true;
    }
};
thread_local block_cache small_blocks;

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
    if (void* kept = small_blocks.take(l.rounded)) return kept;
    void* p = std::aligned_alloc(l.alignment, l.rounded);
    if (p != nullptr && l.alignment == huge_page) madvise(p, l.rounded, MADV_HUGEPAGE);  // only advice
    return p;
}

registry& allocations() {
    static registry r;
    return r;
}

std::atomic<long long> live_count{0};
std::atomic<bool> fill_allocations{false};

// True when [p, p + count) lies inside one live device allocation (count >= 1).
// The caller holds the registry lock.
bool inside_allocation(registry& r, const void* p, std::size_t count) {
    if (p == nullptr) return false;
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    auto it = r.live.upper_bound(addr);
    if (it == r.live.begin()) return false;
    --it;
    const std::uintptr_t offset = addr - it->first;
    return offset < it->second.size && count <= it->second.size - offset;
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

}  // namespace

void vedariv::host_runtime::state::fill_with_pattern(void* p, std::size_t size) {
    unsigned char word[sizeof vedariv::host_runtime::allocation_fill_word];
    std::memcpy(word, &vedariv::host_runtime::allocation_fill_word, sizeof word);
    auto* bytes = static_cast<unsigned char*>(p);
    std::size_t i = 0;
    for (; i + sizeof word <= size; i += sizeof word) std::memcpy(bytes + i, word, sizeof word);
    for (; i < size; ++i) bytes[i] = word[i % sizeof word];
}

bool vedariv::host_runtime::state::allocation_fill_on() { return fill_allocations.load(std::memory_order_relaxed); }

cudaError_t vedariv::host_runtime::state::allocate(void** devptr, std::size_t size, allocation_kind kind,
                                                   const void* caller) {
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
    namespace access = vedariv::host_runtime::host_access;
    // Managed and pinned memory are the host's to touch: never closed.
    const bool closed = kind == allocation_kind::device &&
                        vedariv::host_runtime::detail::host_access_checking.load(std::memory_order_relaxed);
    std::size_t mapped = 0;
    void* p = closed ? access::map_block(size, &mapped) : host_block(size);
    if (p == nullptr) return set_pending_error(cudaErrorMemoryAllocation);
    if (fill_allocations.load(std::memory_order_relaxed)) fill_with_pattern(p, size);
    if (closed) access::protect_block(p, size, mapped, caller);
    registry& r = allocations();
    {
        std::lock_guard<std::mutex> lock(r.mu);
        liveness* slot = nullptr;
        if (r.spare.empty()) {
            slot = &r.slots.emplace_back();
        } else {
            slot = r.spare.back();
            r.spare.pop_back();
        }
        const allocation a{size, calling_thread.device, slot, mapped, kind};
        r.live[reinterpret_cast<std::uintptr_t>(p)] = a;
        recent_allocations.remember(reinterpret_cast<std::uintptr_t>(p), a);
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
        // cudaFree takes device and managed memory, cudaFreeHost pinned only.
        if ((it->second.kind == allocation_kind::pinned) != (kind == allocation_kind::pinned)) {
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
                gone.emplace_back(p, unregister(r, it));
            }
            it = next;
        }
    }
    for (const auto& [p, mapped] : gone) free_block(p, mapped);
}

bool vedariv::host_runtime::state::inside_live_allocation(const void* p, std::size_t count) {
    registry& r = allocations();
    std::lock_guard<std::mutex> lock(r.mu);
    return inside_allocation(r, p, count);
}

cudaError_t cudaMalloc(void** devptr, std::size_t size) {
    return allocate(devptr, size, allocation_kind::device, __builtin_return_address(0));
}

cudaError_t cudaFree(void* devptr) { return release(devptr, allocation_kind::device); }

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (fault_hits(calling_thread.memcpy_nth)) return set_pending_error(cudaErrorInvalidValue);
    if (count == 0) return cudaSuccess;
    registry& r = allocations();
    std::lock_guard<std::mutex> lock(r.mu);
    bool dst_device = false, src_device = false;
    switch (kind) {
        case cudaMemcpyHostToHost: break;
        case cudaMemcpyHostToDevice: dst_device = true; break;
        case cudaMemcpyDeviceToHost: src_device = true; break;
        case cudaMemcpyDeviceToDevice: dst_device = src_device = true; break;
        case cudaMemcpyDefault:
            dst_device = inside_allocation(r, dst, count);
            src_device = inside_allocation(r, src, count);
            break;
        default: return set_pending_error(cudaErrorInvalidMemcpyDirection);
    }
    if (dst == nullptr || src == nullptr) return set_pending_error(cudaErrorInvalidValue);
    if (dst_device && !inside_allocation(r, dst, count)) return set_pending_error(cudaErrorInvalidValue);
    if (src_device && !inside_allocation(r, src, count)) return set_pending_error(cudaErrorInvalidValue);
    const vedariv::host_runtime::host_access::copy_scope open(
        dst, src, vedariv::host_runtime::detail::host_access_checking.load(std::memory_order_relaxed));
    std::memmove(dst, src, count);
    return cudaSuccess;
}

bool vedariv::host_runtime::state::inside_or_at_end(const void* p, std::size_t bytes) {
    registry& r = allocations();
    std::lock_guard<std::mutex> lock(r.mu);
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    auto it = r.live.upper_bound(addr);
    if (it == r.live.begin()) return false;
    --it;
    const std::uintptr_t offset = addr - it->first;
    if (offset > it->second.size || bytes > it->second.size - offset) return false;
    recent_allocations.remember(it->first, it->second);
    return true;
}

bool vedariv::host_runtime::state::all_inside_or_at_end(const void* table, std::size_t n) {
    registry& r = allocations();
    std::lock_guard<std::mutex> lock(r.mu);
    for (std::size_t i = 0; i < n; ++i) {
        const void* p = nullptr;
        std::memcpy(&p, static_cast<const char*>(table) + i * sizeof p, sizeof p);
        if (p == nullptr) continue;
        const auto addr = reinterpret_cast<std::uintptr_t>(p);
        auto it = r.live.upper_bound(addr);
        if (it == r.live.begin()) return false;
        --it;
        if (addr - it->first > it->second.size) return false;
    }
    return true;
}

namespace vedariv::host_runtime {

long long live_allocations() { return live_count.load(std::memory_order_relaxed); }

void set_allocation_fill(bool on) { fill_allocations.store(on, std::memory_order_relaxed); }

int device_of(const void* p) {
    registry& r = allocations();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!inside_allocation(r, p, 1)) return -1;
    auto it = --r.live.upper_bound(reinterpret_cast<std::uintptr_t>(p));
    return it->second.device;
}

}  // namespace vedariv::host_runtime
