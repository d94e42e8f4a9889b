// The race check (set_race_check). In a ThreadSanitizer build, the
// sanitizer's own: this file only counts its reports, the block runner gives
// it the GPU threads as fibers and their order. Elsewhere, page protection
// on the block's shared memory and a single step past each access, x86-64
// Linux:
//
// Static __shared__ variables are thread-locals of the worker that runs the
// block. A checked launch runs its blocks on the launching thread, and closes
// that thread's thread-locals of every module that registered as holding
// kernels (cooperative.hpp): there, every thread-local but the runtime's
// (which it excludes) is a kernel's __shared__ variable, as device code has
// no other. Those pages may hold the thread's control block too: accesses to
// them fault as well and are stepped without being noted. The handlers therefore
// read no thread-local, call nothing that may bind lazily or take a lock,
// and change protections with the system call itself; their state is this
// file's, which one checked launch at a time owns.
#include "checks/race_check.hpp"

#include "platform/sanitizers.hpp"
#include "checks/host_access.hpp"
#include "checks/signals.hpp"
#include "checks/static_shared.hpp"
#include "state/reports.hpp"
#include "state/runtime_state.hpp"

#if defined(__linux__)
#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// glibc (2.35 and later) registers a restartable-sequence area in each
// thread's control block, which the kernel writes on the way back to the
// thread; it may not stay closed (weak: absent from older libraries).
extern "C" const std::ptrdiff_t __rseq_offset __attribute__((weak));
extern "C" const unsigned int __rseq_size __attribute__((weak));

namespace vedariv::host_runtime {

// Two engines: ThreadSanitizer's, when the library is built with it (the
// sanitizer follows every access; the runner tells it what orders the GPU
// threads), and page protection elsewhere on x86-64 Linux.
#if KORCU_BUILT_WITH_TSAN && defined(__linux__)
#define KORCU_RACE_CHECK_SANITIZER 1
#else
#define KORCU_RACE_CHECK_SANITIZER 0
#endif
#if defined(__x86_64__) && defined(__linux__) && !KORCU_BUILT_WITH_ASAN && !KORCU_BUILT_WITH_TSAN
#define KORCU_RACE_CHECK_AVAILABLE 1
#else
#define KORCU_RACE_CHECK_AVAILABLE 0
#endif

namespace {

std::atomic<bool> checking{false};

}  // namespace

void set_race_check(bool on) {
    // A program under ThreadSanitizer with the library built plainly: the
    // library's fibers say nothing to the sanitizer, and the page engine
    // would step the sanitizer's own code too.
    const bool available = KORCU_RACE_CHECK_SANITIZER
                               ? thread_sanitizer::running()
                               : KORCU_RACE_CHECK_AVAILABLE && !address_sanitizer::running() &&
                                     !thread_sanitizer::running();
    if (on && !available) {
        std::fprintf(stderr,
                     "ruvovera3 host backend: the race check needs the library built with ThreadSanitizer, or "
                     "x86-64 Linux without a sanitizer; it stays off\n");
        on = false;
    }
    checking.store(on, std::memory_order_relaxed);
}

bool race_check() { return checking.load(std::memory_order_relaxed); }

namespace race {

bool on() { return checking.load(std::memory_order_relaxed); }

#if KORCU_RACE_CHECK_SANITIZER

// ThreadSanitizer finds the races itself; the block runner gives each GPU
// thread a fiber of its own and orders them as a GPU does
// (launch_watch::sanitizer_threads). What is left here is counting its
// reports, which its runtime announces through a hook a program may define.
namespace {
std::atomic<int> sanitizer_reports{0};
}  // namespace

}  // namespace race
}  // namespace vedariv::host_runtime

// Called once the sanitizer has printed its report (GCC's runtime and
// Clang's alike), under its lock: one line through the runtime's report call
// too, so that ruvovera3-check counts it.
extern "C" void __tsan_on_report(const void*) {
    vedariv::host_runtime::race::sanitizer_reports.fetch_add(1, std::memory_order_relaxed);
    static const char line[] = "ruvovera3 race check: ThreadSanitizer's report is above\n";
    vedariv::host_runtime::state::report_error(line, sizeof line - 1);
}

namespace vedariv::host_runtime {
namespace race {

namespace {

class sanitizer_watch final : public checks::launch_watch {
public:
    sanitizer_watch() : before_(sanitizer_reports.load(std::memory_order_relaxed)) {}
    bool sanitizer_threads() const override { return true; }
    // The reports since the launch began (another host thread's launches'
    // among them, if any ran meanwhile).
    int finish() override { return sanitizer_reports.load(std::memory_order_relaxed) - before_; }

private:
    int before_;
};

}  // namespace

std::unique_ptr<checks::launch_watch> watch(void (*)(), const checks::runtime_local*, std::size_t) {
    return std::make_unique<sanitizer_watch>();
}

#else

#if defined(__x86_64__) && defined(__linux__)

namespace {

constexpr std::uintptr_t page = 4096;
constexpr int no_thread = -1;

// What the accesses since the last barrier did to one byte.
struct byte_state {
    std::uint32_t epoch = 0;  // the barrier interval these fields belong to
    int writer = no_thread;
    int reader[2] = {no_thread, no_thread};  // the first reader and the latest other one
    std::uint32_t writer_sync = 0, reader_sync[2] = {0, 0};  // their warps' __syncwarp counts then
    std::uintptr_t writer_pc = 0, reader_pc[2] = {0, 0};
    bool writer_atomic = false, reader_atomic[2] = {false, false};
};

// ---- What an instruction does to memory ---------------------------------------

// The width of the memory operand of the instruction at pc (0 when this
// decoder does not know the instruction), and whether it is atomic (a lock
// prefix, or xchg with memory, which locks without one). Enough of x86-64
// for what compilers emit for loads, stores and read-modify-writes of
// scalars and SSE/AVX vectors; a string instruction's width is one
// element's (a single step stops after each).
struct operand {
    unsigned width = 0;
    bool atomic = false;
};

operand decode_operand(const unsigned char* pc) {
    operand r;
    bool opsize = false, rex_w = false, rep_f3 = false, rep_f2 = false;
    const unsigned char* p = pc;
    for (int k = 0; k < 14; ++k, ++p) {
        const unsigned char b = *p;
        if (b == 0xf0) {
            r.atomic = true;
        } else if (b == 0x66) {
            opsize = true;
        } else if (b == 0xf3) {
            rep_f3 = true;
        } else if (b == 0xf2) {
            rep_f2 = true;
        } else if (b == 0x2e || b == 0x36 || b == 0x3e || b == 0x26 || b == 0x64 || b == 0x65 || b == 0x67) {
        } else {
            break;
        }
    }
    if ((*p & 0xf0) == 0x40) {
        rex_w = (*p & 8) != 0;
        ++p;
    }
    const unsigned osize = rex_w ? 8 : opsize ? 2 : 4;
    // VEX: map, pp (none, 66, F3, F2), L, W.
    if (*p == 0xc5 || *p == 0xc4) {
        unsigned map = 1, pp, l;
        bool w = false;
        if (*p == 0xc5) {
            pp = p[1] & 3;
            l = (p[1] >> 2) & 1;
            p += 2;
        } else {
            map = p[1] & 0x1f;
            w = (p[2] & 0x80) != 0;
            pp = p[2] & 3;
            l = (p[2] >> 2) & 1;
            p += 3;
        }
        const unsigned op = *p, vec = 16u << l;
        const unsigned scalar = pp == 2 ? 4 : pp == 3 ? 8 : 0;  // F3: single, F2: double
        if (map == 1) {
            if (op == 0x10 || op == 0x11 || (op >= 0x51 && op <= 0x5f && op != 0x54 && op != 0x55 && op != 0x56 &&
                                              op != 0x57 && op != 0x5b)) {
                r.width = scalar != 0 ? scalar : op == 0x5a && pp == 0 ? vec / 2 : vec;
            } else if (op == 0x12 || op == 0x13 || op == 0x16 || op == 0x17 || op == 0xd6) {
                r.width = 8;
            } else if (op == 0x2e || op == 0x2f) {
                r.width = pp == 1 ? 8 : 4;
            } else if (op == 0x6e || op == 0x7e) {
                r.width = pp == 2 && op == 0x7e ? 8 : w ? 8 : 4;
            } else {
                r.width = vec;
            }
        } else if (map == 2) {
            switch (op) {
                case 0x18: case 0x58: r.width = 4; break;
                case 0x19: case 0x59: r.width = 8; break;
                case 0x78: r.width = 1; break;
                case 0x79: r.width = 2; break;
                case 0x5a: r.width = 16; break;
                default:
                    // The scalar fused multiply-adds (132, 213, 231 forms).
                    if (op >= 0x99 && op <= 0xbf && (op & 1) == 1 && (op & 0x0f) >= 9) {
                        r.width = w ? 8 : 4;
                    } else {
                        r.width = vec;
                    }
            }
        } else if (map == 3) {
            switch (op) {
                case 0x14: case 0x20: r.width = 1; break;
                case 0x15: r.width = 2; break;
                case 0x16: case 0x22: r.width = w ? 8 : 4; break;
                case 0x17: case 0x21: r.width = 4; break;
                case 0x18: case 0x19: case 0x38: case 0x39: r.width = 16; break;
                default: r.width = vec;
            }
        }
        return r;
    }
    const unsigned op = *p;
    if (op != 0x0f) {
        if (op < 0x40 && (op & 7) < 4) {
            r.width = (op & 1) ? osize : 1;  // add, or, adc, sbb, and, sub, xor, cmp
        } else {
            switch (op) {
                case 0x88: case 0x8a: case 0xc6: case 0x80: case 0x82: case 0x84: case 0xf6: case 0xfe:
                case 0xd0: case 0xd2: case 0xc0: case 0xa4: case 0xaa: case 0xac: case 0xa6: case 0xae:
                    r.width = 1;
                    break;
                case 0x89: case 0x8b: case 0xc7: case 0x81: case 0x83: case 0x85: case 0xf7: case 0xd1:
                case 0xd3: case 0xc1: case 0xa5: case 0xab: case 0xad: case 0xa7: case 0xaf: case 0x63:
                    r.width = op == 0x63 ? 4 : osize;
                    break;
                case 0x86: r.width = 1; r.atomic = true; break;
                case 0x87: r.width = osize; r.atomic = true; break;
                case 0xff: r.width = (p[1] >> 3 & 7) >= 2 && (p[1] >> 3 & 7) != 7 ? 8 : osize; break;  // push, call, jmp
                case 0x8f: r.width = 8; break;  // pop
                case 0xd9: r.width = 4; break;  // fld/fst m32
                case 0xdd: r.width = 8; break;  // fld/fst m64
                case 0xdb: r.width = (p[1] >> 3 & 7) >= 5 ? 10 : 4; break;
                default: break;
            }
        }
        return r;
    }
    const unsigned op2 = p[1];
    const unsigned scalar = rep_f3 ? 4 : rep_f2 ? 8 : 0;
    if (op2 == 0x38 || op2 == 0x3a) {
        const unsigned op3 = p[2];
        if (op2 == 0x3a) {
            switch (op3) {
                case 0x14: case 0x20: r.width = 1; break;
                case 0x15: r.width = 2; break;
                case 0x16: case 0x22: r.width = rex_w ? 8 : 4; break;
                case 0x17: case 0x21: r.width = 4; break;
                default: r.width = 16;
            }
        } else {
            r.width = 16;
        }
        return r;
    }
    switch (op2) {
        case 0xb6: case 0xbe: case 0xb0: case 0xc0: r.width = 1; break;
        case 0xb7: case 0xbf: r.width = 2; break;
        case 0xb1: case 0xc1: r.width = osize; break;
        case 0xc7: r.width = rex_w ? 16 : 8; break;  // cmpxchg8b, cmpxchg16b
        case 0x10: case 0x11: r.width = scalar != 0 ? scalar : 16; break;
        case 0x12: case 0x13: case 0x16: case 0x17: case 0xd6: r.width = 8; break;
        case 0x28: case 0x29: case 0x2b: case 0xe7: case 0x14: case 0x15: case 0x5b: r.width = 16; break;
        case 0x2a: r.width = rex_w ? 8 : 4; break;
        case 0x2c: case 0x2d: r.width = rep_f2 ? 8 : 4; break;
        case 0x2e: case 0x2f: r.width = opsize ? 8 : 4; break;
        case 0x5a: r.width = scalar != 0 ? scalar : opsize ? 16 : 8; break;
        case 0x54: case 0x55: case 0x56: case 0x57: r.width = 16; break;
        case 0x6e: r.width = rex_w ? 8 : 4; break;
        case 0x7e: r.width = rep_f3 ? 8 : rex_w ? 8 : 4; break;
        case 0x6f: case 0x7f: r.width = opsize || rep_f3 ? 16 : 8; break;
        default:
            if (op2 >= 0x51 && op2 <= 0x5f) {
                r.width = scalar != 0 ? scalar : 16;
            } else if ((op2 >= 0x60 && op2 <= 0x76) || op2 >= 0xd0) {
                r.width = opsize ? 16 : 8;
            }
    }
    return r;
}

struct region {
    std::uintptr_t base;
    std::size_t size;
    bool dynamic;
    std::vector<byte_state> bytes;
    // Static: the module whose thread-locals these are.
    std::string module;
};

enum hazard_kind : unsigned char { read_after_write, write_after_read, write_after_write };

struct site {
    std::uintptr_t first_pc, second_pc;
    hazard_kind kind;
    const region* where;
    std::size_t offset;
    int first_thread, second_thread;
    uint3 block;
};

// An access the handler let through and will note once its instruction has
// run; a write's bytes are compared with what they held.
struct pending_access {
    region* r;
    std::uintptr_t addr;
    bool write;
    bool atomic;
    unsigned width;  // the operand's, clipped to the region; 0: not known
    std::uintptr_t pc;
    unsigned char before[64];
    unsigned length;
};

struct page_run {
    std::uintptr_t begin, end;
};

// The runtime's own thread-locals, which kernel code reaches through it.
struct excluded_range {
    std::uintptr_t begin;
    std::size_t size;
};

// The checked launch's state: the handlers' and the scheduler's.
struct launch_state {
    std::mutex one_at_a_time;
    void (*kernel)() = nullptr;
    std::vector<region> regions;  // [0]: dynamic shared memory, when the launch has any
    std::vector<page_run> closed;  // the pages closed while kernel code runs
    std::vector<excluded_range> runtime_locals;
    bool memory_closed = false;

    void* dynamic = nullptr;
    std::size_t dynamic_mapped = 0;

    std::uint32_t epoch = 0;
    std::vector<std::uint32_t> warp_syncs;
    int thread = no_thread;
    uint3 block{};
    dim3 block_dim{};

    // Set by the fault handler for the trap handler.
    pending_access pending[4];
    unsigned npending = 0;
    std::uintptr_t opened[4];
    unsigned nopened = 0;

    std::vector<site> sites;  // capacity reserved: the handlers never allocate
    long long unlisted = 0;   // hazards at sites past the capacity

    void* rseq_area = nullptr;  // unregistered for the launch
    unsigned rseq_length = 0;
    long tid = 0;  // the checked thread
};

launch_state& current() {
    static launch_state s;
    return s;
}

constexpr std::size_t max_sites = 1024;

// ---- What the handlers may call ----------------------------------------------

long raw_mprotect(std::uintptr_t addr, std::size_t len, int prot) {
    long r;
    asm volatile("syscall" : "=a"(r) : "0"(long(SYS_mprotect)), "D"(addr), "S"(len), "d"(long(prot))
                 : "rcx", "r11", "memory");
    return r;
}

long raw_gettid() {
    long r;
    asm volatile("syscall" : "=a"(r) : "0"(long(SYS_gettid)) : "rcx", "r11", "memory");
    return r;
}

void set_closed(const launch_state& s, int prot) {
    for (const page_run& p : s.closed) raw_mprotect(p.begin, p.end - p.begin, prot);
}

bool in_closed_page(const launch_state& s, std::uintptr_t addr) {
    for (const page_run& p : s.closed) {
        if (addr >= p.begin && addr < p.end) return true;
    }
    return false;
}

region* region_of(launch_state& s, std::uintptr_t addr) {
    for (const excluded_range& x : s.runtime_locals) {
        if (addr - x.begin < x.size) return nullptr;
    }
    for (region& r : s.regions) {
        if (addr - r.base < r.size) return &r;
    }
    return nullptr;
}

// Two accesses of the same interval are ordered only by a __syncwarp of
// their warp between them (or are both atomic, and so need no order).
bool ordered(const launch_state& s, int earlier, std::uint32_t earlier_sync, int t) {
    return (earlier >> 5) == (t >> 5) && s.warp_syncs[unsigned(t) >> 5] != earlier_sync;
}

void add_hazard(launch_state& s, hazard_kind kind, const region& r, std::uintptr_t addr, int first,
                std::uintptr_t first_pc, std::uintptr_t second_pc) {
    for (const site& x : s.sites) {
        if (x.first_pc == first_pc && x.second_pc == second_pc && x.kind == kind) return;
    }
    if (s.sites.size() == max_sites) {
        ++s.unlisted;
        return;
    }
    s.sites.push_back(site{first_pc, second_pc, kind, &r, std::size_t(addr - r.base), first, s.thread, s.block});
}

void note(launch_state& s, region& r, std::uintptr_t addr, bool write, bool atomic, std::uintptr_t pc) {
    byte_state& b = r.bytes[addr - r.base];
    if (b.epoch != s.epoch) b = byte_state{s.epoch};
    const int t = s.thread;
    const std::uint32_t sync = s.warp_syncs[unsigned(t) >> 5];
    if (b.writer != no_thread && b.writer != t && !(atomic && b.writer_atomic) &&
        !ordered(s, b.writer, b.writer_sync, t)) {
        add_hazard(s, write ? write_after_write : read_after_write, r, addr, b.writer, b.writer_pc, pc);
    }
    if (write) {
        for (int k = 0; k < 2; ++k) {
            const int reader = b.reader[k];
            if (reader != no_thread && reader != t && !(atomic && b.reader_atomic[k]) &&
                !ordered(s, reader, b.reader_sync[k], t)) {
                add_hazard(s, write_after_read, r, addr, reader, b.reader_pc[k], pc);
            }
        }
        b.writer = t;
        b.writer_sync = sync;
        b.writer_pc = pc;
        b.writer_atomic = atomic;
    } else {
        const int k = b.reader[0] == no_thread || b.reader[0] == t ? 0 : 1;
        b.reader[k] = t;
        b.reader_sync[k] = sync;
        b.reader_pc[k] = pc;
        b.reader_atomic[k] = atomic;
    }
}

// A signal the check did not cause: the claims asked after it, and the
// handler the process had, see the checked thread's memory open, when the
// signal is that thread's.
bool not_the_checks(launch_state& s) {
    if (s.memory_closed && raw_gettid() == s.tid) {
        set_closed(s, PROT_READ | PROT_WRITE);
        s.memory_closed = false;
    }
    return false;
}

constexpr greg_t trap_flag = 0x100;

bool claim_fault(int, siginfo_t* info, void* context) {
    launch_state& s = current();
    const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (!s.memory_closed || !in_closed_page(s, addr) || s.nopened == 4) return not_the_checks(s);
    auto* uc = static_cast<ucontext_t*>(context);
    const std::uintptr_t at = addr & ~(page - 1);
    raw_mprotect(at, page, PROT_READ | PROT_WRITE);
    s.opened[s.nopened++] = at;
    region* r = region_of(s, addr);
    if (r != nullptr && s.thread != no_thread && s.npending < 4) {
        pending_access& a = s.pending[s.npending++];
        a.r = r;
        a.addr = addr;
        a.write = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
        a.pc = std::uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
        const operand o = decode_operand(reinterpret_cast<const unsigned char*>(a.pc));
        a.atomic = o.atomic;
        a.width = unsigned(std::min<std::uintptr_t>(o.width, r->base + r->size - addr));
        a.length = 0;
        if (a.write && a.width == 0) {
            // Within the page just opened: the next one may be closed, and a
            // fault in here would end the process.
            const std::uintptr_t end =
                std::min({std::uintptr_t(r->base + r->size), addr + sizeof a.before, at + page});
            a.length = unsigned(end - addr);
            const volatile unsigned char* p = reinterpret_cast<const volatile unsigned char*>(addr);
            for (unsigned k = 0; k < a.length; ++k) a.before[k] = p[k];
        }
    }
    uc->uc_mcontext.gregs[REG_EFL] |= trap_flag;
    return true;
}

bool claim_trap(int, siginfo_t*, void* context) {
    launch_state& s = current();
    if (s.nopened == 0) return not_the_checks(s);
    auto* uc = static_cast<ucontext_t*>(context);
    for (unsigned i = 0; i < s.npending; ++i) {
        pending_access& a = s.pending[i];
        if (a.width != 0) {
            // Every byte of the operand, whatever the write changed.
            for (unsigned k = 0; k < a.width; ++k) note(s, *a.r, a.addr + k, a.write, a.atomic, a.pc);
            continue;
        }
        if (!a.write) {
            note(s, *a.r, a.addr, false, a.atomic, a.pc);
            continue;
        }
        // An instruction the decoder does not know: the bytes the write
        // changed; the first when it changed none.
        const volatile unsigned char* p = reinterpret_cast<const volatile unsigned char*>(a.addr);
        bool any = false;
        for (unsigned k = 0; k < a.length; ++k) {
            if (p[k] != a.before[k]) {
                note(s, *a.r, a.addr + k, true, a.atomic, a.pc);
                any = true;
            }
        }
        if (!any) note(s, *a.r, a.addr, true, a.atomic, a.pc);
    }
    s.npending = 0;
    for (unsigned i = 0; i < s.nopened; ++i) raw_mprotect(s.opened[i], page, PROT_NONE);
    s.nopened = 0;
    uc->uc_mcontext.gregs[REG_EFL] &= ~trap_flag;
    return true;
}

// ---- The launch ---------------------------------------------------------------

std::uintptr_t thread_pointer() {
    std::uintptr_t tp;
    asm("mov %%fs:0, %0" : "=r"(tp));
    return tp;
}

// The calling thread's thread-locals of each registered module, named as
// its kernels' code addresses are.
void add_static_regions(launch_state& s) {
    for (const checks::module_locals& m : checks::kernel_module_locals()) {
        s.regions.push_back(region{m.base, m.size, false, {}, m.module != nullptr ? m.module : "the program"});
    }
}

void compute_closed_pages(launch_state& s) {
    std::vector<page_run> runs;
    for (const region& r : s.regions) {
        if (r.size == 0) continue;
        runs.push_back({r.base & ~(page - 1), (r.base + r.size + page - 1) & ~(page - 1)});
    }
    std::sort(runs.begin(), runs.end(), [](const page_run& a, const page_run& b) { return a.begin < b.begin; });
    s.closed.clear();
    for (const page_run& p : runs) {
        if (!s.closed.empty() && p.begin <= s.closed.back().end) {
            s.closed.back().end = std::max(s.closed.back().end, p.end);
        } else {
            s.closed.push_back(p);
        }
    }
}

constexpr std::uint32_t rseq_signature = 0x53053053;  // glibc's, on x86
constexpr int rseq_unregister = 1;

// The kernel writes the thread's restartable-sequence area behind its back:
// unregistered while the check may close its page.
void release_rseq(launch_state& s) {
    if (&__rseq_size == nullptr || &__rseq_offset == nullptr || __rseq_size == 0) return;
    const auto area = thread_pointer() + std::uintptr_t(__rseq_offset);
    if (!in_closed_page(s, area) && !in_closed_page(s, area + std::max(32u, __rseq_size) - 1)) return;
    // Registered with at least the original 32 bytes.
    const unsigned length = std::max(32u, __rseq_size);
    if (syscall(SYS_rseq, area, length, rseq_unregister, rseq_signature) == 0) {
        s.rseq_area = reinterpret_cast<void*>(area);
        s.rseq_length = length;
    } else {
        // Left registered: its pages stay open, their shared bytes unchecked.
        std::vector<page_run> kept;
        for (const page_run& p : s.closed) {
            if (area + length <= p.begin || area >= p.end) kept.push_back(p);
        }
        s.closed = kept;
    }
}

void restore_rseq(launch_state& s) {
    if (s.rseq_area == nullptr) return;
    syscall(SYS_rseq, s.rseq_area, s.rseq_length, 0, rseq_signature);
    s.rseq_area = nullptr;
}

const char* kind_text(hazard_kind k) {
    switch (k) {
        case read_after_write: return "read after write";
        case write_after_read: return "write after read";
        case write_after_write: return "write after write";
    }
    return "";
}

std::string thread_text(int t, dim3 d) {
    const unsigned u = unsigned(t);
    return "(" + std::to_string(u % d.x) + ", " + std::to_string(u / d.x % d.y) + ", " +
           std::to_string(u / (d.x * d.y)) + ")";
}

}  // namespace

launch_scope::launch_scope(void (*kernel)(), const checks::runtime_local* locals, std::size_t nlocals) {
    launch_state& s = current();
    s.one_at_a_time.lock();
    s.kernel = kernel;
    s.tid = raw_gettid();
    s.regions.clear();
    s.regions.push_back(region{0, 0, true, {}, {}});  // the dynamic buffer, once asked for
    add_static_regions(s);
    s.runtime_locals.clear();
    for (std::size_t k = 0; k < nlocals; ++k) exclude(locals[k].p, locals[k].size);
    for (region& r : s.regions) r.bytes.assign(r.size, byte_state{});
    s.sites.clear();
    s.sites.reserve(max_sites);
    s.unlisted = 0;
    s.epoch = 0;
    s.thread = no_thread;
    s.npending = s.nopened = 0;
    compute_closed_pages(s);
    release_rseq(s);

    checks::add_claim(SIGSEGV, claim_fault);
    checks::add_claim(SIGTRAP, claim_trap);
}

launch_scope::~launch_scope() {
    launch_state& s = current();
    open_memory();
    checks::remove_claim(SIGSEGV, claim_fault);
    checks::remove_claim(SIGTRAP, claim_trap);
    restore_rseq(s);
    if (s.dynamic != nullptr) munmap(s.dynamic, s.dynamic_mapped);
    s.dynamic = nullptr;
    s.dynamic_mapped = 0;
    s.one_at_a_time.unlock();
}

int launch_scope::finish() {
    launch_state& s = current();
    open_memory();
    const std::string name = state::kernel_name(s.kernel);
    for (const site& x : s.sites) {
        char first[512], second[512];
        describe_instruction(reinterpret_cast<const void*>(x.first_pc), first, sizeof first);
        describe_instruction(reinterpret_cast<const void*>(x.second_pc), second, sizeof second);
        char memory[600];
        if (x.where->dynamic) {
            std::snprintf(memory, sizeof memory, "dynamic shared memory, byte %zu", x.offset);
        } else {
            // As nm lists the module's __shared__ variables: at their
            // thread-local offsets.
            std::snprintf(memory, sizeof memory, "static shared memory at thread-local offset 0x%zx of %s",
                          x.offset, x.where->module.c_str());
        }
        const bool second_writes = x.kind != read_after_write;
        const bool first_writes = x.kind != write_after_read;
        state::report_errorf("ruvovera3 race check: kernel %s: %s on %s, in block (%u, %u, %u): "
                     "thread %s %s it at %s, then thread %s %s it at %s, with no barrier between\n",
                     name.c_str(), kind_text(x.kind), memory, x.block.x,
                     x.block.y, x.block.z, thread_text(x.first_thread, s.block_dim).c_str(),
                     first_writes ? "wrote" : "read", first, thread_text(x.second_thread, s.block_dim).c_str(),
                     second_writes ? "wrote" : "read", second);
    }
    if (s.unlisted > 0) {
        std::fprintf(stderr, "ruvovera3 race check: kernel %s: %lld more hazards at sites not listed\n",
                     name.c_str(), s.unlisted);
    }
    return int(s.sites.size());
}

void* dynamic_memory(std::size_t bytes) {
    launch_state& s = current();
    if (s.dynamic == nullptr) {
        const std::size_t mapped = (bytes + page - 1) & ~(page - 1);
        void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        s.dynamic = p;
        s.dynamic_mapped = mapped;
        s.regions[0].base = reinterpret_cast<std::uintptr_t>(p);
        s.regions[0].size = bytes;
        s.regions[0].bytes.assign(bytes, byte_state{});
        // Pages of its own: added to the closed ones as they stand (which
        // may have left the restartable-sequence area's page open).
        s.closed.push_back({s.regions[0].base, s.regions[0].base + mapped});
    }
    return s.dynamic;
}

void exclude(const void* p, std::size_t size) {
    current().runtime_locals.push_back({reinterpret_cast<std::uintptr_t>(p), size});
}

void begin_block(uint3 block, dim3 block_dim) {
    launch_state& s = current();
    s.block = block;
    s.block_dim = block_dim;
    ++s.epoch;
    s.warp_syncs.assign((block_dim.x * block_dim.y * block_dim.z + 31) / 32, 0);
    s.thread = no_thread;
}

void running(unsigned t) { current().thread = int(t); }

void close_memory() {
    launch_state& s = current();
    if (s.memory_closed) return;
    s.memory_closed = true;
    set_closed(s, PROT_NONE);
}

void open_memory() {
    launch_state& s = current();
    if (!s.memory_closed) return;
    set_closed(s, PROT_READ | PROT_WRITE);
    s.memory_closed = false;
}

void block_barrier() { ++current().epoch; }

void warp_synced(unsigned warp) { ++current().warp_syncs[warp]; }

#endif

namespace {

// The check as the block runner sees it: its blocks on the launching
// thread, in shared memory of its own that is closed while kernel code runs.
class race_watch final : public checks::launch_watch {
public:
    race_watch(void (*kernel)(), const checks::runtime_local* locals, std::size_t n) : scope_(kernel, locals, n) {}
    bool serial() const override { return true; }
    bool gives_shared_memory() const override { return true; }
    void* dynamic_shared_memory(std::size_t bytes) override { return dynamic_memory(bytes); }
    void block_begins(uint3 block, dim3 dim) override { begin_block(block, dim); }
    void thread_runs(unsigned t) override { running(t); }
    void kernel_code_runs() override { close_memory(); }
    void kernel_code_stops() override { open_memory(); }
    void block_barrier() override { race::block_barrier(); }
    void warp_synced(unsigned warp) override { race::warp_synced(warp); }
    int finish() override { return scope_.finish(); }

private:
    launch_scope scope_;
};

}  // namespace

std::unique_ptr<checks::launch_watch> watch(void (*kernel)(), const checks::runtime_local* locals, std::size_t n) {
    return std::make_unique<race_watch>(kernel, locals, n);
}

#endif  // KORCU_RACE_CHECK_SANITIZER

#if KORCU_RACE_CHECK_SANITIZER || !(defined(__x86_64__) && defined(__linux__))
// No page engine in this build: the scheduler calls none of these.
launch_scope::launch_scope(void (*)(), const checks::runtime_local*, std::size_t) {}
launch_scope::~launch_scope() {}
int launch_scope::finish() { return 0; }
void exclude(const void*, std::size_t) {}
void* dynamic_memory(std::size_t) { return nullptr; }
void begin_block(uint3, dim3) {}
void running(unsigned) {}
void close_memory() {}
void open_memory() {}
void block_barrier() {}
void warp_synced(unsigned) {}
#endif

}  // namespace race
}  // namespace vedariv::host_runtime
