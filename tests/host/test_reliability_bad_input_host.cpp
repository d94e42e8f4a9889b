// The bad-input cases that need the host runtime: a launch on a destroyed
// stream (a GPU's runtime may crash on one), and allocations and stacks in
// a child process whose address space is limited (the CUDA runtime's own
// reservations would not leave room).
#include "ruvovera3.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "support/bad_input_fixture.hpp"
#include "test_support.hpp"

namespace {

namespace hr = vedariv::host_runtime;
using vedariv::cuarray;
using vedariv::curarray;
using bad_input_support::bad_input;
using bad_input_support::tried;

// A launch on a stream that is not live runs nothing.
KORCU_KERNEL void mark_kf(int* p) { *p = 1; }

TEST_F(bad_input, a_launch_on_a_destroyed_stream_is_refused) {
    int* flag = nullptr;
    ASSERT_EQ(cudaMallocManaged(&flag, sizeof(int)), cudaSuccess);
    *flag = 0;
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    vedariv::launch_kernel(mark_kf, vedariv::launch_config{dim3(1), dim3(1), 0, s}, flag);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(*flag, 0);
    EXPECT_EQ(cudaFree(flag), cudaSuccess);
    tried();
}

// ---- Allocations of the largest int ----------------------------------------
// (A child process's limit on address space: the CUDA runtime's own
// reservations would not leave room.)
// In a child with half a GiB of address space to spare: every request for
// INT_MAX elements fails, and each function must say so and change nothing.
[[noreturn]] void largest_allocations_in_a_small_address_space() {
    hr::reset();  // a child process: the fixture's state is the parent's
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = rlim_t(pages) * 4096u + (rlim_t(512) << 20);
    const rlimit lim{limit, limit};
    std::string problems;
    if (setrlimit(RLIMIT_AS, &lim) != 0) problems += "no address limit; ";

    cuarray<float> a;
    a.resize(3);
    a.data[2] = 8.0f;
    bool threw = false;
    try {
        a.resize(INT_MAX);
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    if (!threw || a.length != 3 || a.data[2] != 8.0f) problems += "cuarray::resize; ";

    curarray<int> q;
    if (vedariv::curarray_host_init(&q, 0, 2) != 1 || vedariv::curarray_resize(&q, 1, 2) != 1) {
        problems += "curarray setup; ";
    } else {
        q.hostarrays[1][1] = 6;
        if (vedariv::curarray_resize(&q, 1, INT_MAX) != -3 || q.Narr[1] != 2 || q.hostarrays[1][1] != 6) {
            problems += "curarray_resize; ";
        }
        vedariv::curarray_free(&q);
    }
    curarray<int> big;
    if (vedariv::curarray_host_init(&big, 0, INT_MAX) != -3 || big.N != 0 || big.Narr != nullptr) {
        problems += "curarray_host_init; ";
    }
    vedariv::curarray_free(&big);

    device_buffer<float> buf(std::vector<float>(4, 3.0f));
    int seed = 15;
    testing::internal::CaptureStdout();
    vedariv::dbuff_rand_dpr32(buf.get(), 4, &seed, INT_MAX, 1);  // INT_MAX seeds: 8 GiB
    const std::string out = testing::internal::GetCapturedStdout();
    if (out != "korcu::dbuff_rand_dpr32 error: out of memory\n" || seed != 15) problems += "dbuff_rand_dpr32 " + out;
    if (buf.read() != std::vector<float>(4, 3.0f)) problems += "the buffer changed; ";

    // A device record that claims INT_MAX elements: no host memory for them.
    cuarray<float> small;
    small.resize(1);
    cuarray<float>* drec = nullptr;
    cuarray<float> claim;
    if (small.device_send(&drec) != 1 ||
        cudaMemcpy(&claim, drec, sizeof claim, cudaMemcpyDeviceToHost) != cudaSuccess) {
        problems += "cuarray read-back setup; ";
    } else {
        claim.length = INT_MAX;
        cudaMemcpy(drec, &claim, sizeof claim, cudaMemcpyHostToDevice);
        if (a.device_receive(drec) != -2 || a.length != 3 || a.data[2] != 8.0f) problems += "cuarray::device_receive; ";
        claim.length = 1;
        cudaMemcpy(drec, &claim, sizeof claim, cudaMemcpyHostToDevice);
        claim.data = nullptr;
        small.device_free(&drec);
    }
    std::fprintf(stderr, "%s\n", problems.empty() ? "all as expected" : problems.c_str());
    std::_Exit(problems.empty() ? 0 : 1);
}

TEST(bad_input_death, allocations_of_the_largest_int_fail_cleanly) {
#ifdef RUVOVERA3_TESTS_NO_ADDRESS_LIMIT
    GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(largest_allocations_in_a_small_address_space(), testing::ExitedWithCode(0), "all as expected");
    tried(4);
#endif
}

KORCU_KERNEL void wait_once_kf(int* out) {
    __syncthreads();
    out[threadIdx.x] = 1;
}

// In a child whose address space has room for a few dozen of the threads'
// stacks: a block of 1024 threads that all wait at a barrier runs out of
// them part way, which ends the launch as failed with one line that says
// so; with the room back, the same launch runs.
[[noreturn]] void a_block_out_of_stacks() {
    hr::reset();
    hr::set_worker_count(1);
    device_buffer<int> out(std::vector<int>(1024, 0));
    vedariv::launch_kernel(wait_once_kf, 1, 1, out.get());  // the worker's first context, before the limit
    std::string problems;
    if (cudaDeviceSynchronize() != cudaSuccess) problems += "the first launch; ";
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit saved{};
    getrlimit(RLIMIT_AS, &saved);
    const rlimit lim{rlim_t(pages) * 4096u + (rlim_t(16) << 20), saved.rlim_max};
    if (setrlimit(RLIMIT_AS, &lim) != 0) problems += "no address limit; ";
    testing::internal::CaptureStderr();
    vedariv::launch_kernel(wait_once_kf, 1, 1024, out.get());
    const cudaError_t failed = cudaDeviceSynchronize();
    const std::string err = testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_AS, &saved);
    if (failed != cudaErrorLaunchFailure || cudaGetLastError() != cudaErrorLaunchFailure) problems += "no failure; ";
    if (err.find("no stack for a thread's context") == std::string::npos ||
        std::count(err.begin(), err.end(), '\n') != 1) {
        problems += "the report: " + err;
    }
    vedariv::launch_kernel(wait_once_kf, 1, 1024, out.get());
    if (cudaDeviceSynchronize() != cudaSuccess || out.read() != std::vector<int>(1024, 1)) problems += "the launch after; ";
    std::fprintf(stderr, "%s\n", problems.empty() ? "all as expected" : problems.c_str());
    std::_Exit(problems.empty() ? 0 : 1);
}

TEST(bad_input_death, a_block_whose_threads_find_no_stack_ends_its_launch) {
#ifdef RUVOVERA3_TESTS_NO_ADDRESS_LIMIT
    GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(a_block_out_of_stacks(), testing::ExitedWithCode(0), "all as expected");
    tried();
#endif
}

}  // namespace
