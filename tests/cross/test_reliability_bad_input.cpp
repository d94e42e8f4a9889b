// Every public function that takes a pointer, a count, a length or an index,
// called with null pointers, zero and negative values and the largest int:
// each answers with a documented status or a clear message, never crashes
// and never touches memory outside its objects (the sanitizer build checks
// the last). The count of inputs tried is printed.
//
// Allocations the size of the largest int, tried in a child process whose
// address space is too small for them, are the host backend's cases
// (host/test_reliability_bad_input_host.cpp), in the same suite and count.
#include "ruvovera3.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/bad_input_fixture.hpp"
#include "test_support.hpp"

namespace {

using bad_input_support::bad_input;
using bad_input_support::tried;
using vedariv::cuarray;
using vedariv::curarray;
using testing::StartsWith;

// Counts that stand for no elements. INT_MIN has no positive counterpart in int, so a callee that
// negated or took the absolute value of a count would overflow on it.
const int bad_counts[] = {0, -1, -7, INT_MIN};

// The calls a function made, to show that a refusal made none. Only the host
// layer counts calls: under the cuda backend this part of a case checks
// nothing, and the statuses and messages are what the device run compares.
using runtime_calls = runtime_counts::since;

// ---- Device array ----------------------------------------------------------

TEST_F(bad_input, cuarray_resize_to_zero_or_a_negative_length_empties_the_array) {
    // The first resize gives the array storage, so the bad length has something to release. The
    // second call with the same n then meets an array whose data is already null.
    for (int n : bad_counts) {
        SCOPED_TRACE(n);
        cuarray<float> a;
        a.resize(3);
        a.resize(n);
        EXPECT_EQ(a.length, 0);
        EXPECT_EQ(a.data, nullptr);
        a.resize(n);  // and again, on the empty array
        EXPECT_EQ(a.length, 0);
        tried(2);
    }
}

TEST_F(bad_input, cuarray_sends_refuse_null_destinations) {
    // Four real elements, so that the null destination is the one thing wrong with these calls.
    cuarray<float> a;
    a.resize(4);
    // Constructed right before the calls it watches, so that what it reports belongs to them and
    // not to the set-up above.
    const runtime_calls calls;
    EXPECT_EQ(a.device_send(nullptr), -1);
    EXPECT_EQ(a._device_send_overwrite(nullptr), -1);
    a.device_free(nullptr);
    EXPECT_TRUE(calls.nothing_made());
    // A null device record: the copy fails and says so.
    EXPECT_EQ(a._device_send_copy(nullptr), -1);
    // A weaker check than the one before it: the copy to a null record may ask the runtime and
    // fail there, but it must not allocate anything on the way.
    EXPECT_TRUE(calls.allocations_made(0));
    // Takes the error the failed copy may have left pending, because the runtime keeps it until it
    // is read and a later check would see it.
    cudaGetLastError();
    tried(4);
}

TEST_F(bad_input, cuarray_without_elements_sends_an_empty_record) {
    // Lengths that no data backs: zero, negative, the largest int.
    for (int n : {0, -1, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(n);
        cuarray<float> a;
        // The length is set by hand, not through resize, so the record claims n elements while
        // data is null. With INT_MAX the claim is about 8 GiB of floats, and the send must still
        // succeed with a record of length 0 instead of trusting the field.
        a.length = n;  // data stays null
        cuarray<float>* d = nullptr;
        EXPECT_EQ(a.device_send(&d), 1);
        // Reads the device record itself back, since the status alone does not show what length a
        // kernel would see. Its data is expected to be null, so rec has nothing to give up before
        // it is destroyed.
        cuarray<float> rec;
        ASSERT_EQ(cudaMemcpy(&rec, d, sizeof rec, cudaMemcpyDeviceToHost), cudaSuccess);
        EXPECT_EQ(rec.length, 0);
        EXPECT_EQ(rec.data, nullptr);
        a.device_free(&d);
        EXPECT_EQ(d, nullptr);
        // Puts the hand-made length back in step with the null data before the array goes out of
        // scope.
        a.length = 0;
        tried();
    }
}

// The device block holds 2 floats, 8 bytes, while the copy from the longer array would write 64
// floats, 256 bytes. The case checks the refusal, then the unchanged elements, then that the
// sending call which may reallocate accepts the same pair.
TEST_F(bad_input, cuarray_copy_into_a_shorter_device_record_is_refused) {
    cuarray<float> shorter;
    shorter.resize(2);
    shorter.data[0] = 1.0f;
    shorter.data[1] = 2.0f;
    cuarray<float>* d = nullptr;
    ASSERT_EQ(shorter.device_send(&d), 1);
    cuarray<float> longer;
    longer.resize(64);
    // The copy would run past the device block: it is refused before the
    // runtime is asked (a GPU would not refuse it), and the device keeps its
    // elements.
    EXPECT_EQ(longer._device_send_copy(d), -1);
    // No pending error here is what shows that the length comparison, and not a failed runtime
    // copy, produced the -1.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    cuarray<float> rec;
    ASSERT_EQ(cudaMemcpy(&rec, d, sizeof rec, cudaMemcpyDeviceToHost), cudaSuccess);
    // The elements live in a second device block that the record points to, so reading them takes
    // two copies: the record first, then the data through rec.data.
    float back[2] = {0, 0};
    ASSERT_EQ(cudaMemcpy(back, rec.data, sizeof back, cudaMemcpyDeviceToHost), cudaSuccess);
    // The record came back byte for byte, so rec.data is a device address. It has to be dropped
    // before rec is destroyed, or the host destructor would try to release it as host memory.
    rec.data = nullptr;
    EXPECT_EQ(back[0], 1.0f);
    EXPECT_EQ(back[1], 2.0f);
    // device_send itself notices the other length and rebuilds.
    EXPECT_EQ(longer.device_send(&d), 1);
    longer.device_free(&d);
    tried(2);
}

TEST_F(bad_input, cuarray_sum_self_test_refuses_a_null_array) {
    // Starts at a value the function does not return for a null array, so the 0 checked below must
    // come from the call.
    float sum = -1.0f;
    const runtime_calls calls;
    const std::string out = captured_stdout([&] { sum = vedariv::test_cuarray_sum(nullptr); });
    EXPECT_EQ(sum, 0.0f);
    EXPECT_EQ(out, "test_cuarray_sum Error: invalid argument\n");
    EXPECT_TRUE(calls.nothing_made());
    tried();
}

TEST_F(bad_input, error_trap_with_a_null_tag_prints_the_error_alone) {
    void* p = nullptr;
    // A successful call first, so that the trap is seen returning 0 with nothing pending before it
    // is seen returning 1.
    cudaMalloc(&p, 0);  // fine: no error
    EXPECT_EQ(vedariv::cuda_errortrap(nullptr), 0);
    // Freeing an address the runtime did not hand out leaves an invalid-argument error pending,
    // which the next trap call picks up.
    cudaFree(reinterpret_cast<void*>(0x10));  // not an allocation
    int r = 0;
    // The text starts with the space and colon that follow the tag, so a null tag prints as
    // nothing. The status goes out through r because captured_stdout returns the printed text.
    EXPECT_EQ(captured_stdout([&] { r = vedariv::cuda_errortrap(nullptr); }), " :invalid argument\n");
    EXPECT_EQ(r, 1);
    tried(2);
}

// A read-back from no record is refused; one of no elements (a length of 0
// or below) gives an empty array.
TEST_F(bad_input, cuarray_receive_refuses_a_null_record_and_reads_no_elements_as_empty) {
    cuarray<float> back;
    // Two elements on the host side, so that the refusal is made on an array in use rather than on
    // an empty one.
    back.resize(2);
    const runtime_calls calls;
    EXPECT_EQ(back.device_receive(nullptr), -1);
    EXPECT_TRUE(calls.nothing_made());
    tried();

    cuarray<float> two;
    two.resize(2);
    cuarray<float>* d = nullptr;
    ASSERT_EQ(two.device_send(&d), 1);
    cuarray<float> rec;
    ASSERT_EQ(cudaMemcpy(&rec, d, sizeof rec, cudaMemcpyDeviceToHost), cudaSuccess);
    // The true length of the device block, kept so that the record can be repaired before
    // device_free sees it.
    const int length = rec.length;
    for (int n : {0, -1, INT_MIN}) {
        SCOPED_TRACE(n);
        cuarray<float> b;
        // The array starts with 3 elements, so a length of 0 and null data afterwards prove that
        // the read-back emptied it.
        b.resize(3);
        // Forges the device record: the host copy gets the bad length and is written back over the
        // record, while its data pointer goes on naming the real block.
        rec.length = n;
        ASSERT_EQ(cudaMemcpy(d, &rec, sizeof rec, cudaMemcpyHostToDevice), cudaSuccess);
        EXPECT_EQ(b.device_receive(d), 1);
        EXPECT_EQ(b.length, 0);
        EXPECT_EQ(b.data, nullptr);
        tried();
    }
    // Undoes the forgery first, so that the record is freed with the length it was sent with. Only
    // then is the device address dropped from the host copy, since the write-back above still
    // needed it.
    rec.length = length;
    ASSERT_EQ(cudaMemcpy(d, &rec, sizeof rec, cudaMemcpyHostToDevice), cudaSuccess);
    rec.data = nullptr;
    two.device_free(&d);
}

// A read-back from a record whose length its block does not hold is refused
// (the copy of that many elements fails) and leaves the host array as it was.
TEST_F(bad_input, cuarray_receive_refuses_a_record_longer_than_its_block) {
    cuarray<float> back;
    back.resize(2);
    // A marker in the last element. Together with the length of 2 it shows that a failed read-back
    // neither replaced nor partly overwrote the host array.
    back.data[1] = 4.0f;
    cuarray<float> two;
    two.resize(2);
    cuarray<float>* d = nullptr;
    ASSERT_EQ(two.device_send(&d), 1);
    cuarray<float> rec;
    ASSERT_EQ(cudaMemcpy(&rec, d, sizeof rec, cudaMemcpyDeviceToHost), cudaSuccess);
    // The block holds 2 floats, 8 bytes. A length of 3 asks for 12 bytes, just past the end, and
    // 64 asks for 256.
    for (int n : {3, 64}) {  // (INT_MAX: the child below)
        SCOPED_TRACE(n);
        rec.length = n;
        ASSERT_EQ(cudaMemcpy(d, &rec, sizeof rec, cudaMemcpyHostToDevice), cudaSuccess);
        // The status differs from the -1 for a null record: here the record was read and the copy
        // of its elements failed.
        EXPECT_EQ(back.device_receive(d), -3);
        EXPECT_EQ(back.length, 2);
        EXPECT_EQ(back.data[1], 4.0f);
        // The failed copy leaves its error in the runtime. It is cleared so that the record write
        // at the top of the next round, and the clean-up after the loop, start without it.
        cudaGetLastError();
        tried();
    }
    // The record must carry its real length again before the device copy is freed, and rec must
    // let go of the device address before its destructor runs.
    rec.length = 2;
    ASSERT_EQ(cudaMemcpy(d, &rec, sizeof rec, cudaMemcpyHostToDevice), cudaSuccess);
    rec.data = nullptr;
    two.device_free(&d);
}

// ---- Mirrored array --------------------------------------------------------

TEST_F(bad_input, curarray_operations_refuse_a_null_record) {
    const runtime_calls calls;
    // The element type is spelled out in these calls because a bare nullptr gives the compiler
    // nothing to deduce it from.
    EXPECT_EQ(vedariv::curarray_host_init<int>(nullptr, 0, 3), -1);
    EXPECT_EQ(vedariv::curarray_device_new<int>(nullptr), -1);
    EXPECT_EQ(vedariv::curarray_resize<int>(nullptr, 0, 3), -1);
    EXPECT_EQ(vedariv::curarray_push<int>(nullptr), -1);
    EXPECT_EQ(vedariv::curarray_pull<int>(nullptr), -1);
    EXPECT_EQ(vedariv::curarray_device_delete<int>(nullptr), -1);
    EXPECT_EQ(vedariv::curarray_free<int>(nullptr), -1);
    EXPECT_TRUE(calls.nothing_made());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    tried(7);
}

TEST_F(bad_input, curarray_host_init_refuses_a_negative_count_and_changes_nothing) {
    for (int n : {-1, INT_MIN}) {
        SCOPED_TRACE(n);
        curarray<int> q;
        // The record is set up with a sub-array of 3 elements and a marker in the last one.
        // Initialising it again with a negative count must be refused before the old sub-arrays
        // are released, which the count, the length and the marker confirm.
        ASSERT_EQ(vedariv::curarray_host_init(&q, 0, 2), 1);
        ASSERT_EQ(vedariv::curarray_resize(&q, 1, 3), 1);
        q.hostarrays[1][2] = 42;
        EXPECT_EQ(vedariv::curarray_host_init(&q, 0, n), -2);
        EXPECT_EQ(q.N, 2);
        EXPECT_EQ(q.Narr[1], 3);
        EXPECT_EQ(q.hostarrays[1][2], 42);
        // The free succeeds because the refused call left a complete record behind.
        EXPECT_EQ(vedariv::curarray_free(&q), 1);
        tried();
    }
}

TEST_F(bad_input, curarray_with_no_sub_arrays_goes_through_every_operation) {
    curarray<int> q;
    ASSERT_EQ(vedariv::curarray_host_init(&q, 0, 0), 1);
    EXPECT_EQ(q.N, 0);
    // With no sub-arrays there is no valid index, so even index 0 answers -2 although the length
    // of 4 is fine.
    for (int i : {0, -1, INT_MAX, INT_MIN}) EXPECT_EQ(vedariv::curarray_resize(&q, i, 4), -2) << i;
    EXPECT_EQ(vedariv::curarray_device_new(&q), 1);
    // A device record exists even when it describes nothing, so the kernel launched next receives
    // a usable pointer rather than null.
    ASSERT_NE(q.devptr, nullptr);
    // Runs a kernel over the empty record in 2 blocks of 2 threads. The synchronize that follows
    // is needed because a fault inside a kernel shows up when the host waits, not when it
    // launches.
    vedariv::launch_kernel(vedariv::test_korcurarray1_kf1, 2, 2, q.devptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(vedariv::curarray_push(&q), 1);
    EXPECT_EQ(vedariv::curarray_pull(&q), 1);
    EXPECT_EQ(vedariv::curarray_device_delete(&q), 1);
    EXPECT_EQ(vedariv::curarray_free(&q), 1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    tried(10);
}

TEST_F(bad_input, curarray_resize_with_bad_indices_and_lengths) {
    curarray<int> q;
    ASSERT_EQ(vedariv::curarray_host_init(&q, 0, 3), 1);
    ASSERT_EQ(vedariv::curarray_resize(&q, 1, 4), 1);
    for (int j = 0; j < 4; ++j) q.hostarrays[1][j] = j + 1;
    // Three sub-arrays make 0 to 2 the valid indices, so 3 is the first one past the end.
    for (int index : {-1, 3, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(index);
        // The index decides before the length does: a good length, the largest int and a negative
        // one all give -2. A function that tried the allocation first would answer differently for
        // INT_MAX.
        EXPECT_EQ(vedariv::curarray_resize(&q, index, 2), -2);
        EXPECT_EQ(vedariv::curarray_resize(&q, index, INT_MAX), -2);
        EXPECT_EQ(vedariv::curarray_resize(&q, index, -1), -2);
        tried(3);
    }
    // Sub-array 1 must still have its 4 elements after the refused calls. The last one holds 4,
    // because element j was filled with j + 1.
    EXPECT_EQ(q.Narr[1], 4);
    EXPECT_EQ(q.hostarrays[1][3], 4);
    for (int length : bad_counts) {
        SCOPED_TRACE(length);
        // Grows the sub-array again in each round, so that every bad length has storage to
        // release. Unlike a bad index, a length of 0 or below is accepted with status 1 and leaves
        // a null sub-array.
        ASSERT_EQ(vedariv::curarray_resize(&q, 1, 2), 1);
        EXPECT_EQ(vedariv::curarray_resize(&q, 1, length), 1);
        EXPECT_EQ(q.Narr[1], 0);
        EXPECT_EQ(q.hostarrays[1], nullptr);
        tried();
    }
    EXPECT_EQ(vedariv::curarray_free(&q), 1);
}

TEST_F(bad_input, curarray_on_a_device_that_does_not_exist_reports_and_keeps_the_caller_device) {
    const int count = devices_for_a_case(2);
    ASSERT_GE(count, 1);
    // Ordinals run from 0 to count - 1, so count itself is the first one past the end.
    for (int device : {-5, count, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(device);
        curarray<int> q;
        ASSERT_EQ(vedariv::curarray_host_init(&q, 0, 2), 1);
        ASSERT_EQ(vedariv::curarray_resize(&q, 0, 3), 1);
        ASSERT_EQ(vedariv::curarray_device_new(&q), 1);
        // The device that really holds the copy. It has to be back in the record before
        // curarray_free, which otherwise could not release the device side.
        const int real = q.device;
        q.device = device;  // as a caller overwriting the field would
        // Each operation tries to select the device, which the runtime
        // refuses; the traps report it and the caller's device stays.
        std::string out = captured_stdout([&] { vedariv::curarray_push(&q); });
        // Only the start of the output is compared, so further messages from the same failed
        // operation are allowed. The pull below reports under a different tag, dbg1.
        EXPECT_THAT(out, StartsWith("curarray_push cuda error: :invalid device ordinal")) << out;
        out = captured_stdout([&] { vedariv::curarray_pull(&q); });
        EXPECT_THAT(out, StartsWith("dbg1 :invalid device ordinal")) << out;
        // Starts at -1 so that a cudaGetDevice that stored nothing cannot pass for device 0, the
        // device the caller was on.
        int current = -1;
        cudaGetDevice(&current);
        EXPECT_EQ(current, 0);
        // Clears what the refused selections may have left, so that the free on the real device
        // starts without a pending error.
        cudaGetLastError();
        q.device = real;
        EXPECT_EQ(vedariv::curarray_free(&q), 1);
        tried(2);
    }
    // A host-only record naming a bad device releases without a device.
    curarray<int> q;
    // The host initialisation takes the device number without checking it, since no device is
    // needed until curarray_device_new, and this record does not get that far.
    ASSERT_EQ(vedariv::curarray_host_init(&q, INT_MAX, 2), 1);
    ASSERT_EQ(vedariv::curarray_resize(&q, 1, 2), 1);
    EXPECT_EQ(vedariv::curarray_free(&q), 1);
    cudaGetLastError();
    tried();
}

// ---- Buffer operations -----------------------------------------------------

TEST_F(bad_input, reductions_and_fill_with_null_buffers_or_counts_below_one_do_nothing) {
    // Filled with 3 and compared at the end, so that a fill which ran in spite of a bad count
    // would show.
    device_buffer<float> buf(std::vector<float>(8, 3.0f));
    struct input {
        float* buffer;
        int n;
    };
    std::vector<input> inputs;
    // Each input has one thing wrong: a real buffer with a bad count, or a null buffer with a good
    // one. A function that tested just one of the two would fail on half of the list.
    for (int n : bad_counts) inputs.push_back({buf.get(), n});
    for (int n : {1, 8, INT_MAX}) inputs.push_back({nullptr, n});
    for (const input& in : inputs) {
        SCOPED_TRACE(testing::Message() << (in.buffer ? "buffer" : "null") << ", n " << in.n);
        const runtime_calls calls;
        std::string out = captured_stdout([&] {
            EXPECT_EQ(vedariv::dbuff_sum(in.buffer, in.n), 0.0f);
            // Both start at 1, so the zeros checked below must have been stored by the call: with
            // no elements the outputs are written as 0 rather than left alone.
            float lo = 1.0f, hi = 1.0f;
            vedariv::dbuff_minmax(in.buffer, in.n, &lo, &hi);
            EXPECT_EQ(lo, 0.0f);
            EXPECT_EQ(hi, 0.0f);
            vedariv::dbuff_minmax<float>(in.buffer, in.n, nullptr, nullptr);
            vedariv::dbuff_setall(in.buffer, in.n, 9.0f, 2, 2);
            // The random fills advance the caller's seed when they run. Still finding 15 in both
            // seeds shows that the refusal came before any derivation.
            int seed = 15;
            long seed64 = 15;
            vedariv::dbuff_rand_dpr32(in.buffer, in.n, &seed, 2, 2);
            vedariv::dbuff_rand_dpr32n(in.buffer, in.n, &seed, 2, 2);
            vedariv::dbuff_rand_dpr64(in.buffer, in.n, &seed64, 2, 2);
            EXPECT_EQ(seed, 15);
            EXPECT_EQ(seed64, 15);
        });
        EXPECT_EQ(out, "");
        // Checked after the whole group, so one runtime call from any of these functions fails the
        // input.
        EXPECT_TRUE(calls.nothing_made());
        tried(7);
    }
    EXPECT_EQ(buf.read(), std::vector<float>(8, 3.0f));
}

TEST_F(bad_input, minmax_with_null_outputs_still_runs_and_stores_nothing) {
    // Every element is 3, so both the minimum and the maximum must come out as 3, and the -1 in lo
    // and hi cannot be mistaken for a result.
    device_buffer<float> buf(std::vector<float>(40, 3.0f));
    float lo = -1.0f;
    vedariv::dbuff_minmax<float>(buf.get(), 40, nullptr, nullptr);
    // One output is null at a time, which shows that a missing pointer does not stop the other
    // value from being stored.
    vedariv::dbuff_minmax<float>(buf.get(), 40, &lo, nullptr);
    EXPECT_EQ(lo, 3.0f);
    float hi = -1.0f;
    vedariv::dbuff_minmax<float>(buf.get(), 40, nullptr, &hi);
    EXPECT_EQ(hi, 3.0f);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    tried(3);
}

TEST_F(bad_input, launch_shapes_the_device_refuses_are_reported) {
    device_buffer<float> buf(std::vector<float>(16, 3.0f));
    // nblocks, nthreads: zero, negative, the smallest and largest int, more
    // threads than a block has. (INT_MAX blocks of a few threads is a shape
    // a device accepts: the fill would run it, for billions of threads.)
    const int shapes[][2] = {{0, 4},        {4, 0},      {-1, 4},           {4, -1},
                             {INT_MIN, 4},  {4, INT_MIN}, {1, INT_MAX},     {1, 1025},
                             {2, INT_MAX},  {INT_MAX, 0}, {INT_MAX, INT_MAX}, {INT_MIN, INT_MIN}};
    // The fill passes the shape on and the launch is refused. 1 x 1025 is the near miss, since a
    // CUDA block has at most 1024 threads.
    for (const auto& s : shapes) {
        SCOPED_TRACE(testing::Message() << s[0] << " x " << s[1]);
        const std::string out = captured_stdout([&] { vedariv::dbuff_setall(buf.get(), 16, 7.0f, s[0], s[1]); });
        EXPECT_EQ(out, "korcu::dbuff_setall error: invalid configuration argument\n");
        // The function has already read the error it printed, so nothing is left pending for the
        // caller.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        tried();
    }
    // The random fills also refuse a product beyond int before they derive
    // any seed.
    const int fill_shapes[][2] = {{0, 4},       {4, 0},       {-1, 4},      {4, -1},
                                  {INT_MIN, 4}, {4, INT_MIN}, {INT_MAX, 2}, {2, INT_MAX},
                                  {65536, 32768}, {INT_MAX, INT_MAX}, {INT_MIN, INT_MIN}};
    // Here the product matters too: 65536 x 32768 is 2147483648, one more than INT_MAX, though
    // both factors are ordinary ints. A shape such as 1 x 1025 is not in this list because its
    // product fits, and the fills then treat the seed differently, as the next test shows.
    for (const auto& s : fill_shapes) {
        SCOPED_TRACE(testing::Message() << s[0] << " x " << s[1]);
        const runtime_calls calls;
        int seed = 15;
        long seed64 = 15;
        const std::string out = captured_stdout([&] {
            vedariv::dbuff_rand_dpr32(buf.get(), 16, &seed, s[0], s[1]);
            vedariv::dbuff_rand_dpr32n(buf.get(), 16, &seed, s[0], s[1]);
            vedariv::dbuff_rand_dpr64(buf.get(), 16, &seed64, s[0], s[1]);
        });
        // Three calls, three lines: the second comes from dbuff_rand_dpr32n, which reports under
        // the same name as dbuff_rand_dpr32.
        EXPECT_EQ(out,
                  "korcu::dbuff_rand_dpr32 error: invalid configuration argument\n"
                  "korcu::dbuff_rand_dpr32 error: invalid configuration argument\n"
                  "korcu::dbuff_rand_dpr64 error: invalid configuration argument\n");
        // The seeds did not move, so a caller can correct the shape and get the sequence it would
        // have had.
        EXPECT_EQ(seed, 15);
        EXPECT_EQ(seed64, 15);
        EXPECT_TRUE(calls.nothing_made());
        tried(3);
    }
    // Covers both loops: neither the refused fills nor the refused random fills stored an element.
    EXPECT_EQ(buf.read(), std::vector<float>(16, 3.0f));
}

// More threads per block than any device runs: the launch is refused, after
// the caller's seed went through its P derivations, but the fills must not
// store and upload P seeds for it (for 1 x INT_MAX that would be 8 GiB on
// the host and as much on the device).
TEST_F(bad_input, random_fills_allocate_nothing_for_more_threads_per_block_than_a_device_runs) {
    device_buffer<float> buf(std::vector<float>(4, 3.0f));
    // 1025 is the first count above the 1024 threads of a CUDA block, and 1 << 20 is far above it.
    // Both products with one block fit in an int, so these shapes pass the product check and fail
    // at the launch.
    for (int threads : {1025, 1 << 20}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        // The seed a refused launch leaves: the last of the chain.
        int chain = 15;
        long chain64 = 15;
        for (int k = 0; k < threads; ++k) {
            // One step of the chain: add k + 1, then derive. From 15 the first round derives from
            // 16, and the next adds 2 to whatever came out. The sums are done unsigned, because a
            // signed overflow would be undefined behaviour.
            chain = int(unsigned(chain) + unsigned(k + 1));
            vedariv::dpr32_nextseed(&chain);
            // The same step in 64 bits, again added in an unsigned type so that a large state
            // wraps instead of overflowing.
            chain64 = long((unsigned long)chain64 + unsigned(k + 1));
            vedariv::dpr64_nextseed(&chain64);
        }
        // The two 32-bit fills get a seed each, so both begin at 15 and must end at the same chain
        // value. With a shared seed the second would start where the first stopped.
        int seed = 15, seed_n = 15;
        long seed64 = 15;
        [[maybe_unused]] const runtime_calls calls;  // read by the host backend's check only
        const std::string out = captured_stdout([&] {
            vedariv::dbuff_rand_dpr32(buf.get(), 4, &seed, 1, threads);
            vedariv::dbuff_rand_dpr32n(buf.get(), 4, &seed_n, 1, threads);
            vedariv::dbuff_rand_dpr64(buf.get(), 4, &seed64, 1, threads);
        });
        EXPECT_EQ(out,
                  "korcu::dbuff_rand_dpr32 error: invalid configuration argument\n"
                  "korcu::dbuff_rand_dpr32 error: invalid configuration argument\n"
                  "korcu::dbuff_rand_dpr64 error: invalid configuration argument\n");
        // The refused launch still advances the seed through all the derivations, one per thread,
        // unlike the shapes whose product is beyond int, which leave it at 15.
        EXPECT_EQ(seed, chain);
        EXPECT_EQ(seed_n, chain);
        EXPECT_EQ(seed64, chain64);
        // Only allocations are ruled out here, not every call, because the launch has to reach the
        // runtime to be refused.
        EXPECT_TRUE(calls.allocations_made(0)) << "seed arrays allocated for a refused launch";
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        tried(3);
    }
    EXPECT_EQ(buf.read(), std::vector<float>(4, 3.0f));
}

TEST_F(bad_input, random_fills_take_a_null_seed_and_extreme_seeds) {
    device_buffer<float> buf(std::vector<float>(16, 3.0f));
    // A null seed is not a refusal: the fills run, and success is judged by the error check at the
    // end of the test.
    vedariv::dbuff_rand_dpr32(buf.get(), 16, nullptr, 2, 2);
    vedariv::dbuff_rand_dpr32n(buf.get(), 16, nullptr, 2, 2);
    vedariv::dbuff_rand_dpr64(buf.get(), 16, nullptr, 2, 2);
    tried(3);
    // Seeds at the edges of int, where adding to the seed could overflow. The second fill
    // continues from the seed the first one left behind.
    for (int s : {INT_MAX, INT_MIN, -1, 0}) {
        int seed = s;
        vedariv::dbuff_rand_dpr32(buf.get(), 16, &seed, 2, 2);
        vedariv::dbuff_rand_dpr32n(buf.get(), 16, &seed, 2, 2);
        // The buffer holds the output of dbuff_rand_dpr32n by now, since it overwrote the first
        // fill. It is checked for NaN alone, while the 64-bit fill below must stay within 0 and 1.
        for (float x : buf.read()) EXPECT_FALSE(std::isnan(x)) << s;
        tried(2);
    }
    for (long s : {std::numeric_limits<long>::max(), std::numeric_limits<long>::min(), -1L}) {
        long seed = s;
        vedariv::dbuff_rand_dpr64(buf.get(), 16, &seed, 2, 2);
        for (float x : buf.read()) EXPECT_TRUE(x >= 0.0f && x <= 1.0f) << s;
        tried();
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// ---- Generators and value types --------------------------------------------

TEST_F(bad_input, generators_take_null_states_and_extreme_seeds) {
    vedariv::dpr32_nextseed(nullptr);
    vedariv::dpr64_nextseed(nullptr);
    // The comparison can be exact: 25138 fits in the 24 significant bits of a float and scaling by
    // a power of two does not round. The value is about 0.0000468.
    EXPECT_EQ(vedariv::dpr32_randf(nullptr), 25138.0f * 0x1p-29f);
    EXPECT_FALSE(std::isnan(vedariv::dpr32_randnf(nullptr)));
    // With no state to advance, two calls must agree, so the functions may not keep a hidden state
    // of their own between calls.
    EXPECT_EQ(vedariv::dpr64_randd(nullptr), vedariv::dpr64_randd(nullptr));
    EXPECT_EQ(vedariv::dpr64_randf(nullptr), vedariv::dpr64_randf(nullptr));
    tried(6);
    for (int s : {INT_MAX, INT_MIN, -1}) {
        int state = s;
        vedariv::dpr32_nextseed(&state);
        // One derivation must bring any int, negative ones included, into the range from 0 up to
        // but not including 2^29, or 536870912.
        EXPECT_GE(state, 0);
        EXPECT_LT(state, 1 << 29);
        // The derivation overwrote the state, so the extreme seed is put back for the second
        // function to meet it as well.
        state = s;
        const float u = vedariv::dpr32_randf(&state);
        EXPECT_TRUE(u >= 0.0f && u <= 1.0f);
        tried(2);
    }
    for (long s : {std::numeric_limits<long>::max(), std::numeric_limits<long>::min(), -1L}) {
        long state = s;
        vedariv::dpr64_nextseed(&state);
        EXPECT_GE(state, 0);
        // The 64-bit generator has a different range: the state stays below 4294967295, which is
        // 2^32 - 1, although it is held in a long.
        EXPECT_LT(state, 4294967295L);
        tried();
    }
    // 1.0 marks an output that was not written. The checks below ask just that each pointer given
    // received some other value, even when its partner was null.
    double az = 1.0, el = 1.0;
    vedariv::get_azel(1.0, 2.0, 3.0, nullptr, nullptr);
    vedariv::get_azel(1.0, 2.0, 3.0, &az, nullptr);
    vedariv::get_azel(1.0, 2.0, 3.0, nullptr, &el);
    EXPECT_NE(az, 1.0);
    EXPECT_NE(el, 1.0);
    tried(3);
}

// Any index names an element of the object itself.
template <typename V>
testing::AssertionResult inside(const V& v, const void* p) {
    // Works on byte addresses, so one template serves vectors and matrices without knowing how
    // they lay out their elements.
    const auto* begin = reinterpret_cast<const unsigned char*>(&v);
    const auto* q = static_cast<const unsigned char*>(p);
    // The whole float has to fit, not just its first byte. In an object of 12 bytes, offsets 0 to
    // 8 pass and offset 9 fails, because its last byte would be the 13th.
    if (q >= begin && q + sizeof(float) <= begin + sizeof(V)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "an element outside the object";
}

TEST_F(bad_input, value_type_indices_never_leave_the_object) {
    // 2, 3, 4, 9 and 16 are each the first index past the end of an object with that many
    // elements, so every size tested here meets its own boundary as well as the extremes of int.
    const int indices[] = {-1, 2, 3, 4, 9, 16, INT_MAX, INT_MIN};
    vedariv::cuvec2f v2;
    vedariv::cuvec3f v3;
    vedariv::cuvec4f v4;
    vedariv::cumat2f m2;
    vedariv::cumat3f m3;
    vedariv::cumat4f m4;
    for (int k : indices) {
        SCOPED_TRACE(k);
        // Only the address is examined. The element an out-of-range index lands on is left open,
        // as long as it belongs to the object.
        EXPECT_TRUE(inside(v2, &v2[k]));
        EXPECT_TRUE(inside(v3, &v3[k]));
        EXPECT_TRUE(inside(v4, &v4[k]));
        EXPECT_TRUE(inside(m2, &m2[k]));
        EXPECT_TRUE(inside(m3, &m3[k]));
        EXPECT_TRUE(inside(m4, &m4[k]));
        tried(6);
        // Row and column are varied together, which also covers pairs where one index is valid and
        // the other is not, such as 2 and -1 on a 4 x 4 matrix, and pairs whose combined offset
        // would overflow an int.
        for (int j : indices) {
            EXPECT_TRUE(inside(m2, &m2(k, j)));
            EXPECT_TRUE(inside(m3, &m3(k, j)));
            EXPECT_TRUE(inside(m4, &m4(k, j)));
            tried(3);
        }
        vedariv::cmp::cucomp128 z(1.0, 2.0);
        vedariv::cmp::cucomp64 w(1.0f, 2.0f);
        int i = k;
        // The complex types are held to more than staying inside: none of the listed indices is 0,
        // and every one of them must name y.
        EXPECT_EQ(&z[i], &z.y);
        EXPECT_EQ(&w[i], &w.y);
        tried(2);
    }
}

// ---- The array file --------------------------------------------------------

cuarray<int> make_shape(const std::vector<int>& extents) {
    cuarray<int> s;
    // An empty list gives a shape of length 0 with null data, which some inputs below start from
    // before they override the length.
    s.resize(int(extents.size()));
    for (std::size_t d = 0; d < extents.size(); ++d) s.data[d] = extents[d];
    return s;
}

long file_size(std::FILE* fp) {
    // Flushes first, so that buffered writes count towards the size. The position is left at the
    // end of the file, so a caller that wants to read must rewind.
    std::fflush(fp);
    std::fseek(fp, 0, SEEK_END);
    return std::ftell(fp);
}

TEST_F(bad_input, writer_refuses_bad_shapes_and_buffers_and_writes_nothing) {
    // The single element that table rows borrow as buffer data. Rows that claim more than 1
    // element must be refused before anything is read from it.
    cuarray<float> one;
    one.resize(1);
    cuarray<int> empty_shape;
    struct input {
        const char* what;
        std::vector<int> extents;
        int shape_length;  // overrides the shape's length when not 0
        bool shape_data;   // false: the shape keeps its length but loses its data
        // The length the buffer claims, which need not match what backs it.
        int buffer_length;
        // True lends the buffer the storage of the one-element array; false leaves its data null.
        bool buffer_data;
        // The statuses in the table follow a pattern: -1 for data that is missing, -2 for a
        // negative number of dimensions, -3 for a length that does not match the product of the
        // extents.
        int status;
    };
    // The products probe two widths. 65536 x 32768 is 2147483648, one above INT_MAX, and three
    // extents of INT_MAX come to nearly 2^93, which passes a 64-bit long as well. A product that
    // wrapped around could equal the claimed length by accident.
    const input inputs[] = {
        {"negative dimensions", {}, -1, true, 1, true, -2},
        {"smallest int of dimensions", {}, INT_MIN, true, 1, true, -2},
        {"largest int of dimensions, no extents", {}, INT_MAX, false, 1, true, -1},
        {"extents without data", {3}, 0, false, 3, true, -1},
        {"largest int extent, buffer of 1", {INT_MAX}, 0, true, 1, true, -3},
        {"largest int extent, no elements", {INT_MAX}, 0, true, INT_MAX, false, -1},
        {"product beyond int", {65536, 32768}, 0, true, 0, false, -3},
        {"product beyond long", {INT_MAX, INT_MAX, INT_MAX}, 0, true, 1, true, -3},
        {"negative buffer length", {3, -1}, 0, true, -1, false, -3},
        {"smallest int buffer length", {2}, 0, true, INT_MIN, false, -3},
        {"count 2, length 1", {2}, 0, true, 1, true, -3},
        {"zero extent, buffer of 1", {0}, 0, true, 1, true, -3},
    };
    for (const input& in : inputs) {
        SCOPED_TRACE(in.what);
        cuarray<int> shape = make_shape(in.extents);
        // Remembered because some rows set shape.data to null, and the storage has to be back in
        // place for the destructor to release it.
        int* keep_shape = shape.data;
        if (in.shape_length != 0) shape.length = in.shape_length;
        if (!in.shape_data) shape.data = nullptr;
        cuarray<float> buffer;
        // The fields are set directly, since resize would make the length and the data agree and
        // so remove the very mismatch under test.
        buffer.length = in.buffer_length;
        if (in.buffer_data) buffer.data = one.data;
        std::FILE* fp = std::tmpfile();
        ASSERT_NE(fp, nullptr);
        int status = 0;
        const std::string out = captured_stdout([&] { status = vedariv::fwrite_ndarray(fp, &shape, &buffer); });
        EXPECT_EQ(status, in.status);
        EXPECT_THAT(out, StartsWith("fwrite_ndarray: "));
        // The file must be empty, not merely short: a refusal after the dimension count was
        // written would leave a broken record for a later reader.
        EXPECT_EQ(file_size(fp), 0);
        std::fclose(fp);
        // Takes the borrowed pointer back before buffer is destroyed. It still belongs to the
        // one-element array, and leaving it here would release the same storage twice.
        buffer.data = nullptr;
        buffer.length = 0;
        shape.data = keep_shape;
        shape.length = int(in.extents.size());
        tried();
    }
    // Null arguments.
    std::FILE* fp = std::tmpfile();
    // One extent of 1 matches the one-element buffer, so in each call below the null argument is
    // the single fault.
    cuarray<int> shape = make_shape({1});
    EXPECT_EQ(captured_stdout([&] { EXPECT_EQ(vedariv::fwrite_ndarray<float>(nullptr, &shape, &one), -1); }),
              "fwrite_ndarray: fp=NULL\n");
    EXPECT_THAT(captured_stdout([&] { EXPECT_EQ(vedariv::fwrite_ndarray<float>(fp, nullptr, &one), -1); }),
                StartsWith("fwrite_ndarray: "));
    EXPECT_THAT(captured_stdout([&] { EXPECT_EQ(vedariv::fwrite_ndarray<float>(fp, &shape, nullptr), -1); }),
                StartsWith("fwrite_ndarray: "));
    EXPECT_EQ(file_size(fp), 0);
    std::fclose(fp);
    tried(3);
}

// A file holding the given 32-bit words.
std::FILE* file_of(const std::vector<std::int32_t>& words) {
    std::FILE* fp = std::tmpfile();
    // The null is passed on, and the callers assert on it. A file that was opened is theirs to
    // close.
    if (fp == nullptr) return nullptr;
    // With no words the file stays empty, which the reader meets as the end of the records.
    if (!words.empty()) std::fwrite(words.data(), sizeof(std::int32_t), words.size(), fp);
    // Back to the start, because the write left the position behind the last word.
    std::rewind(fp);
    return fp;
}

TEST_F(bad_input, reader_refuses_bad_counts_and_extents_and_keeps_the_arrays) {
    struct input {
        const char* what;
        std::vector<std::int32_t> words;
        // Negative values are refusals: -2 for the dimension count, -3 for the extents, -4 for a
        // file that ends too early. 0 is the end of the file where a record could have begun.
        int status;
    };
    // The words follow the record layout: the number of dimensions, that many extents, then the
    // elements. {2, 3, -1} is two dimensions of 3 and -1, {3, 1, 1} lacks its third extent, and
    // {1, INT_MAX} promises 2147483647 elements with none behind them.
    const input inputs[] = {
        {"negative dimensions", {-1}, -2},
        {"smallest int of dimensions", {INT_MIN}, -2},
        {"largest int of dimensions", {INT_MAX, 1, 1}, -2},
        {"negative extent", {2, 3, -1}, -3},
        {"smallest int extent", {1, INT_MIN}, -3},
        {"largest int extent, nothing after", {1, INT_MAX}, -4},
        {"largest int extents, product beyond int", {2, INT_MAX, INT_MAX}, -3},
        {"product just beyond int", {2, 65536, 32768}, -3},
        {"extents cut short", {3, 1, 1}, -4},
        {"dimension count cut short", {}, 0},
    };
    for (const input& in : inputs) {
        SCOPED_TRACE(in.what);
        std::FILE* fp = file_of(in.words);
        ASSERT_NE(fp, nullptr);
        // Both arrays start with known contents, so that a reader which resized or filled them
        // before it had checked the record would be caught.
        cuarray<int> shape = make_shape({7, 7});
        cuarray<float> buffer;
        buffer.resize(3);
        buffer.data[2] = 5.0f;
        // 9 is not a status in the table, so a call that returned nothing useful cannot match by
        // chance.
        int status = 9;
        const std::string out = captured_stdout([&] { status = vedariv::fread_ndarray(fp, &shape, &buffer); });
        EXPECT_EQ(status, in.status);
        // The message is required for refusals alone, since reaching the end of the file is how a
        // loop over records normally stops.
        if (status < 0) EXPECT_THAT(out, StartsWith("fread_ndarray: "));
        EXPECT_EQ(shape.length, 2);
        EXPECT_EQ(shape.data[1], 7);
        EXPECT_EQ(buffer.length, 3);
        EXPECT_EQ(buffer.data[2], 5.0f);
        std::fclose(fp);
        tried();
    }
    // A count of 3 bytes: neither a record nor a clean end.
    std::FILE* fp = std::tmpfile();
    // Three bytes are one short of the 4-byte dimension count. This must give -4, where a file
    // with no bytes at all gives 0.
    std::fwrite("abc", 1, 3, fp);
    std::rewind(fp);
    cuarray<int> shape;
    cuarray<float> buffer;
    EXPECT_THAT(captured_stdout([&] { EXPECT_EQ(vedariv::fread_ndarray(fp, &shape, &buffer), -4); }),
                StartsWith("fread_ndarray: "));
    // Also clears the end-of-file state that the short read set on the stream, so the calls below
    // are refused for their null arguments and nothing else.
    std::rewind(fp);
    EXPECT_EQ(captured_stdout([&] { EXPECT_EQ(vedariv::fread_ndarray<float>(nullptr, &shape, &buffer), -1); }),
              "fread_ndarray: fp=NULL\n");
    EXPECT_THAT(captured_stdout([&] { EXPECT_EQ(vedariv::fread_ndarray<float>(fp, nullptr, &buffer), -1); }),
                StartsWith("fread_ndarray: "));
    EXPECT_THAT(captured_stdout([&] { EXPECT_EQ(vedariv::fread_ndarray<float>(fp, &shape, nullptr), -1); }),
                StartsWith("fread_ndarray: "));
    std::fclose(fp);
    tried(4);
}

// Found by fuzzing the round trip: extents whose product passes INT_MAX
// before a zero extent make an empty record, which the writer writes; the
// reader must take it back.
TEST_F(bad_input, reader_takes_back_a_zero_extent_after_a_product_beyond_int) {
    // The true count is 0 in all three shapes, but a running product passes INT_MAX first: 65536 x
    // 65536 is already 4294967296. A reader that refused at that point would reject a record its
    // own writer accepts.
    for (const std::vector<int>& extents :
         {std::vector<int>{65536, 65536, 0}, std::vector<int>{INT_MAX, INT_MAX, 0}, std::vector<int>{3, INT_MAX, 2, 0}}) {
        SCOPED_TRACE(testing::Message() << extents.size() << " extents, the last 0");
        const cuarray<int> shape = make_shape(extents);
        // Length 0 with null data is a valid buffer here, because the count it must match is 0.
        const cuarray<float> empty;
        std::FILE* fp = std::tmpfile();
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(vedariv::fwrite_ndarray(fp, &shape, &empty), 1);
        std::rewind(fp);
        cuarray<int> shape_back;
        cuarray<float> back;
        int status = 0;
        const std::string out = captured_stdout([&] { status = vedariv::fread_ndarray(fp, &shape_back, &back); });
        EXPECT_EQ(status, 1);
        EXPECT_EQ(out, "");
        // The extents must survive even though there are no elements, so the shape is read back in
        // full while the buffer stays empty.
        EXPECT_EQ(shape_back.length, int(extents.size()));
        EXPECT_EQ(back.length, 0);
        std::fclose(fp);
        tried();
    }
}

// ---- The runtime's calls for kernels' host code -----------------------------

__device__ float symbol_of_four[4];
// Used for its handle: the attribute, occupancy and launch calls below need a real kernel to name.
// The one launch that names it is expected to be refused.
KORCU_KERNEL void runtime_call_kf(int* p) { *p = 1; }

// Each call with one bad argument, and the error it returns and leaves
// pending; the entries marked host only are ones a GPU's runtime may
// answer otherwise (or by crashing, for a stale handle).
TEST_F(bad_input, runtime_calls_refuse_bad_arguments_with_the_runtime_s_codes) {
    // The device block, the pinned block and the host array are 16 bytes each, which is also the
    // size of the four-float symbol, so one limit applies to all the sizes and offsets in the
    // table.
    constexpr std::size_t n = 16;
    void* d = nullptr;
    void* pinned = nullptr;
    ASSERT_EQ(cudaMalloc(&d, n), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&pinned, n), cudaSuccess);
    char host[n] = {};
    // Created and destroyed at once to obtain a handle that was valid and no longer is. The
    // entries that use the stale stream or the stale event are marked host only.
    cudaStream_t stale_stream = nullptr;
    cudaEvent_t stale_event = nullptr, unrecorded = nullptr, recorded = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stale_stream), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(stale_stream), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&stale_event), cudaSuccess);
    ASSERT_EQ(cudaEventDestroy(stale_event), cudaSuccess);
    // Two live events that differ in one respect: this one is not recorded, so an elapsed time
    // that starts from it has no start.
    ASSERT_EQ(cudaEventCreate(&unrecorded), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&recorded), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(recorded), cudaSuccess);
    float ms = 0.0f;
    // Shared output of the allocation and device-pointer entries. Those calls must leave it null,
    // which is checked after the loop.
    void* out = nullptr;
    int value = 0;
    cudaFuncAttributes fattr;
    struct call {
        const char* what;
        // The call is wrapped so that it runs inside the loop and not while the table is built.
        // The captures are by reference, so it sees the handles and pointers set up above.
        std::function<cudaError_t()> run;
        cudaError_t want;
        // True skips the entry when the device is a GPU.
        bool host_only;
    };
    // A number outside the copy directions that the runtime defines.
    const auto bad_kind = static_cast<cudaMemcpyKind>(7);
    // Several entries miss the 16-byte limit narrowly. A fill of 16 bytes from offset 1 and a
    // symbol read of 4 bytes at offset 13 both end at byte 17. The 2D copy of 3 rows of 4 bytes
    // with a pitch of 8 ends at 2 x 8 + 4 = 20, although it moves only 12 bytes, so the check has
    // to count the pitch.
    const call calls[] = {
        {"memset of null", [&] { return cudaMemset(nullptr, 0, n); }, cudaErrorInvalidValue, false},
        {"memset of host memory", [&] { return cudaMemset(host, 0, n); }, cudaErrorInvalidValue, false},
        {"memset past the allocation", [&] { return cudaMemset(d, 0, n + 1); }, cudaErrorInvalidValue, false},
        {"async memset past the allocation", [&] { return cudaMemsetAsync(static_cast<char*>(d) + 1, 0, n); },
         cudaErrorInvalidValue, false},
        {"async copy from null", [&] { return cudaMemcpyAsync(d, nullptr, n, cudaMemcpyHostToDevice); },
         cudaErrorInvalidValue, false},
        {"async copy past the allocation", [&] { return cudaMemcpyAsync(host, d, n + 1, cudaMemcpyDeviceToHost); },
         cudaErrorInvalidValue, false},
        {"async copy of an unknown kind", [&] { return cudaMemcpyAsync(d, host, n, bad_kind); },
         cudaErrorInvalidMemcpyDirection, false},
        {"managed allocation into null", [&] { return cudaMallocManaged(static_cast<void**>(nullptr), n); },
         cudaErrorInvalidValue, false},
        {"managed allocation of 0 bytes", [&] { return cudaMallocManaged(&out, 0); }, cudaErrorInvalidValue, false},
        {"managed allocation with flags 0", [&] { return cudaMallocManaged(&out, n, 0); }, cudaErrorInvalidValue,
         false},
        {"pinned allocation into null", [&] { return cudaMallocHost(static_cast<void**>(nullptr), n); },
         cudaErrorInvalidValue, false},
        {"cudaFreeHost of device memory", [&] { return cudaFreeHost(d); }, cudaErrorInvalidValue, true},
        {"cudaFree of pinned memory", [&] { return cudaFree(pinned); }, cudaErrorInvalidValue, true},
        {"copy to a symbol past its end", [&] { return cudaMemcpyToSymbol(symbol_of_four, host, 5 * sizeof(float)); },
         cudaErrorInvalidValue, false},
        {"copy to a symbol at an offset past its end",
         [&] { return cudaMemcpyToSymbol(symbol_of_four, host, 4, 4 * sizeof(float)); }, cudaErrorInvalidValue, false},
        {"copy to a symbol from null", [&] { return cudaMemcpyToSymbol(symbol_of_four, nullptr, 4); },
         cudaErrorInvalidValue, false},
        {"copy to a symbol the wrong way",
         [&] { return cudaMemcpyToSymbol(symbol_of_four, host, 4, 0, cudaMemcpyDeviceToHost); },
         cudaErrorInvalidMemcpyDirection, false},
        {"copy from a symbol past its end",
         [&] { return cudaMemcpyFromSymbol(host, symbol_of_four, 4, 13); }, cudaErrorInvalidValue, false},
        {"copy from a symbol into null", [&] { return cudaMemcpyFromSymbol(nullptr, symbol_of_four, 4); },
         cudaErrorInvalidValue, false},
        {"stream into null", [&] { return cudaStreamCreate(nullptr); }, cudaErrorInvalidValue, false},
        {"event into null", [&] { return cudaEventCreate(nullptr); }, cudaErrorInvalidValue, false},
        {"event with unknown flags", [&] { return cudaEventCreateWithFlags(&unrecorded, 0x100); },
         cudaErrorInvalidValue, false},
        {"elapsed time into null", [&] { return cudaEventElapsedTime(nullptr, recorded, recorded); },
         cudaErrorInvalidValue, false},
        {"elapsed time from an event never recorded",
         [&] { return cudaEventElapsedTime(&ms, unrecorded, recorded); }, cudaErrorInvalidResourceHandle, false},
        {"properties into null", [&] { return cudaGetDeviceProperties(nullptr, 0); }, cudaErrorInvalidValue, false},
        {"properties of device -1", [&] {
             // A real structure to write to, so that the device number is the one bad argument.
             cudaDeviceProp p;
             return cudaGetDeviceProperties(&p, -1);
         },
         cudaErrorInvalidDevice, false},
        {"a destroyed stream", [&] { return cudaStreamSynchronize(stale_stream); }, cudaErrorInvalidResourceHandle,
         true},
        {"a copy on a destroyed stream",
         [&] { return cudaMemcpyAsync(d, host, n, cudaMemcpyHostToDevice, stale_stream); },
         cudaErrorInvalidResourceHandle, true},
        {"destroying a destroyed stream", [&] { return cudaStreamDestroy(stale_stream); },
         cudaErrorInvalidResourceHandle, true},
        {"recording a destroyed event", [&] { return cudaEventRecord(stale_event); }, cudaErrorInvalidResourceHandle,
         true},
        {"waiting for a destroyed event", [&] { return cudaStreamWaitEvent(0, stale_event, 0); },
         cudaErrorInvalidResourceHandle, true},
        {"waiting with unknown flags", [&] { return cudaStreamWaitEvent(0, recorded, 0x10); }, cudaErrorInvalidValue,
         false},
        {"destroying a destroyed event", [&] { return cudaEventDestroy(stale_event); }, cudaErrorInvalidResourceHandle,
         true},
        {"attribute into null", [&] { return cudaDeviceGetAttribute(nullptr, cudaDevAttrWarpSize, 0); },
         cudaErrorInvalidValue, false},
        {"attribute of device -1", [&] { return cudaDeviceGetAttribute(&value, cudaDevAttrWarpSize, -1); },
         cudaErrorInvalidDevice, false},
        {"an unknown attribute", [&] { return cudaDeviceGetAttribute(&value, static_cast<cudaDeviceAttr>(100000), 0); },
         cudaErrorInvalidValue, false},
        {"driver version into null", [&] { return cudaDriverGetVersion(nullptr); }, cudaErrorInvalidValue, false},
        {"runtime version into null", [&] { return cudaRuntimeGetVersion(nullptr); }, cudaErrorInvalidValue, false},
        {"device flags unknown", [&] { return cudaSetDeviceFlags(0x100); }, cudaErrorInvalidValue, false},
        {"device flags with two schedules",
         [&] { return cudaSetDeviceFlags(cudaDeviceScheduleSpin | cudaDeviceScheduleYield); }, cudaErrorInvalidValue,
         true},
        {"device flags into null", [&] { return cudaGetDeviceFlags(nullptr); }, cudaErrorInvalidValue, false},
        {"host allocation into null", [&] { return cudaHostAlloc(static_cast<void**>(nullptr), n, 0); },
         cudaErrorInvalidValue, false},
        {"host allocation with unknown flags", [&] { return cudaHostAlloc(&out, n, 0x10); }, cudaErrorInvalidValue,
         false},
        {"registering null", [&] { return cudaHostRegister(nullptr, n, 0); }, cudaErrorInvalidValue, false},
        {"registering 0 bytes", [&] { return cudaHostRegister(host, 0, 0); }, cudaErrorInvalidValue, false},
        {"registering with unknown flags", [&] { return cudaHostRegister(host, n, 0x100); }, cudaErrorInvalidValue,
         true},
        {"registering pinned memory", [&] { return cudaHostRegister(pinned, n, 0); },
         cudaErrorHostMemoryAlreadyRegistered, true},
        {"registering device memory", [&] { return cudaHostRegister(d, n, 0); },
         cudaErrorHostMemoryAlreadyRegistered, true},
        {"unregistering memory never registered", [&] { return cudaHostUnregister(host); },
         cudaErrorHostMemoryNotRegistered, false},
        {"unregistering pinned memory", [&] { return cudaHostUnregister(pinned); }, cudaErrorHostMemoryNotRegistered,
         true},
        {"device pointer into null", [&] { return cudaHostGetDevicePointer(nullptr, pinned, 0); },
         cudaErrorInvalidValue, false},
        {"device pointer with flags", [&] { return cudaHostGetDevicePointer(&out, pinned, 1); }, cudaErrorInvalidValue,
         false},
        {"device pointer of pageable memory", [&] { return cudaHostGetDevicePointer(&out, host, 0); },
         cudaErrorInvalidValue, true},
        {"stream with unknown flags", [&] { return cudaStreamCreateWithFlags(&stale_stream, 4); },
         cudaErrorInvalidValue, true},
        {"stream with a priority into null", [&] { return cudaStreamCreateWithPriority(nullptr, 0, 0); },
         cudaErrorInvalidValue, false},
        {"pitched allocation without a pitch", [&] { return cudaMallocPitch(&out, nullptr, n, 2); },
         cudaErrorInvalidValue, false},
        {"2D copy with a pitch below the width",
         [&] { return cudaMemcpy2D(d, 4, host, 8, 8, 2, cudaMemcpyHostToDevice); }, cudaErrorInvalidPitchValue, false},
        {"2D copy past the allocation", [&] { return cudaMemcpy2D(d, 8, host, 4, 4, 3, cudaMemcpyHostToDevice); },
         cudaErrorInvalidValue, false},
        {"2D copy from null", [&] { return cudaMemcpy2D(d, 8, nullptr, 8, 8, 2, cudaMemcpyHostToDevice); },
         cudaErrorInvalidValue, false},
        {"2D copy of an unknown kind", [&] { return cudaMemcpy2D(d, 8, host, 8, 8, 2, bad_kind); },
         cudaErrorInvalidMemcpyDirection, false},
        {"async 2D copy on a destroyed stream",
         [&] { return cudaMemcpy2DAsync(d, 8, host, 8, 8, 2, cudaMemcpyHostToDevice, stale_stream); },
         cudaErrorInvalidResourceHandle, true},
        {"memory information into null", [&] { return cudaMemGetInfo(nullptr, nullptr); }, cudaErrorInvalidValue,
         false},
        {"attributes of a null kernel", [&] { return cudaFuncGetAttributes(&fattr, static_cast<const void*>(nullptr)); },
         cudaErrorInvalidDeviceFunction, true},
        {"kernel attributes into null", [&] { return cudaFuncGetAttributes(nullptr, runtime_call_kf); },
         cudaErrorInvalidValue, false},
        {"shared memory above the opt-in limit",
         [&] {
             // 1 << 30 is 1 GiB, far more shared memory than a block can be given.
             return cudaFuncSetAttribute(runtime_call_kf, cudaFuncAttributeMaxDynamicSharedMemorySize, 1 << 30);
         },
         cudaErrorInvalidValue, false},
        {"a carveout above 100",
         [&] { return cudaFuncSetAttribute(runtime_call_kf, cudaFuncAttributePreferredSharedMemoryCarveout, 101); },
         cudaErrorInvalidValue, false},
        {"occupancy into null",
         [&] { return cudaOccupancyMaxActiveBlocksPerMultiprocessor(nullptr, runtime_call_kf, 32, 0); },
         cudaErrorInvalidValue, false},
        {"occupancy of blocks of 0 threads",
         [&] { return cudaOccupancyMaxActiveBlocksPerMultiprocessor(&value, runtime_call_kf, 0, 0); },
         cudaErrorInvalidValue, true},
        {"potential block size into null",
         [&] { return cudaOccupancyMaxPotentialBlockSize(&value, static_cast<int*>(nullptr), runtime_call_kf); },
         cudaErrorInvalidValue, true},
        {"cudaLaunchKernel without arguments",
         [&] { return cudaLaunchKernel(runtime_call_kf, dim3(1), dim3(1), nullptr, 0, nullptr); },
         cudaErrorInvalidValue, true},
    };
    for (const call& c : calls) {
        if (c.host_only && device_is_a_gpu) continue;
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(), c.want);
        // Reading the error also clears it, so each entry starts with nothing pending and cannot
        // pass on the code left by the one before.
        EXPECT_EQ(cudaGetLastError(), c.want);
        tried();
    }
    EXPECT_EQ(out, nullptr);
    // The entry with unknown event flags was given this variable as its output. The refused call
    // must not have replaced the handle, or the event made above could not be destroyed here.
    EXPECT_EQ(cudaEventDestroy(unrecorded), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(recorded), cudaSuccess);
    // Both blocks must still be allocated: the entries that tried to free each one with the
    // function meant for the other were refused, and a refusal that had released the memory would
    // make these calls fail.
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

}  // namespace
