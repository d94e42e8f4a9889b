#include "korcuarray_dops.hpp"

#include "korcu_device_buffer.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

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
        cudaError_t err = cudaGetLastError();
        if (err == cudaSuccess) err = cudaErrorMemoryAllocation;
        report(driver, err);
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

// s + k in the seed's width, wrapping as two's complement.
int add_wrapping(const int& s, const int& k) {
    return detail::twos_complement<int>(static_cast<unsigned>(s) + static_cast<unsigned>(k));
}
long add_wrapping(const long& s, const int& k) {
    return detail::twos_complement<long>(static_cast<unsigned long>(s) + static_cast<unsigned long>(k));
}
void next_seed(int* s) { dpr32_nextseed(s); }
void next_seed(long* s) { dpr64_nextseed(s); }

// ---- Per-thread seeds ------------------------------------------------------
//
// Thread k's seed is s_k = next(s_{k-1} + k + 1), s_{-1} the caller's seed.
// After the first step every state is reduced, and the step is affine in
// the pair (s, j = k + 1): s' = a (s + j) + 1 and j' = j + 1 modulo the
// generator's modulus (2^29 for dpr32, where 32-bit wrapping agrees with it;
// 2^32 - 1 for dpr64, whose products no longer wrap once s < 2^32). Maps of
// that form compose exactly, so a chain of P dependent steps can be cut into
// independent pieces, each started by jumping ahead, which the processor
// runs side by side: the same seeds, several times sooner.

// x -> A x + B j + C, j -> j + N, modulo the ring's modulus.
template <typename Word>
struct seed_jump {
    Word A, B, C, N;
};

struct dpr32_ring {
    using word = std::uint32_t;
    static constexpr word a = word(dpr32_mult);
    static word mul(word x, word y) { return x * y; }
    static word add(word x, word y) { return x + y; }
    static word reduce(word x) { return x & word(dpr32_mod - 1); }
    // One step from a reduced state.
    static word step(word s, word j) { return reduce(a * (s + j) + 1u); }
};

struct dpr64_ring {
    using word = std::uint64_t;
    static constexpr word m = word(random_dpr64_mod);
    static constexpr word a = word(random_dpr64_mult);
    // Operands below 2^32: the product fits 64 bits.
    static word mul(word x, word y) { return x * y % m; }
    static word add(word x, word y) { return (x + y) % m; }
    static word reduce(word x) { return x % m; }
    // One step from a state below m and j below 2^31 + 1: the product is
    // below 2^54, and v mod (2^32 - 1) is the sum of v's 32-bit halves, less
    // m once if it reaches it.
    static word step(word s, word j) {
        const word v = a * (s + j) + 1u;
        const word t = (v & 0xffffffffu) + (v >> 32);
        return t >= m ? t - m : t;
    }
};

// g after f.
template <typename Ring>
seed_jump<typename Ring::word> then(const seed_jump<typename Ring::word>& f, const seed_jump<typename Ring::word>& g) {
    return {Ring::mul(g.A, f.A), Ring::add(Ring::mul(g.A, f.B), g.B),
            Ring::add(Ring::add(Ring::mul(g.A, f.C), Ring::mul(g.B, f.N)), g.C), Ring::add(f.N, g.N)};
}

// `count` steps as one map, by squaring. (Coefficients of dpr32's maps are
// kept modulo 2^32 and reduced where a state is formed.)
template <typename Ring>
seed_jump<typename Ring::word> steps(long long count) {
    using word = typename Ring::word;
    seed_jump<word> result{1, 0, 0, 0};
    seed_jump<word> power{Ring::a, Ring::a, 1, 1};
    for (; count > 0; count >>= 1) {
        if (count & 1) result = then<Ring>(result, power);
        power = then<Ring>(power, power);
    }
    return result;
}

template <typename Seed>
using ring_of = typename std::conditional<std::is_same<Seed, int>::value, dpr32_ring, dpr64_ring>::type;

// Step t of pieces C...: spelt out, so that their states stay in registers.
template <typename Ring, typename Seed, std::size_t... C>
void step_pieces(typename Ring::word* x, typename Ring::word* j, Seed* const* at, long long t,
                 std::index_sequence<C...>) {
    ((x[C] = Ring::step(x[C], j[C]++), at[C][t] = Seed(x[C])), ...);
}

// The P seeds from the caller's start into out (null: only the last one is
// wanted); returns the last. P >= 1.
template <typename Seed>
Seed derive_seeds(Seed start, int P, Seed* out) {
    using Ring = ring_of<Seed>;
    using word = typename Ring::word;
    // The first step from a seed of any value goes the general way.
    Seed first = add_wrapping(start, 1);
    next_seed(&first);
    if (out != nullptr) out[0] = first;
    if (P == 1) return first;
    const word s1 = word(first);
    const long long rest = P - 1;  // seeds 1 .. P-1, from (s_0, j = 2)
    if (out == nullptr) {
        const seed_jump<word> f = steps<Ring>(rest);
        return Seed(Ring::reduce(Ring::add(Ring::add(Ring::mul(f.A, s1), Ring::mul(f.B, 2)), f.C)));
    }
    // Eight pieces of the chain, stepped in turn; the last one is the
    // shortest. A short chain goes step by step.
    constexpr int pieces = 8;
    if (rest < 8 * pieces) {
        word x = s1;
        for (long long k = 1; k <= rest; ++k) out[k] = Seed(x = Ring::step(x, word(k + 1)));
        return out[P - 1];
    }
    const long long len = (rest + pieces - 1) / pieces, last = rest - (pieces - 1) * len;
    const seed_jump<word> jump = steps<Ring>(len);
    word x[pieces], j[pieces];
    Seed* at[pieces];
    x[0] = s1;
    j[0] = 2;
    for (int c = 0; c < pieces; ++c) {
        if (c > 0) {
            x[c] = Ring::reduce(Ring::add(Ring::add(Ring::mul(jump.A, x[c - 1]), Ring::mul(jump.B, j[c - 1])), jump.C));
            j[c] = Ring::add(j[c - 1], jump.N);
        }
        at[c] = out + 1 + c * len;
    }
    long long t = 0;
    for (; t < last; ++t) step_pieces<Ring>(x, j, at, t, std::make_index_sequence<pieces>());
    for (; t < len; ++t) step_pieces<Ring>(x, j, at, t, std::make_index_sequence<pieces - 1>());
    return out[P - 1];
}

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
        const Seed s = derive_seeds<Seed>(seed != nullptr ? *seed : null_start, threads, nullptr);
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
        cudaError_t err = cudaGetLastError();
        if (err == cudaSuccess) err = cudaErrorMemoryAllocation;
        report(driver, err);
        return;
    }

    const Seed s = derive_seeds<Seed>(seed != nullptr ? *seed : null_start, threads, seeds.get());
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

    // Zeroed, so a failed kernel or copy leaves defined slots behind.
    std::unique_ptr<T[]> partial(new T[slots]());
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

    std::unique_ptr<T[]> maxima(new T[slots]());
    std::unique_ptr<T[]> minima(new T[slots]());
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

// ---- The array file --------------------------------------------------------

template <typename T>
typename detail::file_element<T, int>::type fwrite_ndarray(std::FILE* fp, const cuarray<int>* shape,
                                                          const cuarray<T>* buffer) {
    if (fp == nullptr) {
        std::puts("fwrite_ndarray: fp=NULL");
        return -1;
    }
    if (shape == nullptr || buffer == nullptr) {
        std::puts(shape == nullptr ? "fwrite_ndarray: shape=NULL" : "fwrite_ndarray: buffer=NULL");
        return -1;
    }
    const int ndims = shape->length;
    if (ndims < 0) {
        std::printf("fwrite_ndarray: shape has a negative number of dimensions (%d)\n", ndims);
        return -2;
    }
    if (ndims > 0 && shape->data == nullptr) {
        std::puts("fwrite_ndarray: shape has no extents");
        return -1;
    }

    // The count that the shape implies. A non-positive extent makes it 0 for
    // good; it saturates rather than overflows, since no buffer length (an
    // int) can match such a count anyway.
    long count = 1;
    for (int d = 0; d < ndims; ++d) {
        const long extent = shape->data[d];
        if (extent <= 0 || count == 0) {
            count = 0;
        } else if (count > LONG_MAX / extent) {
            count = LONG_MAX;
        } else {
            count *= extent;
        }
    }
    if (static_cast<long>(buffer->length) != count) {
        std::printf("fwrite_ndarray: buffer is size %ld, while shape is size %ld\n",
                    static_cast<long>(buffer->length), count);
        return -3;
    }
    if (count > 0 && buffer->data == nullptr) {
        std::puts("fwrite_ndarray: buffer has no elements");
        return -1;
    }

    // A record always holds the elements its shape implies, a 0-dimensional
    // one its single element: a reader finds the next record by that rule.
    // The error flag as well as the counts: some C libraries return the full
    // count from an unbuffered fwrite whose write failed. A flag that was set
    // before this call tells nothing about it, so then only counts are used.
    const bool had_error = std::ferror(fp) != 0;
    bool written = std::fwrite(&ndims, sizeof(int), 1, fp) == 1;
    if (written && ndims > 0) {
        written = std::fwrite(shape->data, sizeof(int), std::size_t(ndims), fp) == std::size_t(ndims);
    }
    if (written && count > 0) {
        written = std::fwrite(buffer->data, sizeof(T), std::size_t(count), fp) == std::size_t(count);
    }
    if (!had_error && std::ferror(fp) != 0) written = false;
    if (!written) {
        std::puts("fwrite_ndarray: short write, the record is incomplete");
        return -4;
    }
    return 1;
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
template int fwrite_ndarray<float>(std::FILE*, const cuarray<int>*, const cuarray<float>*);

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
    const int nx = 5000, ny = 5000;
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
        cudaError_t err = cudaGetLastError();
        if (err == cudaSuccess) err = cudaErrorMemoryAllocation;
        report("dbuff_rand_dpr32", err);
        return;
    }

    timed_fill("dbuff_rand_dpr32", dbuff_rand_dpr32, dbuf.get(), host, shape, &seed, fp.get());
    // From the seed the uniform fill left.
    timed_fill("dbuff_rand_dpr32n", dbuff_rand_dpr32n, dbuf.get(), host, shape, &seed, fp.get());

    // A full disk can show only when the last buffered bytes are flushed.
    if (std::fclose(fp.release()) != 0) std::printf("Error: Could not close %s.\n", path);
}

}  // namespace vedariv

// ---- Reading the array file ------------------------------------------------

namespace vedariv {

namespace {

// More would be a garbage count, not an array anyone wrote.
constexpr int fread_max_dims = 32;

// Elements read per step from a stream that cannot seek: memory grows only
// with what actually arrives.
constexpr std::size_t fread_chunk = std::size_t(1) << 20;

// Bytes from fp's position to the end of the file; -1 for a stream that
// cannot seek (a pipe), whose length is unknown.
long long bytes_left(std::FILE* fp) {
    const long here = std::ftell(fp);
    if (here < 0 || std::fseek(fp, 0, SEEK_END) != 0) return -1;
    const long end = std::ftell(fp);
    if (std::fseek(fp, here, SEEK_SET) != 0 || end < here) return -1;
    return static_cast<long long>(end) - here;
}

// Reads exactly `bytes` bytes; otherwise reports what was cut short.
bool read_exactly(std::FILE* fp, void* dst, std::size_t bytes, const char* what) {
    if (std::fread(dst, 1, bytes, fp) == bytes) return true;
    if (std::ferror(fp) != 0) {
        std::printf("fread_ndarray: read error in the %s\n", what);
    } else {
        std::printf("fread_ndarray: truncated record: the file ends inside the %s\n", what);
    }
    return false;
}

// Reads `count` elements from a stream of unknown length into out, one chunk
// at a time, so a count the stream does not hold costs no more memory than
// the bytes that are there. 1, or a negative status with its message printed.
template <typename T>
int read_unsized(std::FILE* fp, long long count, cuarray<T>& out) {
    std::vector<T> got;
    try {
        while (static_cast<long long>(got.size()) < count) {
            const std::size_t have = got.size();
            const std::size_t want = std::min<std::size_t>(fread_chunk, std::size_t(count) - have);
            got.resize(have + want);
            if (!read_exactly(fp, got.data() + have, want * sizeof(T), "elements")) return -4;
        }
    } catch (const std::bad_alloc&) {
        std::printf("fread_ndarray: no host memory for %lld elements\n", count);
        return -5;
    }
    out.data = new (std::nothrow) T[count];
    if (out.data == nullptr) {
        std::printf("fread_ndarray: no host memory for %lld elements\n", count);
        return -5;
    }
    out.length = static_cast<int>(count);
    std::copy(got.begin(), got.end(), out.data);
    return 1;
}

}  // namespace

template <typename T>
typename detail::file_element<T, int>::type fread_ndarray(std::FILE* fp, cuarray<int>* shape, cuarray<T>* buffer) {
    if (fp == nullptr) {
        std::puts("fread_ndarray: fp=NULL");
        return -1;
    }
    if (shape == nullptr || buffer == nullptr) {
        std::puts(shape == nullptr ? "fread_ndarray: shape=NULL" : "fread_ndarray: buffer=NULL");
        return -1;
    }

    // Byte by byte, so that a clean end (no byte at all) is told apart from a
    // count cut short.
    unsigned char head[sizeof(int)];
    const std::size_t got = std::fread(head, 1, sizeof head, fp);
    if (got == 0 && std::ferror(fp) == 0) return 0;
    if (got != sizeof head) {
        std::puts(std::ferror(fp) != 0 ? "fread_ndarray: read error in the number of dimensions"
                                       : "fread_ndarray: truncated record: the file ends inside the number of "
                                         "dimensions");
        return -4;
    }
    int ndims = 0;
    std::memcpy(&ndims, head, sizeof ndims);
    if (ndims < 0 || ndims > fread_max_dims) {
        std::printf("fread_ndarray: bad number of dimensions %d (0 to %d allowed)\n", ndims, fread_max_dims);
        return -2;
    }

    // The record is built in locals and handed over only when complete, so a
    // refusal leaves the caller's arrays as they were.
    cuarray<int> extents;
    if (ndims > 0) {
        extents.data = new (std::nothrow) int[ndims];
        if (extents.data == nullptr) {
            std::printf("fread_ndarray: no host memory for %d extents\n", ndims);
            return -5;
        }
        extents.length = ndims;
        if (!read_exactly(fp, extents.data, sizeof(int) * std::size_t(ndims), "extents")) return -4;
    }

    // Below 2^31 after every step, so the product of the next extent fits.
    // A zero extent anywhere makes the record empty, whatever came before:
    // the writer writes such records.
    long long count = 1;
    bool too_many = false, empty = false;
    for (int d = 0; d < ndims; ++d) {
        if (extents.data[d] < 0) {
            std::printf("fread_ndarray: extent %d is negative (%d)\n", d, extents.data[d]);
            return -3;
        }
        if (extents.data[d] == 0) empty = true;
        if (!too_many) {
            count *= extents.data[d];
            if (count > INT_MAX) too_many = true;
        }
    }
    if (empty) {
        count = 0;
    } else if (too_many) {
        std::printf("fread_ndarray: the shape holds more than %d elements, more than an array can hold\n", INT_MAX);
        return -3;
    }

    cuarray<T> elements;
    if (count > 0) {
        const long long left = bytes_left(fp);
        const long long need = count * static_cast<long long>(sizeof(T));
        if (left >= 0 && need > left) {
            std::printf("fread_ndarray: truncated record: %lld elements need %lld bytes, the file holds %lld\n",
                        count, need, left);
            return -4;
        }
        if (left < 0) {
            const int status = read_unsized(fp, count, elements);
            if (status != 1) return status;
        } else {
            elements.data = new (std::nothrow) T[count];
            if (elements.data == nullptr) {
                std::printf("fread_ndarray: no host memory for %lld elements\n", count);
                return -5;
            }
            elements.length = static_cast<int>(count);
            if (!read_exactly(fp, elements.data, std::size_t(need), "elements")) return -4;
        }
    }

    *shape = static_cast<cuarray<int>&&>(extents);
    *buffer = static_cast<cuarray<T>&&>(elements);
    return 1;
}

template int fread_ndarray<float>(std::FILE*, cuarray<int>*, cuarray<float>*);

}  // namespace vedariv
