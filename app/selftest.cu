// Runs the library's self-test routines by name, or all of them in a fixed
// order when none is named.
#include "ruvovera3.hpp"

#include <cstdio>
#include <cstring>

namespace {

struct selftest {
    const char* name;
    void (*run)();
};

// In the order of the library's families.
constexpr selftest selftests[] = {
    {"test_cuarray", vedariv::test_cuarray},
    {"test_korcurarray1", vedariv::test_korcurarray1},
    {"test_dbuff_rand_dpr32", vedariv::test_dbuff_rand_dpr32},
    {"test_korcumath1", vedariv::test_korcumath1},
    {"test_dprg32", vedariv::test_dprg32},
    {"test_dprg64", vedariv::test_dprg64},
    {"test_cucomp128_1", vedariv::cmp::test_cucomp128_1},
    {"test_cucomp64_1", vedariv::cmp::test_cucomp64_1},
    {"test_cuvec2f_1", vedariv::test_cuvec2f_1},
    {"test_cudavectf_logic1", vedariv::test_cudavectf_logic1},
};

const selftest* find(const char* name) {
    for (const auto& t : selftests) {
        if (std::strcmp(t.name, name) == 0) return &t;
    }
    return nullptr;
}

void usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: ruvovera3_selftest [--list] [NAME...]\n"
                 "Runs the named self-tests in the order given, or all of them.\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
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
            return 2;
        }
    }
    if (argc == 1) {
        for (const auto& t : selftests) {
            t.run();
            std::fflush(stdout);
        }
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        find(argv[i])->run();
        std::fflush(stdout);
    }
    return 0;
}
