// The emulated device's limits, in one table: what launches are checked
// against (exec/launch_checks.cpp) and what cudaGetDeviceProperties reports
// and cudaDeviceGetAttribute report (api/devices.cpp). Private to src/host_runtime.
#ifndef KORCU_HOST_STATE_DEVICE_LIMITS_HPP
#define KORCU_HOST_STATE_DEVICE_LIMITS_HPP

#include "host_runtime/host_runtime.hpp"

#include <cstddef>

namespace vedariv::host_runtime::state::device_limits {

// A block's threads, in all and along each dimension, and a grid's blocks.
constexpr unsigned threads_per_block = 1024;
constexpr unsigned block_x = 1024, block_y = 1024, block_z = 64;
constexpr unsigned grid_x = 2147483647u, grid_y = 65535, grid_z = 65535;
// Dynamic shared memory a block may have (without the opt-in for more).
constexpr std::size_t shared_bytes_per_block = detail::max_dynamic_shared_bytes;
// What a kernel may have after cudaFuncSetAttribute's opt-in: 163 KiB, as
// the compute capability 8.0 devices (below) allow. A multiprocessor runs
// one block, so it is also the multiprocessor's shared memory.
constexpr std::size_t shared_bytes_optin = std::size_t(163) << 10;
// Rows of cudaMallocPitch start this many bytes apart at least.
constexpr std::size_t pitch_alignment = 512;
// Stream priorities: 0 the lowest, -5 the highest (lower numbers are
// higher priorities).
constexpr int least_stream_priority = 0, greatest_stream_priority = -5;
constexpr int registers = 65536;
constexpr std::size_t constant_bytes = 65536;
constexpr std::size_t mem_pitch = 2147483647;
constexpr std::size_t texture_alignment = 512;
// Compute capability 8.0: the features this backend provides (the warp
// functions with masks, double atomicAdd) need at least 6.0 and 7.0.
constexpr int major = 8, minor = 0;

}  // namespace vedariv::host_runtime::state::device_limits

#endif  // KORCU_HOST_STATE_DEVICE_LIMITS_HPP
