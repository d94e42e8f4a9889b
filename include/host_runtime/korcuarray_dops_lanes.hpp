// Host forms of the buffer kernels of korcuarray_dops.hpp (see host_lanes in
// korcu_platform.hpp), for the host backend only.
//
// The threads of a block segment run as lanes, a row of consecutive elements
// at a time (step k of every lane's grid-stride loop), as a warp touches
// them. Every lane still takes its elements in ascending order through the
// kernel's own operations, so memory ends exactly as the kernels leave it.
// A segment may run on across blocks (spans_blocks, see run_grid): lanes are
// the grid's threads block * threads + first onwards, whatever their block.
#ifndef KORCUARRAY_DOPS_LANES_HPP
#define KORCUARRAY_DOPS_LANES_HPP

#include "host_runtime/host_runtime.hpp"

namespace vedariv {

template <>
struct host_lanes<dbuff_sum_kf<float>> {
    static constexpr bool defined = true;
    static constexpr bool spans_blocks = true;
    static void run(unsigned blocks, unsigned threads, unsigned block, unsigned first, unsigned last,
                    float* dbuff, int n, float* partial);
};
template <>
struct host_lanes<dbuff_minmax_kf<float>> {
    static constexpr bool defined = true;
    static constexpr bool spans_blocks = true;
    static void run(unsigned blocks, unsigned threads, unsigned block, unsigned first, unsigned last,
                    float* dbuff, int n, float* partial_max, float* partial_min);
};
template <>
struct host_lanes<dbuff_setall_kf<float>> {
    static constexpr bool defined = true;
    static constexpr bool spans_blocks = true;
    static void run(unsigned blocks, unsigned threads, unsigned block, unsigned first, unsigned last,
                    float* dbuff, int n, float value);
};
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

#endif  // KORCUARRAY_DOPS_LANES_HPP
