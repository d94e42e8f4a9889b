// The buffer operations' kernels and drivers (korcuarray_dops.hpp): the
// reductions, the fill and the random fills, and the random fill's
// self-test. The array file is korcuarray_file.cpp; the per-thread seeds'
// arithmetic korcu_seed_derivation.hpp.
#include "korcuarray_dops.hpp"

#include "korcu_device_buffer.hpp"
#include "korcu_seed_derivation.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>

namespace vedariv {

namespace {

// Prints a driver's error line: "korcu::<driver> error: <runtime text>".
void report(const char* driver, cudaError_t err) {
    std::printf("korcu::%s error: %s\n", driver, cudaGetErrorString(err));
}

// Launches through `launch` unless a device allocation of the driver failed,
// then waits and reports. A failed allocation is reported with the runtime's
// pending error instead: the kernel would dereference a null device pointer,
// which a GPU reports but the host backend cannot survive. True when the
// kernel ran, even if an error an earlier call left pending was reported.
template <typename Launch>
bool launch_and_check(const char* driver, bool allocated, Launch&& launch) {
    if (!allocated) {
        report(driver, detail::allocation_error());
        return false;
    }
    // An error already pending is taken first, so that it is not mistaken for
    // a failure of this launch: only the latter means the kernel did not run.
    const cudaError_t earlier = cudaGetLastError();
    launch();
    cudaDeviceSynchronize();
    const cudaError_t own = cudaGetLastError();
    if (own != cudaSuccess) {
        report(driver, own);
        return false;
    }
    if (earlier != cudaSuccess) report(driver, earlier);
    return true;
}

// Copies a reduction's partial results back. A failed copy is reported as a
// failed launch is, its error taken; the caller then gives what a failed
// launch gives.
template <typename T>
bool copy_partials_back(const char* driver, T* host, const T* device, int slots) {
    const cudaError_t err = cudaMemcpy(host, device, std::size_t(slots) * sizeof(T), cudaMemcpyDeviceToHost);
    if (err == cudaSuccess) return true;
    (void)cudaGetLastError();
    report(driver, err);
    return false;
}

// Threads per block of a reduction over n elements spread over `blocks`
// blocks: the square root of n / blocks, truncated, in [1, 512]. Formed in
// float on purpose: the shape, and with it the float result, is part of the
// contract.
int reduction_threads(int n, int blocks) {
    const int q = n / blocks;
    int threads = static_cast<int>(std::sqrt(static_cast<float>(q)));
    if (threads > 512) threads = 512;
    if (threads < 1) threads = 1;
    return threads;
}

// A reduction's host copy of its partial results, zeroed, so that a failed
// kernel or copy leaves defined slots behind. Up to `local` slots (sums of up
// to about 10^5 elements) it lives on the stack: a small call makes no trip
// through the heap for it.
template <typename T>
class host_slots {
public:
    explicit host_slots(int n) : data_(n <= local ? local_ : (heap_.reset(new T[n]), heap_.get())) {
        std::fill_n(data_, n, T(0));
    }
    host_slots(const host_slots&) = delete;
    host_slots& operator=(const host_slots&) = delete;
    T* get() { return data_; }
    T& operator[](int k) { return data_[k]; }

private:
    static constexpr int local = 1024;
    T local_[local];
    std::unique_ptr<T[]> heap_;
    T* data_;
};

// Threads per block that every supported device runs at most.
constexpr int max_threads_per_block = 1024;

// The random fills' driver: per-thread seeds derived on the host, uploaded,
// one launch of Kernel.
template <auto Kernel, typename Seed>
void random_fill(const char* driver, float* dbuff, int n, Seed* seed, const Seed& null_start, int nblocks,
                 int nthreads) {
    if (dbuff == nullptr || n <= 0) return;
    // A shape no device accepts would only cost a seed derivation the
    // launch then throws away, and a product beyond int cannot size the
    // seed arrays: refuse it before anything changes.
    if (nblocks < 1 || nthreads < 1 || static_cast<long long>(nblocks) * nthreads > INT_MAX) {
        report(driver, cudaErrorInvalidConfiguration);
        return;
    }
    const int threads = nblocks * nthreads;
    if (nthreads > max_threads_per_block) {
        // The device refuses the launch, but only after the caller's seed
        // has gone through all P derivations: do those, without storing or
        // uploading P seeds (8 GiB for one block of INT_MAX threads).
        const Seed s = detail::derive_seeds<Seed>(seed != nullptr ? *seed : null_start, threads, nullptr);
        if (seed != nullptr) *seed = s;
        report(driver, cudaErrorInvalidConfiguration);
        return;
    }
    std::unique_ptr<Seed[]> seeds(new (std::nothrow) Seed[threads]);
    if (!seeds) {
        report(driver, cudaErrorMemoryAllocation);
        return;
    }
    detail::device_buffer<Seed> dseeds{std::size_t(threads)};
    if (!dseeds) {
        report(driver, detail::allocation_error());
        return;
    }

    const Seed s = detail::derive_seeds<Seed>(seed != nullptr ? *seed : null_start, threads, seeds.get());
    const bool uploaded =
        cudaMemcpy(dseeds.get(), seeds.get(), std::size_t(threads) * sizeof(Seed), cudaMemcpyHostToDevice) ==
        cudaSuccess;
    if (seed != nullptr) *seed = s;

    // Without its seeds the kernel would draw from whatever the device array
    // held: the copy's error is reported instead.
    launch_and_check(driver, uploaded,
                     [&] { launch_kernel<Kernel>(nblocks, nthreads, dbuff, n, dseeds.get()); });
}

}  // namespace

// ---- Kernels ---------------------------------------------------------------
//
// Indices are formed in 64 bits: a caller's grid may hold more threads than an
// int counts, and i + P must not wrap near the top of the int range.

template <typename T>
KORCU_KERNEL void dbuff_sum_kf(T* dbuff, int n, T* partial) {
    const long long g = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    const long long stride = static_cast<long long>(gridDim.x) * blockDim.x;
    T acc = T(0);
    for (long long i = g; i < n; i += stride) acc = acc + dbuff[i];
    partial[g] = acc;
}

template <typename T>
KORCU_KERNEL void dbuff_minmax_kf(T* dbuff, int n, T* partial_max, T* partial_min) {
    const long long g = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    const long long stride = static_cast<long long>(gridDim.x) * blockDim.x;
    if (g >= n) return;
    // The extremes stay in registers and are stored once: the slots are this
    // kernel's own, so nothing else reads them meanwhile, and loads of the
    // buffer need not wait for stores that might alias them.
    T hi = dbuff[g];
    T lo = hi;
    // A NaN met first stays: every comparison with it is false.
    for (long long i = g + stride; i < n; i += stride) {
        const T x = dbuff[i];
        if (x > hi) hi = x;
        if (x < lo) lo = x;
    }
    partial_max[g] = hi;
    partial_min[g] = lo;
}

template <typename T>
KORCU_KERNEL void dbuff_setall_kf(T* dbuff, int n, T value) {
    const long long g = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    const long long stride = static_cast<long long>(gridDim.x) * blockDim.x;
    for (long long i = g; i < n; i += stride) dbuff[i] = value;
}

// Every thread reads its seed, whether or not it owns an element.
KORCU_KERNEL void dbuff_rand_dpr32_kf(float* dbuff, int n, int* seeds) {
    const long long g = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    const long long stride = static_cast<long long>(gridDim.x) * blockDim.x;
    int state = seeds[g];
    for (long long i = g; i < n; i += stride) dbuff[i] = dpr32_randf(&state);
}

KORCU_KERNEL void dbuff_rand_dpr32n_kf(float* dbuff, int n, int* seeds) {
    const long long g = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    const long long stride = static_cast<long long>(gridDim.x) * blockDim.x;
    int state = seeds[g];
    for (long long i = g; i < n; i += stride) dbuff[i] = dpr32_randnf(&state);
}

KORCU_KERNEL void dbuff_rand_dpr64_kf(float* dbuff, int n, long* seeds) {
    const long long g = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    const long long stride = static_cast<long long>(gridDim.x) * blockDim.x;
    long state = seeds[g];
    for (long long i = g; i < n; i += stride) dbuff[i] = dpr64_randf(&state);
}

// ---- Drivers ---------------------------------------------------------------

void dbuff_rand_dpr32(float* dbuff, int n, int* seed, int nblocks, int nthreads) {
    random_fill<dbuff_rand_dpr32_kf>("dbuff_rand_dpr32", dbuff, n, seed, 1, nblocks, nthreads);
}

// Both dpr32 fills report under the uniform fill's name.
void dbuff_rand_dpr32n(float* dbuff, int n, int* seed, int nblocks, int nthreads) {
    random_fill<dbuff_rand_dpr32n_kf>("dbuff_rand_dpr32", dbuff, n, seed, 1, nblocks, nthreads);
}

// A null seed starts at 0, the state dpr64's draws use for a null pointer.
void dbuff_rand_dpr64(float* dbuff, int n, long* seed, int nblocks, int nthreads) {
    random_fill<dbuff_rand_dpr64_kf>("dbuff_rand_dpr64", dbuff, n, seed, 0L, nblocks, nthreads);
}

template <typename T>
typename detail::buffer_element<T, T>::type dbuff_sum(T* dbuff, int n) {
    if (dbuff == nullptr || n <= 0) return T(0);
    int blocks = 1, threads = 1;
    if (n > 100) {
        blocks = 10;
        threads = reduction_threads(n, blocks);
    }
    const int slots = blocks * threads;

    host_slots<T> partial(slots);
    detail::device_buffer<T> dpartial{std::size_t(slots)};
    const bool ran = launch_and_check("dbuff_sum", bool(dpartial), [&] {
        launch_kernel<dbuff_sum_kf<T>>(blocks, threads, dbuff, n, dpartial.get());
    });
    // After a failed kernel the device slots hold nothing worth reading.
    if (ran && !copy_partials_back("dbuff_sum", partial.get(), dpartial.get(), slots)) {
        std::fill_n(partial.get(), slots, T(0));  // a copy cut short may have written some
    }

    // In T and in slot order: the result is defined by this order.
    T total = T(0);
    for (int k = 0; k < slots; ++k) total = total + partial[k];
    return total;
}

template <typename T>
typename detail::buffer_element<T, void>::type dbuff_minmax(T* dbuff, int n, T* min, T* max) {
    if (dbuff == nullptr || n <= 0) {
        if (min != nullptr) *min = T(0);
        if (max != nullptr) *max = T(0);
        return;
    }
    int blocks = 1, threads = 1;
    if (n > 25) {
        blocks = 25;
        threads = reduction_threads(n, blocks);
    }
    const int slots = blocks * threads;

    host_slots<T> maxima(slots);
    host_slots<T> minima(slots);
    detail::device_buffer<T> dmax{std::size_t(slots)};
    detail::device_buffer<T> dmin;
    if (dmax) dmin = detail::device_buffer<T>{std::size_t(slots)};
    const bool ran = launch_and_check("dbuff_minmax", dmax && dmin, [&] {
        launch_kernel<dbuff_minmax_kf<T>>(blocks, threads, dbuff, n, dmax.get(), dmin.get());
    });
    if (ran && (!copy_partials_back("dbuff_minmax", maxima.get(), dmax.get(), slots) ||
                !copy_partials_back("dbuff_minmax", minima.get(), dmin.get(), slots))) {
        // Both results as a failed launch leaves them, whichever copy failed.
        std::fill_n(maxima.get(), slots, T(0));
        std::fill_n(minima.get(), slots, T(0));
    }
    // Released in allocation order, as before the handles: their destructors
    // would free the minima first.
    dmax.reset();
    dmin.reset();

    T hi = maxima[0];
    T lo = minima[0];
    for (int k = 1; k < slots; ++k) {
        if (maxima[k] > hi) hi = maxima[k];
        if (minima[k] < lo) lo = minima[k];
    }
    // Maximum first, so a shared destination keeps the minimum.
    if (max != nullptr) *max = hi;
    if (min != nullptr) *min = lo;
}

template <typename T>
typename detail::buffer_element<T, void>::type dbuff_setall(T* dbuff, int n, T value, int nblocks, int nthreads) {
    if (dbuff == nullptr || n <= 0) return;
    launch_and_check("dbuff_setall", true, [&] {
        launch_kernel<dbuff_setall_kf<T>>(nblocks, nthreads, dbuff, n, value);
    });
}

// ---- Instantiations --------------------------------------------------------

template KORCU_KERNEL void dbuff_sum_kf<float>(float*, int, float*);
template KORCU_KERNEL void dbuff_minmax_kf<float>(float*, int, float*, float*);
template KORCU_KERNEL void dbuff_setall_kf<float>(float*, int, float);
template KORCU_KERNEL void dbuff_sum_kf<double>(double*, int, double*);
template KORCU_KERNEL void dbuff_minmax_kf<double>(double*, int, double*, double*);
template KORCU_KERNEL void dbuff_setall_kf<double>(double*, int, double);
template float dbuff_sum<float>(float*, int);
template double dbuff_sum<double>(double*, int);
template void dbuff_minmax<float>(float*, int, float*, float*);
template void dbuff_minmax<double>(double*, int, double*, double*);
template void dbuff_setall<float>(float*, int, float, int, int);
template void dbuff_setall<double>(double*, int, double, int, int);

// ---- Self-test -------------------------------------------------------------

namespace {

struct file_closer {
    void operator()(std::FILE* fp) const { std::fclose(fp); }
};

// One fill of the self-test: timed with the seed preparation, the upload and
// the kernel; the copy back timed apart; then one record of the file.
void timed_fill(const char* name, void (*fill)(float*, int, int*, int, int), float* dbuf, cuarray<float>& host,
                const cuarray<int>& shape, int* seed, std::FILE* fp) {
    const std::clock_t t0 = std::clock();
    fill(dbuf, host.length, seed, korcu_defnblocks, korcu_defnthreads);
    const std::clock_t t1 = std::clock();
    cudaMemcpy(host.data, dbuf, std::size_t(host.length) * sizeof(float), cudaMemcpyDeviceToHost);
    const std::clock_t t2 = std::clock();
    std::printf("%s exec time: %1.3f msec\n", name, double(t1 - t0) / 1000000.0 * 1000.0);
    std::printf("copy (%d,%d) to host time: %1.3f msec\n", shape.data[0], shape.data[1],
                double(t2 - t1) / 1000000.0 * 1000.0);
    fwrite_ndarray(fp, &shape, &host);
}

}  // namespace

void test_dbuff_rand_dpr32() {
    int seed = 15;
    std::puts("Tests of dbuff_rand_dpr32...");
    const char* path = "./test_scripts/test_dbuff_rand_dpr32.bin";
    std::unique_ptr<std::FILE, file_closer> fp(std::fopen(path, "w+"));
    if (!fp) {
        std::printf("Error: Could not open %s for writing.\n", path);
        return;
    }
    const int nx = RUVOVERA3_SELFTEST_FILL_SIDE, ny = RUVOVERA3_SELFTEST_FILL_SIDE;
    cuarray<float> host;
    host.resize(nx * ny);
    cuarray<int> shape;
    shape.resize(2);
    shape.data[0] = nx;
    shape.data[1] = ny;
    detail::device_buffer<float> dbuf{std::size_t(nx) * ny};
    if (!dbuf) {
        // Nothing to fill or copy back: say so, rather than time no work and
        // write two records of zeros.
        report("dbuff_rand_dpr32", detail::allocation_error());
        return;
    }

    timed_fill("dbuff_rand_dpr32", dbuff_rand_dpr32, dbuf.get(), host, shape, &seed, fp.get());
    // From the seed the uniform fill left.
    timed_fill("dbuff_rand_dpr32n", dbuff_rand_dpr32n, dbuf.get(), host, shape, &seed, fp.get());

    // A full disk can show only when the last buffered bytes are flushed.
    if (std::fclose(fp.release()) != 0) std::printf("Error: Could not close %s.\n", path);
}

}  // namespace vedariv
