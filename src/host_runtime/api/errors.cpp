// The CUDA runtime's error calls on the host backend: the calling thread's
// pending error, and the errors' texts.
#include "state/runtime_state.hpp"

using namespace vedariv::host_runtime::state;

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
        case cudaErrorNotSupported: return "operation not supported";
    }
    return "unrecognized error code";
}
