// The runtime faults the tests arm, and their arming: one copy for the unit
// tests, the fault sweep and the fuzz target. The faults are the host layer's
// (and the non-throwing new's), so under the cuda backend this header is
// empty.
#ifndef RUVOVERA3_TESTS_SUPPORT_FAULTS_HPP
#define RUVOVERA3_TESTS_SUPPORT_FAULTS_HPP

#include "ruvovera3.hpp"

#if !RUVOVERA3_BACKEND_CUDA

#include <cstddef>
#include <new>

namespace fault_support {

// The first three in the order of the host layer's counters.
enum class fault { malloc, memcpy, launch, host };

// Whether a program may replace the non-throwing new: not when Clang links
// a sanitizer's runtime into it (its operator new, every form, comes in one
// object, so a second definition fails to link). GCC's runtimes are shared
// libraries, which a program's own definition overrides.
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define RUVOVERA3_NOTHROW_NEW_REPLACEABLE 0
#endif
#endif
#ifndef RUVOVERA3_NOTHROW_NEW_REPLACEABLE
#define RUVOVERA3_NOTHROW_NEW_REPLACEABLE 1
#endif
inline constexpr bool nothrow_new_replaceable = RUVOVERA3_NOTHROW_NEW_REPLACEABLE;

// Failed host allocations: while armed, the non-throwing forms of new and
// new[] fail on the nth call of this thread. They count only in a program
// that replaces them with RUVOVERA3_REPLACE_NOTHROW_NEW() (below), and
// where that is possible (nothrow_new_replaceable).
inline thread_local int nothrow_fail_nth = 0;
inline thread_local long long nothrow_calls = 0;

inline bool nothrow_fault_hits() {
    ++nothrow_calls;
    if (nothrow_fail_nth <= 0) return false;
    return --nothrow_fail_nth == 0;
}

inline const char* name(fault f) {
    switch (f) {
        case fault::malloc: return "cudaMalloc";
        case fault::memcpy: return "cudaMemcpy";
        case fault::launch: return "launch";
        case fault::host: return "new(nothrow)";
    }
    return "?";
}

// Makes the kth next call of that kind fail (1 = the very next); 0 disarms.
inline void arm(fault f, int k) {
    switch (f) {
        case fault::malloc: vedariv::host_runtime::fail_malloc(k); break;
        case fault::memcpy: vedariv::host_runtime::fail_memcpy(k); break;
        case fault::launch: vedariv::host_runtime::fail_launch(k); break;
        case fault::host: nothrow_fail_nth = k; break;
    }
}

inline void disarm_all() {
    for (fault f : {fault::malloc, fault::memcpy, fault::launch, fault::host}) arm(f, 0);
}

}  // namespace fault_support

// Expanded once in a program: the non-throwing new and new[] fail where
// fault::host is armed; disarmed they forward to the throwing forms, so that
// delete and delete[] stay matched. Nothing where they cannot be replaced.
#if !RUVOVERA3_NOTHROW_NEW_REPLACEABLE
#define RUVOVERA3_REPLACE_NOTHROW_NEW()
#else
#define RUVOVERA3_REPLACE_NOTHROW_NEW()                                             \
    void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {        \
        if (fault_support::nothrow_fault_hits()) return nullptr;                    \
        try {                                                                       \
            return ::operator new[](size);                                          \
        } catch (...) {                                                             \
            return nullptr;                                                         \
        }                                                                           \
    }                                                                               \
    void* operator new(std::size_t size, const std::nothrow_t&) noexcept {          \
        if (fault_support::nothrow_fault_hits()) return nullptr;                    \
        try {                                                                       \
            return ::operator new(size);                                            \
        } catch (...) {                                                             \
            return nullptr;                                                         \
        }                                                                           \
    }
#endif

#endif  // !RUVOVERA3_BACKEND_CUDA

#endif  // RUVOVERA3_TESTS_SUPPORT_FAULTS_HPP
