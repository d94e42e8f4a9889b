// Runtime state of the host backend: allocation registry, per-thread error and
// fault state, device selection, launch checks, and the checks' settings
// (schedule, allocation fill, pointer-check exemptions).
#include "host_runtime/host_runtime.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define RUVOVERA3_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RUVOVERA3_ASAN 1
#endif
#endif

namespace {

// Device allocations are aligned as the real runtime aligns them.
constexpr std::size_t alloc_alignment = 256;
// Large buffers go on huge pages where the kernel offers them, as device
// memory is mapped with large pages: kernels' grid-stride loops touch a new
// 4 KiB page at almost every step.
constexpr std::size_t huge_page = std::size_t(2) << 20;
constexpr std::size_t huge_from = std::size_t(4) << 20;

// Whether an allocation a thread has seen is still live, readable without
// the registry lock: the generation of its slot moves on when it is freed.
// Slots are reused, never released, so a stale reference still reads one.
struct liveness {
    std::atomic<std::uint64_t> generation{0};
};

struct allocation {
    std::size_t size;
    int device;
    liveness* slot;
};

struct registry {
    std::mutex mu;
    std::map<std::uintptr_t, allocation> live;  // keyed by base address
    std::deque<liveness> slots;                 // stable addresses
    std::vector<liveness*> spare;
    // Kernels whose pointer arguments launches do not check.
    std::vector<void (*)()> unchecked;
};
std::atomic<int> unchecked_count{0};

// The allocations this thread made or checked last, so that the pointer
// check of a launch usually takes no lock: the common case is a launch on
// buffers the same thread allocated or launched on before.
struct known_allocation {
    std::uintptr_t base = 0;
    std::size_t size = 0;
    const liveness* slot = nullptr;
    std::uint64_t generation = 0;
};
struct known_allocations {
    known_allocation entry[8];
    unsigned next = 0;

    void remember(std::uintptr_t base, const allocation& a) {
        const known_allocation k{base, a.size, a.slot, a.slot->generation.load(std::memory_order_relaxed)};
        // A reused slot's entry is stale: replace it rather than push out a
        // live one (a driver allocates and frees its temporaries each call).
        for (known_allocation& e : entry) {
            if (e.slot == a.slot) {
                e = k;
                return;
            }
        }
        entry[next] = k;
        next = (next + 1) % (sizeof entry / sizeof entry[0]);
    }
    // True when p lies inside, or at the end of, one that is still live.
    bool has(const void* p) const {
        const auto addr = reinterpret_cast<std::uintptr_t>(p);
        for (const known_allocation& k : entry) {
            if (k.slot != nullptr && addr - k.base <= k.size &&
                k.slot->generation.load(std::memory_order_acquire) == k.generation) {
                return true;
            }
        }
        return false;
    }
};
thread_local known_allocations known;

// What cudaMalloc takes from the host for `size` bytes: the alignment, and
// the size rounded up to it.
struct layout {
    std::size_t alignment, rounded;
};
layout layout_of(std::size_t size) {
    const std::size_t alignment = size >= huge_from ? huge_page : alloc_alignment;
    return {alignment, (size + alignment - 1) / alignment * alignment};
}

// Host memory for a device buffer of `size` bytes, or null.
void* host_block(std::size_t size) {
    const layout l = layout_of(size);
#if RUVOVERA3_ASAN
    // Exactly the buffer, so that the sanitizer's redzone starts at its end
    // and a kernel that runs past it is reported, as a device would fault;
    // the rounding would hide the last bytes. Huge pages do not matter here.
    void* p = nullptr;
    return posix_memalign(&p, l.alignment, size) == 0 ? p : nullptr;
#else
    void* p = std::aligned_alloc(l.alignment, l.rounded);
    if (p != nullptr && l.alignment == huge_page) madvise(p, l.rounded, MADV_HUGEPAGE);  // only advice
    return p;
#endif
}

registry& allocations() {
    static registry r;
    return r;
}

std::atomic<int> device_count{1};
std::atomic<long long> live_count{0};
std::atomic<bool> fill_allocations{false};
std::atomic<int> schedule_order{vedariv::host_runtime::schedule::in_order};
std::atomic<std::uint64_t> schedule_seed{0};

struct thread_state {
    cudaError_t pending = cudaSuccess;
    cudaError_t kernel_error = cudaSuccess;  // returned by the next synchronize
    int device = 0;
    int malloc_nth = 0, memcpy_nth = 0, launch_nth = 0;
    long long mallocs = 0, launches = 0;
    vedariv::host_runtime::launch_shape last{0, 0, -1};
};

thread_local thread_state ts;

cudaError_t fail(cudaError_t e) {
    ts.pending = e;
    return e;
}

// Counts down an armed fault; true when this call is the one to fail.
bool fault_hits(int& nth) {
    if (nth <= 0) return false;
    return --nth == 0;
}

bool no_device() { return device_count.load(std::memory_order_relaxed) <= 0; }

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

// True when p lies inside a live device allocation or at its end, where a
// kernel's pointer may legally stand; the allocation is remembered by the
// calling thread. Takes the registry lock.
bool inside_or_at_end(const void* p) {
    registry& r = allocations();
    std::lock_guard<std::mutex> lock(r.mu);
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    auto it = r.live.upper_bound(addr);
    if (it == r.live.begin()) return false;
    --it;
    if (addr - it->first > it->second.size) return false;
    known.remember(it->first, it->second);
    return true;
}

void fill_with_pattern(void* p, std::size_t size) {
    unsigned char word[sizeof vedariv::host_runtime::allocation_fill_word];
    std::memcpy(word, &vedariv::host_runtime::allocation_fill_word, sizeof word);
    auto* bytes = static_cast<unsigned char*>(p);
    std::size_t i = 0;
    for (; i + sizeof word <= size; i += sizeof word) std::memcpy(bytes + i, word, sizeof word);
    for (; i < size; ++i) bytes[i] = word[i % sizeof word];
}

// splitmix64's finaliser: a well-mixed 64-bit key from any input.
std::uint64_t mix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15u;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    return x ^ (x >> 31);
}

// A permutation of [0, n) chosen by key, computed per index so that no grid
// needs a table: rounds of steps each invertible on [0, 2^bits) (add a key,
// multiply by an odd number, xor with a right shift), repeated on values
// that land at or past n until one lands below it (cycle walking).
unsigned permute(unsigned i, unsigned n, std::uint64_t key) {
    if (n <= 1) return i;
    unsigned bits = 1;
    while (bits < 32 && (std::uint64_t(1) << bits) < n) ++bits;
    const std::uint64_t mask = (std::uint64_t(1) << bits) - 1;
    const unsigned shift = (bits + 1) / 2;
    std::uint64_t x = i;
    do {
        for (std::uint64_t round = 0; round < 3; ++round) {
            x = ((x + mix64(key + round)) * 0xd6e8feb86659fd93u) & mask;
            x ^= x >> shift;
        }
    } while (x >= n);
    return unsigned(x);
}

}  // namespace

cudaError_t cudaMalloc(void** devptr, std::size_t size) {
    ++ts.mallocs;
    if (no_device()) return fail(cudaErrorNoDevice);
    if (devptr == nullptr) return fail(cudaErrorInvalidValue);
    if (fault_hits(ts.malloc_nth)) return fail(cudaErrorMemoryAllocation);
    if (size == 0) {  // the real runtime hands out no memory for 0 bytes
        *devptr = nullptr;
        return cudaSuccess;
    }
    if (size > SIZE_MAX - huge_page) return fail(cudaErrorMemoryAllocation);
    void* p = host_block(size);
    if (p == nullptr) return fail(cudaErrorMemoryAllocation);
    if (fill_allocations.load(std::memory_order_relaxed)) fill_with_pattern(p, size);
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
        const allocation a{size, ts.device, slot};
        r.live[reinterpret_cast<std::uintptr_t>(p)] = a;
        known.remember(reinterpret_cast<std::uintptr_t>(p), a);
    }
    live_count.fetch_add(1, std::memory_order_relaxed);
    *devptr = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void* devptr) {
    if (devptr == nullptr) return cudaSuccess;
    if (no_device()) return fail(cudaErrorNoDevice);
    registry& r = allocations();
    {
        std::lock_guard<std::mutex> lock(r.mu);
        auto it = r.live.find(reinterpret_cast<std::uintptr_t>(devptr));
        if (it == r.live.end()) return fail(cudaErrorInvalidValue);
        liveness* slot = it->second.slot;
        // Written under the lock only, so a store will do.
        slot->generation.store(slot->generation.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        r.spare.push_back(slot);
        r.live.erase(it);
    }
    live_count.fetch_sub(1, std::memory_order_relaxed);
    std::free(devptr);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    if (no_device()) return fail(cudaErrorNoDevice);
    if (fault_hits(ts.memcpy_nth)) return fail(cudaErrorInvalidValue);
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
        default: return fail(cudaErrorInvalidMemcpyDirection);
    }
    if (dst == nullptr || src == nullptr) return fail(cudaErrorInvalidValue);
    if (dst_device && !inside_allocation(r, dst, count)) return fail(cudaErrorInvalidValue);
    if (src_device && !inside_allocation(r, src, count)) return fail(cudaErrorInvalidValue);
    std::memmove(dst, src, count);
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
    if (no_device()) return fail(cudaErrorNoDevice);
    // Kernels have finished when their launch returns; only a failed kernel
    // is left to report.
    const cudaError_t e = ts.kernel_error;
    ts.kernel_error = cudaSuccess;
    return e == cudaSuccess ? cudaSuccess : fail(e);
}

cudaError_t cudaGetLastError() {
    const cudaError_t e = ts.pending;
    ts.pending = cudaSuccess;
    return e;
}

cudaError_t cudaPeekAtLastError() { return ts.pending; }

const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInitializationError: return "initialization error";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
        case cudaErrorLaunchFailure: return "unspecified launch failure";
    }
    return "unrecognized error code";
}

cudaError_t cudaGetDevice(int* device) {
    if (no_device()) return fail(cudaErrorNoDevice);
    if (device == nullptr) return fail(cudaErrorInvalidValue);
    *device = ts.device;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    if (no_device()) return fail(cudaErrorNoDevice);
    if (device < 0 || device >= device_count.load(std::memory_order_relaxed)) {
        return fail(cudaErrorInvalidDevice);
    }
    ts.device = device;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
    if (count == nullptr) return fail(cudaErrorInvalidValue);
    *count = device_count.load(std::memory_order_relaxed);
    if (*count <= 0) return fail(cudaErrorNoDevice);
    return cudaSuccess;
}

namespace vedariv::host_runtime {

void reset() {
    ts = thread_state{};
    device_count.store(1, std::memory_order_relaxed);
}

void set_device_count(int n) {
    device_count.store(n < 0 ? 0 : n, std::memory_order_relaxed);
    if (ts.device >= n) ts.device = 0;
}

void fail_malloc(int nth) { ts.malloc_nth = nth; }
void fail_memcpy(int nth) { ts.memcpy_nth = nth; }
void fail_launch(int nth) { ts.launch_nth = nth; }

long long live_allocations() { return live_count.load(std::memory_order_relaxed); }
long long launch_count() { return ts.launches; }
long long malloc_count() { return ts.mallocs; }
launch_shape last_launch() { return ts.last; }

void set_schedule(schedule s) {
    schedule_seed.store(s.seed, std::memory_order_relaxed);
    schedule_order.store(s.order, std::memory_order_relaxed);
}

schedule current_schedule() {
    schedule s;
    s.order = schedule::order_t(schedule_order.load(std::memory_order_relaxed));
    s.seed = schedule_seed.load(std::memory_order_relaxed);
    return s;
}

void set_allocation_fill(bool on) { fill_allocations.store(on, std::memory_order_relaxed); }

namespace {

// The largest cache sysfs lists for CPU 0, in bytes; 0 if it lists none.
long long largest_cache_bytes() {
    long long largest = 0;
    for (int index = 0; index < 16; ++index) {
        const std::string path = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/size";
        std::FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) break;
        long long size = 0;
        char unit = 0;
        const int got = std::fscanf(f, "%lld%c", &size, &unit);
        std::fclose(f);
        if (got < 1 || size <= 0) continue;
        if (got == 2 && (unit == 'K' || unit == 'k')) size <<= 10;
        if (got == 2 && unit == 'M') size <<= 20;
        if (got == 2 && unit == 'G') size <<= 30;
        largest = std::max(largest, size);
    }
    return largest;
}

long long default_streaming_store_bytes() {
    static const long long bytes = [] {
        const long long cache = largest_cache_bytes();
        return cache > 0 ? cache : 32LL << 20;
    }();
    return bytes;
}

std::atomic<long long> streaming_bytes{-1};

}  // namespace

void set_streaming_store_bytes(long long bytes) { streaming_bytes.store(bytes < 0 ? -1 : bytes, std::memory_order_relaxed); }

long long streaming_store_bytes() {
    const long long set = streaming_bytes.load(std::memory_order_relaxed);
    return set >= 0 ? set : default_streaming_store_bytes();
}

int device_of(const void* p) {
    registry& r = allocations();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!inside_allocation(r, p, 1)) return -1;
    auto it = --r.live.upper_bound(reinterpret_cast<std::uintptr_t>(p));
    return it->second.device;
}

namespace detail {

bool launch_begin(int blocks, int threads) {
    ++ts.launches;
    ts.last = launch_shape{blocks, threads, -1};
    if (no_device()) {
        fail(cudaErrorNoDevice);
        return false;
    }
    if (blocks < 1 || threads < 1 || threads > 1024) {
        fail(cudaErrorInvalidConfiguration);
        return false;
    }
    if (fault_hits(ts.launch_nth)) {
        ts.kernel_error = cudaErrorLaunchFailure;
        fail(cudaErrorLaunchFailure);
        return false;
    }
    return true;
}

bool check_pointers(void (*kernel)(), const void* const* ptrs, const int* where, int n) {
    if (unchecked_count.load(std::memory_order_acquire) != 0) {
        registry& r = allocations();
        std::lock_guard<std::mutex> lock(r.mu);
        if (std::find(r.unchecked.begin(), r.unchecked.end(), kernel) != r.unchecked.end()) return true;
    }
    int bad = -1;
    for (int k = 0; k < n && bad < 0; ++k) {
        if (ptrs[k] != nullptr && !known.has(ptrs[k]) && !inside_or_at_end(ptrs[k])) bad = where[k];
    }
    if (bad < 0) return true;
    // A device reports the fault when the kernel has run: at the next
    // synchronisation, and pending from then on.
    ts.last.illegal_argument = bad;
    ts.kernel_error = cudaErrorIllegalAddress;
    fail(cudaErrorIllegalAddress);
    return false;
}

void set_pointer_check(void (*kernel)(), bool on) {
    registry& r = allocations();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = std::find(r.unchecked.begin(), r.unchecked.end(), kernel);
    if (on && it != r.unchecked.end()) r.unchecked.erase(it);
    if (!on && it == r.unchecked.end()) r.unchecked.push_back(kernel);
    unchecked_count.store(int(r.unchecked.size()), std::memory_order_release);
}

namespace {

struct scheduled_grid {
    unsigned blocks, threads;
    schedule::order_t order;
    std::uint64_t seed;
    thread_body body;
    void* ctx;
};

}  // namespace

void run_scheduled(const schedule& s, unsigned blocks, unsigned threads, thread_body body, void* ctx) {
    scheduled_grid g{blocks, threads, s.order, s.seed, body, ctx};
    // The pool hands out positions in the schedule's order (block-major, as
    // it numbers threads); each position is mapped to the thread that runs
    // there, so a block's threads still run together.
    run_grid(blocks, threads,
             [](void* c, unsigned position, unsigned first, unsigned last) {
                 const auto& g = *static_cast<const scheduled_grid*>(c);
                 blockDim = dim3(g.threads);
                 gridDim = dim3(g.blocks);
                 unsigned block = 0;
                 std::uint64_t thread_key = 0;
                 if (g.order == schedule::reversed) {
                     block = g.blocks - 1 - position;
                 } else {
                     block = permute(position, g.blocks, mix64(g.seed));
                     thread_key = mix64(g.seed ^ mix64(std::uint64_t(block) + 1));
                 }
                 blockIdx = uint3{block, 0, 0};
                 for (unsigned t = first; t < last; ++t) {
                     const unsigned thread =
                         g.order == schedule::reversed ? g.threads - 1 - t : permute(t, g.threads, thread_key);
                     threadIdx = uint3{thread, 0, 0};
                     g.body(g.ctx);
                 }
             },
             &g);
}

}  // namespace detail
}  // namespace vedariv::host_runtime
