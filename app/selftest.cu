// Runs the library's self-test routines by name, or all of them in a fixed
// order when none is named.
//
// Exit status: 0 when every self-test that has a checkable outcome met it;
// 1 when one did not (each named on standard error); 2 for a bad argument;
// 3 without a usable device, when a self-test that needs one was run (those
// that need none are still checked).
#include "ruvovera3.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int status_failed_check = 1;
constexpr int status_bad_argument = 2;
constexpr int status_no_device = 3;

// What a self-test's report must show when it worked: an empty string when
// there is nothing to check, else the reason it failed.
using outcome_check = std::string (*)(const std::string& report);

bool has_line(const std::string& report, const char* line) {
    const std::string want = std::string(line) + "\n";
    return report.compare(0, want.size(), want) == 0 || report.find("\n" + want) != std::string::npos;
}

std::string sum_is_4950(const std::string& report) {
    return has_line(report, "sum of array: 4950") ? "" : "the device array's sum is not 4950";
}

std::string mirrored_contents(const std::string& report) {
    static const char* const want =
        "test_korcurarray1:\n"
        "array[0], size 5\narray[1], size 5\narray[2], size 5\narray[3], size 5\narray[4], size 5\n"
        "array[0], size 0\narray[1], size 1\narray[2], size 2\narray[3], size 3\narray[4], size 4\n";
    return report == want ? "" : "the mirrored array's contents are not the expected ones";
}

// 200000024 as "200,000,024".
std::string grouped(long long n) {
    std::string digits = std::to_string(n);
    for (int at = int(digits.size()) - 3; at > 0; at -= 3) digits.insert(std::size_t(at), ",");
    return digits;
}

std::string fill_file_written(const std::string& report) {
    struct reported {
        const char* prefix;
        const char* reason;
    };
    for (const reported& r : {reported{"Error:", "its file could not be opened or closed"},
                              reported{"korcu::", "a fill reported an error"},
                              reported{"fwrite_ndarray:", "a record was not written"}}) {
        if (report.compare(0, std::strlen(r.prefix), r.prefix) == 0 ||
            report.find(std::string("\n") + r.prefix) != std::string::npos) {
            return r.reason;
        }
    }
    // Two records, each its two dimensions, two extents and side x side floats.
    const long long side = RUVOVERA3_SELFTEST_FILL_SIDE;
    const long long bytes = 2 * (4 + 2 * 4 + 4 * side * side);
    struct stat st;
    if (stat("./test_scripts/test_dbuff_rand_dpr32.bin", &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != bytes) {
        return "./test_scripts/test_dbuff_rand_dpr32.bin does not hold its " + grouped(bytes) + " bytes";
    }
    return "";
}

std::string inverse_2d(const std::string& report) {
    return has_line(report, "M*M.inverse()=[1.0000 0.0000; 0.0000 1.0000]") ? "" : "M*M.inverse() is not the identity";
}

std::string inverse_3d(const std::string& report) {
    return has_line(report, "M*M.inverse()=[1.0000 0.0000 0.0000; 0.0000 1.0000 0.0000; 0.0000 0.0000 1.0000]")
               ? ""
               : "M*M.inverse() is not the identity";
}

struct selftest {
    const char* name;
    void (*run)();
    outcome_check check;  // null: the report has no checkable outcome
    bool needs_device;    // launches kernels or moves data to a device
};

// In the order of the library's families.
constexpr selftest selftests[] = {
    {"test_cuarray", vedariv::test_cuarray, sum_is_4950, true},
    {"test_korcurarray1", vedariv::test_korcurarray1, mirrored_contents, true},
    {"test_dbuff_rand_dpr32", vedariv::test_dbuff_rand_dpr32, fill_file_written, true},
    {"test_korcumath1", vedariv::test_korcumath1, nullptr, false},
    {"test_dprg32", vedariv::test_dprg32, nullptr, false},
    {"test_dprg64", vedariv::test_dprg64, nullptr, false},
    {"test_cucomp128_1", vedariv::cmp::test_cucomp128_1, nullptr, false},
    {"test_cucomp64_1", vedariv::cmp::test_cucomp64_1, nullptr, false},
    {"test_cuvec2f_1", vedariv::test_cuvec2f_1, inverse_2d, false},
    {"test_cudavectf_logic1", vedariv::test_cudavectf_logic1, inverse_3d, false},
};

const selftest* find(const char* name) {
    for (const auto& t : selftests) {
        if (std::strcmp(t.name, name) == 0) return &t;
    }
    return nullptr;
}

void version() { std::printf("ruvovera3_selftest %s\n", RUVOVERA3_VERSION); }

void usage() {
    std::printf("ruvovera3_selftest %s: runs ruvovera3's self-tests.\n"
                "usage: ruvovera3_selftest [--list | --version | --help] [NAME...]\n"
                "Runs the named self-tests in the order given, or all of them.\n"
                "Exit status: 0 all checked outcomes met, %d a self-test's outcome not met (named on\n"
                "standard error), %d a bad argument, %d no usable CUDA device.\n",
                RUVOVERA3_VERSION, status_failed_check, status_bad_argument, status_no_device);
}

// Runs t with its standard output going to a temporary file, then copies the
// report to standard output unchanged. False when the report could not be
// captured (t has then run with its output going straight out).
bool run_captured(const selftest& t, std::string& report) {
    std::fflush(stdout);
    std::FILE* tmp = std::tmpfile();
    const int saved = tmp != nullptr ? dup(STDOUT_FILENO) : -1;
    if (saved < 0 || dup2(fileno(tmp), STDOUT_FILENO) < 0) {
        if (saved >= 0) close(saved);
        if (tmp != nullptr) std::fclose(tmp);
        t.run();
        std::fflush(stdout);
        return false;
    }
    t.run();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::rewind(tmp);
    char buf[4096];
    for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, tmp)) > 0;) report.append(buf, got);
    std::fclose(tmp);
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fflush(stdout);
    return true;
}

// Runs t; the reason its outcome was not met, or an empty string.
std::string run_and_check(const selftest& t) {
    if (t.check == nullptr) {
        t.run();
        std::fflush(stdout);
        return "";
    }
    std::string report;
    if (!run_captured(t, report)) return "its report could not be captured to check it";
    return t.check(report);
}

// The runtime's reason when no device can run kernels; empty otherwise.
std::string no_device_reason() {
    int count = 0;
    const cudaError_t err = cudaGetDeviceCount(&count);
    (void)cudaGetLastError();
    if (err != cudaSuccess) return cudaGetErrorString(err);
    return count > 0 ? "" : "no CUDA device";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        version();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const auto& t : selftests) std::puts(t.name);
        return 0;
    }
    // Check every name before running anything, so a typo costs no run time.
    for (int i = 1; i < argc; ++i) {
        if (find(argv[i]) == nullptr) {
            std::fprintf(stderr, "ruvovera3_selftest: unknown self-test '%s' (--list shows them)\n", argv[i]);
            return status_bad_argument;
        }
    }
    std::vector<std::pair<const char*, std::string>> failures;  // of self-tests that need no device
    std::vector<const char*> device_runs;
    auto run = [&](const selftest& t) {
        std::string reason = run_and_check(t);
        if (t.needs_device) device_runs.push_back(t.name);
        if (!reason.empty()) failures.emplace_back(t.name, std::move(reason));
    };
    if (argc == 1) {
        for (const auto& t : selftests) run(t);
    } else {
        for (int i = 1; i < argc; ++i) run(*find(argv[i]));
    }
    // Without a device the checks of the device self-tests fail for the one
    // reason: say that once. Asked after the runs, so the reports are those of
    // the self-tests alone.
    const std::string no_device = device_runs.empty() ? std::string() : no_device_reason();
    if (!no_device.empty()) {
        failures.erase(std::remove_if(failures.begin(), failures.end(),
                                      [](const auto& f) { return find(f.first)->needs_device; }),
                       failures.end());
    }
    for (const auto& [name, reason] : failures) {
        std::fprintf(stderr, "ruvovera3_selftest: %s failed: %s\n", name, reason.c_str());
    }
    if (!failures.empty()) return status_failed_check;
    if (!no_device.empty()) {
        std::fprintf(stderr, "ruvovera3_selftest: no usable CUDA device (%s): the outcomes of",
                     no_device.c_str());
        for (const char* name : device_runs) std::fprintf(stderr, " %s", name);
        std::fprintf(stderr, " cannot be met\n");
        return status_no_device;
    }
    return 0;
}
