// The host access check's side of device memory, for the allocator: blocks
// that host code may not touch outside kernels and the runtime's copies.
// Private to src/host_runtime.
#ifndef KORCU_HOST_ACCESS_HPP
#define KORCU_HOST_ACCESS_HPP

#include <cstddef>

namespace vedariv::host_runtime::host_access {

// Whole pages of `size` bytes and more for a device allocation made while
// the check is on (*mapped: their length), readable and writable for now;
// null when the system has none. Under AddressSanitizer the bytes past
// `size` are poisoned, so that a kernel that runs past the end is reported.
void* map_block(std::size_t size, std::size_t* mapped);
// Closes the block to host code (now, or when the last open scope closes),
// once it is filled; `made_at` is the return address of cudaMalloc.
void protect_block(void* p, std::size_t size, std::size_t mapped, const void* made_at);
// Forgets the block and returns its pages to the system.
void unmap_block(void* p, std::size_t mapped);
// Opens the block holding p (if p is in one) for a copy of the runtime's,
// until the matching close.
void open_for_copy(const void* p);
void close_after_copy(const void* p);

}  // namespace vedariv::host_runtime::host_access

namespace vedariv::host_runtime {
// "module+0xoffset (function)" for the instruction at `at`, as addr2line -e
// module takes it; the function only when the symbol table says it holds
// the address.
void describe_instruction(const void* at, char* out, std::size_t n);
}  // namespace vedariv::host_runtime

namespace vedariv::host_runtime::host_access {

// Both sides of a copy open for the scope, when the check is on.
class copy_scope {
public:
    copy_scope(const void* dst, const void* src, bool checked) : dst_(dst), src_(src), checked_(checked) {
        if (!checked_) return;
        open_for_copy(dst_);
        open_for_copy(src_);
    }
    ~copy_scope() {
        if (!checked_) return;
        close_after_copy(dst_);
        close_after_copy(src_);
    }
    copy_scope(const copy_scope&) = delete;
    copy_scope& operator=(const copy_scope&) = delete;

private:
    const void* dst_;
    const void* src_;
    bool checked_;
};

}  // namespace vedariv::host_runtime::host_access

#endif  // KORCU_HOST_ACCESS_HPP
