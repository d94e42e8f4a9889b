// The kernels' settings (exec/functions.hpp), under a lock of their own;
// the count of kernels that opted in lets launches skip it while none has.
#include "exec/functions.hpp"
#include "state/device_limits.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace vedariv::host_runtime::exec {

namespace {

struct table {
    std::mutex mu;
    std::map<const void*, function_settings> set;
};
table& settings() {
    static table t;
    return t;
}
std::atomic<int> opted_in{0};

constexpr function_settings defaults{state::device_limits::shared_bytes_per_block, -1};

template <typename Change>
void change(const void* kernel, Change c) {
    table& t = settings();
    std::lock_guard<std::mutex> lock(t.mu);
    auto [it, added] = t.set.try_emplace(kernel, defaults);
    const bool was = it->second.max_dynamic_shared > defaults.max_dynamic_shared;
    c(it->second);
    const bool is = it->second.max_dynamic_shared > defaults.max_dynamic_shared;
    if (was != is) opted_in.fetch_add(is ? 1 : -1, std::memory_order_release);
}

}  // namespace

function_settings settings_of(const void* kernel) {
    table& t = settings();
    std::lock_guard<std::mutex> lock(t.mu);
    const auto it = t.set.find(kernel);
    return it == t.set.end() ? defaults : it->second;
}

void set_max_dynamic_shared(const void* kernel, std::size_t bytes) {
    // Below the default, launches still take the 48 KiB any kernel may have.
    change(kernel, [&](function_settings& s) {
        s.max_dynamic_shared = bytes > defaults.max_dynamic_shared ? bytes : defaults.max_dynamic_shared;
    });
}

void set_carveout(const void* kernel, int percent) {
    change(kernel, [&](function_settings& s) { s.carveout = percent; });
}

std::size_t dynamic_shared_limit(const void* kernel) {
    if (opted_in.load(std::memory_order_acquire) == 0) return defaults.max_dynamic_shared;
    return settings_of(kernel).max_dynamic_shared;
}

}  // namespace vedariv::host_runtime::exec
