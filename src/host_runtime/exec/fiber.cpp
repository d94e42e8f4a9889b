// Stackful contexts: the switch, the stacks and the sanitizers' view of them.
#include "exec/fiber.hpp"

#include "host_runtime/detail/runtime_locals.hpp"
#include "platform/sanitizers.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

// Valgrind takes a large jump of the stack pointer for a huge frame on the
// same stack unless the stack is registered; then it sees a switch. The
// macros cost a few instructions outside Valgrind.
#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define RUVOVERA3_FIBER_VALGRIND 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define RUVOVERA3_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define RUVOVERA3_FIBER_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RUVOVERA3_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define RUVOVERA3_FIBER_TSAN 1
#endif
#endif

// The sanitizers' fiber interface (declared here: the runtimes provide it
// whenever the build is instrumented, whichever headers are installed).
extern "C" {
#if RUVOVERA3_FIBER_ASAN
void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, std::size_t size);
void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old, std::size_t* size_old);
void __asan_unpoison_memory_region(const volatile void* addr, std::size_t size);
#endif
#if RUVOVERA3_FIBER_TSAN
void* __tsan_get_current_fiber();
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
#endif
}

// The switches' own bookkeeping (which context runs, on which home) is not
// ThreadSanitizer's to follow: the race check runs each GPU thread as a
// fiber of its own, and these fields pass between them unordered.
#if RUVOVERA3_FIBER_TSAN
#define RUVOVERA3_FIBER_UNFOLLOWED __attribute__((no_sanitize("thread")))
#else
#define RUVOVERA3_FIBER_UNFOLLOWED
#endif

#if RUVOVERA3_FIBER_ASM
// ruvovera3_fiber_jump(save, to): saves the callee-saved registers on the
// current stack, stores the stack pointer in *save, and continues from the
// context saved at `to`. What a call must preserve under the System V ABI is
// all there is to keep: the caller-saved registers are dead across the call
// by definition. The floating-point control words (MXCSR, x87) are the host
// thread's and stay as they are: every context on a worker shares them, and
// restoring MXCSR alone took half the switch's time.
// ruvovera3_fiber_trampoline: where a prepared stack first returns to; it
// calls r13(r12) and never comes back.
asm(R"(
    .text
    .p2align 4
    .globl ruvovera3_fiber_jump
    .hidden ruvovera3_fiber_jump
    .type ruvovera3_fiber_jump, @function
ruvovera3_fiber_jump:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size ruvovera3_fiber_jump, .-ruvovera3_fiber_jump

    .p2align 4
    .globl ruvovera3_fiber_trampoline
    .hidden ruvovera3_fiber_trampoline
    .type ruvovera3_fiber_trampoline, @function
ruvovera3_fiber_trampoline:
    .cfi_startproc
    .cfi_undefined rip
    movq %r12, %rdi
    callq *%r13
    ud2
    .cfi_endproc
    .size ruvovera3_fiber_trampoline, .-ruvovera3_fiber_trampoline
)");
extern "C" void ruvovera3_fiber_jump(void** save, void* to);
extern "C" void ruvovera3_fiber_trampoline();
#endif

namespace vedariv::host_runtime::detail {

fiber::fiber(std::size_t stack_bytes, unsigned color) {
    // Stacks of equal size start at the same offset in a page, so their top
    // frames would share a few cache sets: each starts a cache line lower
    // than the one before, over a page's worth of lines.
    color_offset_ = (color % 64) * 64;
    const auto page = std::size_t(sysconf(_SC_PAGESIZE));
    stack_bytes = (stack_bytes + page - 1) / page * page;
    // Reserved, not committed: a GPU thread's frames touch a page or two.
    void* m = mmap(nullptr, stack_bytes + page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) return;
    if (mprotect(m, page, PROT_NONE) != 0) {
        munmap(m, stack_bytes + page);
        return;
    }
    stack_ = m;
    mapped_ = stack_bytes + page;
    stack_lo_ = static_cast<char*>(m) + page;
    stack_bytes_ = stack_bytes;
#if RUVOVERA3_FIBER_VALGRIND
    valgrind_stack_id_ = VALGRIND_STACK_REGISTER(stack_lo_, stack_lo_ + stack_bytes_);
#endif
}

fiber::~fiber() {
#if RUVOVERA3_FIBER_TSAN
    // An unordered fiber left inside a run (abandoned) stopped in the
    // runtime with the sanitizer told to ignore it, which the sanitizer
    // would end the process for at the fiber's end: left as it is.
    if (tsan_fiber_ != nullptr && (!unordered_ || idle_)) __tsan_destroy_fiber(tsan_fiber_);
#endif
#if RUVOVERA3_FIBER_VALGRIND
    if (stack_ != nullptr) VALGRIND_STACK_DEREGISTER(valgrind_stack_id_);
#endif
    if (stack_ != nullptr) munmap(stack_, mapped_);
}

#if RUVOVERA3_FIBER_TSAN
// The fiber that makes this thread's unordered fibers (forget_frames).
KORCU_RUNTIME_THREAD_LOCAL(void*, tsan_fiber_creator, = nullptr);
#endif

RUVOVERA3_FIBER_UNFOLLOWED void fiber::forget_frames() {
#if RUVOVERA3_FIBER_ASAN
    // An abandoned run may have left its frames' redzones poisoned.
    __asan_unpoison_memory_region(stack_lo_, stack_bytes_);
#endif
#if RUVOVERA3_FIBER_TSAN
    // ThreadSanitizer keeps the frames of a fiber that never returned from
    // them: an abandoned run's go with a fresh fiber.
    if (!unordered_) {
        if (tsan_fiber_ != nullptr) __tsan_destroy_fiber(tsan_fiber_);
        tsan_fiber_ = __tsan_create_fiber(0);
        return;
    }
    // An abandoned run of an unordered one stopped inside the runtime, with
    // the sanitizer told to ignore it, which it would stop the process for
    // at the fiber's end: that fiber is left as it is. A new fiber starts
    // ordered after its creator (whether or not the creator ignores
    // synchronisation meanwhile), so it is made by one that does nothing
    // else, whose clock holds no one's accesses.
    void* self = __tsan_get_current_fiber();
    if (tsan_fiber_creator == nullptr) tsan_fiber_creator = __tsan_create_fiber(0);
    __tsan_switch_to_fiber(tsan_fiber_creator, 1);
    tsan_fiber_ = __tsan_create_fiber(0);
    __tsan_switch_to_fiber(self, 1);
#endif
}

namespace {

// The switch proper: saves the running context in `from` and continues
// the one saved in `to`.
inline void jump(fiber_context& from, fiber_context& to) {
#if RUVOVERA3_FIBER_ASM
    ruvovera3_fiber_jump(&from.sp, to.sp);
#else
    swapcontext(&from.uc, &to.uc);
#endif
}

}  // namespace

#if RUVOVERA3_FIBER_ASAN
void fiber::arrived(void* fake_stack) {
    const void* from_lo = nullptr;
    std::size_t from_bytes = 0;
    __sanitizer_finish_switch_fiber(fake_stack, &from_lo, &from_bytes);
    if (home_->entering_) {  // from the home's stack, which only AddressSanitizer knows
        home_->stack_lo_ = from_lo;
        home_->stack_bytes_ = from_bytes;
        home_->entering_ = false;
    }
}
#endif

RUVOVERA3_FIBER_UNFOLLOWED void fiber::start(fiber* self) {
#if RUVOVERA3_FIBER_ASAN
    self->arrived(nullptr);
#endif
    // One run after another on the same frames: a run that returns leaves
    // the fiber here, ready for the next entry without a fresh stack.
    for (;;) {
        fiber* next = self->entry_(self->arg_);
        self->idle_ = true;
        if (next != nullptr) {
            self->switch_to(*next);
        } else {
            self->switch_home();
        }
    }
}

#if !RUVOVERA3_FIBER_ASM
void fiber::start_ucontext(unsigned lo, unsigned hi) {
    start(reinterpret_cast<fiber*>((std::uintptr_t(hi) << 32) | lo));
}
#endif

RUVOVERA3_FIBER_UNFOLLOWED void fiber::prepare(entry_fn entry, void* arg) {
    entry_ = entry;
    arg_ = arg;
    if (idle_) {  // waiting in start's loop: the next switch in runs the entry there
        idle_ = false;
        return;
    }
    idle_ = false;
    forget_frames();
    // A fresh stack whose first switch in enters start(this).
#if RUVOVERA3_FIBER_ASM
    // The frame ruvovera3_fiber_jump pops: r15, r14, r13, r12, rbx, rbp,
    // return address; after the return the stack pointer is 16-byte aligned,
    // as the trampoline's call needs.
    auto top = reinterpret_cast<std::uintptr_t>(stack_top()) & ~std::uintptr_t(15);
    auto* frame = reinterpret_cast<std::uint64_t*>(top - 72);
    frame[0] = 0;                                               // r15
    frame[1] = 0;                                               // r14
    frame[2] = reinterpret_cast<std::uint64_t>(&fiber::start);  // r13
    frame[3] = reinterpret_cast<std::uint64_t>(this);           // r12
    frame[4] = 0;                                               // rbx
    frame[5] = 0;                                               // rbp
    frame[6] = reinterpret_cast<std::uint64_t>(&ruvovera3_fiber_trampoline);
    ctx_.sp = frame;
#else
    getcontext(&ctx_.uc);
    ctx_.uc.uc_stack.ss_sp = stack_lo_;
    ctx_.uc.uc_stack.ss_size = std::size_t(stack_top() - stack_lo_);
    ctx_.uc.uc_link = nullptr;
    const auto self = reinterpret_cast<std::uintptr_t>(this);
    makecontext(&ctx_.uc, reinterpret_cast<void (*)()>(&fiber::start_ucontext), 2, unsigned(self & 0xffffffffu),
                unsigned(self >> 32));
#endif
}

RUVOVERA3_FIBER_UNFOLLOWED void fiber_home::enter(fiber& f) {
    f.home_ = this;
#if RUVOVERA3_FIBER_TSAN
    tsan_fiber_ = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(f.tsan_fiber_, f.switch_flags());
#endif
#if RUVOVERA3_FIBER_ASAN
    entering_ = true;
    __sanitizer_start_switch_fiber(&asan_fake_stack_, f.stack_lo_, f.stack_bytes_);
#endif
    jump(ctx_, f.ctx_);
#if RUVOVERA3_FIBER_ASAN
    __sanitizer_finish_switch_fiber(asan_fake_stack_, nullptr, nullptr);
#endif
}

RUVOVERA3_FIBER_UNFOLLOWED void fiber::switch_to(fiber& next) {
    next.home_ = home_;
#if RUVOVERA3_FIBER_TSAN
    __tsan_switch_to_fiber(next.tsan_fiber_, switch_flags());
#endif
#if RUVOVERA3_FIBER_ASAN
    __sanitizer_start_switch_fiber(&asan_fake_stack_, next.stack_lo_, next.stack_bytes_);
#endif
    // Nothing follows the jump outside AddressSanitizer, so it is a tail
    // call and the context switched to returns straight into its own
    // caller: for threads that wait at the same place, the very return the
    // processor predicts. (So for switch_home and enter too.)
    jump(ctx_, next.ctx_);
#if RUVOVERA3_FIBER_ASAN
    arrived(asan_fake_stack_);
#endif
}

RUVOVERA3_FIBER_UNFOLLOWED void fiber::switch_home() {
#if RUVOVERA3_FIBER_TSAN
    __tsan_switch_to_fiber(home_->tsan_fiber_, switch_flags());
#endif
#if RUVOVERA3_FIBER_ASAN
    __sanitizer_start_switch_fiber(&asan_fake_stack_, home_->stack_lo_, home_->stack_bytes_);
#endif
    jump(ctx_, home_->ctx_);
#if RUVOVERA3_FIBER_ASAN
    arrived(asan_fake_stack_);
#endif
}

}  // namespace vedariv::host_runtime::detail
