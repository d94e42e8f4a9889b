// cuarray<T>: host role, device copies and their statuses, the self-test.
#include "ruvovera3.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

#include "support/cuarray_helpers.hpp"
#include "test_support.hpp"

namespace {

using vedariv::cuarray;
using testing::ElementsAre;
using testing::ElementsAreArray;

// An empty array gives an empty range. The length must not be negative or more than data holds.
std::vector<float> elements(const cuarray<float>& a) { return {a.data, a.data + a.length}; }

TEST(cuarray_host, starts_empty_and_resizes_keeping_leading_elements) {
    cuarray<float> a;
    EXPECT_EQ(a.length, 0);
    EXPECT_EQ(a.data, nullptr);
    a.resize(100);
    // This matcher also passes on an empty range, so the length check after it is needed to show
    // that there are 100 zeros.
    EXPECT_THAT(elements(a), testing::Each(0.0f));
    EXPECT_EQ(a.length, 100);

    cuarray<float> b = filled(3);
    b.resize(5);
    EXPECT_THAT(elements(b), ElementsAre(1, 2, 3, 0, 0));
    b.resize(3);
    EXPECT_THAT(elements(b), ElementsAre(1, 2, 3));
    // A resize to the present length must leave the elements alone.
    b.resize(3);
    EXPECT_THAT(elements(b), ElementsAre(1, 2, 3));
}

TEST(cuarray_host, resize_to_zero_or_negative_empties_the_array) {
    for (int n : {0, -1, -100}) {
        cuarray<int> a;
        // Filled first, so that the second resize has storage to give up.
        a.resize(4);
        a.resize(n);
        EXPECT_EQ(a.length, 0) << n;
        EXPECT_EQ(a.data, nullptr) << n;
    }
}

TEST(cuarray_host, copies_are_deep_and_moves_transfer_ownership) {
    cuarray<float> a = filled(4);
    cuarray<float> b(a);
    EXPECT_NE(b.data, a.data);
    EXPECT_THAT(elements(b), ElementsAre(1, 2, 3, 4));
    // Writing through b and then reading a shows that the two share no storage.
    b.data[0] = 9;
    EXPECT_EQ(a.data[0], 1);

    cuarray<float> c;
    c = a;
    EXPECT_THAT(elements(c), ElementsAre(1, 2, 3, 4));
    c = c;  // self-assignment keeps the elements
    EXPECT_THAT(elements(c), ElementsAre(1, 2, 3, 4));

    // The address is the evidence: moved storage keeps it, while a copy made beside the original
    // has another. It goes from a to d and then to c.
    float* owned = a.data;
    cuarray<float> d(std::move(a));
    EXPECT_EQ(d.data, owned);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.length, 0);
    c = std::move(d);
    EXPECT_EQ(c.data, owned);
    EXPECT_EQ(d.data, nullptr);
}

TEST(cuarray_host, indexing_reaches_the_elements) {
    cuarray<int> a;
    a.resize(3);
    a[1] = 7;
    const cuarray<int>& ca = a;
    EXPECT_EQ(ca[1], 7);
    EXPECT_EQ(a.data[1], 7);
}

using cuarray_device = runtime_test;

// Status 1 means success. The copy takes two device blocks, the record and the elements it points
// to, and device_free also sets the caller's pointer to null.
TEST_F(cuarray_device, send_to_a_null_pointer_builds_a_device_copy) {
    cuarray<float> a = filled(5);
    cuarray<float>* d = nullptr;
    EXPECT_EQ(a.device_send(&d), 1);
    ASSERT_NE(d, nullptr);
    const device_cuarray v = read_back(d);
    EXPECT_EQ(v.length, 5);
    EXPECT_THAT(v.elements, ElementsAre(1, 2, 3, 4, 5));
    EXPECT_TRUE(holds_live_blocks(2));
    a.device_free(&d);
    EXPECT_EQ(d, nullptr);
}

TEST_F(cuarray_device, send_of_the_same_length_copies_only_the_elements) {
    cuarray<float> a = filled(5);
    cuarray<float>* d = nullptr;
    ASSERT_EQ(a.device_send(&d), 1);
    cuarray<float>* const first = d;
    // Both addresses are noted to show that the second send reuses them. This read-back comes
    // before the counter starts, so nothing it does is counted.
    const float* const first_data = read_back(d).data;
    for (int i = 0; i < 5; ++i) a.data[i] = 10.0f * float(i);
    const runtime_counts::since counts;
    EXPECT_EQ(a.device_send(&d), 1);
    EXPECT_TRUE(counts.allocations_made(0));
    EXPECT_EQ(d, first);
    const device_cuarray v = read_back(d);
    EXPECT_EQ(v.data, first_data);
    EXPECT_THAT(v.elements, ElementsAre(0, 10, 20, 30, 40));
    a.device_free(&d);
}

TEST_F(cuarray_device, send_of_another_length_replaces_the_copy) {
    cuarray<float> a = filled(5);
    cuarray<float>* d = nullptr;
    ASSERT_EQ(a.device_send(&d), 1);
    // Only the host array grows here; the device record still says 5, and the next send has to act
    // on the difference.
    a.resize(7);
    EXPECT_EQ(a.device_send(&d), 1);
    const device_cuarray v = read_back(d);
    EXPECT_EQ(v.length, 7);
    EXPECT_THAT(v.elements, ElementsAre(1, 2, 3, 4, 5, 0, 0));
    EXPECT_TRUE(holds_live_blocks(2));  // the old pair is gone
    a.device_free(&d);
}

// An array with no usable elements still gets a device record, with length 0 and null data. It
// takes one block, as there are no elements to hold.
TEST_F(cuarray_device, null_data_or_negative_length_sends_an_empty_record) {
    cuarray<float> no_data;
    no_data.length = 3;  // data stays null
    cuarray<float> negative;
    negative.length = -2;
    for (cuarray<float>* a : {&no_data, &negative}) {
        cuarray<float>* d = nullptr;
        EXPECT_EQ(a->device_send(&d), 1);
        const device_cuarray v = read_back(d);
        EXPECT_EQ(v.length, 0);
        EXPECT_EQ(v.data, nullptr);
        EXPECT_TRUE(holds_live_blocks(1));
        a->device_free(&d);
        // Makes the length agree with the null data again before the array is destroyed.
        a->length = 0;
    }
}

TEST_F(cuarray_device, device_free_of_null_does_nothing) {
    cuarray<float> a;
    cuarray<float>* d = nullptr;
    a.device_free(&d);
    // A null handle is accepted as well as a handle that holds null.
    a.device_free(nullptr);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// The elements run from 0 to 99 and add up to 99 * 100 / 2 = 4950. A launch of 1 x 1 means that a
// single thread does all the additions, which fixes their order.
TEST_F(cuarray_device, the_device_sum_kernel_adds_in_order) {
    cuarray<float> a = filled(100, 0.0f);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vedariv::test_cuarray_sum(&a), 4950.0f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: res=1\n");
    EXPECT_TRUE(runtime_counts::last_launch_was(1, 1));
    // Single precision, ascending: 2^24 + 1 + 1 stays 2^24.
    cuarray<float> b;
    // Adding the two ones first would give 16777218, so the expected value tells ascending order
    // from that one.
    b.resize(3);
    b.data[0] = 16777216.0f;
    b.data[1] = 1.0f;
    b.data[2] = 1.0f;
    testing::internal::CaptureStdout();
    EXPECT_EQ(vedariv::test_cuarray_sum(&b), 16777216.0f);
    testing::internal::GetCapturedStdout();
}

TEST_F(cuarray_device, the_self_test_prints_its_three_lines) {
    EXPECT_EQ(captured_stdout(vedariv::test_cuarray), "q1.length=100\nerror: res=1\nsum of array: 4950\n");
}

// ---- Reading a device copy back, arrays of value types --------------------

// Doubles each element of the device copy in place.
template <typename T>
KORCU_KERNEL void double_in_place_kf(cuarray<T>* a) {
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    // Threads past the length do nothing, so the grid may be larger than the array. The element is
    // added to itself, so a type needs only operator+ to use this kernel.
    if (i < a->length) a->data[i] = a->data[i] + a->data[i];
}

TEST_F(cuarray_device, receive_reads_the_device_copy_back_after_a_kernel) {
    cuarray<float> a = filled(300);
    cuarray<float>* d = nullptr;
    ASSERT_EQ(a.device_send(&d), 1);
    // 3 x 128 = 384 threads cover the 300 elements.
    vedariv::launch_kernel(double_in_place_kf<float>, 3, 128, d);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    cuarray<float> back;  // of another length first: it takes the copy's
    back.resize(7);
    EXPECT_EQ(back.device_receive(d), 1);
    ASSERT_EQ(back.length, 300);
    // The kernel changed only the device copy, so a still holds the values from before the
    // doubling.
    for (int i = 0; i < 300; ++i) EXPECT_EQ(back.data[i], 2.0f * a.data[i]) << i;
    EXPECT_EQ(read_back(d).length, 300);  // the device copy stays
    a.device_free(&d);
}

TEST_F(cuarray_device, receive_of_an_empty_record_empties_the_array) {
    cuarray<float> empty;
    cuarray<float>* d = nullptr;
    ASSERT_EQ(empty.device_send(&d), 1);
    // b starts with 4 elements, so the receive has to drop them.
    cuarray<float> b = filled(4);
    EXPECT_EQ(b.device_receive(d), 1);
    EXPECT_EQ(b.length, 0);
    EXPECT_EQ(b.data, nullptr);
    empty.device_free(&d);
}

// Arrays of the vector and complex types: resize gives zeros, and the
// elements travel as raw bytes through a send, a kernel and a read-back.
template <typename T>
void value_type_round_trip(const T& sample) {
    // The second resize has to grow an array that already holds elements, and all 40 must then be
    // zero byte for byte.
    cuarray<T> a;
    a.resize(2);
    a.resize(40);
    ASSERT_EQ(a.length, 40);
    const T zero{};
    for (int i = 0; i < 40; ++i) ASSERT_EQ(std::memcmp(&a.data[i], &zero, sizeof(T)), 0) << i;
    a.data[3] = sample;
    cuarray<T>* d = nullptr;
    ASSERT_EQ(a.device_send(&d), 1);
    vedariv::launch_kernel(double_in_place_kf<T>, 2, 32, d);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    cuarray<T> back;
    ASSERT_EQ(back.device_receive(d), 1);
    ASSERT_EQ(back.length, 40);
    // Formed with the same addition as in the kernel. The samples used are short binary fractions
    // whose doubles are exact, so host and device results can be compared as bytes.
    T twice = sample;
    twice = twice + sample;
    EXPECT_EQ(std::memcmp(&back.data[3], &twice, sizeof(T)), 0);
    EXPECT_EQ(std::memcmp(&back.data[39], &zero, sizeof(T)), 0);
    a.device_free(&d);
}

TEST_F(cuarray_device, arrays_of_vectors_and_complex_numbers_resize_send_and_come_back) {
    value_type_round_trip(vedariv::cuvec3f(1.5f, -2.0f, 0.25f));
    value_type_round_trip(vedariv::cmp::cucomp64(3.0f, -0.5f));
}

// A device record of another length than the array: a shorter one would be
// overrun, so nothing is copied; a longer one takes the array's elements at
// its front.
TEST_F(cuarray_device, copy_into_a_record_of_another_length) {
    // The record holds 1, 2, 3 and the array counts up from 10. Five elements do not fit and give
    // -1, two replace the front and leave the 3, and three replace them all.
    struct {
        int array_length;
        int status;
        std::vector<float> device_after;
    } const cases[] = {
        {5, -1, {1, 2, 3}},
        {2, 1, {10, 11, 3}},
        {3, 1, {10, 11, 12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.array_length);
        cuarray<float> on_device = filled(3);
        cuarray<float>* d = nullptr;
        ASSERT_EQ(on_device.device_send(&d), 1);
        const float* const block = read_back(d).data;
        const runtime_counts::since counts;

        cuarray<float> a = filled(c.array_length, 10.0f);
        EXPECT_EQ(a._device_send_copy(d), c.status);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // a refusal asks the runtime nothing
        EXPECT_TRUE(counts.allocations_made(0));
        const device_cuarray v = read_back(d);
        // A shorter array changes neither the record's length nor its element block.
        EXPECT_EQ(v.length, 3);
        EXPECT_EQ(v.data, block);
        EXPECT_THAT(v.elements, ElementsAreArray(c.device_after));
        on_device.device_free(&d);
    }
}

}  // namespace
