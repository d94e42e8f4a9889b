// The one place that knows which backend is in use.
//
// Every other header includes this one and never tests the compiler or the
// backend itself: the qualifier macros, the runtime header and the kernel
// launch helper are chosen here.
#ifndef KORCU_PLATFORM_HPP
#define KORCU_PLATFORM_HPP

#include "korcu_config.hpp"

#include <type_traits>
#include <cstddef>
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

// CUDA's own qualifiers, so that a kernel written for nvcc compiles as it is.
// A block's threads run on one worker, one block at a time, so a variable of
// that worker's is one copy per block: static shared memory. The checks
// find it among the module's thread-locals (cooperative.hpp).
#define __global__
#define __device__
#define __host__
#define __constant__
// A leftover `extern __shared__` (a file the front end did not translate)
// is "conflicting specifiers" to GCC; Clang quotes the next line with it.
#define __shared__ static thread_local  // extern __shared__: translate the file (ruvovera3-nvcc), or KORCU_DYNAMIC_SHARED
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)
#define __align__(n) alignas(n)

#endif

// Declares the kernel's dynamic shared memory (launch_config::shared_bytes of
// it) as an array `name` of `type`: extern __shared__ type name[] under nvcc.
// A C++ compiler cannot give a block-scope extern array storage of its own
// per block, hence the macro in place of the declaration.
#if RUVOVERA3_BACKEND_CUDA
#define KORCU_DYNAMIC_SHARED(type, name) extern __shared__ type name[]
#else
#define KORCU_DYNAMIC_SHARED(type, name) \
    type* const name = static_cast<type*>(::vedariv::host_runtime::detail::dynamic_shared_memory())
#endif

// 1 where kernels run on host threads (the host backend): the library's
// host forms of its kernels (host_lanes) are compiled and used there only.
#if RUVOVERA3_BACKEND_CUDA
#define KORCU_HOST_FORMS 0
#else
#define KORCU_HOST_FORMS 1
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
// (unused) under both backends. A host form may also say how many bytes a
// launch touches,
//   static long long bytes(Params... args);
// so that the host backend runs little work on the launching thread alone
// instead of waking its workers for it.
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

// A count of bytes of dynamic shared memory, from any integer type: CUDA code
// passes an int (threads * sizeof(float) is a size_t, but 256 * 4 is not),
// which braces would otherwise refuse as narrowing into a std::size_t.
struct shared_byte_count {
    std::size_t value = 0;
    constexpr shared_byte_count() = default;
    template <typename Integer, typename = std::enable_if_t<std::is_integral_v<Integer>>>
    constexpr shared_byte_count(Integer bytes) : value(static_cast<std::size_t>(bytes)) {}
    constexpr operator std::size_t() const { return value; }
};

// A launch's shape, dynamic shared memory and stream: the four arguments of
// <<<grid, block, shared_bytes, stream>>>.
struct launch_config {
    dim3 grid;
    dim3 block;
    shared_byte_count shared_bytes = {};
    cudaStream_t stream = 0;
};

#if !RUVOVERA3_BACKEND_CUDA || defined(__CUDACC__)
namespace detail {

// What launches of kernels named at run time use: no host form.
struct no_host_form {
    static constexpr bool defined = false;
};

// The one launch that every launch_kernel form reaches with its shape:
// under cuda the only <<<>>>, under host the only entry into the runtime,
// which runs HostForm (a host_lanes) where it is defined and may be used.
// Whether Args convert to Params one for one. The arguments reach the
// launch as values, so a literal 0 or NULL is an integer here, not a null
// pointer, and a kernel's default arguments are not part of its type.
template <typename Kernel, typename... Args>
struct launch_arguments_fit : std::false_type {};
template <typename... Params, typename... Args>
struct launch_arguments_fit<void (*)(Params...), Args...>
    : std::bool_constant<sizeof...(Params) == sizeof...(Args) &&
                         std::conjunction_v<std::is_convertible<Args&&, Params>...>> {};

template <typename HostForm, typename... Params, typename... Args>
inline void launch(void (*kernel)(Params...), const launch_config& cfg, Args&&... args) {
    require_kernel_parameters_by_value<decltype(kernel)>();
    static_assert(sizeof...(Params) == sizeof...(Args),
                  "launch_kernel: pass one argument for each kernel parameter; default arguments are not part of "
                  "a kernel's type (a <<<>>> launch through ruvovera3-nvcc fills them in)");
    constexpr bool fit = launch_arguments_fit<void (*)(Params...), Args...>::value;
    static_assert(fit || sizeof...(Params) != sizeof...(Args),
                  "launch_kernel: an argument does not convert to its kernel parameter; a literal 0 or NULL reaches "
                  "the launch as an integer, not a null pointer: pass nullptr");
    if constexpr (fit) {
#if RUVOVERA3_BACKEND_CUDA
        kernel<<<cfg.grid, cfg.block, cfg.shared_bytes, cfg.stream>>>(std::forward<Args>(args)...);
#else
        host_runtime::detail::launch<HostForm>(
            kernel, host_runtime::detail::launch_request{cfg.grid, cfg.block, cfg.shared_bytes, cfg.stream},
            std::forward<Args>(args)...);
#endif
    }
}

// A one-dimensional shape as <<<blocks, threads>>> takes it: a negative
// count becomes a huge one, which the device's limits refuse.
inline launch_config linear_config(int blocks, int threads) {
    return launch_config{dim3(unsigned(blocks)), dim3(unsigned(threads))};
}

}  // namespace detail

// Launches `kernel` on a one-dimensional grid of `blocks` blocks of `threads`
// threads, no dynamic shared memory, default stream. Asynchronous, as a CUDA
// launch is: a bad shape or a failed launch leaves its error pending for
// cudaGetLastError, and the caller synchronises with cudaDeviceSynchronize.
// A kernel with a parameter of reference type does not compile.
template <typename... Params, typename... Args>
inline void launch_kernel(void (*kernel)(Params...), int blocks, int threads, Args&&... args) {
    detail::launch<detail::no_host_form>(kernel, detail::linear_config(blocks, threads), std::forward<Args>(args)...);
}

// The same launch with the kernel named at compile time, so that the host
// backend can use the kernel's host_lanes form when it has one.
template <auto Kernel, typename... Args>
inline void launch_kernel(int blocks, int threads, Args&&... args) {
    detail::launch<host_lanes<Kernel>>(Kernel, detail::linear_config(blocks, threads), std::forward<Args>(args)...);
}

// Launches `kernel` on a grid and blocks of up to three dimensions (at most
// 1024 threads a block, block z at most 64, grid y and z at most 65535; any
// other shape leaves cudaErrorInvalidConfiguration pending and runs nothing).
template <typename... Params, typename... Args>
inline void launch_kernel(void (*kernel)(Params...), dim3 grid, dim3 block, Args&&... args) {
    detail::launch<detail::no_host_form>(kernel, launch_config{grid, block}, std::forward<Args>(args)...);
}

// The same with dynamic shared memory and a stream: a request above 48 KiB
// a block leaves cudaErrorInvalidValue pending, a stream that is not live
// cudaErrorInvalidResourceHandle.
template <typename... Params, typename... Args>
inline void launch_kernel(void (*kernel)(Params...), const launch_config& cfg, Args&&... args) {
    detail::launch<detail::no_host_form>(kernel, cfg, std::forward<Args>(args)...);
}
#endif

}  // namespace vedariv

#if !RUVOVERA3_BACKEND_CUDA
// Kernel attributes, occupancy and cudaLaunchKernel, which goes through the
// launch above.
#include "host_runtime/function_calls.hpp"
#endif

#endif  // KORCU_PLATFORM_HPP
