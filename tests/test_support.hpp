// Shared fixtures and helpers of the unit tests.
#ifndef RUVOVERA3_TEST_SUPPORT_HPP
#define RUVOVERA3_TEST_SUPPORT_HPP

#include "ruvovera3.hpp"

#include <gtest/gtest.h>

#include <string>

// Every test starts with a clean runtime: no armed fault, no pending error,
// one device; and must end with no device allocation of its own left alive.
class runtime_test : public testing::Test {
protected:
    void SetUp() override {
        vedariv::host_runtime::reset();
        live_at_start_ = vedariv::host_runtime::live_allocations();
    }
    void TearDown() override {
        EXPECT_EQ(vedariv::host_runtime::live_allocations(), live_at_start_) << "device allocations leaked";
        vedariv::host_runtime::reset();
    }
    long long live_at_start_ = 0;
};

// Runs f with standard output captured and returns what it printed.
template <typename F>
std::string captured_stdout(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

#endif  // RUVOVERA3_TEST_SUPPORT_HPP
