// The shared mirrored-array model's checks as assertions, for the unit tests.
#ifndef RUVOVERA3_TESTS_SUPPORT_CURARRAY_CHECKS_HPP
#define RUVOVERA3_TESTS_SUPPORT_CURARRAY_CHECKS_HPP

#include <gtest/gtest.h>

#include <string>

#include "support/curarray_model.hpp"

namespace mirror_model {

// The model reports a problem as text and success as an empty string. Streaming the text into the
// failure makes gtest print what went wrong beside the failing check.
inline testing::AssertionResult no_problem(const std::string& problem) {
    if (problem.empty()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << problem;
}

inline testing::AssertionResult host_consistent(const record& q) { return no_problem(host_problem(q)); }
inline testing::AssertionResult consistent(const record& q, bool tables_agree = true) {
    return no_problem(record_problem(q, tables_agree));
}
// Runs record_problem with tables_agree at its default of true, so a record whose device pointers
// changed since the last push or pull fails here.
inline testing::AssertionResult mirrored(const record& q) { return no_problem(mirror_problem(q)); }

}  // namespace mirror_model

#endif  // RUVOVERA3_TESTS_SUPPORT_CURARRAY_CHECKS_HPP
