// The one seam between the block runner and the checks that follow a
// per-thread launch (the allocation fill of shared memory, the race check):
// the runner calls a launch_watch at the points named below, and holds none
// when no check is on, which then costs it a null test at each point. A
// check overrides what it follows. The runner's own reports go out through
// here too. Private to src/host_runtime.
#ifndef KORCU_HOST_CHECKS_WATCH_HPP
#define KORCU_HOST_CHECKS_WATCH_HPP

#include "host_runtime/host_runtime.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace vedariv::host_runtime::checks {

// A thread-local of the runtime's: no check is about its accesses.
struct runtime_local {
    const void* p;
    std::size_t size;
};

// A piece of the running thread's memory.
struct memory_range {
    void* p;
    std::size_t size;
};

class launch_watch {
public:
    virtual ~launch_watch() = default;
    // Whether the launch's blocks must run one after another on the
    // launching thread (the check follows that thread's memory).
    virtual bool serial() const { return false; }
    // Whether the check is ThreadSanitizer's own: each thread of a block
    // then runs as a fiber of its own, which the runner orders only as a GPU
    // orders threads (the launch's start and end, barriers, __syncwarp), and
    // the runtime's bookkeeping is kept out of the sanitizer's sight.
    virtual bool sanitizer_threads() const { return false; }
    // Whether the check gives the blocks' dynamic shared memory, and that
    // memory (null when none could be had).
    virtual bool gives_shared_memory() const { return false; }
    virtual void* dynamic_shared_memory(std::size_t) { return nullptr; }
    // A block starts; its dynamic shared memory, `bytes` at p, is ready.
    virtual void block_begins(uint3, dim3) {}
    virtual void shared_memory_ready(void*, std::size_t) {}
    // Whether the check is about the blocks' static shared memory on the
    // thread that runs them, and that memory, as a block starts there
    // (checks/static_shared.hpp finds it).
    virtual bool follows_static_shared_memory() const { return false; }
    virtual void static_shared_memory_ready(const memory_range*, std::size_t) {}
    // The thread with linear index t runs from now on.
    virtual void thread_runs(unsigned) {}
    // Kernel code is about to run, or has stopped.
    virtual void kernel_code_runs() {}
    virtual void kernel_code_stops() {}
    // Every thread of the block met at a barrier; the lanes of `warp` at
    // __syncwarp.
    virtual void block_barrier() {}
    virtual void warp_synced(unsigned) {}
    // The launch has run: what was found is reported; how many sites.
    virtual int finish() { return 0; }
};

// ---- What a per-thread launch's run reports ----------------------------------
// The block runner's own findings (a launch it had to end, a shuffle that
// read a lane outside it), printed here whether or not a check is on, so
// that every report of a launch leaves from this layer.

// "ruvovera3 host backend: kernel <kernel>: <what>; launch ended"
void report_launch_ended(const std::string& kernel, const std::string& what);
// Lane `lane` of `warp` in `block` read lane `source`, not in `lanes`.
void report_shuffle_outside(const std::string& kernel, uint3 block, unsigned warp, unsigned lane, unsigned source,
                            unsigned lanes);

// Whether any check that follows launches is on: when not, a launch needs
// no watch.
bool any_on();

// The checks on now for a launch of `kernel` from the calling thread, or
// null; `locals` are the runtime's thread-locals that kernel code may reach.
std::unique_ptr<launch_watch> watch_launch(void (*kernel)(), const runtime_local* locals, std::size_t nlocals);

}  // namespace vedariv::host_runtime::checks

#endif  // KORCU_HOST_CHECKS_WATCH_HPP
