// The schedules' permutations, for the block runner. Private to
// src/host_runtime.
#ifndef KORCU_HOST_EXEC_SCHEDULE_HPP
#define KORCU_HOST_EXEC_SCHEDULE_HPP

#include <cstdint>

namespace vedariv::host_runtime::state {

// Under a schedule other than in_order: the block that starts at `position`
// of `blocks`, the key that orders block `block`'s threads, and the index at
// position i of n under such a key.
std::uint64_t schedule_block(std::uint64_t seed, std::uint64_t position, std::uint64_t blocks);
std::uint64_t schedule_thread_key(std::uint64_t seed, std::uint64_t block);
unsigned schedule_index(unsigned i, unsigned n, std::uint64_t key);

}  // namespace vedariv::host_runtime::state

#endif  // KORCU_HOST_EXEC_SCHEDULE_HPP
