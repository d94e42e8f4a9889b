// The allocation fill (checks/fill.hpp, set_allocation_fill).
#include "checks/fill.hpp"

#include "host_runtime/host_runtime.hpp"

#include <atomic>
#include <cstring>

namespace {

// One process-wide switch, off at start, and a fill that doesn't consult it: asking first is the
// caller's part.
std::atomic<bool> fill_allocations{false};

}  // namespace

// Copying through memcpy lets p have any alignment. The tail takes the word's leading bytes: were
// the word 4 bytes, size 10 would give bytes 8 and 9 word[0] and word[1].
void vedariv::host_runtime::state::fill_with_pattern(void* p, std::size_t size) {
    unsigned char word[sizeof vedariv::host_runtime::allocation_fill_word];
    std::memcpy(word, &vedariv::host_runtime::allocation_fill_word, sizeof word);
    auto* bytes = static_cast<unsigned char*>(p);
    std::size_t i = 0;
    for (; i + sizeof word <= size; i += sizeof word) std::memcpy(bytes + i, word, sizeof word);
    for (; i < size; ++i) bytes[i] = word[i % sizeof word];
}

bool vedariv::host_runtime::state::allocation_fill_on() { return fill_allocations.load(std::memory_order_relaxed); }

namespace vedariv::host_runtime {

// Relaxed order is enough, as the flag publishes no other data.
void set_allocation_fill(bool on) { fill_allocations.store(on, std::memory_order_relaxed); }

}  // namespace vedariv::host_runtime
