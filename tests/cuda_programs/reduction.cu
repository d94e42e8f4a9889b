// Block sums in dynamic shared memory by a templated kernel, for int, float
// and double: reduce<T, 256><<<blocks, 256, 256 * sizeof(T)>>>, the partial
// sums added on the host.
#include "cuda_check.h"

#include <cstdio>
#include <vector>

template <typename T, unsigned BLOCK>
__global__ void reduce(const T* in, T* out, unsigned n) {
    extern __shared__ __align__(sizeof(double)) unsigned char smem[];
    T* partial = reinterpret_cast<T*>(smem);
    unsigned t = threadIdx.x;
    unsigned i = blockIdx.x * BLOCK + t;
    partial[t] = i < n ? in[i] : T(0);
    __syncthreads();
    for (unsigned half = BLOCK / 2; half > 0; half >>= 1) {
        if (t < half) partial[t] += partial[t + half];
        __syncthreads();
    }
    if (t == 0) out[blockIdx.x] = partial[0];
}

template <typename T>
bool check(const char* name, unsigned n) {
    std::vector<T> values(n);
    T want = 0;
    for (unsigned i = 0; i < n; ++i) {
        values[i] = T(i % 100) / T(4);
        want += values[i];
    }
    const unsigned blocks = (n + 255) / 256;
    T *din, *dout;
    CUDA_CHECK(cudaMalloc(&din, n * sizeof(T)));
    CUDA_CHECK(cudaMalloc(&dout, blocks * sizeof(T)));
    CUDA_CHECK(cudaMemcpy(din, values.data(), n * sizeof(T), cudaMemcpyHostToDevice));
    int shared_bytes = 256 * sizeof(T);
    reduce<T, 256><<<blocks, 256, shared_bytes>>>(din, dout, n);
    CUDA_CHECK(cudaGetLastError());
    std::vector<T> partials(blocks);
    CUDA_CHECK(cudaMemcpy(partials.data(), dout, blocks * sizeof(T), cudaMemcpyDeviceToHost));
    T sum = 0;
    for (T p : partials) sum += p;
    CUDA_CHECK(cudaFree(din));
    CUDA_CHECK(cudaFree(dout));
    std::printf("reduction<%s>: %u values, sum %.2f, expected %.2f\n", name, n, double(sum), double(want));
    return sum == want;
}

int main() {
    bool ok = check<int>("int", 100000);
    ok = check<float>("float", 4096) && ok;
    ok = check<double>("double", 100000) && ok;
    return ok ? 0 : 1;
}
