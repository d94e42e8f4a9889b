// The grid form of a launch whose kernel has a host form (detail/launch.hpp):
// the grid's threads, numbered block by block (g = block * threads +
// thread), are the pool's tasks, in groups of 64 that a strip never splits,
// and each range comes to the body in segments of a block (or, with spans,
// in one call running on past its block), with blockIdx, blockDim and
// gridDim set for them.
#include "exec/pool.hpp"

#include "host_runtime/host_runtime.hpp"
#include "platform/sanitizers.hpp"

#include <algorithm>
#include <cstdint>

namespace vedariv::host_runtime::detail {
namespace {

// A host form handles a warp's worth of threads at a time, at least.
constexpr std::uint64_t group_threads = 64;
// Threads a piece has at least: wide enough for a host form to run long rows.
constexpr std::uint64_t piece_threads = 2048;

struct grid_call {
    unsigned blocks, threads;
    grid_body body;
    void* ctx;
    bool spans;
};

// The worker's builtins: the race check's fibers, which ThreadSanitizer
// sees as other threads, read them in launches before; the worker itself
// is what writes them, after those.
void set_builtin(uint3& b, uint3 v) {
    const thread_sanitizer::quiet quiet(true);
    b = v;
}
void set_builtin(dim3& b, dim3 v) {
    const thread_sanitizer::quiet quiet(true);
    b = v;
}

void run_range(void* c, std::uint64_t first, std::uint64_t last) {
    const grid_call& g = *static_cast<const grid_call*>(c);
    set_builtin(blockDim, dim3(g.threads));
    set_builtin(gridDim, dim3(g.blocks));
    if (g.spans) {
        // The range in one call (in pieces that keep `last` in range).
        while (first < last) {
            const auto block = unsigned(first / g.threads);
            const auto t0 = unsigned(first % g.threads);
            const auto count = unsigned(std::min<std::uint64_t>(last - first, std::uint64_t(1) << 30));
            set_builtin(blockIdx, uint3{block, 0, 0});
            g.body(g.ctx, block, t0, t0 + count);
            first += count;
        }
        return;
    }
    while (first < last) {  // one segment per block the range touches
        const auto block = unsigned(first / g.threads);
        const auto t0 = unsigned(first % g.threads);
        const auto t1 = unsigned(std::min<std::uint64_t>(g.threads, t0 + (last - first)));
        set_builtin(blockIdx, uint3{block, 0, 0});
        g.body(g.ctx, block, t0, t1);
        first += t1 - t0;
    }
}

}  // namespace

void run_grid(unsigned blocks, unsigned threads, grid_body body, void* ctx, bool spans, unsigned long long bytes) {
    grid_call g{blocks, threads, body, ctx, spans};
    run_tasks(task_shape{std::uint64_t(blocks) * threads, group_threads, piece_threads, bytes}, run_range, &g);
}

}  // namespace vedariv::host_runtime::detail
