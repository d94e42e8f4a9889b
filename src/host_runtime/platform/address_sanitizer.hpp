// Whether AddressSanitizer runs in this process, found at run time: the
// library may be built plainly and the program with -fsanitize=address, and
// device allocations must then have exact bounds all the same. Private to
// src/host_runtime.
#ifndef KORCU_HOST_ADDRESS_SANITIZER_HPP
#define KORCU_HOST_ADDRESS_SANITIZER_HPP

#include <cstddef>

// The sanitizer runtime's interface; weak, so null without it.
extern "C" void __asan_poison_memory_region(void const volatile* addr, std::size_t size) __attribute__((weak));
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, std::size_t size) __attribute__((weak));

namespace vedariv::host_runtime::address_sanitizer {

inline bool running() { return &__asan_poison_memory_region != nullptr; }

// Marks [p, p + size) as not to be touched (a report on access), or as
// ordinary memory again; nothing without the sanitizer.
inline void poison(const void* p, std::size_t size) {
    if (running() && size != 0) __asan_poison_memory_region(p, size);
}
inline void unpoison(const void* p, std::size_t size) {
    if (running() && size != 0) __asan_unpoison_memory_region(p, size);
}

}  // namespace vedariv::host_runtime::address_sanitizer

#endif  // KORCU_HOST_ADDRESS_SANITIZER_HPP
