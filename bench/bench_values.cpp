// The value types on the host, one thread: cucomp128 and cucomp64 against
// std::complex, cumat3f and cumat4f against Eigen's fixed-size matrices.
// Each iteration runs the operation over a batch of operands, so that the
// loop, not the timer, is measured.
#include "bench_common.hpp"

#include "ruvovera3.hpp"

#include <Eigen/Dense>
#include <benchmark/benchmark.h>

#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace bench {
namespace {

// Times element-wise operations of the library's complex and matrix types and of their
// std::complex and Eigen peers. Operands are generated from fixed seeds before the timed loop, the
// same numbers for both sides of a comparison, and results go to a separate array c. The operation
// is a template argument, so the inner loop carries no run-time choice. A reported time is for a
// whole batch, while items() supplies the rate per single operation.
constexpr int batch = 1024;

// The generator is seeded afresh on each call, so equal arguments give equal values; this is what
// lets two types be measured on the same numbers.
template <typename Real>
std::vector<Real> uniform_values(int count, Real lo, Real hi, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<Real> d(lo, hi);
    std::vector<Real> v(count);
    for (auto& x : v) x = d(rng);
    return v;
}

// Call after the timed loop, when the iteration count is final. Ten iterations count as 10 * 1024
// = 10240 items.
void items(benchmark::State& st) { st.SetItemsProcessed(std::int64_t(st.iterations()) * batch); }

// ---- Complex numbers -------------------------------------------------------

// Operands with parts in [-2, 2]: no overflow, no special values, exp stays
// finite.
template <typename C, typename Real>
std::vector<C> complex_operands(unsigned seed) {
    // Two reals per operand, taken in order as real and imaginary part: operand 3 is made of v[6]
    // and v[7].
    const auto v = uniform_values<Real>(2 * batch, Real(-2), Real(2), seed);
    std::vector<C> z(batch);
    for (int i = 0; i < batch; ++i) z[i] = C(v[2 * i], v[2 * i + 1]);
    return z;
}

enum class op { product, quotient, exp };

// Real must be the component type of C, as it decides the precision in which the operands are
// drawn.
template <typename C, typename Real, op Op>
void complex_bench(benchmark::State& st) {
    auto a = complex_operands<C, Real>(1);
    auto b = complex_operands<C, Real>(2);
    std::vector<C> c(batch);
    for (auto _ : st) {
        for (int i = 0; i < batch; ++i) {
            if constexpr (Op == op::product) {
                c[i] = a[i] * b[i];
            } else if constexpr (Op == op::quotient) {
                c[i] = a[i] / b[i];
            } else {
                using std::exp;
                using vedariv::cmp::exp;
                // The unqualified call with both names in scope lets overload resolution pick the
                // function that fits C, so one body serves std::complex and the library's types.
                c[i] = exp(a[i]);
            }
        }
        // Exposes the result array to the optimizer as used; together with the clobber below it
        // keeps the stores, which nothing else reads, from being removed.
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    items(st);
}

// ---- Matrices --------------------------------------------------------------

// Entries in [-1, 1] plus a diagonal of 4: well-conditioned, invertible.
template <int N>
std::vector<float> matrix_entries(unsigned seed) {
    auto v = uniform_values<float>(N * N * batch, -1.0f, 1.0f, seed);
    for (int k = 0; k < batch; ++k) {
        // A step of N + 1 lands on the diagonal in row or column order alike: offsets 0, 4 and 8
        // for N = 3, and 0, 5, 10 and 15 for N = 4. Diagonal entries end up between 3 and 5.
        for (int i = 0; i < N; ++i) v[k * N * N + i * (N + 1)] += 4.0f;
    }
    return v;
}

// Column by column, as both the library and Eigen store them.
template <typename M, int N>
std::vector<M> ours_matrices(unsigned seed) {
    const auto v = matrix_entries<N>(seed);
    std::vector<M> m(batch);
    for (int k = 0; k < batch; ++k) {
        // The single index runs through the matrix's elements in storage order, so for N = 3
        // element 5 is column 1, row 2.
        for (int e = 0; e < N * N; ++e) m[k][e] = v[k * N * N + e];
    }
    return m;
}
template <typename M, int N>
std::vector<M, Eigen::aligned_allocator<M>> eigen_matrices(unsigned seed) {
    // Starts from the same entries as ours_matrices for a given seed. The aligned allocator is
    // there for Eigen's vectorizable fixed-size types such as Matrix4f, which need stricter
    // alignment than float.
    const auto v = matrix_entries<N>(seed);
    std::vector<M, Eigen::aligned_allocator<M>> m(batch);
    // Views N * N floats of the flat array as a matrix and copies them, so m does not depend on v
    // after the return.
    for (int k = 0; k < batch; ++k) m[k] = Eigen::Map<const M>(v.data() + k * N * N);
    return m;
}

// N must be the dimension of M, since the operands are filled with N * N entries each.
template <typename M, int N, bool Inverse>
void ours_matrix_bench(benchmark::State& st) {
    auto a = ours_matrices<M, N>(1);
    auto b = ours_matrices<M, N>(2);
    std::vector<M> c(batch);
    for (auto _ : st) {
        for (int i = 0; i < batch; ++i) {
            if constexpr (Inverse) {
                c[i] = a[i].inverse();
            } else {
                c[i] = a[i] * b[i];
            }
        }
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    items(st);
}

template <typename M, int N, bool Inverse>
void eigen_matrix_bench(benchmark::State& st) {
    auto a = eigen_matrices<M, N>(1);
    auto b = eigen_matrices<M, N>(2);
    std::vector<M, Eigen::aligned_allocator<M>> c(batch);
    for (auto _ : st) {
        for (int i = 0; i < batch; ++i) {
            if constexpr (Inverse) {
                c[i] = a[i].inverse();
            } else {
                // noalias() lets Eigen write the product straight into c[i] without a temporary.
                // This is valid only because c shares no storage with a or b.
                c[i].noalias() = a[i] * b[i];
            }
        }
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    items(st);
}

// Keeps the default CPU time, which fits since the loops run on the calling thread. A result of
// 2048 ns means 2 ns per operation, as each iteration covers 1024.
void add(const char* name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kNanosecond);
}

}  // namespace

// Both entries of a pair must keep the same precision, dimension and operation, or their times no
// longer compare. For matrices the last argument selects the inverse when true and the product
// when false.
void register_value_benchmarks() {
    using vedariv::cmp::cucomp128;
    using vedariv::cmp::cucomp64;
    add("cucomp128_product/ours", complex_bench<cucomp128, double, op::product>);
    add("cucomp128_product/std", complex_bench<std::complex<double>, double, op::product>);
    add("cucomp128_quotient/ours", complex_bench<cucomp128, double, op::quotient>);
    add("cucomp128_quotient/std", complex_bench<std::complex<double>, double, op::quotient>);
    add("cucomp128_exp/ours", complex_bench<cucomp128, double, op::exp>);
    add("cucomp128_exp/std", complex_bench<std::complex<double>, double, op::exp>);
    add("cucomp64_product/ours", complex_bench<cucomp64, float, op::product>);
    add("cucomp64_product/std", complex_bench<std::complex<float>, float, op::product>);
    add("cucomp64_quotient/ours", complex_bench<cucomp64, float, op::quotient>);
    add("cucomp64_quotient/std", complex_bench<std::complex<float>, float, op::quotient>);
    add("cucomp64_exp/ours", complex_bench<cucomp64, float, op::exp>);
    add("cucomp64_exp/std", complex_bench<std::complex<float>, float, op::exp>);

    using vedariv::cumat3f;
    using vedariv::cumat4f;
    add("cumat3f_product/ours", ours_matrix_bench<cumat3f, 3, false>);
    add("cumat3f_product/eigen", eigen_matrix_bench<Eigen::Matrix3f, 3, false>);
    add("cumat3f_inverse/ours", ours_matrix_bench<cumat3f, 3, true>);
    add("cumat3f_inverse/eigen", eigen_matrix_bench<Eigen::Matrix3f, 3, true>);
    add("cumat4f_product/ours", ours_matrix_bench<cumat4f, 4, false>);
    add("cumat4f_product/eigen", eigen_matrix_bench<Eigen::Matrix4f, 4, false>);
    add("cumat4f_inverse/ours", ours_matrix_bench<cumat4f, 4, true>);
    add("cumat4f_inverse/eigen", eigen_matrix_bench<Eigen::Matrix4f, 4, true>);
}

}  // namespace bench
