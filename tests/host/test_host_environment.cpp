// The settings every test runs under on the host backend.
//
// New device memory is filled with the NaN pattern, so a test whose kernel or
// copy reads memory nobody wrote sees it. RUVOVERA3_TEST_SCHEDULE, when set,
// names the order in which the threads of every grid start: "in_order",
// "reversed" or "shuffled:<seed>", so that the whole suite can be run with
// its kernels' threads in another order (the library reads no environment;
// this test main does). RUVOVERA3_TEST_RACE_CHECK=1 runs every test with the
// race check on (set again before each test, as some turn it off), which
// under ThreadSanitizer reports any race in the library's own kernels.
#include "ruvovera3.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

namespace hr = vedariv::host_runtime;

bool parse_schedule(const std::string& text, hr::schedule& s) {
    if (text == "in_order") {
        s = {hr::schedule::in_order, 0};
        return true;
    }
    if (text == "reversed") {
        s = {hr::schedule::reversed, 0};
        return true;
    }
    const std::string prefix = "shuffled:";
    if (text.compare(0, prefix.size(), prefix) != 0 || text.size() == prefix.size()) return false;
    char* end = nullptr;
    const unsigned long long seed = std::strtoull(text.c_str() + prefix.size(), &end, 10);
    if (*end != '\0') return false;
    s = {hr::schedule::shuffled, seed};
    return true;
}

bool race_check_asked() {
    const char* race = std::getenv("RUVOVERA3_TEST_RACE_CHECK");
    return race != nullptr && std::string(race) == "1";
}

class race_check_on : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { hr::set_race_check(true); }
};

class host_checks : public testing::Environment {
public:
    void SetUp() override {
        hr::set_allocation_fill(true);
        if (race_check_asked()) {
            testing::UnitTest::GetInstance()->listeners().Append(new race_check_on);
            hr::set_race_check(true);
            std::printf("[ race check ] %s\n", hr::race_check() ? "on" : "not available in this build");
        }
        const char* access = std::getenv("RUVOVERA3_TEST_HOST_ACCESS_CHECK");
        if (access != nullptr && std::string(access) == "1") {
            hr::set_host_access_check(true);
            std::printf("[ host access check ] on\n");
        }
        const char* text = std::getenv("RUVOVERA3_TEST_SCHEDULE");
        if (text == nullptr || *text == '\0') return;
        hr::schedule s;
        if (!parse_schedule(text, s)) {
            std::fprintf(stderr, "RUVOVERA3_TEST_SCHEDULE=%s: expected in_order, reversed or shuffled:<seed>\n", text);
            std::exit(2);
        }
        hr::set_schedule(s);
        std::printf("[ schedule ] %s\n", text);
    }
};

testing::Environment* const registered = testing::AddGlobalTestEnvironment(new host_checks);

}  // namespace
