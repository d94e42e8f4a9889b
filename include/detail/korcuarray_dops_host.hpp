// Host forms of the buffer kernels of korcuarray_dops.hpp (see host_lanes in
// korcu_platform.hpp), where the platform runs kernels on the host
// (KORCU_HOST_FORMS); nothing of it under cuda.
//
// The threads of a block segment run as lanes, a row of consecutive elements
// at a time (step k of every lane's grid-stride loop), as a warp touches
// them. Every lane still takes its elements in ascending order through the
// kernel's own operations, so memory ends exactly as the kernels leave it.
// A segment may run on across blocks (spans_blocks, see run_grid): lanes are
// the grid's threads block * threads + first onwards, whatever their block.
#ifndef KORCU_DETAIL_KORCUARRAY_DOPS_HOST_HPP
#define KORCU_DETAIL_KORCUARRAY_DOPS_HOST_HPP

#include "korcuarray_dops.hpp"

#if KORCU_HOST_FORMS

namespace vedariv {

namespace host_runtime {
// A fill of a buffer of at least this many bytes (dbuff_setall) stores
// around the caches (non-temporal stores): a buffer far larger than the
// caches would not stay there anyway, and streaming stores spare the memory
// reading every line before it is overwritten. The default is four times
// the largest cache the system reports for CPU 0 (32 MiB where it reports
// none); 0 streams every fill; a negative value restores the default.
void set_streaming_store_bytes(long long bytes);
long long streaming_store_bytes();
}  // namespace host_runtime

namespace detail {
// A long sum runs in bands of this many rows (rounded up to eight; 0: the
// default), between which a worker that is done may take over half of
// another's lanes; and how many times one did since the program started.
// For tests.
void set_sum_band_rows(int rows);
unsigned long long sum_handovers();

// The reductions' and the fill's host forms, for float and double lanes.
template <typename T>
struct sum_lanes {
    static constexpr bool defined = true;
    static constexpr bool spans_blocks = true;
    static void run(unsigned blocks, unsigned threads, unsigned block, unsigned first, unsigned last, T* dbuff,
                    int n, T* partial);
    // What the launch reads: small sums run on the calling thread alone.
    static long long bytes(T*, int n, T*) { return static_cast<long long>(n) * static_cast<long long>(sizeof(T)); }
};
template <typename T>
struct minmax_lanes {
    static constexpr bool defined = true;
    static constexpr bool spans_blocks = true;
    static void run(unsigned blocks, unsigned threads, unsigned block, unsigned first, unsigned last, T* dbuff,
                    int n, T* partial_max, T* partial_min);
    static long long bytes(T*, int n, T*, T*) { return static_cast<long long>(n) * static_cast<long long>(sizeof(T)); }
};
template <typename T>
struct setall_lanes {
    static constexpr bool defined = true;
    static constexpr bool spans_blocks = true;
    static void run(unsigned blocks, unsigned threads, unsigned block, unsigned first, unsigned last, T* dbuff,
                    int n, T value);
    static long long bytes(T*, int n, T) { return static_cast<long long>(n) * static_cast<long long>(sizeof(T)); }
};
}  // namespace detail

template <>
struct host_lanes<dbuff_sum_kf<float>> : detail::sum_lanes<float> {};
template <>
struct host_lanes<dbuff_sum_kf<double>> : detail::sum_lanes<double> {};
template <>
struct host_lanes<dbuff_minmax_kf<float>> : detail::minmax_lanes<float> {};
template <>
struct host_lanes<dbuff_minmax_kf<double>> : detail::minmax_lanes<double> {};
template <>
struct host_lanes<dbuff_setall_kf<float>> : detail::setall_lanes<float> {};
template <>
struct host_lanes<dbuff_setall_kf<double>> : detail::setall_lanes<double> {};
template <>
struct host_lanes<dbuff_rand_dpr32_kf> {
    static constexpr bool defined = true;
    static constexpr bool spans_blocks = true;
    static void run(unsigned blocks, unsigned threads, unsigned block, unsigned first, unsigned last,
                    float* dbuff, int n, int* seeds);
};
template <>
struct host_lanes<dbuff_rand_dpr32n_kf> {
    static constexpr bool defined = true;
    static constexpr bool spans_blocks = true;
    static void run(unsigned blocks, unsigned threads, unsigned block, unsigned first, unsigned last,
                    float* dbuff, int n, int* seeds);
};
template <>
struct host_lanes<dbuff_rand_dpr64_kf> {
    static constexpr bool defined = true;
    static constexpr bool spans_blocks = true;
    static void run(unsigned blocks, unsigned threads, unsigned block, unsigned first, unsigned last,
                    float* dbuff, int n, long* seeds);
};

}  // namespace vedariv

#endif  // KORCU_HOST_FORMS

#endif  // KORCU_DETAIL_KORCUARRAY_DOPS_HOST_HPP
