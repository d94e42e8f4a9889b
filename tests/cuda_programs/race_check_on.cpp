// Linked into a CUDA program, runs it with the race check on from its start
// (host backend): the program's output must not change, and the check must
// find nothing in it.
#include "host_runtime/checks.hpp"

namespace {
const bool race_check_on = (vedariv::host_runtime::set_race_check(true), true);
}  // namespace
