// Shared by the consumer programs: whether a device is there to run on.
#ifndef CONSUMER_DEVICE_HPP
#define CONSUMER_DEVICE_HPP

#include <ruvovera3.hpp>

#include <cstdio>

// Exit status of a program that found no device to run on: it built and
// linked, which is what can be checked without a GPU.
constexpr int consumer_skipped = 77;

// True when the runtime has a device; otherwise prints why not.
inline bool consumer_has_device(const char* name) {
    int count = 0;
    const cudaError_t err = cudaGetDeviceCount(&count);
    if (err == cudaSuccess && count > 0) return true;
    std::printf("%s: skipped: %s\n", name,
                err != cudaSuccess ? cudaGetErrorString(err) : "no CUDA device");
    cudaGetLastError();
    return false;
}

#endif  // CONSUMER_DEVICE_HPP
