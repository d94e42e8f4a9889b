#include "ruvovera3.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "test_support.hpp"

namespace {

using vedariv::cuda_errortrap;

template <typename To, typename From>
To bits(From x) {
    static_assert(sizeof(To) == sizeof(From));
    To out;
    std::memcpy(&out, &x, sizeof out);
    return out;
}

TEST(constants, have_their_exact_values_and_bit_patterns) {
    EXPECT_EQ(vedariv::korcu_defnblocks, 256);
    EXPECT_EQ(vedariv::korcu_defnthreads, 512);
    EXPECT_EQ(vedariv::korcu_defcputhreads, 8);
    EXPECT_EQ(bits<std::uint64_t>(vedariv::nan), 0x7FF8000000000000ull);
    EXPECT_EQ(bits<std::uint32_t>(vedariv::fnan), 0x7FC00000u);
    EXPECT_EQ(bits<std::uint64_t>(vedariv::inf), 0x7FF0000000000000ull);
    EXPECT_EQ(bits<std::uint32_t>(vedariv::finf), 0x7F800000u);
    EXPECT_EQ(bits<std::uint64_t>(vedariv::pi), 0x400921FB54442D19ull);
    EXPECT_EQ(bits<std::uint32_t>(vedariv::pif), 0x40490FDBu);
    EXPECT_EQ(vedariv::pif, 3.1415927410125732421875f);
    EXPECT_EQ(vedariv::pi, 3.1415926535897936);
    EXPECT_EQ(std::nextafter(3.141592653589793, 4.0), vedariv::pi);
}

TEST(constants, nan_and_infinity_behave) {
    volatile double n = vedariv::nan;
    volatile float fn = vedariv::fnan;
    EXPECT_TRUE(n != n);
    EXPECT_TRUE(fn != fn);
    EXPECT_GT(vedariv::inf, std::numeric_limits<double>::max());
    EXPECT_GT(vedariv::finf, std::numeric_limits<float>::max());
    EXPECT_EQ(2.0f * vedariv::pif, 6.2831855f);
}

TEST_F(runtime_test, errortrap_is_silent_without_a_pending_error) {
    for (const char* tag : {"dbg1", "", "curarray_push cuda error:"}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(cuda_errortrap(tag), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

TEST_F(runtime_test, errortrap_prints_one_line_and_clears_the_error) {
    cudaSetDevice(7);  // no such device
    testing::internal::CaptureStdout();
    EXPECT_EQ(cuda_errortrap("dbg1"), 1);
    EXPECT_EQ(cuda_errortrap("dbg1"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "dbg1 :invalid device ordinal\n");
}

TEST_F(runtime_test, errortrap_accepts_a_null_tag) {
    void* p = nullptr;
    failing_malloc(&p);
    testing::internal::CaptureStdout();
    EXPECT_EQ(cuda_errortrap(nullptr), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " :out of memory\n");
}

}  // namespace
