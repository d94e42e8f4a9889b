// Streams and events of the host backend. Work queued on a stream runs at
// the call, so the results are those of CUDA's stream order and a stream is
// always idle; events take the host's steady clock when recorded. With
// set_deferred_streams (checks.hpp) work waits in its stream until a call
// that waits for it, and the queries below may say cudaErrorNotReady.
// Included by host_runtime.hpp.
#ifndef KORCU_HOST_STREAMS_HPP
#define KORCU_HOST_STREAMS_HPP

#include "host_runtime/cuda_runtime_api.hpp"

struct ruvovera3_host_event;
typedef ruvovera3_host_event* cudaEvent_t;

enum : unsigned {
    cudaEventDefault = 0,
    cudaEventBlockingSync = 1,
    cudaEventDisableTiming = 2,
    cudaEventInterprocess = 4,
};

enum : unsigned {
    cudaStreamDefault = 0,
    cudaStreamNonBlocking = 1,
};

// A handle that is not live gives cudaErrorInvalidResourceHandle; a null
// out-pointer cudaErrorInvalidValue.
cudaError_t cudaStreamCreate(cudaStream_t* stream);
// Flags other than cudaStreamDefault or cudaStreamNonBlocking give
// cudaErrorInvalidValue. A priority outside the device's range
// (cudaDeviceGetStreamPriorityRange) is taken as the nearest end of it, as
// the runtime does; work runs at the call, so it orders nothing.
cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned flags);
cudaError_t cudaStreamCreateWithPriority(cudaStream_t* stream, unsigned flags, int priority);
cudaError_t cudaStreamGetFlags(cudaStream_t stream, unsigned* flags);
cudaError_t cudaStreamGetPriority(cudaStream_t stream, int* priority);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
// Returns a failed kernel's error, as cudaDeviceSynchronize does.
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
// cudaSuccess for a live stream, never cudaErrorNotReady: it is idle.
cudaError_t cudaStreamQuery(cudaStream_t stream);
// Later work on `stream` waits for `event` (here: already complete).
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned flags = 0);
cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned flags);
cudaError_t cudaEventDestroy(cudaEvent_t event);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = 0);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
// cudaSuccess for a live event, never cudaErrorNotReady: its work is done.
cudaError_t cudaEventQuery(cudaEvent_t event);
// Milliseconds from start's record to end's; both must have been recorded.
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);

namespace vedariv::host_runtime::detail {
// cudaSuccess for a live stream (or a default one); otherwise the error,
// left pending.
cudaError_t check_stream(cudaStream_t s);
}  // namespace vedariv::host_runtime::detail

#endif  // KORCU_HOST_STREAMS_HPP
