// The calls on kernels: their attributes and the opt-in to more dynamic
// shared memory (exec/functions.hpp), occupancy on a device whose
// multiprocessors are the pool's workers, each running one block at a time,
// and what cudaLaunchKernel needs of the launch.
#include "exec/functions.hpp"
#include "state/device_limits.hpp"
#include "state/runtime_state.hpp"

#include "korcu_platform.hpp"

#include <algorithm>
#include <cstring>

using namespace vedariv::host_runtime::state;
namespace limits = vedariv::host_runtime::state::device_limits;
namespace exec = vedariv::host_runtime::exec;

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (func == nullptr) return set_pending_error(cudaErrorInvalidDeviceFunction);
    if (attr == nullptr) return set_pending_error(cudaErrorInvalidValue);
    const exec::function_settings s = exec::settings_of(func);
    std::memset(attr, 0, sizeof *attr);
    attr->maxThreadsPerBlock = int(limits::threads_per_block);
    attr->maxDynamicSharedSizeBytes = int(s.max_dynamic_shared);
    attr->preferredShmemCarveout = s.carveout;
    attr->ptxVersion = attr->binaryVersion = limits::major * 10 + limits::minor;
    return cudaSuccess;
}

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (func == nullptr) return set_pending_error(cudaErrorInvalidDeviceFunction);
    switch (attr) {
        case cudaFuncAttributeMaxDynamicSharedMemorySize:
            // A kernel's static shared memory is not known here (0), so the
            // whole opt-in limit is dynamic.
            if (value < 0 || std::size_t(value) > limits::shared_bytes_optin) break;
            exec::set_max_dynamic_shared(func, std::size_t(value));
            return cudaSuccess;
        case cudaFuncAttributePreferredSharedMemoryCarveout:
            if (value < -1 || value > 100) break;
            exec::set_carveout(func, value);
            return cudaSuccess;
    }
    return set_pending_error(cudaErrorInvalidValue);
}

namespace {

// A block of block_size threads and `shared` bytes of dynamic shared
// memory can be launched with func.
bool block_fits(const void* func, int block_size, std::size_t shared) {
    return block_size <= int(limits::threads_per_block) && shared <= exec::dynamic_shared_limit(func);
}

}  // namespace

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, const void* func, int blockSize,
                                                          std::size_t dynamicSMemSize) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (func == nullptr) return set_pending_error(cudaErrorInvalidDeviceFunction);
    if (numBlocks == nullptr || blockSize < 1) return set_pending_error(cudaErrorInvalidValue);
    *numBlocks = block_fits(func, blockSize, dynamicSMemSize) ? 1 : 0;
    return cudaSuccess;
}

namespace vedariv::host_runtime::detail {

cudaError_t max_potential_block_size(int* minGridSize, int* blockSize, const void* func,
                                     std::size_t dynamicSMemSize, int blockSizeLimit) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (func == nullptr) return set_pending_error(cudaErrorInvalidDeviceFunction);
    if (minGridSize == nullptr || blockSize == nullptr) return set_pending_error(cudaErrorInvalidValue);
    // One block fills a multiprocessor, so the largest block fills it best.
    const int block = blockSizeLimit > 0 ? std::min(blockSizeLimit, int(limits::threads_per_block))
                                         : int(limits::threads_per_block);
    const bool fits = block_fits(func, block, dynamicSMemSize);
    *blockSize = fits ? block : 0;
    *minGridSize = fits ? vedariv::host_runtime::worker_count() : 0;
    return cudaSuccess;
}

cudaError_t refuse_call(cudaError_t e) { return set_pending_error(e); }

}  // namespace vedariv::host_runtime::detail
