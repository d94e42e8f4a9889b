// A user's program built with -fsanitize=address against the library built
// without it: its kernels' accesses past a device buffer must be reported at
// their line all the same. Run as
// `program clean|past_end|past_end_closed|past_shared n` for buffers of n
// floats (closed: with the host access check on, whose blocks are whole
// pages; shared: a read of the byte past the dynamic shared memory asked
// for, an odd count of bytes of about n, in a worker's buffer rounded up).
#include "ruvovera3.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

KORCU_KERNEL void double_kf(const float* in, float* out, int n) {
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) out[i] = 2.0f * in[i];
}

// Planted: <= for <, so one thread reads and writes one element past the end.
KORCU_KERNEL void double_one_too_many_kf(const float* in, float* out, int n) {
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    if (i <= n) out[i] = 2.0f * in[i];  // the planted line
}

// Planted: reads the byte past the block's dynamic shared memory.
KORCU_KERNEL void read_past_shared_kf(unsigned bytes, unsigned char* out) {
    KORCU_DYNAMIC_SHARED(unsigned char, shared);
    if (threadIdx.x == 0) *out = shared[bytes];  // the planted shared line
}

bool run_past_shared(int n) {
    const unsigned bytes = unsigned(n < 40000 ? n : 40000) | 1u;
    unsigned char* out = nullptr;
    bool ok = cudaMalloc(&out, 1) == cudaSuccess;
    if (ok) {
        vedariv::launch_kernel(read_past_shared_kf, vedariv::launch_config{dim3(4), dim3(32), bytes}, bytes, out);
        ok = cudaDeviceSynchronize() == cudaSuccess;
    }
    cudaFree(out);
    return ok;
}

bool run(void (*kernel)(const float*, float*, int), int n) {
    const std::vector<float> host(std::size_t(n), 1.5f);
    float* in = nullptr;
    float* out = nullptr;
    bool ok = cudaMalloc(&in, host.size() * sizeof(float)) == cudaSuccess &&
              cudaMalloc(&out, host.size() * sizeof(float)) == cudaSuccess &&
              cudaMemcpy(in, host.data(), host.size() * sizeof(float), cudaMemcpyHostToDevice) == cudaSuccess;
    if (ok) {
        vedariv::launch_kernel(kernel, n / 256 + 1, 256, static_cast<const float*>(in), out, n);
        ok = cudaDeviceSynchronize() == cudaSuccess;
    }
    cudaFree(in);
    cudaFree(out);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 2 ? argv[1] : "";
    const int n = argc > 2 ? std::atoi(argv[2]) : 0;
    const bool past_end = std::strncmp(mode, "past_end", 8) == 0;
    const bool past_shared = std::strcmp(mode, "past_shared") == 0;
    if ((!past_end && !past_shared && std::strcmp(mode, "clean") != 0) || n < 1) {
        std::fprintf(stderr, "usage: %s clean|past_end|past_end_closed|past_shared floats\n", argv[0]);
        return 2;
    }
    if (past_shared && !run_past_shared(n)) return 1;
    if (std::strcmp(mode, "past_end_closed") == 0) vedariv::host_runtime::set_host_access_check(true);
    if (!run(double_kf, n)) return 1;
    if (past_end && !run(double_one_too_many_kf, n)) return 1;
    std::printf("%d floats: nothing reported\n", n);
    return 0;
}
