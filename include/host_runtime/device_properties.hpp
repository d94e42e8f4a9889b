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
// Frees every allocation (device, managed, pinned), stream and event made on
// the current device, and clears the calling thread's errors.
cudaError_t cudaDeviceReset();

#endif  // KORCU_HOST_DEVICE_PROPERTIES_HPP
