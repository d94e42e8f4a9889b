// The host runtime's answers where the CUDA runtime leaves the device to
// decide: error names, device flags once the device is in use, registered
// host memory's life, occupancy on one block per worker, and the codes
// cudaLaunchKernel returns.
#include "ruvovera3.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

namespace hr = vedariv::host_runtime;

using runtime_calls = runtime_test;

TEST_F(runtime_calls, error_names_are_the_enumerators_and_versions_are_cuda_13_0) {
    // The last row casts a number that is no enumerator, so the fallback text is checked along
    // with the real names.
    const std::pair<cudaError_t, const char*> names[] = {
        {cudaSuccess, "cudaSuccess"},
        {cudaErrorInvalidValue, "cudaErrorInvalidValue"},
        {cudaErrorInvalidPitchValue, "cudaErrorInvalidPitchValue"},
        {cudaErrorSetOnActiveProcess, "cudaErrorSetOnActiveProcess"},
        {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction"},
        {cudaErrorNotReady, "cudaErrorNotReady"},
        {cudaErrorHostMemoryAlreadyRegistered, "cudaErrorHostMemoryAlreadyRegistered"},
        {cudaErrorHostMemoryNotRegistered, "cudaErrorHostMemoryNotRegistered"},
        {cudaErrorLaunchFailure, "cudaErrorLaunchFailure"},
        {static_cast<cudaError_t>(12345), "unrecognized error code"},
    };
    for (const auto& [code, name] : names) {
        SCOPED_TRACE(name);
        EXPECT_STREQ(cudaGetErrorName(code), name);
    }
    EXPECT_EQ(int(cudaErrorNotReady), 600);
    EXPECT_STREQ(cudaGetErrorString(cudaErrorNotReady), "device not ready");
    int driver = 0, runtime = 0;
    ASSERT_EQ(cudaDriverGetVersion(&driver), cudaSuccess);
    ASSERT_EQ(cudaRuntimeGetVersion(&runtime), cudaSuccess);
    // CUDA encodes a version as major times 1000 plus minor times 10, so 13000 is 13.0. The
    // runtime's number is held against the header's macro instead, and so follows the header the
    // test is built with.
    EXPECT_EQ(driver, 13000);
    EXPECT_EQ(runtime, CUDART_VERSION);
}

// Flags change freely until the device's first allocation or launch, then
// only to the ones it has, until its reset.
TEST_F(runtime_calls, device_flags_are_fixed_once_the_device_is_in_use) {
    hr::set_device_count(2);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    // The reset gives the steps an unused device to start from, whatever an earlier test did with
    // device 1.
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    void* p = nullptr;
    // The rows form one sequence: each starts from the state the row before left, so their order
    // matters. flags_after leaves out cudaDeviceMapHost, which the loop adds to every expectation.
    struct step {
        const char* what;
        std::function<cudaError_t()> run;
        cudaError_t want;
        unsigned flags_after;
    };
    // Nothing frees p by hand: the reset step destroys the allocation with the device's other
    // resources, and p must not be used after it.
    const step steps[] = {
        {"spin on an unused device", [] { return cudaSetDeviceFlags(cudaDeviceScheduleSpin); }, cudaSuccess,
         cudaDeviceScheduleSpin},
        {"yield instead, still unused", [] { return cudaSetDeviceFlags(cudaDeviceScheduleYield | cudaDeviceLmemResizeToMax); },
         cudaSuccess, cudaDeviceScheduleYield | cudaDeviceLmemResizeToMax},
        {"the first allocation", [&] { return cudaMalloc(&p, 16); }, cudaSuccess,
         cudaDeviceScheduleYield | cudaDeviceLmemResizeToMax},
        {"the same flags again", [] { return cudaSetDeviceFlags(cudaDeviceScheduleYield | cudaDeviceLmemResizeToMax); },
         cudaSuccess, cudaDeviceScheduleYield | cudaDeviceLmemResizeToMax},
        {"other flags once in use", [] { return cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync); },
         cudaErrorSetOnActiveProcess, cudaDeviceScheduleYield | cudaDeviceLmemResizeToMax},
        {"the reset", [] { return cudaDeviceReset(); }, cudaSuccess, 0},
        {"other flags after the reset", [] { return cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync); }, cudaSuccess,
         cudaDeviceScheduleBlockingSync},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.run(), s.want);
        // Reading the last error also clears it, so a refused step cannot show up as the next
        // step's error.
        EXPECT_EQ(cudaGetLastError(), s.want);
        unsigned flags = 0;
        ASSERT_EQ(cudaGetDeviceFlags(&flags), cudaSuccess);
        // The map-host bit is expected even where no flags are set: after the reset, flags_after
        // is 0 and the whole word must equal cudaDeviceMapHost.
        EXPECT_EQ(flags, s.flags_after | cudaDeviceMapHost);
    }
    // Drops the blocking-sync flags the last step set, so device 1 does not carry them into later
    // tests.
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

// Indexes by the thread's place in its block alone, so it suits a single block no larger than the
// array; a second block would increment the same elements again.
KORCU_KERNEL void touch_kf(int* p) { p[threadIdx.x] += 1; }

// Registered memory is the caller's: the frees refuse it, kernels may use
// it until it is unregistered, and the device's reset forgets it without
// freeing it.
TEST_F(runtime_calls, registered_memory_stays_the_caller_s_and_kernels_use_it_until_unregistered) {
    std::vector<int> mine(8, 1);
    ASSERT_EQ(cudaHostRegister(mine.data(), mine.size() * sizeof(int), cudaHostRegisterMapped), cudaSuccess);
    // Elements 4 to 7 lie inside the range just registered, and registering even one int of it
    // again is refused.
    EXPECT_EQ(cudaHostRegister(mine.data() + 4, sizeof(int), 0), cudaErrorHostMemoryAlreadyRegistered);
    EXPECT_EQ(cudaFree(mine.data()), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFreeHost(mine.data()), cudaErrorInvalidValue);
    // Unregistering takes the start address only, whereas the device pointer lookup below accepts
    // an address inside the range and keeps its offset of 3 elements.
    EXPECT_EQ(cudaHostUnregister(mine.data() + 1), cudaErrorHostMemoryNotRegistered);
    void* d = nullptr;
    ASSERT_EQ(cudaHostGetDevicePointer(&d, mine.data() + 3, 0), cudaSuccess);
    EXPECT_EQ(d, mine.data() + 3);
    // One block of 8 threads adds 1 to each of the 8 elements, turning the ones into twos.
    vedariv::launch_kernel(touch_kf, 1, 8, mine.data());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(mine, std::vector<int>(8, 2));
    ASSERT_EQ(cudaHostUnregister(mine.data()), cudaSuccess);
    EXPECT_EQ(cudaHostUnregister(mine.data()), cudaErrorHostMemoryNotRegistered);
    // The fault is reported at the synchronisation, and the array still holding twos shows that no
    // thread wrote to it.
    vedariv::launch_kernel(touch_kf, 1, 8, mine.data());
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    EXPECT_EQ(mine, std::vector<int>(8, 2));
    cudaGetLastError();
    // Forgotten by its device's reset, and still the caller's to use.
    hr::set_device_count(2);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaHostRegister(mine.data(), mine.size() * sizeof(int), 0), cudaSuccess);
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(cudaHostUnregister(mine.data()), cudaErrorHostMemoryNotRegistered);
    // Eight elements fit the storage the vector already has, so this writes into the very memory
    // that was registered and would go wrong if the reset had freed it.
    mine.assign(8, 5);
    cudaGetLastError();
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

KORCU_KERNEL void shared_kf(int* p) { p[0] = 1; }

// One block of up to 1024 threads runs on a worker at a time, with dynamic
// shared memory within the kernel's limit.
TEST_F(runtime_calls, occupancy_is_one_block_per_worker_within_the_kernel_s_limits) {
    struct occupancy {
        int block;
        std::size_t shared;
        int blocks;
    };
    // Each limit is tried at its edge and one past it: 1024 threads against 1025, and 48 << 10 =
    // 49152 bytes against 49153. A block that does not fit is answered with 0 blocks, while the
    // call itself still succeeds.
    const occupancy cases[] = {{1, 0, 1}, {1024, 0, 1}, {1025, 0, 0}, {256, 48 << 10, 1}, {256, (48 << 10) + 1, 0}};
    for (const occupancy& c : cases) {
        SCOPED_TRACE(std::to_string(c.block) + " threads, " + std::to_string(c.shared) + " bytes");
        // Starts at -1 so that an output left unwritten cannot pass for an expected 0.
        int blocks = -1;
        ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, shared_kf, c.block, c.shared), cudaSuccess);
        EXPECT_EQ(blocks, c.blocks);
    }
    struct potential {
        std::size_t shared;
        int limit;
        int block, grid;
    };
    // A limit of 0 sets no bound of the caller's, so the block grows to 1024 threads. The last row
    // asks for 102400 bytes, more than the kernel's limit, and gets 0 for both sizes.
    const potential sizes[] = {{0, 0, 1024, hr::worker_count()},
                               {0, 100, 100, hr::worker_count()},
                               {std::size_t(100) << 10, 0, 0, 0}};
    for (const potential& c : sizes) {
        SCOPED_TRACE(std::to_string(c.shared) + " bytes, limit " + std::to_string(c.limit));
        int grid = -1, block = -1;
        ASSERT_EQ(cudaOccupancyMaxPotentialBlockSize(&grid, &block, shared_kf, c.shared, c.limit), cudaSuccess);
        EXPECT_EQ(block, c.block);
        EXPECT_EQ(grid, c.grid);
    }
    // With the limit raised to 100 << 10, the request that got 0 above now fits a full block.
    ASSERT_EQ(cudaFuncSetAttribute(shared_kf, cudaFuncAttributeMaxDynamicSharedMemorySize, 100 << 10), cudaSuccess);
    int block = 0, grid = 0;
    ASSERT_EQ(cudaOccupancyMaxPotentialBlockSize(&grid, &block, shared_kf, std::size_t(100) << 10), cudaSuccess);
    EXPECT_EQ(block, 1024);
    // The launch test below uses shared_kf as well, so the raised limit is taken back here.
    ASSERT_EQ(cudaFuncSetAttribute(shared_kf, cudaFuncAttributeMaxDynamicSharedMemorySize, 0), cudaSuccess);
}

// cudaLaunchKernel returns what a refused launch leaves pending, the armed
// launch fault included; a kernel's fault comes at the synchronisation.
TEST_F(runtime_calls, cuda_launch_kernel_returns_the_refused_launch_s_code) {
    // Managed memory lets the kernel write the flag and the host clear and read it directly,
    // without copies.
    int* flag = nullptr;
    ASSERT_EQ(cudaMallocManaged(&flag, sizeof(int)), cudaSuccess);
    *flag = 0;
    cudaStream_t gone = nullptr;
    ASSERT_EQ(cudaStreamCreate(&gone), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(gone), cudaSuccess);
    int host = 0;
    int* arg = flag;
    int* bad = &host;
    // cudaLaunchKernel takes the address of each argument, so the entry points at the pointer
    // variable and not at the flag.
    void* args[] = {&arg};
    void* bad_args[] = {&bad};
    struct launch {
        const char* what;
        std::function<cudaError_t()> run;
        cudaError_t returned, synchronised;
        int flag;
    };
    const launch launches[] = {
        {"a good one", [&] { return cudaLaunchKernel(shared_kf, dim3(1), dim3(1), args, 0, nullptr); }, cudaSuccess,
         cudaSuccess, 1},
        {"on a destroyed stream", [&] { return cudaLaunchKernel(shared_kf, dim3(1), dim3(1), args, 0, gone); },
         cudaErrorInvalidResourceHandle, cudaSuccess, 0},
        {"with too much shared memory",
         [&] { return cudaLaunchKernel(shared_kf, dim3(1), dim3(1), args, std::size_t(1) << 20, nullptr); },
         cudaErrorInvalidValue, cudaSuccess, 0},
        {"with the launch fault armed",
         [&] {
             // Armed inside the row's own call, so that no earlier launch uses the fault up.
             // Unlike the other refusals, this one is expected again at the synchronisation.
             hr::fail_launch(1);
             return cudaLaunchKernel(shared_kf, dim3(1), dim3(1), args, 0, nullptr);
         },
         cudaErrorLaunchFailure, cudaErrorLaunchFailure, 0},
        {"on host memory", [&] { return cudaLaunchKernel(shared_kf, dim3(1), dim3(1), bad_args, 0, nullptr); },
         cudaSuccess, cudaErrorIllegalAddress, 0},
    };
    for (const launch& l : launches) {
        SCOPED_TRACE(l.what);
        *flag = 0;
        EXPECT_EQ(l.run(), l.returned);
        // Must come before the flag is read, since the launch returns without waiting for the
        // kernel; it also leaves nothing running when the next row clears the flag.
        EXPECT_EQ(cudaDeviceSynchronize(), l.synchronised);
        EXPECT_EQ(*flag, l.flag);
        cudaGetLastError();
    }
    // The kernel given this variable's address must have faulted without writing its 1.
    EXPECT_EQ(host, 0);
    EXPECT_EQ(cudaFree(flag), cudaSuccess);
}

}  // namespace
