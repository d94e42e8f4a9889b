// The part of the CUDA runtime interface that the library uses, under the
// names and numeric values the CUDA runtime gives it, so that code and error
// codes read the same on both backends. Included through host_runtime.hpp.
#ifndef KORCU_HOST_CUDA_RUNTIME_API_HPP
#define KORCU_HOST_CUDA_RUNTIME_API_HPP

#include <cstddef>

// The runtime's version these calls follow: CUDA 13.0 (1000 * major + 10 *
// minor), also what cudaRuntimeGetVersion and cudaDriverGetVersion report.
#define CUDART_VERSION 13000

enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidPitchValue = 12,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorSetOnActiveProcess = 36,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorNotReady = 600,
    cudaErrorIllegalAddress = 700,
    cudaErrorHostMemoryAlreadyRegistered = 712,
    cudaErrorHostMemoryNotRegistered = 713,
    cudaErrorLaunchFailure = 719,
    cudaErrorNotSupported = 801,
};
typedef cudaError cudaError_t;

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

cudaError_t cudaMalloc(void** devptr, std::size_t size);
// Always inlined, so that the allocation's call site is the caller's (the
// host access check names it).
template <typename T>
inline __attribute__((always_inline)) cudaError_t cudaMalloc(T** devptr, std::size_t size) {
    return cudaMalloc(reinterpret_cast<void**>(devptr), size);
}
cudaError_t cudaFree(void* devptr);
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t error);
// The code's enumerator as text ("cudaErrorInvalidValue"); "unrecognized
// error code" for a value that is none of them.
const char* cudaGetErrorName(cudaError_t error);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDeviceCount(int* count);

// A stream: work queued on one runs in order (see streams.hpp).
struct ruvovera3_host_stream;
typedef ruvovera3_host_stream* cudaStream_t;

struct uint3 {
    unsigned int x, y, z;
};
struct dim3 {
    unsigned int x = 1, y = 1, z = 1;
    constexpr dim3() = default;
    constexpr dim3(unsigned int vx, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
};

// Set by the launch for each logical GPU thread before the kernel body runs.
inline thread_local uint3 blockIdx{0, 0, 0};
inline thread_local uint3 threadIdx{0, 0, 0};
inline thread_local dim3 blockDim{1, 1, 1};
inline thread_local dim3 gridDim{1, 1, 1};

#endif  // KORCU_HOST_CUDA_RUNTIME_API_HPP
