// The host backend's checks for kernels written for a GPU, and their
// settings: pointer arguments, the threads' schedule, the allocation fill,
// the host access check and the shared-memory race check. The settings are
// shared by all threads. Included through host_runtime.hpp.
#ifndef KORCU_HOST_CHECKS_HPP
#define KORCU_HOST_CHECKS_HPP

#include <cstdint>
#include <string>

namespace vedariv::host_runtime {

// Pointer arguments. Every launch checks each argument of pointer type: it
// must be null or point into a live device allocation, one past its end
// included. Otherwise the kernel does not run, and cudaErrorIllegalAddress is
// left pending and returned by the next cudaDeviceSynchronize, as a device
// reports a kernel's illegal access (but not sticky: cudaGetLastError clears
// it), and a line on standard error names the kernel and the argument. A pointer to one of the library's records (a cuarray<T> device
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

// With on = true, launches of kernels without a host form are checked for
// races, by one of two engines (docs/checks.md compares them):
// - In a library built with ThreadSanitizer (-fsanitize=thread, the
//   host-tsan preset), the sanitizer itself: each GPU thread runs as a
//   fiber of its own, ordered only by what orders it on a GPU (the launch's
//   start and end, __syncthreads and its _count/_and/_or forms, __syncwarp
//   and the cooperative groups' syncs; not shuffles or votes, which order no
//   memory), so that ThreadSanitizer reports races on shared and global
//   memory, between the threads of a block and between blocks, with both
//   stacks. last_launch().shared_memory_races counts its reports during the
//   launch. Costs about what the sanitizer costs the unchecked kernel.
// - Elsewhere (x86-64 Linux, no sanitizer), page protection on the blocks'
//   shared memory, static and dynamic: a byte one thread wrote and another
//   read or wrote since the last __syncthreads (for two threads of a warp,
//   since the last __syncwarp) is a hazard, unless both were atomic; each
//   access is noted at its operand's full width (a write over every byte it
//   stores). Each hazard site (the two instructions and the kind) is
//   reported once per launch on standard error, naming the kernel, the
//   block, the byte's offset, both threads and both code addresses
//   (module+offset, for addr2line), and counted in
//   last_launch().shared_memory_races. A checked launch runs its blocks one
//   after another on the calling thread, and each access to shared memory
//   costs two signals and two system calls. Global memory is not followed.
// Off (the default), a launch only reads the setting. Under AddressSanitizer,
// or with ThreadSanitizer in the program but not in the library, neither is
// available: setting it prints a line and leaves it off.
void set_race_check(bool on);
bool race_check();

// The hang watchdog. A launch of a kernel without a host form whose threads
// make no progress for `seconds` (no thread returns, no barrier or warp
// exchange completes, no block ends) is reported: the kernel, each block
// that runs, and where its threads are (running kernel code, waiting at a
// barrier or warp function, done, not started). Then the program ends with
// status watchdog_exit_status, where a GPU would hang: a thread spinning on
// a flag that a block not yet started would set, say. On by default, after
// default_watchdog_seconds; 0 turns it off. A thread that is slow but
// returns in time is never ended.
constexpr double default_watchdog_seconds = 10;
constexpr int watchdog_exit_status = 124;
void set_watchdog(double seconds);
double watchdog_seconds();

// With on = true, work given to a stream other than the null one (kernel
// launches, cudaMemcpyAsync, cudaMemsetAsync, ...) is kept in the stream's
// queue, in order, and runs only at the next call that waits for it, as a
// GPU runs it later: cudaStreamSynchronize of the stream,
// cudaDeviceSynchronize, cudaEventSynchronize or cudaEventQuery of an event
// recorded after it, work on the null stream (which waits for every
// blocking stream), a synchronous copy or fill, cudaFree or cudaFreeHost.
// cudaStreamQuery runs nothing and says cudaErrorNotReady while work is
// queued. So host code that reads a result before its stream is
// synchronised reads what was there before (with set_allocation_fill, the
// fill's NaN), and a free of memory that queued work uses is reported, with
// the allocation and the queued call, before the work runs and the memory
// is freed. Off (the default), work runs at the call.
void set_deferred_streams(bool on);
bool deferred_streams();

// Switches checks on from a list, as RUVOVERA3_CHECKS gives it: names separated by commas, from
//   race, fill, host_access, deferred_streams,
//   schedule=in_order|reversed|shuffled[:SEED], watchdog=SECONDS (0: off).
// A name alone switches that check on. True when the whole list was read
// (and applied); otherwise nothing is changed and *why, if given, says which
// item was not understood.
bool set_checks(const char* list, std::string* why = nullptr);

namespace detail {
// One report of a fault found in the program, as the runtime's own: a line
// on standard error, counted (and seen by ruvovera3-check).
void report_program_error(const char* line);
// Reads RUVOVERA3_CHECKS once, the first time any file that includes the
// runtime's headers is initialised, and applies it at the runtime's first
// allocation, launch or stream call; a list it cannot read ends the program
// with status 2 and the reason, rather than run it unchecked.
bool apply_checks_from_environment();
inline const bool checks_from_environment = apply_checks_from_environment();
}  // namespace detail

}  // namespace vedariv::host_runtime

#endif  // KORCU_HOST_CHECKS_HPP
