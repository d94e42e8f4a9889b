// Hand-written OpenMP loops, and the streaming-bandwidth probes.
#include "peers.hpp"

#include <omp.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace peers {

namespace {

// Each thread sums its own range from zero and the partial sums are then combined. Floating-point
// addition is not associative, so the last bits can vary with the thread count. An empty array
// gives 0.
template <typename T>
T sum_loop(const T* x, std::size_t n) {
    T s = T(0);
#pragma omp parallel for simd reduction(+ : s) schedule(static)
    for (std::size_t i = 0; i < n; ++i) s += x[i];
    return s;
}

// Needs n of at least 1, because x[0] seeds both results before the loop.
template <typename T>
void minmax_loop(const T* x, std::size_t n, T* lo, T* hi) {
    T a = x[0], b = x[0];
#pragma omp parallel for simd reduction(min : a) reduction(max : b) schedule(static)
    for (std::size_t i = 0; i < n; ++i) {
        a = std::min(a, x[i]);
        b = std::max(b, x[i]);
    }
    *lo = a;
    *hi = b;
}

// The static schedule gives a thread the same range on each call with the same n and team size, so
// it meets its own cached data again.
template <typename T>
void fill_loop(T* x, std::size_t n, T value) {
#pragma omp parallel for simd schedule(static)
    for (std::size_t i = 0; i < n; ++i) x[i] = value;
}

}  // namespace

float openmp_sum(const float* x, std::size_t n) { return sum_loop(x, n); }
double openmp_sum(const double* x, std::size_t n) { return sum_loop(x, n); }
void openmp_minmax(const float* x, std::size_t n, float* lo, float* hi) { minmax_loop(x, n, lo, hi); }
void openmp_minmax(const double* x, std::size_t n, double* lo, double* hi) { minmax_loop(x, n, lo, hi); }
void openmp_fill(float* x, std::size_t n, float value) { fill_loop(x, n, value); }
void openmp_fill(double* x, std::size_t n, double value) { fill_loop(x, n, value); }

namespace {

// Calls of the rotated probes so far: each call moves every thread on to the
// next share.
std::size_t rotation = 0;

// Adds up the elements' bit patterns, with unsigned wraparound, over one contiguous share per
// thread. The total is returned so that the loads have a use and are not optimized away.
unsigned read_shares(const float* x, std::size_t n, std::size_t shift) {
    // Integer adds of the bits: no floating-point latency chain, so the
    // loads alone set the pace.
    unsigned total = 0;
#pragma omp parallel reduction(+ : total)
    {
        // Asked inside the region, because outside it the team size is 1.
        const std::size_t nt = omp_get_num_threads();
        const std::size_t t = (omp_get_thread_num() + shift) % nt;
        // Neighbouring shares use the same formula for their common edge, so they neither overlap
        // nor leave gaps: n = 10 on 4 threads splits at 0, 2, 5, 7 and 10.
        const std::size_t a = n * t / nt, b = n * (t + 1) / nt;
        unsigned s = 0;
#pragma omp simd reduction(+ : s)
        for (std::size_t i = a; i < b; ++i) {
            unsigned u;
            // Copying the bytes reads the float as an integer without breaking the aliasing rules,
            // and compiles to a plain load.
            std::memcpy(&u, x + i, sizeof u);
            s += u;
        }
        total += s;
    }
    return total;
}

// Splits the array as read_shares does. With 4 threads and a shift of 1, thread 3 wraps round to
// share 0.
void write_shares(float* x, std::size_t n, float value, std::size_t shift) {
#pragma omp parallel
    {
        const std::size_t nt = omp_get_num_threads();
        const std::size_t t = (omp_get_thread_num() + shift) % nt;
        const std::size_t a = n * t / nt, b = n * (t + 1) / nt;
        // Vector stores at -O2 too (std::fill is a scalar loop there), so the
        // probe is the machine's limit whatever the build.
#pragma omp simd
        for (std::size_t i = a; i < b; ++i) x[i] = value;
    }
}

}  // namespace

void stream_write_nt(float* x, std::size_t n, float value) {
#pragma omp parallel
    {
        const std::size_t nt = omp_get_num_threads();
        const std::size_t t = omp_get_thread_num();
        std::size_t a = n * t / nt;
        const std::size_t b = n * (t + 1) / nt;
        // Streaming stores need 16-byte alignment. Plain stores run on to a 64-byte boundary, so
        // that each round of the main loop fills one whole cache line.
        for (; a < b && (reinterpret_cast<std::uintptr_t>(x + a) & 63) != 0; ++a) x[a] = value;
        const __m128 v = _mm_set1_ps(value);
        for (; a + 16 <= b; a += 16) {
            _mm_stream_ps(x + a, v);
            _mm_stream_ps(x + a + 4, v);
            _mm_stream_ps(x + a + 8, v);
            _mm_stream_ps(x + a + 12, v);
        }
        // The address is still 16-byte aligned here, so groups of four can go on streaming; at
        // most three elements remain for plain stores.
        for (; a + 4 <= b; a += 4) _mm_stream_ps(x + a, v);
        for (; a < b; ++a) x[a] = value;
        // Streaming stores are weakly ordered. The fence completes each thread's stores before it
        // reaches the barrier that ends the region.
        _mm_sfence();
    }
}

unsigned stream_read(const float* x, std::size_t n) { return read_shares(x, n, 0); }
void stream_write(float* x, std::size_t n, float value) { write_shares(x, n, value, 0); }
// The counter advances before the region starts, on the calling thread. Reads and writes share it,
// so alternating them still moves the shares on at each call.
unsigned stream_read_rotated(const float* x, std::size_t n) { return read_shares(x, n, ++rotation); }
void stream_write_rotated(float* x, std::size_t n, float value) { write_shares(x, n, value, ++rotation); }

}  // namespace peers
