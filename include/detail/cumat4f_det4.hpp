// The order of the 4x4 determinant's terms, which cumat4f::det and the
// host's SSE2 inverse (cuvec4f_sse2.hpp) both take. Internal to cuvec4f.hpp.
#ifndef KORCU_DETAIL_CUMAT4F_DET4_HPP
#define KORCU_DETAIL_CUMAT4F_DET4_HPP

#include "korcu_platform.hpp"

namespace vedariv {

namespace detail {

// One term of the 4x4 determinant's expansion over the column permutations
// (Leibniz): ((M(0,c0) M(1,c1)) M(2,c2)) M(3,c3), added or subtracted.
struct det4_term {
    int c0, c1, c2, c3;
    bool subtract;
};

// Term k of the determinant in the order the terms are accumulated, left to
// right starting with the first: c3 outermost, then c2 ascending, then the
// last two columns descending before ascending. Callers rely on this exact
// rounding; cumat4f::det and the host's SSE2 inverse are both generated from
// this one list.
KORCU_HD constexpr det4_term det4_order(int k) {
    constexpr det4_term order[24] = {
        {3, 2, 1, 0, false}, {2, 3, 1, 0, true},  {3, 1, 2, 0, true},  {1, 3, 2, 0, false},
        {2, 1, 3, 0, false}, {1, 2, 3, 0, true},  {3, 2, 0, 1, true},  {2, 3, 0, 1, false},
        {3, 0, 2, 1, false}, {0, 3, 2, 1, true},  {2, 0, 3, 1, true},  {0, 2, 3, 1, false},
        {3, 1, 0, 2, false}, {1, 3, 0, 2, true},  {3, 0, 1, 2, true},  {0, 3, 1, 2, false},
        {1, 0, 3, 2, false}, {0, 1, 3, 2, true},  {2, 1, 0, 3, true},  {1, 2, 0, 3, false},
        {2, 0, 1, 3, false}, {0, 2, 1, 3, true},  {1, 0, 2, 3, true},  {0, 1, 2, 3, false},
    };
    return order[k];
}

// Whether term K is subtracted; a constant of its own, so that device code
// reads it as one.
template <int K>
inline constexpr bool det4_subtracts = det4_order(K).subtract;
// The sum starts with term 0 as it is.
static_assert(!det4_subtracts<0>, "the determinant's first term is added");

}  // namespace detail

}  // namespace vedariv

#endif  // KORCU_DETAIL_CUMAT4F_DET4_HPP
