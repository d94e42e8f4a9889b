// The checks' signal handler (checks/signals.hpp). Compiled without the
// stack protector, like the race check: its canary is a thread-local.
#include "checks/signals.hpp"

#include <atomic>
#include <mutex>

namespace vedariv::host_runtime::checks {
namespace {

constexpr int max_claims = 4;

struct chain {
    // Atomic because the handler reads the slots without the lock while another thread may be
    // changing them.
    std::atomic<signal_claim> claims[max_claims] = {};
    std::atomic<bool> installed{false};
    struct sigaction previous {};
};

chain segv_chain, trap_chain;
std::mutex changes;  // adding and removing claims; never taken by the handler

chain& chain_of(int sig) { return sig == SIGTRAP ? trap_chain : segv_chain; }

// A default or ignored previous action is replaced by the default one and the handler returns, so
// a faulting instruction runs again and its signal then takes the default action. Clearing
// installed lets a later add_claim install the handler again.
void pass_on(chain& c, int sig, siginfo_t* info, void* context) {
    const struct sigaction& previous = c.previous;
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        previous.sa_sigaction(sig, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
        return;
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    c.installed.store(false, std::memory_order_relaxed);
}

void on_signal(int sig, siginfo_t* info, void* context) {
    chain& c = chain_of(sig);
    // The newest claim is asked first; the first to return true ends the search.
    for (int k = max_claims - 1; k >= 0; --k) {
        const signal_claim claim = c.claims[k].load(std::memory_order_acquire);
        if (claim != nullptr && claim(sig, info, context)) return;
    }
    pass_on(c, sig, info, context);
}

}  // namespace

void add_claim(int sig, signal_claim claim) {
    std::lock_guard<std::mutex> lock(changes);
    chain& c = chain_of(sig);
    for (auto& slot : c.claims) {
        if (slot.load(std::memory_order_relaxed) == nullptr) {
            slot.store(claim, std::memory_order_release);
            break;
        }
    }
    // Installing twice would save on_signal as its own previous action, and pass_on would then
    // recurse without end.
    if (c.installed.load(std::memory_order_relaxed)) return;
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (sigaction(sig, &action, &c.previous) == 0) c.installed.store(true, std::memory_order_relaxed);
}

void remove_claim(int sig, signal_claim claim) {
    std::lock_guard<std::mutex> lock(changes);
    // The rest move down, so that the claims stay in the order they came.
    auto& claims = chain_of(sig).claims;
    // With A, B, C and B removed, A stays in slot 0, C is copied to slot 1, and slots 2 and 3
    // become null.
    int to = 0;
    for (int from = 0; from < max_claims; ++from) {
        const signal_claim c = claims[from].load(std::memory_order_relaxed);
        if (c != claim && c != nullptr) claims[to++].store(c, std::memory_order_release);
    }
    // Cleared only after the copies, so a handler scanning downwards that finds C's old slot null
    // still meets C lower down.
    for (; to < max_claims; ++to) claims[to].store(nullptr, std::memory_order_release);
}

}  // namespace vedariv::host_runtime::checks
