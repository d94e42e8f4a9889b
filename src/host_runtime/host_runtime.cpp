// Runtime state of the host backend: allocation registry, per-thread error and
// fault state, device selection, launch checks.
#include "host_runtime/host_runtime.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// Device allocations are aligned as the real runtime aligns them.
constexpr std::size_t alloc_alignment = 256;
// Large buffers go on huge pages where the kernel offers them, as device
// memory is mapped with large pages: kernels' grid-stride loops touch a new
// 4 KiB page at almost every step.
constexpr std::size_t huge_page = std::size_t(2) << 20;
constexpr std::size_t huge_from = std::size_t(4) << 20;

struct allocation {
    std::size_t size;
    int device;
};

struct registry {
    std::mutex mu;
    std::map<std::uintptr_t, allocation> live;  // keyed by base address
};

registry& allocations() {
    static registry r;
    return r;
}

std::atomic<int> device_count{1};
std::atomic<long long> live_count{0};

struct thread_state {
    cudaError_t pending = cudaSuccess;
    cudaError_t kernel_error = cudaSuccess;  // returned by the next synchronize
    int device = 0;
    int malloc_nth = 0, memcpy_nth = 0, launch_nth = 0;
    long long mallocs = 0, launches = 0;
    vedariv::host_runtime::launch_shape last{0, 0};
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
    const std::size_t alignment = size >= huge_from ? huge_page : alloc_alignment;
    const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
    void* p = std::aligned_alloc(alignment, rounded);
    if (p == nullptr) return fail(cudaErrorMemoryAllocation);
    if (alignment == huge_page) madvise(p, rounded, MADV_HUGEPAGE);  // only advice: failure is harmless
    registry& r = allocations();
    {
        std::lock_guard<std::mutex> lock(r.mu);
        r.live[reinterpret_cast<std::uintptr_t>(p)] = allocation{size, ts.device};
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
    ts.last = launch_shape{blocks, threads};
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

}  // namespace detail
}  // namespace vedariv::host_runtime
