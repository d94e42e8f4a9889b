// curarray<T>: host side, mirroring on the record's device, push and pull,
// release, the self-test, random sequences against a model of both sides; on
// the host backend also behaviour under every injected fault.
#include "ruvovera3.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/curarray_checks.hpp"
#include "support/faults.hpp"
#include "test_support.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define RARRAY_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RARRAY_TEST_LSAN 1
#endif
#endif
#if defined(RARRAY_TEST_LSAN) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
// Host allocations made meanwhile are left out of the leak check at exit.
inline void pause_leak_checks() { __lsan_disable(); }
inline void resume_leak_checks() { __lsan_enable(); }
#else
inline void pause_leak_checks() {}
inline void resume_leak_checks() {}
#endif

#if !RUVOVERA3_BACKEND_CUDA
RUVOVERA3_REPLACE_NOTHROW_NEW()
#endif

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

// The host layer counts device allocations; the CUDA runtime keeps no such
// count, so there the checks on counts are left out.
#if RUVOVERA3_BACKEND_CUDA
constexpr bool counted = false;
long long malloc_count() { return 0; }
long long live_allocations() { return 0; }
#else
namespace hr = vedariv::host_runtime;
using namespace fault_support;
constexpr bool counted = true;
long long malloc_count() { return hr::malloc_count(); }
long long live_allocations() { return hr::live_allocations(); }
#endif

std::vector<int> host_lengths(const rec_t& q) { return std::vector<int>(q.Narr, q.Narr + q.N); }

testing::AssertionResult set_sub(rec_t& q, int i, const std::vector<int>& values) {
    if (curarray_resize(&q, i, int(values.size())) != 1) {
        return testing::AssertionFailure() << "resize of sub-array " << i << " failed";
    }
    for (std::size_t j = 0; j < values.size(); ++j) q.hostarrays[i][j] = values[j];
    return testing::AssertionSuccess();
}

int non_empty(const table& t) {
    int n = 0;
    for (const auto& a : t) n += !a.empty();
    return n;
}

// Replaces the host tables with tables of n entries, keeping the leading ones,
// as a caller changing N by hand would.
void change_count(rec_t& q, int n) {
    int* lens = new int[n];
    int** host = new int*[n];
    int** dev = new int*[n];
    for (int i = 0; i < n; ++i) {
        lens[i] = i < q.N ? q.Narr[i] : 0;
        host[i] = i < q.N ? q.hostarrays[i] : nullptr;
        dev[i] = i < q.N ? q.devarrays[i] : nullptr;
    }
    for (int i = n; i < q.N; ++i) delete[] q.hostarrays[i];
    delete[] q.Narr;
    delete[] q.hostarrays;
    delete[] q.devarrays;
    q.Narr = lens;
    q.hostarrays = host;
    q.devarrays = dev;
    q.N = n;
}

// The record q is released (and, on the host backend, leak-checked) at the
// end. The host layer emulates three devices; on a GPU machine the tests use
// the devices there are: device(k) is device k when there is one, else
// device 0, and a part that needs distinct devices is skipped, with the
// reason, when there are fewer.
class curarray_test : public runtime_test {
protected:
    void SetUp() override {
        runtime_test::SetUp();
#if !RUVOVERA3_BACKEND_CUDA
        nothrow_fail_nth = 0;
        hr::set_device_count(3);
#endif
        if (cudaGetDeviceCount(&devices_) != cudaSuccess) devices_ = 0;
    }
    void TearDown() override {
#if !RUVOVERA3_BACKEND_CUDA
        disarm_all();
#endif
        curarray_free(&q);
        runtime_test::TearDown();
    }

    int device(int k) const { return k < devices_ ? k : 0; }
    bool has_devices(int n) const { return devices_ >= n; }

    testing::AssertionResult make_host(const table& t, int on_device = 0) {
        if (!fill_host(q, t, on_device)) return testing::AssertionFailure() << "the host side could not be set up";
        return testing::AssertionSuccess();
    }
    // Mirrored on `on_device`, with `caller` current afterwards.
    testing::AssertionResult make_mirrored(const table& t, int on_device, int caller = 0) {
        if (auto made = make_host(t); !made) return made;
        cudaSetDevice(on_device);
        if (curarray_device_new(&q) != 1) return testing::AssertionFailure() << "curarray_device_new failed";
        if (auto m = mirrored(q); !m) return m;
        cudaSetDevice(caller);
        return testing::AssertionSuccess();
    }
    void expect_live_blocks(long long n) const {
        if (counted) EXPECT_EQ(live_allocations() - live_at_start_, n) << "device allocations";
    }
    void release_and_check_no_leak() {
        EXPECT_EQ(curarray_free(&q), 1);
        expect_live_blocks(0);
    }

    rec_t q;
    int devices_ = 0;
};

#define SKIP_UNLESS_DEVICES(n)                                                                            \
    do {                                                                                                  \
        if (!has_devices(n)) GTEST_SKIP() << "the rest needs " << (n) << " devices; there are " << devices_; \
    } while (0)

const table sample = {{1, 2, 3}, {4, 5}, {6}, {}, {7, 8, 9, 10}};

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
        const long long mallocs = malloc_count();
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
        if (counted) EXPECT_EQ(malloc_count(), mallocs);
        EXPECT_EQ(curarray_free(&r), 1);
    }
    expect_live_blocks(0);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    EXPECT_EQ(curarray_host_init<int>(nullptr, 0, 3), -1);
    ASSERT_TRUE(make_host({{1, 2}}));
    EXPECT_EQ(curarray_host_init(&q, 1, -1), -2);
    EXPECT_EQ(q.device, 0);
    EXPECT_THAT(host_side(q), ElementsAre(ElementsAre(1, 2)));
}

TEST_F(curarray_test, host_init_on_a_used_record_releases_its_storage_first) {
    ASSERT_TRUE(make_mirrored(sample, device(1), device(2)));
    ASSERT_EQ(curarray_host_init(&q, device(2), 3), 1);
    expect_live_blocks(0);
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
        const device_view device_before = read_device(q);
        const int* storage_before = q.hostarrays[1];
        const long long mallocs = malloc_count();

        EXPECT_EQ(curarray_resize(&q, 1, c.length), 1);
        EXPECT_EQ(host_side(q), (table{{9}, c.after, {4, 4}})) << c.length;
        EXPECT_TRUE(consistent(q));
        if (c.length == int(c.before.size())) EXPECT_EQ(q.hostarrays[1], storage_before);
        EXPECT_EQ(read_device(q), device_before) << "resize touched the device side";
        if (counted) EXPECT_EQ(malloc_count(), mallocs);
        release_and_check_no_leak();
    }
}

TEST_F(curarray_test, resize_outside_the_record_changes_nothing) {
    ASSERT_TRUE(make_host({{1, 2}, {3}}));
    for (int index : {-1, 2, 1000}) EXPECT_EQ(curarray_resize(&q, index, 4), -2) << index;
    EXPECT_EQ(curarray_resize<int>(nullptr, 0, 4), -1);
    EXPECT_EQ(host_side(q), (table{{1, 2}, {3}}));

    rec_t freed;  // a released record has no sub-arrays left to index
    ASSERT_EQ(curarray_host_init(&freed, 0, 3), 1);
    ASSERT_EQ(curarray_free(&freed), 1);
    EXPECT_EQ(freed.N, 0);
    EXPECT_EQ(curarray_resize(&freed, 1, 4), -2);
}

TEST_F(curarray_test, device_new_builds_the_mirror_on_the_current_device) {
    ASSERT_TRUE(make_host(sample, 0));
    cudaSetDevice(device(2));
    const long long mallocs = malloc_count();
    ASSERT_EQ(curarray_device_new(&q), 1);
    EXPECT_EQ(q.device, device(2));
    EXPECT_EQ(current_device(), device(2));
    EXPECT_TRUE(mirrored(q));
    EXPECT_EQ(q.devarrays[3], nullptr);
    // The device copy, its two tables and one block per non-empty sub-array.
    if (counted) EXPECT_EQ(malloc_count() - mallocs, 3 + non_empty(sample));
    expect_live_blocks(3 + non_empty(sample));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    EXPECT_EQ(curarray_device_new<int>(nullptr), -1);
    for (int n : {0, -1}) {  // no sub-arrays at all: an initialised and a never-initialised record
        rec_t r;
        if (n == 0) ASSERT_EQ(curarray_host_init(&r, 0, 0), 1);
        ASSERT_EQ(curarray_device_new(&r), 1);
        EXPECT_TRUE(mirrored(r));
        EXPECT_EQ(curarray_free(&r), 1);
    }
}

TEST_F(curarray_test, device_new_on_a_mirrored_record_replaces_its_device_side) {
    ASSERT_TRUE(make_mirrored(sample, device(1), device(2)));
    ASSERT_TRUE(set_sub(q, 3, {11, 12}));
    ASSERT_TRUE(set_sub(q, 0, {}));
    q.hostarrays[4][0] = 70;
    ASSERT_EQ(curarray_device_new(&q), 1);
    EXPECT_EQ(q.device, device(2));
    EXPECT_TRUE(mirrored(q));
    EXPECT_EQ(host_side(q), (table{{}, {4, 5}, {6}, {11, 12}, {70, 8, 9, 10}}));
    expect_live_blocks(3 + 4);
}

TEST_F(curarray_test, push_reallocates_only_what_changed_and_copies_every_sub_array) {
    ASSERT_TRUE(make_mirrored(sample, device(1), device(2)));
    const std::vector<int*> before(q.devarrays, q.devarrays + q.N);
    ASSERT_TRUE(set_sub(q, 0, {1, 2, 3}));  // same length: no reallocation, data still copied
    q.hostarrays[0][1] = 20;
    ASSERT_TRUE(set_sub(q, 1, {4, 5, 50, 51}));  // grows
    ASSERT_TRUE(set_sub(q, 2, {}));              // emptied
    ASSERT_TRUE(set_sub(q, 3, {30, 31}));        // was empty
    q.hostarrays[4][3] = 100;                    // data only
    const long long mallocs = malloc_count();

    std::string out = captured_stdout([&] { EXPECT_EQ(curarray_push(&q), 1); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(current_device(), device(2));
    EXPECT_TRUE(mirrored(q));
    EXPECT_EQ(q.device, device(1));
    EXPECT_EQ(q.devarrays[0], before[0]);
    EXPECT_EQ(q.devarrays[4], before[4]);
    EXPECT_EQ(q.devarrays[2], nullptr);
    if (counted) EXPECT_EQ(malloc_count() - mallocs, 2);  // sub-arrays 1 and 3
    expect_live_blocks(3 + 4);
    EXPECT_EQ(host_side(q), (table{{1, 20, 3}, {4, 5, 50, 51}, {}, {30, 31}, {7, 8, 9, 100}}));
}

TEST_F(curarray_test, push_and_pull_without_a_device_side_change_nothing) {
    ASSERT_TRUE(make_host(sample, device(1)));
    cudaSetDevice(device(2));
    const long long mallocs = malloc_count();
    const std::string out = captured_stdout([&] {
        EXPECT_EQ(curarray_push(&q), -2);
        EXPECT_EQ(curarray_pull(&q), -2);
        EXPECT_EQ(curarray_push<int>(nullptr), -1);
        EXPECT_EQ(curarray_pull<int>(nullptr), -1);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(host_side(q), sample);
    EXPECT_EQ(q.device, device(1));
    EXPECT_EQ(current_device(), device(2));
    if (counted) EXPECT_EQ(malloc_count(), mallocs);
    expect_live_blocks(0);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(curarray_test, pull_copies_data_and_replaces_host_storage_whose_length_changed) {
    ASSERT_TRUE(make_mirrored(sample, device(1), device(2)));

    // A kernel that changes data only: host storage stays, data arrive.
    const std::vector<int*> storage(q.hostarrays, q.hostarrays + q.N);
    vedariv::launch_kernel(vedariv::test_korcurarray1_kf1, 2, 2, q.devptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(captured_stdout([&] { EXPECT_EQ(curarray_pull(&q), 1); }), "");
    EXPECT_EQ(std::vector<int*>(q.hostarrays, q.hostarrays + q.N), storage);
    EXPECT_EQ(host_side(q), (table{{0, 1, 2}, {0, 1}, {0}, {}, {0, 1, 2, 3}}));
    EXPECT_EQ(current_device(), device(2));

    // Lengths and storage changed on the device: the host follows, taking the
    // device's pointers and discarding its own contents.
    q.hostarrays[0][0] = 99;
    ASSERT_TRUE(write_device_length(q, 0, 2));
    ASSERT_TRUE(write_device_element(q, 0, 1, 41));
    int* handed = replace_device_storage(q, 3, {42, 43, 44});
    ASSERT_NE(handed, nullptr);
    ASSERT_TRUE(swap_device_entries(q, 1, 4));
    EXPECT_EQ(curarray_pull(&q), 1);
    EXPECT_EQ(host_side(q), (table{{0, 41}, {0, 1, 2, 3}, {0}, {42, 43, 44}, {0, 1}}));
    EXPECT_EQ(q.devarrays[3], handed);
    EXPECT_TRUE(consistent(q));

    // The sides agree on every pointer now; only sub-array 0 (length 2 on
    // both sides, storage for 3) keeps its block, so push allocates nothing.
    const long long mallocs = malloc_count();
    EXPECT_EQ(curarray_push(&q), 1);
    if (counted) EXPECT_EQ(malloc_count(), mallocs);
    EXPECT_TRUE(mirrored(q));
}

TEST_F(curarray_test, push_releases_device_storage_of_a_sub_array_emptied_on_the_device) {
    ASSERT_TRUE(make_mirrored(sample, device(1)));
    ASSERT_TRUE(write_device_length(q, 2, 0));
    ASSERT_EQ(curarray_pull(&q), 1);
    EXPECT_EQ(q.Narr[2], 0);
    EXPECT_EQ(q.hostarrays[2], nullptr);
    EXPECT_NE(q.devarrays[2], nullptr);  // still the device's block
    const long long live = live_allocations();
    ASSERT_EQ(curarray_push(&q), 1);
    EXPECT_EQ(q.devarrays[2], nullptr);
    if (counted) EXPECT_EQ(live_allocations(), live - 1);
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
    for (int n : {8, 2}) {
        ASSERT_TRUE(make_mirrored(sample, device(1), device(2)));
        ASSERT_TRUE(write_device_element(q, 0, 0, 77));  // a device change that pull must not bring over
        const device_view device_before = read_device(q);
        change_count(q, n);
        for (int i = 5; i < n; ++i) ASSERT_TRUE(set_sub(q, i, {i, i}));
        const table host_before = host_side(q);

        EXPECT_EQ(curarray_pull(&q), -5) << n;
        EXPECT_EQ(host_side(q), host_before);
        EXPECT_EQ(read_device(q), device_before);
        EXPECT_EQ(current_device(), device(2));

        EXPECT_EQ(curarray_push(&q), 1) << n;
        EXPECT_EQ(q.device, device(1));
        EXPECT_EQ(current_device(), device(2));
        EXPECT_TRUE(mirrored(q));
        EXPECT_EQ(host_side(q), host_before);
        expect_live_blocks(3 + non_empty(host_before));
        release_and_check_no_leak();
    }
}

TEST_F(curarray_test, device_delete_keeps_the_host_side_for_a_rebuild) {
    ASSERT_TRUE(make_host(sample, device(1)));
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
    expect_live_blocks(0);
    EXPECT_EQ(current_device(), device(2));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    cudaSetDevice(0);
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
    expect_live_blocks(0);
    EXPECT_EQ(current_device(), device(2));
    EXPECT_EQ(curarray_free(&q), 1);  // again, on an empty record
    EXPECT_EQ(curarray_free<int>(nullptr), -1);

    // A host-only record whose device side was released has device -1: its
    // release selects no device and leaves no error behind.
    ASSERT_TRUE(make_mirrored(sample, device(1), device(2)));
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
        start[i].assign(i % 6, -1);
        for (int j = 0; j < i % 6; ++j) expected[i].push_back(j);
    }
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
    for (int i = 0; i < q.N; ++i) EXPECT_EQ(device_holding(q.devarrays[i]), q.Narr[i] > 0 ? 1 : -1) << i;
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

const char* const selftest_output =
    "test_korcurarray1:\n"
    "array[0], size 5\narray[1], size 5\narray[2], size 5\narray[3], size 5\narray[4], size 5\n"
    "array[0], size 0\narray[1], size 1\narray[2], size 2\narray[3], size 3\narray[4], size 4\n";

TEST_F(curarray_test, self_test_prints_its_report) {
    cudaSetDevice(device(2));
    EXPECT_EQ(captured_stdout(vedariv::test_korcurarray1), selftest_output);
    EXPECT_EQ(current_device(), device(2));
#if !RUVOVERA3_BACKEND_CUDA
    EXPECT_EQ(hr::last_launch().blocks, 128);
    EXPECT_EQ(hr::last_launch().threads, 1);
#endif
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(curarray_selftest_executable, runs_the_self_test_by_name) {
    RUVOVERA3_REQUIRE_DEVICE();
    std::FILE* p = popen(RUVOVERA3_SELFTEST_EXE " test_korcurarray1", "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out, selftest_output);
}

// ---- The host layer only: faults, failed host allocations, emulated devices

#if !RUVOVERA3_BACKEND_CUDA

using testing::MatchesRegex;

TEST_F(curarray_test, host_init_table_allocation_failure_leaves_the_record_empty) {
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

#endif  // !RUVOVERA3_BACKEND_CUDA

// Random sequences of host and device changes, pushes and pulls applied to a
// record and to the model of both sides, compared after every step. On the
// host backend some pushes run with an allocation or a copy failing, and the
// pulls that follow must keep what the host held.
TEST_F(curarray_test, random_sequences_match_a_model_of_both_sides) {
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 rng(seed);
        const auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
#if !RUVOVERA3_BACKEND_CUDA
        // Faulted pushes draw from a stream of their own.
        std::mt19937 fault_rng(seed + 100);
        const auto pick_fault = [&fault_rng](int lo, int hi) {
            return std::uniform_int_distribution<int>(lo, hi)(fault_rng);
        };
#endif
        model m;
        const int n0 = pick(1, 6);
        ASSERT_EQ(curarray_host_init(&q, 0, n0), 1);
        m.init(n0);

        for (int step = 0; step < 3000; ++step) {
            const int caller = device(pick(0, 2));
            cudaSetDevice(caller);
            const int n = q.N;
            const int op = pick(0, 16);
            int status = 1, expected = 1;
            bool strict = false;    // the sides must now be equal
            bool plausible = true;  // the status is one the operation may return
            if (op <= 2) {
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
                    const int length = pick(0, int(m.dev[i].size()));
                    m.dev[i].resize(length);
                    ASSERT_TRUE(write_device_length(q, i, length));
                } else if (op == 8) {
                    const int k = pick(0, n - 1);
                    std::swap(m.dev[i], m.dev[k]);
                    std::vector<bool>::swap(m.unmirrored[i], m.unmirrored[k]);
                    ASSERT_TRUE(swap_device_entries(q, i, k));
                    m.pointers_moved = m.pointers_moved || i != k;
                } else if (op == 9) {
                    std::vector<int> values(pick(1, 6));
                    for (int& v : values) v = pick(-1000, 1000);
                    ASSERT_NE(replace_device_storage(q, i, values), nullptr);
                    m.dev[i] = values;
                    m.unmirrored[i] = false;
                    m.pointers_moved = m.pointers_handed_over = true;
                }
#if !RUVOVERA3_BACKEND_CUDA
            } else if (op <= 11 && m.mirrored && pick_fault(0, 3) == 0) {
                // A push with one allocation or copy failing: every sub-array
                // ends mirrored or unmirrored, as the device side shows.
                const fault f = pick_fault(0, 1) == 0 ? fault::malloc : fault::memcpy;
                const int k = pick_fault(1, f == fault::malloc ? 4 : 3 + n + 3);
                captured_stdout([&] {
                    arm(f, k);
                    status = curarray_push(&q);
                    disarm_all();
                });
                expected = status;
                plausible = m.push_failed(status, q);
                strict = status == 1;
#endif
            } else if (op <= 11) {
                status = curarray_push(&q);
                expected = m.push_status();
                if (m.mirrored) {
                    m.pushed();
                    strict = true;
                }
            } else if (op <= 13) {
                status = curarray_pull(&q);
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
                    m.built(caller);
                    strict = true;
                } else if (pick(0, 5) == 0) {
                    const int count = pick(0, 6);
                    status = curarray_host_init(&q, device(pick(0, 2)), count);
                    m.init(count);
                }
            }
            std::string problem = plausible ? model_problem(q, m) : "a faulted push returned " + std::to_string(status);
            if (problem.empty() && status != expected) {
                problem = "status " + std::to_string(status) + ", expected " + std::to_string(expected);
            }
            if (problem.empty() && strict) problem = mirror_problem(q);
            if (problem.empty() && current_device() != caller) problem = "current device not restored";
            if (problem.empty() && cudaGetLastError() != cudaSuccess) problem = "error left pending";
            if (!problem.empty()) {
                ADD_FAILURE() << "seed " << seed << ", step " << step << ", operation " << op << ": " << problem;
                if (m.pointers_handed_over) curarray_pull(&q);
                return;
            }
        }
        if (m.pointers_handed_over) ASSERT_EQ(curarray_pull(&q), m.pull_status());
        release_and_check_no_leak();
    }
}

}  // namespace
