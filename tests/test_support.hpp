// Shared fixtures and helpers of the unit tests.
#ifndef RUVOVERA3_TEST_SUPPORT_HPP
#define RUVOVERA3_TEST_SUPPORT_HPP

#include "ruvovera3.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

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

// A fresh directory under the system's temporary folder, removed with all it
// holds at scope exit.
class temp_dir {
public:
    temp_dir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ruvovera3_XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~temp_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

#endif  // RUVOVERA3_TEST_SUPPORT_HPP
