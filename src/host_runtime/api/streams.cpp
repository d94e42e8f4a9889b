// Streams and events. Work given to a stream runs at the call, in the order
// of the calls, which is an order CUDA's streams allow: every stream is
// always idle, and an event is complete once recorded. Handles are checked
// against the live ones, as the runtime checks them.
#include "state/runtime_state.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

struct ruvovera3_host_stream {
    int device;
};
struct ruvovera3_host_event {
    int device = 0;
    bool recorded = false;
    bool timing = true;
    std::chrono::steady_clock::time_point at{};
};

using namespace vedariv::host_runtime::state;

namespace {

struct handles {
    std::mutex mu;
    std::vector<ruvovera3_host_stream*> streams;
    std::vector<ruvovera3_host_event*> events;
    // Destroyed handles are kept a while before their memory is reused, so
    // that a call on one just destroyed finds it dead instead of finding a
    // new stream or event at the same address.
    std::deque<ruvovera3_host_stream*> dead_streams;
    std::deque<ruvovera3_host_event*> dead_events;
};

constexpr std::size_t quarantine = 1024;

template <typename T>
void retire(std::deque<T*>& dead, T* p) {
    dead.push_back(p);
    if (dead.size() > quarantine) {
        delete dead.front();
        dead.pop_front();
    }
}

// Never destroyed: handles may be used until the process ends.
handles& live() {
    static handles& h = *new handles;
    return h;
}

template <typename T>
bool is_live(const std::vector<T*>& v, const T* p) {
    return std::find(v.begin(), v.end(), p) != v.end();
}


// The handles CUDA gives the default streams: the null stream, the legacy
// one and the per-thread one.
bool default_stream(cudaStream_t s) {
    const auto v = reinterpret_cast<std::uintptr_t>(s);
    return v == 0 || v == 1 || v == 2;
}

bool stream_valid(cudaStream_t s) {
    if (default_stream(s)) return true;
    handles& h = live();
    std::lock_guard<std::mutex> lock(h.mu);
    return is_live(h.streams, s);
}

}  // namespace

namespace vedariv::host_runtime::detail {

cudaError_t check_stream(cudaStream_t s) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    return stream_valid(s) ? cudaSuccess : set_pending_error(cudaErrorInvalidResourceHandle);
}

}  // namespace vedariv::host_runtime::detail

void vedariv::host_runtime::state::destroy_device_handles(int device) {
    handles& h = live();
    std::lock_guard<std::mutex> lock(h.mu);
    auto gone_s = std::stable_partition(h.streams.begin(), h.streams.end(),
                                        [&](ruvovera3_host_stream* s) { return s->device != device; });
    for (auto it = gone_s; it != h.streams.end(); ++it) retire(h.dead_streams, *it);
    h.streams.erase(gone_s, h.streams.end());
    auto gone_e = std::stable_partition(h.events.begin(), h.events.end(),
                                        [&](ruvovera3_host_event* e) { return e->device != device; });
    for (auto it = gone_e; it != h.events.end(); ++it) retire(h.dead_events, *it);
    h.events.erase(gone_e, h.events.end());
}

using vedariv::host_runtime::detail::check_stream;

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (stream == nullptr) return set_pending_error(cudaErrorInvalidValue);
    auto* s = new ruvovera3_host_stream{calling_thread.device};
    handles& h = live();
    std::lock_guard<std::mutex> lock(h.mu);
    h.streams.push_back(s);
    *stream = s;
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (default_stream(stream)) return set_pending_error(cudaErrorInvalidResourceHandle);
    handles& h = live();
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
    return take_kernel_error();
}

cudaError_t cudaStreamQuery(cudaStream_t stream) { return check_stream(stream); }

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned flags) {
    if (const cudaError_t e = check_stream(stream); e != cudaSuccess) return e;
    if (flags != 0) return set_pending_error(cudaErrorInvalidValue);
    // The event's work is done when it was recorded: nothing to wait for.
    handles& h = live();
    std::lock_guard<std::mutex> lock(h.mu);
    return is_live(h.events, event) ? cudaSuccess : set_pending_error(cudaErrorInvalidResourceHandle);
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
    handles& h = live();
    std::lock_guard<std::mutex> lock(h.mu);
    h.events.push_back(e);
    *event = e;
    return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    handles& h = live();
    std::lock_guard<std::mutex> lock(h.mu);
    auto it = std::find(h.events.begin(), h.events.end(), event);
    if (it == h.events.end()) return set_pending_error(cudaErrorInvalidResourceHandle);
    retire(h.dead_events, *it);
    h.events.erase(it);
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    if (const cudaError_t e = check_stream(stream); e != cudaSuccess) return e;
    handles& h = live();
    std::lock_guard<std::mutex> lock(h.mu);
    if (!is_live(h.events, event)) return set_pending_error(cudaErrorInvalidResourceHandle);
    event->recorded = true;
    event->at = std::chrono::steady_clock::now();
    return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    handles& h = live();
    std::lock_guard<std::mutex> lock(h.mu);
    return is_live(h.events, event) ? cudaSuccess : set_pending_error(cudaErrorInvalidResourceHandle);
}

cudaError_t cudaEventQuery(cudaEvent_t event) { return cudaEventSynchronize(event); }

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    if (ms == nullptr) return set_pending_error(cudaErrorInvalidValue);
    handles& h = live();
    std::lock_guard<std::mutex> lock(h.mu);
    if (!is_live(h.events, start) || !is_live(h.events, end)) return set_pending_error(cudaErrorInvalidResourceHandle);
    // As the runtime: both must have been recorded, with timing.
    if (!start->recorded || !end->recorded || !start->timing || !end->timing) {
        return set_pending_error(cudaErrorInvalidResourceHandle);
    }
    *ms = std::chrono::duration<float, std::milli>(end->at - start->at).count();
    return cudaSuccess;
}
