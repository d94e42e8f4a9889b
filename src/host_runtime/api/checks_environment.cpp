// The checks switched on from a list (set_checks), and from RUVOVERA3_CHECKS
// when the program starts (declared in host_runtime/checks.hpp).
#include "host_runtime/host_runtime.hpp"
#include "state/reports.hpp"
#include "state/runtime_state.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vedariv::host_runtime {
namespace {

// What a list asks for; applied only once all of it was read.
struct wanted {
    bool race = false, fill = false, host_access = false, deferred = false;
    bool has_schedule = false, has_watchdog = false;
    schedule order{};
    double watchdog = 0;
};

bool read_number(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !(v >= 0) || v > 1e6) return false;
    out = v;
    return true;
}

bool read_seed(const std::string& text, std::uint64_t& out) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (*end != '\0' || errno != 0) return false;
    out = v;
    return true;
}

// One item of the list; false with *why set when it is not understood.
bool read_item(const std::string& item, wanted& w, std::string& why) {
    const auto eq = item.find('=');
    const std::string name = item.substr(0, eq);
    const bool valued = eq != std::string::npos;
    const std::string value = valued ? item.substr(eq + 1) : std::string();
    const auto flag = [&](bool& on) {
        if (valued) why = "'" + name + "' takes no value (found '" + item + "')";
        else on = true;
        return !valued;
    };
    if (name == "race") return flag(w.race);
    if (name == "fill") return flag(w.fill);
    if (name == "host_access") return flag(w.host_access);
    if (name == "deferred_streams") return flag(w.deferred);
    if (name == "watchdog") {
        if (!valued || !read_number(value, w.watchdog)) {
            why = "'watchdog' needs seconds, as watchdog=5 (0 turns it off), not '" + item + "'";
            return false;
        }
        w.has_watchdog = true;
        return true;
    }
    if (name == "schedule") {
        const auto colon = value.find(':');
        const std::string order = value.substr(0, colon);
        w.order = schedule{};
        bool ok = valued;
        if (order == "in_order") w.order.order = schedule::in_order;
        else if (order == "reversed") w.order.order = schedule::reversed;
        else if (order == "shuffled") w.order.order = schedule::shuffled;
        else ok = false;
        if (ok && colon != std::string::npos) ok = read_seed(value.substr(colon + 1), w.order.seed);
        if (!ok) {
            why = "'schedule' needs in_order, reversed or shuffled[:SEED], as schedule=shuffled:7, not '" + item + "'";
            return false;
        }
        w.has_schedule = true;
        return true;
    }
    why = "unknown check '" + name +
          "' (known: race, fill, host_access, deferred_streams, schedule=ORDER[:SEED], watchdog=SECONDS)";
    return false;
}

// The whole list read into w; false with *why set at the first item not
// understood.
bool read_list(const char* list, wanted& w, std::string& why) {
    const std::string all = list == nullptr ? std::string() : std::string(list);
    std::size_t at = 0;
    while (at <= all.size()) {
        std::size_t comma = all.find(',', at);
        if (comma == std::string::npos) comma = all.size();
        std::string item = all.substr(at, comma - at);
        // Spaces around an item are a shell's habit, not part of a name.
        while (!item.empty() && item.front() == ' ') item.erase(item.begin());
        while (!item.empty() && item.back() == ' ') item.pop_back();
        if (!item.empty() && !read_item(item, w, why)) return false;
        at = comma + 1;
    }
    return true;
}

void apply(const wanted& w) {
    if (w.race) set_race_check(true);
    if (w.fill) set_allocation_fill(true);
    if (w.host_access) set_host_access_check(true);
    if (w.deferred) set_deferred_streams(true);
    if (w.has_schedule) set_schedule(w.order);
    if (w.has_watchdog) set_watchdog(w.watchdog);
}

KORCU_CONSTANT_INIT wanted from_environment{};

}  // namespace

bool set_checks(const char* list, std::string* why) {
    wanted w;
    std::string reason;
    if (!read_list(list, w, reason)) {
        if (why != nullptr) *why = reason;
        return false;
    }
    apply(w);
    return true;
}

namespace detail {

void report_program_error(const char* line) { state::report_error(line, std::strlen(line)); }

bool apply_checks_from_environment() {
    static const bool read = [] {
        const char* list = std::getenv("RUVOVERA3_CHECKS");
        if (list == nullptr || *list == '\0') return true;
        std::string why;
        if (read_list(list, from_environment, why)) {
            // Applied at the runtime's first call: the checks' own state may
            // not be initialised yet while the program starts.
            state::environment_checks.store([] { apply(from_environment); });
            return true;
        }
        // A check asked for and not run would pass the program unchecked:
        // better no run than a clean result that means nothing.
        std::fprintf(stderr, "ruvovera3: RUVOVERA3_CHECKS=%s: %s; the program does not run\n", list, why.c_str());
        std::fflush(stderr);
        std::_Exit(2);
    }();
    return read;
}

}  // namespace detail
}  // namespace vedariv::host_runtime
