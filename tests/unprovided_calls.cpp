// Compiled with -DCASE=n by the build's tests on the host backend: case 0
// must compile (the provided calls beside the unprovided declarations);
// every other case calls one that is not provided, and must stop with a
// message naming it.
#include "korcu_platform.hpp"

namespace {

KORCU_KERNEL void scale_kf(float* out, float x) { out[0] *= x; }

}  // namespace

int main() {
    float* out = nullptr;
    float x = 2.0f;
    void* args[] = {&out, &x};
    (void)args;
#if CASE == 0
    return cudaLaunchKernel(scale_kf, dim3(1), dim3(1), args, 0, nullptr) == cudaSuccess ? 0 : 1;
#elif CASE == 1
    return cudaLaunchKernel(reinterpret_cast<const void*>(scale_kf), dim3(1), dim3(1), args, 0, nullptr);
#elif CASE == 2
    void* p = nullptr;
    return cudaMallocAsync(&p, 16, nullptr);
#elif CASE == 3
    return cudaMemcpy3D(nullptr);
#elif CASE == 4
    return cudaGraphCreate(nullptr, 0);
#elif CASE == 5
    return cuInit(0);
#endif
}
