// The functions a CUDA kernel calls, for kernels run on host threads:
// barriers, warp votes and shuffles, atomics, fences and bit counts, under
// the names and with the semantics of the CUDA programming guide.
//
// Barriers and warp functions suspend the calling GPU thread until its
// block-mates (or the lanes its mask names) reach them too; the block's
// threads run as cooperating contexts on one worker (cooperative.hpp).
// Atomics are true atomic operations on host memory (relaxed, as CUDA's are),
// so they hold across the pool's workers.
#ifndef KORCU_HOST_DEVICE_FUNCTIONS_HPP
#define KORCU_HOST_DEVICE_FUNCTIONS_HPP

#include <cstdint>
#include <cstring>
#include <type_traits>

constexpr int warpSize = 32;

namespace vedariv::host_runtime::detail {

enum class sync_kind { plain, count, all, any };
// The block barrier: returns, by kind, 0, the number of threads whose pred
// was nonzero, whether all were, or whether any was.
int block_sync(int pred, sync_kind kind);

enum class warp_op { shfl_idx, shfl_up, shfl_down, shfl_xor, vote, sync };
// The warp exchange: waits for the lanes of `mask` (the caller always
// counts as one), then returns, for a shuffle, the `value` of the lane the
// op and arg (source lane, delta or lane mask) name within sections of
// `width` lanes, or the caller's own when that lane is outside its section
// or the mask; for vote, the ballot of the mask's lanes' nonzero values;
// for sync (__syncwarp), the same, and the lanes' memory accesses before it
// are ordered before those after it.
std::uint64_t warp_exchange(unsigned mask, std::uint64_t value, warp_op op, int arg, int width);
// The lanes of the caller's warp that exist and have not returned.
unsigned active_mask();
// The lanes of the caller's warp that exist (a block's last warp may be short).
unsigned warp_lanes();

template <typename T>
inline constexpr bool shuffle_type =
    std::is_same_v<T, int> || std::is_same_v<T, unsigned> || std::is_same_v<T, long> ||
    std::is_same_v<T, unsigned long> || std::is_same_v<T, long long> || std::is_same_v<T, unsigned long long> ||
    std::is_same_v<T, float> || std::is_same_v<T, double>;

// The bits of v as a To of the same size (std::bit_cast, before C++20).
template <typename To, typename From>
inline To bits_as(const From& v) {
    static_assert(sizeof(To) == sizeof(From) && std::is_trivially_copyable_v<From>);
    To out;
    std::memcpy(&out, &v, sizeof out);
    return out;
}

// The unsigned integer of T's size.
template <typename T>
using bits_of = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

template <typename T>
inline T shuffle(unsigned mask, T var, warp_op op, int arg, int width) {
    static_assert(shuffle_type<T>, "warp shuffles take int, unsigned, long long, unsigned long long, float or double");
    using B = bits_of<T>;
    return bits_as<T>(B(warp_exchange(mask, bits_as<B>(var), op, arg, width)));
}

// Compare-and-swap loop for the read-modify-writes the hardware has no
// single instruction for here (floating add, min, max, inc, dec).
// The first read is a locked one as well (an add of 0), so that the race
// check, which tells atomics by their instructions, sees none of it as a
// plain access.
template <typename T, typename F>
inline T atomic_update(T* p, F f) {
    T old = __atomic_fetch_add(p, T(0), __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(p, &old, f(old), true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return old;
}

// The same on a float or double, through its bits.
template <typename F>
inline F atomic_add_float(F* p, F v) {
    using B = bits_of<F>;
    return bits_as<F>(atomic_update(reinterpret_cast<B*>(p), [v](B old) { return bits_as<B>(bits_as<F>(old) + v); }));
}

}  // namespace vedariv::host_runtime::detail

// ---- Barriers ---------------------------------------------------------------

inline void __syncthreads() {
    vedariv::host_runtime::detail::block_sync(0, vedariv::host_runtime::detail::sync_kind::plain);
}
inline int __syncthreads_count(int pred) {
    return vedariv::host_runtime::detail::block_sync(pred, vedariv::host_runtime::detail::sync_kind::count);
}
inline int __syncthreads_and(int pred) {
    return vedariv::host_runtime::detail::block_sync(pred, vedariv::host_runtime::detail::sync_kind::all);
}
inline int __syncthreads_or(int pred) {
    return vedariv::host_runtime::detail::block_sync(pred, vedariv::host_runtime::detail::sync_kind::any);
}

// Memory fences: the pool's workers are host threads, so a fence is one.
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_block() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_system() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// ---- Warp votes and shuffles ------------------------------------------------

inline void __syncwarp(unsigned mask = 0xffffffffu) {
    vedariv::host_runtime::detail::warp_exchange(mask, 0, vedariv::host_runtime::detail::warp_op::sync, 0, 32);
}
inline unsigned __activemask() { return vedariv::host_runtime::detail::active_mask(); }
inline unsigned __ballot_sync(unsigned mask, int pred) {
    return unsigned(vedariv::host_runtime::detail::warp_exchange(mask, pred != 0,
                                                                 vedariv::host_runtime::detail::warp_op::vote, 0, 32));
}
inline int __any_sync(unsigned mask, int pred) { return __ballot_sync(mask, pred) != 0; }
// Every lane of the mask (those that exist) voted nonzero.
inline int __all_sync(unsigned mask, int pred) {
    return __ballot_sync(mask, pred) == (mask & vedariv::host_runtime::detail::warp_lanes());
}

template <typename T>
inline T __shfl_sync(unsigned mask, T var, int src_lane, int width = warpSize) {
    return vedariv::host_runtime::detail::shuffle(mask, var, vedariv::host_runtime::detail::warp_op::shfl_idx,
                                                  src_lane, width);
}
template <typename T>
inline T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
    return vedariv::host_runtime::detail::shuffle(mask, var, vedariv::host_runtime::detail::warp_op::shfl_up,
                                                  int(delta), width);
}
template <typename T>
inline T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
    return vedariv::host_runtime::detail::shuffle(mask, var, vedariv::host_runtime::detail::warp_op::shfl_down,
                                                  int(delta), width);
}
template <typename T>
inline T __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = warpSize) {
    return vedariv::host_runtime::detail::shuffle(mask, var, vedariv::host_runtime::detail::warp_op::shfl_xor,
                                                  lane_mask, width);
}

// ---- Atomics ----------------------------------------------------------------
// Each returns the value the location held before, as CUDA's do.

inline int atomicAdd(int* p, int v) { return __atomic_fetch_add(p, v, __ATOMIC_RELAXED); }
inline unsigned atomicAdd(unsigned* p, unsigned v) { return __atomic_fetch_add(p, v, __ATOMIC_RELAXED); }
inline unsigned long long atomicAdd(unsigned long long* p, unsigned long long v) {
    return __atomic_fetch_add(p, v, __ATOMIC_RELAXED);
}
inline float atomicAdd(float* p, float v) { return vedariv::host_runtime::detail::atomic_add_float(p, v); }
inline double atomicAdd(double* p, double v) { return vedariv::host_runtime::detail::atomic_add_float(p, v); }

inline int atomicSub(int* p, int v) { return __atomic_fetch_sub(p, v, __ATOMIC_RELAXED); }
inline unsigned atomicSub(unsigned* p, unsigned v) { return __atomic_fetch_sub(p, v, __ATOMIC_RELAXED); }

inline int atomicExch(int* p, int v) { return __atomic_exchange_n(p, v, __ATOMIC_RELAXED); }
inline unsigned atomicExch(unsigned* p, unsigned v) { return __atomic_exchange_n(p, v, __ATOMIC_RELAXED); }
inline unsigned long long atomicExch(unsigned long long* p, unsigned long long v) {
    return __atomic_exchange_n(p, v, __ATOMIC_RELAXED);
}
inline float atomicExch(float* p, float v) {
    using vedariv::host_runtime::detail::bits_as;
    return bits_as<float>(__atomic_exchange_n(reinterpret_cast<std::uint32_t*>(p), bits_as<std::uint32_t>(v),
                                              __ATOMIC_RELAXED));
}

#define KORCU_ATOMIC_MINMAX(T)                                                                          \
    inline T atomicMin(T* p, T v) {                                                                        \
        return vedariv::host_runtime::detail::atomic_update(p, [v](T old) { return v < old ? v : old; });  \
    }                                                                                                      \
    inline T atomicMax(T* p, T v) {                                                                        \
        return vedariv::host_runtime::detail::atomic_update(p, [v](T old) { return v > old ? v : old; });  \
    }
KORCU_ATOMIC_MINMAX(int)
KORCU_ATOMIC_MINMAX(unsigned)
KORCU_ATOMIC_MINMAX(long long)
KORCU_ATOMIC_MINMAX(unsigned long long)
#undef KORCU_ATOMIC_MINMAX

// ((old >= v) ? 0 : old + 1) and (((old == 0) || (old > v)) ? v : old - 1).
inline unsigned atomicInc(unsigned* p, unsigned v) {
    return vedariv::host_runtime::detail::atomic_update(p, [v](unsigned old) { return old >= v ? 0u : old + 1; });
}
inline unsigned atomicDec(unsigned* p, unsigned v) {
    return vedariv::host_runtime::detail::atomic_update(
        p, [v](unsigned old) { return old == 0 || old > v ? v : old - 1; });
}

#define KORCU_ATOMIC_BITS(T)                                                                       \
    inline T atomicCAS(T* p, T compare, T v) {                                                        \
        __atomic_compare_exchange_n(p, &compare, v, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);      \
        return compare;                                                                               \
    }                                                                                                 \
    inline T atomicAnd(T* p, T v) { return __atomic_fetch_and(p, v, __ATOMIC_RELAXED); }              \
    inline T atomicOr(T* p, T v) { return __atomic_fetch_or(p, v, __ATOMIC_RELAXED); }                \
    inline T atomicXor(T* p, T v) { return __atomic_fetch_xor(p, v, __ATOMIC_RELAXED); }
KORCU_ATOMIC_BITS(int)
KORCU_ATOMIC_BITS(unsigned)
KORCU_ATOMIC_BITS(unsigned long long)
#undef KORCU_ATOMIC_BITS

// ---- Bit functions warp code uses with ballots -------------------------------

inline int __popc(unsigned x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(unsigned(x)); }
inline int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll((unsigned long long)x); }
inline unsigned __brev(unsigned x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
    return __builtin_bswap32(x);
}

// Reinterpretations of a value's bits.
inline float __int_as_float(int x) { return vedariv::host_runtime::detail::bits_as<float>(x); }
inline int __float_as_int(float x) { return vedariv::host_runtime::detail::bits_as<int>(x); }
inline float __uint_as_float(unsigned x) { return vedariv::host_runtime::detail::bits_as<float>(x); }
inline unsigned __float_as_uint(float x) { return vedariv::host_runtime::detail::bits_as<unsigned>(x); }
inline double __longlong_as_double(long long x) { return vedariv::host_runtime::detail::bits_as<double>(x); }
inline long long __double_as_longlong(double x) { return vedariv::host_runtime::detail::bits_as<long long>(x); }

// A read through the read-only cache is a read.
template <typename T>
inline T __ldg(const T* p) {
    return *p;
}

#endif  // KORCU_HOST_DEVICE_FUNCTIONS_HPP
