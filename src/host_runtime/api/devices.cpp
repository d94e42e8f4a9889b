// The device calls on the host backend: the device count, the calling
// thread's current device, synchronisation, the emulated device's
// properties (state/device_limits.hpp) and its reset.
#include "memory/handles.hpp"
#include "memory/registry.hpp"
#include "state/device_limits.hpp"
#include "state/runtime_state.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>

using namespace vedariv::host_runtime::state;
namespace limits = vedariv::host_runtime::state::device_limits;

cudaError_t cudaDeviceSynchronize() {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    // Kernels have finished when their launch returns; only a failed kernel
    // is left to report.
    return take_kernel_error();
}

cudaError_t cudaGetDevice(int* device) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (device == nullptr) return set_pending_error(cudaErrorInvalidValue);
    *device = calling_thread.device;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (device < 0 || device >= device_count.load(std::memory_order_relaxed)) {
        return set_pending_error(cudaErrorInvalidDevice);
    }
    calling_thread.device = device;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
    if (count == nullptr) return set_pending_error(cudaErrorInvalidValue);
    *count = device_count.load(std::memory_order_relaxed);
    if (*count <= 0) return set_pending_error(cudaErrorNoDevice);
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (prop == nullptr) return set_pending_error(cudaErrorInvalidValue);
    if (device < 0 || device >= device_count.load(std::memory_order_relaxed)) return set_pending_error(cudaErrorInvalidDevice);
    std::memset(prop, 0, sizeof *prop);
    const int workers = vedariv::host_runtime::worker_count();
    std::snprintf(prop->name, sizeof prop->name, "ruvovera3 host device (%d worker threads)", workers);
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    prop->totalGlobalMem = pages > 0 && page > 0 ? std::size_t(pages) * std::size_t(page) : 0;
    prop->sharedMemPerBlock = limits::shared_bytes_per_block;
    prop->sharedMemPerBlockOptin = limits::shared_bytes_per_block;
    prop->sharedMemPerMultiprocessor = limits::shared_bytes_per_block;
    prop->regsPerBlock = limits::registers;
    prop->regsPerMultiprocessor = limits::registers;
    prop->warpSize = warpSize;
    prop->memPitch = limits::mem_pitch;
    prop->maxThreadsPerBlock = int(limits::threads_per_block);
    prop->maxThreadsDim[0] = int(limits::block_x);
    prop->maxThreadsDim[1] = int(limits::block_y);
    prop->maxThreadsDim[2] = int(limits::block_z);
    prop->maxGridSize[0] = int(limits::grid_x);
    prop->maxGridSize[1] = int(limits::grid_y);
    prop->maxGridSize[2] = int(limits::grid_z);
    prop->totalConstMem = limits::constant_bytes;
    prop->major = limits::major;
    prop->minor = limits::minor;
    prop->textureAlignment = limits::texture_alignment;
    prop->multiProcessorCount = workers;
    prop->maxThreadsPerMultiProcessor = int(limits::threads_per_block);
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
