// The peers that the library's operations are measured against, behind plain
// functions so that their toolkit headers stay out of the benchmark sources.
#ifndef RUVOVERA3_BENCH_PEERS_HPP
#define RUVOVERA3_BENCH_PEERS_HPP

#include <cstddef>

namespace peers {

// Thrust on its OpenMP system: thrust::reduce, thrust::minmax_element,
// thrust::fill over raw pointers.
float thrust_sum(const float* x, std::size_t n);
void thrust_minmax(const float* x, std::size_t n, float* lo, float* hi);
void thrust_fill(float* x, std::size_t n, float value);

// The loops one would write by hand with OpenMP (parallel for simd with
// reductions).
float openmp_sum(const float* x, std::size_t n);
void openmp_minmax(const float* x, std::size_t n, float* lo, float* hi);
void openmp_fill(float* x, std::size_t n, float value);
double openmp_sum(const double* x, std::size_t n);
void openmp_minmax(const double* x, std::size_t n, double* lo, double* hi);
void openmp_fill(double* x, std::size_t n, double value);

// The machine's streaming bandwidth for the same bytes: every thread reads or
// writes one contiguous share with the cheapest operation per element (an
// integer add, a plain store), so that memory is the only limit. Thread t
// takes share t on every call, so part of a share can still sit in the
// caches a thread filled on the call before; the rotated probes move every
// thread on to the next share at each call, which leaves it only the shared
// last-level cache.
unsigned stream_read(const float* x, std::size_t n);
void stream_write(float* x, std::size_t n, float value);
unsigned stream_read_rotated(const float* x, std::size_t n);
void stream_write_rotated(float* x, std::size_t n, float value);
// The same-share write with streaming (non-temporal) stores: what a fill that
// stores around the caches can reach.
void stream_write_nt(float* x, std::size_t n, float value);

// cuRAND's host generator (Philox4x32-10), created once and kept.
void curand_uniform(float* x, std::size_t n);
void curand_normal(float* x, std::size_t n);

}  // namespace peers

#endif
