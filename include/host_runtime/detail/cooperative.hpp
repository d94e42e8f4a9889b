// How the host backend runs a kernel thread by thread: every block on one
// worker, its threads started one after another in the order the schedule
// gives, each on a stackful context that a barrier or a warp exchange can
// suspend while its block-mates catch up. A kernel that never waits runs
// every thread of a block to the end, one after another, on one context:
// one switch per block.
//
// Included by launch.hpp; the names here are the launch's internals.
#ifndef KORCU_HOST_DETAIL_COOPERATIVE_HPP
#define KORCU_HOST_DETAIL_COOPERATIVE_HPP

#include "host_runtime/cuda_runtime_api.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

namespace vedariv::host_runtime::detail {

// Each module that includes this header registers once, by an address of
// its own, so that the checks find every thread's copy of its thread-locals
// (the race check closes them, the allocation fill fills them): a kernel's
// only thread-locals are its __shared__ variables and the runtime's, which
// the checks know.
void register_kernel_module(const void* in_module);
struct kernel_module_registration {
    kernel_module_registration() { register_kernel_module(this); }
};
inline __attribute__((visibility("hidden"))) const kernel_module_registration kernel_module_registered{};

// Dynamic shared memory a block may have without the opt-in for more.
constexpr std::size_t max_dynamic_shared_bytes = std::size_t(48) << 10;

// The threads of the block a worker runs now, handed out one at a time.
struct thread_cursor {
    unsigned next = 0;   // position (in start order) of the next thread to start
    unsigned count = 0;  // threads in the block
    unsigned bx = 1, bxy = 1;  // blockDim.x, blockDim.x * blockDim.y
    bool one_d = true;         // blockDim.y == blockDim.z == 1
    bool permuted = false;     // start order is not the threads' own
    std::uint64_t thread_key = 0;  // the schedule's permutation of this block
    bool reversed = false;
    std::uint32_t* exited = nullptr;  // one bit per thread that has returned
    bool watched = false;             // a check follows the block's threads
    // Threads returned, barriers and exchanges completed, blocks started
    // and ended on this worker: the hang watchdog's sign of life. Only the worker
    // writes it, with a plain add.
    std::atomic<std::uint64_t> progress{0};
    void progressed() { progress.store(progress.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
};
// For the checks that follow the block: thread t runs from now on.
void watched_thread_runs(unsigned t);
// For the checks that follow the block, the cursor's work is the runtime's,
// out of the kernel's sight (a race check must not see the runtime's own
// bookkeeping as the kernel's accesses).
unsigned watched_start_next_thread();
void watched_thread_exited(unsigned t);
KORCU_RUNTIME_THREAD_LOCAL(thread_cursor*, current_cursor, = nullptr);

// The linear index (threadIdx.x + bx * (threadIdx.y + by * threadIdx.z)) of
// the thread at start position `pos` under the cursor's schedule.
unsigned scheduled_thread(const thread_cursor& c, unsigned pos);

constexpr unsigned no_thread = ~0u;

// Takes the next thread of the cursor's block: sets threadIdx and returns
// its linear index, or no_thread when all have started.
inline unsigned take_next_thread(thread_cursor& c) {
    if (c.next == c.count) return no_thread;
    const unsigned pos = c.next++;
    const unsigned t = c.permuted ? scheduled_thread(c, pos) : pos;
    if (c.one_d) {
        threadIdx.x = t;
    } else {
        threadIdx = uint3{t % c.bx, t % c.bxy / c.bx, t / c.bxy};
    }
    return t;
}

// Starts the next thread of the current block (take_next_thread).
inline unsigned start_next_thread() {
    thread_cursor& c = *current_cursor;
    if (c.watched) return watched_start_next_thread();
    return take_next_thread(c);
}

// Thread t of the current block has returned from the kernel.
inline void thread_exited(unsigned t) {
    thread_cursor& c = *current_cursor;
    if (c.watched) {
        watched_thread_exited(t);
    } else {
        c.exited[t >> 5] |= 1u << (t & 31);
    }
    c.progressed();
}

// Runs threads of the current block while start_next_thread hands them out.
using block_threads_fn = void (*)(void* ctx);

// A per-thread launch that launch_begin accepted and whose pointers passed.
struct thread_launch {
    dim3 grid, block;
    std::size_t shared_bytes;
    void (*kernel)();  // named in a message when the launch fails
    block_threads_fn run;
    void* ctx;
};
// Runs every thread of the grid; returns when all have run or the launch
// was ended (a barrier some threads never reached), which it reports as the
// kernel's failure.
void run_thread_launch(const thread_launch& l);

// Dynamic shared memory of the block the calling worker runs now (null
// outside a kernel, or when the launch asked for none).
KORCU_RUNTIME_THREAD_LOCAL(void*, dynamic_shared_base, = nullptr);
inline void* dynamic_shared_memory() { return dynamic_shared_base; }

template <typename Kernel, typename Tuple>
void run_kernel_threads(Kernel kernel, Tuple& args, dim3 grid, dim3 block, std::size_t shared_bytes) {
    struct context {
        Kernel kernel;
        Tuple* args;
    };
    context ctx{kernel, &args};
    const thread_launch l{grid, block, shared_bytes, reinterpret_cast<void (*)()>(kernel),
                          [](void* c) {
                              auto* x = static_cast<context*>(c);
                              for (unsigned t; (t = start_next_thread()) != no_thread;) {
                                  std::apply(x->kernel, *x->args);
                                  thread_exited(t);
                              }
                          },
                          &ctx};
    run_thread_launch(l);
}

}  // namespace vedariv::host_runtime::detail

#endif  // KORCU_HOST_DETAIL_COOPERATIVE_HPP
