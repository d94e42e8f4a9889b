// The allocation fill (set_allocation_fill): new device memory, and each
// block's shared memory, filled with a quiet NaN's pattern. Private to
// src/host_runtime.
#ifndef KORCU_HOST_CHECKS_FILL_HPP
#define KORCU_HOST_CHECKS_FILL_HPP

#include <cstddef>

namespace vedariv::host_runtime::state {

// Whether new memory is to be filled, and the fill.
bool allocation_fill_on();
void fill_with_pattern(void* p, std::size_t size);

}  // namespace vedariv::host_runtime::state

#endif  // KORCU_HOST_CHECKS_FILL_HPP
