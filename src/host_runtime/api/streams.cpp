// Streams and events. Work given to a stream runs at the call, in the order
// of the calls, which is an order CUDA's streams allow: every stream is
// always idle, and an event is complete once recorded. With deferred
// streams (memory/stream_queues.hpp) work waits in its stream's queue
// until a call here, or one that synchronises, runs it. Handles are checked
// against the live ones (memory/handles.hpp), as the runtime checks them.
#include "memory/handles.hpp"
#include "memory/stream_queues.hpp"
#include "state/device_limits.hpp"
#include "state/runtime_state.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

using namespace vedariv::host_runtime::state;
namespace limits = vedariv::host_runtime::state::device_limits;

using vedariv::host_runtime::detail::check_stream;

namespace {

bool event_live(cudaEvent_t event) {
    handles& h = live_handles();
    std::lock_guard<std::mutex> lock(h.mu);
    return is_live(h.events, event);
}

}  // namespace

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithPriority(stream, cudaStreamDefault, 0); }

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned flags) {
    return cudaStreamCreateWithPriority(stream, flags, 0);
}

cudaError_t cudaStreamCreateWithPriority(cudaStream_t* stream, unsigned flags, int priority) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (stream == nullptr) return set_pending_error(cudaErrorInvalidValue);
    if (flags != cudaStreamDefault && flags != cudaStreamNonBlocking) return set_pending_error(cudaErrorInvalidValue);
    // Lower numbers are higher priorities: the greatest is the smallest.
    priority = std::clamp(priority, limits::greatest_stream_priority, limits::least_stream_priority);
    auto* s = new ruvovera3_host_stream{calling_thread.device, flags, priority};
    handles& h = live_handles();
    std::lock_guard<std::mutex> lock(h.mu);
    h.streams.push_back(s);
    *stream = s;
    return cudaSuccess;
}

cudaError_t cudaStreamGetFlags(cudaStream_t stream, unsigned* flags) {
    if (const cudaError_t e = check_stream(stream); e != cudaSuccess) return e;
    if (flags == nullptr) return set_pending_error(cudaErrorInvalidValue);
    *flags = default_stream(stream) ? cudaStreamDefault : stream->flags;
    return cudaSuccess;
}

cudaError_t cudaStreamGetPriority(cudaStream_t stream, int* priority) {
    if (const cudaError_t e = check_stream(stream); e != cudaSuccess) return e;
    if (priority == nullptr) return set_pending_error(cudaErrorInvalidValue);
    *priority = default_stream(stream) ? 0 : stream->priority;
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (default_stream(stream)) return set_pending_error(cudaErrorInvalidResourceHandle);
    // A stream destroyed with work queued still does that work.
    if (deferring() && check_stream(stream) == cudaSuccess) finish_stream(stream);
    handles& h = live_handles();
    std::lock_guard<std::mutex> lock(h.mu);
    auto it = std::find(h.streams.begin(), h.streams.end(), stream);
    if (it == h.streams.end()) return set_pending_error(cudaErrorInvalidResourceHandle);
    retire(h.dead_streams, *it);
    h.streams.erase(it);
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    // The stream's work is done; what is left to report is a kernel's failure.
    if (const cudaError_t e = check_stream(stream); e != cudaSuccess) return e;
    if (deferring()) finish_stream(stream);
    return take_kernel_error();
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
    if (const cudaError_t e = check_stream(stream); e != cudaSuccess) return e;
    return deferring() && stream_busy_after_query(stream) ? cudaErrorNotReady : cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned flags) {
    if (const cudaError_t e = check_stream(stream); e != cudaSuccess) return e;
    if (flags != 0) return set_pending_error(cudaErrorInvalidValue);
    // The event's work is done when it was recorded, unless it waits in a
    // deferred queue.
    if (!event_live(event)) return set_pending_error(cudaErrorInvalidResourceHandle);
    if (deferring()) stream_waits_event(stream, event);
    return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned flags) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (event == nullptr) return set_pending_error(cudaErrorInvalidValue);
    if ((flags & ~unsigned(cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess)) != 0) {
        return set_pending_error(cudaErrorInvalidValue);
    }
    auto* e = new ruvovera3_host_event;
    e->device = calling_thread.device;
    e->timing = (flags & cudaEventDisableTiming) == 0;
    handles& h = live_handles();
    std::lock_guard<std::mutex> lock(h.mu);
    h.events.push_back(e);
    *event = e;
    return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    handles& h = live_handles();
    std::lock_guard<std::mutex> lock(h.mu);
    auto it = std::find(h.events.begin(), h.events.end(), event);
    if (it == h.events.end()) return set_pending_error(cudaErrorInvalidResourceHandle);
    retire(h.dead_events, *it);
    h.events.erase(it);
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    if (const cudaError_t e = check_stream(stream); e != cudaSuccess) return e;
    handles& h = live_handles();
    std::unique_lock<std::mutex> lock(h.mu);
    if (!is_live(h.events, event)) return set_pending_error(cudaErrorInvalidResourceHandle);
    if (!deferring()) {
        event->recorded = true;
        event->at = std::chrono::steady_clock::now();
        return cudaSuccess;
    }
    lock.unlock();  // the queues' lock comes first, and the work may take this one
    record_event(event, stream);
    return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (!event_live(event)) return set_pending_error(cudaErrorInvalidResourceHandle);
    if (deferring()) finish_event(event);
    return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (!event_live(event)) return set_pending_error(cudaErrorInvalidResourceHandle);
    return deferring() && event_busy_after_query(event) ? cudaErrorNotReady : cudaSuccess;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (ms == nullptr) return set_pending_error(cudaErrorInvalidValue);
    handles& h = live_handles();
    std::lock_guard<std::mutex> lock(h.mu);
    if (!is_live(h.events, start) || !is_live(h.events, end)) return set_pending_error(cudaErrorInvalidResourceHandle);
    // Not reached yet by its deferred stream: no time to tell.
    if (start->on != nullptr || end->on != nullptr) return set_pending_error(cudaErrorNotReady);
    // As the runtime: both must have been recorded, with timing.
    if (!start->recorded || !end->recorded || !start->timing || !end->timing) {
        return set_pending_error(cudaErrorInvalidResourceHandle);
    }
    *ms = std::chrono::duration<float, std::milli>(end->at - start->at).count();
    return cudaSuccess;
}
