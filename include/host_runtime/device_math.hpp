// The math and integer functions CUDA's headers give device code, for
// kernels run on host threads: the min/max overloads, the fast intrinsics
// (here the C library's functions, correctly rounded where a GPU's are
// approximate), the round-to-nearest arithmetic (the directed roundings and
// the rounding conversions are in device_roundings.hpp), 24-bit products,
// clock64, __nanosleep, the cache-hinted loads and stores (plain accesses), and a
// compile error naming each of textures and surfaces, which the host backend
// does not provide.
//
// Included by cuda_runtime.h, not by host_runtime.hpp: the global min/max
// overloads for float would outrank vedariv::min (a template) in code that
// says `using namespace vedariv`, and change its ties and NaNs.
#ifndef KORCU_HOST_DEVICE_MATH_HPP
#define KORCU_HOST_DEVICE_MATH_HPP

#include "host_runtime/cuda_runtime_api.hpp"
#include "host_runtime/device_roundings.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <math.h>
#include <thread>
#include <time.h>

// ---- min and max --------------------------------------------------------------
// Non-template overloads, as CUDA's: a signed and an unsigned argument of one
// width compare as unsigned and give the unsigned type; other mixes (int with
// long long, int with float) are ambiguous, as they are under nvcc. The float
// forms are fminf/fmaxf: a NaN argument gives the other one.

#define KORCU_MINMAX_INT(S, U)                                                           \
    inline S min(S a, S b) { return a < b ? a : b; }                                       \
    inline U min(U a, U b) { return a < b ? a : b; }                                       \
    inline U min(S a, U b) { return min(static_cast<U>(a), b); }                                        \
    inline U min(U a, S b) { return min(a, static_cast<U>(b)); }                                        \
    inline S max(S a, S b) { return a > b ? a : b; }                                       \
    inline U max(U a, U b) { return a > b ? a : b; }                                       \
    inline U max(S a, U b) { return max(static_cast<U>(a), b); }                                        \
    inline U max(U a, S b) { return max(a, static_cast<U>(b)); }
KORCU_MINMAX_INT(int, unsigned int)
KORCU_MINMAX_INT(long, unsigned long)
KORCU_MINMAX_INT(long long, unsigned long long)
#undef KORCU_MINMAX_INT

inline float min(float a, float b) { return fminf(a, b); }
inline double min(double a, double b) { return fmin(a, b); }
inline double min(float a, double b) { return fmin(a, b); }
inline double min(double a, float b) { return fmin(a, b); }
inline float max(float a, float b) { return fmaxf(a, b); }
inline double max(double a, double b) { return fmax(a, b); }
inline double max(float a, double b) { return fmax(a, b); }
inline double max(double a, float b) { return fmax(a, b); }

inline unsigned int umin(unsigned int a, unsigned int b) { return min(a, b); }
inline unsigned int umax(unsigned int a, unsigned int b) { return max(a, b); }
inline long long llmin(long long a, long long b) { return min(a, b); }
inline long long llmax(long long a, long long b) { return max(a, b); }
inline unsigned long long ullmin(unsigned long long a, unsigned long long b) { return min(a, b); }
inline unsigned long long ullmax(unsigned long long a, unsigned long long b) { return max(a, b); }

// ---- Single and double precision ---------------------------------------------

inline float rsqrtf(float x) { return 1.0f / sqrtf(x); }
inline double rsqrt(double x) { return 1.0 / sqrt(x); }

// The GNU C library has these as extensions; elsewhere they are ours.
#if !(defined(__GLIBC__) && defined(__USE_GNU))
inline float exp10f(float x) { return powf(10.0f, x); }
inline double exp10(double x) { return pow(10.0, x); }
inline void sincosf(float x, float* s, float* c) {
    *s = sinf(x);
    *c = cosf(x);
}
inline void sincos(double x, double* s, double* c) {
    *s = sin(x);
    *c = cos(x);
}
#endif

// The fast intrinsics: a GPU trades accuracy for speed in these; here they
// are the C library's functions, so results can differ in the last bits.
inline float __fdividef(float x, float y) { return x / y; }
inline float __expf(float x) { return expf(x); }
inline float __exp10f(float x) { return exp10f(x); }
inline float __logf(float x) { return logf(x); }
inline float __log2f(float x) { return log2f(x); }
inline float __log10f(float x) { return log10f(x); }
inline float __sinf(float x) { return sinf(x); }
inline float __cosf(float x) { return cosf(x); }
inline float __tanf(float x) { return tanf(x); }
inline void __sincosf(float x, float* s, float* c) { sincosf(x, s, c); }
inline float __powf(float x, float y) { return powf(x, y); }
// Clamped to [0, 1]; NaN gives 0.
inline float __saturatef(float x) { return x >= 1.0f ? 1.0f : x > 0.0f ? x : 0.0f; }

// Round to nearest even: the host's rounding mode, and the build contracts
// no multiply-adds, so each is the one correctly rounded operation.
inline float __fadd_rn(float x, float y) { return x + y; }
inline float __fsub_rn(float x, float y) { return x - y; }
inline float __fmul_rn(float x, float y) { return x * y; }
inline float __fdiv_rn(float x, float y) { return x / y; }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fsqrt_rn(float x) { return sqrtf(x); }
inline float __fmaf_rn(float x, float y, float z) { return fmaf(x, y, z); }
inline double __dadd_rn(double x, double y) { return x + y; }
inline double __dsub_rn(double x, double y) { return x - y; }
inline double __dmul_rn(double x, double y) { return x * y; }
inline double __ddiv_rn(double x, double y) { return x / y; }
inline double __drcp_rn(double x) { return 1.0 / x; }
inline double __dsqrt_rn(double x) { return sqrt(x); }
inline double __fma_rn(double x, double y, double z) { return fma(x, y, z); }

// ---- Integers -------------------------------------------------------------------

// The product of the low 24 bits of each (sign-extended for __mul24), its
// low 32 bits.
inline int __mul24(int x, int y) {
    const auto low24 = [](int v) { return int(unsigned(v) << 8) >> 8; };
    return int(unsigned(low24(x)) * unsigned(low24(y)));
}
inline unsigned int __umul24(unsigned int x, unsigned int y) { return (x & 0xffffffu) * (y & 0xffffffu); }
// The high halves of the full products.
inline int __mulhi(int x, int y) { return int((long long)x * y >> 32); }
inline unsigned int __umulhi(unsigned int x, unsigned int y) { return unsigned((unsigned long long)x * y >> 32); }
inline long long __mul64hi(long long x, long long y) { return (long long)((__int128)x * y >> 64); }
inline unsigned long long __umul64hi(unsigned long long x, unsigned long long y) {
    return (unsigned long long)((unsigned __int128)x * y >> 64);
}

// ---- Time -----------------------------------------------------------------------

namespace vedariv::host_runtime::detail {
// Nanoseconds on a steady clock, strictly increasing from one call to the
// next in the whole process, so within each GPU thread too.
long long device_clock();
// In a kernel the device's counter, device_clock(); elsewhere C's clock().
std::clock_t kernel_or_host_clock();
}  // namespace vedariv::host_runtime::detail

// A GPU thread's cycle counter; here it counts nanoseconds.
inline long long clock64() { return vedariv::host_runtime::detail::device_clock(); }

// clock() in a kernel is the device's counter, and C's processor time in
// host code, as nvcc's two passes make it: one host pass cannot tell the
// two apart by name, so a call written clock() (also ::clock() and
// std::clock()) goes to one function that asks whether a kernel runs.
// <ctime> is in before the macro; &clock and std::clock as a value stay C's.
inline std::clock_t korcu_kernel_clock() { return vedariv::host_runtime::detail::kernel_or_host_clock(); }
namespace std {
using ::korcu_kernel_clock;
}
#define clock() korcu_kernel_clock()

// Suspends the worker for about ns nanoseconds (a GPU caps it near 1 ms).
inline void __nanosleep(unsigned int ns) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns < 1000000u ? ns : 1000000u));
}

// ---- Cache hints ------------------------------------------------------------------
// Host memory has one cache policy: each is a plain load or store.

#define KORCU_CACHED_LOAD(name)        \
    template <typename T>              \
    inline T name(const T* p) {        \
        return *p;                     \
    }
KORCU_CACHED_LOAD(__ldcg)
KORCU_CACHED_LOAD(__ldca)
KORCU_CACHED_LOAD(__ldcs)
KORCU_CACHED_LOAD(__ldlu)
KORCU_CACHED_LOAD(__ldcv)
#undef KORCU_CACHED_LOAD
#define KORCU_CACHED_STORE(name)       \
    template <typename T>              \
    inline void name(T* p, T v) {      \
        *p = v;                        \
    }
KORCU_CACHED_STORE(__stwb)
KORCU_CACHED_STORE(__stcg)
KORCU_CACHED_STORE(__stcs)
KORCU_CACHED_STORE(__stwt)
#undef KORCU_CACHED_STORE

// ---- Not provided -----------------------------------------------------------------
// Textures and surfaces need the runtime's array and sampler objects, which
// the host backend does not have: a call stops the compilation with a message
// that names the function. The object types exist, so that the error is the
// call's and not a cascade from a kernel's parameter list.
typedef unsigned long long cudaTextureObject_t;
typedef unsigned long long cudaSurfaceObject_t;

#define KORCU_NOT_PROVIDED(name, what)                                                              \
    template <typename R = void, typename... A>                                                     \
    inline R name(A...) {                                                                           \
        static_assert(vedariv::host_runtime::detail::not_provided<R, A...>,                         \
                      #name ": " what " are not provided by the host backend (CUDA kernels run on " \
                      "host threads); run this kernel under the cuda backend");                     \
        return R();                                                                                 \
    }
KORCU_NOT_PROVIDED(tex1Dfetch, "textures")
KORCU_NOT_PROVIDED(tex1D, "textures")
KORCU_NOT_PROVIDED(tex2D, "textures")
KORCU_NOT_PROVIDED(tex3D, "textures")
KORCU_NOT_PROVIDED(tex1DLayered, "textures")
KORCU_NOT_PROVIDED(tex2DLayered, "textures")
KORCU_NOT_PROVIDED(texCubemap, "textures")
KORCU_NOT_PROVIDED(tex1DLod, "textures")
KORCU_NOT_PROVIDED(tex2DLod, "textures")
KORCU_NOT_PROVIDED(tex3DLod, "textures")
KORCU_NOT_PROVIDED(tex2DGrad, "textures")
KORCU_NOT_PROVIDED(tex2Dgather, "textures")
KORCU_NOT_PROVIDED(surf1Dread, "surfaces")
KORCU_NOT_PROVIDED(surf2Dread, "surfaces")
KORCU_NOT_PROVIDED(surf3Dread, "surfaces")
KORCU_NOT_PROVIDED(surf1Dwrite, "surfaces")
KORCU_NOT_PROVIDED(surf2Dwrite, "surfaces")
KORCU_NOT_PROVIDED(surf3Dwrite, "surfaces")
#undef KORCU_NOT_PROVIDED

#endif  // KORCU_HOST_DEVICE_MATH_HPP
