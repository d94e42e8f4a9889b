// The live streams and events (memory/handles.hpp), and the stream check
// that launches and asynchronous calls make.
#include "memory/handles.hpp"
#include "state/runtime_state.hpp"

#include <cstdint>

namespace vedariv::host_runtime::state {

// Compares only the handle's value and never dereferences it, since 0, 1 and 2 are constants
// rather than addresses.
bool default_stream(cudaStream_t s) {
    const auto v = reinterpret_cast<std::uintptr_t>(s);
    return v == 0 || v == 1 || v == 2;
}

handles& live_handles() {
    static handles& h = *new handles;
    return h;
}

void destroy_device_handles(int device) {
    handles& h = live_handles();
    std::lock_guard<std::mutex> lock(h.mu);
    // Partitioned rather than passed to std::remove_if, which would leave unspecified pointers in
    // the tail; here the tail holds exactly the device's streams, still to be retired.
    auto gone_s = std::stable_partition(h.streams.begin(), h.streams.end(),
                                        [&](ruvovera3_host_stream* s) { return s->device != device; });
    // Must precede the erase, which drops the list's pointers. Retiring a 1025th stream deletes
    // the oldest dead one.
    for (auto it = gone_s; it != h.streams.end(); ++it) retire(h.dead_streams, *it);
    h.streams.erase(gone_s, h.streams.end());
    auto gone_e = std::stable_partition(h.events.begin(), h.events.end(),
                                        [&](ruvovera3_host_event* e) { return e->device != device; });
    for (auto it = gone_e; it != h.events.end(); ++it) retire(h.dead_events, *it);
    h.events.erase(gone_e, h.events.end());
}

}  // namespace vedariv::host_runtime::state

namespace {

bool stream_valid(cudaStream_t s) {
    using namespace vedariv::host_runtime::state;
    // Answered before the lock: these handles are not in the list, and work on default streams
    // skips the mutex.
    if (default_stream(s)) return true;
    handles& h = live_handles();
    std::lock_guard<std::mutex> lock(h.mu);
    return is_live(h.streams, s);
}

}  // namespace

namespace vedariv::host_runtime::detail {

cudaError_t check_stream(cudaStream_t s) {
    using namespace state;
    apply_environment_checks();
    // Tested first, so without a device even a bad handle gives cudaErrorNoDevice.
    if (no_device()) return set_pending_error(cudaErrorNoDevice);
    return stream_valid(s) ? cudaSuccess : set_pending_error(cudaErrorInvalidResourceHandle);
}

}  // namespace vedariv::host_runtime::detail
