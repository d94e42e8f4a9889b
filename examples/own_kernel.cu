// A kernel of your own with the library's value types, launched as CUDA
// launches it: on a GPU under the cuda backend, on a pool of host threads
// under the host backend. Each GPU thread
// puts a point of a helix, (cos t, sin t, t), from the complex exponential.
#include <ruvovera3.hpp>

#include <cmath>
#include <cstdio>

using vedariv::cuvec3f;
using vedariv::cmp::cucomp64;

// Compiled for the host and for the device.
__host__ __device__ inline cuvec3f helix_point(float t) {
    const cucomp64 z = vedariv::cmp::exp(cucomp64(0.0f, t));  // e^(it)
    return cuvec3f(z.x, z.y, t);
}

__global__ void helix_kf(int n, float step, cuvec3f* points) {
    // A grid-stride loop: any launch shape covers the n points.
    const int stride = int(gridDim.x * blockDim.x);
    for (int i = int(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += stride) {
        points[i] = helix_point(step * float(i));
    }
}

int main() {
    const int n = 10000;
    const float step = 0.01f;

    // The value types are plain bytes, so arrays of them copy as they are.
    cuvec3f* d = nullptr;
    if (cudaMalloc(&d, n * sizeof(cuvec3f)) != cudaSuccess) {
        std::printf("cudaMalloc: %s\n", cudaGetErrorString(cudaGetLastError()));
        return 1;
    }
    helix_kf<<<16, 128>>>(n, step, d);
    cudaDeviceSynchronize();
    if (vedariv::cuda_errortrap("helix_kf") != 0) {
        cudaFree(d);
        return 1;
    }
    static cuvec3f points[n];
    cudaMemcpy(points, d, sizeof points, cudaMemcpyDeviceToHost);
    cudaFree(d);

    // Every point lies at distance 1 from the axis, and the device's points
    // agree with the host's up to rounding (the device fuses multiply-adds
    // and has its own sine and cosine).
    float worst_radius = 0.0f, worst_host = 0.0f;
    for (int i = 0; i < n; ++i) {
        cuvec3f p = points[i];
        const float radius = vedariv::cuvec3f_norm(cuvec3f(p.x, p.y, 0.0f));
        worst_radius = std::fmax(worst_radius, std::fabs(radius - 1.0f));
        const cuvec3f off = p - helix_point(step * float(i));
        worst_host = std::fmax(worst_host, vedariv::cuvec3f_norm(off));
    }
    std::printf("%d points: radius within %.2g of 1, within %.2g of the host's\n", n, worst_radius, worst_host);
    return worst_radius < 1e-5f && worst_host < 1e-4f ? 0 : 1;
}
