// Reports of faults found in the program (state/reports.hpp).
#include "state/reports.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace vedariv::host_runtime::state {
namespace {

std::atomic<long long> reported{0};

// -2: not read yet; -1: none. Read at the first report, so that a signal
// handler's report finds it read almost always (getenv only reads environ).
std::atomic<int> report_fd{-2};

int descriptor() {
    int fd = report_fd.load(std::memory_order_relaxed);
    if (fd != -2) return fd;
    fd = -1;
    if (const char* s = std::getenv("RUVOVERA3_REPORT_FD"); s != nullptr && *s != '\0') {
        char* end = nullptr;
        const long v = std::strtol(s, &end, 10);
        if (*end == '\0' && v >= 0 && v < 1 << 20) fd = int(v);
    }
    report_fd.store(fd, std::memory_order_relaxed);
    return fd;
}

void write_all(int fd, const char* text, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, text, n);
        if (w <= 0) return;
        text += w;
        n -= std::size_t(w);
    }
}

}  // namespace

void report_error(const char* text, std::size_t n) {
    reported.fetch_add(1, std::memory_order_relaxed);
    const bool ends = n > 0 && text[n - 1] == '\n';
    write_all(STDERR_FILENO, text, n);
    if (!ends) write_all(STDERR_FILENO, "\n", 1);
    // There each report ends in a NUL, so that a reader counts reports
    // however many lines they have and however writes of threads interleave.
    if (const int fd = descriptor(); fd >= 0) {
        write_all(fd, text, n);
        write_all(fd, ends ? "" : "\n", ends ? 1 : 2);
    }
}

void report_errorf(const char* format, ...) {
    char line[4096];
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    std::size_t len = std::size_t(n) < sizeof line ? std::size_t(n) : sizeof line - 1;
    if (len == sizeof line - 1) line[len - 1] = '\n';  // cut short: still one line
    report_error(line, len);
}

long long errors_reported() { return reported.load(std::memory_order_relaxed); }

}  // namespace vedariv::host_runtime::state
