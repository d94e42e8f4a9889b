// Bugs that pass on a GPU often enough to ship, one per argument, for
// ruvovera3-check to find: "race" sums in shared memory with a barrier
// missing, "barrier" has half a block wait at a barrier the other half
// never reaches, "free" frees a pinned buffer that an asynchronous copy
// still fills, "hang" has a thread wait for a flag that a later thread of
// its block sets, "clean" does it all right.
#include "../cuda_check.h"

#include <cstdio>
#include <cstring>

__global__ void block_sum(const float* in, float* out, int barrier) {
    __shared__ float s[64];
    const unsigned t = threadIdx.x;
    s[t] = in[t];
    if (barrier) __syncthreads();
    if (t == 0) {
        float sum = 0;
        for (int i = 0; i < 64; ++i) sum += s[i];
        *out = sum;
    }
}

__global__ void half_barrier(float* out) {
    if (threadIdx.x < 16) {
        __syncthreads();
        out[threadIdx.x] = 1.0f;
    }
}

__global__ void wait_for_last_thread(volatile int* flag) {
    if (threadIdx.x == blockDim.x - 1) *flag = 1;
    while (*flag == 0) {
    }
}

int main(int argc, char** argv) {
    const char* bug = argc > 1 ? argv[1] : "clean";
    float *din, *dout, *pinned;
    CUDA_CHECK(cudaMalloc(&din, 64 * sizeof(float)));
    CUDA_CHECK(cudaMalloc(&dout, sizeof(float)));
    CUDA_CHECK(cudaMallocHost(&pinned, 64 * sizeof(float)));
    for (int i = 0; i < 64; ++i) pinned[i] = 1.0f;
    CUDA_CHECK(cudaMemcpy(din, pinned, 64 * sizeof(float), cudaMemcpyHostToDevice));
    cudaStream_t stream;
    CUDA_CHECK(cudaStreamCreate(&stream));

    if (std::strcmp(bug, "hang") == 0) {
        int* flag;
        CUDA_CHECK(cudaMalloc(&flag, sizeof(int)));
        CUDA_CHECK(cudaMemset(flag, 0, sizeof(int)));
        wait_for_last_thread<<<1, 32>>>(flag);
        CUDA_CHECK(cudaDeviceSynchronize());
    }
    if (std::strcmp(bug, "barrier") == 0) {
        half_barrier<<<1, 32>>>(din);
        if (cudaDeviceSynchronize() == cudaSuccess) return 1;
    }
    block_sum<<<1, 64, 0, stream>>>(din, dout, std::strcmp(bug, "race") != 0);
    CUDA_CHECK(cudaGetLastError());
    CUDA_CHECK(cudaMemcpyAsync(pinned, dout, sizeof(float), cudaMemcpyDeviceToHost, stream));
    if (std::strcmp(bug, "free") == 0) {
        CUDA_CHECK(cudaFreeHost(pinned));
        pinned = nullptr;
    }
    CUDA_CHECK(cudaStreamSynchronize(stream));
    if (pinned != nullptr) {
        std::printf("sum %.1f\n", pinned[0]);
        CUDA_CHECK(cudaFreeHost(pinned));
    }
    CUDA_CHECK(cudaStreamDestroy(stream));
    CUDA_CHECK(cudaFree(din));
    CUDA_CHECK(cudaFree(dout));
    return 0;
}
