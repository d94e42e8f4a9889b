// The error check CUDA programs carry: stop with the file, the line, the
// call and the runtime's text for its error.
#ifndef CUDA_CHECK_H
#define CUDA_CHECK_H

#include <cstdio>
#include <cstdlib>

inline void cuda_check_failed(cudaError_t err, const char* call, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: %s: %s\n", file, line, call, cudaGetErrorString(err));
    std::exit(1);
}

#define CUDA_CHECK(call)                                                     \
    do {                                                                     \
        cudaError_t err_ = (call);                                           \
        if (err_ != cudaSuccess) cuda_check_failed(err_, #call, __FILE__, __LINE__); \
    } while (0)

#endif
