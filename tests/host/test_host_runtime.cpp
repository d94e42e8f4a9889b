// The host backend's runtime layer: what it checks and reports as the CUDA
// runtime does, its fault hooks and its kernel launches.
#include "ruvovera3.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include "test_support.hpp"

namespace {

namespace hr = vedariv::host_runtime;

using host_runtime = runtime_test;

// Sets the pool's size for the scope; the default afterwards.
class scoped_workers {
public:
    // Takes effect for the whole process and not just the calling thread's launches, so two of
    // these should not overlap.
    explicit scoped_workers(int n) { hr::set_worker_count(n); }
    ~scoped_workers() { hr::set_worker_count(0); }
    // A copy would reset the pool in its own destructor while the first object's scope still
    // counts on its size.
    scoped_workers(const scoped_workers&) = delete;
    scoped_workers& operator=(const scoped_workers&) = delete;
};

// The first entry must stay in_order: it is run as the reference that the others are compared
// with. The number of entries matters too, since one test expects a fixed count of launches (4
// schedules of 5 shapes). Two seeds are listed so that shuffles can be told apart from each other.
const hr::schedule every_schedule[] = {
    {hr::schedule::in_order, 0}, {hr::schedule::reversed, 0}, {hr::schedule::shuffled, 1}, {hr::schedule::shuffled, 2}};

std::string name_of(const hr::schedule& s) {
    switch (s.order) {
        case hr::schedule::in_order: return "in order";
        case hr::schedule::reversed: return "reversed";
        case hr::schedule::shuffled: return "shuffled from seed " + std::to_string(s.seed);
    }
    // Reached only for a value of `order` that is none of the three enumerators.
    return "?";
}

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
        {cudaErrorIllegalAddress, 700, "an illegal memory access was encountered"},
        {cudaErrorLaunchFailure, 719, "unspecified launch failure"},
    };
    for (const auto& c : cases) {
        // The number is checked apart from the name, because code that stores or prints a code as
        // an int depends on it.
        EXPECT_EQ(int(c.code), c.value);
        EXPECT_STREQ(cudaGetErrorString(c.code), c.text);
    }
    EXPECT_STREQ(cudaGetErrorString(cudaError_t(12345)), "unrecognized error code");
}

TEST_F(host_runtime, a_failed_call_leaves_its_error_pending_until_read) {
    void* p = nullptr;
    // With the single device a test starts with, 3 is no valid ordinal.
    EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaMalloc(&p, 16), cudaSuccess);  // success does not clear it
    // Peeking reads the pending error and leaves it. The first cudaGetLastError below returns it
    // and clears it, so the second finds none.
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
}

TEST_F(host_runtime, the_pending_error_belongs_to_the_calling_thread) {
    cudaSetDevice(-1);
    // Starts as an error that is not expected, so the cudaSuccess seen below must have been
    // written by the other thread. The join comes before the read and makes that write visible.
    cudaError_t seen_elsewhere = cudaErrorLaunchFailure;
    std::thread([&] { seen_elsewhere = cudaGetLastError(); }).join();
    EXPECT_EQ(seen_elsewhere, cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
}

TEST_F(host_runtime, allocations_are_tracked_and_aligned) {
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 10), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, 1000), cudaSuccess);
    // Even a 10-byte request starts on a 256-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 256, 0u);
    // Live allocations are compared with the count at the start of the test, as others may still
    // be held. The number of calls is compared with a plain 2, so it has to start from zero in
    // each test.
    EXPECT_EQ(hr::live_allocations(), live_at_start_ + 2);
    EXPECT_EQ(hr::malloc_count(), 2);
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaSuccess);
    EXPECT_EQ(hr::live_allocations(), live_at_start_);
}

TEST_F(host_runtime, zero_bytes_allocate_nothing_and_null_frees_succeed) {
    // A non-null value to begin with, so the null found afterwards can only come from the
    // zero-byte cudaMalloc.
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(cudaMalloc(&p, 0), cudaSuccess);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    EXPECT_EQ(cudaMalloc(static_cast<void**>(nullptr), 8), cudaErrorInvalidValue);
    cudaGetLastError();
}

TEST_F(host_runtime, frees_and_copies_outside_live_allocations_fail_and_copy_nothing) {
    char* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
    char host[128];
    // Two different bytes: a copy from `host` into `sentinel` that went ahead would leave 7 where
    // 1 is expected.
    std::memset(host, 7, sizeof host);
    char sentinel[128];
    std::memset(sentinel, 1, sizeof sentinel);

    struct {
        const char* what;
        void* dst;
        const void* src;
        std::size_t count;
        // The sizes go one byte past the 64 allocated, from different starts: 65 from the
        // beginning, 60 + 5, and 32 + 33. The other rows put host or null pointers where the
        // direction does not allow them.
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
        // Reads the error as well as checking it, so that the next row starts with none pending
        // and has to raise its own.
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << c.what;
    }
    for (char c : sentinel) ASSERT_EQ(c, 1);

    // A free takes the address cudaMalloc returned; one inside the allocation is refused and
    // leaves it live, which is why the free of `d` below still succeeds.
    EXPECT_EQ(cudaFree(d + 1), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(sentinel), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
    // From here on `d` is only an address handed to the runtime, which has to recognise it as no
    // longer live.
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
    // Copies elements 0 to 3 onto 4 to 7. The two ranges meet but do not overlap.
    EXPECT_EQ(cudaMemcpy(d + 4, d, 4 * sizeof(int), cudaMemcpyDeviceToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(out, d, sizeof out, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_THAT(out, testing::ElementsAre(1, 2, 3, 4, 1, 2, 3, 4));
    EXPECT_EQ(cudaMemcpy(out, d, 0, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(host_runtime, armed_faults_hit_the_nth_call_once) {
    void* p[3] = {};
    // Counts calls from here: the first succeeds, the second fails, and the fault is then used up,
    // so the third succeeds again.
    hr::fail_malloc(2);
    EXPECT_EQ(cudaMalloc(&p[0], 4), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&p[1], 4), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&p[2], 4), cudaSuccess);
    // Two of the three calls left an allocation; the failed one must not be counted. That is also
    // why p[1] is not freed at the end.
    EXPECT_EQ(hr::live_allocations(), live_at_start_ + 2);

    int v = 5;
    hr::fail_memcpy(1);
    EXPECT_EQ(cudaMemcpy(p[0], &v, sizeof v, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(p[0], &v, sizeof v, cudaMemcpyHostToDevice), cudaSuccess);

    hr::fail_malloc(1);
    // Arming with 0 takes back the fault armed on the line before, so the next cudaMalloc goes
    // through.
    hr::fail_malloc(0);  // disarmed
    void* q = nullptr;
    EXPECT_EQ(cudaMalloc(&q, 4), cudaSuccess);
    cudaFree(q);
    cudaFree(p[0]);
    cudaFree(p[2]);
    cudaGetLastError();
}

TEST_F(host_runtime, devices_are_selected_per_thread_and_checked) {
    int dev = -1;
    EXPECT_EQ(cudaGetDevice(&dev), cudaSuccess);
    EXPECT_EQ(dev, 0);
    EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    hr::set_device_count(3);
    EXPECT_EQ(cudaSetDevice(2), cudaSuccess);
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 4), cudaSuccess);
    // The allocation belongs to the device selected when it was made. An address inside it, here
    // its last byte, is traced to the same device, and a host address gives -1.
    EXPECT_EQ(hr::device_of(p), 2);
    EXPECT_EQ(hr::device_of(static_cast<char*>(p) + 3), 2);
    EXPECT_EQ(hr::device_of(&dev), -1);
    int other = -1;
    std::thread([&] { cudaGetDevice(&other); }).join();
    // A new host thread starts on device 0, although this one has selected device 2.
    EXPECT_EQ(other, 0);
    cudaFree(p);
    hr::reset();  // what is checked next: a reset brings back one device, selected
    EXPECT_EQ(cudaGetDevice(&dev), cudaSuccess);
    EXPECT_EQ(dev, 0);
    EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
    cudaGetLastError();
}

TEST_F(host_runtime, no_device_makes_every_call_fail) {
    // Zero devices is different from a bad ordinal: the calls below fail with cudaErrorNoDevice
    // before their other arguments matter.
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
    const unsigned g = blockIdx.x * blockDim.x + threadIdx.x;
    // Each thread writes its own slot, so the result does not depend on the order in which threads
    // run.
    out[g] = seen_thread{blockIdx.x, threadIdx.x, blockDim.x, gridDim.x};
}

TEST_F(host_runtime, a_launch_runs_every_thread_once_with_its_indices) {
    for (const hr::schedule& order : every_schedule) {
        scoped_schedule scope(order);
        // The shapes run from a single thread to 1024 threads in a block, the most a block may
        // have, and include sizes such as 257 x 33 that do not divide evenly among workers.
        for (auto shape : {hr::launch_shape{1, 1}, {3, 7}, {10, 512}, {1, 1024}, {257, 33}}) {
            SCOPED_TRACE(name_of(order) + ", " + std::to_string(shape.blocks) + "x" + std::to_string(shape.threads));
            const int total = shape.blocks * shape.threads;
            // The slots start as ~0u, a block and thread number outside each of these shapes, so a
            // thread that did not run leaves a visible gap.
            device_buffer<seen_thread> seen(std::vector<seen_thread>(total, seen_thread{~0u, ~0u, 0, 0}));
            vedariv::launch_kernel(record_kf, shape.blocks, shape.threads, seen.get());
            EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            const std::vector<seen_thread> got = seen.read();
            for (int g = 0; g < total; ++g) {
                // Undoes the numbering of record_kf. With 7 threads to a block, slot 16 must hold
                // block 2 and thread 2.
                ASSERT_EQ(got[g].block, unsigned(g / shape.threads)) << g;
                ASSERT_EQ(got[g].thread, unsigned(g % shape.threads)) << g;
                ASSERT_EQ(got[g].bdim, unsigned(shape.threads));
                ASSERT_EQ(got[g].gdim, unsigned(shape.blocks));
            }
            EXPECT_EQ(hr::last_launch().blocks, shape.blocks);
            EXPECT_EQ(hr::last_launch().threads, shape.threads);
            EXPECT_EQ(hr::last_launch().illegal_argument, -1);
        }
    }
    // 4 schedules times 5 shapes. The count changes with either list.
    EXPECT_EQ(hr::launch_count(), 20);
}

TEST_F(host_runtime, the_spin_time_is_set_clamped_and_restored) {
    const int start = hr::spin_microseconds();
    EXPECT_GE(start, 0);
    hr::set_spin_microseconds(0);
    EXPECT_EQ(hr::spin_microseconds(), 0);
    hr::set_spin_microseconds(350);
    EXPECT_EQ(hr::spin_microseconds(), 350);
    hr::set_spin_microseconds(50000000);
    // Values above one second are cut to 1000000, and a negative value brings back 2000.
    EXPECT_EQ(hr::spin_microseconds(), 1000000);
    hr::set_spin_microseconds(-1);
    EXPECT_EQ(hr::spin_microseconds(), 2000);
    // Puts back the value found at the start, which need not be the 2000 that a negative argument
    // selects.
    hr::set_spin_microseconds(start);
}

TEST_F(host_runtime, the_streaming_store_size_is_set_and_restored) {
    const long long start = hr::streaming_store_bytes();
    EXPECT_GT(start, 0);  // eight times a cache's size, or 256 MiB
    hr::set_streaming_store_bytes(0);
    EXPECT_EQ(hr::streaming_store_bytes(), 0);
    hr::set_streaming_store_bytes(1 << 20);
    EXPECT_EQ(hr::streaming_store_bytes(), 1 << 20);
    hr::set_streaming_store_bytes(-5);
    // A negative size selects the default, so this both tests that rule and restores the setting.
    // It expects `start` to have been the default.
    EXPECT_EQ(hr::streaming_store_bytes(), start);
}

// Whether workers sleep between launches, are caught spinning or wake late
// after a long idle spell, every thread runs once: a late worker must find
// the grid finished and touch nothing of it.
TEST_F(host_runtime, launches_run_every_thread_once_whether_workers_spin_or_sleep) {
    const int start = hr::spin_microseconds();
    for (int workers : {2, 8}) {
        hr::set_worker_count(workers);
        // With 0 the workers do not spin at all between launches, and with 20000 they spin for up
        // to 20 ms.
        for (int spin : {0, 1, 200, 20000}) {
            hr::set_spin_microseconds(spin);
            for (int rep = 0; rep < 30; ++rep) {
                // Alternates a single block, which one worker can run alone, with 257 blocks that
                // are worth sharing, so that workers are sometimes needed and sometimes not.
                const hr::launch_shape shape = rep % 3 == 0 ? hr::launch_shape{1, 65} : hr::launch_shape{257, 33};
                const int total = shape.blocks * shape.threads;
                device_buffer<seen_thread> out(std::vector<seen_thread>(total, seen_thread{~0u, ~0u, 0, 0}));
                vedariv::launch_kernel(record_kf, shape.blocks, shape.threads, out.get());
                ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
                const std::vector<seen_thread> seen = out.read();
                for (int g = 0; g < total; ++g) {
                    ASSERT_EQ(seen[g].block * unsigned(shape.threads) + seen[g].thread, unsigned(g))
                        << "workers " << workers << " spin " << spin << " rep " << rep;
                }
                // After each tenth launch the pool idles for 3 ms. That outlasts spins of 0, 1 and
                // 200 microseconds, so those workers have gone to sleep, but not one of 20 ms,
                // whose workers are still spinning.
                if (rep % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        }
    }
    hr::set_spin_microseconds(start);
    hr::set_worker_count(0);
}

// Atomic because the kernel's threads may run on several workers at once.
std::atomic<int> runs{0};
KORCU_KERNEL void count_kf() { runs.fetch_add(1); }

TEST_F(host_runtime, bad_shapes_and_failed_launches_do_not_run) {
    // Zero and negative counts are refused, and so is 1025, one thread more than a block may have.
    for (auto shape : {hr::launch_shape{0, 1}, {1, 0}, {-1, 32}, {1, 1025}, {4, -3}}) {
        runs = 0;
        vedariv::launch_kernel(count_kf, shape.blocks, shape.threads);
        EXPECT_EQ(runs.load(), 0);
        // A bad shape shows only in the pending error: nothing was started, so there is nothing
        // for the synchronisation to report.
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    }
    runs = 0;
    hr::fail_launch(1);
    vedariv::launch_kernel(count_kf, 2, 2);
    EXPECT_EQ(runs.load(), 0);
    // Unlike a bad shape, a failed launch is returned by the synchronisation and left pending as
    // well. It is returned once, and the next synchronisation succeeds.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    vedariv::launch_kernel(count_kf, 2, 2);
    // The runtime goes on working after the failure: 2 blocks of 2 threads all run.
    EXPECT_EQ(runs.load(), 4);
}

// Thread 0 waits until some other logical thread has run on another host
// thread: that only ends early when the grid is shared between threads.
std::atomic<bool> other_thread_ran{false};
// A plain variable guarded by `first_thread_known`: thread 0 writes it before setting that flag,
// and the other threads read it only after they have seen the flag set.
std::thread::id first_thread_id;
std::atomic<bool> first_thread_known{false};

KORCU_KERNEL void wait_for_company_kf(int* waited_ms) {
    if (blockIdx.x == 0 && threadIdx.x == 0) {
        // The order of these two stores matters. Setting the flag first would let another thread
        // compare itself with an id not yet written.
        first_thread_id = std::this_thread::get_id();
        first_thread_known = true;
        int ms = 0;
        // Gives up after 20000 sleeps of a millisecond, so that a grid run by a single host thread
        // ends in a failed expectation and not in a hang.
        while (!other_thread_ran && ms < 20000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++ms;
        }
        *waited_ms = ms;
        return;
    }
    while (!first_thread_known) std::this_thread::yield();
    // The remaining threads of block 0 run on the same host thread as thread 0, so they leave the
    // flag alone. It is set by a block that another worker has taken.
    if (std::this_thread::get_id() != first_thread_id) other_thread_ran = true;
}

TEST_F(host_runtime, a_grid_s_blocks_are_spread_over_the_workers) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one hardware thread";
    EXPECT_LE(hr::worker_count(), vedariv::korcu_defcputhreads);
    // The kernel waits on other threads, so it needs thread 0 to start first.
    // A block runs on one worker (its threads may meet at barriers), so the
    // company comes from the other blocks.
    scoped_schedule in_order({hr::schedule::in_order, 0});
    device_buffer<int> waited_ms(std::vector<int>{-1});
    // 8 blocks give the other workers something to take while thread 0 holds up the first one.
    vedariv::launch_kernel(wait_for_company_kf, 8, 128, waited_ms.get());
    EXPECT_TRUE(other_thread_ran.load());
    EXPECT_LT(waited_ms.read()[0], 20000);
}

// For each logical thread: the one CPU its host thread is bound to (-1 when
// it may run on several), and whether that host thread launched the grid.
struct binding_seen {
    int cpu;
    bool launcher;
};
KORCU_KERNEL void record_binding_kf(int* waited_ms, binding_seen* out) {
    // Waiting first does two things: it makes sure that a second host thread takes part, and that
    // `first_thread_id` is set before it is compared at the end of this kernel.
    wait_for_company_kf(waited_ms);
    int cpu = -1;
    cpu_set_t set;
    // A pid of 0 asks for the calling thread's own mask. A mask with exactly one CPU counts as
    // bound, and the loop then looks for which CPU that is.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set)) cpu = c;
        }
    }
    out[blockIdx.x * blockDim.x + threadIdx.x] = binding_seen{cpu, std::this_thread::get_id() == first_thread_id};
}

// Done in a destructor because a failed ASSERT returns from the test at once, and a call on its
// last line would then be skipped.
struct binding_off_at_exit {
    ~binding_off_at_exit() { hr::set_worker_binding(false); }
};

TEST_F(host_runtime, bound_workers_run_on_one_allowed_cpu_each_and_leave_the_launcher_alone) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one allowed CPU";
    // Switched on before the pool size is set. At the end the order is reversed, as objects are
    // destroyed last to first: the schedule, the buffers and then the binding go before `workers`
    // restores the default pool.
    hr::set_worker_binding(true);
    EXPECT_TRUE(hr::worker_binding());
    scoped_workers workers(2);
    const binding_off_at_exit off;  // before the default pool is made again
    scoped_schedule in_order({hr::schedule::in_order, 0});
    // Both flags may still be true from another test that used the same kernel code. Thread 0
    // would then not wait for company, and other threads could compare themselves with an old id.
    other_thread_ran = false;
    first_thread_known = false;
    device_buffer<int> waited_ms(std::vector<int>{-1});
    device_buffer<binding_seen> seen(8 * 128);
    vedariv::launch_kernel(record_binding_kf, 8, 128, waited_ms.get(), seen.get());
    // Ensures that the loop below has results from a host thread other than the one that ran
    // thread 0, so that the checks on bound workers are made at all.
    ASSERT_TRUE(other_thread_ran.load());
    for (const binding_seen& b : seen.read()) {
        if (b.launcher) {
            // The launching thread may run on several CPUs, at least two as checked above, so the
            // kernel must have recorded -1 for it. Binding it would change the affinity of the
            // program's own thread.
            EXPECT_EQ(b.cpu, -1) << "the launching thread keeps its affinity";
            continue;
        }
        ASSERT_GE(b.cpu, 0) << "a worker that may run on several CPUs";
        EXPECT_TRUE(CPU_ISSET(b.cpu, &allowed)) << b.cpu;
    }
}

TEST_F(host_runtime, concurrent_launches_from_several_host_threads_all_run) {
    constexpr int host_threads = 4;
    std::vector<std::unique_ptr<device_buffer<seen_thread>>> out;
    // Each host thread gets a buffer of its own, held by pointer so that the growing vector does
    // not have to move the buffers themselves.
    for (int h = 0; h < host_threads; ++h) out.push_back(std::make_unique<device_buffer<seen_thread>>(64 * 64));
    std::vector<std::thread> pool;
    for (int h = 0; h < host_threads; ++h) {
        // `h` is captured by value because the loop goes on changing it. The rest may go by
        // reference, since the threads are joined before `out` leaves scope.
        pool.emplace_back([&, h] {
            for (int rep = 0; rep < 20; ++rep) vedariv::launch_kernel(record_kf, 64, 64, out[h]->get());
        });
    }
    for (auto& t : pool) t.join();
    for (const auto& o : out) {
        const std::vector<seen_thread> got = o->read();
        for (int g = 0; g < 64 * 64; ++g) ASSERT_EQ(got[g].block * 64 + got[g].thread, unsigned(g));
    }
}


// ---- Pointer arguments -----------------------------------------------------

KORCU_KERNEL void copy_kf(const float* in, int n, float* out) {
    // The number of elements is separate from the number of threads, so a count of 0 makes the
    // kernel touch no memory at all, which the rows with null and end pointers below need.
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) out[i] = in[i];
}

TEST_F(host_runtime, a_pointer_argument_outside_device_memory_stops_the_launch_with_an_illegal_address) {
    constexpr int n = 16;
    device_buffer<float> in(std::vector<float>(n, 1.0f));
    device_buffer<float> out(std::vector<float>(n, -1.0f));
    float host[n] = {};
    float* freed = nullptr;
    ASSERT_EQ(cudaMalloc(&freed, n * sizeof(float)), cudaSuccess);
    // Leaves `freed` as an address that was device memory and is not any more.
    ASSERT_EQ(cudaFree(freed), cudaSuccess);
    std::vector<float> heap(n);

    struct {
        const char* what;
        const float* in;
        float* out;
        // Counts the kernel's arguments from 0, with the plain ones included: `in` is 0, `n` is 1
        // and `out` is 2.
        int position;
    } const bad[] = {
        {"host stack array as input", host, out.get(), 0},
        {"host heap as output", in.get(), heap.data(), 2},
        {"freed allocation", freed, out.get(), 0},
        {"one element past the end", in.get() + n + 1, out.get(), 0},
        {"both bad: the first is named", host, heap.data(), 0},
    };
    // Each row has to show the error three times over: in the record of the launch, from the
    // synchronisation and as the pending error. The second synchronisation then succeeds, so the
    // next row starts fresh.
    for (const auto& c : bad) {
        vedariv::launch_kernel(copy_kf, 1, n, c.in, n, c.out);
        EXPECT_EQ(hr::last_launch().illegal_argument, c.position) << c.what;
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress) << c.what;
        EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress) << c.what;
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.what;
        // The input is all ones and the output starts at -1, so an untouched output means that the
        // kernel did not start.
        for (float v : out.read()) ASSERT_EQ(v, -1.0f) << c.what << ": the kernel ran";
    }
    // A buffer launched on, then freed, here or by another thread.
    for (bool elsewhere : {false, true}) {
        float* gone = nullptr;
        ASSERT_EQ(cudaMalloc(&gone, n * sizeof(float)), cudaSuccess);
        // This launch passes the check and makes the address known as good. After the free the
        // same address must be refused, so an earlier answer must not outlive the allocation, even
        // when another thread frees it.
        vedariv::launch_kernel(copy_kf, 1, n, static_cast<const float*>(in.get()), n, gone);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        if (elsewhere) {
            std::thread([&] { EXPECT_EQ(cudaFree(gone), cudaSuccess); }).join();
        } else {
            EXPECT_EQ(cudaFree(gone), cudaSuccess);
        }
        vedariv::launch_kernel(copy_kf, 1, n, static_cast<const float*>(in.get()), n, gone);
        EXPECT_EQ(hr::last_launch().illegal_argument, 2) << "freed " << (elsewhere ? "elsewhere" : "here");
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
        cudaGetLastError();
    }
    // The host form's launch checks too.
    vedariv::launch_kernel<vedariv::dbuff_setall_kf<float>>(1, 4, heap.data(), n, 2.0f);
    // The host memory is the first argument of this kernel.
    EXPECT_EQ(hr::last_launch().illegal_argument, 0);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    // Reading the pending error above does not use up the one kept for the synchronisation, which
    // still returns it.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    // The vector began as zeros, and the kernel would have stored 2.
    for (float v : heap) ASSERT_EQ(v, 0.0f);
}

// Reads the pointer a device record holds.
struct record {
    const float* data;
    int n;
};
KORCU_KERNEL void record_sum_kf(const record* r, float* out) {
    float s = 0;
    // Follows a pointer that was not an argument of the launch. With host memory behind it this
    // works because the kernel runs in the host's own address space.
    for (int i = 0; i < r->n; ++i) s += r->data[i];
    *out = s;
}

TEST_F(host_runtime, null_pointers_and_pointers_into_or_to_the_end_of_an_allocation_pass) {
    constexpr int n = 16;
    device_buffer<float> in(std::vector<float>(n, 1.0f));
    device_buffer<float> out(std::vector<float>(n, -1.0f));
    struct {
        const char* what;
        const float* in;
        int count;
        float* out;
    } const good[] = {
        {"whole buffers", in.get(), n, out.get()},
        {"inside", in.get() + 5, 3, out.get() + 7},
        {"at the end, no element", in.get() + n, 0, out.get() + n},
        {"null, no element", nullptr, 0, nullptr},
    };
    for (const auto& c : good) {
        vedariv::launch_kernel(copy_kf, 1, n, c.in, c.count, c.out);
        EXPECT_EQ(hr::last_launch().illegal_argument, -1) << c.what;
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.what;
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.what;
    }
    // The first row has already set all 16 elements to 1. The second copies 3 ones onto elements 7
    // to 9, and the last two copy nothing.
    EXPECT_THAT(out.read(), testing::Each(1.0f));

    // A record in device memory passes, whatever the pointers it holds.
    const float host[3] = {1, 2, 4};
    device_buffer<record> rec(std::vector<record>{{host, 3}});
    vedariv::launch_kernel(record_sum_kf, 1, 1, static_cast<const record*>(rec.get()), out.get());
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // The sum of the host array, 1 + 2 + 4.
    EXPECT_EQ(out.read()[0], 7.0f);
}

// Takes a host pointer only as a tag it never dereferences.
std::atomic<int> tagged_runs{0};
KORCU_KERNEL void tag_kf(const char* tag) {
    if (tag != nullptr) tagged_runs.fetch_add(1);
}

TEST_F(host_runtime, a_kernel_can_be_exempted_from_the_pointer_check) {
    static const char tag[] = "host text";
    // Zeroed here because the expectations below are on the total, and the test may run more than
    // once in a process.
    tagged_runs = 0;
    vedariv::launch_kernel(tag_kf, 1, 2, tag);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    // The exemption goes by kernel and not by launch, and lasts until it is taken back at the end
    // of the test.
    hr::set_pointer_check(tag_kf, false);
    vedariv::launch_kernel(tag_kf, 1, 2, tag);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // Both threads of the second launch. The first launch was refused and added nothing.
    EXPECT_EQ(tagged_runs.load(), 2);
    // Only that kernel: others are still checked.
    float host[4] = {};
    vedariv::launch_kernel(copy_kf, 1, 4, host, 4, host);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    // With the check on again the same launch is refused and the count stays at 2. It also leaves
    // the kernel as it was found.
    hr::set_pointer_check(tag_kf, true);
    vedariv::launch_kernel(tag_kf, 1, 2, tag);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    EXPECT_EQ(tagged_runs.load(), 2);
    cudaGetLastError();
}

TEST_F(host_runtime, a_library_driver_given_host_memory_reports_the_illegal_address) {
    std::vector<float> host(1000, 1.0f);
    float sum = -1;
    // The driver has no error code to return, so it prints the reason and gives 0. Starting `sum`
    // at -1 shows that this 0 came from the call.
    const std::string printed = captured_stdout([&] { sum = vedariv::dbuff_sum(host.data(), 1000); });
    EXPECT_EQ(printed, "korcu::dbuff_sum error: an illegal memory access was encountered\n");
    EXPECT_EQ(sum, 0.0f);
    device_buffer<float> dev(host);
    // The same values in device memory give their sum and print nothing.
    EXPECT_EQ(captured_stdout([&] { sum = vedariv::dbuff_sum(dev.get(), 1000); }), "");
    EXPECT_EQ(sum, 1000.0f);
}

// ---- Schedules -------------------------------------------------------------

// Each thread takes the next number of a counter when it starts.
std::atomic<unsigned> next_start{0};
KORCU_KERNEL void start_order_kf(unsigned* started) {
    // Slot g receives the rank at which thread g started, so the array maps threads to ranks and
    // not ranks to threads.
    started[blockIdx.x * blockDim.x + threadIdx.x] = next_start.fetch_add(1);
}

std::vector<unsigned> start_order(const hr::schedule& s, int blocks, int threads) {
    scoped_schedule scope(s);
    // The product is formed in std::size_t, as one factor is converted before the multiplication.
    device_buffer<unsigned> started(std::size_t(blocks) * threads);
    // Each launch must number its threads from 0, or ranks of two launches could not be compared.
    next_start = 0;
    vedariv::launch_kernel(start_order_kf, blocks, threads, started.get());
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return started.read();
}

TEST_F(host_runtime, schedules_start_blocks_and_their_threads_in_the_order_asked) {
    scoped_workers one(1);  // the schedule's order exactly
    constexpr int blocks = 5, threads = 37, total = blocks * threads;
    std::vector<unsigned> in_order(total), reversed(total);
    // Thread g has rank g in order and 184 - g reversed, for 5 * 37 = 185 threads. Reversed thus
    // turns round both the blocks and the threads within them: the last thread of block 4 starts
    // first.
    for (unsigned g = 0; g < total; ++g) {
        in_order[g] = g;
        reversed[g] = total - 1 - g;
    }
    EXPECT_EQ(start_order({hr::schedule::in_order, 0}, blocks, threads), in_order);
    EXPECT_EQ(start_order({hr::schedule::reversed, 0}, blocks, threads), reversed);

    const std::vector<unsigned> a = start_order({hr::schedule::shuffled, 11}, blocks, threads);
    EXPECT_EQ(start_order({hr::schedule::shuffled, 11}, blocks, threads), a) << "one seed, one order";
    EXPECT_NE(start_order({hr::schedule::shuffled, 12}, blocks, threads), a);
    // A permutation in which each block's threads start one after another,
    // neither in order nor reversed, for the blocks and within a block.
    std::vector<unsigned> sorted = a;
    std::sort(sorted.begin(), sorted.end());
    // Sorted, the ranks are 0 to 184 without gap or repeat, so each thread started once.
    EXPECT_EQ(sorted, in_order);
    std::set<unsigned> block_starts;
    for (int b = 0; b < blocks; ++b) {
        const auto first = a.begin() + b * threads;
        // A block's 37 ranks are distinct. If the highest is the lowest plus 36 they form an
        // unbroken run, and no thread of another block started in between.
        const unsigned lo = *std::min_element(first, first + threads);
        EXPECT_EQ(*std::max_element(first, first + threads), lo + threads - 1) << "block " << b;
        EXPECT_EQ(lo % threads, 0u);
        // Such a run begins at a multiple of 37, and dividing gives the block's own place: a
        // lowest rank of 74 means the block came third.
        block_starts.insert(lo / threads);
    }
    EXPECT_EQ(block_starts.size(), std::size_t(blocks));
    // Looks at the ranks of block 0 only. Whether a shuffle happens to be sorted depends on the
    // seed, so another seed or size needs this checked again.
    EXPECT_FALSE(std::is_sorted(a.begin(), a.begin() + threads));
    EXPECT_FALSE(std::is_sorted(a.rbegin(), a.rbegin() + threads));
}

// A thread that writes its own element only.
KORCU_KERNEL void scale_kf(const float* in, int n, float factor, float* out) {
    // Each thread takes every (blocks * threads)-th element. With 7 * 129 = 903 threads, element i
    // belongs to thread i % 903 alone. For n = 100003 the first 673 threads handle 111 elements
    // each and the rest 110.
    for (int i = int(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += int(gridDim.x * blockDim.x)) {
        out[i] = in[i] * factor;
    }
}

TEST_F(host_runtime, kernels_whose_threads_write_their_own_elements_leave_the_same_memory_under_every_schedule) {
    constexpr int n = 100003;
    std::vector<float> data(n);
    // Multiples of 0.25 between -100 and 144, which a float holds exactly.
    for (int i = 0; i < n; ++i) data[i] = float(i % 977) * 0.25f - 100.0f;
    device_buffer<float> in(data);

    struct outcome {
        std::vector<float> scaled, filled, uniform, normal, wide;
        float sum, min, max;
    };
    // Runs one sequence of launches and library drivers under the schedule and keeps the output
    // after each step. The input is shared by all runs, and everything written is made anew in
    // each.
    auto run = [&](const hr::schedule& s) {
        scoped_schedule scope(s);
        outcome o;
        device_buffer<float> out(n);
        vedariv::launch_kernel(scale_kf, 7, 129, static_cast<const float*>(in.get()), n, 3.0f, out.get());
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        o.scaled = out.read();
        // Leaves out the last five elements, which keep their scaled values, so the comparison
        // covers both filled and untouched memory.
        vedariv::dbuff_setall(out.get(), n - 5, 2.5f, 13, 64);
        o.filled = out.read();
        // The seeds are passed by address, and the same one goes on to the normal generator. They
        // are declared in here so that each run starts from 7.
        int seed32 = 7;
        vedariv::dbuff_rand_dpr32(out.get(), n, &seed32, 9, 100);
        o.uniform = out.read();
        vedariv::dbuff_rand_dpr32n(out.get(), n, &seed32, 9, 100);
        o.normal = out.read();
        long seed64 = 7;
        vedariv::dbuff_rand_dpr64(out.get(), n, &seed64, 9, 100);
        o.wide = out.read();
        o.sum = vedariv::dbuff_sum(in.get(), n);
        vedariv::dbuff_minmax(in.get(), n, &o.min, &o.max);
        return o;
    };
    // Compares bytes and not values, so that a difference between 0 and -0 counts and equal NaNs
    // do not.
    auto same_bits = [](const std::vector<float>& a, const std::vector<float>& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
    };
    const outcome want = run(every_schedule[0]);
    // Runs the reference schedule once more as well, so a result that changes between two runs in
    // order would also be caught.
    for (const hr::schedule& s : every_schedule) {
        const outcome got = run(s);
        SCOPED_TRACE(name_of(s));
        EXPECT_TRUE(same_bits(got.scaled, want.scaled));
        EXPECT_TRUE(same_bits(got.filled, want.filled));
        EXPECT_TRUE(same_bits(got.uniform, want.uniform));
        EXPECT_TRUE(same_bits(got.normal, want.normal));
        EXPECT_TRUE(same_bits(got.wide, want.wide));
        EXPECT_TRUE(same_bits({got.sum, got.min, got.max}, {want.sum, want.min, want.max}));
    }
}

// Planted races: every thread writes one element; every thread reads the
// element its neighbour overwrites.
KORCU_KERNEL void last_writer_wins_kf(unsigned* out) { *out = blockIdx.x * blockDim.x + threadIdx.x; }
KORCU_KERNEL void shift_in_place_kf(float* a, int n) {
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    // Reads the element that the next thread writes. In order, each thread sees the old neighbour
    // and the array moves down by one. Reversed, the neighbour has already been overwritten, and
    // the last value, 199, spreads to the whole array.
    if (i + 1 < n) a[i] = a[i + 1];
}

TEST_F(host_runtime, kernels_whose_threads_race_leave_memory_that_changes_with_the_schedule) {
    // Racy on purpose: not the race check's business, in a run that has it on.
    hr::set_race_check(false);
    scoped_workers one(1);  // only the schedule decides the outcome
    constexpr int blocks = 4, threads = 50, n = blocks * threads;
    std::vector<float> ramp(n);
    for (int i = 0; i < n; ++i) ramp[i] = float(i);
    // Sets keep equal outcomes once, so their sizes count the different results.
    std::set<unsigned> winners;
    std::set<std::vector<float>> shifted;
    for (const hr::schedule& s : every_schedule) {
        scoped_schedule scope(s);
        device_buffer<unsigned> winner(1);
        vedariv::launch_kernel(last_writer_wins_kf, blocks, threads, winner.get());
        device_buffer<float> a(ramp);
        vedariv::launch_kernel(shift_in_place_kf, blocks, threads, a.get(), n);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        winners.insert(winner.read()[0]);
        shifted.insert(a.read());
    }
    // In order the last of the 200 threads to write is 199, reversed it is 0. The two shuffles
    // must end on two further threads, which depends on the seeds in `every_schedule`: a new seed
    // could by chance end on a thread already counted.
    EXPECT_EQ(winners.size(), std::size(every_schedule));
    EXPECT_EQ(shifted.size(), std::size(every_schedule));
}

// A kernel with a host form that leaves its own mark.
KORCU_KERNEL void marked_kf(int* out) { out[blockIdx.x * blockDim.x + threadIdx.x] = 1; }

}  // namespace

// Stands outside the unnamed namespace because a template is specialised in a namespace that
// encloses it. It has to come before the first launch that uses the kernel as a template argument.
template <>
struct vedariv::host_lanes<marked_kf> {
    static constexpr bool defined = true;
    // Runs the threads from `first` up to but not including `last` in one call. It stores 2 where
    // the kernel stores 1, so the output tells which of the two forms ran.
    static void run(unsigned, unsigned threads, unsigned block, unsigned first, unsigned last, int* out) {
        for (unsigned t = first; t < last; ++t) out[block * threads + t] = 2;
    }
};

namespace {

TEST_F(host_runtime, schedules_other_than_in_order_run_the_per_thread_kernel_instead_of_its_host_form) {
    for (const hr::schedule& s : every_schedule) {
        scoped_schedule scope(s);
        device_buffer<int> out(6 * 70);
        // The kernel is named as a template argument here, which is what lets the launch find its
        // host form at compile time.
        vedariv::launch_kernel<marked_kf>(6, 70, out.get());
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_THAT(out.read(), testing::Each(s.order == hr::schedule::in_order ? 2 : 1)) << name_of(s);
    }
}

// A host form that says how many bytes its launch touches (the second
// argument) and notes every segment it runs: which host thread, which
// threads of the grid.
KORCU_KERNEL void sized_kf(int* out, long long) { out[blockIdx.x * blockDim.x + threadIdx.x] += 1; }

// Gets one entry for each call of the host form. Workers may append at the same time, hence the
// mutex.
struct segment_log {
    std::mutex mu;
    std::vector<std::thread::id> runners;
} sized_segments;

}  // namespace

template <>
struct vedariv::host_lanes<sized_kf> {
    static constexpr bool defined = true;
    // Allows a call to go on past the end of a block: `last` may exceed `threads`, and block *
    // threads + t still gives the right slot because the output is numbered across blocks.
    static constexpr bool spans_blocks = true;
    static long long bytes(int*, long long b) { return b; }
    static void run(unsigned, unsigned threads, unsigned block, unsigned first, unsigned last, int* out, long long) {
        // Adds instead of storing, so that a thread run twice leaves a 2 and does not pass
        // unnoticed.
        for (unsigned t = first; t < last; ++t) out[block * threads + t] += 1;
        std::lock_guard<std::mutex> lock(sized_segments.mu);
        sized_segments.runners.push_back(std::this_thread::get_id());
    }
};

namespace {

TEST_F(host_runtime, a_host_form_of_little_work_runs_on_the_calling_thread_in_one_segment) {
    scoped_schedule in_order({hr::schedule::in_order, 0});  // the others bypass host forms
    scoped_workers three(3);
    struct row {
        long long bytes;
        bool alone;  // on the launching thread, in one call
    };
    // The grid is wide enough to be shared, whatever the bytes: only they
    // keep the workers out. Less than a byte counts as a byte.
    for (const row r : {row{-5, true}, row{1, true}, row{4000, true}, row{100 << 10, true}, row{1LL << 30, false}}) {
        SCOPED_TRACE(r.bytes);
        // Done between launches, when no worker is adding entries, so it does not take the mutex.
        sized_segments.runners.clear();
        // The zeros are needed because the kernel adds to its output.
        device_buffer<int> out(std::vector<int>(256 * 512, 0));
        vedariv::launch_kernel<sized_kf>(256, 512, out.get(), r.bytes);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_THAT(out.read(), testing::Each(1)) << "every thread once";
        if (r.alone) {
            // A single entry with this thread's id shows both that the caller did the work and
            // that it did so in one call for all 256 blocks.
            EXPECT_THAT(sized_segments.runners, testing::ElementsAre(std::this_thread::get_id()));
        } else {
            EXPECT_GT(sized_segments.runners.size(), 1u) << "a large grid comes in pieces";
        }
    }
}

// ---- Allocation fill -------------------------------------------------------

template <typename T>
T bits_as(std::uint64_t bits) {
    T v;
    // Copies the first sizeof v bytes. For a float these are the low half of the 64-bit value on a
    // little-endian machine, which is where the caller puts the pattern.
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

TEST_F(host_runtime, new_allocations_are_filled_with_a_nan_pattern_when_asked) {
    hr::set_allocation_fill(true);
    // One 32-bit word serves both types: its leading bits make a NaN as a float, and the word
    // repeated makes a NaN as a double.
    const float fnan = bits_as<float>(0x7ff8deadu);
    const double dnan = bits_as<double>(0x7ff8dead7ff8deadull);
    ASSERT_TRUE(std::isnan(fnan));
    ASSERT_TRUE(std::isnan(dnan));
    // From a single element to 3 * 2^20, so both small and very large blocks are covered to their
    // last element.
    for (std::size_t n : {std::size_t(1), std::size_t(1000), std::size_t(3) << 20}) {
        device_buffer<float> f(n);
        device_buffer<double> d(n);
        // Compared as bytes, since a NaN is not equal to itself.
        for (float v : f.read()) ASSERT_EQ(std::memcmp(&v, &fnan, sizeof v), 0) << n;
        for (double v : d.read()) ASSERT_EQ(std::memcmp(&v, &dnan, sizeof v), 0) << n;
    }
    device_buffer<unsigned char> odd(7);
    // The word's bytes from the lowest up, repeated and cut off after 7: a size that is no
    // multiple of 4 is still filled to its end.
    EXPECT_THAT(odd.read(), testing::ElementsAre(0xad, 0xde, 0xf8, 0x7f, 0xad, 0xde, 0xf8));
    // Memory freed and taken again at once (the freeing thread may keep a
    // small block for its next allocation of that size) is filled again,
    // not left as its last user wrote it.
    { device_buffer<float> used(std::vector<float>(100, 1.5f)); }
    device_buffer<float> again(100);
    for (float v : again.read()) ASSERT_EQ(std::memcmp(&v, &fnan, sizeof v), 0);
}

TEST_F(host_runtime, a_kernel_reading_memory_nobody_wrote_finds_the_pattern) {
    hr::set_allocation_fill(true);
    constexpr int n = 500;
    // Planted: the last element is never uploaded.
    device_buffer<float> partly(n);
    // 499 ones for 500 elements, so the last one keeps the fill.
    const std::vector<float> ones(n - 1, 1.0f);
    ASSERT_EQ(cudaMemcpy(partly.get(), ones.data(), ones.size() * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    const float bad = vedariv::dbuff_sum(partly.get(), n);
    std::uint32_t bits;
    std::memcpy(&bits, &bad, sizeof bits);
    // Adding numbers to a NaN gives a NaN with the same payload, so the pattern comes through the
    // sum unchanged and points to unwritten memory as the cause.
    EXPECT_EQ(bits, 0x7ff8deadu) << "the sum carries the pattern's payload";
    device_buffer<float> full(std::vector<float>(n, 1.0f));
    // With all 500 elements written the sum is an ordinary 500, even with the fill switched on.
    EXPECT_EQ(vedariv::dbuff_sum(full.get(), n), float(n));
}

// ---- Out-of-bounds accesses under AddressSanitizer -------------------------

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature, GCC through the macro tested first. The test
// of the feature is nested because a preprocessor without __has_feature could not parse it on the
// same line as `defined`.
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

KORCU_KERNEL void double_kf(const float* in, float* out, int n) {
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) out[i] = 2.0f * in[i];
}
// Planted: <= for <, so one thread reads and writes one element past the end.
KORCU_KERNEL void double_one_too_many_kf(const float* in, float* out, int n) {
    // `planted_line` below is found by subtracting 2 from its own line number, so the statement
    // with the access, the closing brace and that constant must stay on three consecutive lines.
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    if (i <= n) out[i] = 2.0f * in[i];
}
constexpr int planted_line = __LINE__ - 2;

// Takes either of the two kernels, so that the correct and the planted one run with the same
// buffers and grid.
void run_doubling(void (*kernel)(const float*, float*, int), int n) {
    device_buffer<float> in(std::vector<float>(std::size_t(n), 1.5f));
    // Braces are needed: with parentheses this line would declare a function named `out` that
    // takes a parameter `n`.
    device_buffer<float> out{std::size_t(n)};
    // n / 256 + 1 blocks give more than n threads for each n, also when 256 divides it. The
    // planted kernel needs this, as it is thread n that steps past the end: n = 10 gives 256
    // threads, and 2^20 + 1 gives 4097 blocks.
    vedariv::launch_kernel(kernel, n / 256 + 1, 256, static_cast<const float*>(in.get()), out.get(), n);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST_F(host_runtime, a_kernel_that_runs_one_element_past_its_buffer_is_reported_at_its_line) {
    if (!address_sanitizer) GTEST_SKIP() << "needs AddressSanitizer (the host-sanitize preset)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Asks for the kind of error, the kernel's name and the exact line, so a report from some
    // other place does not pass.
    const std::string report = "heap-buffer-overflow.*double_one_too_many_kf.*test_host_runtime\\.cpp:" +
                               std::to_string(planted_line);
    // Sizes rounded up for alignment (10, 100 floats) and for huge pages
    // (one float past 4 MiB), and one that fills its rounding exactly.
    for (int n : {10, 100, 64, (1 << 20) + 1}) {
        // The correct kernel runs first in this process at the same size. If it were reported, the
        // size or the grid would be at fault and not the planted access.
        run_doubling(double_kf, n);
        EXPECT_DEATH(run_doubling(double_one_too_many_kf, n), report) << n << " floats";
    }
}

// Thread 0 reads or writes byte `at` of the block's dynamic shared memory.
KORCU_KERNEL void touch_shared_byte_kf(unsigned at, int write, unsigned char* out) {
    KORCU_DYNAMIC_SHARED(unsigned char, bytes);
    // Thread 0 of each block makes the access, and the rest return at once.
    if (threadIdx.x != 0) return;
    if (write) {
        bytes[at] = 1;  // the planted write
    } else {
        *out = bytes[at];  // the planted read
    }
}

void touch_shared_byte(std::size_t shared_bytes, unsigned at, int write) {
    device_buffer<unsigned char> out(1);
    // Two blocks of 32 threads, with the size in bytes of each block's dynamic shared memory as
    // third member.
    vedariv::launch_config cfg{dim3(2), dim3(32), shared_bytes};
    vedariv::launch_kernel(touch_shared_byte_kf, cfg, at, write, out.get());
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST_F(host_runtime, a_kernel_that_runs_past_its_dynamic_shared_memory_is_reported) {
    if (!address_sanitizer) GTEST_SKIP() << "needs AddressSanitizer (the host-sanitize preset)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The worker's buffer is rounded up to 64 bytes and kept at the largest
    // size asked for: a launch after a larger one, and sizes that do not
    // fill their rounding, leave bytes past the request in it (poisoned);
    // a buffer that ends at the request ends in the heap's redzone. Which
    // worker runs a block, and so which buffer it gets, is the pool's.
    const struct {
        // `earlier` is the size of a launch made beforehand to enlarge a worker's buffer, or 0 for
        // none. `bytes` is the request under test: 64 fills its rounding, 100 and 1 do not, and
        // 4095 leaves a single byte over.
        std::size_t earlier, bytes;
    } cases[] = {{0, 100}, {0, 1}, {0, 64}, {4096, 100}, {4096, 4095}};
    for (const auto& c : cases) {
        if (c.earlier != 0) touch_shared_byte(c.earlier, unsigned(c.earlier - 1), 1);
        touch_shared_byte(c.bytes, unsigned(c.bytes - 1), 1);  // its last byte is the kernel's
        // The last byte may be both written and read, so the boundary lies exactly after it.
        touch_shared_byte(c.bytes, unsigned(c.bytes - 1), 0);
        for (int write : {0, 1}) {
            // Index `bytes` is the first one past the request. Two kinds of report are accepted,
            // as the byte may lie in the poisoned rest of a larger buffer or beyond the end of the
            // heap block. The threadsafe style runs the test from its start in the child, so the
            // earlier launch is repeated there.
            EXPECT_DEATH(touch_shared_byte(c.bytes, unsigned(c.bytes), write),
                         "(use-after-poison|heap-buffer-overflow).*touch_shared_byte_kf.*test_host_runtime\\.cpp")
                << c.bytes << " bytes after " << c.earlier << (write ? ", written" : ", read");
        }
    }
}

}  // namespace
