// The launch forms programs use besides the plain one: in a macro, through
// a function pointer, with default arguments and NULL or 0 for pointers, on
// a stream with shared memory declared at namespace scope.
#include "cuda_check.h"

#include <cstdio>

#define LAUNCH_1D(kernel, n, ...) kernel<<<((n) + 127) / 128, 128>>>(__VA_ARGS__)

namespace kernels {
__global__ void fill(int* out, int n, int value = 7, const int* offsets = NULL) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = value + (offsets ? offsets[i] : 0);
}
}  // namespace kernels

__global__ void scale(int* data, int n, int factor) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) data[i] *= factor;
}

extern __shared__ int stage[];

// Reverses each block's part through the shared memory declared above.
__global__ void reverse_blocks(int* data) {
    unsigned t = threadIdx.x, base = blockIdx.x * blockDim.x;
    stage[t] = data[base + t];
    __syncthreads();
    data[base + t] = stage[blockDim.x - 1 - t];
}

static int failures = 0;

// Compares the device's n values with the host's model of them.
static void expect(const char* form, const int* d, const int* want, int n) {
    int h[256], wrong = 0, s = 0;
    CUDA_CHECK(cudaMemcpy(h, d, n * sizeof(int), cudaMemcpyDeviceToHost));
    for (int i = 0; i < n; ++i) {
        wrong += h[i] != want[i];
        s += h[i] * (i + 1);
    }
    std::printf("%s: weighted sum %d, %d wrong\n", form, s, wrong);
    failures += wrong;
}

int main() {
    const int n = 256;
    int *d, *offsets, off[n], want[n];
    CUDA_CHECK(cudaMalloc(&d, n * sizeof(int)));
    CUDA_CHECK(cudaMalloc(&offsets, n * sizeof(int)));
    kernels::fill<<<2, 128>>>(offsets, n, 1);  // the last argument's default
    for (int i = 0; i < n; ++i) off[i] = 1;
    expect("default argument", offsets, off, n);
    kernels::fill<<<2, 128>>>(d, n);  // both defaults
    for (int i = 0; i < n; ++i) want[i] = 7;
    expect("two default arguments", d, want, n);
    kernels::fill<<<2, 128>>>(d, n, 3, 0);  // 0 for a pointer
    for (int i = 0; i < n; ++i) want[i] = 3;
    expect("0 for a pointer", d, want, n);
    LAUNCH_1D(kernels::fill, n, d, n, 2, offsets);
    for (int i = 0; i < n; ++i) want[i] = 2 + off[i];
    expect("launch in a macro", d, want, n);
    void (*op)(int*, int, int) = scale;
    op<<<dim3(2), dim3(128)>>>(d, n, 3);
    (*op)<<<2u, size_t(128)>>>(d, n, 2);
    for (int i = 0; i < n; ++i) want[i] *= 6;
    expect("function pointer", d, want, n);
    cudaStream_t stream;
    CUDA_CHECK(cudaStreamCreate(&stream));
    for (int i = 0; i < n; ++i) off[i] = i;
    CUDA_CHECK(cudaMemcpy(d, off, n * sizeof(int), cudaMemcpyHostToDevice));
    reverse_blocks<<<4, 64, 64 * sizeof(int), stream>>>(d);
    CUDA_CHECK(cudaGetLastError());
    CUDA_CHECK(cudaStreamSynchronize(stream));
    CUDA_CHECK(cudaStreamDestroy(stream));
    for (int i = 0; i < n; ++i) want[i] = i / 64 * 64 + 63 - i % 64;
    expect("stream, shared memory at namespace scope", d, want, n);
    CUDA_CHECK(cudaFree(d));
    CUDA_CHECK(cudaFree(offsets));
    return failures == 0 ? 0 : 1;
}
