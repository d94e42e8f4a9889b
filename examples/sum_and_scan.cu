// Sums and scans a device buffer: fills it with one value, adds it up, puts
// two extremes into it and finds them again. Exit status 0 when every result
// is the expected one.
#include <ruvovera3.hpp>

#include <cstdio>

int main() {
    using namespace vedariv;
    const int n = 1000000;

    // The buffer operations work on plain device buffers that you own.
    float* d = nullptr;
    if (cudaMalloc(&d, n * sizeof(float)) != cudaSuccess) {
        std::printf("cudaMalloc: %s\n", cudaGetErrorString(cudaGetLastError()));
        return 1;
    }

    // The fill takes its launch shape from you; the library's defaults are
    // korcu_defnblocks blocks of korcu_defnthreads threads.
    dbuff_setall(d, n, 0.25f, korcu_defnblocks, korcu_defnthreads);

    // The reductions choose their own shape; every partial sum is formed in
    // float, and 0.25 * 1e6 is exact.
    const float sum = dbuff_sum(d, n);

    // Two elements changed with plain copies, then found by the scan.
    const float low = -3.5f, high = 8.0f;
    cudaMemcpy(d + 12345, &low, sizeof low, cudaMemcpyHostToDevice);
    cudaMemcpy(d + n - 1, &high, sizeof high, cudaMemcpyHostToDevice);
    float min = 0.0f, max = 0.0f;
    dbuff_minmax(d, n, &min, &max);

    cudaFree(d);

    // A driver reports a runtime failure on standard output and carries on;
    // the error trap tells whether anything is still pending.
    if (cuda_errortrap("sum_and_scan") != 0) return 1;

    std::printf("sum of %d x 0.25 = %.1f\n", n, sum);
    std::printf("min = %.2f, max = %.2f\n", min, max);
    return sum == 250000.0f && min == low && max == high ? 0 : 1;
}
