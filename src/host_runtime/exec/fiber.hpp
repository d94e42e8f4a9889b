// Stackful contexts for the threads of a block that meet at barriers and
// warp exchanges: each suspended GPU thread keeps its own stack while the
// worker runs its block-mates, all on one host thread.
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

class fiber {
public:
    using entry_fn = void (*)(void* arg);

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

    // Runs this fiber from the calling host thread's own context (the
    // worker's stack) until its entry returns or it suspends.
    void resume();
    // From inside the fiber: back to whoever resumed it, to be continued
    // later by resume.
    void suspend();

private:
    void switch_out();
    // Drops the sanitizers' record of the frames of an earlier run.
    void forget_frames();

    char* stack_top() const { return stack_lo_ + stack_bytes_ - color_offset_; }

    void* stack_ = nullptr;       // the mapping, guard page included
    std::size_t color_offset_ = 0;
    std::size_t mapped_ = 0;
    char* stack_lo_ = nullptr;    // usable stack: [stack_lo_, stack_lo_ + stack_bytes_)
    std::size_t stack_bytes_ = 0;
    unsigned valgrind_stack_id_ = 0;  // Valgrind's name for the stack, where it runs
#if RUVOVERA3_FIBER_ASM
    void* sp_ = nullptr;          // the fiber's saved stack pointer
    void* caller_sp_ = nullptr;   // the resumer's saved stack pointer
#else
    ucontext_t ctx_{};
    ucontext_t caller_{};
#endif
    entry_fn entry_ = nullptr;
    void* arg_ = nullptr;
    bool idle_ = false;  // its last run returned; waiting in start for the next
    // Sanitizer bookkeeping.
    void* tsan_fiber_ = nullptr;
    void* tsan_caller_ = nullptr;
    void* asan_fake_stack_ = nullptr;
    const void* caller_stack_lo_ = nullptr;
    std::size_t caller_stack_bytes_ = 0;

    static void start(fiber* self);
#if !RUVOVERA3_FIBER_ASM
    static void start_ucontext(unsigned lo, unsigned hi);
#endif
};

}  // namespace vedariv::host_runtime::detail

#endif  // RUVOVERA3_HOST_FIBER_HPP
