// curarray<T>: host side, mirroring on the record's device, push and pull,
// release, the self-test, random sequences against a model of both sides.
#include "ruvovera3.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/curarray_fixture.hpp"
#include "test_support.hpp"

namespace {

using vedariv::curarray_device_delete;
using vedariv::curarray_device_new;
using vedariv::curarray_free;
using vedariv::curarray_host_init;
using vedariv::curarray_pull;
using vedariv::curarray_push;
using vedariv::curarray_resize;
using namespace mirror_model;
using testing::ElementsAre;
using rec_t = record;

// An empty record has a null Narr and N = 0, which makes an empty range and so an empty vector.
std::vector<int> host_lengths(const rec_t& q) { return std::vector<int>(q.Narr, q.Narr + q.N); }

// Gives the number of per-sub-array device blocks a mirror should own, as empty sub-arrays have a
// null pointer and no block.
int non_empty(const table& t) {
    int n = 0;
    for (const auto& a : t) n += !a.empty();
    return n;
}

// The do/while makes the macro a single statement that is followed by a semicolon. GTEST_SKIP
// returns from the enclosing function, so this belongs directly in a fixture's test body, where
// devices_ is visible.
#define SKIP_UNLESS_DEVICES(n)                                                                            \
    do {                                                                                                  \
        if (!has_devices(n)) GTEST_SKIP() << "the rest needs " << (n) << " devices; there are " << devices_; \
    } while (0)

TEST(curarray_record, starts_empty_and_its_destructor_releases_nothing) {
    rec_t q;
    EXPECT_EQ(q.device, -1);
    EXPECT_EQ(q.devptr, nullptr);
    EXPECT_EQ(q.N, 0);
    EXPECT_EQ(q.Narr, nullptr);
    EXPECT_EQ(q.hostarrays, nullptr);
    EXPECT_EQ(q.devarrays, nullptr);

    ASSERT_EQ(curarray_host_init(&q, 0, 2), 1);
    ASSERT_EQ(curarray_resize(&q, 1, 3), 1);
    {
        // Copying a record copies its pointers, so both records name the same storage. A
        // destructor that released it would leave q dangling, and the write and the curarray_free
        // below would use freed memory.
        rec_t local = q;  // a copy going out of scope must leave q's storage alone
        EXPECT_EQ(local.hostarrays, q.hostarrays);
    }
    q.hostarrays[1][2] = 5;
    EXPECT_THAT(host_side(q), ElementsAre(ElementsAre(), ElementsAre(0, 0, 5)));
    EXPECT_EQ(curarray_free(&q), 1);
}

TEST_F(curarray_test, host_init_makes_empty_sub_arrays_without_runtime_calls) {
    for (int n : {0, 1, 7}) {
        rec_t r;
        // The snapshot is taken before the call, so the later check counts only allocations made
        // since this point.
        const runtime_counts::since counts;
        ASSERT_EQ(curarray_host_init(&r, 2, n), 1) << n;
        EXPECT_EQ(r.device, 2);
        EXPECT_EQ(r.N, n);
        EXPECT_EQ(r.devptr, nullptr);
        EXPECT_EQ(host_lengths(r), std::vector<int>(n, 0));
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(r.hostarrays[i], nullptr);
            EXPECT_EQ(r.devarrays[i], nullptr);
        }
        EXPECT_TRUE(consistent(r));
        EXPECT_TRUE(counts.allocations_made(0));
        EXPECT_EQ(curarray_free(&r), 1);
    }
    EXPECT_TRUE(holds_live_blocks(0));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    // A null record gives -1 and a negative count gives -2.
    EXPECT_EQ(curarray_host_init<int>(nullptr, 0, 3), -1);
    ASSERT_TRUE(make_host({{1, 2}}));
    // The count has to be checked before the old storage is released: the used record keeps its
    // device and its contents after the refusal.
    EXPECT_EQ(curarray_host_init(&q, 1, -1), -2);
    EXPECT_EQ(q.device, 0);
    EXPECT_THAT(host_side(q), ElementsAre(ElementsAre(1, 2)));
}

TEST_F(curarray_test, host_init_on_a_used_record_releases_its_storage_first) {
    ASSERT_TRUE(make_mirrored(sample, device(1), device(2)));
    // The old mirror lives on device(1) while device(2) is current. The release must reach the
    // first and leave the second selected, and the record then takes the device number passed in.
    ASSERT_EQ(curarray_host_init(&q, device(2), 3), 1);
    EXPECT_TRUE(holds_live_blocks(0));
    EXPECT_EQ(current_device(), device(2));
    EXPECT_EQ(q.device, device(2));
    EXPECT_EQ(q.devptr, nullptr);
    EXPECT_THAT(host_side(q), ElementsAre(ElementsAre(), ElementsAre(), ElementsAre()));
    EXPECT_TRUE(consistent(q));
}

TEST_F(curarray_test, resize_changes_one_host_sub_array_only) {
    struct resize_case {
        std::vector<int> before;
        int length;
        std::vector<int> after;
    };
    // A negative length acts as 0, and an emptied sub-array has no elements left on the host. Each
    // row runs on the middle one of three sub-arrays, so damage to a neighbour shows.
    const resize_case cases[] = {
        {{1, 2, 3}, 5, {1, 2, 3, 0, 0}},  // grows with zeros
        {{1, 2, 3, 4, 5}, 3, {1, 2, 3}},  // keeps the leading elements
        {{1, 2}, 0, {}},
        {{1, 2}, -4, {}},
        {{}, 3, {0, 0, 0}},
        {{}, -1, {}},
        {{7, 8}, 2, {7, 8}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(make_mirrored({{9}, c.before, {4, 4}}, device(1)));
        // resize works on the host alone, so the device side keeps the old length and data until a
        // push. This view is compared afterwards to prove it.
        const device_view device_before = read_device(q);
        const int* storage_before = q.hostarrays[1];
        const runtime_counts::since counts;

        EXPECT_EQ(curarray_resize(&q, 1, c.length), 1);
        EXPECT_EQ(host_side(q), (table{{9}, c.after, {4, 4}})) << c.length;
        EXPECT_TRUE(consistent(q));
        // An unchanged length must keep the same block, so pointers held by a caller stay valid.
        if (c.length == int(c.before.size())) EXPECT_EQ(q.hostarrays[1], storage_before);
        EXPECT_EQ(read_device(q), device_before) << "resize touched the device side";
        EXPECT_TRUE(counts.allocations_made(0));
        release_and_check_no_leak();
    }
}

TEST_F(curarray_test, resize_outside_the_record_changes_nothing) {
    ASSERT_TRUE(make_host({{1, 2}, {3}}));
    // Covers one below the range, one past the end of two sub-arrays, and far outside.
    for (int index : {-1, 2, 1000}) EXPECT_EQ(curarray_resize(&q, index, 4), -2) << index;
    EXPECT_EQ(curarray_resize<int>(nullptr, 0, 4), -1);
    EXPECT_EQ(host_side(q), (table{{1, 2}, {3}}));

    rec_t freed;  // a released record has no sub-arrays left to index
    ASSERT_EQ(curarray_host_init(&freed, 0, 3), 1);
    ASSERT_EQ(curarray_free(&freed), 1);
    EXPECT_EQ(freed.N, 0);
    // Freeing sets N to 0, so index 1 is refused by the ordinary range check and the released
    // tables are not touched.
    EXPECT_EQ(curarray_resize(&freed, 1, 4), -2);
}

TEST_F(curarray_test, device_new_builds_the_mirror_on_the_current_device) {
    ASSERT_TRUE(make_host(sample, 0));
    // The record names device 0, but the mirror is built on whichever device is current, and
    // q.device is rewritten to match.
    cudaSetDevice(device(2));
    const runtime_counts::since counts;
    ASSERT_EQ(curarray_device_new(&q), 1);
    EXPECT_EQ(q.device, device(2));
    EXPECT_EQ(current_device(), device(2));
    EXPECT_TRUE(mirrored(q));
    EXPECT_EQ(q.devarrays[3], nullptr);
    // The device copy, its two tables and one block per non-empty sub-array.
    EXPECT_TRUE(counts.allocations_made(3 + non_empty(sample)));
    // The sample has four non-empty sub-arrays out of five, so 3 + 4 = 7 blocks are allocated and
    // all of them stay live.
    EXPECT_TRUE(holds_live_blocks(3 + non_empty(sample)));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    EXPECT_EQ(curarray_device_new<int>(nullptr), -1);
    // The value -1 stands for skipping curarray_host_init, so the second pass uses a record with
    // null tables.
    for (int n : {0, -1}) {  // no sub-arrays at all: an initialised and a never-initialised record
        rec_t r;
        if (n == 0) ASSERT_EQ(curarray_host_init(&r, 0, 0), 1);
        ASSERT_EQ(curarray_device_new(&r), 1);
        EXPECT_TRUE(mirrored(r));
        EXPECT_EQ(curarray_free(&r), 1);
    }
}

TEST_F(curarray_test, device_new_on_a_mirrored_record_replaces_its_device_side) {
    // The record is on device(1) while device(2) is current, so the rebuild also has to move the
    // mirror.
    ASSERT_TRUE(make_mirrored(sample, device(1), device(2)));
    ASSERT_TRUE(set_sub(q, 3, {11, 12}));
    ASSERT_TRUE(set_sub(q, 0, {}));
    q.hostarrays[4][0] = 70;
    ASSERT_EQ(curarray_device_new(&q), 1);
    EXPECT_EQ(q.device, device(2));
    EXPECT_TRUE(mirrored(q));
    EXPECT_EQ(host_side(q), (table{{}, {4, 5}, {6}, {11, 12}, {70, 8, 9, 10}}));
    // One sub-array was emptied and another filled, so four are still non-empty. A larger count
    // would mean the old mirror's blocks were not released.
    EXPECT_TRUE(holds_live_blocks(3 + 4));
}

TEST_F(curarray_test, push_reallocates_only_what_changed_and_copies_every_sub_array) {
    ASSERT_TRUE(make_mirrored(sample, device(1), device(2)));
    // Copies the host's table of device pointers, so that blocks kept by the push can be told from
    // replaced ones.
    const std::vector<int*> before(q.devarrays, q.devarrays + q.N);
    ASSERT_TRUE(set_sub(q, 0, {1, 2, 3}));  // same length: no reallocation, data still copied
    q.hostarrays[0][1] = 20;
    ASSERT_TRUE(set_sub(q, 1, {4, 5, 50, 51}));  // grows
    ASSERT_TRUE(set_sub(q, 2, {}));              // emptied
    ASSERT_TRUE(set_sub(q, 3, {30, 31}));        // was empty
    q.hostarrays[4][3] = 100;                    // data only
    const runtime_counts::since counts;

    std::string out = captured_stdout([&] { EXPECT_EQ(curarray_push(&q), 1); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(current_device(), device(2));
    // Unlike curarray_device_new, push stays on the record's own device even though another one is
    // current.
    EXPECT_TRUE(mirrored(q));
    EXPECT_EQ(q.device, device(1));
    EXPECT_EQ(q.devarrays[0], before[0]);
    EXPECT_EQ(q.devarrays[4], before[4]);
    EXPECT_EQ(q.devarrays[2], nullptr);
    // Growing sub-array 1 replaces its block, sub-array 2 gives its block up and sub-array 3 gains
    // one. Two allocations therefore leave the live total at seven, as before.
    EXPECT_TRUE(counts.allocations_made(2));  // sub-arrays 1 and 3
    EXPECT_TRUE(holds_live_blocks(3 + 4));
    EXPECT_EQ(host_side(q), (table{{1, 20, 3}, {4, 5, 50, 51}, {}, {30, 31}, {7, 8, 9, 100}}));
}

TEST_F(curarray_test, push_and_pull_without_a_device_side_change_nothing) {
    ASSERT_TRUE(make_host(sample, device(1)));
    // A different current device shows that the refused calls return without altering the caller's
    // selection.
    cudaSetDevice(device(2));
    const runtime_counts::since counts;
    const std::string out = captured_stdout([&] {
        // A record with no device copy gives -2, while a null record gives -1.
        EXPECT_EQ(curarray_push(&q), -2);
        EXPECT_EQ(curarray_pull(&q), -2);
        EXPECT_EQ(curarray_push<int>(nullptr), -1);
        EXPECT_EQ(curarray_pull<int>(nullptr), -1);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(host_side(q), sample);
    EXPECT_EQ(q.device, device(1));
    EXPECT_EQ(current_device(), device(2));
    EXPECT_TRUE(counts.allocations_made(0));
    EXPECT_TRUE(holds_live_blocks(0));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(curarray_test, pull_copies_data_and_replaces_host_storage_whose_length_changed) {
    ASSERT_TRUE(make_mirrored(sample, device(1), device(2)));

    // A kernel that changes data only: host storage stays, data arrive.
    const std::vector<int*> storage(q.hostarrays, q.hostarrays + q.N);
    // The kernel writes each element's index into it, so {4, 5} becomes {0, 1} whatever it held
    // before.
    vedariv::launch_kernel(vedariv::test_korcurarray1_kf1, 2, 2, q.devptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(captured_stdout([&] { EXPECT_EQ(curarray_pull(&q), 1); }), "");
    // No length changed, so each host block must be reused and caller-held pointers stay good.
    EXPECT_EQ(std::vector<int*>(q.hostarrays, q.hostarrays + q.N), storage);
    EXPECT_EQ(host_side(q), (table{{0, 1, 2}, {0, 1}, {0}, {}, {0, 1, 2, 3}}));
    EXPECT_EQ(current_device(), device(2));

    // Lengths and storage changed on the device: the host follows, taking the
    // device's pointers and discarding its own contents.
    q.hostarrays[0][0] = 99;
    // Shortens sub-array 0 from 3 to 2 on the device only. Its block stays the same size, and the
    // host learns of the new length from the pull.
    ASSERT_TRUE(write_device_length(q, 0, 2));
    ASSERT_TRUE(write_device_element(q, 0, 1, 41));
    int* handed = replace_device_storage(q, 3, {42, 43, 44});
    ASSERT_NE(handed, nullptr);
    // Exchanges entries 1 and 4 on the device, lengths included, so the pull must give the host
    // lengths 4 and 2 in those places.
    ASSERT_TRUE(swap_device_entries(q, 1, 4));
    EXPECT_EQ(curarray_pull(&q), 1);
    // Sub-array 0 keeps 0 and takes 41 at index 1, losing the host's 99. Sub-array 3 has the
    // handed-over values, and 1 and 4 have changed places.
    EXPECT_EQ(host_side(q), (table{{0, 41}, {0, 1, 2, 3}, {0}, {42, 43, 44}, {0, 1}}));
    // The host's table must take over the new device pointer, because later releases use that
    // table to find the blocks.
    EXPECT_EQ(q.devarrays[3], handed);
    EXPECT_TRUE(consistent(q));

    // The sides agree on every pointer now; only sub-array 0 (length 2 on
    // both sides, storage for 3) keeps its block, so push allocates nothing.
    const runtime_counts::since counts;
    EXPECT_EQ(curarray_push(&q), 1);
    EXPECT_TRUE(counts.allocations_made(0));
    EXPECT_TRUE(mirrored(q));
}

TEST_F(curarray_test, push_releases_device_storage_of_a_sub_array_emptied_on_the_device) {
    ASSERT_TRUE(make_mirrored(sample, device(1)));
    ASSERT_TRUE(write_device_length(q, 2, 0));
    ASSERT_EQ(curarray_pull(&q), 1);
    EXPECT_EQ(q.Narr[2], 0);
    EXPECT_EQ(q.hostarrays[2], nullptr);
    // Pull frees the host's storage for a zero length but frees nothing on the device. The pointer
    // has to stay in the table, or the block could no longer be released.
    EXPECT_NE(q.devarrays[2], nullptr);  // still the device's block
    const runtime_counts::since counts;
    ASSERT_EQ(curarray_push(&q), 1);
    EXPECT_EQ(q.devarrays[2], nullptr);
    // The push sees length 0 beside a non-null device pointer and frees that block, one fewer than
    // before.
    EXPECT_TRUE(counts.live_change(-1));
    EXPECT_TRUE(mirrored(q));
}

// A kernel that sets a length to 0 leaves an ordinary state, not an
// unmirrored one: pull takes it over as before.
TEST_F(curarray_test, a_length_set_to_zero_on_the_device_is_pulled_as_an_empty_sub_array) {
    ASSERT_TRUE(make_mirrored({{1, 2}, {3}}, device(1)));
    ASSERT_TRUE(write_device_length(q, 0, 0));
    EXPECT_EQ(curarray_pull(&q), 1);
    EXPECT_EQ(host_side(q), (table{{}, {3}}));
}

TEST_F(curarray_test, push_rebuilds_and_pull_refuses_a_device_copy_built_for_another_count) {
    // The sample has five sub-arrays, so 8 raises the count and 2 lowers it.
    for (int n : {8, 2}) {
        ASSERT_TRUE(make_mirrored(sample, device(1), device(2)));
        ASSERT_TRUE(write_device_element(q, 0, 0, 77));  // a device change that pull must not bring over
        const device_view device_before = read_device(q);
        change_count(q, n);
        // The added sub-arrays get two elements each; with a count of 2 the loop does not run.
        for (int i = 5; i < n; ++i) ASSERT_TRUE(set_sub(q, i, {i, i}));
        const table host_before = host_side(q);

        // The device copy still describes five sub-arrays, so pull answers -5 and changes neither
        // side, leaving the 77 on the device.
        EXPECT_EQ(curarray_pull(&q), -5) << n;
        EXPECT_EQ(host_side(q), host_before);
        EXPECT_EQ(read_device(q), device_before);
        EXPECT_EQ(current_device(), device(2));

        // Push can recover because the host holds the full new state. It rebuilds on the record's
        // device, not the current one.
        EXPECT_EQ(curarray_push(&q), 1) << n;
        EXPECT_EQ(q.device, device(1));
        EXPECT_EQ(current_device(), device(2));
        EXPECT_TRUE(mirrored(q));
        EXPECT_EQ(host_side(q), host_before);
        // For a count of 8, four sample sub-arrays and three added ones make 3 + 7 = 10 blocks.
        // For a count of 2 it is 3 + 2 = 5.
        EXPECT_TRUE(holds_live_blocks(3 + non_empty(host_before)));
        release_and_check_no_leak();
    }
}

TEST_F(curarray_test, device_delete_keeps_the_host_side_for_a_rebuild) {
    ASSERT_TRUE(make_host(sample, device(1)));
    // With nothing to release the call still returns 1 and keeps the device number, whereas a real
    // release below sets it to -1.
    EXPECT_EQ(curarray_device_delete(&q), 1);  // no device side: nothing happens
    EXPECT_EQ(q.device, device(1));
    EXPECT_EQ(curarray_device_delete<int>(nullptr), -1);

    cudaSetDevice(device(1));
    ASSERT_EQ(curarray_device_new(&q), 1);
    cudaSetDevice(device(2));
    EXPECT_EQ(curarray_device_delete(&q), 1);
    EXPECT_EQ(q.device, -1);
    EXPECT_EQ(q.devptr, nullptr);
    EXPECT_EQ(host_side(q), sample);
    EXPECT_TRUE(consistent(q));
    EXPECT_TRUE(holds_live_blocks(0));
    EXPECT_EQ(current_device(), device(2));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    cudaSetDevice(0);
    // The host data outlived the release, so a new mirror can be built from them, this time on
    // device 0.
    ASSERT_EQ(curarray_device_new(&q), 1);
    EXPECT_EQ(q.device, 0);
    EXPECT_TRUE(mirrored(q));
}

TEST_F(curarray_test, free_empties_the_record_on_every_path) {
    ASSERT_TRUE(make_mirrored(sample, device(1), device(2)));
    EXPECT_EQ(curarray_free(&q), 1);
    EXPECT_EQ(q.device, -1);
    EXPECT_EQ(q.devptr, nullptr);
    EXPECT_EQ(q.N, 0);
    EXPECT_EQ(q.Narr, nullptr);
    EXPECT_EQ(q.hostarrays, nullptr);
    EXPECT_EQ(q.devarrays, nullptr);
    EXPECT_TRUE(holds_live_blocks(0));
    EXPECT_EQ(current_device(), device(2));
    // Freeing twice is allowed: the first call clears the pointers and the count, so the second
    // finds nothing to release.
    EXPECT_EQ(curarray_free(&q), 1);  // again, on an empty record
    EXPECT_EQ(curarray_free<int>(nullptr), -1);

    // A host-only record whose device side was released has device -1: its
    // release selects no device and leaves no error behind.
    ASSERT_TRUE(make_mirrored(sample, device(1), device(2)));
    // cudaSetDevice(-1) would fail and leave an error for cudaGetLastError to report, so the free
    // that follows must not select the record's device.
    ASSERT_EQ(curarray_device_delete(&q), 1);
    EXPECT_EQ(curarray_free(&q), 1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(current_device(), device(2));

    // Nor does a host-only record that names a device this machine lacks
    // (host_init takes any number): nothing of it is on a device.
    ASSERT_EQ(curarray_host_init(&q, devices_, 2), 1);
    ASSERT_EQ(curarray_resize(&q, 1, 3), 1);
    EXPECT_EQ(curarray_free(&q), 1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(current_device(), device(2));
}

TEST_F(curarray_test, kernel_sets_every_element_to_its_index_for_any_launch_shape) {
    table start(37);
    table expected(37);
    for (int i = 0; i < 37; ++i) {
        // Lengths run from 0 to 5 over the 37 sub-arrays, so several are empty. The fill of -1 is
        // not a valid index, so an element the kernel missed stands out.
        start[i].assign(i % 6, -1);
        for (int j = 0; j < i % 6; ++j) expected[i].push_back(j);
    }
    // The shapes go from a single thread, which must do all the work alone, to 128 threads, more
    // than there are sub-arrays.
    const std::pair<int, int> shapes[] = {{128, 1}, {1, 1}, {3, 4}, {2, 32}};
    for (const auto& [blocks, threads] : shapes) {
        ASSERT_TRUE(make_mirrored(start, device(1)));
        vedariv::launch_kernel(vedariv::test_korcurarray1_kf1, blocks, threads, q.devptr);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        ASSERT_EQ(curarray_pull(&q), 1);
        EXPECT_EQ(host_side(q), expected) << blocks << "x" << threads;
        release_and_check_no_leak();
    }
}

// Built on one device and used from another: every operation selects the
// record's device and gives the caller's back.
TEST_F(curarray_test, operations_from_another_device_restore_the_callers) {
    SKIP_UNLESS_DEVICES(2);
    ASSERT_TRUE(make_mirrored(sample, 1, 0));
    // Empty sub-arrays have no device block, which the helper reports as -1; the others must all
    // lie on device 1 although 0 is current.
    for (int i = 0; i < q.N; ++i) EXPECT_EQ(device_holding(q.devarrays[i]), q.Narr[i] > 0 ? 1 : -1) << i;
    // Sub-array 3 was empty, so this push has to allocate while device 0 is the caller's choice.
    ASSERT_TRUE(set_sub(q, 3, {5}));
    EXPECT_EQ(curarray_push(&q), 1);
    EXPECT_EQ(current_device(), 0);
    EXPECT_TRUE(mirrored(q));
    vedariv::launch_kernel(vedariv::test_korcurarray1_kf1, 1, 1, q.devptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(curarray_pull(&q), 1);
    EXPECT_EQ(current_device(), 0);
    EXPECT_EQ(curarray_device_delete(&q), 1);
    EXPECT_EQ(current_device(), 0);
}

TEST_F(curarray_test, self_test_prints_its_report) {
    cudaSetDevice(device(2));
    EXPECT_EQ(captured_stdout(vedariv::test_korcurarray1), selftest_output);
    EXPECT_EQ(current_device(), device(2));
    // The printed report alone would not reveal the launch shape, so it is checked separately: 128
    // blocks of one thread.
    EXPECT_TRUE(runtime_counts::last_launch_was(128, 1));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(curarray_selftest_executable, runs_the_self_test_by_name) {
    RUVOVERA3_REQUIRE_DEVICE();
    std::FILE* p = popen(RUVOVERA3_SELFTEST_EXE " test_korcurarray1", "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    // fread returns a byte count, so the output is appended exactly as it came. Reading to the end
    // before pclose also keeps the child from blocking on a full pipe.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out, selftest_output);
}

// Random sequences of host and device changes, pushes and pulls applied to a
// record and to the model of both sides, compared after every step. On the
// host backend some pushes run with an allocation or a copy failing, and the
// pulls that follow must keep what the host held.
TEST_F(curarray_test, random_sequences_match_a_model_of_both_sides) {
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 rng(seed);
        // Each pick advances the seed's stream, so adding, removing or reordering picks changes
        // the steps that follow.
        const auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        // Faulted pushes draw from a stream of their own.
        std::mt19937 fault_rng(seed + 100);
        // Holds the contents both sides should have, with flags for what the host does not yet
        // know about the device. Each branch below must apply the same change to the record and to
        // this model.
        model m;
        const int n0 = pick(1, 6);
        ASSERT_EQ(curarray_host_init(&q, 0, n0), 1);
        m.init(n0);

        for (int step = 0; step < 3000; ++step) {
            const int caller = device(pick(0, 2));
            // The selection varies from step to step and often differs from the record's device,
            // so an operation that fails to restore it is caught at the end of the step.
            cudaSetDevice(caller);
            const int n = q.N;
            // Ops 0 to 2 resize, 3 and 4 write host data, 5 to 9 change the device, 10 and 11
            // push, 12 and 13 pull, and 14 to 16 release, rebuild or start over. Without a device
            // side, 5 to 9 fall through to the ordinary push, which must then be refused.
            const int op = pick(0, 16);
            int status = 1, expected = 1;
            bool strict = false;    // the sides must now be equal
            bool plausible = true;  // the status is one the operation may return
            // Filled only when a push ran with a failure injected. An empty result ends that
            // branch's condition and the same op goes on to the ordinary push.
            std::optional<int> faulted;
            if (op <= 2) {
                // The range takes in -1 and n, the nearest indices outside the record on either
                // side. A refused resize leaves the model as it was.
                const int i = pick(-1, n);
                const int length = pick(-2, 7);
                status = curarray_resize(&q, i, length);
                if (i < 0 || i >= n) {
                    expected = -2;
                } else {
                    m.host[i].resize(length > 0 ? length : 0, 0);
                }
            } else if (op <= 4) {
                const int i = n > 0 ? pick(0, n - 1) : 0;
                if (n > 0 && !m.host[i].empty()) {
                    const int j = pick(0, int(m.host[i].size()) - 1);
                    // One value goes into both the record and the model, so they stay equal on the
                    // host while the device side grows stale.
                    q.hostarrays[i][j] = m.host[i][j] = pick(-1000, 1000);
                }
            } else if (op <= 9 && m.mirrored && n > 0) {
                const int i = pick(0, n - 1);
                if (op == 5 && !m.dev[i].empty()) {
                    const int j = pick(0, int(m.dev[i].size()) - 1);
                    m.dev[i][j] = pick(-1000, 1000);
                    ASSERT_TRUE(write_device_element(q, i, j, m.dev[i][j]));
                } else if (op == 6) {
                    vedariv::launch_kernel(vedariv::test_korcurarray1_kf1, pick(1, 4), pick(1, 3), q.devptr);
                    m.kernel_ran();
                } else if (op == 7 && !m.dev[i].empty()) {
                    // The new length is at most the current one, because the device block is not
                    // enlarged along with it.
                    const int length = pick(0, int(m.dev[i].size()));
                    m.dev[i].resize(length);
                    ASSERT_TRUE(write_device_length(q, i, length));
                } else if (op == 8) {
                    const int k = pick(0, n - 1);
                    std::swap(m.dev[i], m.dev[k]);
                    // Elements of vector<bool> are proxy objects, not bool references, so they
                    // need the container's own static swap.
                    std::vector<bool>::swap(m.unmirrored[i], m.unmirrored[k]);
                    ASSERT_TRUE(swap_device_entries(q, i, k));
                    // Swapping an entry with itself moves no pointer, so the host's table still
                    // agrees with the device.
                    m.pointers_moved = m.pointers_moved || i != k;
                } else if (op == 9) {
                    std::vector<int> values(pick(1, 6));
                    for (int& v : values) v = pick(-1000, 1000);
                    ASSERT_NE(replace_device_storage(q, i, values), nullptr);
                    m.dev[i] = values;
                    m.unmirrored[i] = false;
                    // The host's table still lists the old block until a push or pull brings the
                    // pointers together, which is why two flags are raised.
                    m.pointers_moved = m.pointers_handed_over = true;
                }
            } else if (op <= 11 && m.mirrored && (faulted = faulted_push(q, fault_rng))) {
                // A push with one allocation or copy failing: every sub-array
                // ends mirrored or unmirrored, as the device side shows.
                status = expected = *faulted;
                // Expecting the returned status itself disarms the plain comparison below. The
                // model judges instead whether that status can follow from the failure, and takes
                // over the resulting state.
                plausible = m.push_failed(status, q);
                strict = status == 1;
            } else if (op <= 11) {
                status = curarray_push(&q);
                // The expected status depends on the state before the push, so it is asked for
                // before pushed() updates the model.
                expected = m.push_status();
                if (m.mirrored) {
                    m.pushed();
                    strict = true;
                }
            } else if (op <= 13) {
                status = curarray_pull(&q);
                // As with push, the answer must be worked out before pulled() makes the model's
                // sides agree.
                expected = m.pull_status();
                if (m.mirrored) m.pulled();
            } else if (!m.pointers_handed_over) {
                // Release and rebuilding take the host's table as the list
                // of device storage, so they follow a push or pull after a
                // handover.
                if (op == 14) {
                    status = curarray_device_delete(&q);
                    m.mirrored = false;
                } else if (op == 15) {
                    status = curarray_device_new(&q);
                    // A new mirror goes on the current device, so the model records the caller's
                    // device.
                    m.built(caller);
                    strict = true;
                } else if (pick(0, 5) == 0) {
                    // Starting over happens in only one of six draws of op 16, which lets a record
                    // collect changes over many steps. A count of 0 is possible and is the reason
                    // for the n > 0 tests above.
                    const int count = pick(0, 6);
                    status = curarray_host_init(&q, device(pick(0, 2)), count);
                    m.init(count);
                }
            }
            // The checks run from contents to status, mirror, current device and pending error.
            // Each runs only if nothing was found before it, so the message names the first
            // difference.
            std::string problem = plausible ? model_problem(q, m) : "a faulted push returned " + std::to_string(status);
            if (problem.empty() && status != expected) {
                problem = "status " + std::to_string(status) + ", expected " + std::to_string(expected);
            }
            if (problem.empty() && strict) problem = mirror_problem(q);
            if (problem.empty() && current_device() != caller) problem = "current device not restored";
            if (problem.empty() && cudaGetLastError() != cudaSuccess) problem = "error left pending";
            if (!problem.empty()) {
                // Seed, step and operation are enough to find the failing step again, since the
                // sequence is fixed by the seed.
                ADD_FAILURE() << "seed " << seed << ", step " << step << ", operation " << op << ": " << problem;
                // Brings the host's table up to date with blocks handed over on the device, so
                // that a later release works from the right pointers.
                if (m.pointers_handed_over) curarray_pull(&q);
                return;
            }
        }
        // The release below relies on the host's table as well, so a handover still outstanding
        // after the last step is pulled first.
        if (m.pointers_handed_over) ASSERT_EQ(curarray_pull(&q), m.pull_status());
        release_and_check_no_leak();
    }
}

}  // namespace
