// The host backend's checks of a program's run as a whole: the hang
// watchdog, the checks switched on from a list (RUVOVERA3_CHECKS), and the
// deferred streams.
#include "ruvovera3.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "host_runtime/state/reports.hpp"  // the runtime's count of its reports

namespace {

namespace hr = vedariv::host_runtime;

// ---- The hang watchdog -----------------------------------------------------

// Block 0 waits for the flag block 1 sets: with one worker block 1 never
// starts while block 0 spins, where a GPU that runs block 0 first hangs too.
KORCU_KERNEL void wait_for_other_block_kf(volatile int* flag) {
    // The four threads of block 1 store the same value, so whichever starts first would release
    // block 0. With one worker none of them gets the chance.
    if (blockIdx.x == 1) {
        *flag = 1;
        return;
    }
    // The flag is volatile, so each pass reads memory again. A plain int could be read once and
    // the loop then spin even after block 1 had written it.
    while (*flag == 0) {
    }
}

// Thread 1 spins at the start while thread 0 waits at a barrier for it.
KORCU_KERNEL void spin_before_barrier_kf(volatile int* flag) {
    // No thread of this kernel writes the flag, so thread 1 cannot leave the loop while the flag
    // is zero and the barrier below cannot complete. The hang lies within one block, whatever the
    // number of workers.
    if (threadIdx.x == 1) {
        while (*flag == 0) {
        }
    }
    __syncthreads();
}

// Each thread sleeps `ms` and returns: slow, but every thread ends.
KORCU_KERNEL void slow_threads_kf(int ms, int* done) {
    // This sleeps the host thread that runs the kernel thread. On one worker the sleeps therefore
    // follow one another, and a launch takes about threads times `ms`.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // Counts the threads that got to their end. The add is atomic because blocks on different
    // workers may reach it together.
    atomicAdd(done, 1);
}

// The same, with a barrier after each of `rounds` sleeps of thread 0 alone:
// the others wait there, and each completed barrier is progress.
KORCU_KERNEL void slow_barriers_kf(int ms, int rounds, int* done) {
    // The whole loop lasts about `rounds` times `ms`, while the time between two completed
    // barriers is about `ms`. The test picks numbers that put the watchdog's limit between these
    // two.
    for (int r = 0; r < rounds; ++r) {
        if (threadIdx.x == 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        __syncthreads();
    }
    // One thread stores the result, so the threads leaving the last barrier do not write the same
    // int together.
    if (threadIdx.x == 0) *done = rounds;
}

// Lets a test change the watchdog's limit and the size of the worker pool, both of which are
// process-wide, and puts them back however the test ends: gtest runs TearDown after a failed
// ASSERT too.
struct watchdog : runtime_test {
    void SetUp() override {
        runtime_test::SetUp();
        saved_ = hr::watchdog_seconds();
    }
    void TearDown() override {
        // The limit returns to the value read in SetUp, and a worker count of 0 asks for the
        // default pool again. Without this a limit of 0.5 s or a single worker would carry over
        // into later tests.
        hr::set_watchdog(saved_);
        hr::set_worker_count(0);
        runtime_test::TearDown();
    }
    double saved_ = 0;
};

TEST_F(watchdog, is_on_by_default_and_set_by_a_call) {
    // Holds only while the tests before this one put the limit back, since the value read here is
    // the process's current one.
    EXPECT_EQ(hr::watchdog_seconds(), hr::default_watchdog_seconds);
    hr::set_watchdog(0.5);
    EXPECT_EQ(hr::watchdog_seconds(), 0.5);
    // Zero and negative limits both mean off and read back as exactly 0.0, so -3.0 is not kept as
    // given.
    for (double off : {0.0, -3.0}) {
        hr::set_watchdog(off);
        EXPECT_EQ(hr::watchdog_seconds(), 0.0) << off;
    }
}

TEST_F(watchdog, a_kernel_spinning_on_a_flag_a_later_block_sets_ends_the_program_with_its_blocks_named) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Everything is set inside the lambda because EXPECT_EXIT runs it in a child process: the
    // short limit, the single worker and the schedule end with the child and need no undoing here.
    // The flag is not freed, as the program is expected to end before the lambda returns.
    const auto spin = [](auto kernel, unsigned blocks, unsigned threads) {
        hr::set_watchdog(0.3);
        hr::set_worker_count(1);
        hr::set_schedule({});  // the threads named below are the first in order
        int* flag = nullptr;
        cudaMalloc(&flag, sizeof(int));
        cudaMemset(flag, 0, sizeof(int));
        vedariv::launch_kernel(kernel, blocks, threads, flag);
        cudaDeviceSynchronize();
    };
    // Traced for 2 blocks of 4 threads: thread 0 of block 0 starts first and spins, so it is the
    // running one, none wait, none are done, and the other 3 of its block have not started. The
    // limit of 0.3 s must appear in the text as well.
    EXPECT_EXIT(spin(wait_for_other_block_kf, 2, 4), testing::ExitedWithCode(hr::watchdog_exit_status),
                "ruvovera3 watchdog: no progress for 0.3 s .* in kernel .*wait_for_other_block_kf\\(int volatile\\*\\), "
                "block \\(0, 0, 0\\) of 2: thread \\(0, 0, 0\\) runs kernel code without returning or reaching a "
                "barrier .*, 0 thread\\(s\\) wait at a barrier or warp function, 0 done, 3 not started; a GPU may "
                "hang here: the program ends");
    // With 64 threads in one block, thread 0 starts, reaches the barrier and waits. Thread 1
    // starts next and spins, which leaves 64 - 2 = 62 not started.
    EXPECT_EXIT(spin(spin_before_barrier_kf, 1, 64), testing::ExitedWithCode(hr::watchdog_exit_status),
                "block \\(0, 0, 0\\) of 1: thread \\(1, 0, 0\\) runs kernel code .*, 1 thread\\(s\\) wait at a "
                "barrier or warp function, 0 done, 62 not started");
}

TEST_F(watchdog, slow_kernels_that_progress_are_left_to_finish) {
    hr::set_watchdog(0.5);
    // Starts at 0 because slow_threads_kf adds to it. A new buffer without this value would hold
    // whatever the allocation left there.
    device_buffer<int> done(std::vector<int>{0});
    // 16 threads of 50 ms each on one worker: 0.8 s, with no pause of 0.5 s.
    hr::set_worker_count(1);
    // 2 blocks of 8 threads, each adding 1, must give 16. A thread that ends counts as progress,
    // so the pauses the watchdog sees are about 50 ms long.
    vedariv::launch_kernel(slow_threads_kf, 2, 8, 50, done.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(done.read(), std::vector<int>{16});
    hr::set_worker_count(0);
    // One block of 32 threads with 12 rounds of 50 ms lasts about 0.6 s, past the 0.5 s limit,
    // though no thread returns before the last round. Only the completed barriers can show
    // progress here. The kernel stores 12 over the 16 left by the first launch.
    vedariv::launch_kernel(slow_barriers_kf, 1, 32, 50, 12, done.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(done.read(), std::vector<int>{12});
}

// ---- Every fault found is one report ---------------------------------------

KORCU_KERNEL void half_at_barrier_kf(int* out) {
    // Threads 0 to 15 wait for a barrier that threads 16 to 31 skip by returning, hence the "16 of
    // 32" in the expected report.
    if (threadIdx.x < 16) {
        __syncthreads();
        out[threadIdx.x] = 1;
    }
}

// Lane 0 alone takes part, and reads lane 1.
KORCU_KERNEL void shuffle_outside_kf(int* out) {
    // The mask 1u holds lane 0 alone, while the last argument asks for the value of lane 1, which
    // is no member of the mask.
    if (threadIdx.x == 0) *out = __shfl_sync(1u, 7, 1);
}

using reports = runtime_test;

TEST_F(reports, each_fault_the_runtime_finds_is_one_line_and_counted) {
    namespace state = vedariv::host_runtime::state;
    device_buffer<int> d(32);
    int on_host[32] = {};
    // A row pairs a launch with the report it must cause. `launch` is a plain function pointer,
    // which the lambdas convert to because they capture nothing. Both buffers are passed to each
    // row, and a lambda leaves the one it does not need unnamed.
    struct row {
        const char* what;
        void (*launch)(int* d, int* host);
        const char* report;
    };
    for (const row& r : {
             row{"a divergent barrier", [](int* dev, int*) { vedariv::launch_kernel(half_at_barrier_kf, 1, 32, dev); },
                 "kernel .*half_at_barrier_kf.*16 of 32 threads wait at a barrier"},
             row{"a shuffle of a lane outside", [](int* dev, int*) { vedariv::launch_kernel(shuffle_outside_kf, 1, 32, dev); },
                 "lane 0's shuffle reads lane 1, which takes no part in it"},
             row{"host memory given to a kernel",
                 [](int*, int* host) { vedariv::launch_kernel(half_at_barrier_kf, 1, 32, host); },
                 "kernel .*half_at_barrier_kf.*: argument 0 points outside every live device allocation"},
         }) {
        // The runtime's count keeps running across rows and tests, so the expectation is on the
        // difference and not on a fixed number.
        const long long before = state::errors_reported();
        testing::internal::CaptureStderr();
        // In the third row the pointer is refused before the kernel runs. Its divergent barrier is
        // thus not reported as well, and the count rises by 1 as in the other rows.
        r.launch(d.get(), on_host);
        (void)cudaDeviceSynchronize();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(state::errors_reported(), before + 1) << r.what;
        EXPECT_THAT(err, testing::ContainsRegex(r.report)) << r.what;
        // One newline in the whole captured text means that a fault gives one line and nothing
        // else is printed beside it.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << r.what << ": " << err;
        (void)cudaGetLastError();
    }
}

// ---- Checks from a list ----------------------------------------------------

struct checks_list : runtime_test {
    // The test environment may have switched the race check or a schedule
    // on: a list that does not name them must be seen to leave them off.
    void SetUp() override {
        runtime_test::SetUp();
        // Both values are read before they are changed, so that TearDown can give back what the
        // environment chose and not merely switch them off.
        race_was_on_ = hr::race_check();
        hr::set_race_check(false);
        schedule_was_ = hr::current_schedule();
        hr::set_schedule({});
    }
    void TearDown() override {
        hr::set_race_check(race_was_on_);
        hr::set_allocation_fill(false);
        hr::set_host_access_check(false);
        hr::set_deferred_streams(false);
        hr::set_schedule(schedule_was_);
        hr::set_watchdog(hr::default_watchdog_seconds);
        runtime_test::TearDown();
    }
    bool race_was_on_ = false;
    hr::schedule schedule_was_{};
};

TEST_F(checks_list, a_list_switches_each_check_it_names) {
    // The spelling is part of the test: a space after a comma and a comma at the end are both
    // accepted.
    ASSERT_TRUE(hr::set_checks("fill, host_access,schedule=shuffled:7,deferred_streams,watchdog=5,"));
    // The list does not name the race check, so it stays as SetUp left it.
    EXPECT_FALSE(hr::race_check());
    EXPECT_TRUE(hr::host_access_check());
    EXPECT_TRUE(hr::deferred_streams());
    EXPECT_EQ(hr::current_schedule().order, hr::schedule::shuffled);
    EXPECT_EQ(hr::current_schedule().seed, 7u);
    EXPECT_EQ(hr::watchdog_seconds(), 5.0);
    // A second list replaces the values it names: the order goes from shuffled to reversed, the
    // seed from 7 back to 0, and the watchdog from 5 s to off.
    ASSERT_TRUE(hr::set_checks("schedule=reversed,watchdog=0"));
    EXPECT_EQ(hr::current_schedule().order, hr::schedule::reversed);
    EXPECT_EQ(hr::current_schedule().seed, 0u);
    EXPECT_EQ(hr::watchdog_seconds(), 0.0);
    EXPECT_TRUE(hr::set_checks(""));
}

TEST_F(checks_list, a_list_with_an_item_it_does_not_know_changes_nothing_and_says_which) {
    struct row {
        const char* list;
        const char* why;
    };
    // Each list begins with the valid item `fill`, so the parser has accepted something before it
    // meets the bad one. The rows cover an unknown name, a value where none is taken, a missing
    // value, a negative one, an unknown order and a seed that is not a number. Except for the
    // unknown name, the reason quotes the whole item as written.
    for (const row& r : {
             row{"fill,rase", "unknown check 'rase' (known: race, fill, host_access, deferred_streams, "
                              "schedule=ORDER[:SEED], watchdog=SECONDS)"},
             row{"fill,race=1", "'race' takes no value (found 'race=1')"},
             row{"fill,watchdog", "'watchdog' needs seconds, as watchdog=5 (0 turns it off), not 'watchdog'"},
             row{"fill,watchdog=-1", "'watchdog' needs seconds, as watchdog=5 (0 turns it off), not 'watchdog=-1'"},
             row{"fill,schedule=random", "'schedule' needs in_order, reversed or shuffled[:SEED], as "
                                         "schedule=shuffled:7, not 'schedule=random'"},
             row{"fill,schedule=shuffled:x", "'schedule' needs in_order, reversed or shuffled[:SEED], as "
                                             "schedule=shuffled:7, not 'schedule=shuffled:x'"},
         }) {
        std::string why;
        EXPECT_FALSE(hr::set_checks(r.list, &why)) << r.list;
        EXPECT_EQ(why, r.why) << r.list;
        // in_order is what SetUp set, so a refused schedule item must not have replaced it.
        EXPECT_EQ(hr::current_schedule().order, hr::schedule::in_order) << r.list;
    }
    // Nothing of a refused list is applied, not even the items before.
    EXPECT_EQ(hr::watchdog_seconds(), hr::default_watchdog_seconds);
}

TEST_F(checks_list, an_environment_list_it_cannot_read_stops_the_program_before_it_runs) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts this program afresh, which reads the
    // variable before main as any program does.
    setenv("RUVOVERA3_CHECKS", "race,initcheck", 1);
    // The variable is set before this statement because the child inherits the environment of the
    // test program. If the child got as far as the printf it would not exit with status 2, and the
    // expectation would fail.
    EXPECT_EXIT(std::printf("ran\n"), testing::ExitedWithCode(2),
                "ruvovera3: RUVOVERA3_CHECKS=race,initcheck: unknown check 'initcheck' .*; the program does not run");
    // Later death tests start the program afresh too. With the variable still set, their children
    // would stop on it before running anything.
    unsetenv("RUVOVERA3_CHECKS");
}

// ---- Deferred streams ------------------------------------------------------

KORCU_KERNEL void scale_kf(float* x, float a, int n) {
    // Numbers the threads across the blocks, so thread i handles element i. The grid is rounded up
    // to whole blocks, and the test on the next line keeps the surplus threads from touching
    // memory past n.
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) x[i] = x[i] * a;
}

KORCU_KERNEL void add_kf(float* x, const float* y, int n) {
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) x[i] = x[i] + y[i];
}

// Rounds n up to whole blocks of 64 threads: n = 100 gives 163 / 64 = 2 blocks, n = 64 gives 127 /
// 64 = 1. The 0 asks for no dynamic shared memory.
vedariv::launch_config on_stream(int n, cudaStream_t s) { return {dim3(unsigned(n + 63) / 64), dim3(64), 0, s}; }

// The fill word is a NaN, which compares unequal even to itself, so the tests compare bits and not
// floats.
std::uint32_t bits_of(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Runs each test with deferred streams on, where queued work waits until something asks for it.
// Allocation fill is on too, so that a read of memory no one wrote gives a known word. Host memory
// starts at -1 in `make`, a value no test computes, and so shows whether a copy has run.
struct deferred_streams : runtime_test {
    void SetUp() override {
        runtime_test::SetUp();
        hr::set_deferred_streams(true);
        hr::set_allocation_fill(true);
    }
    void TearDown() override {
        hr::set_deferred_streams(false);
        hr::set_allocation_fill(false);
        runtime_test::TearDown();
    }
    // A pinned buffer of n floats, and device memory holding 1, 2, ... n.
    void make(int n) {
        n_ = n;
        ASSERT_EQ(cudaMallocHost(reinterpret_cast<void**>(&host_), n * sizeof(float)), cudaSuccess);
        ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&dev_), n * sizeof(float)), cudaSuccess);
        // Element i holds i + 1, which is where the expected numbers in the tests come from:
        // element 7 starts as 8, element 40 as 41.
        for (int i = 0; i < n; ++i) host_[i] = float(i + 1);
        ASSERT_EQ(cudaMemcpy(dev_, host_, n * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
        // Allowed right after the copy because cudaMemcpy is synchronous and has already read the
        // buffer. From here on -1 means that no copy has come back yet.
        std::fill(host_, host_ + n, -1.0f);
    }
    // Called once the stream work on these buffers has run or its streams are destroyed, so the
    // frees are not the ones that have to wait for it.
    void release() {
        EXPECT_EQ(cudaFree(dev_), cudaSuccess);
        if (host_ != nullptr) EXPECT_EQ(cudaFreeHost(host_), cudaSuccess);
    }
    int n_ = 0;
    float* host_ = nullptr;
    float* dev_ = nullptr;
};

TEST_F(deferred_streams, host_code_that_reads_a_result_before_its_stream_is_synchronised_reads_what_was_there) {
    make(100);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    float* fresh = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&fresh), 100 * sizeof(float)), cudaSuccess);
    // Queued first, so the copy behind it must deliver doubled values: element 7 goes from 8 to
    // 16. An 8 in the host buffer would mean the copy had overtaken the kernel.
    vedariv::launch_kernel(scale_kf, on_stream(100, s), dev_, 2.0f, 100);
    ASSERT_EQ(cudaMemcpyAsync(host_, dev_, 100 * sizeof(float), cudaMemcpyDeviceToHost, s), cudaSuccess);
    EXPECT_EQ(host_[7], -1.0f) << "the copy ran before the stream was synchronised";
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
    EXPECT_EQ(host_[7], 16.0f);
    // A copy out of memory nobody wrote, read too early, then in time: the
    // pinned buffer's own fill first, since the copy has not run.
    float* early = nullptr;
    ASSERT_EQ(cudaMallocHost(reinterpret_cast<void**>(&early), 100 * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(early, fresh, 100 * sizeof(float), cudaMemcpyDeviceToHost, s), cudaSuccess);
    EXPECT_EQ(bits_of(early[0]), hr::allocation_fill_word);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // The word is the same as before, but its source differs: the copy has now run and brought
    // over the fill of `fresh`, which no one wrote.
    EXPECT_EQ(bits_of(early[0]), hr::allocation_fill_word);
    EXPECT_EQ(cudaFreeHost(early), cudaSuccess);
    EXPECT_EQ(cudaFree(fresh), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    release();
}

TEST_F(deferred_streams, a_free_of_memory_that_queued_work_uses_is_reported_and_waits_for_it) {
    make(64);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    struct row {
        const char* free_call;
        const char* queued;
    };
    // The first row frees the destination of a queued copy, the second the device buffer of a
    // queued kernel. In the second row a copy from that buffer is queued as well, behind the
    // kernel, and the report must still name scale_kf.
    for (const row& r : {row{"cudaFreeHost", "cudaMemcpyAsync"}, row{"cudaFree", "scale_kf"}}) {
        float* pinned = nullptr;
        ASSERT_EQ(cudaMallocHost(reinterpret_cast<void**>(&pinned), 64 * sizeof(float)), cudaSuccess);
        float* dev = nullptr;
        ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&dev), 64 * sizeof(float)), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(dev, dev_, 64 * sizeof(float), cudaMemcpyDeviceToDevice), cudaSuccess);
        const bool kernel = std::string(r.queued) == "scale_kf";
        if (kernel) vedariv::launch_kernel(scale_kf, on_stream(64, s), dev, 3.0f, 64);
        ASSERT_EQ(cudaMemcpyAsync(pinned, dev, 64 * sizeof(float), cudaMemcpyDeviceToHost, s), cudaSuccess);
        // Capturing starts after the work is queued, so the text compared below is what the free
        // itself prints.
        testing::internal::CaptureStderr();
        if (kernel) {
            EXPECT_EQ(cudaFree(dev), cudaSuccess);
        } else {
            // Read at once after the free's wait: the copy ran first.
            EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
            EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        // MatchesRegex needs the whole text to match, so a second report would fail it. The 256
        // bytes are 64 floats of 4 bytes.
        EXPECT_THAT(err, testing::MatchesRegex(std::string("ruvovera3 deferred streams: ") + r.free_call +
                                               "\\(0x[0-9a-f]+\\) frees an allocation of 256 bytes that work queued "
                                               "on stream 0x[0-9a-f]+ still uses: .*" + r.queued +
                                               ".*, which has not run .*; it runs first here\n"))
            << r.free_call;
        EXPECT_EQ(cudaStreamQuery(s), cudaSuccess) << "the free ran the stream's work";
        if (kernel) {
            // Element 5 held 6 and the kernel multiplies by 3. Finding 18 in the pinned buffer
            // shows that kernel and copy both ran, in that order, before the device memory went
            // away.
            EXPECT_EQ(pinned[5], 18.0f);
            EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
        } else {
            EXPECT_EQ(cudaFree(dev), cudaSuccess);
        }
    }
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    release();
}

TEST_F(deferred_streams, a_three_stream_pipeline_with_events_gives_the_results_of_stream_order) {
    constexpr int n = 300, chunk = 100;
    make(n);
    float* twos = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&twos), chunk * sizeof(float)), cudaSuccess);
    const std::vector<float> two(chunk, 2.0f);
    ASSERT_EQ(cudaMemcpy(twos, two.data(), chunk * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    cudaStream_t s[3];
    cudaEvent_t scaled[3], done;
    for (int k = 0; k < 3; ++k) {
        // Stream 2 alone is non-blocking, so work on the null stream does not wait for it. The
        // checks after the synchronous copy below rely on this difference.
        ASSERT_EQ(cudaStreamCreateWithFlags(&s[k], k == 2 ? cudaStreamNonBlocking : cudaStreamDefault), cudaSuccess);
        ASSERT_EQ(cudaEventCreate(&scaled[k]), cudaSuccess);
    }
    ASSERT_EQ(cudaEventCreate(&done), cudaSuccess);
    // Stream k scales its chunk by k + 2; stream (k + 1) % 3 then adds 2 to
    // it, once the event says the scale is done; then each copies out.
    for (int k = 0; k < 3; ++k) {
        vedariv::launch_kernel(scale_kf, on_stream(chunk, s[k]), dev_ + k * chunk, float(k + 2), chunk);
        ASSERT_EQ(cudaEventRecord(scaled[k], s[k]), cudaSuccess);
    }
    for (int k = 0; k < 3; ++k) {
        cudaStream_t next = s[(k + 1) % 3];
        // Makes `next` wait for a scale queued on another stream. Without it the add could come
        // first and give (x + 2) * f where x * f + 2 is expected.
        ASSERT_EQ(cudaStreamWaitEvent(next, scaled[k], 0), cudaSuccess);
        vedariv::launch_kernel(add_kf, on_stream(chunk, next), dev_ + k * chunk, static_cast<const float*>(twos),
                               chunk);
        ASSERT_EQ(cudaMemcpyAsync(host_ + k * chunk, dev_ + k * chunk, chunk * sizeof(float), cudaMemcpyDeviceToHost,
                                  next),
                  cudaSuccess);
    }
    // Recorded behind all of stream 0's work: chunk 0's scale, then the add and copy of chunk 2.
    ASSERT_EQ(cudaEventRecord(done, s[0]), cudaSuccess);
    float ms = 0;
    EXPECT_EQ(cudaEventElapsedTime(&ms, scaled[0], done), cudaErrorNotReady);
    (void)cudaGetLastError();
    // Polled, an event comes complete: once not ready, then its work runs.
    EXPECT_EQ(cudaEventQuery(done), cudaErrorNotReady);
    EXPECT_EQ(cudaEventQuery(done), cudaSuccess);
    // Stream 0 ran to `done`: chunk 2's add and copy are its, and its wait
    // for chunk 2's scale ran stream 2 that far, not to chunk 1's copy.
    EXPECT_EQ(host_[2 * chunk], float(2 * chunk + 1) * 4.0f + 2.0f);
    EXPECT_EQ(host_[chunk], -1.0f);
    // This event has already been reached, so waiting for it must not push stream 2 any further.
    // The query of stream 2 below still finds work there.
    ASSERT_EQ(cudaEventSynchronize(scaled[2]), cudaSuccess);
    EXPECT_EQ(cudaEventElapsedTime(&ms, scaled[0], done), cudaSuccess);
    // A synchronous copy waits for the blocking streams, not for stream 2.
    float probe = 0;
    ASSERT_EQ(cudaMemcpy(&probe, dev_, sizeof probe, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(s[1]), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(s[2]), cudaErrorNotReady);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (int k = 0; k < 3; ++k) {
        for (int i : {0, 57, chunk - 1}) {
            const int at = k * chunk + i;
            // For k = 1 and i = 57, `at` is 157, so the value is 158 * 3 + 2 = 476. The indices 0
            // and 99 are the edges of a chunk, where a wrong offset would show.
            EXPECT_EQ(host_[at], float(at + 1) * float(k + 2) + 2.0f) << at;
        }
        EXPECT_EQ(cudaEventDestroy(scaled[k]), cudaSuccess);
        EXPECT_EQ(cudaStreamDestroy(s[k]), cudaSuccess);
    }
    EXPECT_EQ(cudaEventDestroy(done), cudaSuccess);
    EXPECT_EQ(cudaFree(twos), cudaSuccess);
    release();
}

TEST_F(deferred_streams, work_on_the_null_stream_and_a_destroyed_stream_keep_the_order_of_the_calls) {
    make(64);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    // Stream s doubles; the null stream's kernel, after it, adds 1 x 10.
    vedariv::launch_kernel(scale_kf, on_stream(64, s), dev_, 2.0f, 64);
    // Clears the last element after the doubling on the same stream. The later factors of 10 and
    // 0.5 leave it at 0.
    ASSERT_EQ(cudaMemsetAsync(dev_ + 63, 0, sizeof(float), s), cudaSuccess);
    vedariv::launch_kernel(scale_kf, on_stream(64, nullptr), dev_, 10.0f, 64);
    EXPECT_EQ(cudaStreamQuery(s), cudaSuccess) << "the null stream's launch ran the blocking stream's work first";
    vedariv::launch_kernel(scale_kf, on_stream(64, s), dev_, 0.5f, 64);
    // The halving is still queued when the stream is destroyed, and must take effect all the same.
    // The synchronous copy below then reads its result.
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(host_, dev_, 64 * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(host_[0], 10.0f);
    // Element 40 goes 41, 82, 820, 410. Losing the halving would leave 820, and losing the first
    // doubling 205.
    EXPECT_EQ(host_[40], 410.0f);
    EXPECT_EQ(host_[63], 0.0f);
    release();
}

}  // namespace
