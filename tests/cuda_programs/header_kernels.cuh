// Kernels kept in a header of the program's own, as CUDA projects keep
// their templates: a templated kernel staging through extern __shared__
// memory, and the launch of it, its type deduced from the argument.
#ifndef HEADER_KERNELS_CUH
#define HEADER_KERNELS_CUH

#include "cuda_check.h"

// Reverses each block's part of data through the block's shared memory.
template <class T>
__global__ void reverse_blocks(T* data) {
    extern __shared__ unsigned char stage_bytes[];
    T* stage = reinterpret_cast<T*>(stage_bytes);
    unsigned t = threadIdx.x, base = blockIdx.x * blockDim.x;
    stage[t] = data[base + t];
    __syncthreads();
    data[base + t] = stage[blockDim.x - 1 - t];
}

template <class T>
__global__ void fill(T* out, int n, T value) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = value * T(i % 5);
}

// n a multiple of block.
template <class T>
void reverse_in_blocks(T* data, int n, int block) {
    reverse_blocks<<<n / block, block, block * sizeof(T)>>>(data);
    CUDA_CHECK(cudaGetLastError());
}

#endif
