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

// Failed host allocations: while armed, the non-throwing forms of new and
// new[] fail on the nth call of this thread. They count only in a program
// that replaces them with RUVOVERA3_REPLACE_NOTHROW_NEW() (below).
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
// delete and delete[] stay matched.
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

#endif  // !RUVOVERA3_BACKEND_CUDA

#endif  // RUVOVERA3_TESTS_SUPPORT_FAULTS_HPP
