// LeakSanitizer's check at exit paused around a run that loses host memory
// on purpose: what is allocated meanwhile is left out of the check. Nothing
// without AddressSanitizer.
#ifndef RUVOVERA3_TESTS_SUPPORT_LEAK_CHECKS_HPP
#define RUVOVERA3_TESTS_SUPPORT_LEAK_CHECKS_HPP

#if defined(__SANITIZE_ADDRESS__)
#define RUVOVERA3_TESTS_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RUVOVERA3_TESTS_LSAN 1
#endif
#endif

#if defined(RUVOVERA3_TESTS_LSAN) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
inline void pause_leak_checks() { __lsan_disable(); }
inline void resume_leak_checks() { __lsan_enable(); }
#else
inline void pause_leak_checks() {}
inline void resume_leak_checks() {}
#endif

#endif  // RUVOVERA3_TESTS_SUPPORT_LEAK_CHECKS_HPP
