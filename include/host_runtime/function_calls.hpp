// The calls on kernels of the host backend: their attributes, the opt-in to
// more dynamic shared memory, occupancy, and cudaLaunchKernel. A kernel is
// named by its address, as under CUDA. Included at the end of
// korcu_platform.hpp, after the launch that cudaLaunchKernel goes through.
#ifndef KORCU_HOST_FUNCTION_CALLS_HPP
#define KORCU_HOST_FUNCTION_CALLS_HPP

#include "host_runtime/cuda_runtime_api.hpp"
#include "korcu_platform.hpp"  // the launch; it includes this header at its end

#include <cstddef>
#include <type_traits>
#include <utility>

// What CUDA documents of a kernel, with the values a host kernel has:
// 1024 threads a block, no static shared memory known (0), the dynamic
// shared memory the kernel may have (48 KiB, or what cudaFuncSetAttribute
// set) and its carveout (-1 when never set).
struct cudaFuncAttributes {
    std::size_t sharedSizeBytes;
    std::size_t constSizeBytes;
    std::size_t localSizeBytes;
    int maxThreadsPerBlock;
    int numRegs;
    int ptxVersion;
    int binaryVersion;
    int cacheModeCA;
    int maxDynamicSharedSizeBytes;
    int preferredShmemCarveout;
    int clusterDimMustBeSet;
    int requiredClusterWidth;
    int requiredClusterHeight;
    int requiredClusterDepth;
    int clusterSchedulingPolicyPreference;
    int nonPortableClusterSizeAllowed;
    int reserved[16];
};

enum cudaFuncAttribute {
    cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
    cudaFuncAttributePreferredSharedMemoryCarveout = 9,
};

// A null kernel gives cudaErrorInvalidDeviceFunction, a null attr
// cudaErrorInvalidValue.
cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func);
template <typename... P>
inline cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, void (*func)(P...)) {
    return cudaFuncGetAttributes(attr, reinterpret_cast<const void*>(func));
}
// cudaFuncAttributeMaxDynamicSharedMemorySize: from 0 up to the device's
// sharedMemPerBlockOptin; launches of the kernel then take up to that much
// (and never less than 48 KiB). cudaFuncAttributePreferredSharedMemoryCarveout:
// -1 or a percentage, 0 to 100 (recorded only). Another value or attribute:
// cudaErrorInvalidValue.
cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value);
template <typename... P>
inline cudaError_t cudaFuncSetAttribute(void (*func)(P...), cudaFuncAttribute attr, int value) {
    return cudaFuncSetAttribute(reinterpret_cast<const void*>(func), attr, value);
}

// A multiprocessor is a worker of the pool and runs one block at a time: 1
// for a block the kernel can be launched with (1 to 1024 threads, dynamic
// shared memory within its limit), 0 otherwise. A null out-pointer or a
// block size below 1: cudaErrorInvalidValue.
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, const void* func, int blockSize,
                                                          std::size_t dynamicSMemSize);
template <typename... P>
inline cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, void (*func)(P...), int blockSize,
                                                                 std::size_t dynamicSMemSize) {
    return cudaOccupancyMaxActiveBlocksPerMultiprocessor(numBlocks, reinterpret_cast<const void*>(func), blockSize,
                                                         dynamicSMemSize);
}

namespace vedariv::host_runtime::detail {
cudaError_t max_potential_block_size(int* minGridSize, int* blockSize, const void* func,
                                     std::size_t dynamicSMemSize, int blockSizeLimit);
// Leaves e pending and returns it.
cudaError_t refuse_call(cudaError_t e);
// The code the calling thread's last launch was refused with, or cudaSuccess.
cudaError_t last_launch_refusal();
template <typename... P, std::size_t... I>
cudaError_t launch_from_table(void (*func)(P...), const vedariv::launch_config& cfg, void** args,
                              std::index_sequence<I...>) {
    // The launch copies each argument from where the table points, by the
    // parameter's type, as the runtime does.
    vedariv::detail::launch<vedariv::detail::no_host_form>(
        func, cfg, *static_cast<std::remove_reference_t<P>*>(args[I])...);
    return last_launch_refusal();
}
}  // namespace vedariv::host_runtime::detail

// The block size (at most blockSizeLimit when it is above 0) that fills a
// multiprocessor, and the grid that fills the device with it: 1024 threads
// and one block per worker; 0 and 0 when no block fits dynamicSMemSize.
template <typename... P>
inline cudaError_t cudaOccupancyMaxPotentialBlockSize(int* minGridSize, int* blockSize, void (*func)(P...),
                                                      std::size_t dynamicSMemSize = 0, int blockSizeLimit = 0) {
    return vedariv::host_runtime::detail::max_potential_block_size(
        minGridSize, blockSize, reinterpret_cast<const void*>(func), dynamicSMemSize, blockSizeLimit);
}

// Launches func with the arguments args[i] points to, read as its
// parameters' types: the launch <<<grid, block, sharedMem, stream>>> would
// make. Returns the code a refused launch leaves pending (a bad shape, too
// much shared memory, a stream that is not live); a fault in the kernel is
// reported at the next synchronisation. A null kernel gives
// cudaErrorInvalidDeviceFunction, a null table (or entry) for a kernel with
// parameters cudaErrorInvalidValue.
template <typename... P>
inline cudaError_t cudaLaunchKernel(void (*func)(P...), dim3 grid, dim3 block, void** args,
                                    std::size_t sharedMem = 0, cudaStream_t stream = 0) {
    namespace d = vedariv::host_runtime::detail;
    if (func == nullptr) return d::refuse_call(cudaErrorInvalidDeviceFunction);
    if constexpr (sizeof...(P) > 0) {
        if (args == nullptr) return d::refuse_call(cudaErrorInvalidValue);
        for (std::size_t i = 0; i < sizeof...(P); ++i) {
            if (args[i] == nullptr) return d::refuse_call(cudaErrorInvalidValue);
        }
    }
    return d::launch_from_table(func, vedariv::launch_config{grid, block, sharedMem, stream}, args,
                                std::index_sequence_for<P...>{});
}
// A kernel named by an untyped address cannot have its arguments read from
// the table: the host backend needs the kernel's type.
template <typename T = void>
inline cudaError_t cudaLaunchKernel(const void*, dim3, dim3, void**, std::size_t = 0, cudaStream_t = 0) {
    static_assert(vedariv::host_runtime::detail::not_provided<T>,
                  "cudaLaunchKernel with a kernel as const void* is not provided by the host backend: it needs "
                  "the kernel's parameter types to read the argument table; pass the kernel itself");
    return cudaErrorInvalidDeviceFunction;
}

#endif  // KORCU_HOST_FUNCTION_CALLS_HPP
