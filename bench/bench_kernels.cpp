// Ordinary CUDA kernels that cooperate within blocks, run by the host
// backend's per-thread launch (each block's threads on cooperating
// contexts), against the same kernels written as a plain OpenMP loop over
// blocks in which each stretch between two barriers is a loop over the
// block's threads. Both sides give the same bits.
//
//   kernels/tiled_product/{ours,openmp}    c = a b, 256 x 256, 16 x 16 tiles
//   kernels/block_reduce/{ours,openmp}     10^7 floats, a tree per 256-thread block
//   kernels/barriers/{1,17}                a 256-thread block meeting at 1 or
//                                          17 barriers, on one worker: the
//                                          difference is 16 barriers' switches
//   kernels/million_thread_barrier         2^20 threads, 8 barriers each
//   kernels/minimal_switch/{2,256}         the runtime's context switch alone:
//                                          2 contexts handing over to each
//                                          other, or a ring of 256 (a block's
//                                          stacks) each switching to the next
#include "bench_common.hpp"
#include "fiber.hpp"  // the host runtime's own (private) switch

#include <benchmark/benchmark.h>
#include <omp.h>

#include "ruvovera3.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace bench {
namespace {

namespace hr = vedariv::host_runtime;
namespace hd = vedariv::host_runtime::detail;

constexpr int tile = 16;
constexpr int product_n = 256;

KORCU_KERNEL void tiled_product_kf(const float* a, const float* b, float* c, int n) {
    __shared__ float as[tile][tile];
    __shared__ float bs[tile][tile];
    const int row = blockIdx.y * tile + threadIdx.y, col = blockIdx.x * tile + threadIdx.x;
    float acc = 0.0f;
    for (int k0 = 0; k0 < n; k0 += tile) {
        as[threadIdx.y][threadIdx.x] = a[row * n + k0 + threadIdx.x];
        bs[threadIdx.y][threadIdx.x] = b[(k0 + threadIdx.y) * n + col];
        __syncthreads();
        for (int k = 0; k < tile; ++k) acc += as[threadIdx.y][k] * bs[k][threadIdx.x];
        __syncthreads();
    }
    c[row * n + col] = acc;
}

// The same kernel as an OpenMP loop: blocks in parallel, the two stretches
// between barriers as loops over the block's threads, the accumulators one
// per thread as the kernel's registers are.
void tiled_product_openmp(const float* a, const float* b, float* c, int n) {
    const int tiles = n / tile;
#pragma omp parallel for schedule(static)
    for (int block = 0; block < tiles * tiles; ++block) {
        const int by = block / tiles, bx = block % tiles;
        float as[tile][tile], bs[tile][tile], acc[tile][tile] = {};
        for (int k0 = 0; k0 < n; k0 += tile) {
            for (int ty = 0; ty < tile; ++ty) {
                for (int tx = 0; tx < tile; ++tx) {
                    as[ty][tx] = a[(by * tile + ty) * n + k0 + tx];
                    bs[ty][tx] = b[(k0 + ty) * n + bx * tile + tx];
                }
            }
            for (int ty = 0; ty < tile; ++ty) {
                for (int tx = 0; tx < tile; ++tx) {
                    for (int k = 0; k < tile; ++k) acc[ty][tx] += as[ty][k] * bs[k][tx];
                }
            }
        }
        for (int ty = 0; ty < tile; ++ty) {
            for (int tx = 0; tx < tile; ++tx) c[(by * tile + ty) * n + bx * tile + tx] = acc[ty][tx];
        }
    }
}

constexpr unsigned reduce_threads = 256;
constexpr int reduce_n = 10000000;

KORCU_KERNEL void block_reduce_kf(const float* in, int n, float* partial) {
    __shared__ float s[reduce_threads];
    const unsigned t = threadIdx.x;
    const int i = int(blockIdx.x * blockDim.x + t);
    s[t] = i < n ? in[i] : 0.0f;
    __syncthreads();
    for (unsigned half = blockDim.x / 2; half > 0; half /= 2) {
        if (t < half) s[t] += s[t + half];
        __syncthreads();
    }
    if (t == 0) partial[blockIdx.x] = s[0];
}

void block_reduce_openmp(const float* in, int n, float* partial, int blocks) {
#pragma omp parallel for schedule(static)
    for (int block = 0; block < blocks; ++block) {
        float s[reduce_threads];
        for (unsigned t = 0; t < reduce_threads; ++t) {
            const long i = long(block) * reduce_threads + t;
            s[t] = i < n ? in[i] : 0.0f;
        }
        for (unsigned half = reduce_threads / 2; half > 0; half /= 2) {
            for (unsigned t = 0; t < half; ++t) s[t] += s[t + half];
        }
        partial[block] = s[0];
    }
}

KORCU_KERNEL void barriers_kf(int rounds, int* out) {
    int v = int(threadIdx.x);
    for (int r = 0; r < rounds; ++r) {
        __syncthreads();
        v += r;
    }
    if (v < 0) *out = v;  // keeps the loop
}

KORCU_KERNEL void rotate_kf(int* out) {
    __shared__ int s[256];
    const unsigned t = threadIdx.x;
    int v = int(blockIdx.x * blockDim.x + t);
    for (int round = 0; round < 4; ++round) {
        s[t] = v;
        __syncthreads();
        v = s[(t + 1) % blockDim.x];
        __syncthreads();
    }
    out[blockIdx.x * blockDim.x + t] = v;
}

template <typename T>
T* device_copy(const std::vector<T>& v) {
    T* d = nullptr;
    if (cudaMalloc(&d, v.size() * sizeof(T)) != cudaSuccess ||
        cudaMemcpy(d, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice) != cudaSuccess) {
        std::fprintf(stderr, "device allocation failed\n");
        std::exit(1);
    }
    return d;
}

std::vector<float> digits(std::size_t n, unsigned seed) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = float(int((i * 2654435761u + seed) % 17) - 8);
    return v;
}

void product_ours(benchmark::State& st) {
    const int n = product_n;
    float* a = device_copy(digits(std::size_t(n) * n, 1));
    float* b = device_copy(digits(std::size_t(n) * n, 2));
    float* c = device_copy(std::vector<float>(std::size_t(n) * n));
    for (auto _ : st) {
        vedariv::launch_kernel(tiled_product_kf, dim3(n / tile, n / tile), dim3(tile, tile), a, b, c, n);
        cudaDeviceSynchronize();
        benchmark::ClobberMemory();
    }
    st.counters["barriers_per_thread"] = 2.0 * n / tile;
    cudaFree(a);
    cudaFree(b);
    cudaFree(c);
}

void product_openmp(benchmark::State& st) {
    const int n = product_n;
    const std::vector<float> a = digits(std::size_t(n) * n, 1), b = digits(std::size_t(n) * n, 2);
    std::vector<float> c(std::size_t(n) * n);
    for (auto _ : st) {
        tiled_product_openmp(a.data(), b.data(), c.data(), n);
        benchmark::ClobberMemory();
    }
}

void reduce_ours(benchmark::State& st) {
    const int blocks = (reduce_n + int(reduce_threads) - 1) / int(reduce_threads);
    float* in = device_copy(digits(reduce_n, 3));
    float* partial = device_copy(std::vector<float>(blocks));
    for (auto _ : st) {
        vedariv::launch_kernel(block_reduce_kf, blocks, int(reduce_threads), in, reduce_n, partial);
        cudaDeviceSynchronize();
        benchmark::ClobberMemory();
    }
    cudaFree(in);
    cudaFree(partial);
}

void reduce_openmp(benchmark::State& st) {
    const int blocks = (reduce_n + int(reduce_threads) - 1) / int(reduce_threads);
    const std::vector<float> in = digits(reduce_n, 3);
    std::vector<float> partial(blocks);
    for (auto _ : st) {
        block_reduce_openmp(in.data(), reduce_n, partial.data(), blocks);
        benchmark::ClobberMemory();
    }
}

// One worker, 64 blocks of 256 threads: the time of each barrier over the
// block's threads is the switches' (suspend, and resume later).
void barriers(benchmark::State& st) {
    const int rounds = int(st.range(0));
    hr::set_worker_count(1);
    int* out = device_copy(std::vector<int>(1));
    constexpr int blocks = 64, threads = 256;
    for (auto _ : st) {
        vedariv::launch_kernel(barriers_kf, blocks, threads, rounds, out);
        cudaDeviceSynchronize();
    }
    st.counters["thread_barriers"] =
        benchmark::Counter(double(blocks) * threads * rounds, benchmark::Counter::kIsIterationInvariantRate |
                                                                  benchmark::Counter::kInvert);
    cudaFree(out);
    hr::set_worker_count(0);
}

// A ring of contexts on the stacks the block runner uses, each switching
// straight to the next; the first runs the benchmark's loop, one trip round
// the ring an iteration. What a barrier costs beyond this is its
// bookkeeping.
struct ring_member {
    hd::fiber* self;
    hd::fiber* next;
    benchmark::State* st;  // the first member's
};

hd::fiber* ring_lead(void* arg) {
    const ring_member& m = *static_cast<ring_member*>(arg);
    for (auto _ : *m.st) m.self->switch_to(*m.next);
    return nullptr;  // the others stay suspended; their stacks go with them
}

hd::fiber* ring_follow(void* arg) {
    const ring_member& m = *static_cast<ring_member*>(arg);
    for (;;) m.self->switch_to(*m.next);
}

void minimal_switch(benchmark::State& st) {
    constexpr std::size_t stack_bytes = std::size_t(256) << 10;
    const auto n = unsigned(st.range(0));
    std::vector<std::unique_ptr<hd::fiber>> f;
    for (unsigned k = 0; k < n; ++k) f.push_back(std::make_unique<hd::fiber>(stack_bytes, k));
    std::vector<ring_member> members(n);
    for (unsigned k = 0; k < n; ++k) {
        members[k] = {f[k].get(), f[(k + 1) % n].get(), &st};
        f[k]->prepare(k == 0 ? ring_lead : ring_follow, &members[k]);
    }
    hd::fiber_home home;
    home.enter(*f[0]);
    st.counters["switches"] =
        benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void million_thread_barrier(benchmark::State& st) {
    constexpr int blocks = 4096, threads = 256;
    int* out = device_copy(std::vector<int>(blocks * threads));
    for (auto _ : st) {
        vedariv::launch_kernel(rotate_kf, blocks, threads, out);
        cudaDeviceSynchronize();
    }
    cudaFree(out);
}

}  // namespace

void register_kernel_benchmarks() {
    benchmark::RegisterBenchmark("kernels/tiled_product/ours", product_ours)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("kernels/tiled_product/openmp", product_openmp)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("kernels/block_reduce/ours", reduce_ours)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("kernels/block_reduce/openmp", reduce_openmp)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("kernels/barriers", barriers)->Arg(1)->Arg(17)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("kernels/minimal_switch", minimal_switch)
        ->Arg(2)
        ->Arg(256)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("kernels/million_thread_barrier", million_thread_barrier)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace bench
