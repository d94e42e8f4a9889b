// The shared-memory race check's side of the per-thread launch: what the
// scheduler tells it (the block, the running thread, barriers, warp syncs)
// and when kernel code runs. Private to src/host_runtime.
//
// Under ThreadSanitizer the sanitizer is the check (the block runner orders
// the GPU threads for it; launch_watch::sanitizer_threads). Elsewhere, while
// a checked block's threads run, its shared memory (the dynamic buffer and
// the calling thread's static __shared__ variables) is closed to every
// access. Each access faults; the handler notes it (every byte of its
// operand, whose width and atomicity it decodes from the instruction, with
// the thread and the code address), opens the page and steps the one
// instruction, then closes the page again. A byte written by one thread and
// read or written by another since the last barrier (the last __syncwarp,
// for two threads of a warp) is a hazard, unless both accesses are atomic.
#ifndef KORCU_HOST_RACE_CHECK_HPP
#define KORCU_HOST_RACE_CHECK_HPP

#include "checks/watch.hpp"
#include "host_runtime/host_runtime.hpp"

#include <cstddef>
#include <vector>

namespace vedariv::host_runtime::race {

// Whether set_race_check left the check on.
bool on();

// The check's watch of a launch of `kernel` from the calling thread, which
// the block runner calls (checks/watch.hpp); `locals` are the runtime's
// thread-locals, whose accesses are not the check's business.
std::unique_ptr<checks::launch_watch> watch(void (*kernel)(), const checks::runtime_local* locals, std::size_t n);

// The watch's parts.

// A checked launch, on the calling thread, one at a time in the process.
// Sets up the calling thread's static shared memory and the handlers; ends
// by reporting each hazard site found once, and the number of them.
class launch_scope {
public:
    launch_scope(void (*kernel)(), const checks::runtime_local* locals, std::size_t nlocals);
    ~launch_scope();
    launch_scope(const launch_scope&) = delete;
    launch_scope& operator=(const launch_scope&) = delete;
    // Reports the sites on standard error; returns how many there were.
    int finish();
};

// The runtime's thread-local at p, of `size` bytes: the check is not about
// its accesses.
void exclude(const void* p, std::size_t size);

// Page-aligned dynamic shared memory of `bytes` for the checked launch's
// blocks (null if none could be had).
void* dynamic_memory(std::size_t bytes);
// A block of `threads` threads in warps of 32 starts; its shared memory
// holds no accesses yet.
void begin_block(uint3 block, dim3 block_dim);
// The thread with linear index t runs from now on.
void running(unsigned t);
// Kernel code is about to run (shared memory closed), or has stopped.
void close_memory();
void open_memory();
// Every thread of the block met at a barrier; the lanes of `warp` met at
// __syncwarp.
void block_barrier();
void warp_synced(unsigned warp);

}  // namespace vedariv::host_runtime::race

#endif  // KORCU_HOST_RACE_CHECK_HPP
