// The host backend's hooks for tests: counters, armed faults and the device
// count (declared in host_runtime/test_hooks.hpp).
#include "state/runtime_state.hpp"

namespace vedariv::host_runtime {

using namespace state;

void reset() {
    calling_thread = thread_state{};
    device_count.store(1, std::memory_order_relaxed);
}

void set_device_count(int n) {
    device_count.store(n < 0 ? 0 : n, std::memory_order_relaxed);
    if (calling_thread.device >= n) calling_thread.device = 0;
}

void fail_malloc(int nth) { calling_thread.malloc_nth = nth; }
void fail_memcpy(int nth) { calling_thread.memcpy_nth = nth; }
void fail_launch(int nth) { calling_thread.launch_nth = nth; }

long long launch_count() { return calling_thread.launches; }
long long malloc_count() { return calling_thread.mallocs; }
launch_shape last_launch() { return calling_thread.last; }

}  // namespace vedariv::host_runtime
