// The random fills' per-thread seeds: the jump ahead against stepping, and
// the derivation against the chain it stands for, written with the
// generators' own calls.
#include "korcu_seed_derivation.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <vector>

namespace {

namespace d = vedariv::detail;

// Distances that cross the squaring's bit boundaries and the derivation's
// piece lengths.
const long long distances[] = {0, 1, 2, 3, 5, 7, 8, 9, 63, 64, 65, 1000, 4095, 4096, 4097, 131071, 1 << 20};

template <typename Ring>
void expect_jumps_agree_with_steps(typename Ring::word x0, typename Ring::word j0) {
    using word = typename Ring::word;
    for (long long n : distances) {
        word x = x0, j = j0;
        for (long long k = 0; k < n; ++k) x = Ring::step(x, j++);
        const d::seed_jump<word> f = d::jump_of_steps<Ring>(n);
        EXPECT_EQ(d::jump_state<Ring>(f, x0, j0), x) << "from " << x0 << ", j = " << j0 << ", " << n << " steps";
    }
}

TEST(seed_derivation, a_jump_of_n_steps_lands_where_n_steps_do) {
    for (std::uint32_t x : {0u, 1u, 12345u, (1u << 29) - 1}) {
        for (std::uint32_t j : {2u, 1000u, (1u << 31) - 1}) expect_jumps_agree_with_steps<d::dpr32_ring>(x, j);
    }
    for (std::uint64_t x : {0ull, 1ull, 123456789ull, 4294967294ull}) {
        for (std::uint64_t j : {2ull, 1000ull, 1ull << 30}) expect_jumps_agree_with_steps<d::dpr64_ring>(x, j);
    }
}

// Thread k's seed: s_k = next(s_{k-1} + k + 1), the sum wrapping in the
// seed's width, s_{-1} the caller's seed.
template <typename Seed, typename Next>
std::vector<Seed> chain(Seed start, int P, Next next) {
    using U = std::make_unsigned_t<Seed>;
    std::vector<Seed> s(static_cast<std::size_t>(P));
    Seed prev = start;
    for (int k = 0; k < P; ++k) {
        Seed x = Seed(U(prev) + U(k + 1));
        next(&x);
        s[std::size_t(k)] = prev = x;
    }
    return s;
}

template <typename Seed, typename Next>
void expect_derivation_follows_the_chain(std::initializer_list<Seed> starts, Next next) {
    for (Seed start : starts) {
        for (int P : {1, 2, 3, 63, 64, 65, 66, 100, 1000, 131072, 131073}) {
            const std::vector<Seed> want = chain<Seed>(start, P, next);
            std::vector<Seed> got(static_cast<std::size_t>(P));
            EXPECT_EQ(d::derive_seeds<Seed>(start, P, got.data()), want.back()) << "start " << start << ", P " << P;
            EXPECT_EQ(got, want) << "start " << start << ", P " << P;
            // Without an array only the last seed, by one jump.
            EXPECT_EQ(d::derive_seeds<Seed>(start, P, nullptr), want.back()) << "start " << start << ", P " << P;
        }
    }
}

TEST(seed_derivation, the_seeds_are_those_of_the_chain_of_steps) {
    expect_derivation_follows_the_chain<int>({0, 1, 15, -1, INT_MAX, INT_MIN}, vedariv::dpr32_nextseed);
    expect_derivation_follows_the_chain<long>({0L, 15L, -1L, 1L << 40, LONG_MAX, LONG_MIN}, vedariv::dpr64_nextseed);
}

}  // namespace
