// Whole-buffer operations on raw device memory (sum, minimum and maximum,
// fill with one value), random fills, and the writer and reader of the
// n-dimensional array file.
//
// The buffers belong to the caller; the drivers only read or write them and
// keep their partial-result arrays to the call. Every driver launches one
// kernel, waits for it and reports a CUDA error on standard output as
// "korcu::<driver> error: <runtime text>"; none throws on a CUDA error.
#ifndef KORCUARRAY_DOPS_HPP
#define KORCUARRAY_DOPS_HPP

#include "korcu_constants.hpp"

#include "korcu_random.hpp"
#include "korcuarray.hpp"

#include <cstdio>
#include <type_traits>

namespace vedariv {

namespace detail {
// The element types the library builds these templates for. Any other type
// stops here with the list, rather than at link time with an undefined
// reference.
template <typename T, typename Result>
struct buffer_element {
    static_assert(std::is_same<T, float>::value || std::is_same<T, double>::value,
                  "dbuff_sum, dbuff_minmax and dbuff_setall are provided for float and double only");
    using type = Result;
};
template <typename T, typename Result>
struct file_element {
    static_assert(std::is_same<T, float>::value,
                  "fwrite_ndarray and fread_ndarray are provided for float only (the file holds float32 elements)");
    using type = Result;
};
}  // namespace detail

// ---- Reductions and fill ---------------------------------------------------
//
// A launch of P = blocks x threads threads gives thread g the elements g,
// g + P, g + 2P, ... below n, in ascending order. The reductions choose their
// own shape from n, so their float results depend on n by design:
//   sum:    n <= 100 one thread; else 10 blocks of clamp(sqrtf(n / 10), 1, 512)
//   minmax: n <= 25  one thread; else 25 blocks of clamp(sqrtf(n / 25), 1, 512)

// The reductions and the fill are provided for T = float and T = double.
//
// Errors: a failure of the driver's own launch or kernel, or of the copy of
// the partial results back, is reported and gives 0 (min/max store 0). An
// error that an earlier call left pending is reported too, when the driver
// takes it before its launch, but the kernel ran and its result stands.

// Sum of the n elements of the device buffer dbuff: per-thread partial sums
// in T, added on the host in slot order. 0 for a null buffer or n <= 0 (no
// runtime call).
template <typename T>
typename detail::buffer_element<T, T>::type dbuff_sum(T* dbuff, int n);

// Minimum into *min and maximum into *max (host pointers, either may be null;
// when both are the same the minimum is left). Plain IEEE comparisons: a NaN
// never replaces an extreme, but one met first (index 0, or the first element
// of a thread) stays and takes that thread's elements out of the result.
// Stores 0 for a null buffer or n <= 0 (no runtime call).
template <typename T>
typename detail::buffer_element<T, void>::type dbuff_minmax(T* dbuff, int n, T* min, T* max);

// Sets every element to value with nblocks blocks of nthreads threads, exactly
// as passed (the library's defaults are korcu_defnblocks, korcu_defnthreads);
// a shape the device refuses is reported. Nothing for a null buffer or n <= 0.
template <typename T>
typename detail::buffer_element<T, void>::type dbuff_setall(T* dbuff, int n, T value, int nblocks, int nthreads);

// Kernels of the drivers above, built for float and double. partial,
// partial_max and partial_min hold one slot per thread of the launch.
template <typename T>
KORCU_KERNEL void dbuff_sum_kf(T* dbuff, int n, T* partial);
template <typename T>
KORCU_KERNEL void dbuff_minmax_kf(T* dbuff, int n, T* partial_max, T* partial_min);
template <typename T>
KORCU_KERNEL void dbuff_setall_kf(T* dbuff, int n, T value);

// ---- Random fills ----------------------------------------------------------
//
// Each of the P = nblocks x nthreads threads runs its own generator from a
// seed derived on the host: s = *seed (1 for dpr32, 0 for dpr64 when seed is
// null), then for k = 0 .. P-1: s += k + 1 (wrapping), one generator step,
// seed k = s. Element i is thread (i mod P)'s draw number i / P + 1, so the
// contents depend on the seed, n and P only. *seed becomes the last
// per-thread seed (a null seed is left alone), and successive calls with one
// seed variable give new numbers.
//
// Nothing happens for a null buffer or n <= 0. A shape with nblocks or
// nthreads below 1, or more threads than an int counts, is reported with the
// runtime's text for cudaErrorInvalidConfiguration, as is a failed host or
// device seed allocation with its error: in these cases nothing is allocated
// or written and *seed keeps its value. A launch or kernel failure is
// reported after *seed has been advanced; so is a block of more threads than
// a device runs (1024), for which no seed array is made, and a failed seed
// upload, after which nothing is launched.

// Uniform deviates in [0, 1] from dpr32_randf. Reports as
// "korcu::dbuff_rand_dpr32 error: ...".
void dbuff_rand_dpr32(float* dbuff, int n, int* seed, int nblocks, int nthreads);
// Standard normal deviates from dpr32_randnf (two steps per element, +inf
// when a first draw lands on state 0). Reports as the uniform fill does.
void dbuff_rand_dpr32n(float* dbuff, int n, int* seed, int nblocks, int nthreads);
// Uniform deviates in [0, 1] from dpr64_randf with 64-bit per-thread seeds.
// Reports as "korcu::dbuff_rand_dpr64 error: ...".
void dbuff_rand_dpr64(float* dbuff, int n, long* seed, int nblocks, int nthreads);

// Kernels of the fills; seeds holds one seed per thread of the launch.
KORCU_KERNEL void dbuff_rand_dpr32_kf(float* dbuff, int n, int* seeds);
KORCU_KERNEL void dbuff_rand_dpr32n_kf(float* dbuff, int n, int* seeds);
KORCU_KERNEL void dbuff_rand_dpr64_kf(float* dbuff, int n, long* seeds);

// ---- The n-dimensional array file ----------------------------------------
//
// One record: int32 number of dimensions d, d int32 extents, then m elements
// of T, m being the product of the extents (0 if any extent is <= 0, 1 when
// d is 0): 4 + 4d + sizeof(T) m bytes, host byte order, no padding.

// Appends one record for shape and buffer at fp's current position (fp is
// neither flushed nor closed). buffer->length must equal the count that the
// shape implies. Returns 1 on success. Refusals write nothing, print a line
// beginning "fwrite_ndarray:" and return -1 (null fp, shape or buffer, or a
// record whose length is positive but whose data is null), -2 (negative
// number of dimensions) or -3 (buffer length differs from the shape's count);
// a short write prints such a line and returns -4. Provided for T = float.
template <typename T>
typename detail::file_element<T, int>::type fwrite_ndarray(std::FILE* fp, const cuarray<int>* shape,
                                                          const cuarray<T>* buffer);

// fwrite_ndarray for elements in device memory: appends the record for shape
// and the n elements at dbuff (device memory of the current device), copied
// to host memory first. The same refusals and statuses as fwrite_ndarray,
// with lines beginning "fwrite_ndarray_device:" (-1 null fp or shape, or a
// positive count with a null dbuff; -2; -3 n differs from the shape's count;
// -4 a short write), and -5 no host memory for the copy, -6 the copy from the
// device failed (the line gives the runtime's text; the error is taken, not
// left pending). Every refusal and failure before the write leaves the file
// as it was. Provided for T = float.
template <typename T>
typename detail::file_element<T, int>::type fwrite_ndarray_device(std::FILE* fp, const cuarray<int>* shape,
                                                                 const T* dbuff, int n);

// Reads the record at fp's position into shape and buffer, the inverse of
// fwrite_ndarray: a 0-dimensional record gives an empty shape and one element,
// an extent of 0 an empty buffer. The arrays' old elements are released.
// Returns 1 for a record read, 0 at a clean end of file (no byte left), and
// for a record it refuses: -1 null fp, shape or buffer; -2 a number of
// dimensions below 0 or above 32; -3 a negative extent, or more elements than
// an array holds; -4 a record that runs past the end of the file, or a read
// error; -5 no host memory. A refusal prints a line beginning
// "fread_ndarray:", leaves shape and buffer unchanged and the file position
// inside the bad record. No memory is taken for elements the file does not
// hold: the count is checked against the file's size (a stream that cannot
// seek is read in pieces). Provided for T = float.
template <typename T>
typename detail::file_element<T, int>::type fread_ndarray(std::FILE* fp, cuarray<int>* shape, cuarray<T>* buffer);

// ---- Self-test -------------------------------------------------------------

// Fills a 5000 x 5000 device buffer uniformly, then normally from the
// advanced seed (seed 15, the default launch shape), prints the time of each
// fill and copy back (processor time from clock(), summed over the host
// backend's threads, not elapsed time), and writes both arrays as two records to
// "./test_scripts/test_dbuff_rand_dpr32.bin" (200,000,024 bytes). The folder
// must exist; a file that cannot be opened is reported and nothing else runs,
// and so is a device buffer that cannot be allocated (in the fills' form,
// "korcu::dbuff_rand_dpr32 error: ...", the file left empty).
void test_dbuff_rand_dpr32();

}  // namespace vedariv

// Where kernels run on the host, the kernels above run through host forms
// of their own, which every launch of them must see.
#if KORCU_HOST_FORMS
#include "detail/korcuarray_dops_host.hpp"
#endif

#endif  // KORCUARRAY_DOPS_HPP
