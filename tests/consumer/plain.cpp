// A plain C++ program (no nvcc): only the library's host functions, whose
// kernels come from the library's own device link.
#include "consumer_device.hpp"

int main() {
    using namespace vedariv;
    if (!consumer_has_device("consumer_plain")) return consumer_skipped;
    const int n = 100000;
    float* d = nullptr;
    if (cudaMalloc(&d, n * sizeof(float)) != cudaSuccess) return 1;
    dbuff_setall(d, n, 0.5f, korcu_defnblocks, korcu_defnthreads);
    const float sum = dbuff_sum(d, n);
    float lo = 0.0f, hi = 0.0f;
    dbuff_minmax(d, n, &lo, &hi);
    cudaFree(d);
    if (cuda_errortrap("consumer_plain") != 0) return 1;
    std::printf("consumer_plain: sum %.1f, min %.1f, max %.1f\n", sum, lo, hi);
    return sum == 50000.0f && lo == 0.5f && hi == 0.5f ? 0 : 1;
}
