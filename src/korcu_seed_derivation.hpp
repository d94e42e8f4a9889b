// The random fills' per-thread seeds, derived on the host (private to the
// library's sources; tested on its own).
//
// Thread k's seed is s_k = next(s_{k-1} + k + 1), s_{-1} the caller's seed.
// After the first step every state is reduced, and the step is affine in
// the pair (s, j = k + 1): s' = a (s + j) + 1 and j' = j + 1 modulo the
// generator's modulus (2^29 for dpr32, where 32-bit wrapping agrees with it;
// 2^32 - 1 for dpr64, whose products no longer wrap once s < 2^32). Maps of
// that form compose exactly, so a chain of P dependent steps can be cut into
// independent pieces, each started by jumping ahead, which the processor
// runs side by side: the same seeds, several times sooner.
#ifndef KORCU_SEED_DERIVATION_HPP
#define KORCU_SEED_DERIVATION_HPP

#include "korcu_random.hpp"

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace vedariv {
namespace detail {

// s + k in the seed's width, wrapping as two's complement.
inline int add_wrapping(const int& s, const int& k) {
    return twos_complement<int>(static_cast<unsigned>(s) + static_cast<unsigned>(k));
}
inline long add_wrapping(const long& s, const int& k) {
    return twos_complement<long>(static_cast<unsigned long>(s) + static_cast<unsigned long>(k));
}
inline void next_seed(int* s) { dpr32_nextseed(s); }
inline void next_seed(long* s) { dpr64_nextseed(s); }

// x -> A x + B j + C, j -> j + N, modulo the ring's modulus.
template <typename Word>
struct seed_jump {
    Word A, B, C, N;
};

struct dpr32_ring {
    using word = std::uint32_t;
    static constexpr word a = word(dpr32_mult);
    static word mul(word x, word y) { return x * y; }
    static word add(word x, word y) { return x + y; }
    static word reduce(word x) { return x & word(dpr32_mod - 1); }
    // One step from a reduced state.
    static word step(word s, word j) { return reduce(a * (s + j) + 1u); }
};

struct dpr64_ring {
    using word = std::uint64_t;
    static constexpr word m = word(random_dpr64_mod);
    static constexpr word a = word(random_dpr64_mult);
    // Operands below 2^32: the product fits 64 bits.
    static word mul(word x, word y) { return x * y % m; }
    static word add(word x, word y) { return (x + y) % m; }
    static word reduce(word x) { return x % m; }
    // One step from a state below m and j below 2^31 + 1: the product is
    // below 2^54, and v mod (2^32 - 1) is the sum of v's 32-bit halves, less
    // m once if it reaches it.
    static word step(word s, word j) {
        const word v = a * (s + j) + 1u;
        const word t = (v & 0xffffffffu) + (v >> 32);
        return t >= m ? t - m : t;
    }
};

// The map that applies f, then g.
template <typename Ring>
seed_jump<typename Ring::word> followed_by(const seed_jump<typename Ring::word>& f,
                                           const seed_jump<typename Ring::word>& g) {
    return {Ring::mul(g.A, f.A), Ring::add(Ring::mul(g.A, f.B), g.B),
            Ring::add(Ring::add(Ring::mul(g.A, f.C), Ring::mul(g.B, f.N)), g.C), Ring::add(f.N, g.N)};
}

// `count` steps as one map, by squaring. (Coefficients of dpr32's maps are
// kept modulo 2^32 and reduced where a state is formed.)
template <typename Ring>
seed_jump<typename Ring::word> jump_of_steps(long long count) {
    using word = typename Ring::word;
    seed_jump<word> result{1, 0, 0, 0};
    seed_jump<word> power{Ring::a, Ring::a, 1, 1};
    for (; count > 0; count >>= 1) {
        if (count & 1) result = followed_by<Ring>(result, power);
        power = followed_by<Ring>(power, power);
    }
    return result;
}

// The state that f makes of state x with counter j, reduced.
template <typename Ring>
typename Ring::word jump_state(const seed_jump<typename Ring::word>& f, typename Ring::word x, typename Ring::word j) {
    return Ring::reduce(Ring::add(Ring::add(Ring::mul(f.A, x), Ring::mul(f.B, j)), f.C));
}

template <typename Seed>
using ring_of = typename std::conditional<std::is_same<Seed, int>::value, dpr32_ring, dpr64_ring>::type;

// Step t of pieces C...: spelt out, so that their states stay in registers.
template <typename Ring, typename Seed, std::size_t... C>
void step_pieces(typename Ring::word* x, typename Ring::word* j, Seed* const* at, long long t,
                 std::index_sequence<C...>) {
    ((x[C] = Ring::step(x[C], j[C]++), at[C][t] = Seed(x[C])), ...);
}

// The P seeds from the caller's start into out (null: only the last one is
// wanted); returns the last. P >= 1.
template <typename Seed>
Seed derive_seeds(Seed start, int P, Seed* out) {
    using Ring = ring_of<Seed>;
    using word = typename Ring::word;
    // The first step from a seed of any value goes the general way.
    Seed first = add_wrapping(start, 1);
    next_seed(&first);
    if (out != nullptr) out[0] = first;
    if (P == 1) return first;
    const word s1 = word(first);
    const long long rest = P - 1;  // seeds 1 .. P-1, from (s_0, j = 2)
    if (out == nullptr) {
        return Seed(jump_state<Ring>(jump_of_steps<Ring>(rest), s1, 2));
    }
    // Eight pieces of the chain, stepped in turn; the last one is the
    // shortest. A short chain goes step by step.
    constexpr int pieces = 8;
    if (rest < 8 * pieces) {
        word x = s1;
        for (long long k = 1; k <= rest; ++k) out[k] = Seed(x = Ring::step(x, word(k + 1)));
        return out[P - 1];
    }
    const long long len = (rest + pieces - 1) / pieces, last = rest - (pieces - 1) * len;
    const seed_jump<word> jump = jump_of_steps<Ring>(len);
    word x[pieces], j[pieces];
    Seed* at[pieces];
    x[0] = s1;
    j[0] = 2;
    for (int c = 0; c < pieces; ++c) {
        if (c > 0) {
            x[c] = jump_state<Ring>(jump, x[c - 1], j[c - 1]);
            j[c] = Ring::add(j[c - 1], jump.N);
        }
        at[c] = out + 1 + c * len;
    }
    long long t = 0;
    for (; t < last; ++t) step_pieces<Ring>(x, j, at, t, std::make_index_sequence<pieces>());
    for (; t < len; ++t) step_pieces<Ring>(x, j, at, t, std::make_index_sequence<pieces - 1>());
    return out[P - 1];
}

}  // namespace detail
}  // namespace vedariv

#endif  // KORCU_SEED_DERIVATION_HPP
