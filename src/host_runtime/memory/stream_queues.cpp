// The deferred streams' queues (memory/stream_queues.hpp).
#include "memory/stream_queues.hpp"

#include "platform/kernel_names.hpp"
#include "state/reports.hpp"
#include "state/runtime_state.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace vedariv::host_runtime {

// Holds back the work given to streams while deferral is on, and runs it later on whichever thread
// makes a call that has to wait. New work goes through queue_work, which refuses what must run at
// once; waiting calls come down to finish_until, which runs a stream's items in order up to a
// given count. The stream's counters `queued` and `done` turn a place in its queue into a number,
// and an event keeps such a number to mark its record. One recursive lock guards the queues and
// the events' state.
void set_deferred_streams(bool on) {
    // Work queued so far runs before the setting changes, so that none is
    // left behind when it goes off.
    if (!on) state::finish_all_streams();
    detail::deferring_streams.store(on, std::memory_order_relaxed);
}

bool deferred_streams() { return detail::deferring_streams.load(std::memory_order_relaxed); }

namespace state {
namespace {

// Recursive because a queued wait calls finish_until while finish_until already holds the lock.
// The mutex is never destroyed, so it stays usable during static destruction at exit.
std::recursive_mutex& queues_mu() {
    static auto* mu = new std::recursive_mutex;
    return *mu;
}

// The live streams now (a copy: the work that runs may create or destroy
// streams), all or the blocking ones.
std::vector<cudaStream_t> live_streams(bool blocking_only) {
    // The handles' lock is taken here with the queues' lock often already held, so code holding
    // the handles' lock must not then take the queues' one.
    handles& h = live_handles();
    std::lock_guard<std::mutex> lock(h.mu);
    std::vector<cudaStream_t> out;
    for (cudaStream_t s : h.streams) {
        if (!blocking_only || (s->flags & cudaStreamNonBlocking) == 0) out.push_back(s);
    }
    return out;
}

// Runs s's work up to its item `upto`.
void finish_until(cudaStream_t s, std::uint64_t upto) {
    std::lock_guard<std::recursive_mutex> lock(queues_mu());
    // `upto` counts items since the stream began, not items left: with done at 3 and five queued,
    // upto 4 runs one item and leaves the fifth. A count already reached runs nothing.
    while (s->done < upto && !s->queue.empty()) {
        ruvovera3_queued_work w = std::move(s->queue.front());
        // Taken off before it runs, so that work re-entering here cannot start the same item
        // twice.
        s->queue.pop_front();
        w.run();
        ++s->done;
    }
    s->queried = false;
}

// On false the work has been neither run nor kept, and the caller must do it itself.
bool queue_work(cudaStream_t s, ruvovera3_queued_work w) {
    if (!deferring() || s == nullptr || default_stream(s)) return false;
    std::lock_guard<std::recursive_mutex> lock(queues_mu());
    s->queue.push_back(std::move(w));
    ++s->queued;
    s->queried = false;
    return true;
}

// A kernel's name is looked up only when a report needs it, as kernel_name may have to read a
// symbol table from a file.
std::string describe(const ruvovera3_queued_work& w) {
    return w.kernel != nullptr ? "a launch of kernel " + kernel_name(w.kernel) : w.what;
}

}  // namespace

bool queue_call(cudaStream_t s, std::string what, std::vector<const void*> touches, std::function<void()> run) {
    ruvovera3_queued_work w;
    w.run = std::move(run);
    w.what = std::move(what);
    w.touches = std::move(touches);
    return queue_work(s, std::move(w));
}

void finish_stream(cudaStream_t s) {
    if (s == nullptr || default_stream(s)) return;
    std::lock_guard<std::recursive_mutex> lock(queues_mu());
    finish_until(s, s->queued);
}

void finish_all_streams() {
    std::lock_guard<std::recursive_mutex> lock(queues_mu());
    // The count is read at each stream's turn, so items that an earlier stream's work added to it
    // run too.
    for (cudaStream_t s : live_streams(false)) finish_until(s, s->queued);
}

bool stream_busy_after_query(cudaStream_t s) {
    if (s == nullptr || default_stream(s)) return false;
    std::lock_guard<std::recursive_mutex> lock(queues_mu());
    if (s->queue.empty()) return false;
    if (!s->queried) {
        s->queried = true;
        return true;
    }
    finish_until(s, s->queued);
    return false;
}

void record_event(cudaEvent_t e, cudaStream_t s) {
    std::lock_guard<std::recursive_mutex> lock(queues_mu());
    const auto stamp = [e] {
        e->recorded = true;
        e->at = std::chrono::steady_clock::now();
        e->on = nullptr;
    };
    e->queried = false;
    if (deferring() && s != nullptr && !default_stream(s)) {
        e->recorded = false;
        ruvovera3_queued_work w;
        w.run = stamp;
        w.what = "an event's record";
        queue_work(s, std::move(w));
        e->on = s;
        // Read after the stamp is queued, so it counts the stamp itself: on a fresh stream with
        // two items waiting, at_item is 3, and reaching it clears `on`.
        e->at_item = s->queued;
        return;
    }
    // The null (legacy) stream's record waits for the blocking streams.
    if (deferring() && (s == nullptr || reinterpret_cast<std::uintptr_t>(s) == 1)) finish_blocking_streams();
    stamp();
}

void finish_blocking_streams() {
    std::lock_guard<std::recursive_mutex> lock(queues_mu());
    for (cudaStream_t b : live_streams(true)) finish_until(b, b->queued);
}

bool queue_launch(cudaStream_t s, void (*kernel)(), std::function<void()> run, std::vector<const void*> touches) {
    ruvovera3_queued_work w;
    w.run = std::move(run);
    w.kernel = kernel;
    w.touches = std::move(touches);
    return queue_work(s, std::move(w));
}

void finish_event(cudaEvent_t e) {
    std::lock_guard<std::recursive_mutex> lock(queues_mu());
    // A null `on` means no record is waiting in a queue, so there is nothing to run.
    if (e->on != nullptr) finish_until(e->on, e->at_item);
}

bool event_pending(cudaEvent_t e) {
    std::lock_guard<std::recursive_mutex> lock(queues_mu());
    return e->on != nullptr;
}

bool event_busy_after_query(cudaEvent_t e) {
    std::lock_guard<std::recursive_mutex> lock(queues_mu());
    if (e->on == nullptr) return false;
    if (!e->queried) {
        e->queried = true;
        return true;
    }
    // Work queued after the record stays queued, unlike in stream_busy_after_query, which empties
    // the stream.
    finish_until(e->on, e->at_item);
    return false;
}

void stream_waits_event(cudaStream_t s, cudaEvent_t e) {
    std::lock_guard<std::recursive_mutex> lock(queues_mu());
    cudaStream_t on = e->on;
    if (on == nullptr || on == s) return;  // complete, or in order already
    // The stream and count are copied now, so recording the event again later does not move this
    // wait.
    const std::uint64_t upto = e->at_item;
    ruvovera3_queued_work w;
    w.run = [on, upto] { finish_until(on, upto); };
    w.what = "a wait for an event";
    // The null stream runs at once: it waits now.
    if (!queue_work(s, std::move(w))) finish_until(on, upto);
}

void before_free(const void* p, std::size_t size, const char* call) {
    std::lock_guard<std::recursive_mutex> lock(queues_mu());
    const auto base = reinterpret_cast<std::uintptr_t>(p);
    bool reported = false;
    for (cudaStream_t s : live_streams(false)) {
        for (const ruvovera3_queued_work& w : s->queue) {
            for (const void* t : w.touches) {
                const auto at = reinterpret_cast<std::uintptr_t>(t);
                // Testing at < base first keeps the subtraction from wrapping. With base 0x1000
                // and size 256, 0x10ff is inside and 0x1100 is not. One free makes at most one
                // report.
                if (reported || at < base || at - base >= size) continue;
                reported = true;
                report_errorf("ruvovera3 deferred streams: %s(%p) frees an allocation of %zu bytes that work queued "
                              "on stream %p still uses: %s, which has not run (a GPU may be running it now: "
                              "synchronise the stream before the free); it runs first here\n",
                              call, p, size, static_cast<const void*>(s), describe(w).c_str());
            }
        }
    }
    // Runs even when no match was found, and before the caller frees the memory.
    for (cudaStream_t s : live_streams(false)) finish_until(s, s->queued);
}

}  // namespace state

namespace detail {

bool queue_on_stream(cudaStream_t s, void (*kernel)(), std::function<void()> run, std::vector<const void*> touches) {
    return state::queue_launch(s, kernel, std::move(run), std::move(touches));
}

void finish_blocking_streams() { state::finish_blocking_streams(); }

}  // namespace detail
}  // namespace vedariv::host_runtime
