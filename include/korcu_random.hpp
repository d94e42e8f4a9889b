// The dpr32 and dpr64 linear congruential generators and the float hashes.
//
// A generator's whole state is one integer owned by the caller, so every GPU
// thread can carry its own generator; each draw advances it in place.
#ifndef KORCU_RANDOM_HPP
#define KORCU_RANDOM_HPP

#include "korcu_constants.hpp"

#include "korcumath.hpp"

#include <math.h>

namespace vedariv {

// dpr32: s -> (25137 s + 1) mod 2^29, a full-period generator over [0, 2^29).
static constexpr int dpr32_mult = 25137;     // 0x6231
static constexpr int dpr32_mod = 536870912;  // 2^29
// dpr64: s -> (1201633 s + 1) mod (2^32 - 1), states in [0, 2^32 - 2].
static constexpr long random_dpr64_mult = 1201633;     // 0x1255E1
static constexpr long random_dpr64_mod = 4294967295L;  // 2^32 - 1

namespace detail {

// One dpr32 step. The product wraps in 32-bit two's complement; it is formed
// in unsigned arithmetic, where wrapping is defined, and read back as signed.
KORCU_HD inline int dpr32_step(const int& s) {
    const unsigned v = static_cast<unsigned>(dpr32_mult) * static_cast<unsigned>(s) + 1u;
    int r = twos_complement<int>(v) % dpr32_mod;
    if (r < 0) r += dpr32_mod;
    return r;
}

// One dpr64 step; the 64-bit product (it wraps only for seeds beyond about
// 7.6e12) is formed in unsigned arithmetic like dpr32's.
KORCU_HD inline long dpr64_step(const long& s) {
    const unsigned long v = static_cast<unsigned long>(random_dpr64_mult) * static_cast<unsigned long>(s) + 1ul;
    long r = twos_complement<long>(v) % random_dpr64_mod;
    if (r < 0) r += random_dpr64_mod;
    return r;
}

}  // namespace detail

// Advances *state by one dpr32 step (into [0, 2^29 - 1], from any int).
// Does nothing for a null pointer.
KORCU_HD inline void dpr32_nextseed(int* state) {
    if (state != nullptr) *state = detail::dpr32_step(*state);
}

// One step, then the new state times 2^-29 in single precision: uniform in
// [0, 1], the 16 top states rounding to exactly 1. A null state draws from a
// private state 1 (always 25138 * 2^-29).
KORCU_HD inline float dpr32_randf(int* state) {
    int s = state != nullptr ? *state : 1;
    s = detail::dpr32_step(s);
    if (state != nullptr) *state = s;
    return static_cast<float>(s) * 0x1p-29f;
}

// Standard normal deviate from two steps (Box-Muller, cosine branch):
// cos(2 pif u2) sqrt(-2 log u1). u1 = 0 gives +infinity. A null state draws
// from a private state 1.
KORCU_HD inline float dpr32_randnf(int* state) {
    int s = state != nullptr ? *state : 1;
    const float u1 = dpr32_randf(&s);
    const float u2 = dpr32_randf(&s);
    const float r = ::sqrtf(-2.0f * ::logf(u1));
    const float g = ::cosf(u2 * (2.0f * pif)) * r;
    if (state != nullptr) *state = s;
    return g;
}

// Advances *state by one dpr64 step (into [0, 2^32 - 2]; seeds are expected
// there, negative ones are brought into range). Does nothing for null.
KORCU_HD inline void dpr64_nextseed(long* state) {
    if (state != nullptr) *state = detail::dpr64_step(*state);
}

// One step, then the new state divided by 4294967294: uniform in [0, 1], the
// largest state giving exactly 1. A null state draws from a private state 0.
KORCU_HD inline double dpr64_randd(long* state) {
    long s = state != nullptr ? *state : 0;
    s = detail::dpr64_step(s);
    if (state != nullptr) *state = s;
    return static_cast<double>(s) / 4294967294.0;
}

// One step, then the new state times 2^-32 in single precision: uniform in
// [0, 1], the 127 top states rounding to exactly 1. A null state draws from a
// private state 0.
KORCU_HD inline float dpr64_randf(long* state) {
    long s = state != nullptr ? *state : 0;
    s = detail::dpr64_step(s);
    if (state != nullptr) *state = s;
    return static_cast<float>(s) * 0x1p-32f;
}

// Hash of one float to [0, 1), the same for x and -x; NaN for an infinite or
// NaN x. Defined by its single-precision evaluation, each operation rounded
// by itself on the host (the device fuses the multiply-adds), which is why
// the hashes live in the unit's source, compiled without contraction.
KORCU_HD float fhash1d_su(const float& x);
// Chains fhash1d_su from z to x: h = hash(z), h = hash(1000 h h + y), ...
KORCU_HD float fhash3d_su(const float& x, const float& y, const float& z);
// Chains fhash1d_su from w to x.
KORCU_HD float fhash4d_su(const float& x, const float& y, const float& z, const float& w);

// Self-tests: print the first states and deviates of each generator from a
// fixed seed.
void test_dprg32();
void test_dprg64();

}  // namespace vedariv

#endif  // KORCU_RANDOM_HPP
