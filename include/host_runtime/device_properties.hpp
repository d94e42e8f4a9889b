// The emulated device's description, and its reset. Included by
// host_runtime.hpp.
#ifndef KORCU_HOST_DEVICE_PROPERTIES_HPP
#define KORCU_HOST_DEVICE_PROPERTIES_HPP

#include "host_runtime/cuda_runtime_api.hpp"

#include <cstddef>

// The fields programs commonly read, under CUDA's names; the limits are the
// ones launches are checked against.
struct cudaDeviceProp {
    char name[256];
    std::size_t totalGlobalMem;
    std::size_t sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    std::size_t memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;
    std::size_t totalConstMem;
    int major;
    int minor;
    std::size_t textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;
    int kernelExecTimeoutEnabled;
    int integrated;
    int canMapHostMemory;
    int computeMode;
    int concurrentKernels;
    int ECCEnabled;
    int pciBusID;
    int pciDeviceID;
    int pciDomainID;
    int asyncEngineCount;
    int unifiedAddressing;
    int memoryClockRate;
    int memoryBusWidth;
    int l2CacheSize;
    int maxThreadsPerMultiProcessor;
    std::size_t sharedMemPerMultiprocessor;
    int regsPerMultiprocessor;
    int managedMemory;
    int isMultiGpuBoard;
    int concurrentManagedAccess;
    std::size_t sharedMemPerBlockOptin;
    int maxBlocksPerMultiProcessor;
};

// A plausible device: warp size 32, the launch limits, one multiprocessor
// per pool worker, the host's memory as global memory.
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
// The device attributes the host device answers, under CUDA's numeric
// values; each reads as the field of cudaDeviceProp it names, or as the
// feature's presence (1) or absence (0). Any other value gives
// cudaErrorInvalidValue.
enum cudaDeviceAttr {
    cudaDevAttrMaxThreadsPerBlock = 1,
    cudaDevAttrMaxBlockDimX = 2,
    cudaDevAttrMaxBlockDimY = 3,
    cudaDevAttrMaxBlockDimZ = 4,
    cudaDevAttrMaxGridDimX = 5,
    cudaDevAttrMaxGridDimY = 6,
    cudaDevAttrMaxGridDimZ = 7,
    cudaDevAttrMaxSharedMemoryPerBlock = 8,
    cudaDevAttrTotalConstantMemory = 9,
    cudaDevAttrWarpSize = 10,
    cudaDevAttrMaxPitch = 11,
    cudaDevAttrMaxRegistersPerBlock = 12,
    cudaDevAttrClockRate = 13,
    cudaDevAttrTextureAlignment = 14,
    cudaDevAttrGpuOverlap = 15,
    cudaDevAttrMultiProcessorCount = 16,
    cudaDevAttrKernelExecTimeout = 17,
    cudaDevAttrIntegrated = 18,
    cudaDevAttrCanMapHostMemory = 19,
    cudaDevAttrComputeMode = 20,
    cudaDevAttrConcurrentKernels = 31,
    cudaDevAttrEccEnabled = 32,
    cudaDevAttrPciBusId = 33,
    cudaDevAttrPciDeviceId = 34,
    cudaDevAttrMemoryClockRate = 36,
    cudaDevAttrGlobalMemoryBusWidth = 37,
    cudaDevAttrL2CacheSize = 38,
    cudaDevAttrMaxThreadsPerMultiProcessor = 39,
    cudaDevAttrAsyncEngineCount = 40,
    cudaDevAttrUnifiedAddressing = 41,
    cudaDevAttrPciDomainId = 50,
    cudaDevAttrComputeCapabilityMajor = 75,
    cudaDevAttrComputeCapabilityMinor = 76,
    cudaDevAttrStreamPrioritiesSupported = 78,
    cudaDevAttrMaxSharedMemoryPerMultiprocessor = 81,
    cudaDevAttrMaxRegistersPerMultiprocessor = 82,
    cudaDevAttrManagedMemory = 83,
    cudaDevAttrIsMultiGpuBoard = 84,
    cudaDevAttrConcurrentManagedAccess = 89,
    cudaDevAttrCooperativeLaunch = 95,
    cudaDevAttrMaxSharedMemoryPerBlockOptin = 97,
    cudaDevAttrHostRegisterSupported = 99,
    cudaDevAttrMaxBlocksPerMultiprocessor = 106,
};
// A null value gives cudaErrorInvalidValue, a device out of range
// cudaErrorInvalidDevice.
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);

// CUDART_VERSION for both: the driver is the runtime itself.
cudaError_t cudaDriverGetVersion(int* version);
cudaError_t cudaRuntimeGetVersion(int* version);

// The device flags: one schedule (how the host waits for the device) and
// the others, which here change nothing (every stream is idle, and host
// memory is always mapped, so cudaGetDeviceFlags reports cudaDeviceMapHost).
enum : unsigned {
    cudaDeviceScheduleAuto = 0,
    cudaDeviceScheduleSpin = 1,
    cudaDeviceScheduleYield = 2,
    cudaDeviceScheduleBlockingSync = 4,
    cudaDeviceBlockingSync = 4,
    cudaDeviceScheduleMask = 7,
    cudaDeviceMapHost = 8,
    cudaDeviceLmemResizeToMax = 16,
    cudaDeviceMask = 0x1f,
};
// Records the flags of the current device. Unknown flags or more than one
// schedule: cudaErrorInvalidValue. Once the device is in use (it holds an
// allocation or has run a launch, until cudaDeviceReset), flags other than
// those it has give cudaErrorSetOnActiveProcess.
cudaError_t cudaSetDeviceFlags(unsigned flags);
cudaError_t cudaGetDeviceFlags(unsigned* flags);

// The lowest and highest priority a stream may have (larger numbers are
// lower priorities); either pointer may be null.
cudaError_t cudaDeviceGetStreamPriorityRange(int* leastPriority, int* greatestPriority);

// Frees every allocation (device, managed, pinned), stream and event made on
// the current device (and forgets its registered host memory), clears the
// calling thread's errors and the device's flags.
cudaError_t cudaDeviceReset();

#endif  // KORCU_HOST_DEVICE_PROPERTIES_HPP
