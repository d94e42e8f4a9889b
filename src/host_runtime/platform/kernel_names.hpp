// Names of kernels for the runtime's messages. Private to src/host_runtime.
#ifndef KORCU_HOST_PLATFORM_KERNEL_NAMES_HPP
#define KORCU_HOST_PLATFORM_KERNEL_NAMES_HPP

#include <string>

namespace vedariv::host_runtime::state {

// The kernel's name as the program's symbols give it (demangled), or its
// address when they do not.
std::string kernel_name(void (*kernel)());

}  // namespace vedariv::host_runtime::state

#endif  // KORCU_HOST_PLATFORM_KERNEL_NAMES_HPP
