// The checks every launch makes on the host backend before a kernel runs:
// its shape (three-dimensional ones against the device's limits), its
// dynamic shared memory and stream, an armed launch fault, and its pointer
// arguments (and those
// held by the library's records) against the live device allocations, with
// the kernels exempted from that check.
#include "exec/functions.hpp"
#include "memory/registry.hpp"
#include "state/device_limits.hpp"
#include "state/reports.hpp"
#include "state/runtime_state.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vedariv::host_runtime::detail {

using namespace state;

namespace {

// Kernels whose pointer arguments launches do not check, under a lock of
// their own; the count lets a launch skip the lock while there are none.
struct exemptions {
    std::mutex mu;
    std::vector<void (*)()> kernels;
};
exemptions& unchecked() {
    static exemptions e;
    return e;
}
std::atomic<int> unchecked_count{0};

// A shape accepted: the armed fault, if it hits, fails the launch instead.
bool launch_accepted() {
    if (fault_hits(calling_thread.launch_nth)) {
        calling_thread.kernel_error = cudaErrorLaunchFailure;
        calling_thread.launch_refused = set_pending_error(cudaErrorLaunchFailure);
        return false;
    }
    return true;
}

// The launch is refused with e, left pending.
bool refused(cudaError_t e) {
    calling_thread.launch_refused = set_pending_error(e);
    return false;
}

}  // namespace

// 1 <= v <= limit, in one comparison.
constexpr bool within(unsigned v, unsigned limit) { return v - 1u < limit; }

bool launch_begin(void (*kernel)(), const launch_request& r) {
    apply_environment_checks();
    thread_state& t = calling_thread;
    ++t.launches;
    t.launch_refused = cudaSuccess;
    const dim3 g = r.grid, b = r.block;
    const std::uint64_t blocks = std::uint64_t(g.x) * g.y * g.z;
    const std::uint64_t threads = std::uint64_t(b.x) * b.y * b.z;
    // Every launch takes this path: the shape in a few comparisons, no branch
    // for each extent.
    namespace limits = device_limits;
    const bool shape_ok = within(g.x, limits::grid_x) & within(g.y, limits::grid_y) & within(g.z, limits::grid_z) &
                          within(b.x, limits::block_x) & within(b.y, limits::block_y) &
                          within(b.z, limits::block_z) & (threads <= limits::threads_per_block);
    launch_shape& last = t.last;
    last.blocks = int(blocks < 2147483647u ? blocks : 2147483647u);
    last.threads = int(threads < 2147483647u ? threads : 2147483647u);
    last.illegal_argument = -1;
    last.grid = g;
    last.block = b;
    last.shared_bytes = r.shared_bytes;
    last.shared_memory_races = 0;
    if (no_device()) return refused(cudaErrorNoDevice);
    if (!shape_ok) return refused(cudaErrorInvalidConfiguration);
    // Above 48 KiB only for a kernel that opted in (cudaFuncSetAttribute).
    if (r.shared_bytes > limits::shared_bytes_per_block &&
        r.shared_bytes > exec::dynamic_shared_limit(reinterpret_cast<const void*>(kernel))) {
        return refused(cudaErrorInvalidValue);
    }
    // The null stream is always live: no call for the usual launch.
    if (r.stream != nullptr) {
        if (const cudaError_t e = check_stream(r.stream); e != cudaSuccess) {
            t.launch_refused = e;
            return false;
        }
    }
    mark_in_use(t.device);
    return launch_accepted();
}

cudaError_t last_launch_refusal() { return calling_thread.launch_refused; }

bool pointer_check_exempt(void (*kernel)()) {
    if (unchecked_count.load(std::memory_order_acquire) == 0) return false;
    exemptions& e = unchecked();
    std::lock_guard<std::mutex> lock(e.mu);
    return std::find(e.kernels.begin(), e.kernels.end(), kernel) != e.kernels.end();
}

void report_illegal_argument(void (*kernel)(), int where) {
    // A device reports the fault when the kernel has run: at the next
    // synchronisation, and pending from then on.
    report_errorf("ruvovera3 host backend: kernel %s: argument %d points outside every live device allocation "
                  "(or holds such a pointer); the kernel does not run, and the next synchronisation returns "
                  "cudaErrorIllegalAddress\n",
                  kernel_name(kernel).c_str(), where);
    calling_thread.last.illegal_argument = where;
    calling_thread.kernel_error = cudaErrorIllegalAddress;
    set_pending_error(cudaErrorIllegalAddress);
}

bool check_pointers(void (*kernel)(), const void* const* ptrs, const int* where, int n) {
    if (pointer_check_exempt(kernel)) return true;
    int bad = -1;
    for (int k = 0; k < n && bad < 0; ++k) {
        if (ptrs[k] != nullptr && !recent_allocations.has(ptrs[k]) && !inside_or_at_end(ptrs[k])) bad = where[k];
    }
    if (bad < 0) return true;
    report_illegal_argument(kernel, bad);
    return false;
}

bool device_pointer_valid(const void* p, std::size_t bytes) {
    if (p == nullptr) return bytes == 0;
    return recent_allocations.has(p, bytes) || inside_or_at_end(p, bytes);
}

bool device_pointers_valid(const void* table, std::size_t n) { return all_inside_or_at_end(table, n); }

void set_pointer_check(void (*kernel)(), bool on) {
    exemptions& e = unchecked();
    std::lock_guard<std::mutex> lock(e.mu);
    auto it = std::find(e.kernels.begin(), e.kernels.end(), kernel);
    if (on && it != e.kernels.end()) e.kernels.erase(it);
    if (!on && it == e.kernels.end()) e.kernels.push_back(kernel);
    unchecked_count.store(int(e.kernels.size()), std::memory_order_release);
}

}  // namespace vedariv::host_runtime::detail
