// The host backend's hooks for tests and test mains: faults to arm, the
// counters, emulated devices, the last launch's shape, the pool's size and
// spin. Included through host_runtime.hpp.
//
// Fault arming, the counters, the pending error and the current device belong
// to the calling host thread; the device count, the allocation registry and
// the pool's settings are shared by all threads.
#ifndef KORCU_HOST_TEST_HOOKS_HPP
#define KORCU_HOST_TEST_HOOKS_HPP

#include "host_runtime/cuda_runtime_api.hpp"

#include <cstddef>

namespace vedariv::host_runtime {

// No fault armed, counters at 0, no pending error, one device, device 0
// current. Live allocations stay, and so do the checks' settings, so that a
// test main can choose them once for every test.
void reset();
// Number of emulated devices (0 means none: every call fails with
// cudaErrorNoDevice). Allocations remember the device that was current.
void set_device_count(int n);
// Makes the nth next call of that kind fail (1 = the very next); 0 disarms.
// cudaMalloc fails with cudaErrorMemoryAllocation, cudaMemcpy with
// cudaErrorInvalidValue (nothing copied), a launch with cudaErrorLaunchFailure
// (the kernel does not run; cudaDeviceSynchronize returns the error).
void fail_malloc(int nth);
void fail_memcpy(int nth);
void fail_launch(int nth);
// Device allocations alive now, in all threads.
long long live_allocations();
long long launch_count();
long long malloc_count();
struct launch_shape {
    int blocks;
    int threads;
    // Position (0 = the kernel's first parameter) of the first pointer
    // argument that failed the launch's check, or of the first library
    // record whose pointers failed it; -1 when none did.
    int illegal_argument = -1;
    // The whole request; blocks and threads above are its volumes (at most
    // the largest int).
    dim3 grid{};
    dim3 block{};
    std::size_t shared_bytes = 0;
    // Hazard sites the race check reported for the launch (set_race_check).
    int shared_memory_races = 0;
};
// Shape of this thread's most recent launch request, accepted or not.
launch_shape last_launch();

// Device on which the live allocation containing p was made; -1 if p lies in
// no live allocation.
int device_of(const void* p);
// Host threads that run kernels (the calling thread included): at most the
// hardware threads the process may run on (its CPU affinity).
// set_worker_count(0) restores the default.
void set_worker_count(int n);
int worker_count();
// Whether a pool made from now on (by set_worker_count, or the first launch)
// binds worker i (i = 1 .. workers - 1) to the i-th CPU the making thread may
// run on, leaving that thread itself (participant 0) as it is: the binding of
// OMP_PROC_BIND=close with OMP_PLACES=cores, for measuring the pool beside a
// bound OpenMP team. Off by default, or on with RUVOVERA3_BIND_WORKERS=1 in
// the environment (read at the first use).
void set_worker_binding(bool on);
bool worker_binding();
// How long, in microseconds, an idle worker spins waiting for the next launch
// before it sleeps (default 2000, or RUVOVERA3_SPIN_US from the environment,
// read at the first launch; at most one second). 0 never spins: each launch then
// wakes sleeping workers, some tens of microseconds. A negative value
// restores the default. Applies to all pools at once, from their next wait.
void set_spin_microseconds(int us);
int spin_microseconds();

}  // namespace vedariv::host_runtime

#endif  // KORCU_HOST_TEST_HOOKS_HPP
