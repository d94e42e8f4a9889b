// Stackful contexts for the threads of a block that meet at barriers and
// warp exchanges: each suspended GPU thread keeps its own stack while the
// worker runs its block-mates, all on one host thread. A fiber that waits
// switches straight to the next one to run, not through the worker's own
// context, which only enters a run and sees it end.
//
// The switch is a few instructions of our own (the callee-saved registers
// and the stack pointer; the floating-point control words are the host
// thread's, shared by every context on it) on x86-64, and glibc's ucontext
// elsewhere, which costs a system call per switch. Under
// AddressSanitizer and ThreadSanitizer every switch is announced to the
// sanitizer, so that both follow the stacks and ThreadSanitizer sees a
// switch as the synchronisation it is.
#ifndef RUVOVERA3_HOST_FIBER_HPP
#define RUVOVERA3_HOST_FIBER_HPP

#include <cstddef>

// Our own switch on x86-64; -DRUVOVERA3_FIBER_UCONTEXT=1 takes ucontext
// there too (to compare the two).
#if defined(__x86_64__) && !RUVOVERA3_FIBER_UCONTEXT
#define RUVOVERA3_FIBER_ASM 1
#else
#define RUVOVERA3_FIBER_ASM 0
#endif

#if !RUVOVERA3_FIBER_ASM
#include <ucontext.h>
#endif

namespace vedariv::host_runtime::detail {

// Where a context's registers wait while it does not run.
#if RUVOVERA3_FIBER_ASM
struct fiber_context {
    void* sp = nullptr;  // the saved stack pointer; the registers are on that stack
};
#else
struct fiber_context {
    ucontext_t uc{};
};
#endif

class fiber;

// A host thread's own context: it enters a run of fibers, which switch
// among themselves, and the run ends when one of them switches home.
class fiber_home {
public:
    fiber_home() = default;
    fiber_home(const fiber_home&) = delete;
    fiber_home& operator=(const fiber_home&) = delete;

    // Runs f (prepared, or suspended in a switch) and every fiber it
    // switches to, until one switches home.
    void enter(fiber& f);

    // Whether ThreadSanitizer sees each switch of this home's runs as
    // ordering the fiber left before the one entered (the default). The race
    // check turns it off: its GPU threads are ordered only by what orders
    // them on a GPU, which it tells the sanitizer itself.
    void set_sanitizer_sync(bool on) { sanitizer_sync_ = on; }

private:
    friend class fiber;
    fiber_context ctx_;
    // Sanitizer bookkeeping: the host thread's stack and fiber, learnt at
    // each switch from it.
    void* tsan_fiber_ = nullptr;
    void* asan_fake_stack_ = nullptr;
    const void* stack_lo_ = nullptr;
    std::size_t stack_bytes_ = 0;
    bool entering_ = false;
    bool sanitizer_sync_ = true;
};

class fiber {
public:
    // A run's entry returns the fiber to continue next, or null to end the
    // run at its home.
    using entry_fn = fiber* (*)(void* arg);

    // A context with a stack of its own (stack_bytes, plus a guard page
    // below it that stops an overflow at once); fibers of different `color`
    // start their stacks at different offsets in the cache.
    fiber(std::size_t stack_bytes, unsigned color);
    ~fiber();
    // False when the stack could not be mapped; such a fiber cannot run.
    bool ok() const { return stack_lo_ != nullptr; }
    fiber(const fiber&) = delete;
    fiber& operator=(const fiber&) = delete;

    // Makes the next switch into this fiber run entry(arg): in the frames of
    // the last run if that one returned, else (never run, or abandoned
    // while suspended) on a fresh stack, the abandoned frames dropped.
    void prepare(entry_fn entry, void* arg);

    // Under ThreadSanitizer, makes this context a fiber that nothing before
    // is ordered before, kept from run to run: the race check's GPU thread.
    // Before the first prepare.
    void make_unordered() { unordered_ = true; }

    // ThreadSanitizer's fiber for this context (null outside such builds).
    void* sanitizer_fiber() const { return tsan_fiber_; }

    // From inside this fiber: continues `next` (prepared, or suspended in a
    // switch) straight away, on the same home; returns when a fiber of the
    // run switches back to this one.
    void switch_to(fiber& next);
    // From inside this fiber: back to the home that entered the run; returns
    // when it is switched to again.
    void switch_home();

private:
    friend class fiber_home;
    // Just switched in: finishes AddressSanitizer's side of the switch
    // (defined and called in such builds only).
    void arrived(void* fake_stack);
    // Drops the sanitizers' record of the frames of an earlier run.
    void forget_frames();
    // The flag of ThreadSanitizer's switch into a fiber of this run.
    [[gnu::always_inline]] unsigned switch_flags() const { return home_->sanitizer_sync_ ? 0u : 1u; }

    char* stack_top() const { return stack_lo_ + stack_bytes_ - color_offset_; }

    fiber_context ctx_;
    fiber_home* home_ = nullptr;  // of the run it is in
    void* stack_ = nullptr;       // the mapping, guard page included
    std::size_t color_offset_ = 0;
    std::size_t mapped_ = 0;
    char* stack_lo_ = nullptr;    // usable stack: [stack_lo_, stack_lo_ + stack_bytes_)
    std::size_t stack_bytes_ = 0;
    unsigned valgrind_stack_id_ = 0;  // Valgrind's name for the stack, where it runs
    entry_fn entry_ = nullptr;
    void* arg_ = nullptr;
    bool idle_ = false;  // its last run returned; waiting in start for the next
    bool unordered_ = false;
    // Sanitizer bookkeeping.
    void* tsan_fiber_ = nullptr;
    void* asan_fake_stack_ = nullptr;

    static void start(fiber* self);
#if !RUVOVERA3_FIBER_ASM
    static void start_ucontext(unsigned lo, unsigned hi);
#endif
};

}  // namespace vedariv::host_runtime::detail

#endif  // RUVOVERA3_HOST_FIBER_HPP
