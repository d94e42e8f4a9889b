// clock64() and a kernel's clock() on the host backend: a counter of
// nanoseconds that no two reads in the process share, so that each GPU
// thread, whichever worker and core it runs on, sees it increase.
#include "host_runtime/device_math.hpp"
#include "host_runtime/detail/cooperative.hpp"

#include <atomic>

namespace vedariv::host_runtime::detail {

namespace {
std::atomic<long long> last_clock{0};
}

long long device_clock() {
    const long long now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    long long last = last_clock.load(std::memory_order_relaxed);
    long long next;
    do {
        next = now > last ? now : last + 1;
    } while (!last_clock.compare_exchange_weak(last, next, std::memory_order_relaxed));
    return next;
}

// A block runs while its worker has a cursor.
std::clock_t kernel_or_host_clock() {
    return current_cursor != nullptr ? std::clock_t(device_clock()) : (::clock)();
}

}  // namespace vedariv::host_runtime::detail
