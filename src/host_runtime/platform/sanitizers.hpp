// The sanitizers, in one place: whether this file is compiled with
// AddressSanitizer or ThreadSanitizer (GCC's and Clang's ways of saying so),
// and whether AddressSanitizer runs in the process, found at run time: the
// library may be built plainly and the program with -fsanitize=address, and
// device allocations must then have exact bounds all the same. Private to
// src/host_runtime.
#ifndef KORCU_HOST_PLATFORM_SANITIZERS_HPP
#define KORCU_HOST_PLATFORM_SANITIZERS_HPP

#if defined(__SANITIZE_ADDRESS__)
#define KORCU_BUILT_WITH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORCU_BUILT_WITH_ASAN 1
#endif
#endif
#ifndef KORCU_BUILT_WITH_ASAN
#define KORCU_BUILT_WITH_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define KORCU_BUILT_WITH_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORCU_BUILT_WITH_TSAN 1
#endif
#endif
#ifndef KORCU_BUILT_WITH_TSAN
#define KORCU_BUILT_WITH_TSAN 0
#endif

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

#endif  // KORCU_HOST_PLATFORM_SANITIZERS_HPP
