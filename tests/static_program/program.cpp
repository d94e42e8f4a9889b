// A program that holds other libraries' thread-locals among its own: linked
// with -static (the C library's: the heap's per-thread cache, errno), or
// built by Clang with AddressSanitizer (its runtime's), run with the
// allocation fill on. The fill of static shared memory must leave them
// alone, or a kernel that allocates on a worker finds them overwritten.
#include "ruvovera3.hpp"

#include <cstdio>
#include <cstdlib>

namespace {

KORCU_KERNEL void allocate_kf(int* out) {
    __shared__ int s[32];
    s[threadIdx.x] = int(threadIdx.x);
    int* q = static_cast<int*>(std::malloc(64));
    q[0] = 1;
    out[blockIdx.x * blockDim.x + threadIdx.x] = q[0] + s[threadIdx.x] - int(threadIdx.x);
    std::free(q);
}

}  // namespace

int main() {
    vedariv::host_runtime::set_allocation_fill(true);
    constexpr int blocks = 64, threads = 32;
    int* d = nullptr;
    if (cudaMalloc(&d, blocks * threads * sizeof(int)) != cudaSuccess) return 1;
    vedariv::launch_kernel(allocate_kf, blocks, threads, d);
    if (cudaDeviceSynchronize() != cudaSuccess) return 1;
    static int h[blocks * threads];
    if (cudaMemcpy(h, d, sizeof h, cudaMemcpyDeviceToHost) != cudaSuccess) return 1;
    cudaFree(d);
    for (int v : h) {
        if (v != 1) {
            std::printf("a thread wrote %d, not 1\n", v);
            return 1;
        }
    }
    std::printf("every thread wrote 1\n");
    return 0;
}
