// The hang watchdog (exec/watchdog.hpp). It wakes a few times per timeout
// and compares the progress counters with what it saw last; the launch path
// pays only the counters (a store per returning thread, completed barrier
// and finished block, in the worker's own cache line) and one load.
#include "exec/watchdog.hpp"

#include "state/reports.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace vedariv::host_runtime {
namespace detail {
namespace {

using clock = std::chrono::steady_clock;

std::mutex& start_mu() {
    static auto* mu = new std::mutex;  // never destroyed: the thread outlives exit's destructors
    return *mu;
}

[[noreturn]] void hang_found(std::int64_t ms) {
    const std::string where = describe_busy_blocks();
    state::report_errorf(
        "ruvovera3 watchdog: no progress for %.3g s (no thread returned, no barrier or warp exchange completed, "
        "no block ended) in %s; a GPU may hang here: the program ends\n",
        double(ms) / 1000.0, where.c_str());
    std::fflush(nullptr);
    _exit(watchdog_exit_status);
}

void watch() {
    std::uint64_t last = ~std::uint64_t(0);
    auto since = clock::now(), looked = since;
    for (;;) {
        const std::int64_t ms = watchdog_ms.load(std::memory_order_relaxed);
        // A few looks per timeout; a long one still looks every quarter second.
        const std::int64_t nap = ms <= 0 ? 250 : std::clamp<std::int64_t>(ms / 8, 1, 250);
        std::this_thread::sleep_for(std::chrono::milliseconds(nap));
        const progress_sample s = sample_progress();
        const auto now = clock::now();
        // A nap far longer than asked: the process was stopped (a debugger,
        // SIGSTOP) or starved, and its threads with it; that time is not theirs.
        const bool stopped = now - looked > std::chrono::milliseconds(4 * nap + 500);
        looked = now;
        if (ms <= 0 || s.busy == 0 || s.progress != last || stopped) {
            last = s.progress;
            since = now;
            continue;
        }
        if (now - since >= std::chrono::milliseconds(ms)) hang_found(ms);
    }
}

void forget_in_child() { watchdog_started.store(false, std::memory_order_relaxed); }

}  // namespace

void start_watchdog() {
    std::lock_guard<std::mutex> lock(start_mu());
    if (watchdog_started.load()) return;
    static const bool at_fork = [] {
        // A forked child has no watchdog thread: its first launch starts one.
        pthread_atfork(nullptr, nullptr, forget_in_child);
        return true;
    }();
    (void)at_fork;
    std::thread(watch).detach();
    watchdog_started.store(true);
}

}  // namespace detail

void set_watchdog(double seconds) {
    const double ms = std::isfinite(seconds) && seconds > 0 ? std::min(seconds, 1e6) * 1000.0 : 0.0;
    detail::watchdog_ms.store(ms > 0 && ms < 1 ? 1 : std::int64_t(ms), std::memory_order_relaxed);
}

double watchdog_seconds() { return double(detail::watchdog_ms.load(std::memory_order_relaxed)) / 1000.0; }

}  // namespace vedariv::host_runtime
