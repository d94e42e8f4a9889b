// Hand-written OpenMP loops, and the streaming-bandwidth probes.
#include "peers.hpp"

#include <omp.h>

#include <algorithm>
#include <cstring>

namespace peers {

float openmp_sum(const float* x, std::size_t n) {
    float s = 0.0f;
#pragma omp parallel for simd reduction(+ : s) schedule(static)
    for (std::size_t i = 0; i < n; ++i) s += x[i];
    return s;
}

void openmp_minmax(const float* x, std::size_t n, float* lo, float* hi) {
    float a = x[0], b = x[0];
#pragma omp parallel for simd reduction(min : a) reduction(max : b) schedule(static)
    for (std::size_t i = 0; i < n; ++i) {
        a = std::min(a, x[i]);
        b = std::max(b, x[i]);
    }
    *lo = a;
    *hi = b;
}

void openmp_fill(float* x, std::size_t n, float value) {
#pragma omp parallel for simd schedule(static)
    for (std::size_t i = 0; i < n; ++i) x[i] = value;
}

namespace {

// Thread t of T takes the t-th of T contiguous shares.
template <typename F>
void by_share(std::size_t n, F&& f) {
#pragma omp parallel
    {
        const std::size_t t = omp_get_thread_num(), nt = omp_get_num_threads();
        f(n * t / nt, n * (t + 1) / nt, t);
    }
}

}  // namespace

unsigned stream_read(const float* x, std::size_t n) {
    // Integer adds of the bits: no floating-point latency chain, so the
    // loads alone set the pace.
    unsigned total = 0;
#pragma omp parallel reduction(+ : total)
    {
        const std::size_t t = omp_get_thread_num(), nt = omp_get_num_threads();
        const std::size_t a = n * t / nt, b = n * (t + 1) / nt;
        unsigned s = 0;
#pragma omp simd reduction(+ : s)
        for (std::size_t i = a; i < b; ++i) {
            unsigned u;
            std::memcpy(&u, x + i, sizeof u);
            s += u;
        }
        total += s;
    }
    return total;
}

void stream_write(float* x, std::size_t n, float value) {
    by_share(n, [&](std::size_t a, std::size_t b, std::size_t) { std::fill(x + a, x + b, value); });
}

}  // namespace peers
