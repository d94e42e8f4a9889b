// Launches and dynamic shared memory in a header the program includes, the
// kernels' template arguments deduced from the launch's arguments, and
// overloaded kernels chosen by their arguments.
#include "header_kernels.cuh"

#include <cstdio>

__global__ void scale(int* data, int n, int factor) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) data[i] *= factor;
}
__global__ void scale(double* data, int n, double factor) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) data[i] *= factor;
}

static int failures = 0;

template <class T>
static void expect(const char* form, const T* d, const T* want, int n) {
    T h[256];
    int wrong = 0;
    double s = 0;
    CUDA_CHECK(cudaMemcpy(h, d, n * sizeof(T), cudaMemcpyDeviceToHost));
    for (int i = 0; i < n; ++i) {
        wrong += h[i] != want[i];
        s += double(h[i]) * (i + 1);
    }
    std::printf("%s: weighted sum %.2f, %d wrong\n", form, s, wrong);
    failures += wrong;
}

int main() {
    const int n = 256;
    int *di, wi[n];
    double *dd, wd[n];
    CUDA_CHECK(cudaMalloc(&di, n * sizeof(int)));
    CUDA_CHECK(cudaMalloc(&dd, n * sizeof(double)));

    fill<<<2, 128>>>(di, n, 3);  // T deduced: int
    fill<<<2, 128>>>(dd, n, 0.25);  // and double
    for (int i = 0; i < n; ++i) {
        wi[i] = 3 * (i % 5);
        wd[i] = 0.25 * (i % 5);
    }
    expect("deduced template, int", di, wi, n);
    expect("deduced template, double", dd, wd, n);

    scale<<<2, 128>>>(di, n, 2);  // the overloads, as a call picks them
    scale<<<2, 128>>>(dd, n, 3.0);
    for (int i = 0; i < n; ++i) {
        wi[i] *= 2;
        wd[i] *= 3.0;
    }
    expect("overloaded kernel, int", di, wi, n);
    expect("overloaded kernel, double", dd, wd, n);

    reverse_in_blocks(di, n, 64);  // a launch in the header, shared memory there
    reverse_in_blocks(dd, n, 32);
    CUDA_CHECK(cudaDeviceSynchronize());
    int ri[n];
    double rd[n];
    for (int i = 0; i < n; ++i) {
        ri[i] = wi[i / 64 * 64 + 63 - i % 64];
        rd[i] = wd[i / 32 * 32 + 31 - i % 32];
    }
    expect("launch and extern __shared__ in a header, int", di, ri, n);
    expect("launch and extern __shared__ in a header, double", dd, rd, n);

    CUDA_CHECK(cudaFree(di));
    CUDA_CHECK(cudaFree(dd));
    return failures == 0 ? 0 : 1;
}
