// The host backend's runtime layer: what it checks and reports as the CUDA
// runtime does, its fault hooks and its kernel launches.
#include "ruvovera3.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace {

namespace hr = vedariv::host_runtime;

using host_runtime = runtime_test;

TEST_F(host_runtime, error_codes_and_texts_are_those_of_the_cuda_runtime) {
    struct {
        cudaError_t code;
        int value;
        const char* text;
    } const cases[] = {
        {cudaSuccess, 0, "no error"},
        {cudaErrorInvalidValue, 1, "invalid argument"},
        {cudaErrorMemoryAllocation, 2, "out of memory"},
        {cudaErrorInvalidConfiguration, 9, "invalid configuration argument"},
        {cudaErrorNoDevice, 100, "no CUDA-capable device is detected"},
        {cudaErrorInvalidDevice, 101, "invalid device ordinal"},
        {cudaErrorLaunchFailure, 719, "unspecified launch failure"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(int(c.code), c.value);
        EXPECT_STREQ(cudaGetErrorString(c.code), c.text);
    }
    // A value that matches no enumerator still gets a printable text, so a caller can log whatever
    // code it holds.
    EXPECT_STREQ(cudaGetErrorString(cudaError_t(12345)), "unrecognized error code");
}

// The pending error is sticky: the rejected cudaSetDevice stores it, a later success leaves it
// alone, cudaPeekAtLastError reads without clearing, and the first cudaGetLastError both returns
// and clears it, so the second one sees cudaSuccess.
TEST_F(host_runtime, a_failed_call_leaves_its_error_pending_until_read) {
    void* p = nullptr;
    EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaMalloc(&p, 16), cudaSuccess);  // success does not clear it
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
}

TEST_F(host_runtime, the_pending_error_belongs_to_the_calling_thread) {
    cudaSetDevice(-1);
    // Seeded with a code that neither thread should produce, so the check fails if the lambda
    // never writes its result. The join makes the plain variable ready to read.
    cudaError_t seen_elsewhere = cudaErrorLaunchFailure;
    std::thread([&] { seen_elsewhere = cudaGetLastError(); }).join();
    EXPECT_EQ(seen_elsewhere, cudaSuccess);
    // The read on the other thread must not have consumed this thread's error.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
}

TEST_F(host_runtime, allocations_are_tracked_and_aligned) {
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 10), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, 1000), cudaSuccess);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 256, 0u);
    // Live allocations are compared with the count at the start of the test, whereas malloc_count
    // is compared with a plain 2 and so has to begin this test at zero.
    EXPECT_EQ(hr::live_allocations(), live_at_start_ + 2);
    EXPECT_EQ(hr::malloc_count(), 2);
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaSuccess);
    EXPECT_EQ(hr::live_allocations(), live_at_start_);
}

TEST_F(host_runtime, zero_bytes_allocate_nothing_and_null_frees_succeed) {
    // Starts as a non-null value so that the null seen below can only have been written by
    // cudaMalloc.
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(cudaMalloc(&p, 0), cudaSuccess);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    EXPECT_EQ(cudaMalloc(static_cast<void**>(nullptr), 8), cudaErrorInvalidValue);
    // Drains the error left by the call with a null output pointer, so that it does not stay
    // pending on this thread.
    cudaGetLastError();
}

TEST_F(host_runtime, frees_and_copies_outside_live_allocations_fail_and_copy_nothing) {
    char* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
    char host[128];
    std::memset(host, 7, sizeof host);
    char sentinel[128];
    std::memset(sentinel, 1, sizeof sentinel);

    // Each row breaks one rule for the 64-byte block d. The host buffers hold 128 bytes, so the
    // sizes are wrong only on the device side: d + 60 with 5 bytes and d + 32 with 33 bytes both
    // end at offset 65, one too far.
    struct {
        const char* what;
        void* dst;
        const void* src;
        std::size_t count;
        cudaMemcpyKind kind;
    } const bad[] = {
        {"past the end", d, host, 65, cudaMemcpyHostToDevice},
        {"from inside past the end", d + 60, host, 5, cudaMemcpyHostToDevice},
        {"host memory as device destination", sentinel, host, 4, cudaMemcpyHostToDevice},
        {"host memory as device source", sentinel, host, 4, cudaMemcpyDeviceToHost},
        {"device to device past the end", d, d + 32, 33, cudaMemcpyDeviceToDevice},
        {"null host source", d, nullptr, 4, cudaMemcpyHostToDevice},
        {"null host destination", nullptr, d, 4, cudaMemcpyDeviceToHost},
    };
    for (const auto& c : bad) {
        EXPECT_EQ(cudaMemcpy(c.dst, c.src, c.count, c.kind), cudaErrorInvalidValue) << c.what;
        // Reading the error in every pass clears it, so each row has to set its own and cannot
        // pass on the one before.
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << c.what;
    }
    // Two rows name sentinel as destination and host is filled with 7, so a changed byte would
    // mean that a rejected copy had moved data before failing.
    for (char c : sentinel) ASSERT_EQ(c, 1);

    // Only the start address of a block frees it. The refused free must also leave the block live,
    // since cudaFree(d) succeeds two lines below.
    EXPECT_EQ(cudaFree(d + 1), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(sentinel), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaErrorInvalidValue);  // twice
    EXPECT_EQ(cudaMemcpy(host, d, 4, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);  // after free
    cudaGetLastError();
}

TEST_F(host_runtime, copies_within_an_allocation_move_the_bytes) {
    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 8 * sizeof(int)), cudaSuccess);
    const int in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    int out[8] = {};
    EXPECT_EQ(cudaMemcpy(d, in, sizeof in, cudaMemcpyHostToDevice), cudaSuccess);
    // Copies elements 0 to 3 onto 4 to 7. The ranges do not overlap, and 1..8 becomes 1, 2, 3, 4,
    // 1, 2, 3, 4.
    EXPECT_EQ(cudaMemcpy(d + 4, d, 4 * sizeof(int), cudaMemcpyDeviceToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(out, d, sizeof out, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_THAT(out, testing::ElementsAre(1, 2, 3, 4, 1, 2, 3, 4));
    EXPECT_EQ(cudaMemcpy(out, d, 0, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(host_runtime, armed_faults_hit_the_nth_call_once) {
    void* p[3] = {};
    // The count runs from the moment of arming: with 2, the first allocation passes, the second
    // fails and the third passes again because the fault is spent.
    hr::fail_malloc(2);
    EXPECT_EQ(cudaMalloc(&p[0], 4), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&p[1], 4), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&p[2], 4), cudaSuccess);
    EXPECT_EQ(hr::live_allocations(), live_at_start_ + 2);

    int v = 5;
    hr::fail_memcpy(1);
    // The arguments are valid, so this error comes from the hook alone; the identical call on the
    // next line succeeds.
    EXPECT_EQ(cudaMemcpy(p[0], &v, sizeof v, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(p[0], &v, sizeof v, cudaMemcpyHostToDevice), cudaSuccess);

    hr::fail_malloc(1);
    hr::fail_malloc(0);  // disarmed
    void* q = nullptr;
    EXPECT_EQ(cudaMalloc(&q, 4), cudaSuccess);
    cudaFree(q);
    cudaFree(p[0]);
    // p[1] has no free because its allocation was the one made to fail, which is also why only two
    // were live above.
    cudaFree(p[2]);
    cudaGetLastError();
}

TEST_F(host_runtime, devices_are_selected_per_thread_and_checked) {
    int dev = -1;
    EXPECT_EQ(cudaGetDevice(&dev), cudaSuccess);
    EXPECT_EQ(dev, 0);
    EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    // Ordinals run from 0 to the count minus one, so three devices make 2 the highest valid
    // choice.
    hr::set_device_count(3);
    EXPECT_EQ(cudaSetDevice(2), cudaSuccess);
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 4), cudaSuccess);
    // A block belongs to the device that was current when it was allocated. The lookup accepts
    // addresses inside the block, here its last byte, and gives -1 for memory that is not a device
    // allocation.
    EXPECT_EQ(hr::device_of(p), 2);
    EXPECT_EQ(hr::device_of(static_cast<char*>(p) + 3), 2);
    EXPECT_EQ(hr::device_of(&dev), -1);
    int other = -1;
    // A new thread starts on device 0 even though this one has selected device 2.
    std::thread([&] { cudaGetDevice(&other); }).join();
    EXPECT_EQ(other, 0);
    cudaFree(p);
    // The reset undoes both the selection and the device count: the current device is 0 again and
    // ordinal 1, valid with three devices, is refused.
    hr::reset();
    EXPECT_EQ(cudaGetDevice(&dev), cudaSuccess);
    EXPECT_EQ(dev, 0);
    EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
    cudaGetLastError();
}

TEST_F(host_runtime, no_device_makes_every_call_fail) {
    hr::set_device_count(0);
    void* p = nullptr;
    int dev = 0;
    EXPECT_EQ(cudaMalloc(&p, 4), cudaErrorNoDevice);
    EXPECT_EQ(cudaGetDevice(&dev), cudaErrorNoDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorNoDevice);
}

// Records which logical threads ran and what they saw.
struct seen_thread {
    unsigned block, thread, bdim, gdim;
};
KORCU_KERNEL void record_kf(seen_thread* out) {
    // The flat index gives every logical thread its own slot, so the writes need no locking: block
    // 2, thread 5 with 7 threads per block is 2 * 7 + 5 = 19. The buffer must hold blocks times
    // threads entries.
    const unsigned g = blockIdx.x * blockDim.x + threadIdx.x;
    out[g] = seen_thread{blockIdx.x, threadIdx.x, blockDim.x, gridDim.x};
}

TEST_F(host_runtime, a_launch_runs_every_thread_once_with_its_indices) {
    for (auto shape : {hr::launch_shape{1, 1}, {3, 7}, {10, 512}, {1, 1024}, {257, 33}}) {
        const int total = shape.blocks * shape.threads;
        // No real index equals ~0u, so a slot whose thread never ran fails the checks below.
        std::vector<seen_thread> seen(total, seen_thread{~0u, ~0u, 0, 0});
        vedariv::launch_kernel(record_kf, shape.blocks, shape.threads, seen.data());
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        for (int g = 0; g < total; ++g) {
            // Reverses the kernel's index: with 7 threads per block, slot 19 must hold block 19 /
            // 7 = 2 and thread 19 % 7 = 5.
            ASSERT_EQ(seen[g].block, unsigned(g / shape.threads)) << g;
            ASSERT_EQ(seen[g].thread, unsigned(g % shape.threads)) << g;
            ASSERT_EQ(seen[g].bdim, unsigned(shape.threads));
            ASSERT_EQ(seen[g].gdim, unsigned(shape.blocks));
        }
        EXPECT_EQ(hr::last_launch().blocks, shape.blocks);
        EXPECT_EQ(hr::last_launch().threads, shape.threads);
    }
    EXPECT_EQ(hr::launch_count(), 5);
}

TEST_F(host_runtime, the_spin_time_is_set_clamped_and_restored) {
    const int start = hr::spin_microseconds();
    EXPECT_GE(start, 0);
    hr::set_spin_microseconds(0);
    EXPECT_EQ(hr::spin_microseconds(), 0);
    hr::set_spin_microseconds(350);
    EXPECT_EQ(hr::spin_microseconds(), 350);
    // Values above one second are cut to 1000000 microseconds, while a negative one, as below,
    // selects 2000 instead of being clamped to zero.
    hr::set_spin_microseconds(50000000);
    EXPECT_EQ(hr::spin_microseconds(), 1000000);
    hr::set_spin_microseconds(-1);
    EXPECT_EQ(hr::spin_microseconds(), 2000);
    hr::set_spin_microseconds(start);
}

// Whether workers sleep between launches, are caught spinning or wake late
// after a long idle spell, every thread runs once: a late worker must find
// the grid finished and touch nothing of it.
TEST_F(host_runtime, launches_run_every_thread_once_whether_workers_spin_or_sleep) {
    const int start = hr::spin_microseconds();
    for (int workers : {2, 8}) {
        hr::set_worker_count(workers);
        // The 3 ms pause below is longer than spins of 0, 1 and 200 microseconds but shorter than
        // 20000, so the next launch meets sleeping workers in the first cases and spinning ones in
        // the last.
        for (int spin : {0, 1, 200, 20000}) {
            hr::set_spin_microseconds(spin);
            for (int rep = 0; rep < 30; ++rep) {
                // Alternates grids of 65 and 8481 logical threads, each with a fresh buffer, so a
                // worker still holding the previous launch's shape or pointer would do visible
                // damage.
                const hr::launch_shape shape = rep % 3 == 0 ? hr::launch_shape{1, 65} : hr::launch_shape{257, 33};
                const int total = shape.blocks * shape.threads;
                std::vector<seen_thread> seen(total, seen_thread{~0u, ~0u, 0, 0});
                vedariv::launch_kernel(record_kf, shape.blocks, shape.threads, seen.data());
                // The results are read with no synchronise call, and seen dies at the end of the
                // pass, so launch_kernel must not return while the grid is still running.
                for (int g = 0; g < total; ++g) {
                    ASSERT_EQ(seen[g].block * unsigned(shape.threads) + seen[g].thread, unsigned(g))
                        << "workers " << workers << " spin " << spin << " rep " << rep;
                }
                if (rep % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        }
    }
    hr::set_spin_microseconds(start);
    hr::set_worker_count(0);
}

// Atomic because the logical threads of one launch may run on different host threads.
std::atomic<int> runs{0};
KORCU_KERNEL void count_kf() { runs.fetch_add(1); }

TEST_F(host_runtime, bad_shapes_and_failed_launches_do_not_run) {
    // Every shape has a dimension below 1 or more than 1024 threads per block; 1024 itself is
    // accepted in the launch test above.
    for (auto shape : {hr::launch_shape{0, 1}, {1, 0}, {-1, 32}, {1, 1025}, {4, -3}}) {
        runs = 0;
        vedariv::launch_kernel(count_kf, shape.blocks, shape.threads);
        EXPECT_EQ(runs.load(), 0);
        // A refused shape shows up only as the pending error, not in the synchronise result. The
        // injected launch failure below is reported by both.
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    }
    runs = 0;
    hr::fail_launch(1);
    vedariv::launch_kernel(count_kf, 2, 2);
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    vedariv::launch_kernel(count_kf, 2, 2);
    // The fault is spent, so all 2 * 2 logical threads run.
    EXPECT_EQ(runs.load(), 4);
}

// Thread 0 waits until some other logical thread has run on another host
// thread: that only ends early when the grid is shared between threads.
std::atomic<bool> other_thread_ran{false};
// A plain variable, made safe by order: thread 0 writes it before setting first_thread_known, and
// the others wait for that flag before reading it.
std::thread::id first_thread_id;
std::atomic<bool> first_thread_known{false};

KORCU_KERNEL void wait_for_company_kf(int* waited_ms) {
    if (blockIdx.x == 0 && threadIdx.x == 0) {
        first_thread_id = std::this_thread::get_id();
        first_thread_known = true;
        int ms = 0;
        // The limit of 20000 one-millisecond sleeps turns a grid that is never shared into a
        // failed check instead of a hang.
        while (!other_thread_ran && ms < 20000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++ms;
        }
        *waited_ms = ms;
        return;
    }
    while (!first_thread_known) std::this_thread::yield();
    // Logical threads that run on thread 0's own host thread do not count as company.
    if (std::this_thread::get_id() != first_thread_id) other_thread_ran = true;
}

TEST_F(host_runtime, a_grid_of_one_block_is_spread_over_the_workers) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one hardware thread";
    EXPECT_LE(hr::worker_count(), vedariv::korcu_defcputhreads);
    int waited_ms = -1;
    // With a single block, work can only be shared by splitting the block's 1024 threads, not by
    // handing out whole blocks.
    vedariv::launch_kernel(wait_for_company_kf, 1, 1024, &waited_ms);
    EXPECT_TRUE(other_thread_ran.load());
    EXPECT_LT(waited_ms, 20000);
}

TEST_F(host_runtime, concurrent_launches_from_several_host_threads_all_run) {
    constexpr int host_threads = 4;
    // Each host thread launches into its own row, so a wrong entry points to launches mixing up
    // their arguments or indices.
    std::vector<std::vector<seen_thread>> out(host_threads, std::vector<seen_thread>(64 * 64));
    std::vector<std::thread> pool;
    for (int h = 0; h < host_threads; ++h) {
        // h is captured by value because the loop goes on changing it; out is captured by
        // reference and outlives the threads, which are joined before it is read.
        pool.emplace_back([&, h] {
            for (int rep = 0; rep < 20; ++rep) vedariv::launch_kernel(record_kf, 64, 64, out[h].data());
        });
    }
    for (auto& t : pool) t.join();
    for (const auto& o : out) {
        for (int g = 0; g < 64 * 64; ++g) ASSERT_EQ(o[g].block * 64 + o[g].thread, unsigned(g));
    }
}

}  // namespace
