#include "korcu_cudafunctions.hpp"

#include <cstdio>

namespace vedariv {

int cuda_errortrap(const char* msg) {
    const cudaError_t err = cudaGetLastError();
    if (err == cudaSuccess) return 0;
    std::printf("%s :%s\n", msg != nullptr ? msg : "", cudaGetErrorString(err));
    return 1;
}

}  // namespace vedariv
