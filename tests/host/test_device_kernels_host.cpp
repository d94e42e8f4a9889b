// The kernels' cases that need the host runtime: its report of a barrier
// some threads never reach (a device may hang instead), its schedules, its
// allocation fill and its workers.
#include "ruvovera3.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <cstring>
#include <vector>

#include "kernels.hpp"
#include "test_support.hpp"

namespace {

using device_kernels = runtime_test;
using shared_kernels::block_sum_kf;

// The emulated device has a multiprocessor per worker.
TEST_F(device_kernels, the_multiprocessor_count_is_the_worker_count) {
    int device = -1;
    ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
    cudaDeviceProp p;
    ASSERT_EQ(cudaGetDeviceProperties(&p, device), cudaSuccess);
    EXPECT_EQ(p.multiProcessorCount, vedariv::host_runtime::worker_count());
}

// ---- Barriers a block does not all reach (a device may hang) --------------

KORCU_KERNEL void early_return_kf(int* out) {
    if (threadIdx.x >= 48) return;
    __syncthreads();
    out[threadIdx.x] = 1;
}

KORCU_KERNEL void divergent_barrier_kf(int* out) {
    if (threadIdx.x % 2 == 0) {
        __syncthreads();
        out[threadIdx.x] = 1;
    }
}

KORCU_KERNEL void partial_warp_mask_kf(int* out) {
    // Lanes 0-15 wait for lane 20, which returned.
    if (threadIdx.x >= 16) return;
    out[threadIdx.x] = __shfl_sync(0x1fffffu, int(threadIdx.x), 20);
}

KORCU_KERNEL void crossed_waits_kf(int* out) {
    // Every thread waits, the even ones at the barrier, the odd ones for the
    // even lanes at a shuffle: the last to wait has no one to hand over to.
    if (threadIdx.x % 2 == 0) {
        __syncthreads();
    } else {
        out[threadIdx.x] = __shfl_sync(0xffffffffu, int(threadIdx.x), 0);
    }
}

TEST_F(device_kernels, a_barrier_some_threads_never_reach_ends_the_launch_with_a_launch_failure) {
    using kernel_t = void (*)(int*);
    struct stuck_case {
        const char* name;
        kernel_t kernel;
        const char* kernel_name;
    };
    const stuck_case cases[] = {{"early return", early_return_kf, "early_return_kf"},
                                {"divergent barrier", divergent_barrier_kf, "divergent_barrier_kf"},
                                {"warp mask naming a returned lane", partial_warp_mask_kf, "partial_warp_mask_kf"},
                                {"barrier and shuffle waiting on each other", crossed_waits_kf, "crossed_waits_kf"}};
    for (const stuck_case& c : cases) {
        SCOPED_TRACE(c.name);
        device_buffer<int> out(std::vector<int>(64, 0));
        testing::internal::CaptureStderr();
        vedariv::launch_kernel(c.kernel, 4, 64, out.get());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
        EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(c.kernel_name), std::string::npos) << err;
        EXPECT_NE(err.find("never reach"), std::string::npos) << err;
        // The next launch of a sound kernel runs as usual.
        device_buffer<float> din(std::vector<float>(64, 1.0f)), dsums(1);
        vedariv::launch_kernel(block_sum_kf, vedariv::launch_config{dim3(1), dim3(64), 64 * sizeof(float)}, din.get(),
                               dsums.get());
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(dsums.read()[0], 64.0f);
    }
}

// A last-warp reduction over the first `lanes` lanes whose shuffles reach
// past them: on a GPU the value read there is undefined (0 was seen, which
// leaves the sum right); here it is 0 and the first such read is named.
KORCU_KERNEL void short_warp_reduce_kf(int lanes, unsigned mask, int offset, int* out) {
    if (int(threadIdx.x) >= lanes) return;
    int v = int(threadIdx.x) + 1;
    for (int d = offset; d > 0; d /= 2) v += __shfl_down_sync(mask, v, unsigned(d));
    if (threadIdx.x == 0) out[blockIdx.x] = v;
}

TEST_F(device_kernels, a_shuffle_that_reads_a_lane_outside_its_mask_gets_0_and_is_named) {
    struct shuffle_case {
        const char* name;
        int lanes;
        unsigned mask;
        int offset;
        const char* first_read;  // the read outside the mask named, or null
    };
    const shuffle_case cases[] = {
        {"8 lanes, offsets 16 to 1", 8, 0xffu, 16, "lane 0's shuffle reads lane 16,"},
        {"8 lanes, offsets 4 to 1", 8, 0xffu, 4, "lane 4's shuffle reads lane 8,"},
        {"a whole warp, offsets 16 to 1", 32, 0xffffffffu, 16, nullptr},
        {"20 lanes, offsets 16 to 1", 20, 0xfffffu, 16, "lane 4's shuffle reads lane 20,"},
    };
    for (const shuffle_case& c : cases) {
        SCOPED_TRACE(c.name);
        device_buffer<int> out(std::vector<int>(3, -1));
        testing::internal::CaptureStderr();
        vedariv::launch_kernel(short_warp_reduce_kf, 3, 32, c.lanes, c.mask, c.offset, out.get());
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        // Lane 0 sums lanes 0 .. lanes - 1 when what lies outside reads as 0
        // (each lane's value was its own again, the sum came out larger).
        int want = 0;
        for (int k = 0; k < c.lanes && k < 2 * c.offset; ++k) want += k + 1;
        EXPECT_EQ(out.read(), std::vector<int>(3, want));
        if (c.first_read != nullptr) {
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_NE(err.find("short_warp_reduce_kf"), std::string::npos) << err;
            EXPECT_NE(err.find(c.first_read), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

// The block runner's two reports, word for word: the text tools and
// people match on.
TEST_F(device_kernels, the_runners_reports_keep_their_text) {
    device_buffer<int> out(std::vector<int>(64, 0));
    auto report_of = [](auto launch) {
        testing::internal::CaptureStderr();
        launch();
        cudaDeviceSynchronize();
        cudaGetLastError();
        const std::string err = testing::internal::GetCapturedStderr();
        // The kernel's name as the platform spells it, then the words.
        const std::string head = "ruvovera3 host backend: kernel ";
        if (err.compare(0, head.size(), head) != 0) return "no report: " + err;
        const auto words = err.find(": ", head.size());
        return err.substr(words == std::string::npos ? 0 : words);
    };
    EXPECT_EQ(report_of([&] { vedariv::launch_kernel(divergent_barrier_kf, 1, 64, out.get()); }),
              ": block (0, 0, 0): 32 of 64 threads wait at a barrier or warp function that the others never reach "
              "(they returned or wait elsewhere); launch ended\n");
    EXPECT_EQ(report_of([&] { vedariv::launch_kernel(short_warp_reduce_kf, 1, 32, 8, 0xffu, 16, out.get()); }),
              ": block (0, 0, 0), warp 0: lane 0's shuffle reads lane 16, which takes no part in it (lanes "
              "0x000000ff); a GPU leaves the value undefined, here it is 0\n");
}

// The schedules permute blocks and the start order of threads; barriers keep
// their meaning, so a kernel without a race gives the same bits.
TEST_F(device_kernels, barrier_kernels_give_the_same_bits_under_every_schedule) {
    namespace hr = vedariv::host_runtime;
    constexpr unsigned threads = 128, blocks = 20;
    const std::vector<float> in = random_floats(threads * blocks, 23);
    device_buffer<float> din(in), dsums(blocks);
    std::vector<float> first;
    const hr::schedule saved = hr::current_schedule();
    for (hr::schedule s : {hr::schedule{hr::schedule::in_order, 0}, {hr::schedule::reversed, 0},
                           {hr::schedule::shuffled, 1}, {hr::schedule::shuffled, 2}}) {
        hr::set_schedule(s);
        vedariv::launch_kernel(block_sum_kf, vedariv::launch_config{dim3(blocks), dim3(threads), threads * 4},
                               din.get(), dsums.get());
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        if (first.empty()) first = dsums.read();
        EXPECT_EQ(dsums.read(), first) << int(s.order) << " " << s.seed;
    }
    hr::set_schedule(saved);
}

// Dynamic shared memory starts as the allocation fill when it is on.
KORCU_KERNEL void read_shared_kf(unsigned* out) {
    KORCU_DYNAMIC_SHARED(unsigned, s);
    out[blockIdx.x * blockDim.x + threadIdx.x] = s[threadIdx.x];
}

TEST_F(device_kernels, dynamic_shared_memory_starts_filled_when_the_allocation_fill_is_on) {
    namespace hr = vedariv::host_runtime;
    device_buffer<unsigned> out(64);
    hr::set_allocation_fill(true);
    vedariv::launch_kernel(read_shared_kf, vedariv::launch_config{dim3(2), dim3(32), 32 * 4}, out.get());
    hr::set_allocation_fill(false);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(out.read(), std::vector<unsigned>(64, hr::allocation_fill_word));
}

// Each thread reads its float of static shared memory before any thread
// writes it, then writes it: a block that found the last block's values
// (as the next block on the same worker would) reads 1.0f. The bits go to
// the thread's place in the grid, which the runtime's own thread-locals
// give.
KORCU_KERNEL void read_static_shared_first_kf(unsigned* out) {
    __shared__ float s[32];
    const unsigned t = threadIdx.x + threadIdx.y * blockDim.x;
    const float seen = s[t];
    __syncthreads();
    s[t] = 1.0f;
    unsigned bits;
    std::memcpy(&bits, &seen, sizeof bits);
    const unsigned block = blockIdx.x + blockIdx.y * gridDim.x;
    out[block * blockDim.x * blockDim.y + t] = bits;
}

// A thread-local of the program's beside the kernels' static shared memory.
thread_local int program_local = 7;

TEST_F(device_kernels, static_shared_memory_starts_filled_in_every_block_when_the_allocation_fill_is_on) {
#if defined(RUVOVERA3_TESTS_SANITIZER_LINKED_IN)
    GTEST_SKIP() << "the sanitizer's runtime shares the program's thread-locals: static shared memory is not filled";
#endif
    namespace hr = vedariv::host_runtime;
    // One worker: every block after the first finds the one before it.
    for (int workers : {1, 0}) {
        device_buffer<unsigned> out(8 * 32);
        hr::set_worker_count(workers);
        hr::set_allocation_fill(true);
        vedariv::launch_kernel(read_static_shared_first_kf, dim3(4, 2), dim3(8, 4), out.get());
        hr::set_worker_count(0);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(out.read(), std::vector<unsigned>(8 * 32, hr::allocation_fill_word)) << workers << " workers";
        EXPECT_EQ(program_local, 7) << "the launching thread's other thread-locals are as they were";
    }
}

}  // namespace
