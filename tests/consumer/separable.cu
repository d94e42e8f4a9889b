// A .cu program with separable compilation: kernels of its own that call the
// library's device functions (defined in the library's units, so resolved
// by the program's device link), one of the library's template kernels
// launched directly, and each of the nine constants passed to a library
// function by reference and read through its address in device code.
#include "consumer_device.hpp"

#include <cstring>

constexpr int n_results = 12;

// The same expressions on either side, so the device's results can be
// compared with the host's bit for bit.
KORCU_HD inline void constant_uses(double* r) {
    using namespace vedariv;
    r[0] = mod(1000, korcu_defnblocks);
    r[1] = max(100, korcu_defnthreads);
    r[2] = min(100, korcu_defcputhreads);
    r[3] = max(vedariv::nan, 1.0);    // NaN-aware: the number
    r[4] = max(fnan, 2.0f);
    r[5] = min(inf, 3.0);
    r[6] = min(4.0f, finf);
    r[7] = mod(10.0, pi);
    r[8] = cumat2f_rot_from_angle(pif).m[0];  // cos(pi), up to rounding
    // Through the addresses: the device copies themselves.
    const double* p = &pi;
    const float* pf = &pif;
    const int* pb = &korcu_defnblocks;
    r[9] = *p;
    r[10] = *pf;
    r[11] = *pb;
}

// Named outside any anonymous namespace, so the image check finds them.
KORCU_KERNEL void separable_constants_kf(double* r) { constant_uses(r); }

KORCU_KERNEL void separable_hash_kf(int n, float* out) {
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) out[i] = vedariv::fhash1d_su(float(i));  // defined in the library
}

int main() {
    using namespace vedariv;
    if (!consumer_has_device("consumer_separable")) return consumer_skipped;

    double* dr = nullptr;
    if (cudaMalloc(&dr, n_results * sizeof(double)) != cudaSuccess) return 1;
    launch_kernel(separable_constants_kf, 1, 1, dr);
    cudaDeviceSynchronize();
    double device[n_results], host[n_results];
    cudaMemcpy(device, dr, sizeof device, cudaMemcpyDeviceToHost);
    cudaFree(dr);
    if (cuda_errortrap("separable_constants_kf") != 0) return 1;
    constant_uses(host);
    int bad = 0;
    for (int k = 0; k < n_results; ++k) {
        // Index 8 comes from the device's cosine, which may differ in the
        // last place; every other result is exact.
        const bool same = k == 8 ? device[k] > -1.0000001 && device[k] < -0.9999999
                                 : std::memcmp(&device[k], &host[k], sizeof(double)) == 0;
        if (!same) {
            std::printf("constant use %d: device %.17g, host %.17g\n", k, device[k], host[k]);
            ++bad;
        }
    }

    const int n = 4096;
    float* d = nullptr;
    float* partial = nullptr;
    if (cudaMalloc(&d, n * sizeof(float)) != cudaSuccess) return 1;
    if (cudaMalloc(&partial, 64 * sizeof(float)) != cudaSuccess) return 1;
    launch_kernel(separable_hash_kf, 16, 256, n, d);
    // The library's template kernel, launched by this program.
    launch_kernel<dbuff_setall_kf<float>>(8, 64, d, n, 0.25f);
    launch_kernel<dbuff_sum_kf<float>>(1, 64, d, n, partial);
    cudaDeviceSynchronize();
    float sums[64];
    cudaMemcpy(sums, partial, sizeof sums, cudaMemcpyDeviceToHost);
    cudaFree(partial);
    cudaFree(d);
    if (cuda_errortrap("consumer_separable") != 0) return 1;
    for (int k = 0; k < 64; ++k) {
        if (sums[k] != 16.0f) ++bad;  // 64 elements of 0.25 per thread
    }
    std::printf("consumer_separable: %s\n", bad == 0 ? "constants and kernels agree" : "mismatches");
    return bad == 0 ? 0 : 1;
}
