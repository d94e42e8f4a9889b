// The deferred streams' queues (host_runtime/checks.hpp:
// set_deferred_streams): work kept on its stream until a call that waits
// for it. One lock, taken again by work that runs while it is held, orders
// every queue; nothing holds the handles' lock while work runs. Private to
// src/host_runtime.
#ifndef KORCU_HOST_MEMORY_STREAM_QUEUES_HPP
#define KORCU_HOST_MEMORY_STREAM_QUEUES_HPP

#include "memory/handles.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vedariv::host_runtime::state {

inline bool deferring() { return detail::deferring_streams.load(std::memory_order_relaxed); }

// Queues a call's work (`what` names it in reports); false when it is to
// run now.
bool queue_call(cudaStream_t s, std::string what, std::vector<const void*> touches, std::function<void()> run);
// Runs the queued work of s; of every stream; of every stream but the
// non-blocking ones (what the null stream waits for).
void finish_stream(cudaStream_t s);
void finish_all_streams();
void finish_blocking_streams();
// A launch's work, as queue_call's.
bool queue_launch(cudaStream_t s, void (*kernel)(), std::function<void()> run, std::vector<const void*> touches);
// Whether s has work queued; the first time a queue is asked about, it
// says so without running it, the next time it runs it (so that a loop
// that polls ends), as CUDA allows either.
bool stream_busy_after_query(cudaStream_t s);
// An event recorded on s: complete when s's work so far has run.
void record_event(cudaEvent_t e, cudaStream_t s);
void finish_event(cudaEvent_t e);
bool event_pending(cudaEvent_t e);
bool event_busy_after_query(cudaEvent_t e);
// Later work on s waits for e.
void stream_waits_event(cudaStream_t s, cudaEvent_t e);
// Before memory [p, p + size) is freed by `call`: queued work that uses it
// is reported, then every stream's work runs.
void before_free(const void* p, std::size_t size, const char* call);

}  // namespace vedariv::host_runtime::state

#endif  // KORCU_HOST_MEMORY_STREAM_QUEUES_HPP
