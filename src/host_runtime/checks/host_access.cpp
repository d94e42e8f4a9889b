// The host access check: device allocations made while it is on are pages of
// their own, protected from every access while no kernel runs and the
// runtime is not copying, so that host code that dereferences device memory
// faults, as it would with a GPU's memory. The fault handler names the
// allocation, then lets the signal take its usual course.
#include "checks/host_access.hpp"
#include "checks/signals.hpp"

#include "platform/sanitizers.hpp"
#include "state/reports.hpp"
#include "host_runtime/host_runtime.hpp"

#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace vedariv::host_runtime {

namespace {

struct block {
    std::size_t size;    // the allocation's
    std::size_t mapped;  // whole pages
    const void* made_at;
    int copies = 0;  // copies that have it open
};

// The protected blocks, by base address, and how many launches have them
// all open, under one lock. The fault handler takes the lock too: no holder
// of it ever touches a protected page, so it is always released soon.
struct protected_blocks {
    std::mutex mu;
    std::map<std::uintptr_t, block> blocks;
    int open = 0;
    bool claimed = false;  // the fault handler asks this check

    // The block holding addr, or the end.
    std::map<std::uintptr_t, block>::iterator holding(const void* p) {
        const auto addr = reinterpret_cast<std::uintptr_t>(p);
        auto it = blocks.upper_bound(addr);
        if (it == blocks.begin()) return blocks.end();
        --it;
        return addr - it->first < it->second.mapped ? it : blocks.end();
    }
};

protected_blocks& closed() {
    static protected_blocks p;
    return p;
}

void set_protection(std::uintptr_t base, const block& b, int protection) {
    mprotect(reinterpret_cast<void*>(base), b.mapped, protection);
}

}  // namespace

void describe_instruction(const void* at, char* out, std::size_t n) {
    const auto pc = reinterpret_cast<std::uintptr_t>(at);
    Dl_info info{};
    void* entry = nullptr;
    if (at == nullptr || dladdr1(const_cast<void*>(at), &info, &entry, RTLD_DL_SYMENT) == 0 ||
        info.dli_fname == nullptr) {
        std::snprintf(out, n, "%p", at);
        return;
    }
    const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    const auto start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    const auto* sym = static_cast<const ElfW(Sym)*>(entry);
    const bool named = info.dli_sname != nullptr && sym != nullptr && pc >= start && pc - start < sym->st_size;
    if (named) {
        std::snprintf(out, n, "%s+0x%zx (%s)", info.dli_fname, std::size_t(pc - base), info.dli_sname);
    } else {
        std::snprintf(out, n, "%s+0x%zx", info.dli_fname, std::size_t(pc - base));
    }
}

namespace {

// The fault is the check's to take when it hit a block opened since by a
// launch or a copy (the access may go ahead); one in a closed block is
// named, and passed on to take its usual course.
bool claim_fault(int, siginfo_t* info, void*) {
    protected_blocks& p = closed();
    const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
    std::lock_guard<std::mutex> lock(p.mu);
    const auto hit = p.holding(info->si_addr);
    if (hit == p.blocks.end()) return false;
    if (p.open > 0 || hit->second.copies > 0) return true;
    const block& b = hit->second;
    char where[512];
    // A return address: the call is the byte before it.
    describe_instruction(b.made_at == nullptr ? nullptr : static_cast<const char*>(b.made_at) - 1, where,
                         sizeof where);
    char line[1024];
    const int n = std::snprintf(line, sizeof line,
                                "ruvovera3: host code accessed device memory at %p, byte %zu of a device "
                                "allocation of %zu bytes made by cudaMalloc called at %s; on a GPU host code "
                                "reaches device memory only through the runtime's copies\n",
                                info->si_addr, std::size_t(addr - hit->first), b.size, where);
    if (n > 0) state::report_error(line, std::min(std::size_t(n), sizeof line - 1));
    return false;
}

}  // namespace

void set_host_access_check(bool on) {
    protected_blocks& p = closed();
    std::lock_guard<std::mutex> lock(p.mu);
    if (on) {
        if (!p.claimed) checks::add_claim(SIGSEGV, claim_fault);
        p.claimed = true;
    } else {
        // Blocks stay mapped until freed, but open to all.
        for (const auto& [base, b] : p.blocks) {
            if (p.open == 0 && b.copies == 0) set_protection(base, b, PROT_READ | PROT_WRITE);
        }
        p.blocks.clear();
    }
    detail::host_access_checking.store(on, std::memory_order_relaxed);
}

bool host_access_check() { return detail::host_access_checking.load(std::memory_order_relaxed); }

namespace detail {

void open_device_memory() {
    protected_blocks& p = closed();
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.open++ == 0) {
        for (const auto& [base, b] : p.blocks) {
            if (b.copies == 0) set_protection(base, b, PROT_READ | PROT_WRITE);
        }
    }
}

void close_device_memory() {
    protected_blocks& p = closed();
    std::lock_guard<std::mutex> lock(p.mu);
    if (--p.open == 0) {
        for (const auto& [base, b] : p.blocks) {
            if (b.copies == 0) set_protection(base, b, PROT_NONE);
        }
    }
}

}  // namespace detail

namespace host_access {

void* map_block(std::size_t size, std::size_t* mapped) {
    const auto page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t length = (size + page - 1) / page * page;
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // The sanitizer does not know mapped memory: the rounding's bytes are
    // poisoned so that a kernel's access past the end is reported there.
    address_sanitizer::poison(static_cast<char*>(p) + size, length - size);
    *mapped = length;
    return p;
}

void protect_block(void* p, std::size_t size, std::size_t mapped, const void* made_at) {
    protected_blocks& c = closed();
    std::lock_guard<std::mutex> lock(c.mu);
    // Set off meanwhile: the block stays open.
    if (!detail::host_access_checking.load(std::memory_order_relaxed)) return;
    const auto base = reinterpret_cast<std::uintptr_t>(p);
    const block& b = c.blocks[base] = block{size, mapped, made_at};
    if (c.open == 0) set_protection(base, b, PROT_NONE);
}

void unmap_block(void* p, std::size_t mapped) {
    protected_blocks& c = closed();
    {
        std::lock_guard<std::mutex> lock(c.mu);
        c.blocks.erase(reinterpret_cast<std::uintptr_t>(p));
    }
    address_sanitizer::unpoison(p, mapped);
    munmap(p, mapped);
}

void open_for_copy(const void* p) {
    protected_blocks& c = closed();
    std::lock_guard<std::mutex> lock(c.mu);
    const auto it = c.holding(p);
    if (it == c.blocks.end()) return;
    if (it->second.copies++ == 0 && c.open == 0) set_protection(it->first, it->second, PROT_READ | PROT_WRITE);
}

void close_after_copy(const void* p) {
    protected_blocks& c = closed();
    std::lock_guard<std::mutex> lock(c.mu);
    const auto it = c.holding(p);
    if (it == c.blocks.end()) return;
    if (--it->second.copies == 0 && c.open == 0) set_protection(it->first, it->second, PROT_NONE);
}

}  // namespace host_access
}  // namespace vedariv::host_runtime
