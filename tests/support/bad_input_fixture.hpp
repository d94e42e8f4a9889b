// The bad-input table's fixture and its count of inputs tried, for the
// table's cases under both backends and its host-only ones: one suite, one
// count, printed when the suite ends.
#ifndef RUVOVERA3_TESTS_SUPPORT_BAD_INPUT_FIXTURE_HPP
#define RUVOVERA3_TESTS_SUPPORT_BAD_INPUT_FIXTURE_HPP

#include <gtest/gtest.h>

#include <cstdio>

#include "test_support.hpp"

namespace bad_input_support {

// Inputs tried in this run, over all tables.
inline int inputs_tried = 0;
inline void tried(int n = 1) { inputs_tried += n; }

class bad_input : public runtime_test {
protected:
    static void TearDownTestSuite() { std::printf("[ bad input] inputs tried: %d\n", inputs_tried); }
};

}  // namespace bad_input_support

#endif  // RUVOVERA3_TESTS_SUPPORT_BAD_INPUT_FIXTURE_HPP
