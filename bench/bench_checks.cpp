// What the host backend's checks for kernels cost a launch: the pointer check
// of a plain pointer against that of the library's records (a cuarray device
// record, a curarray device copy of 100 sub-arrays), a small dbuff_sum
// with the host access check off and on, and block reductions over shared
// memory with the race check off and on. Which race check runs is the
// build's: ThreadSanitizer's in a -fsanitize=thread build (the bench-tsan
// preset), page protection otherwise.
//
//   checks/block_reduce/{clean,racy}/{0,1}  64 blocks of 256 threads, the
//        kernels/block_reduce tree over static shared memory; racy leaves
//        out the barrier before the tree; 1: the race check on
//   checks/block_sum/{0,1}  the same over dynamic shared memory (the tests'
//        shared_kernels::block_sum_kf)
#include "ruvovera3.hpp"

#include <benchmark/benchmark.h>

#include "kernels.hpp"

#include <cstdio>
#include <cstdlib>

namespace bench {
namespace {

namespace hr = vedariv::host_runtime;

KORCU_KERNEL void touch_kf(float* p) {
    if (p != nullptr && threadIdx.x == 1024) *p = 0;  // never: the launch is what is timed
}
KORCU_KERNEL void touch_record_kf(vedariv::cuarray<float>* a) {
    if (a != nullptr && threadIdx.x == 1024) a->length = 0;
}
KORCU_KERNEL void touch_mirrored_kf(vedariv::curarray<int>* q) {
    if (q != nullptr && threadIdx.x == 1024) q->N = 0;
}

void fail(const char* what) {
    std::fprintf(stderr, "bench_checks: %s failed\n", what);
    std::exit(1);
}

void launch_pointer(benchmark::State& st) {
    float* d = nullptr;
    if (cudaMalloc(&d, 100 * sizeof(float)) != cudaSuccess) fail("cudaMalloc");
    for (auto _ : st) {
        vedariv::launch_kernel(touch_kf, 1, 1, d);
        cudaDeviceSynchronize();
    }
    cudaFree(d);
}

void launch_cuarray_record(benchmark::State& st) {
    vedariv::cuarray<float> a;
    a.resize(100);
    vedariv::cuarray<float>* drec = nullptr;
    if (a.device_send(&drec) != 1) fail("device_send");
    for (auto _ : st) {
        vedariv::launch_kernel(touch_record_kf, 1, 1, drec);
        cudaDeviceSynchronize();
    }
    a.device_free(&drec);
}

void launch_curarray_record(benchmark::State& st) {
    const int n = int(st.range(0));
    vedariv::curarray<int> q;
    if (vedariv::curarray_host_init(&q, 0, n) != 1) fail("curarray_host_init");
    for (int i = 0; i < n; ++i) vedariv::curarray_resize(&q, i, 5);
    if (vedariv::curarray_device_new(&q) != 1) fail("curarray_device_new");
    for (auto _ : st) {
        vedariv::launch_kernel(touch_mirrored_kf, 1, 1, q.devptr);
        cudaDeviceSynchronize();
    }
    vedariv::curarray_free(&q);
}

// dbuff_sum of 100 elements on a buffer made with the host access check as
// asked (its partial sums are allocated per call, under the same setting).
void sum_host_access(benchmark::State& st) {
    const bool on = st.range(0) != 0;
    hr::set_host_access_check(on);
    float* d = nullptr;
    if (cudaMalloc(&d, 100 * sizeof(float)) != cudaSuccess) fail("cudaMalloc");
    vedariv::dbuff_setall(d, 100, 1.0f, 1, 128);
    for (auto _ : st) benchmark::DoNotOptimize(vedariv::dbuff_sum(d, 100));
    cudaFree(d);
    hr::set_host_access_check(false);
}

// Two blocks of 64 threads sum their elements in a tree over static shared
// memory, a barrier between levels.
KORCU_KERNEL void tree_sum_kf(const float* in, float* out) {
    __shared__ float s[64];
    const unsigned t = threadIdx.x;
    s[t] = in[blockIdx.x * 64 + t];
    __syncthreads();
    for (unsigned half = 32; half > 0; half /= 2) {
        if (t < half) s[t] += s[t + half];
        __syncthreads();
    }
    if (t == 0) out[blockIdx.x] = s[0];
}

void tree_sum_race_check(benchmark::State& st) {
    hr::set_race_check(st.range(0) != 0);
    float* d = nullptr;
    if (cudaMalloc(&d, 130 * sizeof(float)) != cudaSuccess) fail("cudaMalloc");
    vedariv::dbuff_setall(d, 130, 1.0f, 1, 128);
    for (auto _ : st) {
        vedariv::launch_kernel(tree_sum_kf, 2, 64, d, d + 128);
        cudaDeviceSynchronize();
    }
    cudaFree(d);
    hr::set_race_check(false);
}

// As kernels/block_reduce's kernel, with the first barrier optional.
constexpr unsigned reduce_threads = 256;
constexpr int reduce_blocks = 64;

KORCU_KERNEL void checked_reduce_kf(const float* in, float* partial, int racy) {
    __shared__ float s[reduce_threads];
    const unsigned t = threadIdx.x;
    s[t] = in[blockIdx.x * blockDim.x + t];
    if (!racy) __syncthreads();
    for (unsigned half = blockDim.x / 2; half > 0; half /= 2) {
        if (t < half) s[t] += s[t + half];
        __syncthreads();
    }
    if (t == 0) partial[blockIdx.x] = s[0];
}

void block_reduce_race_check(benchmark::State& st) {
    const int racy = int(st.range(0));
    hr::set_race_check(st.range(1) != 0);
    const int n = reduce_blocks * int(reduce_threads);
    float* d = nullptr;
    if (cudaMalloc(&d, (n + reduce_blocks) * sizeof(float)) != cudaSuccess) fail("cudaMalloc");
    vedariv::dbuff_setall(d, n, 1.0f, 1, 128);
    for (auto _ : st) {
        vedariv::launch_kernel(checked_reduce_kf, reduce_blocks, int(reduce_threads), d, d + n, racy);
        cudaDeviceSynchronize();
    }
    st.counters["sites"] = hr::last_launch().shared_memory_races;
    cudaFree(d);
    hr::set_race_check(false);
}

void block_sum_race_check(benchmark::State& st) {
    hr::set_race_check(st.range(0) != 0);
    const int n = reduce_blocks * int(reduce_threads);
    float* d = nullptr;
    if (cudaMalloc(&d, (n + reduce_blocks) * sizeof(float)) != cudaSuccess) fail("cudaMalloc");
    vedariv::dbuff_setall(d, n, 1.0f, 1, 128);
    const vedariv::launch_config config{dim3(reduce_blocks), dim3(reduce_threads), reduce_threads * sizeof(float)};
    for (auto _ : st) {
        vedariv::launch_kernel(shared_kernels::block_sum_kf, config, static_cast<const float*>(d), d + n);
        cudaDeviceSynchronize();
    }
    st.counters["sites"] = hr::last_launch().shared_memory_races;
    cudaFree(d);
    hr::set_race_check(false);
}

BENCHMARK(launch_pointer)->Name("checks/launch/pointer")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(launch_cuarray_record)->Name("checks/launch/cuarray_record")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(launch_curarray_record)
    ->Name("checks/launch/curarray_record")
    ->Arg(100)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(sum_host_access)
    ->Name("checks/sum100/host_access")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(tree_sum_race_check)
    ->Name("checks/tree_sum_2x64/race")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(block_reduce_race_check)
    ->Name("checks/block_reduce/clean")
    ->Args({0, 0})
    ->Args({0, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(block_reduce_race_check)
    ->Name("checks/block_reduce/racy")
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(block_sum_race_check)
    ->Name("checks/block_sum")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
