// The state the host runtime's layers share: the per-thread errors, faults,
// counters and current device, the device count, what an allocation is and
// the per-thread cache of recent ones. Private to src/host_runtime; it
// calls nothing but platform/.
//
// The per-thread state is defined here, inline, and constant-initialised,
// so that every file reads it in place; like every thread-local of the
// runtime's it is declared with KORCU_RUNTIME_THREAD_LOCAL, which lists it
// for the checks (host_runtime/detail/runtime_locals.hpp).
#ifndef KORCU_HOST_RUNTIME_STATE_HPP
#define KORCU_HOST_RUNTIME_STATE_HPP

#include "host_runtime/host_runtime.hpp"
#include "platform/kernel_names.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__clang__)
#define KORCU_CONSTANT_INIT [[clang::require_constant_initialization]]
#elif defined(__GNUC__) && __GNUC__ >= 10
#define KORCU_CONSTANT_INIT __constinit
#else
#define KORCU_CONSTANT_INIT
#endif

namespace vedariv::host_runtime::state {

// ---- Errors, faults, counters and the current device, per host thread ------

struct thread_state {
    cudaError_t pending = cudaSuccess;
    cudaError_t kernel_error = cudaSuccess;  // returned by the next synchronize
    int device = 0;
    int malloc_nth = 0, memcpy_nth = 0, launch_nth = 0;
    long long mallocs = 0, launches = 0;
    launch_shape last{0, 0, -1};
    cudaError_t launch_refused = cudaSuccess;  // the code the last launch was refused with
};
static_assert(std::is_trivially_destructible_v<thread_state>);

KORCU_RUNTIME_THREAD_LOCAL(thread_state, calling_thread, {});

// Leaves e pending for cudaGetLastError and cudaPeekAtLastError; returns it.
inline cudaError_t set_pending_error(cudaError_t e) {
    calling_thread.pending = e;
    return e;
}

// Counts down an armed fault; true when this call is the one to fail.
inline bool fault_hits(int& nth) {
    if (nth <= 0) return false;
    return --nth == 0;
}

// The error of the calling thread's failed kernel, taken: returned by the
// next synchronisation and left pending (cudaSuccess if none).
inline cudaError_t take_kernel_error() {
    const cudaError_t e = calling_thread.kernel_error;
    calling_thread.kernel_error = cudaSuccess;
    return e == cudaSuccess ? cudaSuccess : set_pending_error(e);
}

// The calling thread's kernel failed with e, as it reports at the next
// synchronisation.
inline void report_kernel_failure(cudaError_t e) {
    calling_thread.kernel_error = e;
    set_pending_error(e);
}

// ---- Checks from the environment --------------------------------------------

// The checks RUVOVERA3_CHECKS asked for, read when the program starts
// (api/checks_environment.cpp) and applied here, at the runtime's first
// allocation, launch or stream call: by then every file of the runtime has
// been initialised, which is not so while the program starts.
KORCU_CONSTANT_INIT inline std::atomic<void (*)()> environment_checks{nullptr};
inline void apply_environment_checks() {
    if (environment_checks.load(std::memory_order_relaxed) == nullptr) return;
    if (void (*apply)() = environment_checks.exchange(nullptr)) apply();
}

// ---- Devices, shared by all threads ----------------------------------------

KORCU_CONSTANT_INIT inline std::atomic<int> device_count{1};

inline bool no_device() { return device_count.load(std::memory_order_relaxed) <= 0; }

inline bool valid_device(int device) { return device >= 0 && device < device_count.load(std::memory_order_relaxed); }

// Each device's flags (cudaSetDeviceFlags) and whether it is in use: it has
// held an allocation or run a launch since the start or its reset. Devices
// past the table's end share its last entry; set_device_count allows that
// many only in tests of the device count itself.
struct device_state {
    std::atomic<unsigned> flags{0};
    std::atomic<bool> in_use{false};
};
constexpr int tracked_devices = 64;
KORCU_CONSTANT_INIT inline device_state devices[tracked_devices];

inline device_state& device_of_index(int device) {
    return devices[device < 0 ? 0 : device < tracked_devices ? device : tracked_devices - 1];
}
// Called by every allocation and launch: a load, and a store only the first time.
inline void mark_in_use(int device) {
    device_state& d = device_of_index(device);
    if (!d.in_use.load(std::memory_order_relaxed)) d.in_use.store(true, std::memory_order_relaxed);
}

// ---- Device allocations ----------------------------------------------------

// Whether an allocation a thread has seen is still live, readable without
// the registry lock: the generation of its slot moves on when it is freed.
// Slots are reused, never released, so a stale reference still reads one.
struct liveness {
    std::atomic<std::uint64_t> generation{0};
};

// Device memory (cudaMalloc, cudaMallocPitch), managed memory
// (cudaMallocManaged; both freed by cudaFree), pinned host memory
// (cudaMallocHost, cudaHostAlloc; freed by cudaFreeHost only) and the
// caller's host memory registered (cudaHostRegister; never freed by the
// runtime, taken out by cudaHostUnregister only). Kernels may use all four.
enum class allocation_kind : unsigned char { device, managed, pinned, registered };

struct allocation {
    std::size_t size;
    int device;
    liveness* slot;
    std::size_t mapped;  // pages of the host access check's; 0 from the heap
    allocation_kind kind = allocation_kind::device;
};

// The allocations this thread made or checked last, so that the pointer
// check of a launch usually takes no lock: the common case is a launch on
// buffers the same thread allocated or launched on before.
struct cached_allocation {
    std::uintptr_t base = 0;
    std::size_t size = 0;
    const liveness* slot = nullptr;
    std::uint64_t generation = 0;
};
struct allocation_cache {
    cached_allocation entry[8];
    unsigned next = 0;

    void remember(std::uintptr_t base, const allocation& a) {
        const cached_allocation k{base, a.size, a.slot, a.slot->generation.load(std::memory_order_relaxed)};
        // A reused slot's entry is stale: replace it rather than push out a
        // live one (a driver allocates and frees its temporaries each call).
        for (cached_allocation& e : entry) {
            if (e.slot == a.slot) {
                e = k;
                return;
            }
        }
        entry[next] = k;
        next = (next + 1) % (sizeof entry / sizeof entry[0]);
    }
    // True when p lies inside, or at the end of, one that is still live,
    // with `bytes` bytes from p inside it.
    bool has(const void* p, std::size_t bytes = 0) const {
        const auto addr = reinterpret_cast<std::uintptr_t>(p);
        for (const cached_allocation& k : entry) {
            if (k.slot != nullptr && addr - k.base <= k.size && bytes <= k.size - (addr - k.base) &&
                k.slot->generation.load(std::memory_order_acquire) == k.generation) {
                return true;
            }
        }
        return false;
    }
};
static_assert(std::is_trivially_destructible_v<allocation_cache>);

KORCU_RUNTIME_THREAD_LOCAL(allocation_cache, recent_allocations, {});

}  // namespace vedariv::host_runtime::state

#endif  // KORCU_HOST_RUNTIME_STATE_HPP
