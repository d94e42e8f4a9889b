// The host backend's runtime layer: the part of the CUDA runtime interface that
// the library uses, run on host threads, plus hooks for tests.
//
// Device memory is host memory registered as device allocations, so copies and
// frees are checked against live allocations as the real runtime checks them.
// Kernels run on a pool of host threads; every logical GPU thread sees its own
// blockIdx/threadIdx. Kernels must not use shared memory, barriers or atomics
// across threads: the threads of a block do not run in lock-step.
//
// A launch checks its pointer arguments as a device would fault on them, and
// tests can choose the order in which the threads run (set_schedule) and
// have new device memory filled with a NaN pattern (set_allocation_fill).
#ifndef KORCU_HOST_RUNTIME_HPP
#define KORCU_HOST_RUNTIME_HPP

#include "korcu_config.hpp"

#if RUVOVERA3_BACKEND_CUDA
#error "host_runtime.hpp belongs to the host backend; the cuda backend uses the toolkit's runtime"
#endif

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

// ---- The runtime interface, under the names the CUDA runtime uses ----------

// Numeric values are those of the CUDA runtime, so codes read the same on
// both backends.
enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchFailure = 719,
};
typedef cudaError cudaError_t;

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

cudaError_t cudaMalloc(void** devptr, std::size_t size);
template <typename T>
inline cudaError_t cudaMalloc(T** devptr, std::size_t size) {
    return cudaMalloc(reinterpret_cast<void**>(devptr), size);
}
cudaError_t cudaFree(void* devptr);
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t error);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDeviceCount(int* count);

struct uint3 {
    unsigned int x, y, z;
};
struct dim3 {
    unsigned int x = 1, y = 1, z = 1;
    constexpr dim3() = default;
    constexpr dim3(unsigned int vx, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
};

// Set by the launch for each logical GPU thread before the kernel body runs.
inline thread_local uint3 blockIdx{0, 0, 0};
inline thread_local uint3 threadIdx{0, 0, 0};
inline thread_local dim3 blockDim{1, 1, 1};
inline thread_local dim3 gridDim{1, 1, 1};

// ---- Test hooks ------------------------------------------------------------
//
// Fault arming, the counters, the pending error and the current device belong
// to the calling host thread; the device count, the allocation registry and
// the checks' settings (schedule, allocation fill, pointer-check exemptions)
// are shared by all threads.
namespace vedariv::host_runtime {

// No fault armed, counters at 0, no pending error, one device, device 0
// current. Live allocations stay, and so do the checks' settings, so that a
// test main can choose them once for every test.
void reset();
// Number of emulated devices (0 means none: every call fails with
// cudaErrorNoDevice). Allocations remember the device that was current.
void set_device_count(int n);
// Makes the nth next call of that kind fail (1 = the very next); 0 disarms.
// cudaMalloc fails with cudaErrorMemoryAllocation, cudaMemcpy with
// cudaErrorInvalidValue (nothing copied), a launch with cudaErrorLaunchFailure
// (the kernel does not run; cudaDeviceSynchronize returns the error).
void fail_malloc(int nth);
void fail_memcpy(int nth);
void fail_launch(int nth);
// Device allocations alive now, in all threads.
long long live_allocations();
long long launch_count();
long long malloc_count();
struct launch_shape {
    int blocks;
    int threads;
    // Position (0 = the kernel's first parameter) of the first pointer
    // argument that failed the launch's check; -1 when none did.
    int illegal_argument = -1;
};
// Shape of this thread's most recent launch request, accepted or not.
launch_shape last_launch();

// ---- Checks for kernels written for a GPU ----------------------------------
//
// Pointer arguments. Every launch checks each argument of pointer type: it
// must be null or point into a live device allocation, one past its end
// included. Otherwise the kernel does not run, and cudaErrorIllegalAddress is
// left pending and returned by the next cudaDeviceSynchronize, as a device
// reports a kernel's illegal access (but not sticky: cudaGetLastError clears
// it). Pointers held inside device records or arrays are data and are not
// checked, nor is where a kernel goes from a valid pointer: under
// AddressSanitizer device allocations have exact bounds, so a kernel that
// runs off the end of one is reported at its line.
namespace detail {
void set_pointer_check(void (*kernel)(), bool on);
}
// on = false exempts `kernel` from the check (for a pointer it never
// dereferences); true, the default, checks it again.
template <typename... Params>
void set_pointer_check(void (*kernel)(Params...), bool on) {
    detail::set_pointer_check(reinterpret_cast<void (*)()>(kernel), on);
}

// The order in which a grid's logical threads start: blocks one after
// another, and the threads within each block, in order (the default),
// reversed, or shuffled by a permutation drawn from `seed`. The pool still
// spreads a grid over its workers, so with more than one worker threads of
// different chunks also overlap; with set_worker_count(1) the order is
// exactly the schedule's, and one seed always gives the same order. Under any
// schedule but in_order, kernels' host forms (host_lanes) are bypassed and
// every logical thread runs the kernel itself. A kernel whose result changes
// with the schedule depends on the order of its threads, which a GPU does
// not keep; one whose result does not may still have a race the orders tried
// happen to hide.
struct schedule {
    enum order_t { in_order, reversed, shuffled };
    order_t order = in_order;
    std::uint64_t seed = 0;
};
void set_schedule(schedule s);
schedule current_schedule();

// With on = true, every new device allocation is filled with
// allocation_fill_word repeated (its bytes in memory order, the last word cut
// short), so that a kernel or a copy that reads memory nobody wrote finds a
// quiet NaN, as float or as double, with a payload that shows where it came
// from (as integers: 0x7ff8dead). Off by default.
constexpr std::uint32_t allocation_fill_word = 0x7ff8deadu;
void set_allocation_fill(bool on);

// Device on which the live allocation containing p was made; -1 if p lies in
// no live allocation.
int device_of(const void* p);
// Host threads that run kernels (the calling thread included): at most the
// hardware threads the process may run on (its CPU affinity).
// set_worker_count(0) restores the default.
void set_worker_count(int n);
int worker_count();
// How long, in microseconds, an idle worker spins waiting for the next launch
// before it sleeps (default 2000, or RUVOVERA3_SPIN_US from the environment,
// read at the first launch; at most one second). 0 never spins: each launch then
// wakes sleeping workers, some tens of microseconds. A negative value
// restores the default. Applies to all pools at once, from their next wait.
void set_spin_microseconds(int us);
int spin_microseconds();
// A fill of a buffer of at least this many bytes (dbuff_setall) stores
// around the caches (non-temporal stores): a buffer larger than the last-level
// cache would not stay there anyway, and streaming stores spare the memory
// reading every line before it is overwritten. The default is the size of the
// largest cache the system reports for CPU 0 (32 MiB where it reports none);
// 0 streams every fill; a negative value restores the default.
void set_streaming_store_bytes(long long bytes);
long long streaming_store_bytes();

namespace detail {

// Checks the shape and the armed faults, counts the launch and leaves the
// error pending; true when the kernel is to run.
bool launch_begin(int blocks, int threads);

// Checks the n pointer arguments ptrs, at parameter positions where[], of a
// launch of `kernel` that launch_begin accepted; on a bad one, records its
// position and leaves cudaErrorIllegalAddress pending. True when all pass.
bool check_pointers(void (*kernel)(), const void* const* ptrs, const int* where, int n);

template <typename T>
inline constexpr bool is_data_pointer = std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>;

template <typename Tuple, std::size_t... I>
bool pointers_valid(void (*kernel)(), const Tuple& args, std::index_sequence<I...>) {
    constexpr int n = (0 + ... + int(is_data_pointer<std::tuple_element_t<I, Tuple>>));
    if constexpr (n == 0) {
        (void)kernel;
        (void)args;
        return true;
    } else {
        const void* ptrs[n];
        int where[n];
        int k = 0;
        auto collect = [&](auto index) {
            constexpr std::size_t i = decltype(index)::value;
            if constexpr (is_data_pointer<std::tuple_element_t<i, Tuple>>) {
                ptrs[k] = const_cast<const void*>(static_cast<const volatile void*>(std::get<i>(args)));
                where[k] = int(i);
                ++k;
            }
        };
        (collect(std::integral_constant<std::size_t, I>{}), ...);
        return check_pointers(kernel, ptrs, where, n);
    }
}

// Calls body(ctx, block, first, last) for segments [first, last) of the
// threads of each block, spread over the pool; returns when all have run.
// With spans, a segment may run on past its block into the next ones (last
// above threads): threads block * threads + first up to block * threads +
// last - 1 of the grid, so that a worker's whole share comes in one call.
using grid_body = void (*)(void* ctx, unsigned block, unsigned first, unsigned last);
void run_grid(unsigned blocks, unsigned threads, grid_body body, void* ctx, bool spans = false);

// Whether host form Lanes takes such segments: it says so with
//   static constexpr bool spans_blocks = true;
template <typename Lanes, typename = void>
struct lanes_span_blocks : std::false_type {};
template <typename Lanes>
struct lanes_span_blocks<Lanes, std::void_t<decltype(Lanes::spans_blocks)>>
    : std::bool_constant<Lanes::spans_blocks> {};

// Runs body(ctx) once for every logical thread of the grid, with blockIdx and
// threadIdx set, in the order `s` gives (not in_order).
using thread_body = void (*)(void* ctx);
void run_scheduled(const schedule& s, unsigned blocks, unsigned threads, thread_body body, void* ctx);

// The per-thread launch of arguments already checked, under schedule s.
template <typename Kernel, typename Tuple>
void run_threads(Kernel kernel, Tuple& args, const schedule& s, int blocks, int threads) {
    struct context {
        Kernel kernel;
        Tuple* args;
    };
    context ctx{kernel, &args};
    if (s.order != schedule::in_order) {
        run_scheduled(s, unsigned(blocks), unsigned(threads),
                      [](void* c) {
                          auto* x = static_cast<context*>(c);
                          std::apply(x->kernel, *x->args);
                      },
                      &ctx);
        return;
    }
    run_grid(static_cast<unsigned>(blocks), static_cast<unsigned>(threads),
             [](void* c, unsigned, unsigned first, unsigned last) {
                 auto* x = static_cast<context*>(c);
                 for (unsigned t = first; t < last; ++t) {
                     threadIdx.x = t;
                     std::apply(x->kernel, *x->args);
                 }
             },
             &ctx);
}

template <typename... Params, typename... Args>
void launch(void (*kernel)(Params...), int blocks, int threads, Args&&... args) {
    if (!launch_begin(blocks, threads)) return;
    // Arguments are captured by value, as a CUDA launch copies them.
    std::tuple<std::decay_t<Params>...> packed(std::forward<Args>(args)...);
    if (!pointers_valid(reinterpret_cast<void (*)()>(kernel), packed, std::index_sequence_for<Params...>{})) return;
    run_threads(kernel, packed, current_schedule(), blocks, threads);
}

// As launch, but each segment of a block runs through Lanes::run at once,
// unless a schedule other than in_order asks for the per-thread kernel.
template <typename Lanes, typename... Params, typename... Args>
void launch_lanes(void (*kernel)(Params...), int blocks, int threads, Args&&... args) {
    if (!launch_begin(blocks, threads)) return;
    using arg_tuple = std::tuple<std::decay_t<Params>...>;
    arg_tuple packed(std::forward<Args>(args)...);
    if (!pointers_valid(reinterpret_cast<void (*)()>(kernel), packed, std::index_sequence_for<Params...>{})) return;
    const schedule s = current_schedule();
    if (s.order != schedule::in_order) {
        run_threads(kernel, packed, s, blocks, threads);
        return;
    }
    run_grid(static_cast<unsigned>(blocks), static_cast<unsigned>(threads),
             [](void* c, unsigned block, unsigned first, unsigned last) {
                 std::apply([&](auto&... a) { Lanes::run(gridDim.x, blockDim.x, block, first, last, a...); },
                            *static_cast<arg_tuple*>(c));
             },
             &packed, lanes_span_blocks<Lanes>::value);
}

}  // namespace detail
}  // namespace vedariv::host_runtime

#endif  // KORCU_HOST_RUNTIME_HPP
