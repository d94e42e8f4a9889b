// The pool that runs a launch's work on the host's threads: N tasks, cut
// into strips of whole groups, one strip per participant. It knows nothing
// of CUDA's builtins: the grid forms (exec/grid.cpp) and the block runner
// say what a task is. Private to src/host_runtime.
#ifndef KORCU_HOST_EXEC_POOL_HPP
#define KORCU_HOST_EXEC_POOL_HPP

#include <cstdint>

namespace vedariv::host_runtime::detail {

struct task_shape {
    std::uint64_t tasks;  // how many, numbered from 0
    std::uint64_t group;  // a strip never splits a group of this many
    std::uint64_t piece;  // tasks a piece of a strip has at least
    std::uint64_t bytes = 0;  // memory all the tasks touch, if known (0: unknown)
};
// Runs tasks [first, last) on the calling thread.
using task_body = void (*)(void* ctx, std::uint64_t first, std::uint64_t last);

// Runs every task once, on the calling thread and the pool's workers;
// returns when all have run.
void run_tasks(const task_shape& shape, task_body body, void* ctx);

}  // namespace vedariv::host_runtime::detail

#endif  // KORCU_HOST_EXEC_POOL_HPP
