// Ordinary CUDA kernels that cooperate within blocks, run by the host
// backend's per-thread launch (each block's threads on cooperating
// contexts), against the same kernels written as a plain OpenMP loop over
// blocks in which each stretch between two barriers is a loop over the
// block's threads, and as OpenCL C (peers_opencl.cl) on a CPU OpenCL device
// such as PoCL, whose compiler turns the barriers into such loops itself.
// Every side's result is checked against a serial reference before it is
// timed: the inputs are small integers, so every sum is exact and all sides
// give the same bits whatever their order of additions.
//
//   kernels/tiled_product/{ours,openmp,pocl}  c = a b, 256 x 256, 16 x 16 tiles
//   kernels/block_reduce/{ours,openmp,pocl}   10^7 floats, a tree per 256-thread block
//   kernels/histogram/{ours,openmp,pocl}      10^7 bytes into 256 bins, counted
//                                             per 256-thread block in shared memory
//   kernels/barriers/{1,17}                a 256-thread block meeting at 1 or
//                                          17 barriers, on one worker: the
//                                          difference is 16 barriers' switches
//   kernels/million_thread_barrier         2^20 threads, 8 barriers each
//   kernels/minimal_switch/{2,256}         the runtime's context switch alone:
//                                          2 contexts handing over to each
//                                          other, or a ring of 256 (a block's
//                                          stacks) each switching to the next
#include "bench_common.hpp"
#include "exec/fiber.hpp"  // the host runtime's own (private) switch

#include <benchmark/benchmark.h>
#include <omp.h>

#include "ruvovera3.hpp"

#include "kernels.hpp"

#if RUVOVERA3_BENCH_OPENCL
#include "peers_opencl.hpp"
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace bench {
namespace {

namespace hr = vedariv::host_runtime;
namespace hd = vedariv::host_runtime::detail;

using shared_kernels::tile;
using shared_kernels::tiled_product_kf;
constexpr int product_n = 256;

// The same kernel as an OpenMP loop: blocks in parallel, the two stretches
// between barriers as loops over the block's threads, the accumulators one
// per thread as the kernel's registers are.
void tiled_product_openmp(const float* a, const float* b, float* c, int n) {
    const int tiles = n / tile;
#pragma omp parallel for schedule(static)
    for (int block = 0; block < tiles * tiles; ++block) {
        // Blocks are numbered row by row: with 16 tiles a side, block 35 has by 2 and bx 3. Each
        // block writes its own tile of c, so the parallel iterations share no output.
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

// Halves the live part of s at each level until s[0] holds the block's sum: with 256 threads half
// runs 128, 64, down to 1, which is 8 levels and 9 barriers. blockDim.x must be a power of two, or
// elements would be left out, and at most reduce_threads, the size of s.
KORCU_KERNEL void block_reduce_kf(const float* in, int n, float* partial) {
    __shared__ float s[reduce_threads];
    const unsigned t = threadIdx.x;
    const int i = int(blockIdx.x * blockDim.x + t);
    // Pads the last block with zeros. For 10,000,000 elements block 39062 starts at 9,999,872, so
    // its first 128 threads load data and the other 128 load 0.
    s[t] = i < n ? in[i] : 0.0f;
    __syncthreads();
    for (unsigned half = blockDim.x / 2; half > 0; half /= 2) {
        // Only slots below half are written and only slots from half up are read from another
        // thread, so a level has no conflict within itself. The barrier stays outside the
        // condition because idle threads must meet it too.
        if (t < half) s[t] += s[t + half];
        __syncthreads();
    }
    if (t == 0) partial[blockIdx.x] = s[0];
}

// Adds the same pairs level by level as block_reduce_kf. Updating s in place is sound because s[t
// + half] is not written during the level that reads it.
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

constexpr unsigned histogram_bins = 256;  // also the block's threads
constexpr int histogram_per_thread = 64;
constexpr int histogram_n = 10000000;
constexpr int histogram_blocks = (histogram_n + int(histogram_bins) * histogram_per_thread - 1) /
                                 (int(histogram_bins) * histogram_per_thread);

// bins must be zeroed first. Each block counts 64 rows of 256 bytes in
// shared memory, then adds its counts to the global ones: two barriers a
// thread, and an atomic on shared memory for every byte.
KORCU_KERNEL void histogram_kf(const unsigned char* in, int n, unsigned* bins) {
    __shared__ unsigned s[histogram_bins];
    const unsigned t = threadIdx.x;
    s[t] = 0;
    __syncthreads();
    const int first = int(blockIdx.x * blockDim.x) * histogram_per_thread;
    for (int k = 0; k < histogram_per_thread; ++k) {
        const int i = first + k * int(blockDim.x) + int(t);
        if (i < n) atomicAdd(&s[in[i]], 1u);
    }
    __syncthreads();
    if (s[t] != 0) atomicAdd(&bins[t], s[t]);
}

// Within a block the threads run one after another, so the shared counts
// need no atomics; the global ones do.
void histogram_openmp(const unsigned char* in, int n, unsigned* bins) {
    std::fill(bins, bins + histogram_bins, 0u);
#pragma omp parallel for schedule(static)
    for (int block = 0; block < histogram_blocks; ++block) {
        unsigned s[histogram_bins] = {};
        const int first = block * int(histogram_bins) * histogram_per_thread;
        for (unsigned t = 0; t < histogram_bins; ++t) {
            for (int k = 0; k < histogram_per_thread; ++k) {
                const int i = first + k * int(histogram_bins) + int(t);
                if (i < n) ++s[in[i]];
            }
        }
        for (unsigned b = 0; b < histogram_bins; ++b) {
            if (s[b] != 0) {
#pragma omp atomic
                bins[b] += s[b];
            }
        }
    }
}

// Does almost nothing between barriers, so that their cost shows. v starts at 0 or more and only
// grows, for 17 rounds to at most 255 + 136 = 391, so out is not written and one int is enough for
// it.
KORCU_KERNEL void barriers_kf(int rounds, int* out) {
    int v = int(threadIdx.x);
    for (int r = 0; r < rounds; ++r) {
        __syncthreads();
        v += r;
    }
    if (v < 0) *out = v;  // keeps the loop
}

// Returns a device buffer that the caller must release with cudaFree. The contents are copied as
// raw bytes, so T has to be trivially copyable. A failure ends the process, so callers need no
// null check.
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
    // Gives whole numbers from -8 to 8; the cast to int comes before the subtraction because an
    // unsigned result would wrap below zero. Index 0 with seed 1 gives 1 - 8 = -7. Sums of such
    // values stay exact in float here: a product element is at most 256 * 64 = 16384 in size.
    for (std::size_t i = 0; i < n; ++i) v[i] = float(int((i * 2654435761u + seed) % 17) - 8);
    return v;
}

// Bytes spread over all 256 values, unevenly (a multiplicative hash's top
// bits), so that some bins are hit more than others as in real data.
std::vector<unsigned char> bytes(std::size_t n) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(((i * 2654435761u) >> 20) ^ (i % 7));
    return v;
}

template <typename T>
std::vector<T> device_read(const T* d, std::size_t n) {
    std::vector<T> v(n);
    if (cudaMemcpy(v.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost) != cudaSuccess) {
        std::fprintf(stderr, "device read failed\n");
        std::exit(1);
    }
    return v;
}

// The serial references every side is checked against, computed once.
const std::vector<float>& product_reference() {
    static const std::vector<float> c = [] {
        const int n = product_n;
        const std::vector<float> a = digits(std::size_t(n) * n, 1), b = digits(std::size_t(n) * n, 2);
        std::vector<float> r(std::size_t(n) * n);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                float acc = 0.0f;
                for (int k = 0; k < n; ++k) acc += a[std::size_t(i) * n + k] * b[std::size_t(k) * n + j];
                r[std::size_t(i) * n + j] = acc;
            }
        }
        return r;
    }();
    return c;
}

const std::vector<float>& reduce_reference() {
    static const std::vector<float> p = [] {
        const std::vector<float> in = digits(reduce_n, 3);
        std::vector<float> r((reduce_n + reduce_threads - 1) / reduce_threads);
        for (int i = 0; i < reduce_n; ++i) r[std::size_t(i) / reduce_threads] += in[std::size_t(i)];
        return r;
    }();
    return p;
}

const std::vector<unsigned>& histogram_reference() {
    static const std::vector<unsigned> h = [] {
        std::vector<unsigned> r(histogram_bins);
        for (unsigned char b : bytes(histogram_n)) ++r[b];
        return r;
    }();
    return h;
}

// False, with the benchmark skipped and the first difference named, unless
// got holds the reference's bits.
template <typename T>
bool matches(benchmark::State& st, const std::vector<T>& got, const std::vector<T>& want) {
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (!(got[i] == want[i])) {
            const std::string what = "result differs from the serial reference at " + std::to_string(i) + ": " +
                                     std::to_string(got[i]) + " against " + std::to_string(want[i]);
            st.SkipWithError(what.c_str());
            return false;
        }
    }
    return true;
}

void product_ours(benchmark::State& st) {
    const int n = product_n;
    float* a = device_copy(digits(std::size_t(n) * n, 1));
    float* b = device_copy(digits(std::size_t(n) * n, 2));
    float* c = device_copy(std::vector<float>(std::size_t(n) * n));
    vedariv::launch_kernel(tiled_product_kf, dim3(n / tile, n / tile), dim3(tile, tile), a, b, c, n);
    cudaDeviceSynchronize();
    if (matches(st, device_read(c, std::size_t(n) * n), product_reference())) {
        for (auto _ : st) {
            vedariv::launch_kernel(tiled_product_kf, dim3(n / tile, n / tile), dim3(tile, tile), a, b, c, n);
            cudaDeviceSynchronize();
            benchmark::ClobberMemory();
        }
        st.counters["barriers_per_thread"] = 2.0 * n / tile;
    }
    cudaFree(a);
    cudaFree(b);
    cudaFree(c);
}

void product_openmp(benchmark::State& st) {
    const int n = product_n;
    const std::vector<float> a = digits(std::size_t(n) * n, 1), b = digits(std::size_t(n) * n, 2);
    std::vector<float> c(std::size_t(n) * n);
    tiled_product_openmp(a.data(), b.data(), c.data(), n);
    if (!matches(st, c, product_reference())) return;
    for (auto _ : st) {
        tiled_product_openmp(a.data(), b.data(), c.data(), n);
        benchmark::ClobberMemory();
    }
}

void reduce_ours(benchmark::State& st) {
    const int blocks = (reduce_n + int(reduce_threads) - 1) / int(reduce_threads);
    float* in = device_copy(digits(reduce_n, 3));
    float* partial = device_copy(std::vector<float>(blocks));
    vedariv::launch_kernel(block_reduce_kf, blocks, int(reduce_threads), in, reduce_n, partial);
    cudaDeviceSynchronize();
    if (matches(st, device_read(partial, std::size_t(blocks)), reduce_reference())) {
        for (auto _ : st) {
            vedariv::launch_kernel(block_reduce_kf, blocks, int(reduce_threads), in, reduce_n, partial);
            cudaDeviceSynchronize();
            benchmark::ClobberMemory();
        }
    }
    cudaFree(in);
    cudaFree(partial);
}

void reduce_openmp(benchmark::State& st) {
    const int blocks = (reduce_n + int(reduce_threads) - 1) / int(reduce_threads);
    const std::vector<float> in = digits(reduce_n, 3);
    std::vector<float> partial(blocks);
    block_reduce_openmp(in.data(), reduce_n, partial.data(), blocks);
    if (!matches(st, partial, reduce_reference())) return;
    for (auto _ : st) {
        block_reduce_openmp(in.data(), reduce_n, partial.data(), blocks);
        benchmark::ClobberMemory();
    }
}

void histogram_ours(benchmark::State& st) {
    unsigned char* in = device_copy(bytes(histogram_n));
    unsigned* bins = device_copy(std::vector<unsigned>(histogram_bins));
    const auto count = [&] {
        cudaMemset(bins, 0, histogram_bins * sizeof(unsigned));
        vedariv::launch_kernel(histogram_kf, histogram_blocks, int(histogram_bins), in, histogram_n, bins);
        cudaDeviceSynchronize();
    };
    count();
    if (matches(st, device_read(bins, histogram_bins), histogram_reference())) {
        for (auto _ : st) {
            count();
            benchmark::ClobberMemory();
        }
    }
    cudaFree(in);
    cudaFree(bins);
}

void histogram_openmp_bench(benchmark::State& st) {
    const std::vector<unsigned char> in = bytes(histogram_n);
    std::vector<unsigned> bins(histogram_bins);
    histogram_openmp(in.data(), histogram_n, bins.data());
    if (!matches(st, bins, histogram_reference())) return;
    for (auto _ : st) {
        histogram_openmp(in.data(), histogram_n, bins.data());
        benchmark::ClobberMemory();
    }
}

#if RUVOVERA3_BENCH_OPENCL
// The OpenCL peer on as many threads as the pool has workers; the device's
// name goes into the label. Null, with the benchmark skipped, when there is
// no CPU device or the program does not build.
const peers::opencl_device_info* opencl_or_skip(benchmark::State& st) {
    try {
        const peers::opencl_device_info& d = peers::opencl_device(hr::worker_count());
        st.SetLabel(d.name + ", " + std::to_string(d.compute_units) + " threads");
        return &d;
    } catch (const std::exception& e) {
        st.SkipWithError(e.what());
        return nullptr;
    }
}

// Each of these builds the kernel objects and uploads the input before the
// timed loop; what is timed is the enqueue and the wait for it.
void product_pocl(benchmark::State& st) {
    if (!opencl_or_skip(st)) return;
    const int n = product_n;
    peers::opencl_tiled_product k(digits(std::size_t(n) * n, 1).data(), digits(std::size_t(n) * n, 2).data(), n);
    std::vector<float> c(std::size_t(n) * n);
    k.run();
    k.result(c.data());
    if (!matches(st, c, product_reference())) return;
    for (auto _ : st) k.run();
}

void reduce_pocl(benchmark::State& st) {
    if (!opencl_or_skip(st)) return;
    peers::opencl_block_reduce k(digits(reduce_n, 3).data(), reduce_n);
    std::vector<float> partial(reduce_reference().size());
    k.run();
    k.result(partial.data());
    if (!matches(st, partial, reduce_reference())) return;
    for (auto _ : st) k.run();
}

void histogram_pocl(benchmark::State& st) {
    if (!opencl_or_skip(st)) return;
    peers::opencl_histogram k(bytes(histogram_n).data(), histogram_n);
    std::vector<unsigned> bins(histogram_bins);
    k.run();
    k.result(bins.data());
    if (!matches(st, bins, histogram_reference())) return;
    for (auto _ : st) k.run();
}
#endif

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
    // Inverting the rate turns it into time per thread and barrier, over 64 * 256 * 1 = 16384 of
    // them per iteration for one round and 278528 for 17. The launch cost is included, so it
    // weighs more in the one-round figure.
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
        vedariv::launch_kernel(shared_kernels::rotate_kf, blocks, threads, 4, out);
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
    benchmark::RegisterBenchmark("kernels/histogram/ours", histogram_ours)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("kernels/histogram/openmp", histogram_openmp_bench)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
#if RUVOVERA3_BENCH_OPENCL
    benchmark::RegisterBenchmark("kernels/tiled_product/pocl", product_pocl)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("kernels/block_reduce/pocl", reduce_pocl)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("kernels/histogram/pocl", histogram_pocl)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif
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
