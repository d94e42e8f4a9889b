// The OpenCL peer of the kernels with barriers: the kernels of
// peers_opencl.cl on the first CPU OpenCL device (PoCL's pthread device),
// behind plain classes so that the OpenCL headers stay out of the benchmark
// sources. Built only where CMake finds OpenCL.
#ifndef RUVOVERA3_BENCH_PEERS_OPENCL_HPP
#define RUVOVERA3_BENCH_PEERS_OPENCL_HPP

#include <memory>
#include <string>

namespace peers {

// The device, its context and queue, and the program built from
// peers_opencl.cl, made once on first use. `threads` caps PoCL's worker
// threads (POCL_MAX_PTHREAD_COUNT, when the environment does not set it
// already) and only counts on the first call. Throws std::runtime_error with
// the OpenCL call and its code when there is no CPU device or the build
// fails (the build log goes to standard error).
struct opencl_device_info {
    std::string name;       // e.g. "pthread-skylake-avx512-AMD EPYC"
    std::string version;    // the platform's version string
    int compute_units = 0;  // the worker threads PoCL runs work-groups on
};
const opencl_device_info& opencl_device(int threads);

// Each kernel with its buffers on the device: the constructor uploads the
// input once, run() enqueues the kernel and waits for it (as a launch and
// cudaDeviceSynchronize do), result() reads the output back.
class opencl_tiled_product {
public:
    opencl_tiled_product(const float* a, const float* b, int n);  // n x n, n a multiple of 16
    ~opencl_tiled_product();
    void run();
    void result(float* c) const;

private:
    struct state;
    std::unique_ptr<state> s_;
};

class opencl_block_reduce {
public:
    opencl_block_reduce(const float* in, int n);  // one sum per 256 floats
    ~opencl_block_reduce();
    void run();
    void result(float* partial) const;

private:
    struct state;
    std::unique_ptr<state> s_;
};

class opencl_histogram {
public:
    opencl_histogram(const unsigned char* in, int n);  // 256 bins
    ~opencl_histogram();
    void run();  // zeroes the bins, then counts
    void result(unsigned* bins) const;

private:
    struct state;
    std::unique_ptr<state> s_;
};

}  // namespace peers

#endif
