// The device calls on the host backend: the device count, the calling
// thread's current device, synchronisation, the emulated device's
// properties and attributes (state/device_limits.hpp), its flags, the
// versions and the device's reset.
#include "memory/handles.hpp"
#include "memory/stream_queues.hpp"
#include "memory/registry.hpp"
#include "state/device_limits.hpp"
#include "state/runtime_state.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>

using namespace vedariv::host_runtime::state;
namespace limits = vedariv::host_runtime::state::device_limits;

// Only work that has run can leave a kernel error behind, so with deferred streams the queues are
// finished before the error is read.
cudaError_t cudaDeviceSynchronize() {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    // Kernels have finished when their launch returns (or here, when
    // streams are deferred); only a failed kernel is left to report.
    if (deferring()) finish_all_streams();
    // Reading the error any earlier would miss a kernel that was still queued at the call and
    // failed while the streams were being finished.
    return take_kernel_error();
}

cudaError_t cudaGetDevice(int* device) {
    // The device test comes before the argument test, so a null pointer on a machine without a
    // device gives cudaErrorNoDevice, not cudaErrorInvalidValue. The calls below that make both
    // tests keep this order.
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (device == nullptr) return set_pending_error(cudaErrorInvalidValue);
    *device = calling_thread.device;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    // Ordinals run from 0 to the count less one: with two devices 1 is accepted, while 2 and -1
    // are refused and the thread keeps the device it had.
    if (device < 0 || device >= device_count.load(std::memory_order_relaxed)) {
        return set_pending_error(cudaErrorInvalidDevice);
    }
    calling_thread.device = device;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
    if (count == nullptr) return set_pending_error(cudaErrorInvalidValue);
    *count = device_count.load(std::memory_order_relaxed);
    // The count is stored before this test, so a caller on a machine without devices still reads 0
    // along with the error. That is why the function does not start with the no_device() test.
    if (*count <= 0) return set_pending_error(cudaErrorNoDevice);
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (prop == nullptr) return set_pending_error(cudaErrorInvalidValue);
    if (!valid_device(device)) return set_pending_error(cudaErrorInvalidDevice);
    // Fields not assigned below stay zero, and attribute_of then answers them as 0 (the clock
    // rates, the ECC flag, the PCI bus) instead of refusing them.
    std::memset(prop, 0, sizeof *prop);
    // Read once, so that the count in the device's name and multiProcessorCount agree.
    const int workers = vedariv::host_runtime::worker_count();
    std::snprintf(prop->name, sizeof prop->name, "ruvovera3 host device (%d worker threads)", workers);
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 when it cannot tell, and -1 cast to size_t would be an enormous size, so
    // both values must be positive before the cast; otherwise the total is 0. For example, 4194304
    // pages of 4096 bytes give 16 GiB.
    prop->totalGlobalMem = pages > 0 && page > 0 ? std::size_t(pages) * std::size_t(page) : 0;
    prop->sharedMemPerBlock = limits::shared_bytes_per_block;
    prop->sharedMemPerBlockOptin = limits::shared_bytes_optin;
    // A multiprocessor here is one worker holding one block at a time, so its shared memory,
    // registers and threads are what a single block may use at most.
    prop->sharedMemPerMultiprocessor = limits::shared_bytes_optin;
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
    // Must agree with cudaOccupancyMaxActiveBlocksPerMultiprocessor, which answers 1 for a block
    // that fits and 0 for one that does not.
    prop->maxBlocksPerMultiProcessor = 1;
    // Host and device use the same memory at the same addresses, which is what this and the next
    // four fields tell a program; cudaHostGetDevicePointer relies on it when it hands back the
    // pointer it was given.
    prop->canMapHostMemory = 1;
    prop->unifiedAddressing = 1;
    prop->managedMemory = 1;
    prop->concurrentManagedAccess = 1;
    prop->integrated = 1;
    // The ordinal stands in for the PCI device number, so several emulated devices can be told
    // apart; bus and domain stay 0.
    prop->pciDeviceID = device;
    return cudaSuccess;
}

// Resets the calling thread's current device only. The order matters: queued work runs first,
// because it may still use the allocations and handles dropped after it.
cudaError_t cudaDeviceReset() {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    const int device = calling_thread.device;
    if (deferring()) finish_all_streams();
    release_device_allocations(device);
    destroy_device_handles(device);
    device_state& d = device_of_index(device);
    d.flags.store(0, std::memory_order_relaxed);
    // With in_use cleared, cudaSetDeviceFlags can store different flags again instead of answering
    // cudaErrorSetOnActiveProcess.
    d.in_use.store(false, std::memory_order_relaxed);
    // Cleared last, so that errors left on this thread by the steps above go too. Only the calling
    // thread's errors are cleared.
    calling_thread.pending = cudaSuccess;
    calling_thread.kernel_error = cudaSuccess;
    return cudaSuccess;
}

namespace {

// The attribute's value on a device described by p, or -1 for an attribute
// the device does not answer.
long long attribute_of(const cudaDeviceProp& p, cudaDeviceAttr attr) {
    // There is no default case: an attribute not listed falls out of the switch to the -1 below,
    // which cudaDeviceGetAttribute turns into cudaErrorInvalidValue. A new attribute therefore
    // needs a case here, and its value must not be negative.
    switch (attr) {
        case cudaDevAttrMaxThreadsPerBlock: return p.maxThreadsPerBlock;
        case cudaDevAttrMaxBlockDimX: return p.maxThreadsDim[0];
        case cudaDevAttrMaxBlockDimY: return p.maxThreadsDim[1];
        case cudaDevAttrMaxBlockDimZ: return p.maxThreadsDim[2];
        case cudaDevAttrMaxGridDimX: return p.maxGridSize[0];
        case cudaDevAttrMaxGridDimY: return p.maxGridSize[1];
        case cudaDevAttrMaxGridDimZ: return p.maxGridSize[2];
        case cudaDevAttrMaxSharedMemoryPerBlock: return (long long)p.sharedMemPerBlock;
        case cudaDevAttrTotalConstantMemory: return (long long)p.totalConstMem;
        case cudaDevAttrWarpSize: return p.warpSize;
        case cudaDevAttrMaxPitch: return (long long)p.memPitch;
        case cudaDevAttrMaxRegistersPerBlock: return p.regsPerBlock;
        case cudaDevAttrClockRate: return p.clockRate;
        case cudaDevAttrTextureAlignment: return (long long)p.textureAlignment;
        case cudaDevAttrGpuOverlap: return p.deviceOverlap;
        case cudaDevAttrMultiProcessorCount: return p.multiProcessorCount;
        case cudaDevAttrKernelExecTimeout: return p.kernelExecTimeoutEnabled;
        case cudaDevAttrIntegrated: return p.integrated;
        case cudaDevAttrCanMapHostMemory: return p.canMapHostMemory;
        case cudaDevAttrComputeMode: return p.computeMode;
        case cudaDevAttrConcurrentKernels: return p.concurrentKernels;
        case cudaDevAttrEccEnabled: return p.ECCEnabled;
        case cudaDevAttrPciBusId: return p.pciBusID;
        case cudaDevAttrPciDeviceId: return p.pciDeviceID;
        case cudaDevAttrMemoryClockRate: return p.memoryClockRate;
        case cudaDevAttrGlobalMemoryBusWidth: return p.memoryBusWidth;
        case cudaDevAttrL2CacheSize: return p.l2CacheSize;
        case cudaDevAttrMaxThreadsPerMultiProcessor: return p.maxThreadsPerMultiProcessor;
        case cudaDevAttrAsyncEngineCount: return p.asyncEngineCount;
        case cudaDevAttrUnifiedAddressing: return p.unifiedAddressing;
        case cudaDevAttrPciDomainId: return p.pciDomainID;
        case cudaDevAttrComputeCapabilityMajor: return p.major;
        case cudaDevAttrComputeCapabilityMinor: return p.minor;
        case cudaDevAttrStreamPrioritiesSupported: return 1;
        case cudaDevAttrMaxSharedMemoryPerMultiprocessor: return (long long)p.sharedMemPerMultiprocessor;
        case cudaDevAttrMaxRegistersPerMultiprocessor: return p.regsPerMultiprocessor;
        case cudaDevAttrManagedMemory: return p.managedMemory;
        case cudaDevAttrIsMultiGpuBoard: return p.isMultiGpuBoard;
        case cudaDevAttrConcurrentManagedAccess: return p.concurrentManagedAccess;
        // Grid-wide synchronisation is not provided: no cooperative launch.
        case cudaDevAttrCooperativeLaunch: return 0;
        case cudaDevAttrMaxSharedMemoryPerBlockOptin: return (long long)p.sharedMemPerBlockOptin;
        case cudaDevAttrHostRegisterSupported: return 1;
        case cudaDevAttrMaxBlocksPerMultiprocessor: return p.maxBlocksPerMultiProcessor;
    }
    return -1;
}

}  // namespace

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (value == nullptr) return set_pending_error(cudaErrorInvalidValue);
    if (!valid_device(device)) return set_pending_error(cudaErrorInvalidDevice);
    // Read from the properties, so that the two never disagree.
    cudaDeviceProp p;
    // The result can be dropped: a missing device, a null pointer and a bad ordinal, the reasons
    // this call refuses, were ruled out above.
    cudaGetDeviceProperties(&p, device);
    const long long v = attribute_of(p, attr);
    // Returning here leaves *value as the caller had it.
    if (v < 0) return set_pending_error(cudaErrorInvalidValue);
    // Sizes past an int (the pitch limit is one below 2^31) do not occur.
    *value = int(v);
    return cudaSuccess;
}

// Needs no device, so a program can ask for the version before it knows whether there is one. The
// runtime's version is the same number.
cudaError_t cudaDriverGetVersion(int* version) {
    if (version == nullptr) return set_pending_error(cudaErrorInvalidValue);
    *version = CUDART_VERSION;
    return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int* version) { return cudaDriverGetVersion(version); }

cudaError_t cudaSetDeviceFlags(unsigned flags) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    const unsigned schedule = flags & cudaDeviceScheduleMask;
    // schedule & (schedule - 1) clears the lowest set bit, so it is nonzero when more than one
    // scheduling policy is asked for: 4 gives 4 & 3 = 0 and passes, 3 gives 3 & 2 = 2 and is
    // refused. No policy at all, 0, passes as well.
    if ((flags & ~unsigned(cudaDeviceMask)) != 0 || (schedule & (schedule - 1)) != 0) {
        return set_pending_error(cudaErrorInvalidValue);
    }
    // Host memory is always mapped: the flag is implied.
    flags |= cudaDeviceMapHost;
    device_state& d = device_of_index(calling_thread.device);
    // Once the device is in use its flags are fixed, and only a call repeating the current ones
    // succeeds. Both sides carry cudaDeviceMapHost, so asking for 0 on a device whose stored flags
    // are 0 counts as a repeat.
    if (d.in_use.load(std::memory_order_relaxed)) {
        const unsigned now = d.flags.load(std::memory_order_relaxed) | cudaDeviceMapHost;
        return now == flags ? cudaSuccess : set_pending_error(cudaErrorSetOnActiveProcess);
    }
    d.flags.store(flags, std::memory_order_relaxed);
    return cudaSuccess;
}

// Reports cudaDeviceMapHost even when no flags were ever set, to match what cudaSetDeviceFlags
// implies.
cudaError_t cudaGetDeviceFlags(unsigned* flags) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (flags == nullptr) return set_pending_error(cudaErrorInvalidValue);
    *flags = device_of_index(calling_thread.device).flags.load(std::memory_order_relaxed) | cudaDeviceMapHost;
    return cudaSuccess;
}

// Either pointer may be null when the caller wants only the other bound. In CUDA a smaller number
// means a higher priority.
cudaError_t cudaDeviceGetStreamPriorityRange(int* leastPriority, int* greatestPriority) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (leastPriority != nullptr) *leastPriority = limits::least_stream_priority;
    if (greatestPriority != nullptr) *greatestPriority = limits::greatest_stream_priority;
    return cudaSuccess;
}
