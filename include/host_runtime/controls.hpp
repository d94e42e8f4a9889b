// The host backend's controls: hooks for tests (faults, counters, devices)
// and the settings of its checks for kernels written for a GPU. Included
// through host_runtime.hpp.
//
// Fault arming, the counters, the pending error and the current device belong
// to the calling host thread; the device count, the allocation registry and
// the checks' settings (schedule, allocation fill, pointer-check exemptions,
// host access check) are shared by all threads.
#ifndef KORCU_HOST_CONTROLS_HPP
#define KORCU_HOST_CONTROLS_HPP

#include "host_runtime/cuda_runtime_api.hpp"

#include <cstddef>
#include <cstdint>

namespace vedariv::host_runtime {

// ---- Test hooks ------------------------------------------------------------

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

// ---- Checks for kernels written for a GPU ----------------------------------
//
// Pointer arguments. Every launch checks each argument of pointer type: it
// must be null or point into a live device allocation, one past its end
// included. Otherwise the kernel does not run, and cudaErrorIllegalAddress is
// left pending and returned by the next cudaDeviceSynchronize, as a device
// reports a kernel's illegal access (but not sticky: cudaGetLastError clears
// it). A pointer to one of the library's records (a cuarray<T> device
// record, a curarray's device copy: see vedariv::device_record) has the
// pointers the record holds checked the same way, and its tables in full.
// Pointers held inside other records or arrays are data and are not checked,
// nor is where a kernel goes from a valid pointer: when the process runs
// AddressSanitizer device allocations have exact bounds, so a kernel that
// runs off the end of one is reported at its line.
namespace detail {
void set_pointer_check(void (*kernel)(), bool on);
}
// on = false exempts `kernel` from the check (for a pointer it never
// dereferences); true, the default, checks it again.
template <typename... Params>
void set_pointer_check(void (*kernel)(Params...), bool on) {
    detail::set_pointer_check(reinterpret_cast<void (*)()>(kernel), on);
}

// The order in which a grid's logical threads start: blocks one after
// another, and the threads within each block, in order (the default),
// reversed, or shuffled by a permutation drawn from `seed`. The pool still
// spreads a grid over its workers, so with more than one worker threads of
// different chunks also overlap; with set_worker_count(1) the order is
// exactly the schedule's, and one seed always gives the same order. Under any
// schedule but in_order, kernels' host forms (host_lanes) are bypassed and
// every logical thread runs the kernel itself. A kernel whose result changes
// with the schedule depends on the order of its threads, which a GPU does
// not keep; one whose result does not may still have a race the orders tried
// happen to hide.
struct schedule {
    enum order_t { in_order, reversed, shuffled };
    order_t order = in_order;
    std::uint64_t seed = 0;
};
void set_schedule(schedule s);
schedule current_schedule();

// With on = true, every new device allocation is filled with
// allocation_fill_word repeated (its bytes in memory order, the last word cut
// short), so that a kernel or a copy that reads memory nobody wrote finds a
// quiet NaN, as float or as double, with a payload that shows where it came
// from (as integers: 0x7ff8dead). Off by default.
constexpr std::uint32_t allocation_fill_word = 0x7ff8deadu;
void set_allocation_fill(bool on);

// With on = true, device allocations made from then on are closed to host
// code, as a GPU's memory is: open only while a kernel runs and while the
// runtime copies. Host code that reads or writes one stops the program with
// a line on standard error naming the address, the allocation's size and
// where cudaMalloc was called, then the signal's usual report. Not seen: an
// access while any kernel runs (device memory is open to every host thread
// then), and allocations made before the check was set. While on, each
// launch changes the protection of every such allocation, and each copy
// that of the allocations it copies (two system calls each); off (the
// default), a launch only reads the setting. Setting it off opens them all
// again.
void set_host_access_check(bool on);
bool host_access_check();

// With on = true, launches of kernels without a host form check their
// blocks' shared memory, static and dynamic, for hazards, as a GPU's race
// checker does: a byte one thread wrote and another read or wrote since the
// last __syncthreads (for two threads of a warp, since the last __syncwarp).
// Each hazard site (the two instructions and the kind) is reported once per
// launch on standard error, naming the kernel, the block, the byte's offset,
// both threads and both code addresses (module+offset, for addr2line), and
// counted in last_launch().shared_memory_races. An access is noted at the
// byte it starts at, a write at the bytes it changed, so that an access
// that overlaps another's only past its first byte goes unseen. A checked
// launch runs its blocks one after another on the calling thread, and each
// access to shared memory costs two signals and two system calls; off (the
// default), the shared-memory path does nothing for it. Available on x86-64
// Linux without a sanitizer in the process; elsewhere setting it prints a
// line and leaves it off.
void set_race_check(bool on);
bool race_check();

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

#endif  // KORCU_HOST_CONTROLS_HPP
