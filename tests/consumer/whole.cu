// A .cu program compiled without separable compilation: a kernel of its own
// that uses the library's inline functions and constants, beside the
// library's drivers, whose kernels come from the library's own device link.
#include "consumer_device.hpp"

KORCU_KERNEL void whole_wrap_kf(int n, float* out) {
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    // Scalars are taken by const reference, the constants too.
    if (i < n) out[i] = vedariv::mod(float(i), vedariv::pif);
}

int main() {
    using namespace vedariv;
    if (!consumer_has_device("consumer_whole")) return consumer_skipped;
    const int n = 1000;
    float* d = nullptr;
    if (cudaMalloc(&d, n * sizeof(float)) != cudaSuccess) return 1;
    launch_kernel(whole_wrap_kf, 4, 256, n, d);
    cudaDeviceSynchronize();
    if (cuda_errortrap("whole_wrap_kf") != 0) return 1;
    float lo = 0.0f, hi = 0.0f;
    dbuff_minmax(d, n, &lo, &hi);
    cudaFree(d);
    if (cuda_errortrap("consumer_whole") != 0) return 1;
    std::printf("consumer_whole: remainders in [%g, %g]\n", lo, hi);
    return lo >= 0.0f && hi < pif ? 0 : 1;
}
