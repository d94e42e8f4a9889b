// A block reduction as CUDA programmers write it with cooperative groups:
// each warp-sized tile reduces its values with cg::reduce, the tiles'
// leaders meet in shared memory, and the first tile reduces their sums.
// Integer data, so the result is the same on every device and backend; the
// program checks itself and prints what it found.
#include <cooperative_groups.h>
#include <cooperative_groups/reduce.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

namespace cg = cooperative_groups;

#define CHECK(call)                                                                      \
    do {                                                                                 \
        cudaError_t err_ = (call);                                                       \
        if (err_ != cudaSuccess) {                                                       \
            std::printf("%s:%d: %s\n", __FILE__, __LINE__, cudaGetErrorString(err_));    \
            return 1;                                                                    \
        }                                                                                \
    } while (0)

constexpr int kThreads = 256;

__global__ void block_sums(const int* in, int n, long long* sums, int* tile_maxima) {
    __shared__ long long partial[kThreads / 32];
    cg::thread_block block = cg::this_thread_block();
    cg::thread_block_tile<32> tile = cg::tiled_partition<32>(block);

    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    const int v = i < n ? in[i] : 0;
    const long long tile_sum = cg::reduce(tile, (long long)v, cg::plus<long long>());
    const int tile_max = cg::reduce(tile, v, cg::greater<int>());
    if (tile.thread_rank() == 0) {
        partial[tile.meta_group_rank()] = tile_sum;
        tile_maxima[blockIdx.x * tile.meta_group_size() + tile.meta_group_rank()] = tile_max;
    }
    block.sync();
    if (tile.meta_group_rank() == 0) {
        const long long p = tile.thread_rank() < tile.meta_group_size() ? partial[tile.thread_rank()] : 0;
        const long long total = cg::reduce(tile, p, cg::plus<long long>());
        if (tile.thread_rank() == 0) sums[blockIdx.x] = total;
    }
}

int main() {
    const int n = 1000;
    const int blocks = (n + kThreads - 1) / kThreads;
    const int tiles = blocks * (kThreads / 32);
    std::vector<int> in(n);
    for (int i = 0; i < n; ++i) in[i] = (i * 7919) % 1009 - 500;

    int* d_in = nullptr;
    long long* d_sums = nullptr;
    int* d_maxima = nullptr;
    CHECK(cudaMalloc(&d_in, n * sizeof(int)));
    CHECK(cudaMalloc(&d_sums, blocks * sizeof(long long)));
    CHECK(cudaMalloc(&d_maxima, tiles * sizeof(int)));
    CHECK(cudaMemcpy(d_in, in.data(), n * sizeof(int), cudaMemcpyHostToDevice));
    block_sums<<<blocks, kThreads>>>(d_in, n, d_sums, d_maxima);
    CHECK(cudaGetLastError());
    std::vector<long long> sums(blocks);
    std::vector<int> maxima(tiles);
    CHECK(cudaMemcpy(sums.data(), d_sums, blocks * sizeof(long long), cudaMemcpyDeviceToHost));
    CHECK(cudaMemcpy(maxima.data(), d_maxima, tiles * sizeof(int), cudaMemcpyDeviceToHost));
    CHECK(cudaFree(d_in));
    CHECK(cudaFree(d_sums));
    CHECK(cudaFree(d_maxima));

    int failures = 0;
    for (int b = 0; b < blocks; ++b) {
        long long want = 0;
        for (int i = b * kThreads; i < (b + 1) * kThreads && i < n; ++i) want += in[i];
        std::printf("block %d: sum %lld\n", b, sums[b]);
        if (sums[b] != want) {
            std::printf("block %d: expected %lld\n", b, want);
            ++failures;
        }
    }
    for (int t = 0; t < tiles; ++t) {
        int want = INT_MIN;  // threads past n contribute 0
        for (int i = t * 32; i < (t + 1) * 32; ++i) want = std::max(want, i < n ? in[i] : 0);
        if (maxima[t] != want) {
            std::printf("tile %d: max %d, expected %d\n", t, maxima[t], want);
            ++failures;
        }
    }
    std::printf("%s\n", failures == 0 ? "cooperative_groups: ok" : "cooperative_groups: FAILED");
    return failures == 0 ? 0 : 1;
}
