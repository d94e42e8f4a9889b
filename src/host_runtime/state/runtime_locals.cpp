// The list of the runtime's thread-locals (detail/runtime_locals.hpp).
#include "host_runtime/detail/runtime_locals.hpp"

#include <atomic>

namespace vedariv::host_runtime::detail {
namespace {

// Pushed onto as modules initialise, read by launches on any thread.
KORCU_RUNTIME_CONSTANT_INIT std::atomic<const runtime_local_entry*> entries{nullptr};

}  // namespace

runtime_local_entry::runtime_local_entry(const void* (*where)(), std::size_t bytes) noexcept
    : address(where), size(bytes) {
    const runtime_local_entry* head = entries.load(std::memory_order_relaxed);
    do {
        next = head;
    } while (!entries.compare_exchange_weak(head, this, std::memory_order_release, std::memory_order_relaxed));
}

const runtime_local_entry* runtime_local_entries() noexcept { return entries.load(std::memory_order_acquire); }

}  // namespace vedariv::host_runtime::detail
