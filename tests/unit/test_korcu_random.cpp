/*
 * Checks two congruential random generators and three hash functions on the host, then runs the
 * same functions in kernels. The host tests pin short sequences, out-of-range seeds, the null
 * state and the ends of the uniform interval, and run each step function beside the standard
 * library's engine. In the kernel tests each thread writes its results to a device buffer that is
 * copied back; the random draws are then replayed on the host from the same seeds in the same
 * order. The last tests compare the text the self-tests print, in process and through the
 * executable.
 */
#include "ruvovera3.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "test_support.hpp"

namespace {

using vedariv::dpr32_nextseed;
using vedariv::dpr32_randf;
using vedariv::dpr32_randnf;
using vedariv::dpr64_nextseed;
using vedariv::dpr64_randd;
using vedariv::dpr64_randf;
using vedariv::fhash1d_su;
using vedariv::fhash3d_su;
using vedariv::fhash4d_su;

// Comparing bit patterns is stricter than comparing values: +0 and -0 differ, and a NaN matches
// itself.
std::uint32_t fbits(float x) {
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

TEST(korcu_random_constants, named_values_and_types) {
    static_assert(std::is_same<std::remove_cv_t<decltype(vedariv::dpr32_mult)>, int>::value);
    static_assert(std::is_same<std::remove_cv_t<decltype(vedariv::dpr32_mod)>, int>::value);
    static_assert(std::is_same<std::remove_cv_t<decltype(vedariv::random_dpr64_mult)>, long>::value);
    static_assert(std::is_same<std::remove_cv_t<decltype(vedariv::random_dpr64_mod)>, long>::value);
    // The dpr64 states reach 4294967294 and its tests use 64-bit seeds, so a 32-bit long is
    // stopped at compile time.
    static_assert(sizeof(long) == 8);
    EXPECT_EQ(vedariv::dpr32_mult, 0x6231);
    EXPECT_EQ(vedariv::dpr32_mod, 0x20000000);
    EXPECT_EQ(vedariv::random_dpr64_mult, 0x1255E1);
    EXPECT_EQ(vedariv::random_dpr64_mod, 0xFFFFFFFFL);
}

// ---- dpr32 -------------------------------------------------------------------

TEST(dpr32, sequence_from_one) {
    // Each state is 25137 * s + 1 modulo 2^29. From 1 that is 25138; the next value, 631893907,
    // less 536870912 leaves 95022995. A deviate is the new state over 2^29, so the first is 25138
    // / 536870912.
    const int states[] = {25138, 95022995, 54337828, 90382309, 439272662};
    const float deviates[] = {4.6823174e-05f, 0.17699412f, 0.10121209f, 0.16835018f, 0.8182091f};
    // s is stepped directly and t only through dpr32_randf, so equal states show that a uniform
    // draw costs exactly one step.
    int s = 1, t = 1;
    for (int i = 0; i < 5; ++i) {
        dpr32_nextseed(&s);
        EXPECT_EQ(s, states[i]) << "step " << i + 1;
        EXPECT_EQ(fbits(dpr32_randf(&t)), fbits(deviates[i])) << "draw " << i + 1;
        EXPECT_EQ(t, states[i]) << "draw " << i + 1;
    }
}

TEST(dpr32, any_32_bit_seed_is_brought_into_range) {
    struct seed_case {
        int seed, next;
    };
    // -1 gives -25136, and adding 2^29 makes it 536845776. INT_MAX is -1 modulo 2^29 and has the
    // same successor; INT_MIN and 536870912 are multiples of 2^29 and step to 1 as 0 does.
    const seed_case cases[] = {
        {-1, 536845776}, {536870912, 1}, {156125487, 0}, {INT_MAX, 536845776}, {INT_MIN, 1}, {0, 1},
    };
    for (const auto& c : cases) {
        int s = c.seed;
        dpr32_nextseed(&s);
        EXPECT_EQ(s, c.next) << "seed " << c.seed;
    }
    // Exact arithmetic: the non-negative residue of 25137 s + 1 modulo 2^29.
    std::mt19937 rng(99);
    for (int i = 0; i < 100000; ++i) {
        const int seed = static_cast<int>(rng());
        // The remainder takes the sign of the dividend, so a negative seed can leave a negative
        // value, which the next line lifts into range.
        long long expected = (25137LL * seed + 1) % 536870912LL;
        if (expected < 0) expected += 536870912LL;
        int s = seed;
        dpr32_nextseed(&s);
        ASSERT_EQ(s, expected) << "seed " << seed;
    }
}

TEST(dpr32, null_state) {
    dpr32_nextseed(nullptr);  // does nothing, does not fail
    for (int i = 0; i < 3; ++i) {
        // A null state acts as a state of 1 that is not stored, so repeated calls give the same
        // first draw.
        EXPECT_EQ(dpr32_randf(nullptr), 25138.0f * 0x1p-29f);
        EXPECT_EQ(fbits(dpr32_randf(nullptr)), fbits(4.6823174e-05f));
    }
    const float g = dpr32_randnf(nullptr);
    EXPECT_NEAR(g, 1.9771644f, 1e-6f);
    EXPECT_EQ(fbits(dpr32_randnf(nullptr)), fbits(g));
}

// The state that precedes t, through the multiplier's inverse modulo 2^29.
int dpr32_predecessor(int t) {
    // An odd number is its own inverse modulo 8, so the start value has 3 correct bits and the
    // rounds make them 6, 12, 24 and 48, more than the 32 needed.
    std::uint32_t inv = 25137u;  // Newton's iteration doubles the correct low bits
    for (int i = 0; i < 5; ++i) inv *= 2u - 25137u * inv;
    // Undoes the step: subtract 1, then multiply by the inverse. Unsigned wrap does no harm
    // because 2^29 divides 2^32, and the mask, applied after the product, keeps the low 29 bits.
    return static_cast<int>((static_cast<std::uint32_t>(t) - 1u) * inv & 0x1FFFFFFFu);
}

TEST(dpr32, uniform_ends_of_the_interval) {
    int s = 156125487;  // steps to 0
    EXPECT_EQ(fbits(dpr32_randf(&s)), fbits(0.0f));
    EXPECT_EQ(s, 0);
    // Just below 2^29 floats are 32 apart, so 2^29 - 16 = 536870896 is a tie that rounds to 2^29.
    // From that state on the draw is exactly 1; the loop also covers five states below it.
    for (int t = 536870911 - 20; t <= 536870911; ++t) {
        int p = dpr32_predecessor(t);
        const float u = dpr32_randf(&p);
        ASSERT_EQ(p, t);
        if (t >= 536870896) {
            EXPECT_EQ(u, 1.0f) << "state " << t;
        } else {
            EXPECT_LT(u, 1.0f) << "state " << t;
        }
    }
}

TEST(dpr32, normal_from_the_zero_state_is_infinite) {
    int s = 156125487;
    // The first uniform is 0, so its logarithm is minus infinity and the square root plus
    // infinity. The second comes from state 1 and is so small that the cosine is about 1, which
    // keeps the product positive.
    const float g = dpr32_randnf(&s);
    EXPECT_TRUE(std::isinf(g) && g > 0) << g;
    EXPECT_EQ(s, 1);
}

TEST(dpr32, normal_costs_two_steps_and_is_standard) {
    int s = 1;
    // The first two uniforms from 1 are 4.6823e-05 and 0.176994. sqrt(-2 ln u1) is about 4.465 and
    // cos(2 pi u2) about 0.443, and their product is 1.977.
    EXPECT_NEAR(dpr32_randnf(&s), 1.9771644f, 1e-6f);
    EXPECT_EQ(s, 95022995);  // two steps from 1

    int g_state = 12345, u_state = 12345;
    const int n = 200000;
    double sum = 0, sum2 = 0;
    for (int i = 0; i < n; ++i) {
        const double g = dpr32_randnf(&g_state);
        sum += g;
        sum2 += g * g;
        dpr32_nextseed(&u_state);
        dpr32_nextseed(&u_state);
    }
    EXPECT_EQ(g_state, u_state);
    const double mean = sum / n;
    // For 200000 draws the standard error is about 0.0022 for the mean and 0.0032 for the
    // variance, so both tolerances are more than six of them wide. The seed is fixed, so runs do
    // not vary.
    EXPECT_NEAR(mean, 0.0, 0.015);
    EXPECT_NEAR(sum2 / n - mean * mean, 1.0, 0.02);
}

TEST(dpr32, matches_std_linear_congruential_engine) {
    // The engine returns the state after its step, just as dpr32_nextseed leaves it in s. As the
    // increment is not 0, the engine keeps a seed of 0 instead of replacing it by 1.
    std::linear_congruential_engine<std::uint32_t, 25137, 1, 536870912> engine;
    for (int seed : {0, 1, 12345, 268435463, 536870911}) {
        engine.seed(static_cast<std::uint32_t>(seed));
        int s = seed;
        for (int i = 0; i < 1000000; ++i) {
            dpr32_nextseed(&s);
            const std::uint32_t e = engine();
            if (static_cast<std::uint32_t>(s) != e) {
                FAIL() << "seed " << seed << ", step " << i + 1 << ": " << s << " != " << e;
            }
        }
    }
}

// ---- dpr64 -------------------------------------------------------------------

TEST(dpr64, sequence_from_zero) {
    // States follow 1201633 * s + 1 modulo 2^32 - 1, so 0 steps to 1 and 1 to 1201634. The double
    // deviate divides by the largest state, 4294967294.
    const long states[] = {1, 1201634, 814057203, 2017707070, 1879451};
    const double deviates[] = {2.3283064376228985e-10, 2.797772177866554e-04, 0.18953746263381907,
                               0.4697840360318236, 4.375937862496794e-04};
    long s = 0, t = 0, f = 0;
    for (int i = 0; i < 5; ++i) {
        dpr64_nextseed(&s);
        EXPECT_EQ(s, states[i]) << "step " << i + 1;
        EXPECT_EQ(dpr64_randd(&t), deviates[i]) << "draw " << i + 1;
        EXPECT_EQ(t, states[i]);
        dpr64_randf(&f);
        EXPECT_EQ(f, states[i]);
    }
    long one = 0;
    // 4294967294 rounds to 2^32 in float, so the float draw from state 1 is exactly 2^-32 while
    // the double draw is slightly larger.
    EXPECT_EQ(dpr64_randf(&one), 0x1p-32f);
}

TEST(dpr64, seeds_out_of_range_and_wrapping_products) {
    // Beyond about 7.6e12 the 64-bit product wraps and the step works on the
    // wrapped (two's-complement) value; computed independently with big ints.
    struct seed_case {
        long seed, next;
    };
    // -1 gives -1201632, and adding 2^32 - 1 makes it 4293765663. For LONG_MIN the odd multiplier
    // wraps back to -2^63; one more is -2^63 + 1, and as 2^63 equals 2^31 modulo 2^32 - 1, the
    // residue is 2147483648.
    const seed_case cases[] = {
        {-1, 4293765663L},
        {4294967294L, 4293765663L},
        {7600000000000L, 732804926L},  // just below the wrap
        {10000000000000L, 3902878840L},
        {-10000000000000L, 392088457L},
        {LONG_MAX, 2146282016L},
        {LONG_MIN, 2147483648L},
        {123456789012345678L, 2074806443L},
    };
    for (const auto& c : cases) {
        long s = c.seed;
        dpr64_nextseed(&s);
        EXPECT_EQ(s, c.next) << "seed " << c.seed;
        EXPECT_GE(s, 0);
        EXPECT_LE(s, 4294967294L);
    }
}

TEST(dpr64, null_state) {
    dpr64_nextseed(nullptr);
    for (int i = 0; i < 3; ++i) {
        // Here null counts as state 0, not 1 as for dpr32, so the draw comes from state 1.
        EXPECT_EQ(dpr64_randd(nullptr), 1.0 / 4294967294.0);
        EXPECT_EQ(dpr64_randf(nullptr), 0x1p-32f);
    }
}

// The state that precedes t, through the multiplier's inverse modulo 2^32 - 1.
long dpr64_predecessor(long t) {
    // The modulus is odd, so doubling low bits does not apply and the extended Euclidean algorithm
    // finds the inverse. In the loop r0 equals s0 * 1201633 and r1 equals s1 * 1201633 modulo m;
    // when r1 is 0, r0 is the common divisor 1 and s0 the inverse, possibly negative.
    const long m = 4294967295L;
    long r0 = m, r1 = 1201633, s0 = 0, s1 = 1;
    while (r1 != 0) {
        const long q = r0 / r1;
        long tmp = r0 - q * r1;
        r0 = r1;
        r1 = tmp;
        tmp = s0 - q * s1;
        s0 = s1;
        s1 = tmp;
    }
    const long inv = ((s0 % m) + m) % m;
    // Adding m keeps t - 1 from going negative at t = 0. The product of two factors below 2^32 can
    // pass the signed 64-bit range, hence the 128-bit type.
    return static_cast<long>(static_cast<unsigned __int128>(t - 1 + m) % m * inv % m);
}

TEST(dpr64, uniform_ends_of_the_interval) {
    // Just below 2^32 floats are 256 apart, so 2^32 - 128 = 4294967168 is a tie that rounds up and
    // makes the float draw 1. Doubles still tell these states apart. The range starts 14 states
    // below the tie.
    for (long t = 4294967294L - 140; t <= 4294967294L; ++t) {
        long pd = dpr64_predecessor(t), pf = pd;
        const double d = dpr64_randd(&pd);
        const float f = dpr64_randf(&pf);
        ASSERT_EQ(pd, t);
        ASSERT_EQ(pf, t);
        if (t == 4294967294L) {
            EXPECT_EQ(d, 1.0);
        } else {
            EXPECT_LT(d, 1.0) << "state " << t;
        }
        if (t >= 4294967168L) {
            EXPECT_EQ(f, 1.0f) << "state " << t;
        } else {
            EXPECT_LT(f, 1.0f) << "state " << t;
        }
    }
    long z = dpr64_predecessor(0);
    EXPECT_EQ(dpr64_randd(&z), 0.0);
    z = dpr64_predecessor(0);
    EXPECT_EQ(dpr64_randf(&z), 0.0f);
}

TEST(dpr64, matches_std_linear_congruential_engine) {
    std::linear_congruential_engine<std::uint64_t, 1201633, 1, 4294967295> engine;
    for (long seed : {0L, 1L, 2147483648L, 987654321L, 4294967294L}) {
        engine.seed(static_cast<std::uint64_t>(seed));
        long s = seed;
        for (int i = 0; i < 1000000; ++i) {
            dpr64_nextseed(&s);
            const std::uint64_t e = engine();
            if (static_cast<std::uint64_t>(s) != e) {
                FAIL() << "seed " << seed << ", step " << i + 1 << ": " << s << " != " << e;
            }
        }
    }
}

// ---- hashes ------------------------------------------------------------------

TEST(fhash, known_host_values) {
    struct hash_case {
        const char* what;
        float got, expected;
    };
    // These bits hold where multiply and add round separately: fhash3d_su(0, 0, 0) is 0.0656 here,
    // while the kernel test expects 0.9528 on a GPU.
    const hash_case cases[] = {
        {"1d(0)", fhash1d_su(0.0f), 0.6432f},
        {"1d(1)", fhash1d_su(1.0f), 0.8328f},
        {"1d(-1)", fhash1d_su(-1.0f), 0.8328f},
        {"1d(0.5)", fhash1d_su(0.5f), 0.8072f},
        {"1d(1000000)", fhash1d_su(1000000.0f), 0.6432f},
        {"3d(0,0,0)", fhash3d_su(0, 0, 0), 0.0656f},
        {"3d(1,2,3)", fhash3d_su(1, 2, 3), 0.5534f},
        {"4d(0,0,0,0)", fhash4d_su(0, 0, 0, 0), 0.959f},
        {"4d(1,2,3,4)", fhash4d_su(1, 2, 3, 4), 0.8212f},
    };
    for (const auto& c : cases) EXPECT_EQ(fbits(c.got), fbits(c.expected)) << c.what;
}

TEST(fhash, non_finite_input_gives_nan) {
    const float in = std::numeric_limits<float>::infinity();
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    for (float x : {in, -in, nanf}) {
        // The other arguments are 0, so the NaN has to come from the one non-finite coordinate.
        EXPECT_TRUE(std::isnan(fhash1d_su(x))) << x;
        EXPECT_TRUE(std::isnan(fhash3d_su(0, 0, x))) << x;
        EXPECT_TRUE(std::isnan(fhash3d_su(x, 0, 0))) << x;
        EXPECT_TRUE(std::isnan(fhash4d_su(0, 0, 0, x))) << x;
    }
}

TEST(fhash, even_and_in_the_unit_interval) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> coord(-1e5f, 1e5f);
    for (int i = 0; i < 20000; ++i) {
        const float x = coord(rng), y = coord(rng), z = coord(rng), w = coord(rng);
        const float h = fhash1d_su(x);
        // Evenness is asserted for the one-argument hash alone; the other two are held only to the
        // range.
        ASSERT_EQ(fbits(h), fbits(fhash1d_su(-x))) << x;
        ASSERT_GE(h, 0.0f);
        ASSERT_LT(h, 1.0f);
        const float h3 = fhash3d_su(x, y, z), h4 = fhash4d_su(x, y, z, w);
        ASSERT_TRUE(h3 >= 0.0f && h3 < 1.0f) << x << ", " << y << ", " << z;
        ASSERT_TRUE(h4 >= 0.0f && h4 < 1.0f) << x << ", " << y << ", " << z << ", " << w;
    }
}

// ---- the hashes inside a kernel -----------------------------------------------

struct hash_results {
    float h1, h1_negated, h3_first, h3_last, h4;
};

// Each thread handles the input at its global index. The grid is rounded up to whole blocks, so
// threads at or past n must leave before touching either array.
KORCU_KERNEL void hash_kf(const float* in, hash_results* out, int n) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= n) return;
    const float x = in[i];
    out[i] = {fhash1d_su(x), fhash1d_su(-x), fhash3d_su(x, 0.0f, 0.0f), fhash3d_su(0.0f, 0.0f, x),
              fhash4d_su(0.0f, 0.0f, 0.0f, x)};
}

using fhash_device = runtime_test;

// A device fuses the hashes' multiply-adds, so its values are its own; what
// holds on both sides is checked on both, and the one device value the rules
// give.
TEST_F(fhash_device, kernel_hashes_are_even_in_range_and_nan_for_non_finite_input) {
    const float in_f = std::numeric_limits<float>::infinity();
    // The order matters: results 0 to 2 are compared with fixed values, 3 up to special must be
    // NaN, and the random inputs follow.
    std::vector<float> in = {0.0f, 1.0f, -1.0f, in_f, -in_f, std::numeric_limits<float>::quiet_NaN()};
    const int special = static_cast<int>(in.size());
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> coord(-1e5f, 1e5f);
    for (int k = 0; k < 500; ++k) in.push_back(coord(rng));
    const int n = static_cast<int>(in.size());

    device_buffer<float> d_in(in);
    device_buffer<hash_results> d_out(static_cast<std::size_t>(n));
    ASSERT_TRUE(d_in.ok() && d_out.ok());
    // 506 inputs take (506 + 127) / 128 = 4 blocks, 512 threads, of which the last 6 have no
    // input.
    vedariv::launch_kernel(hash_kf, (n + 127) / 128, 128, static_cast<const float*>(d_in.get()), d_out.get(), n);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<hash_results> got = d_out.read();

    // 0 and +-1 hash alike on both sides; fhash3d_su(0, 0, 0) does not.
    EXPECT_EQ(fbits(got[0].h1), fbits(0.6432f));
    EXPECT_EQ(fbits(got[1].h1), fbits(0.8328f));
    EXPECT_EQ(fbits(got[2].h1), fbits(0.8328f));
    EXPECT_EQ(fbits(got[0].h3_first), fbits(device_is_a_gpu ? 0.9528f : 0.0656f));
    for (int i = 3; i < special; ++i) {
        SCOPED_TRACE(in[std::size_t(i)]);
        EXPECT_TRUE(std::isnan(got[std::size_t(i)].h1));
        EXPECT_TRUE(std::isnan(got[std::size_t(i)].h3_first));
        EXPECT_TRUE(std::isnan(got[std::size_t(i)].h3_last));
        EXPECT_TRUE(std::isnan(got[std::size_t(i)].h4));
    }
    for (int i = special; i < n; ++i) {
        const hash_results& h = got[std::size_t(i)];
        SCOPED_TRACE(in[std::size_t(i)]);
        EXPECT_EQ(fbits(h.h1), fbits(h.h1_negated));
        for (float v : {h.h1, h.h3_first, h.h3_last, h.h4}) EXPECT_TRUE(v >= 0.0f && v < 1.0f) << v;
    }
}

// ---- the same draws through a kernel ----------------------------------------

constexpr int kernel_draws = 40;

// One thread's record. A state array holds the state right after the draw of the same index; s64
// is taken between the double and the float draw, so a float draw's step shows in the next double
// draw.
struct draws {
    int s32[kernel_draws];
    float u32[kernel_draws];
    int n32_state[kernel_draws];
    float n32[kernel_draws];
    long s64[kernel_draws];
    double d64[kernel_draws];
    float f64[kernel_draws];
    float null_u32;
    double null_d64;
};

// Each thread draws from its own pair of seeds, as the random fills do.
KORCU_KERNEL void draw_kf(const int* seeds32, const long* seeds64, draws* out, int n) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= n) return;
    draws& d = out[i];
    // The normals go on from the state the uniforms leave, so the host must replay both groups in
    // this order.
    int s = seeds32[i];
    for (int k = 0; k < kernel_draws; ++k) {
        d.u32[k] = vedariv::dpr32_randf(&s);
        d.s32[k] = s;
    }
    for (int k = 0; k < kernel_draws; ++k) {
        d.n32[k] = vedariv::dpr32_randnf(&s);
        d.n32_state[k] = s;
    }
    long t = seeds64[i];
    for (int k = 0; k < kernel_draws; ++k) {
        d.d64[k] = vedariv::dpr64_randd(&t);
        d.s64[k] = t;
        d.f64[k] = vedariv::dpr64_randf(&t);
    }
    d.null_u32 = vedariv::dpr32_randf(nullptr);
    d.null_d64 = vedariv::dpr64_randd(nullptr);
}

// A GPU's logf (within 1 ulp) and cosf (within 2) differ from the host's;
// carried through sqrtf and the product that is at most about 6 ulps. The
// host backend runs the host's own functions.
constexpr unsigned long long normal_ulps = device_is_a_gpu ? 8 : 4;

TEST_F(runtime_test, kernel_draws_equal_host_draws) {
    const int blocks = 3, threads = 64, n = blocks * threads;
    std::vector<int> seeds32(n);
    std::vector<long> seeds64(n);
    int seed = 1;
    long seed64 = 0;
    for (int i = 0; i < n; ++i) {
        dpr32_nextseed(&seed);
        dpr64_nextseed(&seed64);
        seeds32[i] = seed;
        seeds64[i] = seed64;
    }
    seeds32[0] = -7;  // out-of-range seeds take the same path on both sides
    seeds64[1] = -10000000000000L;

    int* d_seeds32 = nullptr;
    long* d_seeds64 = nullptr;
    draws* d_out = nullptr;
    ASSERT_EQ(cudaMalloc(&d_seeds32, n * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&d_seeds64, n * sizeof(long)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&d_out, n * sizeof(draws)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(d_seeds32, seeds32.data(), n * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(d_seeds64, seeds64.data(), n * sizeof(long), cudaMemcpyHostToDevice), cudaSuccess);
    vedariv::launch_kernel(draw_kf, blocks, threads, d_seeds32, d_seeds64, d_out, n);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    std::vector<draws> got(n);
    ASSERT_EQ(cudaMemcpy(got.data(), d_out, n * sizeof(draws), cudaMemcpyDeviceToHost), cudaSuccess);
    // Released before the comparisons, whose ASSERT macros leave the test at the first mismatch.
    cudaFree(d_out);
    cudaFree(d_seeds64);
    cudaFree(d_seeds32);

    for (int i = 0; i < n; ++i) {
        const draws& d = got[i];
        int s = seeds32[i];
        for (int k = 0; k < kernel_draws; ++k) {
            ASSERT_EQ(fbits(d.u32[k]), fbits(dpr32_randf(&s))) << "thread " << i << ", draw " << k;
            ASSERT_EQ(d.s32[k], s) << "thread " << i << ", draw " << k;
        }
        for (int k = 0; k < kernel_draws; ++k) {
            // The deviate may be a few ulps off, but the state checked next must be equal:
            // deviates do not feed back into the state, so rounding cannot pile up.
            ASSERT_TRUE(within_ulps(d.n32[k], dpr32_randnf(&s), normal_ulps)) << "thread " << i << ", draw " << k;
            ASSERT_EQ(d.n32_state[k], s) << "thread " << i << ", draw " << k;
        }
        long t = seeds64[i];
        for (int k = 0; k < kernel_draws; ++k) {
            ASSERT_EQ(d.d64[k], dpr64_randd(&t)) << "thread " << i << ", draw " << k;
            ASSERT_EQ(d.s64[k], t) << "thread " << i << ", draw " << k;
            ASSERT_EQ(fbits(d.f64[k]), fbits(dpr64_randf(&t))) << "thread " << i << ", draw " << k;
        }
        ASSERT_EQ(d.null_u32, dpr32_randf(nullptr));
        ASSERT_EQ(d.null_d64, dpr64_randd(nullptr));
    }
}

// ---- self-tests --------------------------------------------------------------

const char* const dprg32_report =
    "dpr32 seed = 1\n"
    "dpr32_randf: state = 25138, u = 4.6823174e-05\n"
    "dpr32_randf: state = 95022995, u = 0.17699412\n"
    "dpr32_randf: state = 54337828, u = 0.10121209\n"
    "dpr32_randf: state = 90382309, u = 0.16835018\n"
    "dpr32_randf: state = 439272662, u = 0.81820911\n"
    "dpr32_randnf: state = 95022995, g = 1.97716\n"
    "dpr32_randnf: state = 90382309, g = 1.05051\n"
    "dpr32_randnf: state = 172857591, g = -0.276797\n"
    "dpr32_randnf: state = 313942729, g = -1.13624\n"
    "dpr32_randnf: state = 255165787, g = -1.74496\n";

// Both halves start again from 0, as the repeated states show. Doubles have 17 significant digits
// and floats 8. The float nearest to state 2017707070 is 2017707008, hence 0.46978402 below
// 0.46978403603182362.
const char* const dprg64_report =
    "dpr64 seed = 0\n"
    "dpr64_randd: state = 1, u = 2.3283064376228985e-10\n"
    "dpr64_randd: state = 1201634, u = 0.0002797772177866554\n"
    "dpr64_randd: state = 814057203, u = 0.18953746263381907\n"
    "dpr64_randd: state = 2017707070, u = 0.46978403603182362\n"
    "dpr64_randd: state = 1879451, u = 0.00043759378624967941\n"
    "dpr64_randf: state = 1, u = 2.3283064e-10\n"
    "dpr64_randf: state = 1201634, u = 0.00027977722\n"
    "dpr64_randf: state = 814057203, u = 0.18953747\n"
    "dpr64_randf: state = 2017707070, u = 0.46978402\n"
    "dpr64_randf: state = 1879451, u = 0.00043759379\n";

TEST(korcu_random_selftest, reports_the_first_draws_of_each_generator) {
    EXPECT_EQ(captured_stdout(vedariv::test_dprg32), dprg32_report);
    EXPECT_EQ(captured_stdout(vedariv::test_dprg64), dprg64_report);
}

TEST(korcu_random_selftest, are_run_by_the_selftest_runner) {
    std::FILE* p = popen(RUVOVERA3_SELFTEST_EXE " test_dprg32 test_dprg64", "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    // The pipe has been read to its end before it is closed. A result of 0 means a normal exit
    // with status 0.
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out, std::string(dprg32_report) + dprg64_report);
}

}  // namespace
