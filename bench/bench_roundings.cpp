// CUDA's directed-rounding intrinsics on the host backend, one thread,
// against the round-to-nearest operation they step from: each iteration
// runs a batch of operands (uniform in [1, 2) and [-1, 1), so every result
// is inexact and normal), the loop measured, not the timer.
#include <cuda_runtime.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace bench {
namespace {

// Sets how many operands one iteration covers. The three inputs and the output take 16 KiB
// together for float and 32 KiB for double.
constexpr int batch = 1024;

// A fixed seed gives the same operands on each run, so timings of different builds compare like
// with like. The range is half-open: hi itself is not drawn.
template <typename Real>
std::vector<Real> operands(Real lo, Real hi, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<Real> d(lo, hi);
    std::vector<Real> v(batch);
    for (auto& x : v) x = d(rng);
    return v;
}

// Op is a template parameter, so the compiler can inline the lambda into the loop. Each op
// receives all three operands, whichever of them it uses.
template <typename Real, typename Op>
void rounding_bench(benchmark::State& st, Op op) {
    const auto a = operands<Real>(1, 2, 1), b = operands<Real>(-1, 1, 2), c = operands<Real>(1, 2, 3);
    std::vector<Real> out(batch);
    for (auto _ : st) {
        for (int i = 0; i < batch; ++i) out[i] = op(a[i], b[i], c[i]);
        // The output pointer escapes here, and the clobber then counts as a read of what it points
        // to. Without the pair the compiler could drop the stores, and the arithmetic with them.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Reports the rate per operation instead of per batch: 10 iterations count as 10240 items.
    st.SetItemsProcessed(std::int64_t(st.iterations()) * batch);
}

// The conversion to Real lets results of another type, such as float or long long, go into the
// same output array.
#define KORCU_ROUNDING_BENCH(name, Real, ...)                                                         \
    void rounding_##name(benchmark::State& st) {                                                        \
        rounding_bench<Real>(st, []([[maybe_unused]] Real x, [[maybe_unused]] Real y,                  \
                                    [[maybe_unused]] Real z) { return Real(__VA_ARGS__); });           \
    }                                                                                                   \
    BENCHMARK(rounding_##name)->Name("values/rounding/" #name)->Unit(benchmark::kMicrosecond);

// Square roots take x, which stays positive. The long long conversion scales its product to within
// 2e6 either way, so it has an integer part and fits easily.
KORCU_ROUNDING_BENCH(fadd_rn, float, __fadd_rn(x, y))
KORCU_ROUNDING_BENCH(fadd_ru, float, __fadd_ru(x, y))
KORCU_ROUNDING_BENCH(fmul_rd, float, __fmul_rd(x, y))
KORCU_ROUNDING_BENCH(fdiv_rz, float, __fdiv_rz(x, y))
KORCU_ROUNDING_BENCH(fsqrt_ru, float, __fsqrt_ru(x))
KORCU_ROUNDING_BENCH(fmaf_rd, float, __fmaf_rd(x, y, z))
KORCU_ROUNDING_BENCH(dadd_rn, double, __dadd_rn(x, y))
KORCU_ROUNDING_BENCH(dadd_ru, double, __dadd_ru(x, y))
KORCU_ROUNDING_BENCH(dmul_rd, double, __dmul_rd(x, y))
KORCU_ROUNDING_BENCH(ddiv_rz, double, __ddiv_rz(x, y))
KORCU_ROUNDING_BENCH(dsqrt_ru, double, __dsqrt_ru(x))
KORCU_ROUNDING_BENCH(fma_rn, double, __fma_rn(x, y, z))
KORCU_ROUNDING_BENCH(fma_rd, double, __fma_rd(x, y, z))
KORCU_ROUNDING_BENCH(double2float_rz, double, double(__double2float_rz(x * y)))
KORCU_ROUNDING_BENCH(double2ll_rd, double, double(__double2ll_rd(x * 1e6 * y)))

#undef KORCU_ROUNDING_BENCH

}  // namespace
}  // namespace bench
