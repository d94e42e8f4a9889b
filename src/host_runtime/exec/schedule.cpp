// The order in which a launch starts a grid's logical threads, when a test
// asks for one other than in order (declared in host_runtime/checks.hpp):
// a permutation of the blocks and of each block's threads, computed per index
// (the block runner, exec/block_runner.cpp, applies it).
#include "exec/schedule.hpp"
#include "state/runtime_state.hpp"

#include <atomic>
#include <cstdint>

namespace vedariv::host_runtime {
namespace {

std::atomic<int> schedule_order{schedule::in_order};
std::atomic<std::uint64_t> schedule_seed{0};

// splitmix64's finaliser: a well-mixed 64-bit key from any input.
std::uint64_t mix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15u;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    return x ^ (x >> 31);
}

// A permutation of [0, n) chosen by key, computed per index so that no grid
// needs a table: rounds of steps each invertible on [0, 2^bits) (add a key,
// multiply by an odd number, xor with a right shift), repeated on values
// that land at or past n until one lands below it (cycle walking).
unsigned permute(unsigned i, unsigned n, std::uint64_t key) {
    if (n <= 1) return i;
    unsigned bits = 1;
    while (bits < 32 && (std::uint64_t(1) << bits) < n) ++bits;
    const std::uint64_t mask = (std::uint64_t(1) << bits) - 1;
    const unsigned shift = (bits + 1) / 2;
    std::uint64_t x = i;
    do {
        for (std::uint64_t round = 0; round < 3; ++round) {
            x = ((x + mix64(key + round)) * 0xd6e8feb86659fd93u) & mask;
            x ^= x >> shift;
        }
    } while (x >= n);
    return unsigned(x);
}

}  // namespace

void set_schedule(schedule s) {
    schedule_seed.store(s.seed, std::memory_order_relaxed);
    schedule_order.store(s.order, std::memory_order_relaxed);
}

schedule current_schedule() {
    schedule s;
    s.order = schedule::order_t(schedule_order.load(std::memory_order_relaxed));
    s.seed = schedule_seed.load(std::memory_order_relaxed);
    return s;
}

std::uint64_t state::schedule_block(std::uint64_t seed, std::uint64_t position, std::uint64_t blocks) {
    // Past 2^32 blocks the order stays: no grid that size finishes on a host.
    if (blocks > 0xffffffffu) return position;
    return permute(unsigned(position), unsigned(blocks), mix64(seed));
}

std::uint64_t state::schedule_thread_key(std::uint64_t seed, std::uint64_t block) {
    return mix64(seed ^ mix64(block + 1));
}

unsigned state::schedule_index(unsigned i, unsigned n, std::uint64_t key) { return permute(i, n, key); }

}  // namespace vedariv::host_runtime
