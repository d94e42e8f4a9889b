// The race check (set_race_check) on a table of kernels: each hazard kind
// beside its fixed twin, under whichever engine this build has:
// ThreadSanitizer's when the library is built with it (shared and global
// memory, between the threads of a block and between blocks), page
// protection otherwise (shared memory within a block). Under ThreadSanitizer
// this file is its own test program, run with halt_on_error=0, so that a
// racy kernel's report is read here rather than ending the run.
#include "ruvovera3.hpp"

#include <cooperative_groups.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

#if defined(__SANITIZE_THREAD__)
#define RACE_ENGINE_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RACE_ENGINE_SANITIZER 1
#endif
#endif
#ifndef RACE_ENGINE_SANITIZER
#define RACE_ENGINE_SANITIZER 0
#endif

namespace {

namespace hr = vedariv::host_runtime;

// Every kernel takes (int fixed, int* out, unsigned* in) and runs as a grid
// of `blocks` blocks of `threads`; `fixed` chooses the twin without the bug.

// Thread 0 stores 7.0f over 0.0f, which changes only the float's two high
// bytes; thread 1 reads the float.
KORCU_KERNEL void float_store_kf(int fixed, int* out, unsigned*) {
    __shared__ float s;
    if (threadIdx.x == 0) s = 0.0f;
    __syncthreads();
    if (threadIdx.x == 0) s = 7.0f;
    if (fixed) __syncthreads();
    if (threadIdx.x == 1) out[0] = int(s);
}

// Each thread reads its neighbour's slot, then overwrites its own: the
// barrier before the overwrite is the one left out.
KORCU_KERNEL void overwrite_after_read_kf(int fixed, int* out, unsigned*) {
    __shared__ int s[64];
    const unsigned t = threadIdx.x;
    s[t] = int(t);
    __syncthreads();
    const int v = s[(t + 1) % blockDim.x];
    if (fixed) __syncthreads();
    s[t] = v * 2;
    __syncthreads();
    out[t] = s[t];
}

// Two threads write one word; the fixed twin orders them by a barrier.
KORCU_KERNEL void two_writers_kf(int fixed, int* out, unsigned*) {
    __shared__ int s;
    if (threadIdx.x == 0) s = 1;
    if (fixed) __syncthreads();
    if (threadIdx.x == 1) s = 2;
    __syncthreads();
    if (threadIdx.x == 0) out[0] = s;
}

// Warp-synchronous exchange within one warp: a lane writes its slot and
// reads its partner's; only __syncwarp orders them (a shuffle does not).
KORCU_KERNEL void warp_exchange_kf(int fixed, int* out, unsigned*) {
    __shared__ int s[32];
    const unsigned t = threadIdx.x;
    s[t] = int(t);
    if (fixed) {
        __syncwarp();
    } else {
        (void)__shfl_sync(0xffffffffu, int(t), 0);
    }
    out[t] = s[t ^ 1u];
}

// A histogram in shared memory: atomics on one bin never race with each
// other; the twin's plain increments do.
KORCU_KERNEL void shared_histogram_kf(int fixed, int* out, unsigned* in) {
    __shared__ unsigned hist[4];
    const unsigned t = threadIdx.x;
    if (t < 4) hist[t] = 0;
    __syncthreads();
    const unsigned bin = in[t] % 4;
    if (fixed) {
        atomicAdd(&hist[bin], 1u);
    } else {
        hist[bin] = hist[bin] + 1;
    }
    __syncthreads();
    if (t < 4) out[blockIdx.x * 4 + t] = int(hist[t]);
}

// A float sum in shared memory: atomicAdd on floats is a loop of
// compare-and-swaps, atomic throughout; the twin adds plainly.
KORCU_KERNEL void shared_float_sum_kf(int fixed, int* out, unsigned*) {
    __shared__ float sum;
    if (threadIdx.x == 0) sum = 0.0f;
    __syncthreads();
    if (fixed) {
        atomicAdd(&sum, 1.0f);
    } else {
        sum = sum + 1.0f;
    }
    __syncthreads();
    if (threadIdx.x == 0) out[blockIdx.x] = int(sum);
}

// One thread adds atomically, another reads the word plainly: an atomic
// orders nothing, so only a barrier between them does.
KORCU_KERNEL void atomic_then_plain_kf(int fixed, int* out, unsigned*) {
    __shared__ int s;
    if (threadIdx.x == 0) s = 0;
    __syncthreads();
    if (threadIdx.x == 0) atomicAdd(&s, 3);
    if (fixed) __syncthreads();
    if (threadIdx.x == 1) out[0] = s;
}

// One counter in global memory, read, incremented and written back by every
// thread of every block; the twin adds atomically.
KORCU_KERNEL void global_counter_kf(int fixed, int* out, unsigned*) {
    if (fixed) {
        atomicAdd(&out[0], 1);
    } else {
        out[0] = out[0] + 1;
    }
}

// Block 1 reads what block 0 wrote to global memory: nothing orders two
// blocks of one launch.
KORCU_KERNEL void across_blocks_kf(int fixed, int* out, unsigned*) {
    if (threadIdx.x != 0) return;
    if (blockIdx.x == 0) out[0] = 5;
    if (blockIdx.x == 1) out[1] = fixed ? 0 : out[0];
}

// A tile of a cooperative group: its sync orders its threads' accesses.
KORCU_KERNEL void tile_sync_kf(int fixed, int* out, unsigned*) {
    namespace cg = cooperative_groups;
    __shared__ int s[32];
    const cg::thread_block_tile<16> tile = cg::tiled_partition<16>(cg::this_thread_block());
    const unsigned t = threadIdx.x;
    s[t] = int(t);
    if (fixed) tile.sync();
    out[t] = s[t ^ 1u];
}

using kernel_fn = void (*)(int, int*, unsigned*);

struct row {
    const char* name;
    kernel_fn kernel;
    unsigned blocks, threads;
    bool global;  // the racy twin's race is on global memory (ThreadSanitizer's alone)
    int workers = 0;  // the pool's size (0: the default)
};

const row rows[] = {
    {"float_store_kf", float_store_kf, 1, 2, false},
    {"overwrite_after_read_kf", overwrite_after_read_kf, 1, 64, false},
    {"two_writers_kf", two_writers_kf, 1, 2, false},
    {"warp_exchange_kf", warp_exchange_kf, 1, 32, false},
    {"shared_histogram_kf", shared_histogram_kf, 2, 64, false},
    {"shared_float_sum_kf", shared_float_sum_kf, 2, 32, false},
    {"atomic_then_plain_kf", atomic_then_plain_kf, 1, 2, false},
    {"global_counter_kf", global_counter_kf, 4, 32, true},
    // One worker runs both blocks, one after the other: no more ordered
    // than blocks on two workers.
    {"across_blocks_kf", across_blocks_kf, 2, 1, true, 1},
    {"tile_sync_kf", tile_sync_kf, 1, 32, false},
};

void PrintTo(const row& r, std::ostream* os) { *os << r.name; }

class race_table : public runtime_test, public testing::WithParamInterface<row> {
protected:
    void SetUp() override {
        runtime_test::SetUp();
        hr::set_race_check(true);
        if (!hr::race_check()) GTEST_SKIP() << "the race check is not available in this build";
    }
    void TearDown() override {
        hr::set_race_check(false);
        hr::set_worker_count(0);
        runtime_test::TearDown();
    }

    // Runs the kernel's twin; what the check printed.
    std::string run(const row& r, int fixed) {
        device_buffer<int> out(64);
        device_buffer<unsigned> in(std::vector<unsigned>{0, 1, 1, 2, 3, 3, 3, 0, 1, 2, 2, 2, 0, 1, 3, 1, 0, 0, 1, 2,
                                                         3, 1, 2, 3, 0, 2, 1, 3, 3, 0, 1, 2, 2, 1, 0, 3, 1, 1, 0, 2,
                                                         3, 2, 1, 0, 0, 1, 3, 2, 1, 2, 3, 0, 1, 2, 0, 3, 2, 1, 0, 3,
                                                         1, 2, 3, 0});
        EXPECT_EQ(cudaMemset(out.get(), 0, 64 * sizeof(int)), cudaSuccess);
        hr::set_worker_count(r.workers);
        testing::internal::CaptureStderr();
        vedariv::launch_kernel(r.kernel, dim3(r.blocks), dim3(r.threads), fixed, out.get(), in.get());
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        return testing::internal::GetCapturedStderr();
    }
};

TEST_P(race_table, the_racy_twin_is_reported_and_the_fixed_one_is_clean) {
    const row& r = GetParam();
    const std::string clean = run(r, 1);
    EXPECT_EQ(hr::last_launch().shared_memory_races, 0) << clean;
    EXPECT_EQ(clean, "");

    const std::string racy = run(r, 0);
#if RACE_ENGINE_SANITIZER
    EXPECT_GE(hr::last_launch().shared_memory_races, 1) << racy;
    EXPECT_THAT(racy, testing::HasSubstr("WARNING: ThreadSanitizer: data race"));
    // Both accesses, each at its line of the kernel.
    const std::string at_line = std::string(r.name) + ".* .*test_race_check\\.cpp:[0-9]+";
    EXPECT_THAT(racy, testing::ContainsRegex("#0 .*" + at_line + "[^#]*\n(.*\n)*.*#0 .*" + at_line)) << racy;
#else
    if (r.global) {
        // Global memory is not the page engine's: the racy twin passes.
        EXPECT_EQ(hr::last_launch().shared_memory_races, 0) << racy;
    } else {
        EXPECT_GE(hr::last_launch().shared_memory_races, 1) << racy;
        EXPECT_THAT(racy, testing::HasSubstr("ruvovera3 race check: kernel "));
        EXPECT_THAT(racy, testing::HasSubstr(r.name));
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(kernels, race_table, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<row>& info) { return std::string(info.param.name); });

#if RACE_ENGINE_SANITIZER
using race_workers = runtime_test;

// Blocks after one another on one worker use the same shared memory: the
// second's accesses are not measured against the first's.
TEST_F(race_workers, a_block_does_not_meet_the_last_blocks_shared_memory_accesses) {
    hr::set_race_check(true);
    hr::set_worker_count(1);
    device_buffer<int> out(64);
    device_buffer<unsigned> in(std::vector<unsigned>(64, 1));
    testing::internal::CaptureStderr();
    vedariv::launch_kernel(shared_histogram_kf, dim3(8), dim3(64), 1, out.get(), in.get());
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::string clean = testing::internal::GetCapturedStderr();
    EXPECT_EQ(hr::last_launch().shared_memory_races, 0) << clean;
    EXPECT_EQ(out.read()[4 * 7 + 1], 64);
    hr::set_worker_count(0);
    hr::set_race_check(false);
}
#endif

}  // namespace
