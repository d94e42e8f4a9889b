// The live streams and events, against which every call checks its handles
// as the runtime does. Private to src/host_runtime.
#ifndef KORCU_HOST_MEMORY_HANDLES_HPP
#define KORCU_HOST_MEMORY_HANDLES_HPP

#include "host_runtime/host_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Work given to a stream while streams are deferred (set_deferred_streams),
// until a call that waits for it runs it: what it is, for a report, and
// the pointers it uses, for the frees' check.
struct ruvovera3_queued_work {
    std::function<void()> run;
    void (*kernel)() = nullptr;  // a launch's; else `what` says
    std::string what;
    std::vector<const void*> touches;
};

struct ruvovera3_host_stream {
    int device;
    unsigned flags = 0;
    int priority = 0;
    // Deferred work, in order: items are numbered from 1 as they are queued
    // (queued counts them); done counts those that have run.
    std::deque<ruvovera3_queued_work> queue{};
    std::uint64_t queued = 0, done = 0;
    bool queried = false;  // cudaStreamQuery said cudaErrorNotReady to this queue once
};
struct ruvovera3_host_event {
    int device = 0;
    bool recorded = false;
    bool timing = true;
    std::chrono::steady_clock::time_point at{};
    // Recorded on a deferred stream and not reached yet: that stream, and
    // its item that completes the event.
    ruvovera3_host_stream* on = nullptr;
    std::uint64_t at_item = 0;
    bool queried = false;
};

namespace vedariv::host_runtime::state {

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

// Never destroyed: handles may be used until the process ends.
handles& live_handles();

constexpr std::size_t quarantine = 1024;

// A destroyed handle, kept until `quarantine` more have gone.
template <typename T>
void retire(std::deque<T*>& dead, T* p) {
    dead.push_back(p);
    if (dead.size() > quarantine) {
        delete dead.front();
        dead.pop_front();
    }
}

template <typename T>
bool is_live(const std::vector<T*>& v, const T* p) {
    return std::find(v.begin(), v.end(), p) != v.end();
}

// The handles CUDA gives the default streams: the null stream, the legacy
// one and the per-thread one.
bool default_stream(cudaStream_t s);

// Destroys the streams and events of `device` (cudaDeviceReset).
void destroy_device_handles(int device);

}  // namespace vedariv::host_runtime::state

#endif  // KORCU_HOST_MEMORY_HANDLES_HPP
