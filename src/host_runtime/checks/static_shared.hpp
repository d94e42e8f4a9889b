// Where a thread's static __shared__ memory is: the thread-locals of the
// modules that registered as holding kernels (cooperative.hpp), less the
// runtime's own, which kernel code reaches through the runtime. Device code
// has no thread-locals but its __shared__ variables, so that is all of it.
// The race check closes it; the allocation fill fills it at each block's
// start. Private to src/host_runtime.
#ifndef KORCU_HOST_CHECKS_STATIC_SHARED_HPP
#define KORCU_HOST_CHECKS_STATIC_SHARED_HPP

#include "checks/watch.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vedariv::host_runtime::checks {

// The calling thread's copy of one registered module's thread-locals.
struct module_locals {
    std::uintptr_t base;
    std::size_t size;
    const char* module;  // as the code addresses of its kernels are named; may be null
    const void* loaded_at;  // the module's base address, as dladdr gives it
};

// Each registered module's thread-locals on the calling thread, once per
// module (several registrations of one module give one entry). A module
// whose thread-locals this thread has not touched yet (one loaded with
// dlopen) has none to give, and `incomplete` is set.
std::vector<module_locals> kernel_module_locals(bool* incomplete = nullptr);

// How many registrations there have been: a list taken when this was n
// holds until it changes.
std::size_t kernel_module_registrations();

// What the caller does with the ranges: writes or closes them (the fill,
// page protection), or only has ThreadSanitizer forget their accesses.
enum class static_shared_use { written, forgotten };

// The calling thread's static shared memory: the modules' thread-locals,
// `locals` (the runtime's, on this thread) cut out. Appended to `out`. A
// module whose thread-locals hold the C or C++ library's (linked into it
// statically) gives none; one that holds a sanitizer runtime's (Clang links
// it into the program) gives none to be written, and all of them, the
// sanitizer's own among the kernels', to be forgotten.
void static_shared_memory(const runtime_local* locals, std::size_t nlocals, std::vector<memory_range>& out,
                          bool* incomplete = nullptr, static_shared_use use = static_shared_use::written);

}  // namespace vedariv::host_runtime::checks

#endif  // KORCU_HOST_CHECKS_STATIC_SHARED_HPP
