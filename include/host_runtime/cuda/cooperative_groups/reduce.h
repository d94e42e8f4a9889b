// cooperative_groups::reduce over a tile or a coalesced group, with the
// operators CUDA names (plus, less, greater, bit_and, bit_or, bit_xor) or
// any callable of two values. Every thread of the group gets the result.
#ifndef KORCU_HOST_CUDA_COOPERATIVE_GROUPS_REDUCE_H
#define KORCU_HOST_CUDA_COOPERATIVE_GROUPS_REDUCE_H

#include "../cooperative_groups.h"

namespace cooperative_groups {

template <typename T>
struct plus {
    constexpr T operator()(const T& a, const T& b) const { return a + b; }
};
// The lesser of the two: reduce with it gives the group's minimum.
template <typename T>
struct less {
    constexpr T operator()(const T& a, const T& b) const { return b < a ? b : a; }
};
// The greater of the two: the group's maximum.
template <typename T>
struct greater {
    constexpr T operator()(const T& a, const T& b) const { return a < b ? b : a; }
};
template <typename T>
struct bit_and {
    constexpr T operator()(const T& a, const T& b) const { return a & b; }
};
template <typename T>
struct bit_or {
    constexpr T operator()(const T& a, const T& b) const { return a | b; }
};
template <typename T>
struct bit_xor {
    constexpr T operator()(const T& a, const T& b) const { return a ^ b; }
};

// A tile: a butterfly over its lanes. Each step combines pairs that hold
// the same values in either order, so with a commutative op every thread
// ends with the same bits, floating sums included.
template <unsigned N, typename P, typename T, typename Op>
inline T reduce(const thread_block_tile<N, P>& tile, T value, Op op) {
    for (unsigned offset = N / 2; offset > 0; offset /= 2) value = op(value, tile.shfl_xor(value, offset));
    return value;
}

// A coalesced group of any size: a tree towards rank 0, then its result to all.
template <typename T, typename Op>
inline T reduce(const coalesced_group& group, T value, Op op) {
    const unsigned long long n = group.size(), rank = group.thread_rank();
    for (unsigned offset = 1; offset < n; offset *= 2) {
        const T other = group.shfl_down(value, offset);
        if (rank % (2 * offset) == 0 && rank + offset < n) value = op(value, other);
    }
    return group.shfl(value, 0);
}

}  // namespace cooperative_groups

#endif  // KORCU_HOST_CUDA_COOPERATIVE_GROUPS_REDUCE_H
