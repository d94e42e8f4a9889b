// The OpenCL peer: one CPU device, one in-order queue, the program of
// peers_opencl.cl built once, and a kernel object per benchmark.
#include "peers_opencl.hpp"

// Has to come before cl.h, which declares the API up to this version. Version 1.2 is the first
// with clEnqueueFillBuffer, which the histogram uses.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace peers {
namespace {

// peers_opencl.cl as a raw string, written by CMake at configure time.
const char* const program_source =
#include "peers_opencl_source.inc"
    ;

// Turns a failed call into an exception that carries the call's name and its numeric code.
void check(cl_int code, const char* what) {
    if (code != CL_SUCCESS) throw std::runtime_error(std::string(what) + " failed: OpenCL error " + std::to_string(code));
}

// Asks twice, first for the length and then for the bytes. The reported length counts the
// terminating NUL, which is stripped so that the string compares and prints normally.
std::string device_string(cl_device_id d, cl_device_info what) {
    std::size_t size = 0;
    check(clGetDeviceInfo(d, what, 0, nullptr, &size), "clGetDeviceInfo");
    std::string s(size, '\0');
    check(clGetDeviceInfo(d, what, size, s.data(), nullptr), "clGetDeviceInfo");
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

// Holds the handles that the buffers, kernels and enqueues below share. They are made in order of
// dependence: the context needs the device, and the queue and program need the context.
struct runtime {
    cl_device_id device = nullptr;
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    cl_program program = nullptr;
    opencl_device_info info;

    explicit runtime(int threads) {
        // PoCL reads its thread count once, when the platform is first
        // asked for: the peer gets as many threads as the pool has workers.
        if (threads > 0) setenv("POCL_MAX_PTHREAD_COUNT", std::to_string(threads).c_str(), /*overwrite=*/0);
        cl_uint count = 0;
        check(clGetPlatformIDs(0, nullptr, &count), "clGetPlatformIDs");
        std::vector<cl_platform_id> platforms(count);
        check(clGetPlatformIDs(count, platforms.data(), nullptr), "clGetPlatformIDs");
        cl_platform_id platform = nullptr;
        // Takes the first platform that offers a CPU device. A platform without one answers with
        // an error code, which means "try the next" here and so does not go through check.
        for (cl_platform_id p : platforms) {
            if (clGetDeviceIDs(p, CL_DEVICE_TYPE_CPU, 1, &device, nullptr) == CL_SUCCESS) {
                platform = p;
                break;
            }
        }
        if (platform == nullptr) throw std::runtime_error("no OpenCL platform has a CPU device (apt-get install pocl-opencl-icd)");
        std::size_t size = 0;
        check(clGetPlatformInfo(platform, CL_PLATFORM_VERSION, 0, nullptr, &size), "clGetPlatformInfo");
        info.version.resize(size);
        check(clGetPlatformInfo(platform, CL_PLATFORM_VERSION, size, info.version.data(), nullptr), "clGetPlatformInfo");
        while (!info.version.empty() && info.version.back() == '\0') info.version.pop_back();
        info.name = device_string(device, CL_DEVICE_NAME);
        cl_uint units = 0;
        check(clGetDeviceInfo(device, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof units, &units, nullptr), "clGetDeviceInfo");
        info.compute_units = int(units);

        cl_int err = CL_SUCCESS;
        context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
        check(err, "clCreateContext");
        // Properties of 0 give an in-order queue without profiling. The histogram relies on that
        // order to have its bins cleared before the kernel counts.
        queue = clCreateCommandQueue(context, device, 0, &err);
        check(err, "clCreateCommandQueue");
        const char* source = program_source;
        program = clCreateProgramWithSource(context, 1, &source, nullptr, &err);
        check(err, "clCreateProgramWithSource");
        // No -cl-fast-relaxed-math or -cl-mad-enable: the numerics of the
        // host build.
        err = clBuildProgram(program, 1, &device, "", nullptr, nullptr);
        // The exception carries only the error code, so the compiler's log is printed before check
        // throws.
        if (err != CL_SUCCESS) {
            std::size_t log_size = 0;
            clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &log_size);
            std::string log(log_size, '\0');
            clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, log_size, log.data(), nullptr);
            std::fprintf(stderr, "peers_opencl.cl:\n%s\n", log.c_str());
            check(err, "clBuildProgram");
        }
    }
};

// The first call constructs the runtime, and later calls ignore their argument. If the constructor
// throws, the static stays unconstructed and the next call tries again. A first call through the
// default of 0 leaves PoCL's thread count alone.
runtime& get(int threads = 0) {
    static runtime r(threads);
    return r;
}

// Each call makes a separate kernel object, which the caller releases. Arguments belong to the
// object, so two instances of a benchmark class do not overwrite each other's.
cl_kernel make_kernel(const char* name) {
    cl_int err = CL_SUCCESS;
    cl_kernel k = clCreateKernel(get().program, name, &err);
    check(err, "clCreateKernel");
    return k;
}

// With data, the buffer is read-only for kernels and filled during the call, so the caller's array
// is not needed afterwards. With null it is read-write and its contents are undefined until
// something writes them.
cl_mem make_buffer(std::size_t bytes, const void* data) {
    cl_int err = CL_SUCCESS;
    cl_mem m = clCreateBuffer(get().context, data ? CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR : CL_MEM_READ_WRITE, bytes,
                              const_cast<void*>(data), &err);
    check(err, "clCreateBuffer");
    return m;
}

// The size passed to OpenCL is that of T, so the argument must have the kernel parameter's exact
// type. This is why callers convert int to cl_int.
template <typename T>
void set_arg(cl_kernel k, cl_uint i, const T& v) {
    check(clSetKernelArg(k, i, sizeof v, &v), "clSetKernelArg");
}

// CL_TRUE makes the read blocking: out is filled when the call returns.
void read(cl_mem m, std::size_t bytes, void* out) {
    check(clEnqueueReadBuffer(get().queue, m, CL_TRUE, 0, bytes, out, 0, nullptr, nullptr), "clEnqueueReadBuffer");
}

// local must divide global, which callers ensure by passing a block count times the group size.
// clFinish makes the call last until the kernel is done.
void run_1d(cl_kernel k, std::size_t global, std::size_t local) {
    check(clEnqueueNDRangeKernel(get().queue, k, 1, nullptr, &global, &local, 0, nullptr, nullptr),
          "clEnqueueNDRangeKernel");
    check(clFinish(get().queue), "clFinish");
}

// Work-group shapes as the host sees them: a tiled product group is 16 x 16, or 256 work-items,
// and a histogram group stands for 256 * 64 = 16384 input bytes.
constexpr int tile = 16;
constexpr int reduce_threads = 256;
constexpr int histogram_bins = 256;
constexpr int histogram_per_thread = 64;

}  // namespace

const opencl_device_info& opencl_device(int threads) { return get(threads).info; }

struct opencl_tiled_product::state {
    int n;
    cl_mem a, b, c;
    cl_kernel k;
};

// The size is computed in std::size_t, since n * n * 4 passes the range of int at n = 23171.
// Arguments are bound once here, so run() has only the enqueue and the wait to time.
opencl_tiled_product::opencl_tiled_product(const float* a, const float* b, int n) {
    const std::size_t bytes = std::size_t(n) * n * sizeof(float);
    s_.reset(new state{n, make_buffer(bytes, a), make_buffer(bytes, b), make_buffer(bytes, nullptr),
                       make_kernel("tiled_product")});
    set_arg(s_->k, 0, s_->a);
    set_arg(s_->k, 1, s_->b);
    set_arg(s_->k, 2, s_->c);
    set_arg(s_->k, 3, cl_int(n));
}

// Defined here, where state is a complete type, as the unique_ptr needs to delete it. The handles
// are released first, while s_ still holds them.
opencl_tiled_product::~opencl_tiled_product() {
    clReleaseKernel(s_->k);
    clReleaseMemObject(s_->a);
    clReleaseMemObject(s_->b);
    clReleaseMemObject(s_->c);
}

// One work-item per output element, in groups of tile x tile: n = 64 gives 4 x 4 groups. An n that
// is not a multiple of 16 makes the enqueue fail.
void opencl_tiled_product::run() {
    const std::size_t global[2] = {std::size_t(s_->n), std::size_t(s_->n)}, local[2] = {tile, tile};
    check(clEnqueueNDRangeKernel(get().queue, s_->k, 2, nullptr, global, local, 0, nullptr, nullptr),
          "clEnqueueNDRangeKernel");
    check(clFinish(get().queue), "clFinish");
}

// Copies the whole n x n output, so c needs room for n * n floats and run() must have come first.
void opencl_tiled_product::result(float* c) const { read(s_->c, std::size_t(s_->n) * s_->n * sizeof(float), c); }

struct opencl_block_reduce::state {
    int n, blocks;
    cl_mem in, partial;
    cl_kernel k;
};

// Rounds up so that a partial last block gets its own sum: n = 1000 gives (1000 + 255) / 256 = 4
// blocks, the last with 232 elements. The kernel also receives n, because the global size alone
// would suggest 1024.
opencl_block_reduce::opencl_block_reduce(const float* in, int n) {
    const int blocks = (n + reduce_threads - 1) / reduce_threads;
    s_.reset(new state{n, blocks, make_buffer(std::size_t(n) * sizeof(float), in),
                       make_buffer(std::size_t(blocks) * sizeof(float), nullptr), make_kernel("block_reduce")});
    set_arg(s_->k, 0, s_->in);
    set_arg(s_->k, 1, cl_int(n));
    set_arg(s_->k, 2, s_->partial);
}

opencl_block_reduce::~opencl_block_reduce() {
    clReleaseKernel(s_->k);
    clReleaseMemObject(s_->in);
    clReleaseMemObject(s_->partial);
}

// Launches one work-group of 256 work-items per block.
void opencl_block_reduce::run() { run_1d(s_->k, std::size_t(s_->blocks) * reduce_threads, reduce_threads); }

// Returns the per-block sums without adding them up; partial needs room for one float per block.
void opencl_block_reduce::result(float* partial) const {
    read(s_->partial, std::size_t(s_->blocks) * sizeof(float), partial);
}

struct opencl_histogram::state {
    int n, blocks;
    cl_mem in, bins;
    cl_kernel k;
};

// The group count is rounded up over 16384 bytes: n = 100000 gives 7 groups, since 6 cover only
// 98304.
opencl_histogram::opencl_histogram(const unsigned char* in, int n) {
    const int per_block = histogram_bins * histogram_per_thread;
    s_.reset(new state{n, (n + per_block - 1) / per_block, make_buffer(std::size_t(n), in),
                       make_buffer(histogram_bins * sizeof(cl_uint), nullptr), make_kernel("histogram")});
    set_arg(s_->k, 0, s_->in);
    set_arg(s_->k, 1, cl_int(n));
    set_arg(s_->k, 2, s_->bins);
}

opencl_histogram::~opencl_histogram() {
    clReleaseKernel(s_->k);
    clReleaseMemObject(s_->in);
    clReleaseMemObject(s_->bins);
}

// Clearing first makes each run count from zero instead of adding to the last one. The fill is not
// waited for separately: the queue's order puts it before the kernel, and the clFinish in run_1d
// covers both.
void opencl_histogram::run() {
    const cl_uint zero = 0;
    check(clEnqueueFillBuffer(get().queue, s_->bins, &zero, sizeof zero, 0, histogram_bins * sizeof zero, 0, nullptr,
                              nullptr),
          "clEnqueueFillBuffer");
    run_1d(s_->k, std::size_t(s_->blocks) * histogram_bins, histogram_bins);
}

void opencl_histogram::result(unsigned* bins) const { read(s_->bins, histogram_bins * sizeof(cl_uint), bins); }

}  // namespace peers
