// Names of kernels for messages: a kernel is known by its address only, so
// its name comes from the symbol tables of the object that holds it (the
// dynamic one through dladdr, else the full one from the file, which an
// executable keeps unless it is stripped).
#include "platform/kernel_names.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vedariv::host_runtime::state {
namespace {

std::string demangled(const char* name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && d != nullptr ? d : name;
    std::free(d);
    return out;
}

// The function symbol of the ELF file `path` that holds address `addr`
// (`base` is where the file is loaded); empty when there is none.
std::string symbol_in_file(const char* path, std::uintptr_t addr, std::uintptr_t base) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st {};
    std::string found;
    if (fstat(fd, &st) == 0 && std::size_t(st.st_size) >= sizeof(Elf64_Ehdr)) {
        const auto size = std::size_t(st.st_size);
        void* m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m != MAP_FAILED) {
            const auto* bytes = static_cast<const unsigned char*>(m);
            const auto* eh = static_cast<const Elf64_Ehdr*>(m);
            const bool elf64 = std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64;
            const bool headers_fit = elf64 && eh->e_shoff < size && eh->e_shentsize == sizeof(Elf64_Shdr) &&
                                     eh->e_shnum <= (size - eh->e_shoff) / sizeof(Elf64_Shdr) &&
                                     eh->e_phoff < size && eh->e_phnum <= (size - eh->e_phoff) / sizeof(Elf64_Phdr);
            if (headers_fit) {
                // Addresses in the file are relative to its lowest loaded segment.
                const auto* ph = reinterpret_cast<const Elf64_Phdr*>(bytes + eh->e_phoff);
                std::uintptr_t lowest = ~std::uintptr_t(0);
                for (unsigned i = 0; i < eh->e_phnum; ++i) {
                    if (ph[i].p_type == PT_LOAD && ph[i].p_vaddr < lowest) lowest = ph[i].p_vaddr & ~std::uintptr_t(4095);
                }
                const std::uintptr_t bias = base - (lowest == ~std::uintptr_t(0) ? 0 : lowest);
                const auto* sh = reinterpret_cast<const Elf64_Shdr*>(bytes + eh->e_shoff);
                for (unsigned i = 0; i < eh->e_shnum && found.empty(); ++i) {
                    if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
                    const Elf64_Shdr& strings = sh[sh[i].sh_link];
                    if (sh[i].sh_offset > size || sh[i].sh_size > size - sh[i].sh_offset ||
                        strings.sh_offset > size || strings.sh_size > size - strings.sh_offset) {
                        continue;
                    }
                    const auto* syms = reinterpret_cast<const Elf64_Sym*>(bytes + sh[i].sh_offset);
                    const std::size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
                    for (std::size_t k = 0; k < n; ++k) {
                        if (ELF64_ST_TYPE(syms[k].st_info) != STT_FUNC || syms[k].st_name >= strings.sh_size) continue;
                        const std::uintptr_t lo = syms[k].st_value + bias;
                        if (addr >= lo && addr < lo + std::max<std::uint64_t>(syms[k].st_size, 1)) {
                            const char* name = reinterpret_cast<const char*>(bytes + strings.sh_offset + syms[k].st_name);
                            if (std::memchr(name, '\0', strings.sh_size - syms[k].st_name) != nullptr) found = demangled(name);
                            break;
                        }
                    }
                }
            }
            munmap(m, size);
        }
    }
    close(fd);
    return found;
}

}  // namespace

std::string kernel_name(void (*kernel)()) {
    const auto addr = reinterpret_cast<std::uintptr_t>(kernel);
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(kernel), &info) != 0) {
        if (info.dli_sname != nullptr && info.dli_saddr == reinterpret_cast<void*>(kernel)) {
            return demangled(info.dli_sname);
        }
        // The main program's path as dladdr gives it may be relative to a
        // directory since left; its own link is not.
        const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
        std::string name;
        if (info.dli_fname != nullptr && info.dli_fname[0] != '\0') name = symbol_in_file(info.dli_fname, addr, base);
        if (name.empty()) name = symbol_in_file("/proc/self/exe", addr, base);
        if (!name.empty()) return name;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "at %p", reinterpret_cast<void*>(kernel));
    return buf;
}

}  // namespace vedariv::host_runtime::state
