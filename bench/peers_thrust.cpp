// Thrust's OpenMP system, compiled by the C++ compiler with OpenMP: the
// algorithms run on OpenMP's threads, whose number the benchmark sets to the
// host backend's worker count.
#include "peers.hpp"

#include <thrust/extrema.h>
#include <thrust/fill.h>
#include <thrust/reduce.h>
#include <thrust/system/omp/execution_policy.h>

namespace peers {

float thrust_sum(const float* x, std::size_t n) { return thrust::reduce(thrust::omp::par, x, x + n, 0.0f); }

void thrust_minmax(const float* x, std::size_t n, float* lo, float* hi) {
    const auto r = thrust::minmax_element(thrust::omp::par, x, x + n);
    *lo = *r.first;
    *hi = *r.second;
}

void thrust_fill(float* x, std::size_t n, float value) { thrust::fill(thrust::omp::par, x, x + n, value); }

}  // namespace peers
