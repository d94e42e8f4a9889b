// The CUDA runtime's error calls on the host backend: the calling thread's
// pending error, and the errors' texts.
#include "state/runtime_state.hpp"

using namespace vedariv::host_runtime::state;

// Reading the pending error clears it, so a second call in a row returns cudaSuccess. The thread's
// kernel_error is left alone.
cudaError_t cudaGetLastError() {
    const cudaError_t e = calling_thread.pending;
    calling_thread.pending = cudaSuccess;
    return e;
}

// Leaves the error in place for a later cudaGetLastError.
cudaError_t cudaPeekAtLastError() { return calling_thread.pending; }

namespace {

// Every code of the host backend's, its enumerator's name and the runtime's text.
struct error_text {
    cudaError_t code;
    const char* name;
    const char* text;
};
// #code turns the enumerator itself into the name string, so code and name cannot drift apart.
#define KORCU_ERROR(code, text) {code, #code, text}
// The order does not matter to the lookup. A code the backend starts to return needs a line here,
// or both text calls answer "unrecognized error code" for it.
constexpr error_text error_texts[] = {
    KORCU_ERROR(cudaSuccess, "no error"),
    KORCU_ERROR(cudaErrorInvalidValue, "invalid argument"),
    KORCU_ERROR(cudaErrorMemoryAllocation, "out of memory"),
    KORCU_ERROR(cudaErrorInitializationError, "initialization error"),
    KORCU_ERROR(cudaErrorInvalidConfiguration, "invalid configuration argument"),
    KORCU_ERROR(cudaErrorInvalidPitchValue, "invalid pitch argument"),
    KORCU_ERROR(cudaErrorInvalidMemcpyDirection, "invalid copy direction for memcpy"),
    KORCU_ERROR(cudaErrorSetOnActiveProcess, "cannot set while device is active in this process"),
    KORCU_ERROR(cudaErrorInvalidDeviceFunction, "invalid device function"),
    KORCU_ERROR(cudaErrorNoDevice, "no CUDA-capable device is detected"),
    KORCU_ERROR(cudaErrorInvalidDevice, "invalid device ordinal"),
    KORCU_ERROR(cudaErrorInvalidResourceHandle, "invalid resource handle"),
    KORCU_ERROR(cudaErrorNotReady, "device not ready"),
    KORCU_ERROR(cudaErrorIllegalAddress, "an illegal memory access was encountered"),
    KORCU_ERROR(cudaErrorHostMemoryAlreadyRegistered, "part or all of the requested memory range is already mapped"),
    KORCU_ERROR(cudaErrorHostMemoryNotRegistered, "pointer does not correspond to a registered memory region"),
    KORCU_ERROR(cudaErrorLaunchFailure, "unspecified launch failure"),
    KORCU_ERROR(cudaErrorNotSupported, "operation not supported"),
};
#undef KORCU_ERROR

// Returns a pointer into the static table, so it stays valid; null means the code is not listed.
const error_text* find_error(cudaError_t error) {
    for (const error_text& e : error_texts) {
        if (e.code == error) return &e;
    }
    return nullptr;
}

constexpr const char* unrecognized = "unrecognized error code";

}  // namespace

// The text is a string literal: callers must not free it, and it outlives the call. Neither text
// call touches the pending error.
const char* cudaGetErrorString(cudaError_t error) {
    const error_text* e = find_error(error);
    return e != nullptr ? e->text : unrecognized;
}

const char* cudaGetErrorName(cudaError_t error) {
    const error_text* e = find_error(error);
    return e != nullptr ? e->name : unrecognized;
}
