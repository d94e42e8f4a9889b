// The one way the runtime reports a fault it found in the program (an
// "error" as a GPU's checkers count them: a divergent barrier, a shuffle
// of a lane outside its exchange, a race site, host code on device memory,
// an illegal address, a hang, a misuse of a deferred stream): one line on
// standard error, the same text and a NUL on the descriptor
// RUVOVERA3_REPORT_FD names (ruvovera3-check counts them there), and one
// more in the count. Private to src/host_runtime.
#ifndef KORCU_HOST_STATE_REPORTS_HPP
#define KORCU_HOST_STATE_REPORTS_HPP

#include <cstddef>

namespace vedariv::host_runtime::state {

// `text`, n bytes ending in a newline (one is added when not). Safe in a
// signal handler: write(2) and an atomic count only.
void report_error(const char* text, std::size_t n);
// The same, formatted by snprintf into a line of at most 4 KiB (a write
// that size to a pipe is never split). Not for a signal handler.
void report_errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Reports made since the process started.
long long errors_reported();

}  // namespace vedariv::host_runtime::state

#endif  // KORCU_HOST_STATE_REPORTS_HPP
