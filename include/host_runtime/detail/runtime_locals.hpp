// The host runtime's own thread-locals, every one declared with
// KORCU_RUNTIME_THREAD_LOCAL, which lists it where it is declared. The checks
// that follow a thread's memory (the race check, the allocation fill of
// static shared memory) take every other thread-local of a kernel's module
// for a __shared__ variable, so the list must be whole: a plain
// thread_local in the runtime's sources fails the build's test of them
// (tests/runtime_thread_locals.cmake). The declaration is the same
// thread-local as without the macro, so an access costs no more.
#ifndef KORCU_HOST_DETAIL_RUNTIME_LOCALS_HPP
#define KORCU_HOST_DETAIL_RUNTIME_LOCALS_HPP

#include <cstddef>
#include <type_traits>

namespace vedariv::host_runtime::detail {

// One of the runtime's thread-locals: the calling thread's copy, and its
// size. Each links itself into the list as it is initialised, at start-up
// (or as its module is loaded).
struct runtime_local_entry {
    const void* (*address)();
    std::size_t size;
    const runtime_local_entry* next = nullptr;
    runtime_local_entry(const void* (*where)(), std::size_t bytes) noexcept;
};

// The list, the latest first; null when empty.
const runtime_local_entry* runtime_local_entries() noexcept;

}  // namespace vedariv::host_runtime::detail

// Constant initialisation, checked by the compiler: an access through an
// extern declaration of a thread-local the compiler cannot see initialised
// would call an initialisation wrapper first, on the launch path too.
#if defined(__clang__)
#define KORCU_RUNTIME_CONSTANT_INIT [[clang::require_constant_initialization]]
#elif defined(__GNUC__) && __GNUC__ >= 10
#define KORCU_RUNTIME_CONSTANT_INIT __constinit
#else
#define KORCU_RUNTIME_CONSTANT_INIT
#endif

// Declares `type name` (initialised by what follows) as an inline,
// constant-initialised thread-local of the runtime's, and lists it. Of a
// trivially destructible type: a destructor brings a guard thread-local of
// the compiler's, which the list cannot hold.
#define KORCU_RUNTIME_THREAD_LOCAL(type, name, ...)                                            \
    static_assert(std::is_trivially_destructible_v<type>, #name ": a thread-local of the runtime's must be trivially destructible"); \
    KORCU_RUNTIME_CONSTANT_INIT inline thread_local type name __VA_ARGS__;                     \
    inline const void* korcu_runtime_local_address_##name() noexcept { return &name; }          \
    inline const ::vedariv::host_runtime::detail::runtime_local_entry korcu_runtime_local_##name{ \
        &korcu_runtime_local_address_##name, sizeof(type)}

#endif  // KORCU_HOST_DETAIL_RUNTIME_LOCALS_HPP
