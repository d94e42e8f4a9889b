// The host backend's runtime layer: the part of the CUDA runtime interface that
// the library uses, run on host threads, plus hooks for tests.
//
// Device memory is host memory registered as device allocations, so copies and
// frees are checked against live allocations as the real runtime checks them.
// Kernels run on a pool of host threads; every logical GPU thread sees its own
// blockIdx/threadIdx. A block's threads run on one worker as cooperating
// contexts, so barriers, warp functions and shared memory work as on a
// device (detail/cooperative.hpp, device_functions.hpp).
//
// A launch checks its pointer arguments, and those inside the library's
// records, as a device would fault on them, and tests can choose the order
// in which the threads run (set_schedule), have new device memory filled
// with a NaN pattern (set_allocation_fill) and closed to host code
// (set_host_access_check).
#ifndef KORCU_HOST_RUNTIME_HPP
#define KORCU_HOST_RUNTIME_HPP

#include "korcu_config.hpp"

#if RUVOVERA3_BACKEND_CUDA
#error "host_runtime.hpp belongs to the host backend; the cuda backend uses the toolkit's runtime"
#endif

#include "host_runtime/cuda_runtime_api.hpp"   // the CUDA runtime's names
#include "host_runtime/memory_calls.hpp"       // fills, async copies, managed, pinned, symbols
#include "host_runtime/streams.hpp"            // streams and events
#include "host_runtime/device_properties.hpp"  // the device's description, reset
#include "host_runtime/device_functions.hpp"   // barriers, warp functions, atomics
#include "host_runtime/test_hooks.hpp"         // faults, counters, devices, the pool
#include "host_runtime/checks.hpp"             // the checks for kernels and their settings
#include "host_runtime/detail/launch.hpp"      // kernel launches
#include "host_runtime/unprovided.hpp"         // calls refused at compile time, by name

#endif  // KORCU_HOST_RUNTIME_HPP
