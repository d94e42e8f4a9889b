// The emulated device's properties and its reset.
#include "state/runtime_state.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>

using namespace vedariv::host_runtime::state;
using vedariv::host_runtime::detail::max_dynamic_shared_bytes;

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (prop == nullptr) return set_pending_error(cudaErrorInvalidValue);
    if (device < 0 || device >= device_count.load(std::memory_order_relaxed)) return set_pending_error(cudaErrorInvalidDevice);
    std::memset(prop, 0, sizeof *prop);
    const int workers = vedariv::host_runtime::worker_count();
    std::snprintf(prop->name, sizeof prop->name, "ruvovera3 host device (%d worker threads)", workers);
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    prop->totalGlobalMem = pages > 0 && page > 0 ? std::size_t(pages) * std::size_t(page) : 0;
    prop->sharedMemPerBlock = max_dynamic_shared_bytes;
    prop->sharedMemPerBlockOptin = max_dynamic_shared_bytes;
    prop->sharedMemPerMultiprocessor = max_dynamic_shared_bytes;
    prop->regsPerBlock = 65536;
    prop->regsPerMultiprocessor = 65536;
    prop->warpSize = warpSize;
    prop->memPitch = 2147483647;
    prop->maxThreadsPerBlock = 1024;
    prop->maxThreadsDim[0] = 1024;
    prop->maxThreadsDim[1] = 1024;
    prop->maxThreadsDim[2] = 64;
    prop->maxGridSize[0] = 2147483647;
    prop->maxGridSize[1] = 65535;
    prop->maxGridSize[2] = 65535;
    prop->totalConstMem = 65536;
    // Compute capability 8.0: the features this backend provides (the warp
    // functions with masks, double atomicAdd) need at least 6.0 and 7.0.
    prop->major = 8;
    prop->minor = 0;
    prop->textureAlignment = 512;
    prop->multiProcessorCount = workers;
    prop->maxThreadsPerMultiProcessor = 1024;
    prop->maxBlocksPerMultiProcessor = 1;
    prop->canMapHostMemory = 1;
    prop->unifiedAddressing = 1;
    prop->managedMemory = 1;
    prop->concurrentManagedAccess = 1;
    prop->integrated = 1;
    prop->pciDeviceID = device;
    return cudaSuccess;
}

cudaError_t cudaDeviceReset() {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    const int device = calling_thread.device;
    release_device_allocations(device);
    destroy_device_handles(device);
    calling_thread.pending = cudaSuccess;
    calling_thread.kernel_error = cudaSuccess;
    return cudaSuccess;
}
