// Where a thread's static shared memory is (checks/static_shared.hpp).
#include "checks/static_shared.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#if defined(__linux__)
#include <dlfcn.h>
#include <link.h>
#endif

// Part of every sanitizer runtime's interface; weak, so null without one.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace vedariv::host_runtime {
namespace {

// An address in each module that registered as holding kernels.
std::mutex modules_mu;
std::vector<const void*>& modules() {
    static std::vector<const void*> m;
    return m;
}

}  // namespace

namespace detail {
void register_kernel_module(const void* in_module) {
    const std::lock_guard<std::mutex> lock(modules_mu);
    modules().push_back(in_module);
}
}  // namespace detail

namespace checks {

std::size_t kernel_module_registrations() {
    const std::lock_guard<std::mutex> lock(modules_mu);
    return modules().size();
}

#if defined(__linux__)

std::vector<module_locals> kernel_module_locals(bool* incomplete) {
    struct search {
        std::uintptr_t in_module;
        const void* tls = nullptr;
        std::size_t size = 0;
        const char* name = nullptr;
        bool unallocated = false;
    };
    std::vector<module_locals> found;
    const std::lock_guard<std::mutex> lock(modules_mu);
    for (const void* in_module : modules()) {
        search q{reinterpret_cast<std::uintptr_t>(in_module)};
        dl_iterate_phdr(
            [](dl_phdr_info* info, std::size_t, void* arg) {
                auto& q = *static_cast<search*>(arg);
                bool holds = false;
                const ElfW(Phdr)* tls = nullptr;
                for (int k = 0; k < info->dlpi_phnum; ++k) {
                    const ElfW(Phdr)& ph = info->dlpi_phdr[k];
                    const auto start = std::uintptr_t(info->dlpi_addr + ph.p_vaddr);
                    if (ph.p_type == PT_LOAD && q.in_module - start < ph.p_memsz) holds = true;
                    if (ph.p_type == PT_TLS) tls = &ph;
                }
                if (!holds) return 0;
                if (tls != nullptr && info->dlpi_tls_data != nullptr) {
                    q.tls = info->dlpi_tls_data;
                    q.size = tls->p_memsz;
                    q.name = info->dlpi_name;
                }
                q.unallocated = tls != nullptr && tls->p_memsz != 0 && info->dlpi_tls_data == nullptr;
                return 1;
            },
            &q);
        if (q.unallocated && incomplete != nullptr) *incomplete = true;
        if (q.tls == nullptr || q.size == 0) continue;
        const auto base = reinterpret_cast<std::uintptr_t>(q.tls);
        if (std::any_of(found.begin(), found.end(), [&](const module_locals& m) { return m.base == base; })) continue;
        // Named as the code addresses are, which for the program is the
        // path it was started by.
        Dl_info info{};
        const char* name = dladdr(in_module, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : q.name;
        found.push_back(module_locals{base, q.size, name, info.dli_fbase});
    }
    return found;
}

#else

std::vector<module_locals> kernel_module_locals(bool*) { return {}; }

#endif

namespace {

// Whether the module's thread-locals hold the C or C++ library's too (a
// program linked with -static or -static-libstdc++: errno, the heap's
// per-thread caches, the exceptions in flight). Not to be touched; such a
// module's static shared memory cannot be told from them.
bool holds_the_libraries(const module_locals& m) {
    const void* const theirs[] = {&errno, abi::__cxa_get_globals()};
    for (const void* p : theirs) {
        if (reinterpret_cast<std::uintptr_t>(p) - m.base < m.size) return true;
    }
    return false;
}

// Whether they hold a sanitizer runtime's (Clang links it into the
// program): not to be written either, but the sanitizer keeps no history
// of its own accesses, so forgetting them costs it nothing.
bool holds_a_sanitizer(const module_locals& m) {
#if defined(__linux__)
    Dl_info info{};
    if (&__sanitizer_print_stack_trace != nullptr &&
        dladdr(reinterpret_cast<const void*>(&__sanitizer_print_stack_trace), &info) != 0 &&
        info.dli_fbase == m.loaded_at) {
        return true;
    }
#else
    (void)m;
#endif
    return false;
}

}  // namespace

void static_shared_memory(const runtime_local* locals, std::size_t nlocals, std::vector<memory_range>& out,
                          bool* incomplete, static_shared_use use) {
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> cut;
    for (std::size_t k = 0; k < nlocals; ++k) {
        const auto p = reinterpret_cast<std::uintptr_t>(locals[k].p);
        cut.emplace_back(p, p + locals[k].size);
    }
    std::sort(cut.begin(), cut.end());
    for (const module_locals& m : kernel_module_locals(incomplete)) {
        if (holds_the_libraries(m)) continue;
        if (use == static_shared_use::written && holds_a_sanitizer(m)) continue;
        std::uintptr_t at = m.base;
        const std::uintptr_t end = m.base + m.size;
        for (const auto& [lo, hi] : cut) {
            if (hi <= at || lo >= end) continue;
            if (lo > at) out.push_back(memory_range{reinterpret_cast<void*>(at), lo - at});
            at = std::max(at, hi);
        }
        if (at < end) out.push_back(memory_range{reinterpret_cast<void*>(at), end - at});
    }
}

}  // namespace checks
}  // namespace vedariv::host_runtime
