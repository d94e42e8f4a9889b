// The one place that knows which backend is in use.
//
// Every other header includes this one and never tests the compiler or the
// backend itself: the qualifier macros, the runtime header and the kernel
// launch helper are chosen here.
#ifndef KORCU_PLATFORM_HPP
#define KORCU_PLATFORM_HPP

#include "korcu_config.hpp"

#include <type_traits>
#include <utility>

#if RUVOVERA3_BACKEND_CUDA

#include <cuda_runtime.h>

#if defined(__CUDACC__)
// Functions written once for both sides; kernels.
#define KORCU_HD __host__ __device__
#define KORCU_KERNEL __global__
// A constant with a copy in device constant memory beside the host's.
#define KORCU_CONSTANT __constant__
#else
// The cuda backend's headers included by a plain C++ compiler: host code only.
#define KORCU_HD
#define KORCU_KERNEL
#define KORCU_CONSTANT
#endif

// 1 while the device side of a translation unit is being compiled.
#if defined(__CUDA_ARCH__)
#define KORCU_DEVICE_CODE 1
#else
#define KORCU_DEVICE_CODE 0
#endif

#else  // host backend

#include "host_runtime/host_runtime.hpp"

#define KORCU_HD
#define KORCU_KERNEL
#define KORCU_CONSTANT
#define KORCU_DEVICE_CODE 0

#endif

// 1 where host code may use SSE2 intrinsics (<emmintrin.h>): the host
// compiler targets x86 with SSE2 (every x86-64 target), and this is not a
// device pass. Host forms choose their vector code by this macro alone.
#if defined(__SSE2__) && !KORCU_DEVICE_CODE
#define KORCU_HOST_SSE2 1
#else
#define KORCU_HOST_SSE2 0
#endif

namespace vedariv {

// Optional host form of a kernel, for the host backend: specialise it with
//   static constexpr bool defined = true;
//   static void run(unsigned blocks, unsigned threads, unsigned block,
//                   unsigned first, unsigned last, Params... args);
// to run threads [first, last) of block `block` of a grid of `blocks` blocks
// of `threads` threads together, the way a GPU runs a warp, so that
// neighbouring threads' elements are touched in one pass over memory. It must
// leave memory exactly as running those threads one after another would.
// Launches through launch_kernel<Kernel> use it; the cuda backend ignores it.
// The shape comes as arguments rather than from blockDim and gridDim, which
// the cuda backend's host code does not have, so that a host form compiles
// (unused) under both backends.
template <auto Kernel>
struct host_lanes {
    static constexpr bool defined = false;
};

namespace detail {

// Whether every parameter of kernel type Kernel (a pointer to a function) is
// taken by value. A launch copies a kernel's arguments to the device, so a
// reference parameter would refer to the caller's host memory: an illegal
// address on a GPU, and a silent read of the host's stack on host threads.
// (What is not a pointer to a function fails elsewhere, not here.)
template <typename Kernel>
struct kernel_parameters_by_value : std::true_type {};
template <typename... Params>
struct kernel_parameters_by_value<void (*)(Params...)> : std::bool_constant<(!std::is_reference_v<Params> && ...)> {};
template <typename... Params>
struct kernel_parameters_by_value<void (*)(Params...) noexcept> : kernel_parameters_by_value<void (*)(Params...)> {};

// Stops the compilation of a launch of a kernel with a reference parameter;
// every launch form calls it with its kernel's type.
template <typename Kernel>
constexpr void require_kernel_parameters_by_value() {
    static_assert(kernel_parameters_by_value<std::decay_t<Kernel>>::value,
                  "launch_kernel: a kernel parameter of reference type is refused: a launch copies the "
                  "arguments to the device, where a reference would refer to host memory; take the "
                  "parameter by value, or as a pointer to device memory");
}

}  // namespace detail

// What the host backend's launch checks know of a record type of the
// library's, sent to the device and handed to kernels by pointer: specialise
// it with
//   static constexpr bool defined = true;
//   template <typename Check> static bool held_pointers_valid(const R& rec, Check check);
// which calls check(p, bytes) on each device pointer the record holds (bytes
// 0: null or inside a device allocation, as a pointer argument; bytes > 0: a
// table of that many bytes a kernel reads whole), or check.each(table, n) on
// a table of n device pointers that check passed, and returns false at the
// first that fails. It reads tables only after check passed them. The cuda
// backend ignores it; records of other types are data, not checked.
template <typename Record>
struct device_record {
    static constexpr bool defined = false;
};

#if !RUVOVERA3_BACKEND_CUDA || defined(__CUDACC__)
// Launches `kernel` on a one-dimensional grid of `blocks` blocks of `threads`
// threads, no dynamic shared memory, default stream. Asynchronous, as a CUDA
// launch is: a bad shape or a failed launch leaves its error pending for
// cudaGetLastError, and the caller synchronises with cudaDeviceSynchronize.
// A kernel with a parameter of reference type does not compile.
template <typename... Params, typename... Args>
inline void launch_kernel(void (*kernel)(Params...), int blocks, int threads, Args&&... args) {
    detail::require_kernel_parameters_by_value<decltype(kernel)>();
#if RUVOVERA3_BACKEND_CUDA
    kernel<<<blocks, threads>>>(std::forward<Args>(args)...);
#else
    host_runtime::detail::launch(kernel, blocks, threads, std::forward<Args>(args)...);
#endif
}

// The same launch with the kernel named at compile time, so that the host
// backend can use the kernel's host_lanes form when it has one.
template <auto Kernel, typename... Args>
inline void launch_kernel(int blocks, int threads, Args&&... args) {
    detail::require_kernel_parameters_by_value<decltype(Kernel)>();
#if RUVOVERA3_BACKEND_CUDA
    Kernel<<<blocks, threads>>>(std::forward<Args>(args)...);
#else
    if constexpr (host_lanes<Kernel>::defined) {
        host_runtime::detail::launch_lanes<host_lanes<Kernel>>(Kernel, blocks, threads,
                                                              std::forward<Args>(args)...);
    } else {
        host_runtime::detail::launch(Kernel, blocks, threads, std::forward<Args>(args)...);
    }
#endif
}
#endif

}  // namespace vedariv

#endif  // KORCU_PLATFORM_HPP
