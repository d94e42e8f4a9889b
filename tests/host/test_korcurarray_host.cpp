// curarray<T> under the host layer's faults, failed host allocations and
// emulated devices: every fault point of each operation and of the
// self-test, and a device that goes away.
#include "ruvovera3.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "support/curarray_fixture.hpp"
#include "support/faults.hpp"
#include "support/leak_checks.hpp"
#include "test_support.hpp"

// The program's one replacement of the non-throwing new (fault::host).
RUVOVERA3_REPLACE_NOTHROW_NEW()

namespace {

using vedariv::curarray_device_delete;
using vedariv::curarray_device_new;
using vedariv::curarray_free;
using vedariv::curarray_host_init;
using vedariv::curarray_pull;
using vedariv::curarray_push;
using vedariv::curarray_resize;
using namespace mirror_model;
using namespace fault_support;
namespace hr = vedariv::host_runtime;
using testing::MatchesRegex;
using rec_t = record;

TEST_F(curarray_test, host_init_table_allocation_failure_leaves_the_record_empty) {
    if (!nothrow_new_replaceable) GTEST_SKIP() << "the sanitizer's runtime holds the non-throwing new";
    for (int k = 1; k <= 3; ++k) {
        ASSERT_TRUE(make_mirrored(sample, 1));
        nothrow_fail_nth = k;
        EXPECT_EQ(curarray_host_init(&q, 0, 4), -3) << k;
        nothrow_fail_nth = 0;
        EXPECT_EQ(q.N, 0);
        EXPECT_EQ(q.device, -1);
        EXPECT_EQ(q.devptr, nullptr);
        EXPECT_EQ(q.Narr, nullptr);
        EXPECT_EQ(q.hostarrays, nullptr);
        EXPECT_EQ(q.devarrays, nullptr);
        EXPECT_EQ(hr::live_allocations(), live_at_start_) << k;
    }
}

TEST_F(curarray_test, resize_without_memory_changes_nothing) {
    if (!nothrow_new_replaceable) GTEST_SKIP() << "the sanitizer's runtime holds the non-throwing new";
    ASSERT_TRUE(make_host({{1, 2}, {3}}));
    const int* storage = q.hostarrays[0];
    nothrow_fail_nth = 1;
    EXPECT_EQ(curarray_resize(&q, 0, 5), -3);
    EXPECT_EQ(q.hostarrays[0], storage);
    EXPECT_EQ(host_side(q), (table{{1, 2}, {3}}));
}

// Every allocation and copy of curarray_device_new, in turn, fails once.
TEST_F(curarray_test, device_new_fault_points_leave_a_host_only_record) {
    for (bool was_mirrored : {false, true}) {
        for (fault f : {fault::malloc, fault::memcpy}) {
            int k = 1;
            for (;; ++k) {
                ASSERT_LT(k, 100) << "fault never stops being reached";
                if (was_mirrored) {
                    ASSERT_TRUE(make_mirrored(sample, 1, 2));
                } else {
                    ASSERT_TRUE(make_host(sample));
                    cudaSetDevice(2);
                }
                const device_view before = read_device(q);
                const long long live_before = hr::live_allocations();
                arm(f, k);
                const int status = curarray_device_new(&q);
                disarm_all();
                const cudaError_t pending = cudaGetLastError();
                SCOPED_TRACE(std::string(name(f)) + " fault " + std::to_string(k) +
                             (was_mirrored ? " on a mirrored record" : " on a host-only record"));
                EXPECT_EQ(host_side(q), sample);
                EXPECT_TRUE(consistent(q));
                EXPECT_EQ(current_device(), 2);
                if (status == 1 && pending == cudaSuccess) {
                    EXPECT_TRUE(mirrored(q));
                    release_and_check_no_leak();
                    break;
                }
                EXPECT_NE(pending, cudaSuccess) << "the failure is left for the caller to trap";
                if (status == -2) {  // the old device side could not be read: kept as it was
                    EXPECT_TRUE(was_mirrored);
                    EXPECT_EQ(q.device, 1);
                    EXPECT_EQ(read_device(q), before);
                    EXPECT_EQ(hr::live_allocations(), live_before);
                } else {
                    EXPECT_THAT(status, testing::AnyOf(-3, -4));
                    EXPECT_EQ(q.devptr, nullptr);
                    EXPECT_EQ(q.device, -1);
                    EXPECT_EQ(hr::live_allocations(), live_at_start_);
                }
                // The same call succeeds once the fault has passed.
                ASSERT_EQ(curarray_device_new(&q), 1);
                EXPECT_TRUE(mirrored(q));
                EXPECT_EQ(q.device, 2);
                release_and_check_no_leak();
            }
            EXPECT_GT(k, 3) << name(f);
        }
    }
}

TEST_F(curarray_test, device_delete_of_an_unreadable_device_copy_releases_nothing) {
    ASSERT_TRUE(make_mirrored(sample, 0));
    // Nothing is released, so a retry can release all.
    hr::fail_memcpy(1);
    EXPECT_EQ(curarray_device_delete(&q), -2);
    EXPECT_TRUE(mirrored(q));
    EXPECT_EQ(curarray_device_delete(&q), 1);
    EXPECT_EQ(hr::live_allocations(), live_at_start_);
}

TEST_F(curarray_test, free_of_an_unreadable_device_copy_loses_only_its_two_tables) {
    ASSERT_TRUE(make_mirrored(sample, 1, 2));
    const device_view d = read_device(q);
    hr::fail_memcpy(1);
    EXPECT_EQ(curarray_free(&q), -2);
    EXPECT_EQ(q.N, 0);
    EXPECT_EQ(q.devptr, nullptr);
    EXPECT_EQ(hr::live_allocations() - live_at_start_, 2);
    EXPECT_EQ(cudaFree(d.copy.Narr), cudaSuccess);
    EXPECT_EQ(cudaFree(d.copy.devarrays), cudaSuccess);
}

// Per fault point: the push of a record with changed lengths, data and (in
// the second setup) count. Push never changes host data, and a pull before
// the retry keeps them; a failure before anything changed leaves the device
// side as it was.
TEST_F(curarray_test, push_fault_points_keep_the_record_consistent_and_leak_nothing) {
    const auto changed_lengths = [this]() -> testing::AssertionResult {
        if (auto m = make_mirrored(sample, 1, 2); !m) return m;
        q.hostarrays[0][1] = 20;
        if (auto s = set_sub(q, 1, {4, 5, 50, 51}); !s) return s;
        if (auto s = set_sub(q, 2, {}); !s) return s;
        if (auto s = set_sub(q, 3, {30, 31}); !s) return s;
        q.hostarrays[4][3] = 100;
        return testing::AssertionSuccess();
    };
    const auto changed_count = [this]() -> testing::AssertionResult {
        if (auto m = make_mirrored(sample, 1, 2); !m) return m;
        change_count(q, 7);
        return set_sub(q, 6, {60});
    };
    for (int setup = 0; setup < 2; ++setup) {
        for (fault f : {fault::malloc, fault::memcpy, fault::host}) {
            if (f == fault::host && !nothrow_new_replaceable) continue;  // the sanitizer's runtime holds it
            for (int k = 1;; ++k) {
                ASSERT_LT(k, 100);
                SCOPED_TRACE(std::string(setup == 0 ? "changed lengths, " : "changed count, ") + name(f) +
                             " fault " + std::to_string(k));
                ASSERT_TRUE(setup == 0 ? changed_lengths() : changed_count());
                const table host_before = host_side(q);
                const device_view device_before = read_device(q);
                int status = 0;
                const std::string out = captured_stdout([&] {
                    arm(f, k);
                    status = curarray_push(&q);
                    disarm_all();
                });
                EXPECT_EQ(cudaGetLastError(), cudaSuccess);
                EXPECT_EQ(current_device(), 2);
                EXPECT_EQ(host_side(q), host_before);
                const bool count_still_differs = setup == 1 && (status == -3 || status == -4);
                if (!count_still_differs) EXPECT_TRUE(consistent(q));
                if (status == 1) {
                    EXPECT_EQ(out, "");
                    EXPECT_TRUE(mirrored(q));
                    release_and_check_no_leak();
                    break;
                }
                if (f == fault::host) {
                    EXPECT_EQ(out, "");
                } else {
                    EXPECT_THAT(out, MatchesRegex("curarray_push cuda error: :[a-z ]+\n"));
                }
                if (status == -3 || status == -4) EXPECT_EQ(read_device(q), device_before);
                if (status == -7 || status == -8) EXPECT_EQ(q.devptr, nullptr);
                EXPECT_THAT(status, testing::AllOf(testing::Le(-3), testing::Ge(-8)));
                if (status == -5 || status == -6) {
                    // A pull before the retry keeps what the host holds.
                    EXPECT_THAT(curarray_pull(&q), testing::AnyOf(1, -8));
                    EXPECT_EQ(host_side(q), host_before) << "a pull after the failed push lost host data";
                    EXPECT_TRUE(consistent(q));
                }
                // Once the fault has passed, the record can be mirrored again.
                if (q.devptr != nullptr) {
                    EXPECT_EQ(curarray_push(&q), 1);
                } else {
                    cudaSetDevice(1);
                    EXPECT_EQ(curarray_device_new(&q), 1);
                    cudaSetDevice(2);
                }
                EXPECT_TRUE(mirrored(q));
                EXPECT_EQ(host_side(q), host_before);
                release_and_check_no_leak();
            }
        }
    }
}

// A sub-array whose allocation or element copy fails in a push stays the
// host's until a push completes it: kernels see no elements there, and a pull
// in between keeps its host length and elements and says so.
TEST_F(curarray_test, a_pull_after_a_failed_push_keeps_the_host_data_of_the_failed_sub_array) {
    struct failed_push {
        fault f;
        int k;
        int status;
        const char* error;
        std::vector<int> host;  // sub-array 1 on the host before the push
    };
    // Sub-array 1 either grows (its one allocation fails) or changes data in
    // place (its copy, the fifth after the record and the two tables and
    // sub-array 0, fails and its old block goes).
    const failed_push cases[] = {
        {fault::malloc, 1, -5, "out of memory", {30, 40, 50, 60}},
        {fault::memcpy, 5, -6, "invalid argument", {31, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name(c.f)) + " fault " + std::to_string(c.k));
        ASSERT_TRUE(make_mirrored({{1, 2}, {3, 4, 5}, {6}}, 1));
        ASSERT_TRUE(set_sub(q, 1, c.host));
        const table host = host_side(q);
        arm(c.f, c.k);
        EXPECT_EQ(captured_stdout([&] { EXPECT_EQ(curarray_push(&q), c.status); }),
                  std::string("curarray_push cuda error: :") + c.error + "\n");
        disarm_all();
        const device_view d = read_device(q);
        EXPECT_EQ(d.lengths, (std::vector<int>{2, vedariv::curarray_unmirrored, 1}));
        EXPECT_EQ(d.ptrs[1], nullptr);
        EXPECT_EQ(d.data, (table{{1, 2}, {}, {6}}));
        EXPECT_TRUE(consistent(q));

        // A kernel writes every element it can reach; the other sub-arrays
        // are pulled as usual.
        vedariv::launch_kernel(vedariv::test_korcurarray1_kf1, 1, 3, q.devptr);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(curarray_pull(&q), -8);
        EXPECT_EQ(host_side(q), (table{{0, 1}, host[1], {0}}));
        EXPECT_EQ(curarray_pull(&q), -8) << "still unmirrored until a push";
        EXPECT_TRUE(consistent(q));

        EXPECT_EQ(curarray_push(&q), 1);
        EXPECT_TRUE(mirrored(q));
        EXPECT_EQ(curarray_pull(&q), 1);
        EXPECT_EQ(host_side(q), (table{{0, 1}, host[1], {0}}));
        release_and_check_no_leak();
    }
}

// The device side of the pull fixture: data written by the kernel, a length
// shrunk, storage handed over with a new length, two entries swapped, one
// sub-array emptied.
testing::AssertionResult change_device_side(const rec_t& q) {
    vedariv::launch_kernel(vedariv::test_korcurarray1_kf1, 1, 3, q.devptr);
    if (!write_device_length(q, 0, 2) || replace_device_storage(q, 3, {42, 43, 44}) == nullptr ||
        !swap_device_entries(q, 1, 4) || !write_device_length(q, 2, 0)) {
        return testing::AssertionFailure() << "the device side could not be changed";
    }
    return testing::AssertionSuccess();
}

TEST_F(curarray_test, pull_fault_points_keep_the_record_consistent_and_leak_nothing) {
    for (fault f : {fault::malloc, fault::memcpy, fault::host}) {
        if (f == fault::host && !nothrow_new_replaceable) continue;  // the sanitizer's runtime holds it
        for (int k = 1;; ++k) {
            ASSERT_LT(k, 100);
            SCOPED_TRACE(std::string(name(f)) + " fault " + std::to_string(k));
            ASSERT_TRUE(make_mirrored(sample, 1, 2));
            ASSERT_TRUE(change_device_side(q));
            const table host_before = host_side(q);
            const std::vector<int*> pointers_before(q.devarrays, q.devarrays + q.N);
            const device_view device_before = read_device(q);
            int status = 0;
            const std::string out = captured_stdout([&] {
                arm(f, k);
                status = curarray_pull(&q);
                disarm_all();
            });
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            EXPECT_EQ(current_device(), 2);
            EXPECT_EQ(read_device(q), device_before) << "pull changed the device side";
            const table expected = {{0, 1}, {0, 1, 2, 3}, {}, {42, 43, 44}, {0, 1}};
            if (status == 1) {
                EXPECT_EQ(out, "");
                EXPECT_EQ(host_side(q), expected);
                EXPECT_TRUE(consistent(q));
                release_and_check_no_leak();
                break;
            }
            if (f == fault::host) {
                EXPECT_EQ(out, "");
            } else {
                EXPECT_THAT(out, MatchesRegex("(dbg2|dbg3|[0-9]+ dbg [0-9]+) :invalid argument\n"));
            }
            if (status == -3 || status == -4) {
                EXPECT_EQ(host_side(q), host_before);
                EXPECT_EQ(std::vector<int*>(q.devarrays, q.devarrays + q.N), pointers_before);
            } else {
                // The structure is the device's; the failed sub-array is empty
                // (-6) or holds unreliable elements (-7).
                EXPECT_THAT(status, testing::AnyOf(-6, -7));
                EXPECT_TRUE(consistent(q));
                for (int i = 0; i < q.N; ++i) {
                    if (q.Narr[i] != 0) EXPECT_EQ(q.Narr[i], int(expected[i].size())) << i;
                }
            }
            EXPECT_EQ(curarray_pull(&q), 1);
            EXPECT_EQ(host_side(q), expected);
            EXPECT_EQ(curarray_push(&q), 1);
            EXPECT_TRUE(mirrored(q));
            release_and_check_no_leak();
        }
    }
}

TEST_F(curarray_test, pull_traps_each_step_with_its_tag) {
    // The copies in order: the record, the pointer table, the length table,
    // then one per sub-array with storage on both sides.
    const std::pair<int, const char*> cases[] = {
        {1, "dbg2 :invalid argument\n"},
        {2, "dbg3 :invalid argument\n"},
        {3, "dbg3 :invalid argument\n"},
        {4, "0 dbg 1 :invalid argument\n"},
        {5, "2 dbg 2 :invalid argument\n"},
    };
    for (const auto& [k, line] : cases) {
        ASSERT_TRUE(make_mirrored({{5}, {}, {6, 7}}, 1));
        hr::fail_memcpy(k);
        EXPECT_EQ(captured_stdout([&] { curarray_pull(&q); }), line) << k;
        hr::fail_memcpy(0);
        release_and_check_no_leak();
    }
}

TEST_F(curarray_test, operations_on_a_record_whose_device_is_gone_report_through_the_traps) {
    ASSERT_TRUE(make_mirrored(sample, 2, 0));
    hr::set_device_count(2);
    EXPECT_EQ(captured_stdout([&] { curarray_pull(&q); }), "dbg1 :invalid device ordinal\n");
    EXPECT_EQ(captured_stdout([&] { curarray_push(&q); }), "curarray_push cuda error: :invalid device ordinal\n");
    EXPECT_EQ(current_device(), 0);
    hr::set_device_count(3);
}

TEST_F(curarray_test, self_test_survives_every_fault_point) {
    const std::string launch_failed = std::string(selftest_output)
        .insert(std::string(selftest_output).find("array[0], size 0"),
                "debug: error trap kf1 :unspecified launch failure\n");
    EXPECT_EQ(captured_stdout([] {
                  hr::fail_launch(1);
                  vedariv::test_korcurarray1();
              }),
              launch_failed);
    disarm_all();
    EXPECT_EQ(captured_stdout([] {
                  hr::fail_malloc(1);
                  vedariv::test_korcurarray1();
              }),
              "test_korcurarray1:\n"
              "debug error trap 1: out of memory\n"
              "array[0], size 5\narray[1], size 5\narray[2], size 5\narray[3], size 5\narray[4], size 5\n"
              "debug: error trap kf1 :invalid argument\n"
              "array[0], size 0\narray[1], size 1\narray[2], size 2\narray[3], size 3\narray[4], size 4\n");
    disarm_all();
    // After the three of the device side, the fourth allocation is the first
    // push's for sub-array 0: the pull that follows keeps its five elements.
    EXPECT_EQ(captured_stdout([] {
                  hr::fail_malloc(4);
                  vedariv::test_korcurarray1();
              }),
              std::string(selftest_output).insert(std::strlen("test_korcurarray1:\n"),
                                                  "curarray_push cuda error: :out of memory\n"));
    disarm_all();
    EXPECT_EQ(hr::live_allocations(), live_at_start_);

    for (fault f : {fault::malloc, fault::memcpy, fault::host, fault::launch}) {
        if (f == fault::host && !nothrow_new_replaceable) continue;  // the sanitizer's runtime holds it
        int last_reached = 0, tables_lost_at = 0;
        for (int k = 1;; ++k) {
            ASSERT_LT(k, 2000);
            const long long mallocs = hr::malloc_count();
            const long long host_allocs = nothrow_calls;
            // One of these runs loses two device tables on purpose (below);
            // their device-side accounting is checked here, not at exit.
            if (f == fault::memcpy) pause_leak_checks();
            const std::string out = captured_stdout([&] {
                arm(f, k);
                vedariv::test_korcurarray1();
                disarm_all();
            });
            if (f == fault::memcpy) resume_leak_checks();
            bool reached = out != selftest_output;
            if (f == fault::malloc) reached = hr::malloc_count() - mallocs >= k;
            if (f == fault::host) reached = nothrow_calls - host_allocs >= k;
            const long long lost = hr::live_allocations() - live_at_start_;
            if (f == fault::memcpy && lost == 2) {
                // The last copy of the run reads the device copy for its
                // release; failing it loses the two device tables it names.
                EXPECT_THAT(out, testing::EndsWith("debug: error trap 3 :invalid argument\n"));
                tables_lost_at = k;
                live_at_start_ += 2;
            } else {
                EXPECT_EQ(lost, 0) << name(f) << " fault " << k;
            }
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            if (!reached) break;
            last_reached = k;
        }
        EXPECT_GT(last_reached, 0) << name(f);
        if (f == fault::memcpy) EXPECT_EQ(tables_lost_at, last_reached);
    }
}

}  // namespace
