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

// ThreadSanitizer's interface for code that schedules its own threads: sync
// points, fibers, stretches whose accesses it is not to follow, memory that
// starts afresh. Weak, so null without the runtime.
extern "C" {
void __tsan_acquire(void* addr) __attribute__((weak));
void __tsan_release(void* addr) __attribute__((weak));
void __tsan_ignore_thread_begin() __attribute__((weak));
void __tsan_ignore_thread_end() __attribute__((weak));
void* __tsan_get_current_fiber() __attribute__((weak));
void __tsan_switch_to_fiber(void* fiber, unsigned flags) __attribute__((weak));
void AnnotateIgnoreSyncBegin(const char* file, int line) __attribute__((weak));
void AnnotateIgnoreSyncEnd(const char* file, int line) __attribute__((weak));
void __tsan_java_alloc(unsigned long ptr, unsigned long size) __attribute__((weak));
void __tsan_java_free(unsigned long ptr, unsigned long size) __attribute__((weak));
}

namespace vedariv::host_runtime::thread_sanitizer {

inline bool running() { return &__tsan_acquire != nullptr; }

// A switch of fibers that does not order the one left before the one
// entered (__tsan_switch_to_fiber's flag for that).
constexpr unsigned switch_without_sync = 1;

// The accesses made so far to [p, p + size), and the sync objects there,
// are forgotten: the memory starts afresh, as if just allocated. (The
// dynamic annotation for this, AnnotateNewMemory, does nothing in GCC's
// runtime; the managed heap's pair of calls does it, on any memory.)
inline void forget(const void* p, std::size_t size) {
    if (!running() || size == 0) return;
    const auto begin = reinterpret_cast<unsigned long>(p) & ~7ul;
    const unsigned long end = (reinterpret_cast<unsigned long>(p) + size + 7) & ~7ul;
    __tsan_java_free(begin, end - begin);
    __tsan_java_alloc(begin, end - begin);
}

// The calling fiber's accesses are not followed while a quiet scope lives:
// the runtime's own bookkeeping, which one host thread does for the many
// GPU threads it runs.
class quiet {
public:
    explicit quiet(bool on) : on_(on && running()) {
        if (on_) __tsan_ignore_thread_begin();
    }
    ~quiet() {
        if (on_) __tsan_ignore_thread_end();
    }
    quiet(const quiet&) = delete;
    quiet& operator=(const quiet&) = delete;

private:
    bool on_;
};

}  // namespace vedariv::host_runtime::thread_sanitizer

#endif  // KORCU_HOST_PLATFORM_SANITIZERS_HPP
