// C = A B by tiles: each block stages a tile of A and of B in static shared
// memory, with a barrier before and after each use.
#include <cuda_runtime.h>

#include "cuda_check.h"

#include <cstdio>
#include <vector>

#define TILE 16

__global__ void matrix_multiply(const float* A, const float* B, float* C, int n) {
    __shared__ float as[TILE][TILE];
    __shared__ float bs[TILE][TILE];
    int row = blockIdx.y * TILE + threadIdx.y;
    int col = blockIdx.x * TILE + threadIdx.x;
    float sum = 0.0f;
    for (int t = 0; t < n / TILE; ++t) {
        as[threadIdx.y][threadIdx.x] = A[row * n + t * TILE + threadIdx.x];
        bs[threadIdx.y][threadIdx.x] = B[(t * TILE + threadIdx.y) * n + col];
        __syncthreads();
        for (int k = 0; k < TILE; ++k) sum += as[threadIdx.y][k] * bs[k][threadIdx.x];
        __syncthreads();
    }
    C[row * n + col] = sum;
}

int main() {
    const int n = 64;
    std::vector<float> a(n * n), b(n * n), c(n * n);
    for (int i = 0; i < n * n; ++i) {
        a[i] = float(i % 7);
        b[i] = float(i % 5);
    }
    float *da, *db, *dc;
    size_t bytes = a.size() * sizeof(float);
    CUDA_CHECK(cudaMalloc((void**)&da, bytes));
    CUDA_CHECK(cudaMalloc((void**)&db, bytes));
    CUDA_CHECK(cudaMalloc((void**)&dc, bytes));
    CUDA_CHECK(cudaMemcpy(da, a.data(), bytes, cudaMemcpyHostToDevice));
    CUDA_CHECK(cudaMemcpy(db, b.data(), bytes, cudaMemcpyHostToDevice));
    dim3 threads(TILE, TILE);
    dim3 grid(n / TILE, n / TILE);
    matrix_multiply<<<grid, threads>>>(da, db, dc, n);
    CUDA_CHECK(cudaGetLastError());
    CUDA_CHECK(cudaDeviceSynchronize());
    CUDA_CHECK(cudaMemcpy(c.data(), dc, bytes, cudaMemcpyDeviceToHost));
    int wrong = 0;
    double trace = 0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            float want = 0;
            for (int k = 0; k < n; ++k) want += a[i * n + k] * b[k * n + j];
            wrong += c[i * n + j] != want;
        }
        trace += c[i * n + i];
    }
    cudaFree(da);
    cudaFree(db);
    cudaFree(dc);
    std::printf("matrix_multiply: %dx%d, %d wrong, trace %.1f\n", n, n, wrong, trace);
    return wrong == 0 ? 0 : 1;
}
