// Kernels that more than one file runs (tests and benchmarks, or tests of
// two folders): written once, so that what the benchmarks time is the
// kernel the tests check. Each includer gets
// its own copy (internal linkage), as with a kernel of its own file.
#ifndef RUVOVERA3_TESTS_KERNELS_HPP
#define RUVOVERA3_TESTS_KERNELS_HPP

#include "ruvovera3.hpp"

namespace shared_kernels {
namespace {

constexpr int tile = 16;

// Each block sums its blockDim.x elements in a tree over dynamic shared
// memory: s[t] += s[t + half] for half = blockDim.x / 2, ..., 1.
KORCU_KERNEL void block_sum_kf(const float* in, float* sums) {
    KORCU_DYNAMIC_SHARED(float, s);
    const unsigned t = threadIdx.x;
    s[t] = in[blockIdx.x * blockDim.x + t];
    __syncthreads();
    for (unsigned half = blockDim.x / 2; half > 0; half /= 2) {
        if (t < half) s[t] += s[t + half];
        __syncthreads();
    }
    if (t == 0) sums[blockIdx.x] = s[0];
}

// c = a b for n x n row-major matrices, n a multiple of the tile; a grid of
// (n / tile)^2 blocks of tile x tile threads. Static shared memory and two
// barriers a tile.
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

// Blocks of at most 256 threads pass each thread's global index round the
// block, one place a round, two barriers a round: thread t of block b ends
// with b * blockDim.x + (t + rounds) % blockDim.x.
KORCU_KERNEL void rotate_kf(int rounds, int* out) {
    __shared__ int s[256];
    const unsigned t = threadIdx.x;
    int v = int(blockIdx.x * blockDim.x + t);
    for (int round = 0; round < rounds; ++round) {
        s[t] = v;
        __syncthreads();
        v = s[(t + 1) % blockDim.x];
        __syncthreads();
    }
    out[blockIdx.x * blockDim.x + t] = v;
}

}  // namespace
}  // namespace shared_kernels

#endif  // RUVOVERA3_TESTS_KERNELS_HPP
