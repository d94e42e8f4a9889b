// Buffer operations of the host backend against their peers: Thrust's OpenMP
// system, hand-written OpenMP loops, the streaming bandwidth of the same
// bytes, and cuRAND's host generator for the random fills.
#include "bench_common.hpp"
#include "peers.hpp"

#include "ruvovera3.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace bench {
namespace {

// Two device buffers of the sweep's largest size, made once per element
// type: `in` holds uniform deviates that the reductions read, `out` takes
// every fill. On the host backend device memory is host memory, so the peers
// work on the very same pages.
template <typename T>
struct buffers {
    T* in = nullptr;
    T* out = nullptr;
};

template <typename T>
const buffers<T>& device_buffers();

template <>
const buffers<float>& device_buffers<float>() {
    static const buffers<float> b = [] {
        const long n = *std::max_element(sweep_sizes.begin(), sweep_sizes.end());
        buffers<float> r;
        if (cudaMalloc(&r.in, std::size_t(n) * sizeof(float)) != cudaSuccess ||
            cudaMalloc(&r.out, std::size_t(n) * sizeof(float)) != cudaSuccess) {
            std::fprintf(stderr, "cannot allocate the benchmark buffers\n");
            std::exit(1);
        }
        int seed = 15;
        vedariv::dbuff_rand_dpr32(r.in, int(n), &seed, vedariv::korcu_defnblocks, vedariv::korcu_defnthreads);
        vedariv::dbuff_setall(r.out, int(n), 0.0f, vedariv::korcu_defnblocks, vedariv::korcu_defnthreads);
        return r;
    }();
    return b;
}

// The same deviates in double, made only when a double benchmark runs.
template <>
const buffers<double>& device_buffers<double>() {
    static const buffers<double> b = [] {
        const long n = *std::max_element(sweep_sizes.begin(), sweep_sizes.end());
        buffers<double> r;
        if (cudaMalloc(&r.in, std::size_t(n) * sizeof(double)) != cudaSuccess ||
            cudaMalloc(&r.out, std::size_t(n) * sizeof(double)) != cudaSuccess) {
            std::fprintf(stderr, "cannot allocate the benchmark buffers\n");
            std::exit(1);
        }
        const float* in = device_buffers<float>().in;
        for (long i = 0; i < n; ++i) r.in[i] = in[i];
        vedariv::dbuff_setall(r.out, int(n), 0.0, vedariv::korcu_defnblocks, vedariv::korcu_defnthreads);
        return r;
    }();
    return b;
}

template <typename T>
void count(benchmark::State& st, long n) {
    st.SetItemsProcessed(std::int64_t(st.iterations()) * n);
    st.SetBytesProcessed(std::int64_t(st.iterations()) * n * std::int64_t(sizeof(T)));
}

// ---- Reductions and fill ---------------------------------------------------

// Times read(x, n) over the input buffer; its result is kept alive.
template <typename T = float, typename Read>
void time_read(benchmark::State& st, Read&& read) {
    const long n = st.range(0);
    T* x = device_buffers<T>().in;
    for (auto _ : st) benchmark::DoNotOptimize(read(x, n));
    count<T>(st, n);
}

// Times fill(x, n) into the output buffer.
template <typename T = float, typename Fill>
void time_fill(benchmark::State& st, Fill&& fill) {
    const long n = st.range(0);
    T* x = device_buffers<T>().out;
    for (auto _ : st) {
        fill(x, n);
        benchmark::ClobberMemory();
    }
    count<T>(st, n);
}

constexpr int blocks = vedariv::korcu_defnblocks;
constexpr int threads = vedariv::korcu_defnthreads;

// Both extremes, as one value the benchmark can keep alive.
template <typename T>
struct extremes {
    T lo, hi;
};

template <typename T>
void sum_ours(benchmark::State& st) {
    time_read<T>(st, [](T* x, long n) { return vedariv::dbuff_sum(x, int(n)); });
}
void sum_thrust(benchmark::State& st) { time_read(st, peers::thrust_sum); }
template <typename T>
void sum_openmp(benchmark::State& st) {
    time_read<T>(st, [](const T* x, long n) { return peers::openmp_sum(x, n); });
}

template <typename T>
void minmax_ours(benchmark::State& st) {
    time_read<T>(st, [](T* x, long n) {
        extremes<T> e;
        vedariv::dbuff_minmax(x, int(n), &e.lo, &e.hi);
        return e;
    });
}
void minmax_thrust(benchmark::State& st) {
    time_read(st, [](const float* x, long n) {
        extremes<float> e;
        peers::thrust_minmax(x, n, &e.lo, &e.hi);
        return e;
    });
}
template <typename T>
void minmax_openmp(benchmark::State& st) {
    time_read<T>(st, [](const T* x, long n) {
        extremes<T> e;
        peers::openmp_minmax(x, n, &e.lo, &e.hi);
        return e;
    });
}

// The fill with the library's default launch shape, as a caller would use it.
template <typename T>
void setall_ours(benchmark::State& st) {
    time_fill<T>(st, [](T* x, long n) { vedariv::dbuff_setall(x, int(n), T(1.5), blocks, threads); });
}
void setall_thrust(benchmark::State& st) {
    time_fill(st, [](float* x, long n) { peers::thrust_fill(x, n, 1.5f); });
}
template <typename T>
void setall_openmp(benchmark::State& st) {
    time_fill<T>(st, [](T* x, long n) { peers::openmp_fill(x, n, T(1.5)); });
}

void stream_read(benchmark::State& st) { time_read(st, peers::stream_read); }
void stream_write(benchmark::State& st) {
    time_fill(st, [](float* x, long n) { peers::stream_write(x, n, 1.5f); });
}
void stream_write_nt(benchmark::State& st) {
    time_fill(st, [](float* x, long n) { peers::stream_write_nt(x, n, 1.5f); });
}
void stream_read_rotated(benchmark::State& st) { time_read(st, peers::stream_read_rotated); }
void stream_write_rotated(benchmark::State& st) {
    time_fill(st, [](float* x, long n) { peers::stream_write_rotated(x, n, 1.5f); });
}

// ---- Random fills ----------------------------------------------------------
//
// The library's fills with the default launch shape, the seed carried on from
// call to call as a caller's would be; cuRAND's host generator makes the same
// count of deviates into the same memory.

void uniform_dpr32(benchmark::State& st) {
    int seed = 15;
    time_fill(st, [&](float* x, long n) { vedariv::dbuff_rand_dpr32(x, int(n), &seed, blocks, threads); });
}
void uniform_dpr64(benchmark::State& st) {
    long seed = 15;
    time_fill(st, [&](float* x, long n) { vedariv::dbuff_rand_dpr64(x, int(n), &seed, blocks, threads); });
}
void uniform_curand(benchmark::State& st) { time_fill(st, peers::curand_uniform); }
void normal_dpr32n(benchmark::State& st) {
    int seed = 15;
    time_fill(st, [&](float* x, long n) { vedariv::dbuff_rand_dpr32n(x, int(n), &seed, blocks, threads); });
}
void normal_curand(benchmark::State& st) { time_fill(st, peers::curand_normal); }

void sweep(const char* name, void (*fn)(benchmark::State&), long from = 0) {
    auto* b = benchmark::RegisterBenchmark(name, fn);
    for (long n : sweep_sizes) {
        if (n >= from) b->Arg(n);
    }
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

}  // namespace

void register_buffer_benchmarks() {
    sweep("sum/ours", sum_ours<float>);
    sweep("sum/thrust", sum_thrust);
    sweep("sum/openmp", sum_openmp<float>);
    sweep("minmax/ours", minmax_ours<float>);
    sweep("minmax/thrust", minmax_thrust);
    sweep("minmax/openmp", minmax_openmp<float>);
    sweep("setall/ours", setall_ours<float>);
    sweep("setall/thrust", setall_thrust);
    sweep("setall/openmp", setall_openmp<float>);
    // The double forms against the double loop, from 10^6 elements on.
    sweep("sum_double/ours", sum_ours<double>, 1000000);
    sweep("sum_double/openmp", sum_openmp<double>, 1000000);
    sweep("minmax_double/ours", minmax_ours<double>, 1000000);
    sweep("minmax_double/openmp", minmax_openmp<double>, 1000000);
    sweep("setall_double/ours", setall_ours<double>, 1000000);
    sweep("setall_double/openmp", setall_openmp<double>, 1000000);
    sweep("stream/read", stream_read);
    sweep("stream/write", stream_write);
    // At large n only, where the two probes tell cache from memory.
    sweep("stream/read_rotated", stream_read_rotated, 1000000);
    sweep("stream/write_rotated", stream_write_rotated, 1000000);
    sweep("stream/write_nt", stream_write_nt, 1000000);
    sweep("uniform/dpr32", uniform_dpr32);
    sweep("uniform/dpr64", uniform_dpr64);
    sweep("uniform/curand", uniform_curand);
    sweep("normal/dpr32n", normal_dpr32n);
    sweep("normal/curand", normal_curand);
    // Per-call overhead: small calls, where the launch, the partial arrays
    // and the copies dominate.
    for (long n : {100L, 1000L}) {
        benchmark::RegisterBenchmark("overhead/sum", sum_ours<float>)->Arg(n)->UseRealTime()->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("overhead/minmax", minmax_ours<float>)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

}  // namespace bench
