// ruvovera3-check: runs a program built for the host backend under the
// runtime's checks, in the manner of a GPU's sanitizer: it names the checks
// in RUVOVERA3_CHECKS, gives the program a pipe in RUVOVERA3_REPORT_FD on
// which the runtime writes each report it prints (each ending in a NUL),
// lets the program's own output through, and ends with the number of
// reports. Its status is --error-exitcode's when anything was reported,
// and the program's own otherwise.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void refuse(const std::string& message) {
    std::fprintf(stderr, "ruvovera3-check: %s\n", message.c_str());
    std::exit(1);
}

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: ruvovera3-check [--tool memcheck|racecheck|initcheck|synccheck|all] [--error-exitcode N] "
                 "[--] program [args...]\n"
                 "  memcheck   host code touching device memory, pointer arguments, frees of memory that queued\n"
                 "             stream work uses (the default; bounds too when the program has AddressSanitizer)\n"
                 "  racecheck  shared-memory hazards between the threads of a block\n"
                 "  initcheck  reads of device memory nobody wrote (new allocations read as NaN)\n"
                 "  synccheck  threads in a shuffled order, divergent barriers, hangs (a 10 s watchdog)\n"
                 "  all        every check at once\n");
}

// The runtime's list (host_runtime/checks.hpp: set_checks) for a tool.
const char* checks_of(const std::string& tool) {
    if (tool == "memcheck") return "host_access,deferred_streams";
    if (tool == "racecheck") return "race";
    if (tool == "initcheck") return "fill";
    if (tool == "synccheck") return "schedule=shuffled:1,watchdog=10";
    if (tool == "all") return "race,fill,host_access,deferred_streams,schedule=shuffled:1,watchdog=10";
    return nullptr;
}

int read_status(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < 0 || v > 255) {
        refuse("--error-exitcode needs a number from 0 to 255, not '" + text + "'");
    }
    return int(v);
}

}  // namespace

int main(int argc, char** argv) {
    std::string tool = "memcheck";
    int error_status = 1;
    int k = 1;
    for (; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "--") {
            ++k;
            break;
        }
        if (a.empty() || a[0] != '-') break;
        // Each option as --name value or --name=value.
        const auto value_of = [&](const std::string& name, std::string& out) {
            if (a == name) {
                if (k + 1 >= argc) refuse("option '" + name + "' needs a value");
                out = argv[++k];
                return true;
            }
            if (a.rfind(name + "=", 0) == 0) {
                out = a.substr(name.size() + 1);
                return true;
            }
            return false;
        };
        std::string value;
        if (value_of("--tool", value)) {
            if (checks_of(value) == nullptr) {
                refuse("unknown tool '" + value + "' (memcheck, racecheck, initcheck, synccheck or all)");
            }
            tool = value;
        } else if (value_of("--error-exitcode", value)) {
            error_status = read_status(value);
        } else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            refuse("unknown option '" + a + "'");
        }
    }
    if (k >= argc) {
        usage(stderr);
        return 1;
    }

    std::string checks = checks_of(tool);
    // Checks the caller asked for besides: theirs come last, so they win.
    if (const char* more = std::getenv("RUVOVERA3_CHECKS"); more != nullptr && *more != '\0') {
        checks += std::string(",") + more;
    }
    int reports[2];
    if (pipe(reports) != 0) refuse(std::string("no pipe for the reports: ") + std::strerror(errno));
    fcntl(reports[0], F_SETFD, FD_CLOEXEC);

    const pid_t child = fork();
    if (child < 0) refuse(std::string("cannot start the program: ") + std::strerror(errno));
    if (child == 0) {
        close(reports[0]);
        setenv("RUVOVERA3_CHECKS", checks.c_str(), 1);
        setenv("RUVOVERA3_REPORT_FD", std::to_string(reports[1]).c_str(), 1);
        execvp(argv[k], argv + k);
        std::fprintf(stderr, "ruvovera3-check: cannot run '%s': %s\n", argv[k], std::strerror(errno));
        _exit(127);
    }
    close(reports[1]);
    // An interrupt from the terminal reaches the program too: let it end
    // the program, and still say what was found.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);

    long long found = 0;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(reports[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) found += buffer[i] == '\0';
    }
    close(reports[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    int own = 0;
    if (WIFEXITED(status)) {
        own = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        own = 128 + WTERMSIG(status);
        std::fprintf(stderr, "ruvovera3-check: the program was ended by signal %d (%s)\n", WTERMSIG(status),
                     strsignal(WTERMSIG(status)));
    }
    std::fprintf(stderr, "ruvovera3-check: %lld error%s\n", found, found == 1 ? "" : "s");
    return found > 0 ? error_status : own;
}
