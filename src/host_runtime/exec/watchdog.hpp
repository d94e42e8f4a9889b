// The hang watchdog (host_runtime/checks.hpp): a thread of its own that
// samples the block runner's progress counters and ends the program when
// blocks run but nothing moves. Private to src/host_runtime.
#ifndef KORCU_HOST_EXEC_WATCHDOG_HPP
#define KORCU_HOST_EXEC_WATCHDOG_HPP

#include "host_runtime/checks.hpp"

#include <atomic>
#include <cstdint>
#include <string>

namespace vedariv::host_runtime::detail {

// Milliseconds without progress before the report; 0: off.
inline std::atomic<std::int64_t> watchdog_ms{std::int64_t(default_watchdog_seconds * 1000)};
inline std::atomic<bool> watchdog_started{false};
// Starts the watchdog's thread, once, when it is on (a launch calls it).
void start_watchdog();
inline void watchdog_launch() {
    if (!watchdog_started.load(std::memory_order_relaxed) && watchdog_ms.load(std::memory_order_relaxed) > 0) {
        start_watchdog();
    }
}

// From the block runner: the sum of every worker's progress counter, and
// how many are inside a block now.
struct progress_sample {
    std::uint64_t progress = 0;
    int busy = 0;
};
progress_sample sample_progress();
// Where the busy workers' blocks are, for the report: read once nothing has
// moved for the watchdog's time, so what it reads stands still.
std::string describe_busy_blocks();

}  // namespace vedariv::host_runtime::detail

#endif  // KORCU_HOST_EXEC_WATCHDOG_HPP
