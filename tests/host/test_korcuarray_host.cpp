// cuarray<T>: sends and the self-test under every fault the host runtime
// can inject into them.
#include "ruvovera3.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cuarray_helpers.hpp"
#include "test_support.hpp"

namespace {

using vedariv::cuarray;
namespace hr = vedariv::host_runtime;
using testing::ElementsAre;

using cuarray_device = runtime_test;

// Every fault the runtime can inject into a send, with the status it gives
// and what must remain.
TEST_F(cuarray_device, failed_sends_report_their_status_and_leave_nothing_half_built) {
    enum class fault { malloc, memcpy };
    struct {
        const char* what;
        fault kind;
        int nth;
        bool empty_array;
        int status;
        bool copy_remains;
    } const cases[] = {
        {"record allocation", fault::malloc, 1, false, -1, false},
        {"data allocation", fault::malloc, 2, false, -2, false},
        {"record upload", fault::memcpy, 1, false, -2, false},
        {"element copy", fault::memcpy, 2, false, -3, true},
        {"empty record allocation", fault::malloc, 1, true, -4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cuarray<float> a = c.empty_array ? cuarray<float>() : filled(4);
        cuarray<float>* d = nullptr;
        (c.kind == fault::malloc ? hr::fail_malloc : hr::fail_memcpy)(c.nth);
        EXPECT_EQ(a.device_send(&d), c.status);
        cudaGetLastError();
        if (c.copy_remains) {
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(read_back(d).length, 4);  // a complete record
        } else {
            EXPECT_EQ(d, nullptr);
            EXPECT_EQ(hr::live_allocations(), live_at_start_);
        }
        a.device_free(&d);
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(hr::live_allocations(), live_at_start_);
        hr::reset();  // disarms a fault the row did not reach, for the next row
    }
}

TEST_F(cuarray_device, failed_copy_into_an_existing_record_reports_minus_one) {
    cuarray<float> a = filled(4);
    cuarray<float>* d = nullptr;
    ASSERT_EQ(a.device_send(&d), 1);
    hr::fail_memcpy(2);  // the record read succeeds, the element copy fails
    EXPECT_EQ(a.device_send(&d), -1);
    EXPECT_EQ(a._device_send_copy(nullptr), -1);  // no record to copy into
    cudaGetLastError();
    a.device_free(&d);
}

TEST_F(cuarray_device, an_unreadable_record_is_rebuilt) {
    cuarray<float> a = filled(4);
    cuarray<float>* d = nullptr;
    ASSERT_EQ(a.device_send(&d), 1);
    hr::fail_memcpy(1);
    EXPECT_EQ(a.device_send(&d), 1);
    cudaGetLastError();
    EXPECT_THAT(read_back(d).elements, ElementsAre(1, 2, 3, 4));
    a.device_free(&d);
}

TEST_F(cuarray_device, the_self_test_reports_failures_and_returns_zero) {
    struct {
        const char* what;
        void (*arm)(int);
        int nth;
        const char* output;
    } const cases[] = {
        {"no result slot", hr::fail_malloc, 1,
         "q1.length=100\nerror: res=1\ntest_cuarray_sum Error: out of memory\nsum of array: 0\n"},
        {"no record", hr::fail_malloc, 2,
         "q1.length=100\nerror: res=-1\ntest_cuarray_sum Error: out of memory\nsum of array: 0\n"},
        {"kernel failure", hr::fail_launch, 1,
         "q1.length=100\nerror: res=1\ntest_cuarray_sum Error: unspecified launch failure\nsum of array: 0\n"},
        {"result unreadable", hr::fail_memcpy, 3, "q1.length=100\nerror: res=1\nsum of array: 0\n"},
    };
    for (const auto& c : cases) {
        c.arm(c.nth);
        EXPECT_EQ(captured_stdout(vedariv::test_cuarray), c.output) << c.what;
        EXPECT_EQ(hr::live_allocations(), live_at_start_) << c.what;
        hr::reset();  // disarms a fault the row did not reach, for the next row
    }
}

}  // namespace
