// What cudaFuncSetAttribute set for kernels, which launches and the
// function calls read. Private to src/host_runtime.
#ifndef KORCU_HOST_EXEC_FUNCTIONS_HPP
#define KORCU_HOST_EXEC_FUNCTIONS_HPP

#include <cstddef>

namespace vedariv::host_runtime::exec {

struct function_settings {
    std::size_t max_dynamic_shared;  // at least the 48 KiB every kernel may have
    int carveout;                    // -1: never set
};

// A kernel's settings: the defaults unless set.
function_settings settings_of(const void* kernel);
void set_max_dynamic_shared(const void* kernel, std::size_t bytes);
void set_carveout(const void* kernel, int percent);
// The dynamic shared memory a launch of `kernel` may ask for; takes a lock
// only once some kernel has opted in to more than the default.
std::size_t dynamic_shared_limit(const void* kernel);

}  // namespace vedariv::host_runtime::exec

#endif  // KORCU_HOST_EXEC_FUNCTIONS_HPP
