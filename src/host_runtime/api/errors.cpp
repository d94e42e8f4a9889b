// The CUDA runtime's error and device calls on the host backend: the calling
// thread's pending error and current device, and the device count.
#include "state/runtime_state.hpp"

using namespace vedariv::host_runtime::state;

cudaError_t cudaDeviceSynchronize() {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    // Kernels have finished when their launch returns; only a failed kernel
    // is left to report.
    return take_kernel_error();
}

cudaError_t cudaGetLastError() {
    const cudaError_t e = calling_thread.pending;
    calling_thread.pending = cudaSuccess;
    return e;
}

cudaError_t cudaPeekAtLastError() { return calling_thread.pending; }

const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInitializationError: return "initialization error";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
        case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
        case cudaErrorLaunchFailure: return "unspecified launch failure";
    }
    return "unrecognized error code";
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
