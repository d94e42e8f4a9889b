// The host backend's checks of a program's run as a whole: the hang
// watchdog, the checks switched on from a list (RUVOVERA3_CHECKS), and the
// deferred streams.
#include "ruvovera3.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace {

namespace hr = vedariv::host_runtime;

// ---- The hang watchdog -----------------------------------------------------

// Block 0 waits for the flag block 1 sets: with one worker block 1 never
// starts while block 0 spins, where a GPU that runs block 0 first hangs too.
KORCU_KERNEL void wait_for_other_block_kf(volatile int* flag) {
    if (blockIdx.x == 1) {
        *flag = 1;
        return;
    }
    while (*flag == 0) {
    }
}

// Thread 1 spins at the start while thread 0 waits at a barrier for it.
KORCU_KERNEL void spin_before_barrier_kf(volatile int* flag) {
    if (threadIdx.x == 1) {
        while (*flag == 0) {
        }
    }
    __syncthreads();
}

// Each thread sleeps `ms` and returns: slow, but every thread ends.
KORCU_KERNEL void slow_threads_kf(int ms, int* done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    atomicAdd(done, 1);
}

// The same, with a barrier after each of `rounds` sleeps of thread 0 alone:
// the others wait there, and each completed barrier is progress.
KORCU_KERNEL void slow_barriers_kf(int ms, int rounds, int* done) {
    for (int r = 0; r < rounds; ++r) {
        if (threadIdx.x == 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        __syncthreads();
    }
    if (threadIdx.x == 0) *done = rounds;
}

struct watchdog : runtime_test {
    void SetUp() override {
        runtime_test::SetUp();
        saved_ = hr::watchdog_seconds();
    }
    void TearDown() override {
        hr::set_watchdog(saved_);
        hr::set_worker_count(0);
        runtime_test::TearDown();
    }
    double saved_ = 0;
};

TEST_F(watchdog, is_on_by_default_and_set_by_a_call) {
    EXPECT_EQ(hr::watchdog_seconds(), hr::default_watchdog_seconds);
    hr::set_watchdog(0.5);
    EXPECT_EQ(hr::watchdog_seconds(), 0.5);
    for (double off : {0.0, -3.0}) {
        hr::set_watchdog(off);
        EXPECT_EQ(hr::watchdog_seconds(), 0.0) << off;
    }
}

TEST_F(watchdog, a_kernel_spinning_on_a_flag_a_later_block_sets_ends_the_program_with_its_blocks_named) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto spin = [](auto kernel, unsigned blocks, unsigned threads) {
        hr::set_watchdog(0.3);
        hr::set_worker_count(1);
        int* flag = nullptr;
        cudaMalloc(&flag, sizeof(int));
        cudaMemset(flag, 0, sizeof(int));
        vedariv::launch_kernel(kernel, blocks, threads, flag);
        cudaDeviceSynchronize();
    };
    EXPECT_EXIT(spin(wait_for_other_block_kf, 2, 4), testing::ExitedWithCode(hr::watchdog_exit_status),
                "ruvovera3 watchdog: no progress for 0.3 s .* in kernel .*wait_for_other_block_kf\\(int volatile\\*\\), "
                "block \\(0, 0, 0\\) of 2: thread \\(0, 0, 0\\) runs kernel code without returning or reaching a "
                "barrier .*, 0 thread\\(s\\) wait at a barrier or warp function, 0 done, 3 not started; a GPU may "
                "hang here: the program ends");
    EXPECT_EXIT(spin(spin_before_barrier_kf, 1, 64), testing::ExitedWithCode(hr::watchdog_exit_status),
                "block \\(0, 0, 0\\) of 1: thread \\(1, 0, 0\\) runs kernel code .*, 1 thread\\(s\\) wait at a "
                "barrier or warp function, 0 done, 62 not started");
}

TEST_F(watchdog, slow_kernels_that_progress_are_left_to_finish) {
    hr::set_watchdog(0.2);
    device_buffer<int> done(std::vector<int>{0});
    // 8 threads of 60 ms each on one worker: half a second, no pause of 0.2 s.
    hr::set_worker_count(1);
    vedariv::launch_kernel(slow_threads_kf, 2, 4, 60, done.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(done.read(), std::vector<int>{8});
    hr::set_worker_count(0);
    vedariv::launch_kernel(slow_barriers_kf, 1, 32, 60, 8, done.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(done.read(), std::vector<int>{8});
}

// ---- Checks from a list ----------------------------------------------------

struct checks_list : runtime_test {
    void TearDown() override {
        hr::set_race_check(false);
        hr::set_allocation_fill(false);
        hr::set_host_access_check(false);
        hr::set_deferred_streams(false);
        hr::set_schedule({});
        hr::set_watchdog(hr::default_watchdog_seconds);
        runtime_test::TearDown();
    }
};

TEST_F(checks_list, a_list_switches_each_check_it_names) {
    ASSERT_TRUE(hr::set_checks("fill, host_access,schedule=shuffled:7,deferred_streams,watchdog=5,"));
    EXPECT_FALSE(hr::race_check());
    EXPECT_TRUE(hr::host_access_check());
    EXPECT_TRUE(hr::deferred_streams());
    EXPECT_EQ(hr::current_schedule().order, hr::schedule::shuffled);
    EXPECT_EQ(hr::current_schedule().seed, 7u);
    EXPECT_EQ(hr::watchdog_seconds(), 5.0);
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
    EXPECT_EXIT(std::printf("ran\n"), testing::ExitedWithCode(2),
                "ruvovera3: RUVOVERA3_CHECKS=race,initcheck: unknown check 'initcheck' .*; the program does not run");
    unsetenv("RUVOVERA3_CHECKS");
}

}  // namespace
