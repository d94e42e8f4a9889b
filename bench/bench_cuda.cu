// The buffer operations of the cuda backend against Thrust on the device:
// dbuff_sum against thrust::reduce, dbuff_minmax against
// thrust::minmax_element, dbuff_setall against thrust::fill, on the same
// device buffers. Each iteration is timed with CUDA events around the whole
// call (the drivers' allocations, launch, synchronisation and copies back are
// part of what a caller pays), and reported as manual time.
//
//   cmake -S . -B build/bench-cuda -DRUVOVERA3_BACKEND=cuda -DRUVOVERA3_BUILD_BENCH=ON \
//         -DRUVOVERA3_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release -DCMAKE_CUDA_ARCHITECTURES=native
//   cmake --build build/bench-cuda --target ruvovera3_bench_cuda
//   build/bench-cuda/bench/ruvovera3_bench_cuda --benchmark_out=cuda.json
//
// It needs a GPU: without one it says why and exits with status 1.
#include "ruvovera3.hpp"

#include <benchmark/benchmark.h>
#include <thrust/execution_policy.h>
#include <thrust/extrema.h>
#include <thrust/fill.h>
#include <thrust/reduce.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// 1,000 to 100,000,000 elements, the 25,000,000 of the host tables among them.
const std::vector<long> sizes = {1000, 10000, 100000, 1000000, 10000000, 25000000, 100000000};

void check(cudaError_t err, const char* what) {
    if (err == cudaSuccess) return;
    std::fprintf(stderr, "bench_cuda: %s: %s\n", what, cudaGetErrorString(err));
    std::exit(1);
}

struct buffers {
    float* in = nullptr;
    float* out = nullptr;
};

// Made once at the largest size: `in` holds uniform deviates for the
// reductions, `out` takes every fill.
const buffers& device_buffers() {
    static const buffers b = [] {
        const long n = *std::max_element(sizes.begin(), sizes.end());
        buffers r;
        check(cudaMalloc(&r.in, std::size_t(n) * sizeof(float)), "cudaMalloc");
        check(cudaMalloc(&r.out, std::size_t(n) * sizeof(float)), "cudaMalloc");
        int seed = 15;
        vedariv::dbuff_rand_dpr32(r.in, int(n), &seed, vedariv::korcu_defnblocks, vedariv::korcu_defnthreads);
        check(cudaDeviceSynchronize(), "filling the input");
        return r;
    }();
    return b;
}

// Times op(n) with events on the default stream; the op returns after the
// device has finished (every driver and Thrust call here does).
template <typename Op>
void timed(benchmark::State& st, Op&& op) {
    const long n = st.range(0);
    device_buffers();
    cudaEvent_t start, stop;
    check(cudaEventCreate(&start), "cudaEventCreate");
    check(cudaEventCreate(&stop), "cudaEventCreate");
    for (auto _ : st) {
        cudaEventRecord(start);
        op(n);
        cudaEventRecord(stop);
        cudaEventSynchronize(stop);
        float ms = 0.0f;
        cudaEventElapsedTime(&ms, start, stop);
        st.SetIterationTime(double(ms) / 1000.0);
    }
    cudaEventDestroy(start);
    cudaEventDestroy(stop);
    check(cudaGetLastError(), "a timed call");
    st.SetItemsProcessed(std::int64_t(st.iterations()) * n);
    st.SetBytesProcessed(std::int64_t(st.iterations()) * n * std::int64_t(sizeof(float)));
}

void sum_ruvovera3(benchmark::State& st) {
    timed(st, [](long n) { benchmark::DoNotOptimize(vedariv::dbuff_sum(device_buffers().in, int(n))); });
}
void sum_thrust(benchmark::State& st) {
    timed(st, [](long n) {
        const float* x = device_buffers().in;
        benchmark::DoNotOptimize(thrust::reduce(thrust::device, x, x + n, 0.0f));
    });
}
void minmax_ruvovera3(benchmark::State& st) {
    timed(st, [](long n) {
        float lo = 0.0f, hi = 0.0f;
        vedariv::dbuff_minmax(device_buffers().in, int(n), &lo, &hi);
        benchmark::DoNotOptimize(lo + hi);
    });
}
void minmax_thrust(benchmark::State& st) {
    timed(st, [](long n) {
        const float* x = device_buffers().in;
        const auto r = thrust::minmax_element(thrust::device, x, x + n);
        float lo = 0.0f, hi = 0.0f;  // read back, as dbuff_minmax does
        cudaMemcpy(&lo, r.first, sizeof lo, cudaMemcpyDeviceToHost);
        cudaMemcpy(&hi, r.second, sizeof hi, cudaMemcpyDeviceToHost);
        benchmark::DoNotOptimize(lo + hi);
    });
}
void fill_ruvovera3(benchmark::State& st) {
    timed(st, [](long n) {
        vedariv::dbuff_setall(device_buffers().out, int(n), 0.5f, vedariv::korcu_defnblocks,
                              vedariv::korcu_defnthreads);
    });
}
void fill_thrust(benchmark::State& st) {
    timed(st, [](long n) {
        float* x = device_buffers().out;
        thrust::fill(thrust::device, x, x + n, 0.5f);
        cudaDeviceSynchronize();  // dbuff_setall waits for its kernel too
    });
}

}  // namespace

int main(int argc, char** argv) {
    int devices = 0;
    const cudaError_t err = cudaGetDeviceCount(&devices);
    if (err != cudaSuccess || devices == 0) {
        std::fprintf(stderr, "bench_cuda: no device to measure on: %s\n",
                     err != cudaSuccess ? cudaGetErrorString(err) : "no CUDA device");
        return 1;
    }
    cudaDeviceProp prop{};
    cudaGetDeviceProperties(&prop, 0);
    benchmark::AddCustomContext("device", prop.name);
    benchmark::AddCustomContext("compute_capability", std::to_string(prop.major) + "." + std::to_string(prop.minor));
    benchmark::AddCustomContext("multiprocessors", std::to_string(prop.multiProcessorCount));

    struct entry {
        const char* name;
        void (*fn)(benchmark::State&);
    } const entries[] = {
        {"sum/ruvovera3", sum_ruvovera3},       {"sum/thrust", sum_thrust},
        {"minmax/ruvovera3", minmax_ruvovera3}, {"minmax/thrust", minmax_thrust},
        {"fill/ruvovera3", fill_ruvovera3},     {"fill/thrust", fill_thrust},
    };
    for (const entry& e : entries) {
        auto* b = benchmark::RegisterBenchmark(e.name, e.fn)->UseManualTime()->Unit(benchmark::kMicrosecond);
        for (long n : sizes) b->Arg(n);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
