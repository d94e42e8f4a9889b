// The buffer operations' references, for their cases under both backends
// and their host-only ones: the launch shapes and per-thread orders of the
// reductions, the random fills' generators, and the array file's samples.
#ifndef RUVOVERA3_TESTS_SUPPORT_DOPS_REFERENCE_HPP
#define RUVOVERA3_TESTS_SUPPORT_DOPS_REFERENCE_HPP

#include "ruvovera3.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace dops_reference {

inline std::uint32_t bits(float x) {
    std::uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// ---- The launch shapes and per-thread orders, evaluated plainly ------------

struct shape {
    int blocks, threads;
    int slots() const { return blocks * threads; }
};
// For failure messages.
inline std::ostream& operator<<(std::ostream& os, const shape& s) { return os << s.blocks << "x" << s.threads; }

inline int isqrt(int q) {
    int r = int(std::sqrt(double(q)));
    while (std::int64_t(r) * r > q) --r;
    while (std::int64_t(r + 1) * (r + 1) <= q) ++r;
    return r;
}
inline shape reduction_shape(int n, int small_limit, int blocks) {
    if (n <= small_limit) return {1, 1};
    return {blocks, std::clamp(isqrt(n / blocks), 1, 512)};
}
inline shape sum_shape(int n) { return reduction_shape(n, 100, 10); }
inline shape minmax_shape(int n) { return reduction_shape(n, 25, 25); }

template <typename T>
T ref_sum(const std::vector<T>& v, int slots) {
    T total = 0;
    for (int g = 0; g < slots; ++g) {
        T acc = 0;
        for (std::size_t i = g; i < v.size(); i += slots) acc += v[i];
        total += acc;
    }
    return total;
}

template <typename T>
void ref_minmax(const std::vector<T>& v, int slots, T& lo, T& hi) {
    for (int g = 0; g < slots; ++g) {
        T tmax = v[g], tmin = v[g];
        for (std::size_t i = g + slots; i < v.size(); i += slots) {
            if (v[i] > tmax) tmax = v[i];
            if (v[i] < tmin) tmin = v[i];
        }
        if (g == 0 || tmax > hi) hi = tmax;
        if (g == 0 || tmin < lo) lo = tmin;
    }
}

// Signed values of magnitudes 2^-10 to 2^22, all mantissas: sums of these
// depend on the order. Built from the bits, one draw per element, to stay fast
// for the multi-million sizes.
inline std::vector<float> wide_random(int n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<float> v(std::size_t(std::max(n, 0)));
    for (float& x : v) {
        const std::uint32_t r = gen();
        const std::uint32_t sign = (r >> 31) << 31;
        const std::uint32_t exponent = 117u + ((r >> 23) & 31u);  // biased: 2^-10 .. 2^21
        const std::uint32_t u = sign | (exponent << 23) | (r & 0x7FFFFFu);
        std::memcpy(&x, &u, sizeof x);
    }
    return v;
}

// ---- The array file --------------------------------------------------------

inline vedariv::cuarray<int> make_shape(const std::vector<int>& extents) {
    vedariv::cuarray<int> s;
    s.resize(int(extents.size()));
    for (std::size_t d = 0; d < extents.size(); ++d) s.data[d] = extents[d];
    return s;
}

inline long file_size(std::FILE* fp) {
    std::fflush(fp);
    std::fseek(fp, 0, SEEK_END);
    return std::ftell(fp);
}

// ---- Random fills ----------------------------------------------------------
//
// The reference generators are written here from their definitions, in
// exact 64-bit arithmetic, independently of the random unit.

inline int ref_dpr32_step(int s) {
    const std::int64_t m = std::int64_t(1) << 29;
    return int(((std::int64_t(25137) * s + 1) % m + m) % m);  // 2^29 divides 2^32: no wrap needed
}
inline float ref_dpr32_uniform(int& s) {
    s = ref_dpr32_step(s);
    return float(s) * 0x1p-29f;
}
inline float ref_dpr32_normal(int& s) {
    const float u1 = ref_dpr32_uniform(s);
    const float u2 = ref_dpr32_uniform(s);
    const float r = std::sqrt(-2.0f * std::log(u1));
    return std::cos(u2 * 6.2831855f) * r;
}
inline long ref_dpr64_step(long s) {
    const std::int64_t m = 4294967295;
    // The product wraps in 64 bits for large seeds; unsigned makes that defined.
    const std::int64_t v = std::int64_t(std::uint64_t(1201633) * std::uint64_t(s) + 1u);
    return long((v % m + m) % m);
}
inline float ref_dpr64_uniform(long& s) {
    s = ref_dpr64_step(s);
    return float(s) * 0x1p-32f;
}

inline std::vector<int> ref_seeds32(int start, int threads) {
    std::vector<int> seeds;
    int s = start;
    for (int k = 0; k < threads; ++k) {
        s = int(std::uint32_t(s) + std::uint32_t(k + 1));
        s = ref_dpr32_step(s);
        seeds.push_back(s);
    }
    return seeds;
}
inline std::vector<long> ref_seeds64(long start, int threads) {
    std::vector<long> seeds;
    long s = start;
    for (int k = 0; k < threads; ++k) {
        s = long(std::uint64_t(s) + std::uint64_t(k + 1));
        s = ref_dpr64_step(s);
        seeds.push_back(s);
    }
    return seeds;
}

enum class fill { uniform32, normal32, uniform64 };
inline const char* name(fill f) {
    return f == fill::uniform32 ? "dpr32" : f == fill::normal32 ? "dpr32n" : "dpr64";
}

// Element i is thread (i mod P)'s next draw: visiting i in ascending order
// gives every thread its draws in order.
template <typename Seed, typename Draw>
std::vector<float> ref_fill(std::vector<Seed> states, int n, Draw draw) {
    std::vector<float> out(std::size_t(std::max(n, 0)));
    const std::size_t threads = states.size();
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = draw(states[i % threads]);
    return out;
}
inline std::vector<float> ref_fill32(fill f, int start, int n, int threads) {
    return ref_fill(ref_seeds32(start, threads), n,
                    [f](int& s) { return f == fill::normal32 ? ref_dpr32_normal(s) : ref_dpr32_uniform(s); });
}
inline std::vector<float> ref_fill64(long start, int n, int threads) {
    return ref_fill(ref_seeds64(start, threads), n, [](long& s) { return ref_dpr64_uniform(s); });
}

// Runs one fill with the seed as an int or a long, as the fill takes it.
inline void run_fill(fill f, float* buf, int n, long* seed, int blocks, int threads) {
    if (f == fill::uniform64) {
        vedariv::dbuff_rand_dpr64(buf, n, seed, blocks, threads);
        return;
    }
    int s32 = seed != nullptr ? int(*seed) : 0;
    int* p = seed != nullptr ? &s32 : nullptr;
    if (f == fill::uniform32) vedariv::dbuff_rand_dpr32(buf, n, p, blocks, threads);
    else vedariv::dbuff_rand_dpr32n(buf, n, p, blocks, threads);
    if (seed != nullptr) *seed = s32;
}
inline std::string message_of(fill f, const char* text) {
    return std::string(f == fill::uniform64 ? "korcu::dbuff_rand_dpr64 error: " : "korcu::dbuff_rand_dpr32 error: ") +
           text + "\n";
}
inline constexpr fill all_fills[] = {fill::uniform32, fill::normal32, fill::uniform64};

}  // namespace dops_reference

#endif  // RUVOVERA3_TESTS_SUPPORT_DOPS_REFERENCE_HPP
