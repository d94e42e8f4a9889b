// The checks' one handler for each signal they take (SIGSEGV, SIGTRAP). A
// check adds a claim; the handler asks the claims, the last added first,
// and hands a signal none of them took to the handler the process had
// before, or puts the default action back, which the repeated access then
// meets. Private to src/host_runtime.
//
// Claims run in a signal handler, the race check's while the thread's
// control block may be closed: the handler reads no thread-local and takes
// no lock, and a claim that lets a signal pass opens what it closed first,
// so that the claims asked after it (the host access check takes a lock)
// and the previous handler find the thread as it was.
#ifndef KORCU_HOST_CHECKS_SIGNALS_HPP
#define KORCU_HOST_CHECKS_SIGNALS_HPP

#include <signal.h>

namespace vedariv::host_runtime::checks {

// True when the claim dealt with the signal (the faulting access may be
// tried again, or go on); false to let it pass.
using signal_claim = bool (*)(int sig, siginfo_t* info, void* context);

// For SIGSEGV or SIGTRAP: the first claim installs the handler. Not from a
// signal handler.
void add_claim(int sig, signal_claim claim);
void remove_claim(int sig, signal_claim claim);

}  // namespace vedariv::host_runtime::checks

#endif  // KORCU_HOST_CHECKS_SIGNALS_HPP
