// An ordinary CUDA kernel that cooperates within its blocks: each block
// sums its part of a buffer in shared memory, with a barrier between the
// steps of the tree, and then one atomic add per block gives the total. The
// same source runs on a GPU (cuda backend) and on host threads (host
// backend), where the threads of a block run as cooperating contexts.
//
// Plain CUDA: a <<<>>> launch and extern __shared__, which the host
// backend's front end translates (ruvovera3_add_cuda_sources).
#include <ruvovera3.hpp>

#include <cstdio>
#include <vector>

// Sums of 256 integers and the total, in integers: exact in any order, so
// the device's result and the host's compare equal.
__global__ void block_sum_kf(const int* in, int n, unsigned long long* total) {
    extern __shared__ int partial[];  // blockDim.x ints, from the launch
    __shared__ int block_total;          // one per block
    const unsigned t = threadIdx.x;
    int sum = 0;
    for (int i = int(blockIdx.x * blockDim.x + t); i < n; i += int(gridDim.x * blockDim.x)) sum += in[i];
    partial[t] = sum;
    __syncthreads();
    for (unsigned half = blockDim.x / 2; half > 0; half /= 2) {
        if (t < half) partial[t] += partial[t + half];
        __syncthreads();
    }
    if (t == 0) {
        block_total = partial[0];
        atomicAdd(total, (unsigned long long)block_total);
    }
}

int main() {
    const int n = 1000000, threads = 256, blocks = 64;
    std::vector<int> values(n);
    unsigned long long want = 0;
    for (int i = 0; i < n; ++i) {
        values[i] = i % 1000;
        want += unsigned(values[i]);
    }
    int* d = nullptr;
    unsigned long long* dtotal = nullptr;
    if (cudaMalloc(&d, n * sizeof(int)) != cudaSuccess || cudaMalloc(&dtotal, sizeof *dtotal) != cudaSuccess) {
        std::printf("cudaMalloc: %s\n", cudaGetErrorString(cudaGetLastError()));
        return 1;
    }
    cudaMemcpy(d, values.data(), n * sizeof(int), cudaMemcpyHostToDevice);
    cudaMemset(dtotal, 0, sizeof *dtotal);
    block_sum_kf<<<blocks, threads, threads * sizeof(int)>>>(d, n, dtotal);
    cudaDeviceSynchronize();
    unsigned long long total = 0;
    cudaMemcpy(&total, dtotal, sizeof total, cudaMemcpyDeviceToHost);
    const int failed = vedariv::cuda_errortrap("block_sum_kf");
    cudaFree(d);
    cudaFree(dtotal);
    if (failed != 0) return 1;
    std::printf("sum of %d values: %llu (expected %llu)\n", n, total, want);
    return total == want ? 0 : 1;
}
