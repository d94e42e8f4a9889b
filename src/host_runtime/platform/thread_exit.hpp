// Work for the end of the calling thread, as the destructor of a
// thread-local would be run, without one: a thread-local with a destructor
// comes with a guard thread-local of the compiler's beside it, which no
// list of the runtime's thread-locals can name (the checks would take it for
// static shared memory). Private to src/host_runtime.
#ifndef KORCU_HOST_PLATFORM_THREAD_EXIT_HPP
#define KORCU_HOST_PLATFORM_THREAD_EXIT_HPP

#include <cxxabi.h>

extern "C" void* __dso_handle;

namespace vedariv::host_runtime::platform {

// Calls f(arg) as the calling thread ends (or, for the main thread, at
// exit), with the thread-locals' destructors, in reverse order of the calls.
inline void at_thread_exit(void (*f)(void*), void* arg) { abi::__cxa_thread_atexit(f, arg, &__dso_handle); }

}  // namespace vedariv::host_runtime::platform

#endif  // KORCU_HOST_PLATFORM_THREAD_EXIT_HPP
