// Ordinary CUDA kernels, one source for both backends: shared memory,
// barriers, warp functions, atomics and three-dimensional shapes. Under the
// host backend the kernels run on the host runtime's cooperating contexts;
// under the cuda backend the same bodies run on the device.
#include "test_support.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using device_kernels = runtime_test;

// ---- Shapes ----------------------------------------------------------------

struct seen3 {
    // One record a thread. The prefixes t, b, d and g stand for threadIdx, blockIdx, blockDim and
    // gridDim. record3_kf fills the fields by position, so their order here and in its initializer
    // must change together.
    unsigned tx, ty, tz, bx, by, bz, dx, dy, dz, gx, gy, gz;
};

KORCU_KERNEL void record3_kf(seen3* out) {
    // x runs fastest, then y, then z. In a 2x3x4 grid, block (1, 2, 3) is 1 + 2 * (2 + 3 * 3) =
    // 23, the last of 24.
    const unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
    const unsigned thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    // Every thread gets a slot of its own, so the plain store below needs no atomic. With blocks
    // of 5x3x2 = 30 threads, thread 29 of block 23 writes slot 23 * 30 + 29 = 719, the last of
    // 720.
    const unsigned g = block * (blockDim.x * blockDim.y * blockDim.z) + thread;
    out[g] = seen3{threadIdx.x, threadIdx.y, threadIdx.z, blockIdx.x, blockIdx.y, blockIdx.z,
                   blockDim.x,  blockDim.y,  blockDim.z,  gridDim.x,  gridDim.y,  gridDim.z};
}

TEST_F(device_kernels, three_dimensional_grids_give_every_thread_its_indices) {
    // Only the first element spells out the pair type; the braced ones convert to it. Dimensions
    // left out are 1. The last shape, 33 threads, is no multiple of the warp size, so its second
    // warp holds a single thread.
    for (auto [grid, block] : {std::pair{dim3(2, 3, 4), dim3(5, 3, 2)}, {dim3(1), dim3(16, 16)},
                               {dim3(3, 1, 2), dim3(1, 1, 64)}, {dim3(7), dim3(33)}}) {
        SCOPED_TRACE(std::to_string(grid.x) + "x" + std::to_string(grid.y) + "x" + std::to_string(grid.z) + " of " +
                     std::to_string(block.x) + "x" + std::to_string(block.y) + "x" + std::to_string(block.z));
        const unsigned per_block = block.x * block.y * block.z, blocks = grid.x * grid.y * grid.z;
        device_buffer<seen3> seen(std::size_t(per_block) * blocks);
        vedariv::launch_kernel(record3_kf, grid, block, seen.get());
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::vector<seen3> got = seen.read();
        for (unsigned g = 0; g < got.size(); ++g) {
            // This undoes the kernel's numbering from the slot alone. For g = 719 in the first
            // shape, t = 29 and b = 23, so the thread must be (29 % 5, 29 / 5 % 3, 29 / 15) = (4,
            // 2, 1).
            const unsigned t = g % per_block, b = g / per_block;
            const seen3& s = got[g];
            ASSERT_EQ(s.tx, t % block.x) << g;
            ASSERT_EQ(s.ty, t / block.x % block.y) << g;
            ASSERT_EQ(s.tz, t / (block.x * block.y)) << g;
            ASSERT_EQ(s.bx, b % grid.x) << g;
            ASSERT_EQ(s.by, b / grid.x % grid.y) << g;
            ASSERT_EQ(s.bz, b / (grid.x * grid.y)) << g;
            ASSERT_TRUE(s.dx == block.x && s.dy == block.y && s.dz == block.z) << g;
            ASSERT_TRUE(s.gx == grid.x && s.gy == grid.y && s.gz == grid.z) << g;
        }
    }
}

// All threads of a launch add to the same word, so the add has to be atomic for the total to equal
// the number of threads run.
KORCU_KERNEL void count_runs_kf(unsigned* runs) { atomicAdd(runs, 1u); }

// The device's limits, as the runtime reports a shape outside them.
TEST_F(device_kernels, shapes_outside_the_device_limits_are_refused_and_run_nothing) {
    struct bad_shape {
        const char* what;
        dim3 grid, block;
    };
    // Each case breaks one limit by as little as possible. 32x33 is 1056 threads with each side
    // within 1024, so it tests the product and not a single dimension.
    const bad_shape cases[] = {
        {"empty grid", dim3(0), dim3(32)},           {"empty block", dim3(1), dim3(0)},
        {"grid y of 0", dim3(1, 0), dim3(1)},         {"block z of 0", dim3(1), dim3(1, 1, 0)},
        {"1025 threads", dim3(1), dim3(1025)},        {"32x33 threads", dim3(1), dim3(32, 33)},
        {"block z of 65", dim3(1), dim3(1, 1, 65)},   {"grid y of 65536", dim3(1, 65536), dim3(1)},
        {"grid z of 65536", dim3(1, 1, 65536), dim3(1)}, {"block y of 1025", dim3(1), dim3(1, 1025)},
    };
    // The one counter serves the whole test and is not reset between cases, so a refused launch
    // that ran even one thread would show in the final total.
    device_buffer<unsigned> runs(std::vector<unsigned>{0});
    for (const bad_shape& c : cases) {
        SCOPED_TRACE(c.what);
        vedariv::launch_kernel(count_runs_kf, c.grid, c.block, runs.get());
        // Reading the error also clears it, so each case, and the accepted launches after the
        // loop, start with none pending.
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
    // The largest of each: accepted.
    vedariv::launch_kernel(count_runs_kf, dim3(1, 65535), dim3(1, 1, 64), runs.get());
    vedariv::launch_kernel(count_runs_kf, vedariv::launch_config{dim3(2, 1, 3), dim3(8, 4, 32)}, runs.get());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // The first accepted launch runs 65535 * 64 = 4194240 threads. The second has 2 * 1 * 3 = 6
    // blocks of 8 * 4 * 32 = 1024, which adds 6144 for 4200384 in all.
    EXPECT_EQ(runs.read()[0], 65535u * 64 + 6 * 1024);
}

// ---- Tiled matrix product (static shared memory, 2-D shapes) ----------------

constexpr int tile = 16;

// c = a b for n x n row-major matrices, n a multiple of the tile.
KORCU_KERNEL void tiled_product_kf(const float* a, const float* b, float* c, int n) {
    // Both tiles belong to the block and are refilled each round: as with 16 columns of a for the
    // block's rows, bs with 16 rows of b for its columns.
    __shared__ float as[tile][tile];
    __shared__ float bs[tile][tile];
    // Block and thread y pick the row of c, x the column. Thread (3, 5) of block (1, 2) computes
    // row 2 * 16 + 5 = 37, column 1 * 16 + 3 = 19.
    const int row = blockIdx.y * tile + threadIdx.y, col = blockIdx.x * tile + threadIdx.x;
    float acc = 0.0f;
    // Round k0 adds the terms k0 to k0 + 15 of the inner product. If n were not a multiple of the
    // tile, the last round would index past the end of a row.
    for (int k0 = 0; k0 < n; k0 += tile) {
        as[threadIdx.y][threadIdx.x] = a[row * n + k0 + threadIdx.x];
        bs[threadIdx.y][threadIdx.x] = b[(k0 + threadIdx.y) * n + col];
        // A thread reads a whole row of as and a whole column of bs, which other threads loaded,
        // so the tiles must be complete first.
        __syncthreads();
        for (int k = 0; k < tile; ++k) acc += as[threadIdx.y][k] * bs[k][threadIdx.x];
        // This barrier holds back the next round's loads until every thread has finished reading
        // the current tiles.
        __syncthreads();
    }
    c[row * n + col] = acc;
}

TEST_F(device_kernels, a_tiled_matrix_product_is_the_plain_loop_s) {
    constexpr int n = 64;
    // Small integers: every product and partial sum is exact, so a device's
    // fused multiply-adds give the same bits.
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> digit(-8, 8);
    // Products are at most 64 in magnitude and a sum of 64 of them at most 4096, far below 2^24,
    // up to which a float holds every integer.
    std::vector<float> a(n * n), b(n * n), want(n * n, 0.0f);
    for (float& x : a) x = float(digit(gen));
    for (float& x : b) x = float(digit(gen));
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            for (int k = 0; k < n; ++k) want[i * n + j] += a[i * n + k] * b[k * n + j];
        }
    }
    device_buffer<float> da(a), db(b), dc(n * n);
    // 64 / 16 = 4, so this is a 4x4 grid of 256-thread blocks, one thread for each element of c.
    vedariv::launch_kernel(tiled_product_kf, dim3(n / tile, n / tile), dim3(tile, tile), da.get(), db.get(), dc.get(),
                           n);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(dc.read(), want);
}

// ---- Block reductions ------------------------------------------------------

// Each block sums its blockDim.x elements in a tree over dynamic shared
// memory: s[t] += s[t + half] for half = blockDim.x / 2, ..., 1.
KORCU_KERNEL void block_sum_kf(const float* in, float* sums) {
    // The launch configuration sets the size of s, which must be at least blockDim.x floats; the
    // kernel itself does not check it.
    KORCU_DYNAMIC_SHARED(float, s);
    const unsigned t = threadIdx.x;
    s[t] = in[blockIdx.x * blockDim.x + t];
    __syncthreads();
    for (unsigned half = blockDim.x / 2; half > 0; half /= 2) {
        // Writes go to places below half and reads of other threads' places to half and above, so
        // no round has a race. blockDim.x must be a power of two: with 6 threads half would be 3,
        // then 1, and s[2] would never reach s[0].
        if (t < half) s[t] += s[t + half];
        __syncthreads();
    }
    if (t == 0) sums[blockIdx.x] = s[0];
}

// The same tree on the host.
float tree_sum(std::vector<float> v) {
    // The vector is taken by value, so the caller's data survives the folding. It must hold at
    // least one element, since v[0] is returned whatever its size.
    for (std::size_t half = v.size() / 2; half > 0; half /= 2) {
        // Updating in place one after another gives what the threads give at once, because this
        // pass never writes the upper half that it reads.
        for (std::size_t t = 0; t < half; ++t) v[t] += v[t + half];
    }
    return v[0];
}

// Unqualified calls in this namespace find this function before the one of the same signature in
// test_support.hpp, so a change to that one leaves the data here as it was. The distribution's
// exact values may differ between standard libraries; the tests compute what they expect from the
// vector itself.
std::vector<float> random_floats(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = u(gen);
    return v;
}

TEST_F(device_kernels, a_block_reduction_over_dynamic_shared_memory_sums_in_its_tree_order) {
    constexpr unsigned threads = 256, blocks = 37;
    const std::vector<float> in = random_floats(threads * blocks, 3);
    device_buffer<float> din(in), dsums(blocks);
    // The third field is the dynamic shared memory in bytes: 256 * 4 = 1024, one float a thread.
    vedariv::launch_kernel(block_sum_kf, vedariv::launch_config{dim3(blocks), dim3(threads), threads * sizeof(float)},
                           din.get(), dsums.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<float> got = dsums.read();
    for (unsigned b = 0; b < blocks; ++b) {
        // The comparison is exact on purpose. Float addition is not associative, so a plain
        // left-to-right sum could differ in the last bits from the tree.
        EXPECT_EQ(got[b], tree_sum(std::vector<float>(in.begin() + b * threads, in.begin() + (b + 1) * threads))) << b;
    }
}

// Sums within each warp by shuffles down (offsets 16, 8, 4, 2, 1), then lane
// 0 of every warp adds its warp's sum into static shared memory in warp
// order after a barrier.
KORCU_KERNEL void warp_sum_kf(const double* in, double* sums) {
    // 32 places are enough for the largest block, 1024 threads in warps of 32.
    __shared__ double warp_sums[32];
    const unsigned t = threadIdx.x, lane = t % warpSize, warp = t / warpSize;
    double v = in[blockIdx.x * blockDim.x + t];
    // Only lane 0 ends with the warp's sum. It holds v0 + v16 after the first step, and after the
    // second also v8 + v24, which lane 8 had gathered. Higher lanes add their own value again when
    // the source lies past the warp, so their results are not sums to use.
    for (int offset = warpSize / 2; offset > 0; offset /= 2) v += __shfl_down_sync(0xffffffffu, v, offset);
    if (lane == 0) warp_sums[warp] = v;
    // Thread 0 reads what the other warps' lane 0 wrote, so every store has to be done before it
    // goes on.
    __syncthreads();
    if (t == 0) {
        double total = 0.0;
        // The division drops a partial last warp, so the block size must be a multiple of 32 for
        // the total to cover every element.
        for (unsigned w = 0; w < blockDim.x / warpSize; ++w) total += warp_sums[w];
        sums[blockIdx.x] = total;
    }
}

TEST_F(device_kernels, a_warp_shuffle_reduction_sums_in_its_butterfly_order) {
    constexpr unsigned threads = 128, blocks = 9;
    std::vector<double> in(threads * blocks);
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (double& x : in) x = u(gen);
    device_buffer<double> din(in), dsums(blocks);
    vedariv::launch_kernel(warp_sum_kf, blocks, threads, din.get(), dsums.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<double> got = dsums.read();
    for (unsigned b = 0; b < blocks; ++b) {
        double total = 0.0;
        for (unsigned w = 0; w < threads / 32; ++w) {
            // Lane 0 after the shuffles down: lane i holds v[i] + v[i + offset]
            // (its own value when i + offset is past the warp) at each step.
            std::array<double, 32> v;
            for (unsigned l = 0; l < 32; ++l) v[l] = in[b * threads + w * 32 + l];
            for (unsigned offset = 16; offset > 0; offset /= 2) {
                // All lanes exchange the values they held before the step, so the new ones are
                // built in a separate array from the old.
                std::array<double, 32> next = v;
                for (unsigned l = 0; l < 32; ++l) next[l] = v[l] + (l + offset < 32 ? v[l + offset] : v[l]);
                v = next;
            }
            // Warps are added from 0.0 in ascending order, as thread 0 does, which the exact
            // comparison below relies on.
            total += v[0];
        }
        EXPECT_EQ(got[b], total) << b;
    }
}

// ---- Warp functions --------------------------------------------------------

// Per thread of a 64-thread block (the second warp cut to `lanes`): the
// results of each shuffle form and vote.
struct warp_results {
    // idx, up, down and xr come from shuffles over the whole warp; the names ending in 4 or 8 come
    // from shuffles confined to sections of that many lanes.
    int idx, up, down, xr, idx8, up4, down4, xor8;
    unsigned ballot;
    int any, all, count, sync_and, sync_or;
    long long wide;
    float f;
};

KORCU_KERNEL void warp_functions_kf(warp_results* out) {
    const int t = int(threadIdx.x), lane = t % 32;
    const unsigned full = 0xffffffffu;
    warp_results r;
    // Every lane receives lane 3's value from its own warp: thread 40 is in the warp that starts
    // at 32, so it gets 35 * 10 = 350.
    r.idx = __shfl_sync(full, t * 10, 3);
    r.up = __shfl_up_sync(full, t, 5);
    r.down = __shfl_down_sync(full, t, 5);
    r.xr = __shfl_xor_sync(full, t, 1);
    r.idx8 = __shfl_sync(full, t, 9, 8);  // lane 9 % 8 of each section of 8
    // With width 4 no value crosses a section's edge: lane 5 gets lane 4's value, while lane 4,
    // first in its section, keeps its own.
    r.up4 = __shfl_up_sync(full, t, 1, 4);
    r.down4 = __shfl_down_sync(full, t, 1, 4);
    r.xor8 = __shfl_xor_sync(full, t, 4, 8);
    r.ballot = __ballot_sync(full, lane % 3 == 0);
    r.any = __any_sync(full, lane == 7);
    // Lane 31 alone votes false, which is enough to make the result 0 in every lane.
    r.all = __all_sync(full, lane < 31);
    // The value needs more than 32 bits: the second warp passes 32 << 40, which a shuffle of the
    // low half alone would turn into 0.
    r.wide = __shfl_sync(full, (long long)t << 40, 0);
    r.f = __shfl_down_sync(full, 0.5f * float(t), 2);
    __syncwarp();
    r.count = __syncthreads_count(t % 4 == 0);
    r.sync_and = __syncthreads_and(t < 1000);
    // Only thread 5 votes true, yet the second warp must see 1 as well. Unlike the votes above,
    // the __syncthreads_ forms combine the whole block.
    r.sync_or = __syncthreads_or(t == 5);
    out[t] = r;
}

TEST_F(device_kernels, warp_shuffles_and_votes_follow_the_programming_guide) {
    constexpr int threads = 64;
    device_buffer<warp_results> out(threads);
    vedariv::launch_kernel(warp_functions_kf, 1, threads, out.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<warp_results> got = out.read();
    for (int t = 0; t < threads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        const int lane = t % 32, base = t - lane;
        const warp_results& r = got[t];
        EXPECT_EQ(r.idx, (base + 3) * 10);
        EXPECT_EQ(r.up, lane >= 5 ? t - 5 : t);
        EXPECT_EQ(r.down, lane + 5 < 32 ? t + 5 : t);
        EXPECT_EQ(r.xr, t ^ 1);
        // lane / 8 * 8 is the start of the lane's section and 1 is 9 % 8: lane 13 reads lane 8 + 1
        // = 9.
        EXPECT_EQ(r.idx8, base + lane / 8 * 8 + 1);
        EXPECT_EQ(r.up4, lane % 4 >= 1 ? t - 1 : t);
        EXPECT_EQ(r.down4, lane % 4 + 1 < 4 ? t + 1 : t);
        EXPECT_EQ(r.xor8, t ^ 4);
        // Bits 0, 3, 6, ..., 30 are set, one for each lane divisible by 3; both warps give the
        // same mask because the vote uses the lane and not the thread.
        EXPECT_EQ(r.ballot, 0x49249249u);
        EXPECT_EQ(r.any, 1);
        EXPECT_EQ(r.all, 0);
        EXPECT_EQ(r.wide, (long long)base << 40);
        EXPECT_EQ(r.f, 0.5f * float(lane + 2 < 32 ? t + 2 : t));
        EXPECT_EQ(r.count, threads / 4);
        EXPECT_EQ(r.sync_and, 1);
        EXPECT_EQ(r.sync_or, 1);
    }
}

// ---- Atomics ---------------------------------------------------------------

// A histogram of bytes into bins in shared memory, merged into global
// memory by one atomic per bin and block; the same on floats by weight.
constexpr int bins = 16;

KORCU_KERNEL void histogram_kf(const unsigned char* in, const float* weight, int n, int* counts, float* weights) {
    __shared__ int local[bins];
    __shared__ float local_w[bins];
    // The bins are shared out whatever the block size. With 256 threads the first 16 clear one bin
    // each and the rest skip the loop; with 4 threads each would clear 4.
    for (int k = threadIdx.x; k < bins; k += blockDim.x) {
        local[k] = 0;
        local_w[k] = 0.0f;
    }
    // No thread may count before every bin is cleared, or a late clear would wipe out its
    // additions.
    __syncthreads();
    // The stride is the number of threads in the launch, so each element is visited exactly once.
    // With 24 blocks of 256, thread 5 of block 2 takes 517, 6661, 12805 and so on.
    for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) {
        atomicAdd(&local[in[i] % bins], 1);
        atomicAdd(&local_w[in[i] % bins], weight[i]);
    }
    // The local bins are final only when every thread of the block has left its loop; merging
    // earlier would lose counts.
    __syncthreads();
    for (int k = threadIdx.x; k < bins; k += blockDim.x) {
        // Each bin is merged by one thread a block, but all blocks add into the same global bins,
        // so this must be atomic too.
        atomicAdd(&counts[k], local[k]);
        atomicAdd(&weights[k], local_w[k]);
    }
}

TEST_F(device_kernels, a_histogram_by_atomic_adds_counts_every_element) {
    constexpr int n = 100000;
    std::mt19937 gen(11);
    std::vector<unsigned char> in(n);
    std::vector<float> weight(n);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < n; ++i) {
        in[i] = static_cast<unsigned char>(gen());
        weight[i] = u(gen);
    }
    std::vector<int> want(bins, 0);
    // The reference sums are kept in double, so their own rounding is negligible beside the float
    // error that the bound below allows.
    std::vector<double> want_w(bins, 0.0);
    for (int i = 0; i < n; ++i) {
        ++want[in[i] % bins];
        want_w[in[i] % bins] += weight[i];
    }
    device_buffer<unsigned char> din(in);
    device_buffer<float> dweight(weight), dweights(std::vector<float>(bins, 0.0f));
    device_buffer<int> dcounts(std::vector<int>(bins, 0));
    vedariv::launch_kernel(histogram_kf, 24, 256, din.get(), dweight.get(), n, dcounts.get(), dweights.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(dcounts.read(), want);
    const std::vector<float> got_w = dweights.read();
    for (int k = 0; k < bins; ++k) {
        // Any order of float additions of m terms in [0, 1) is within
        // m * 2^-24 * (the sum) of the exact one; each term adds one rounding.
        EXPECT_NEAR(got_w[k], want_w[k], want[k] * 0x1p-24 * want_w[k]) << k;
    }
}

// The largest value by a compare-and-swap loop on its bits (no atomicMax
// for float), and every 32-bit integer read-modify-write and the 64-bit add
// once per thread (the 64-bit max and or below). `one` is 1: with a literal
// 1, nvcc writes ~(1 << k) as a funnel shift (shf), which the PTX simulator
// cannot parse.
KORCU_KERNEL void atomics_kf(const float* in, int n, float* max_out, int* ints, unsigned* uns,
                             unsigned long long* ull_sum, int one) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    // The launch has 8 * 128 = 1024 threads for 1000 elements; the last 24 must leave before they
    // touch anything, or the totals below would be off.
    if (i >= n) return;
    auto* bits = reinterpret_cast<int*>(max_out);
    int old = atomicOr(bits, 0);  // an atomic read: other threads swap it meanwhile
    // The test is made on floats, since the bit patterns of negative floats order the other way
    // round as integers. The loop ends once the stored value is at least this thread's, or its own
    // swap succeeds.
    while (in[i] > __int_as_float(old)) {
        // The swap takes place only if the word still holds old. Otherwise seen is the newer
        // value, and the loop compares again with that.
        const int seen = atomicCAS(bits, old, __float_as_int(in[i]));
        if (seen == old) break;
        old = seen;
    }
    atomicSub(&ints[0], 2);
    atomicMin(&ints[1], -i);
    atomicMax(&ints[2], i);
    // i % 31 keeps the shift within bits 0 to 30, so the sign bit is left alone here and in the or
    // below: from all ones this ends at 0x80000000, from zero the or ends at 0x7fffffff.
    atomicAnd(&ints[3], ~(one << (i % 31)));
    atomicOr(&ints[4], one << (i % 31));
    atomicXor(&ints[5], i);
    // Every thread stores the same value, so the result does not depend on which exchange comes
    // last.
    atomicExch(&ints[6], 42);
    atomicInc(&uns[0], 9u);
    atomicDec(&uns[1], 6u);
    atomicAdd(&uns[2], 3u);
    // A thousand additions of 2^33 need more than 32 bits, so an add that lost the upper half
    // would leave 0.
    atomicAdd(ull_sum, 1ull << 33);
}

// Apart from the rest: the PTX simulator has no 64-bit atom.max or atom.or.
KORCU_KERNEL void wide_atomics_kf(int n, unsigned long long* ulls) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    atomicMax(&ulls[0], 1000ull + i);
    // Bits repeat every 64 threads, so with n of at least 64 all of them get set.
    atomicOr(&ulls[1], 1ull << (i % 64));
}


TEST_F(device_kernels, atomics_apply_every_thread_s_update_once) {
    constexpr int n = 1000;
    std::vector<float> in = random_floats(n, 13);
    // The other values lie in [-1, 1), so this one is the only maximum, and the start value of -1
    // below is not above any input.
    in[617] = 5.0f;
    device_buffer<float> din(in), dmax(std::vector<float>{-1.0f});
    device_buffer<int> dints(std::vector<int>{0, 0, 0, -1, 0, 0, 0});
    device_buffer<unsigned> duns(std::vector<unsigned>{0, 0, 0});
    device_buffer<unsigned long long> dsum(std::vector<unsigned long long>{0});
    vedariv::launch_kernel(atomics_kf, 8, 128, din.get(), n, dmax.get(), dints.get(), duns.get(), dsum.get(), 1);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(dmax.read()[0], 5.0f);
    int x = 0;
    for (int i = 0; i < n; ++i) x ^= i;
    EXPECT_EQ(dints.read(), (std::vector<int>{-2 * n, -(n - 1), n - 1, int(0x80000000u), 0x7fffffff, x, 42}));
    // Inc wraps to 0 after 9, so n increments from 0 end at n % 10; dec from
    // 0 wraps to 6 and counts down, so n decrements end at 6 - (n - 1) % 7.
    EXPECT_EQ(duns.read(), (std::vector<unsigned>{n % 10, 6 - (n - 1) % 7, 3u * n}));
    EXPECT_EQ(dsum.read()[0], (1ull << 33) * n);
}

TEST_F(device_kernels, sixty_four_bit_atomic_max_and_or_apply_every_thread_s_update_once) {
    constexpr int n = 1000;
    device_buffer<unsigned long long> dulls(std::vector<unsigned long long>{0, 0});
    vedariv::launch_kernel(wide_atomics_kf, 8, 128, n, dulls.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(dulls.read(), (std::vector<unsigned long long>{1000ull + n - 1, ~0ull}));
}

// ---- A 2-D stencil through a shared tile with a halo ------------------------

constexpr int stencil_block = 16;

// out = the sum of each point and its four neighbours (outside the grid: 0).
KORCU_KERNEL void stencil_kf(const float* in, float* out, int nx, int ny) {
    // The block's 16x16 points sit at 1 to 16 in both directions, with a ring around them for the
    // neighbours' values. The four corners are neither written nor read, as the stencil has no
    // diagonal terms.
    __shared__ float t[stencil_block + 2][stencil_block + 2];
    const int x = blockIdx.x * stencil_block + threadIdx.x, y = blockIdx.y * stencil_block + threadIdx.y;
    const int lx = threadIdx.x + 1, ly = threadIdx.y + 1;
    auto at = [&](int i, int j) { return i >= 0 && i < nx && j >= 0 && j < ny ? in[j * nx + i] : 0.0f; };
    // Threads outside the grid must load as well: with nx = 50, the right neighbour of x = 49 is
    // the 0 stored by the thread at x = 50. Only the write to out is limited to the grid.
    t[ly][lx] = at(x, y);
    // Edge threads also fetch the ring next to them, straight from global memory, because other
    // blocks' shared tiles cannot be read.
    if (threadIdx.x == 0) t[ly][0] = at(x - 1, y);
    if (threadIdx.x == stencil_block - 1) t[ly][lx + 1] = at(x + 1, y);
    if (threadIdx.y == 0) t[0][lx] = at(x, y - 1);
    if (threadIdx.y == stencil_block - 1) t[ly + 1][lx] = at(x, y + 1);
    __syncthreads();
    if (x < nx && y < ny) out[y * nx + x] = t[ly][lx] + t[ly][lx - 1] + t[ly][lx + 1] + t[ly - 1][lx] + t[ly + 1][lx];
}

TEST_F(device_kernels, a_two_dimensional_stencil_on_16x16_blocks_matches_the_plain_loop) {
    constexpr int nx = 50, ny = 37;
    const std::vector<float> in = random_floats(nx * ny, 17);
    std::vector<float> want(nx * ny);
    auto at = [&](int i, int j) { return i >= 0 && i < nx && j >= 0 && j < ny ? in[j * nx + i] : 0.0f; };
    for (int y = 0; y < ny; ++y) {
        // The terms are added in the kernel's order, centre, left, right, up, down, since the
        // results are compared for equality.
        for (int x = 0; x < nx; ++x) want[y * nx + x] = at(x, y) + at(x - 1, y) + at(x + 1, y) + at(x, y - 1) + at(x, y + 1);
    }
    device_buffer<float> din(in), dout(nx * ny);
    const dim3 block(stencil_block, stencil_block);
    // The grid is rounded up: (50 + 15) / 16 = 4 and (37 + 15) / 16 = 3, so the blocks cover 64x48
    // points.
    const dim3 grid((nx + stencil_block - 1) / stencil_block, (ny + stencil_block - 1) / stencil_block);
    vedariv::launch_kernel(stencil_kf, grid, block, din.get(), dout.get(), nx, ny);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(dout.read(), want);
}

// ---- Errors ----------------------------------------------------------------

TEST_F(device_kernels, dynamic_shared_memory_past_48_kib_is_refused) {
    device_buffer<float> din(std::vector<float>(64, 1.0f)), dsums(1);
    // 49153 bytes, one past the limit. The launch after it asks for exactly 49152 and must be
    // accepted, though its 64 threads use only 256 bytes.
    vedariv::launch_kernel(block_sum_kf, vedariv::launch_config{dim3(1), dim3(64), (48u << 10) + 1}, din.get(),
                           dsums.get());
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    vedariv::launch_kernel(block_sum_kf, vedariv::launch_config{dim3(1), dim3(64), 48u << 10}, din.get(), dsums.get());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(dsums.read()[0], 64.0f);
}


// ---- Streams, events, symbols and the other runtime calls -------------------

KORCU_KERNEL void square_plus_kf(float* x, int n, float add) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) x[i] = x[i] * x[i] + add;
}

// Three streams, each copying its part in, running two kernels on it and
// copying it out; timed with events around the whole.
TEST_F(device_kernels, a_three_stream_pipeline_gives_each_part_its_two_kernels_in_order) {
    constexpr int parts = 3, part = 1000, n = parts * part;
    float* host = nullptr;
    // Page-locked memory lets the asynchronous copies below work on the host buffer directly.
    ASSERT_EQ(cudaMallocHost(&host, n * sizeof(float)), cudaSuccess);
    for (int i = 0; i < n; ++i) host[i] = float(i % 97) * 0.25f;
    // The pipeline writes its results back over host, so the inputs are kept here for the check.
    const std::vector<float> in(host, host + n);
    device_buffer<float> d(n);
    cudaStream_t streams[parts];
    for (cudaStream_t& s : streams) ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    cudaEvent_t start, stop;
    ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&stop), cudaSuccess);
    EXPECT_EQ(cudaEventRecord(start), cudaSuccess);
    // Commands within one stream run in the order given, so copy in, two kernels and copy out need
    // no waits between them. The parts do not overlap, so the streams may run at the same time.
    for (int k = 0; k < parts; ++k) {
        float* dp = d.get() + k * part;
        EXPECT_EQ(cudaMemcpyAsync(dp, host + k * part, part * sizeof(float), cudaMemcpyHostToDevice, streams[k]),
                  cudaSuccess);
        // (1000 + 127) / 128 = 8 blocks give 1024 threads; the kernel's bound on i makes the 24
        // past the part do nothing.
        const vedariv::launch_config cfg{dim3((part + 127) / 128), dim3(128), 0, streams[k]};
        vedariv::launch_kernel(square_plus_kf, cfg, dp, part, 1.0f);
        vedariv::launch_kernel(square_plus_kf, cfg, dp, part, float(k));
        EXPECT_EQ(cudaMemcpyAsync(host + k * part, dp, part * sizeof(float), cudaMemcpyDeviceToHost, streams[k]),
                  cudaSuccess);
    }
    // The last stream waits for the others' work before the stop event.
    cudaEvent_t parts_done;
    ASSERT_EQ(cudaEventCreate(&parts_done), cudaSuccess);
    EXPECT_EQ(cudaEventRecord(parts_done, streams[0]), cudaSuccess);
    EXPECT_EQ(cudaStreamWaitEvent(streams[parts - 1], parts_done, 0), cudaSuccess);
    EXPECT_EQ(cudaEventRecord(stop, streams[parts - 1]), cudaSuccess);
    EXPECT_EQ(cudaEventSynchronize(stop), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(parts_done), cudaSuccess);
    // The copies out are asynchronous, so host may be read only after every stream has finished.
    for (cudaStream_t s : streams) EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    // Starting below zero makes the check fail if the call leaves the time unset.
    float ms = -1.0f;
    EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
    EXPECT_GE(ms, 0.0f);
    for (int i = 0; i < n; ++i) {
        const float once = in[i] * in[i] + 1.0f;
        ASSERT_EQ(host[i], once * once + float(i / part)) << i;
    }
    EXPECT_EQ(cudaEventDestroy(start), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(stop), cudaSuccess);
    for (cudaStream_t s : streams) EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(host), cudaSuccess);
}

__constant__ float coefficients[8];
// The variable keeps its value from launch to launch, so the test sets it to 0 before it counts.
__device__ int launches_seen;

KORCU_KERNEL void polynomial_kf(const float* x, float* y, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    // Only the first thread of the first block adds, so the count goes up by one a launch and not
    // by one a thread.
    if (i == 0) atomicAdd(&launches_seen, 1);
    if (i >= n) return;
    float acc = 0.0f;  // Horner's rule, highest coefficient first
    for (int k = 7; k >= 0; --k) acc = acc * x[i] + coefficients[k];
    y[i] = acc;
}

TEST_F(device_kernels, a_constant_table_is_read_by_every_thread_and_symbols_copy_both_ways) {
    // Powers of two and x in eighths: every step of Horner's rule is exact,
    // fused or not.
    const float c[8] = {1.0f, -2.0f, 0.5f, 4.0f, -0.25f, 1.0f, 0.0f, 2.0f};
    ASSERT_EQ(cudaMemcpyToSymbol(coefficients, c, sizeof c), cudaSuccess);
    const int zero = 0;
    ASSERT_EQ(cudaMemcpyToSymbol(launches_seen, &zero, sizeof zero), cudaSuccess);
    constexpr int n = 300;
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i) x[i] = float(i % 17 - 8) / 8.0f;
    device_buffer<float> dx(x), dy(n);
    vedariv::launch_kernel(polynomial_kf, 3, 128, dx.get(), dy.get(), n);
    // The second launch writes the same values to y again; its purpose here is to bring the launch
    // count to 2.
    vedariv::launch_kernel(polynomial_kf, 3, 128, dx.get(), dy.get(), n);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<float> got = dy.read();
    for (int i = 0; i < n; ++i) {
        float acc = 0.0f;
        for (int k = 7; k >= 0; --k) acc = acc * x[i] + c[k];
        ASSERT_EQ(got[i], acc) << i;
    }
    int seen = -1;
    EXPECT_EQ(cudaMemcpyFromSymbol(&seen, launches_seen, sizeof seen), cudaSuccess);
    EXPECT_EQ(seen, 2);
    float back[2] = {};
    // The last argument is an offset in bytes: 12 skips three floats, so elements 3 and 4 arrive.
    EXPECT_EQ(cudaMemcpyFromSymbol(back, coefficients, sizeof back, 3 * sizeof(float)), cudaSuccess);
    EXPECT_EQ(back[0], 4.0f);
    EXPECT_EQ(back[1], -0.25f);
}

TEST_F(device_kernels, a_copy_past_a_symbol_s_end_is_refused) {
    const float c[8] = {};
    // 32 bytes from offset 4 would end at byte 36 of a 32-byte symbol.
    EXPECT_EQ(cudaMemcpyToSymbol(coefficients, c, sizeof c, sizeof(float)), cudaErrorInvalidValue);
    // The failed copy also leaves its error pending besides returning it; this read checks that
    // and clears it.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

KORCU_KERNEL void add_index_kf(int* x, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) x[i] += i;
}

TEST_F(device_kernels, managed_memory_is_read_and_written_by_host_and_kernels_and_memset_fills_bytes) {
    constexpr int n = 1000;
    int* m = nullptr;
    ASSERT_EQ(cudaMallocManaged(&m, n * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemset(m, 0, n * sizeof(int)), cudaSuccess);
    // The host touches managed memory only after a synchronize, here and after the launch and the
    // second memset below.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (int i = 0; i < n; ++i) ASSERT_EQ(m[i], 0);
    for (int i = 0; i < n; ++i) m[i] = 3 * i;
    vedariv::launch_kernel(add_index_kf, 8, 128, m, n);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (int i = 0; i < n; ++i) ASSERT_EQ(m[i], 4 * i);
    ASSERT_EQ(cudaMemsetAsync(m + 10, 0x01, 3, 0), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // The memset covers three bytes of element 10, the low ones on a little-endian machine. The
    // top byte of its former value 40 is 0, so the result is 0x00010101.
    EXPECT_EQ(m[10], 0x00010101 | (40 & ~0xffffff));
    EXPECT_EQ(cudaFree(m), cudaSuccess);
}

TEST_F(device_kernels, device_properties_give_the_launch_limits) {
    int device = -1;
    ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
    cudaDeviceProp p;
    ASSERT_EQ(cudaGetDeviceProperties(&p, device), cudaSuccess);
    EXPECT_EQ(p.warpSize, 32);
    // These are the limits that the refused shapes above go past by one: 1024 threads a block,
    // block z of 64, grid y and z of 65535.
    EXPECT_EQ(p.maxThreadsPerBlock, 1024);
    EXPECT_EQ(p.maxThreadsDim[2], 64);
    EXPECT_EQ(p.maxGridSize[1], 65535);
    EXPECT_EQ(p.maxGridSize[2], 65535);
    EXPECT_GE(p.sharedMemPerBlock, std::size_t(48) << 10);
    EXPECT_GT(p.multiProcessorCount, 0);
    EXPECT_GT(std::strlen(p.name), 0u);
    RUVOVERA3_HOST_ONLY(EXPECT_EQ(p.multiProcessorCount, vedariv::host_runtime::worker_count()));
}

// ---- Barriers a block does not all reach (host backend: a device may hang) --

#if !RUVOVERA3_BACKEND_CUDA
KORCU_KERNEL void early_return_kf(int* out) {
    // In the 64-thread block the test launches, threads 48 to 63 leave while 0 to 47 wait for
    // them.
    if (threadIdx.x >= 48) return;
    __syncthreads();
    out[threadIdx.x] = 1;
}

KORCU_KERNEL void divergent_barrier_kf(int* out) {
    if (threadIdx.x % 2 == 0) {
        __syncthreads();
        out[threadIdx.x] = 1;
    }
}

KORCU_KERNEL void partial_warp_mask_kf(int* out) {
    // Lanes 0-15 wait for lane 20, which returned.
    if (threadIdx.x >= 16) return;
    // The mask has bits 0 to 20 set, so the waiting lanes name lane 20 both as a participant and
    // as the source.
    out[threadIdx.x] = __shfl_sync(0x1fffffu, int(threadIdx.x), 20);
}

KORCU_KERNEL void crossed_waits_kf(int* out) {
    // Every thread waits, the even ones at the barrier, the odd ones for the
    // even lanes at a shuffle: the last to wait has no one to hand over to.
    if (threadIdx.x % 2 == 0) {
        __syncthreads();
    } else {
        out[threadIdx.x] = __shfl_sync(0xffffffffu, int(threadIdx.x), 0);
    }
}

TEST_F(device_kernels, a_barrier_some_threads_never_reach_ends_the_launch_with_a_launch_failure) {
    using kernel_t = void (*)(int*);
    struct stuck_case {
        // name labels the trace, while kernel_name is the text that the runtime's message must
        // contain.
        const char* name;
        kernel_t kernel;
        const char* kernel_name;
    };
    const stuck_case cases[] = {{"early return", early_return_kf, "early_return_kf"},
                                {"divergent barrier", divergent_barrier_kf, "divergent_barrier_kf"},
                                {"warp mask naming a returned lane", partial_warp_mask_kf, "partial_warp_mask_kf"},
                                {"barrier and shuffle waiting on each other", crossed_waits_kf, "crossed_waits_kf"}};
    for (const stuck_case& c : cases) {
        SCOPED_TRACE(c.name);
        device_buffer<int> out(std::vector<int>(64, 0));
        testing::internal::CaptureStderr();
        vedariv::launch_kernel(c.kernel, 4, 64, out.get());
        // The capture ends before the synchronize, so the message has to be printed by the time
        // the launch call returns.
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
        // This read clears the error, so the sound launch below and the next case are judged on
        // their own.
        EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
        // One line for the launch, although all four of its blocks get stuck.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(c.kernel_name), std::string::npos) << err;
        EXPECT_NE(err.find("never reach"), std::string::npos) << err;
        // The next launch of a sound kernel runs as usual.
        device_buffer<float> din(std::vector<float>(64, 1.0f)), dsums(1);
        vedariv::launch_kernel(block_sum_kf, vedariv::launch_config{dim3(1), dim3(64), 64 * sizeof(float)}, din.get(),
                               dsums.get());
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(dsums.read()[0], 64.0f);
    }
}

// The schedules permute blocks and the start order of threads; barriers keep
// their meaning, so a kernel without a race gives the same bits.
TEST_F(device_kernels, barrier_kernels_give_the_same_bits_under_every_schedule) {
    namespace hr = vedariv::host_runtime;
    constexpr unsigned threads = 128, blocks = 20;
    const std::vector<float> in = random_floats(threads * blocks, 23);
    device_buffer<float> din(in), dsums(blocks);
    std::vector<float> first;
    // The schedule is global to the runtime and is put back by hand at the end. The loop therefore
    // uses EXPECT and not ASSERT, which would return on a failure and skip that.
    const hr::schedule saved = hr::current_schedule();
    for (hr::schedule s : {hr::schedule{hr::schedule::in_order, 0}, {hr::schedule::reversed, 0},
                           {hr::schedule::shuffled, 1}, {hr::schedule::shuffled, 2}}) {
        hr::set_schedule(s);
        vedariv::launch_kernel(block_sum_kf, vedariv::launch_config{dim3(blocks), dim3(threads), threads * 4},
                               din.get(), dsums.get());
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        // The in-order run comes first and sets the bits that the later schedules must reproduce.
        if (first.empty()) first = dsums.read();
        EXPECT_EQ(dsums.read(), first) << int(s.order) << " " << s.seed;
    }
    hr::set_schedule(saved);
}

// Dynamic shared memory starts as the allocation fill when it is on.
KORCU_KERNEL void read_shared_kf(unsigned* out) {
    // The kernel reads this memory without ever writing it, so what it copies out is what the
    // block found there at its start.
    KORCU_DYNAMIC_SHARED(unsigned, s);
    out[blockIdx.x * blockDim.x + threadIdx.x] = s[threadIdx.x];
}

TEST_F(device_kernels, dynamic_shared_memory_starts_filled_when_the_allocation_fill_is_on) {
    namespace hr = vedariv::host_runtime;
    device_buffer<unsigned> out(64);
    hr::set_allocation_fill(true);
    vedariv::launch_kernel(read_shared_kf, vedariv::launch_config{dim3(2), dim3(32), 32 * 4}, out.get());
    // Switched off before any check, so the buffers of later cases are not filled.
    hr::set_allocation_fill(false);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(out.read(), std::vector<unsigned>(64, hr::allocation_fill_word));
}
#endif

// A million threads that meet at barriers, as many blocks' worth of
// contexts come and go.
KORCU_KERNEL void rotate_kf(int* out) {
    // The array bounds the block size at 256 threads; a larger block would write past it.
    __shared__ int s[256];
    const unsigned t = threadIdx.x;
    int v = int(blockIdx.x * blockDim.x + t);
    for (int round = 0; round < 2; ++round) {
        s[t] = v;
        __syncthreads();
        v = s[(t + 1) % blockDim.x];
        // Without this barrier a neighbour could store its next value before this thread has read
        // the current one.
        __syncthreads();
    }
    out[blockIdx.x * blockDim.x + t] = v;
}

// (Four barriers a thread: under ThreadSanitizer each switch is slow.)
TEST_F(device_kernels, a_million_thread_barrier_kernel_runs_to_the_end) {
    constexpr unsigned threads = 256, blocks = 4096;
    device_buffer<int> out(threads * blocks);
    vedariv::launch_kernel(rotate_kf, blocks, threads, out.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<int> got = out.read();
    for (unsigned g = 0; g < got.size(); ++g) {
        // Two rounds move each value two places within its block: thread 255 of block 1 ends with
        // 256 + (255 + 2) % 256 = 257.
        ASSERT_EQ(got[g], int(g / threads * threads + (g % threads + 2) % threads)) << g;
    }
}

}  // namespace
