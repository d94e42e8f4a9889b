// The host backend's runtime layer: the part of the CUDA runtime interface that
// the library uses, run on host threads, plus hooks for tests.
//
// Device memory is host memory registered as device allocations, so copies and
// frees are checked against live allocations as the real runtime checks them.
// Kernels run on a pool of host threads; every logical GPU thread sees its own
// blockIdx/threadIdx. Kernels must not use shared memory, barriers or atomics
// across threads: the threads of a block do not run in lock-step.
#ifndef KORCU_HOST_RUNTIME_HPP
#define KORCU_HOST_RUNTIME_HPP

#include "korcu_config.hpp"

#if RUVOVERA3_BACKEND_CUDA
#error "host_runtime.hpp belongs to the host backend; the cuda backend uses the toolkit's runtime"
#endif

#include <cstddef>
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
// to the calling host thread; the device count and the allocation registry are
// shared by all threads.
namespace vedariv::host_runtime {

// No fault armed, counters at 0, no pending error, one device, device 0
// current. Live allocations stay.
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
};
// Shape of this thread's most recent launch request, accepted or not.
launch_shape last_launch();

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

namespace detail {

// Checks the shape and the armed faults, counts the launch and leaves the
// error pending; true when the kernel is to run.
bool launch_begin(int blocks, int threads);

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

template <typename... Params, typename... Args>
void launch(void (*kernel)(Params...), int blocks, int threads, Args&&... args) {
    if (!launch_begin(blocks, threads)) return;
    // Arguments are captured by value, as a CUDA launch copies them.
    using arg_tuple = std::tuple<std::decay_t<Params>...>;
    struct context {
        void (*kernel)(Params...);
        arg_tuple args;
    };
    context ctx{kernel, arg_tuple(std::forward<Args>(args)...)};
    run_grid(static_cast<unsigned>(blocks), static_cast<unsigned>(threads),
             [](void* c, unsigned, unsigned first, unsigned last) {
                 auto* x = static_cast<context*>(c);
                 for (unsigned t = first; t < last; ++t) {
                     threadIdx.x = t;
                     std::apply(x->kernel, x->args);
                 }
             },
             &ctx);
}

// As launch, but each segment of a block runs through Lanes::run at once.
template <typename Lanes, typename... Params, typename... Args>
void launch_lanes(void (*)(Params...), int blocks, int threads, Args&&... args) {
    if (!launch_begin(blocks, threads)) return;
    using arg_tuple = std::tuple<std::decay_t<Params>...>;
    arg_tuple packed(std::forward<Args>(args)...);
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
