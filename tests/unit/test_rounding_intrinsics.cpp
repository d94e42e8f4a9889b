// CUDA's arithmetic in each rounding direction (__fadd_rn .. __fma_rd) and
// its rounding conversions (__float2int_rn .. __ull2double_rd), evaluated in
// a kernel: on the host backend the runtime's own, on the cuda backend the
// device's. Compared bit for bit with a table of known answers (ties,
// signed zeros, overflow, subnormals, the conversions' clamps) and, on
// seeded random operands, with the host's hardware in each rounding mode.
#include <cuda_runtime.h>

#include "ruvovera3.hpp"
#include "rounding_reference.hpp"
#include "test_support.hpp"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using rounding_reference::direction;

// Every function of the table, in each of the four directions.
enum fn : int {
    // The order matters as well as the names: result_kind, reference, device_carries_out and
    // random_call test ranges such as f <= f_fma or f >= f2i, and reference indexes its operation
    // table by position. The d_ row must repeat the f_ row in the same sequence, and a new
    // function has to go into the group whose operand and result types it shares.
    f_add, f_sub, f_mul, f_div, f_rcp, f_sqrt, f_fma,
    d_add, d_sub, d_mul, d_div, d_rcp, d_sqrt, d_fma,
    f2i, f2u, f2ll, f2ull, d2i, d2u, d2ll, d2ull, d2f,
    i2f, u2f, ll2f, ull2f, ll2d, ull2d,
    // Not a function: it bounds the loop of the random test, so it must stay last.
    fn_count
};
// Indexed by fn, so the entries follow the enum one for one; a swap here would leave the results
// alone but make failure messages name the wrong function.
const char* const fn_names[] = {
    "fadd", "fsub", "fmul", "fdiv", "frcp", "fsqrt", "fmaf",
    "dadd", "dsub", "dmul", "ddiv", "drcp", "dsqrt", "fma",
    "float2int", "float2uint", "float2ll", "float2ull", "double2int", "double2uint", "double2ll", "double2ull",
    "double2float", "int2float", "uint2float", "ll2float", "ull2float", "ll2double", "ull2double"};
// Indexed by call::dir: 0 is rn, 1 rz, 2 ru, 3 rd, the same numbering as in evaluate's switch and
// the constants rn to rd below.
const char* const suffixes[] = {"rn", "rz", "ru", "rd"};

// How the 64 bits of a result are to be read; same_result and show both choose their comparison
// and format by it.
enum class kind { f32, f64, i32, u32, i64, u64 };
kind result_kind(int f) {
    // Float results come from three separate stretches of the enum: the f_ arithmetic, d2f, and
    // the integer-to-float conversions.
    if (f <= f_fma || f == d2f || (f >= i2f && f <= ull2f)) return kind::f32;
    // Relies on the test above having already taken the f_ functions, so f <= d_fma can match just
    // the double arithmetic; f >= ll2d takes the two conversions to double at the end of the enum.
    if (f <= d_fma || f >= ll2d) return kind::f64;
    switch (f) {
    case f2i: case d2i: return kind::i32;
    case f2u: case d2u: return kind::u32;
    case f2ll: case d2ll: return kind::i64;
    default: return kind::u64;
    }
}

// One call: the float operands are x, y, z converted exactly; an integer
// operand is i (its low 32 bits for int and unsigned).
struct call {
    // A value of fn, kept as a plain int so that loops can count through it and it can be used as
    // an index.
    int f;
    int dir;
    // Doubles serve both precisions because widening a float is exact: evaluate and reference
    // narrow them again and get the same float back, infinities and signed zeros included.
    double x, y, z;
    // Raw bits, not a value: for a signed source the two's complement pattern is stored, so
    // -16777217 for i2f arrives as its unsigned 32-bit image and is cast back to int before the
    // call.
    unsigned long long i;
};

// The result's bits: a float's or a 32-bit integer's in the low half.
#define KORCU_ROUNDED_CALLS(sfx)                                                                           \
    switch (c.f) {                                                                                         \
    case f_add: return __float_as_uint(__fadd_##sfx(fx, fy));                                              \
    case f_sub: return __float_as_uint(__fsub_##sfx(fx, fy));                                              \
    case f_mul: return __float_as_uint(__fmul_##sfx(fx, fy));                                              \
    case f_div: return __float_as_uint(__fdiv_##sfx(fx, fy));                                              \
    case f_rcp: return __float_as_uint(__frcp_##sfx(fx));                                                  \
    case f_sqrt: return __float_as_uint(__fsqrt_##sfx(fx));                                                \
    case f_fma: return __float_as_uint(__fmaf_##sfx(fx, fy, fz));                                          \
    case d_add: return (unsigned long long)__double_as_longlong(__dadd_##sfx(c.x, c.y));                   \
    case d_sub: return (unsigned long long)__double_as_longlong(__dsub_##sfx(c.x, c.y));                   \
    case d_mul: return (unsigned long long)__double_as_longlong(__dmul_##sfx(c.x, c.y));                   \
    case d_div: return (unsigned long long)__double_as_longlong(__ddiv_##sfx(c.x, c.y));                   \
    case d_rcp: return (unsigned long long)__double_as_longlong(__drcp_##sfx(c.x));                        \
    case d_sqrt: return (unsigned long long)__double_as_longlong(__dsqrt_##sfx(c.x));                      \
    case d_fma: return (unsigned long long)__double_as_longlong(__fma_##sfx(c.x, c.y, c.z));               \
    case f2i: return (unsigned)__float2int_##sfx(fx);                                                      \
    case f2u: return __float2uint_##sfx(fx);                                                               \
    case f2ll: return (unsigned long long)__float2ll_##sfx(fx);                                            \
    case f2ull: return __float2ull_##sfx(fx);                                                              \
    case d2i: return (unsigned)__double2int_##sfx(c.x);                                                    \
    case d2u: return __double2uint_##sfx(c.x);                                                             \
    case d2ll: return (unsigned long long)__double2ll_##sfx(c.x);                                          \
    case d2ull: return __double2ull_##sfx(c.x);                                                            \
    case d2f: return __float_as_uint(__double2float_##sfx(c.x));                                           \
    case i2f: return __float_as_uint(__int2float_##sfx((int)(unsigned)c.i));                               \
    case u2f: return __float_as_uint(__uint2float_##sfx((unsigned)c.i));                                   \
    case ll2f: return __float_as_uint(__ll2float_##sfx((long long)c.i));                                   \
    case ull2f: return __float_as_uint(__ull2float_##sfx(c.i));                                            \
    case ll2d: return (unsigned long long)__double_as_longlong(__ll2double_##sfx((long long)c.i));         \
    default: return (unsigned long long)__double_as_longlong(__ull2double_##sfx(c.i));                     \
    }

// The direction is part of each intrinsic's name and can't be passed at run time, hence one
// expansion of the macro per direction, chosen by c.dir. Results of 32 bits are zero-extended into
// the return value, negative ints too, since they go through unsigned first.
__device__ unsigned long long evaluate(const call& c) {
    const float fx = float(c.x), fy = float(c.y), fz = float(c.z);
    switch (c.dir) {
    // Each expansion is a whole switch in which every case, the default included, returns, so
    // control can't fall through into the next direction.
    case 0: KORCU_ROUNDED_CALLS(rn)
    case 1: KORCU_ROUNDED_CALLS(rz)
    case 2: KORCU_ROUNDED_CALLS(ru)
    default: KORCU_ROUNDED_CALLS(rd)
    }
}
#undef KORCU_ROUNDED_CALLS

KORCU_KERNEL void evaluate_kf(const call* calls, unsigned long long* out, int n) {
    // Threads share the calls out by stride. With the 8 blocks of 128 threads used below, the
    // stride is 1024, so thread 5 of block 0 takes calls 5, 1029, 2053 and so on. No two threads
    // write the same element, and any n works, even one below the number of threads.
    for (int k = blockIdx.x * blockDim.x + threadIdx.x; k < n; k += gridDim.x * blockDim.x) out[k] = evaluate(calls[k]);
}

// Evaluates the calls in one launch and returns the results in the same order, so callers pair
// result k with call k.
std::vector<unsigned long long> run_on_device(const std::vector<call>& calls) {
    const device_buffer<call> in(calls);
    device_buffer<unsigned long long> out(calls.size());
    // The count is passed as int, which bounds the size of a batch; the largest one here is 29
    // functions times 4 directions times 3000 calls, 348000.
    vedariv::launch_kernel(evaluate_kf, 8, 128, static_cast<const call*>(in.get()), out.get(), int(calls.size()));
    // A kernel launch returns before the kernel has finished, so the wait has to come before the
    // results are read; it also brings up errors from the run. It is an EXPECT because an ASSERT
    // can't be used in a function that returns a value.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return out.read();
}

template <typename T>
unsigned long long bits_of(T v) {
    // A float's 32 bits are zero-extended, which gives the same form as evaluate's return value.
    // The copy through memcpy reads the representation without breaking the aliasing rules.
    if constexpr (sizeof(T) == 4) {
        std::uint32_t b;
        std::memcpy(&b, &v, 4);
        return b;
    } else {
        std::uint64_t b;
        std::memcpy(&b, &v, 8);
        return b;
    }
}

// Equal bits, or two NaNs (a device's NaN has its own payload).
bool same_result(int f, unsigned long long got, unsigned long long want) {
    switch (result_kind(f)) {
    case kind::f32: {
        float a, b;
        // A float sits in the low half alone, so the upper 32 bits are dropped before comparing.
        const auto ga = std::uint32_t(got), wa = std::uint32_t(want);
        std::memcpy(&a, &ga, 4);
        std::memcpy(&b, &wa, 4);
        // Comparing bits rather than values is what tells -0 from +0, which a == b would call
        // equal; many table entries turn on just that sign. The bits of two NaNs may differ, so a
        // != a, true of NaN alone, accepts any pair of them.
        return ga == wa || (a != a && b != b);
    }
    case kind::f64: {
        double a, b;
        std::memcpy(&a, &got, 8);
        std::memcpy(&b, &want, 8);
        return got == want || (a != a && b != b);
    }
    case kind::i32:
    case kind::u32:
        // The upper halves may differ legitimately: the expected value of an int is sign-extended
        // and the kernel's is not. For -1, want is 0xffffffffffffffff while got is
        // 0x00000000ffffffff.
        return std::uint32_t(got) == std::uint32_t(want);
    default:
        return got == want;
    }
}

std::string describe(const call& c) {
    char buf[200];
    // Hexadecimal floats print the operands exactly, so a failing call can be copied into the
    // table of known answers without losing a bit.
    std::snprintf(buf, sizeof buf, "__%s_%s(x=%a, y=%a, z=%a, i=%llu)", fn_names[c.f], suffixes[c.dir], c.x, c.y, c.z,
                  c.i);
    return buf;
}
// Turns result bits into text by the function's result kind; for floating results the raw bits are
// added, which tell NaN payloads apart.
std::string show(int f, unsigned long long v) {
    char buf[80];
    switch (result_kind(f)) {
    case kind::f32: {
        float a;
        const auto b = std::uint32_t(v);
        std::memcpy(&a, &b, 4);
        std::snprintf(buf, sizeof buf, "%a (0x%08x)", double(a), unsigned(b));
        break;
    }
    case kind::f64: {
        double a;
        std::memcpy(&a, &v, 8);
        std::snprintf(buf, sizeof buf, "%a (0x%016llx)", a, v);
        break;
    }
    case kind::i32:
        std::snprintf(buf, sizeof buf, "%d", int(std::uint32_t(v)));
        break;
    case kind::u32:
        std::snprintf(buf, sizeof buf, "%u", unsigned(v));
        break;
    case kind::i64:
        std::snprintf(buf, sizeof buf, "%lld", (long long)v);
        break;
    default:
        std::snprintf(buf, sizeof buf, "%llu", v);
        break;
    }
    return buf;
}

// CUDA's integer conversions: rounded, then clamped to the type's range;
// NaN gives 0.
template <typename I>
unsigned long long clamp_whole(double w) {
    // This has to come first: a NaN fails both range tests below and would reach the cast, which
    // is undefined for it.
    if (w != w) return 0;
    constexpr I lo = std::numeric_limits<I>::min(), hi = std::numeric_limits<I>::max();
    // For unsigned types lo is 0, so any negative value and -0 end here as 0.
    if (w <= double(lo)) return (unsigned long long)lo;
    // The >= matters for the 64-bit types, whose maximum isn't a double: double(LLONG_MAX) rounds
    // up to 2^63, one past the range. A w of exactly 2^63 must clamp, while the next double below
    // it, 2^63 - 1024, fits and goes on to the cast.
    if (w >= double(hi)) return (unsigned long long)hi;
    // w is whole and strictly inside the range here, so the cast is exact. A negative int is
    // sign-extended on its way to 64 bits, which same_result allows for.
    return (unsigned long long)(I)w;
}

// The host's hardware in the call's direction.
unsigned long long reference(const call& c) {
    using rounding_reference::op;
    const auto d = direction(c.dir);
    const float fx = float(c.x), fy = float(c.y), fz = float(c.z);
    // Same order as f_add to f_fma, and so as d_add to d_fma: d_mul is 9 and d_add is 7, so ops[2]
    // gives op::mul.
    static const op ops[] = {op::add, op::sub, op::mul, op::div, op::rcp, op::sqrt, op::fma};
    if (c.f <= f_fma) return bits_of(rounding_reference::apply(ops[c.f], fx, fy, fz, d));
    if (c.f <= d_fma) return bits_of(rounding_reference::apply(ops[c.f - d_add], c.x, c.y, c.z, d));
    // Computed for all the conversions, though just those to integers use it. Widening the float
    // first is exact, so the rounding to a whole number is the only one, and a single double
    // version serves both source types; clamping then follows it, as a value such as 2147483647.4
    // must be rounded before it is held against the limits.
    const double whole = rounding_reference::whole(c.f <= f2ull ? double(fx) : c.x, d);
    switch (c.f) {
    case f2i: case d2i: return clamp_whole<int>(whole);
    case f2u: case d2u: return clamp_whole<unsigned>(whole);
    case f2ll: case d2ll: return clamp_whole<long long>(whole);
    case f2ull: case d2ull: return clamp_whole<unsigned long long>(whole);
    case d2f: return bits_of(rounding_reference::to_float(c.x, d));
    // int and unsigned are exact in double: one rounding, to float.
    case i2f: return bits_of(rounding_reference::to_float(double(int(unsigned(c.i))), d));
    case u2f: return bits_of(rounding_reference::to_float(double(unsigned(c.i)), d));
    // Passed on as an integer, since going through double would round twice. At rn, 2^60 + 2^36 +
    // 1 lies just above the midpoint between two floats and must go up to 2^60 + 2^37; as a double
    // it would first lose the 1, become an exact tie and go to the even 2^60.
    case ll2f: return bits_of(rounding_reference::to_float((long long)c.i, d));
    case ull2f: return bits_of(rounding_reference::to_float(c.i, d));
    case ll2d: return bits_of(rounding_reference::to_double((long long)c.i, d));
    default: return bits_of(rounding_reference::to_double(c.i, d));
    }
}

// Whether the device running the kernel carries out this direction of this
// function. A GPU carries out all; the PTX simulator (docs/simulator.md)
// stops at an add or multiply rounded up or down, rounds a subtraction,
// division, reciprocal or square root to nearest whatever it is asked, and
// neither clamps nor rounds as asked in conversions (it gives INT_MIN for
// +infinity, and truncates 64-bit results to 32 bits), so there only its
// fused multiply-adds, its adds and multiplies to nearest and towards zero
// and the rest to nearest are compared; the host backend's run has them all.
bool device_carries_out(int f, int dir) {
    if (!RUVOVERA3_TESTS_SIMULATED) return true;
    // The conversions fill the enum from f2i to its end, so this one test leaves them all out on
    // the simulator.
    if (f >= f2i) return false;
    // From here on f is arithmetic: to nearest all of it counts, and the fused multiply-adds count
    // in all four directions.
    if (dir == 0 || f == f_fma || f == d_fma) return true;
    return dir == 1 && (f == f_add || f == f_mul || f == d_add || f == d_mul);
}

// ---- Known answers ------------------------------------------------------------

struct known {
    call c;
    // Bits in the form that bits_of and evaluate give, to be compared through same_result and not
    // with ==, because of NaNs and sign extension.
    unsigned long long expected;
};
// These values are stored in call::dir, so they must keep to the order of suffixes and of
// evaluate's switch.
constexpr int rn = 0, rz = 1, ru = 2, rd = 3;
// Short constructors for table rows, by type: fk and dk for float and double arithmetic, tk for
// double to float, ik for floating to integer, ck for integer to floating. Operands a function
// doesn't take are given as 0.
known fk(int f, int dir, float x, float y, float z, float want) { return {{f, dir, x, y, z, 0}, bits_of(want)}; }
known dk(int f, int dir, double x, double y, double z, double want) { return {{f, dir, x, y, z, 0}, bits_of(want)}; }
known tk(int f, int dir, double x, float want) { return {{f, dir, x, 0, 0, 0}, bits_of(want)}; }
// Unsigned 64-bit answers pass through long long and back with their bits unchanged, so ULLONG_MAX
// cast to long long is a valid want.
known ik(int f, int dir, double x, long long want) { return {{f, dir, x, 0, 0, 0}, (unsigned long long)want}; }
known ck(int f, int dir, unsigned long long i, double want) {
    // For a float result, want is narrowed with the host's own rounding, so the table must give
    // values that a float holds exactly; otherwise the expected answer would itself be rounded.
    return {{f, dir, 0, 0, 0, i}, result_kind(f) == kind::f32 ? bits_of(float(want)) : bits_of(want)};
}

// The largest finite and smallest subnormal value of each type. Half of the smallest one lies
// midway between it and 0, which makes it a tie at rn and shows which way the directed modes go.
const float fmax_ = FLT_MAX, fmin_sub = 0x1p-149f;
const double dmax_ = DBL_MAX, dmin_sub = 0x1p-1074;
const float finf = std::numeric_limits<float>::infinity(), fnan = std::numeric_limits<float>::quiet_NaN();
const double dinf = std::numeric_limits<double>::infinity(), dnan = std::numeric_limits<double>::quiet_NaN();

// Worked from the spacing of the type. Floats just above 1 are 2^-23 apart, written 0x1.000002p0f,
// so 1 + 2^-24 is a tie: rn keeps the even 1, ru steps up. From 1 + 2^-23 the same addend is a tie
// again, and now the even neighbour is 1 + 2^-22. Below 1 the spacing halves, hence 0x1.fffffep-1f
// for 1 - 2^-30 at rz.
std::vector<known> known_answers() {
    // In the first fused case the exact product is 1 - 2^-46; rounded on its own it would become 1
    // and the sum 0, so -2^-46 shows that the product was not rounded. Among subnormals, 3 *
    // dmin_sub times 0.5 is 1.5 units: rd gives 1 unit, ru gives 2, and rn breaks the tie to the
    // even 2.
    return {
        // A sum below half an ulp: only up moves; a tie goes to even at rn.
        fk(f_add, rn, 1.0f, 0x1p-30f, 0, 1.0f), fk(f_add, rz, 1.0f, 0x1p-30f, 0, 1.0f),
        fk(f_add, ru, 1.0f, 0x1p-30f, 0, 0x1.000002p0f), fk(f_add, rd, 1.0f, 0x1p-30f, 0, 1.0f),
        fk(f_add, rn, 1.0f, 0x1p-24f, 0, 1.0f), fk(f_add, ru, 1.0f, 0x1p-24f, 0, 0x1.000002p0f),
        fk(f_add, rn, 0x1.000002p0f, 0x1p-24f, 0, 0x1.000004p0f), fk(f_add, rz, -1.0f, -0x1p-24f, 0, -1.0f),
        fk(f_add, rd, -1.0f, -0x1p-30f, 0, -0x1.000002p0f), fk(f_sub, rz, 1.0f, 0x1p-30f, 0, 0x1.fffffep-1f),
        // An exact zero from opposite signs is -0 rounding down only.
        fk(f_add, rn, 1.0f, -1.0f, 0, 0.0f), fk(f_add, rz, 1.0f, -1.0f, 0, 0.0f),
        fk(f_add, ru, 1.0f, -1.0f, 0, 0.0f), fk(f_add, rd, 1.0f, -1.0f, 0, -0.0f),
        fk(f_add, rd, 0.0f, -0.0f, 0, -0.0f), fk(f_add, rd, 0.0f, 0.0f, 0, 0.0f),
        fk(f_add, ru, -0.0f, -0.0f, 0, -0.0f), fk(f_sub, rd, 2.0f, 2.0f, 0, -0.0f),
        // Overflow: to infinity only in its own direction, else the largest float.
        fk(f_mul, rn, fmax_, 2.0f, 0, finf), fk(f_mul, rz, fmax_, 2.0f, 0, fmax_),
        fk(f_mul, ru, fmax_, 2.0f, 0, finf), fk(f_mul, rd, fmax_, 2.0f, 0, fmax_),
        fk(f_mul, rz, -fmax_, 2.0f, 0, -fmax_), fk(f_mul, rd, -fmax_, 2.0f, 0, -finf),
        fk(f_mul, ru, -fmax_, 2.0f, 0, -fmax_), fk(f_add, rz, fmax_, fmax_, 0, fmax_),
        fk(f_add, ru, fmax_, 0x1p100f, 0, finf), fk(f_add, rd, fmax_, 0x1p100f, 0, fmax_),
        // Subnormals: kept, and rounded in their own spacing.
        fk(f_mul, rn, fmin_sub, 0.5f, 0, 0.0f), fk(f_mul, ru, fmin_sub, 0.5f, 0, fmin_sub),
        fk(f_mul, rd, fmin_sub, 0.5f, 0, 0.0f), fk(f_mul, rd, -fmin_sub, 0.5f, 0, -fmin_sub),
        fk(f_mul, rz, -fmin_sub, 0.5f, 0, -0.0f), fk(f_mul, ru, -fmin_sub, 0.5f, 0, -0.0f),
        fk(f_div, ru, 0x1p-126f, 3.0f, 0, 0x1.555558p-128f),
        // Quotients, reciprocals, roots.
        fk(f_div, rz, 1.0f, 3.0f, 0, 0x1.555554p-2f), fk(f_div, ru, 1.0f, 3.0f, 0, 0x1.555556p-2f),
        fk(f_div, rd, -1.0f, 3.0f, 0, -0x1.555556p-2f), fk(f_div, rz, 1.0f, 0.0f, 0, finf),
        fk(f_div, rd, 1.0f, -0.0f, 0, -finf), fk(f_div, ru, 0.0f, 0.0f, 0, fnan),
        fk(f_div, rd, fmax_, 0.5f, 0, fmax_), fk(f_div, rz, 1.0f, finf, 0, 0.0f),
        fk(f_rcp, rd, 3.0f, 0, 0, 0x1.555554p-2f), fk(f_rcp, ru, -3.0f, 0, 0, -0x1.555554p-2f),
        fk(f_rcp, rz, 0x1p-130f, 0, 0, fmax_), fk(f_rcp, ru, 0x1p-130f, 0, 0, finf),
        fk(f_sqrt, rd, 2.0f, 0, 0, 0x1.6a09e6p0f), fk(f_sqrt, ru, 2.0f, 0, 0, 0x1.6a09e8p0f),
        fk(f_sqrt, rz, 4.0f, 0, 0, 2.0f), fk(f_sqrt, ru, -0.0f, 0, 0, -0.0f), fk(f_sqrt, rd, -1.0f, 0, 0, fnan),
        fk(f_sqrt, ru, finf, 0, 0, finf), fk(f_sqrt, rd, fmin_sub, 0, 0, 0x1.6a09e6p-75f),
        // Fused: one rounding of the exact a b + c.
        fk(f_fma, rn, 1.0f + 0x1p-23f, 1.0f - 0x1p-23f, -1.0f, -0x1p-46f),
        fk(f_fma, ru, 0x1p-100f, 0x1p-100f, 1.0f, 0x1.000002p0f), fk(f_fma, rz, 0x1p-100f, 0x1p-100f, 1.0f, 1.0f),
        fk(f_fma, rd, -0x1p-100f, 0x1p-100f, 1.0f, 0x1.fffffep-1f), fk(f_fma, rd, 1.0f, 1.0f, -1.0f, -0.0f),
        fk(f_fma, ru, 1.0f, 1.0f, -1.0f, 0.0f), fk(f_fma, rd, 0.0f, 1.0f, 0.0f, 0.0f),
        fk(f_fma, rd, -0.0f, 1.0f, 0.0f, -0.0f), fk(f_fma, rz, fmax_, 2.0f, -fmax_, fmax_),
        fk(f_fma, rz, finf, 0.0f, 1.0f, fnan),
        // Doubles.
        dk(d_add, ru, 1.0, 0x1p-60, 0, 1.0 + 0x1p-52), dk(d_add, rz, 1.0, 0x1p-60, 0, 1.0),
        dk(d_add, rd, 1.0, -0x1p-60, 0, 1.0 - 0x1p-53), dk(d_add, rn, 1.0, 0x1p-53, 0, 1.0),
        dk(d_add, rd, 1.0, -1.0, 0, -0.0), dk(d_add, ru, 1.0, -1.0, 0, 0.0), dk(d_sub, rd, 0.0, 0.0, 0, -0.0),
        dk(d_add, rz, dmax_, dmax_, 0, dmax_), dk(d_add, ru, dmax_, dmax_, 0, dinf),
        dk(d_add, rd, -dmax_, -dmax_, 0, -dinf), dk(d_add, ru, -dmax_, -dmax_, 0, -dmax_),
        dk(d_add, ru, dinf, -1.0, 0, dinf), dk(d_add, rd, dinf, -dinf, 0, dnan),
        dk(d_mul, rz, dmax_, 1.5, 0, dmax_), dk(d_mul, ru, dmax_, 1.5, 0, dinf),
        dk(d_mul, ru, 0x1p-600, 0x1p-600, 0, dmin_sub), dk(d_mul, rd, 0x1p-600, 0x1p-600, 0, 0.0),
        dk(d_mul, rd, -0x1p-600, 0x1p-600, 0, -dmin_sub), dk(d_mul, rz, -0x1p-600, 0x1p-600, 0, -0.0),
        dk(d_mul, rd, 3.0 * dmin_sub, 0.5, 0, dmin_sub),
        dk(d_mul, ru, 3.0 * dmin_sub, 0.5, 0, 2 * dmin_sub), dk(d_mul, rn, 3.0 * dmin_sub, 0.5, 0, 2 * dmin_sub),
        dk(d_mul, ru, 1.0 + 0x1p-52, 1.0 + 0x1p-52, 0, 1.0 + 0x1p-51 + 0x1p-52),
        dk(d_mul, rd, 1.0 + 0x1p-52, 1.0 + 0x1p-52, 0, 1.0 + 0x1p-51),
        dk(d_div, rz, 1.0, 3.0, 0, 0x1.5555555555555p-2), dk(d_div, ru, 1.0, 3.0, 0, 0x1.5555555555556p-2),
        dk(d_div, rd, 1.0, -3.0, 0, -0x1.5555555555556p-2), dk(d_div, ru, dmin_sub, 3.0, 0, dmin_sub),
        dk(d_div, rd, dmin_sub, 3.0, 0, 0.0), dk(d_div, rz, dmax_, 0.5, 0, dmax_), dk(d_div, rn, dmax_, 0.5, 0, dinf),
        dk(d_div, ru, 0x1p-1000, 0x1p100, 0, dmin_sub),
        dk(d_rcp, rd, 3.0, 0, 0, 0x1.5555555555555p-2), dk(d_rcp, ru, 0.0, 0, 0, dinf),
        dk(d_rcp, rz, dmin_sub, 0, 0, dmax_), dk(d_rcp, ru, dmin_sub, 0, 0, dinf),
        dk(d_sqrt, rd, 2.0, 0, 0, 0x1.6a09e667f3bccp0), dk(d_sqrt, ru, 2.0, 0, 0, 0x1.6a09e667f3bcdp0),
        dk(d_sqrt, ru, 2.0 * dmin_sub, 0, 0, 0x1.6a09e667f3bcdp-537), dk(d_sqrt, rd, -dmin_sub, 0, 0, dnan),
        dk(d_fma, ru, 0x1p-600, 0x1p-600, 1.0, 1.0 + 0x1p-52), dk(d_fma, rz, 0x1p-600, 0x1p-600, 1.0, 1.0),
        dk(d_fma, rd, -0x1p-600, 0x1p-600, 1.0, 1.0 - 0x1p-53), dk(d_fma, rd, 1.0, 1.0, -1.0, -0.0),
        dk(d_fma, rn, 1.0, 1.0, -1.0, 0.0), dk(d_fma, ru, 0x1p-600, 0x1p-600, 0.0, dmin_sub),
        dk(d_fma, rd, 0x1p-600, -0x1p-600, -0.0, -dmin_sub), dk(d_fma, rz, dmax_, 2.0, -dmax_, dmax_),
        dk(d_fma, rd, dmax_, 2.0, 0.0, dmax_), dk(d_fma, ru, dmax_, 2.0, 0.0, dinf),
        dk(d_fma, rn, 1.0 + 0x1p-52, 1.0 - 0x1p-52, -1.0, -0x1p-104),
        // To integers: rn ties to even; out of range clamps; NaN gives 0.
        ik(f2i, rn, 2.5, 2), ik(f2i, rn, 3.5, 4), ik(f2i, rn, -2.5, -2), ik(f2i, rn, 0.5, 0), ik(f2i, rn, 1.5, 2),
        ik(f2i, rz, -1.9, -1), ik(f2i, ru, 0.25, 1), ik(f2i, rd, -0.25, -1), ik(f2i, ru, -0.75, 0),
        ik(f2i, rz, 3e9, INT_MAX), ik(f2i, rd, -3e9, INT_MIN), ik(f2i, rn, double(fnan), 0),
        ik(f2i, ru, double(finf), INT_MAX), ik(f2i, rd, double(-finf), INT_MIN),
        ik(f2u, rd, -1.0, 0), ik(f2u, rz, -0.9, 0), ik(f2u, ru, 4294967040.0, 4294967040u),
        ik(f2u, rz, 5e9, UINT_MAX), ik(f2u, rn, double(fnan), 0),
        ik(f2ll, rz, 1e19, LLONG_MAX), ik(f2ll, rd, -1e19, LLONG_MIN), ik(f2ll, ru, -0x1p63, LLONG_MIN),
        ik(f2ll, rn, 0x1.fffffep62, 0x7fffff8000000000ll), ik(f2ull, ru, 1e20, (long long)ULLONG_MAX),
        ik(f2ull, rd, -5.0, 0), ik(f2ull, rn, double(fnan), 0),
        ik(d2i, rn, 2147483647.4, INT_MAX), ik(d2i, ru, 2147483646.1, INT_MAX), ik(d2i, rd, -2147483648.5, INT_MIN),
        ik(d2i, rz, -2147483648.9, INT_MIN), ik(d2i, rn, -0.5, 0), ik(d2i, rn, 4503599627370495.5, INT_MAX),
        ik(d2u, ru, 4294967294.5, 4294967295u), ik(d2u, rd, -1e-300, 0), ik(d2u, ru, -1e-300, 0),
        ik(d2ll, rn, 4503599627370495.5, 4503599627370496ll), ik(d2ll, rd, 4503599627370495.5, 4503599627370495ll),
        ik(d2ll, rz, 0x1p63, LLONG_MAX), ik(d2ll, rn, dnan, 0), ik(d2ll, ru, -0x1.fffffffffffffp62, -0x7ffffffffffffc00ll),
        ik(d2ull, rz, 0x1.fffffffffffffp63, (long long)0xfffffffffffff800ull), ik(d2ull, ru, 0x1p64, (long long)ULLONG_MAX),
        ik(d2ull, rd, -0.5, 0),
        // To float.
        tk(d2f, rz, 1e300, double(fmax_)), tk(d2f, ru, 1e300, double(finf)),
        tk(d2f, ru, 1e-300, double(fmin_sub)), tk(d2f, rd, 1e-300, 0.0),
        tk(d2f, rd, -1e-300, double(-fmin_sub)), tk(d2f, rz, -1e-300, -0.0),
        tk(d2f, rn, 1.0 + 0x1p-24, 1.0), tk(d2f, rn, 1.0 + 0x1p-24 + 0x1p-50, 1.0 + 0x1p-23),
        tk(d2f, ru, 1.0 + 0x1p-50, 1.0 + 0x1p-23), tk(d2f, rz, dinf, double(finf)),
        ck(i2f, rz, (unsigned)16777217, 16777216.0), ck(i2f, ru, (unsigned)16777217, 16777218.0),
        ck(i2f, rn, (unsigned)16777219, 16777220.0), ck(i2f, rd, (unsigned)-16777217, -16777218.0),
        ck(i2f, rz, (unsigned)INT_MIN, -0x1p31), ck(u2f, rd, UINT_MAX, 0x1.fffffep31), ck(u2f, ru, UINT_MAX, 0x1p32),
        ck(ll2f, rz, LLONG_MAX, 0x1.fffffep62), ck(ll2f, rn, LLONG_MAX, 0x1p63),
        ck(ll2f, rd, (unsigned long long)(-(1ll << 40) - 1), -0x1.000002p40),
        ck(ull2f, rz, ULLONG_MAX, 0x1.fffffep63), ck(ull2f, ru, ULLONG_MAX, 0x1p64),
        ck(ull2f, rn, (1ull << 24) + 1, 0x1p24), ck(ull2f, ru, (1ull << 24) + 1, 0x1.000002p24),
        ck(ll2d, rz, LLONG_MAX, 0x1.fffffffffffffp62), ck(ll2d, rn, LLONG_MAX, 0x1p63),
        ck(ll2d, rd, (unsigned long long)LLONG_MIN + 1, -0x1p63), ck(ll2d, ru, (unsigned long long)LLONG_MIN + 1, -0x1.fffffffffffffp62),
        ck(ll2d, rn, (1ull << 53) + 1, 0x1p53), ck(ll2d, rn, (1ull << 53) + 3, 0x1p53 + 4),
        ck(ull2d, rd, ULLONG_MAX, 0x1.fffffffffffffp63), ck(ull2d, ru, ULLONG_MAX, 0x1p64),
        ck(ull2d, rz, (1ull << 53) + 1, 0x1p53), ck(ull2d, ru, (1ull << 53) + 1, 0x1p53 + 2),
    };
}

using device_roundings = runtime_test;

TEST_F(device_roundings, known_answers_hold_in_a_kernel_and_on_the_host_hardware) {
    // The rows the device is asked about, in table order; got, calls and table share one index
    // from here on.
    std::vector<known> table;
    for (const known& k : known_answers()) {
        // The table itself, against the host's rounding modes.
        EXPECT_TRUE(same_result(k.c.f, reference(k.c), k.expected))
            << describe(k.c) << ": the host in that mode gives " << show(k.c.f, reference(k.c));
        // Filtered after the host check, so the host confirms the whole table even when the
        // simulator runs just part of it.
        if (device_carries_out(k.c.f, k.c.dir)) table.push_back(k);
    }
    std::vector<call> calls;
    for (const known& k : table) calls.push_back(k.c);
    const std::vector<unsigned long long> got = run_on_device(calls);
    // An ASSERT, because the loop below indexes got by table's size.
    ASSERT_EQ(got.size(), table.size());
    for (std::size_t k = 0; k < table.size(); ++k) {
        const call& c = table[k].c;
        EXPECT_TRUE(same_result(c.f, got[k], table[k].expected))
            << describe(c) << " gave " << show(c.f, got[k]) << ", expected " << show(c.f, table[k].expected);
    }
}

// Operands that reach every case of the roundings: any bit pattern (NaNs,
// infinities, subnormals), values near each other or each other's negation
// (cancellation, exact zeros), products near a third operand, halves and
// the integer types' limits.
class operands {
public:
    // The same seed gives the same sequence of random numbers, but one generator feeds all
    // operands: an extra or missing draw anywhere changes the operands that come after it.
    explicit operands(unsigned seed) : rng_(seed) {}

    // Returns a double that holds a float's value exactly, ready for call's fields. Raw bits,
    // small quarters and edge values take a fifth of the draws each, and the default takes the
    // other two fifths.
    double any_float() {
        switch (rng_() % 5) {
        case 0: {
            const auto b = std::uint32_t(rng_());
            float f;
            std::memcpy(&f, &b, 4);
            return f;
        }
        case 1:
            // Multiples of 0.25 from -16 to 16. Values such as 10 / 4 = 2.5 are ties for the
            // conversions to integers, and with 129 choices equal or opposite operands turn up by
            // chance as well. The cast to int comes before the subtraction, which in unsigned
            // arithmetic would wrap below 0.
            return double(int(rng_() % 129) - 64) / 4.0;
        case 2: {
            // The powers of two are the limits of the integer types. 0x1.fffffep30f and
            // 0x1.fffffep62f are the largest floats below 2^31 and 2^63, so they convert to int
            // and long long without clamping while their upper neighbours clamp.
            static const float edges[] = {0.0f, -0.0f, 1.0f, FLT_MAX, -FLT_MAX, FLT_MIN, 0x1p-149f, -0x1p-149f,
                                          0x1p31f, -0x1p31f, 0x1p32f, 0x1p63f, -0x1p63f, 0x1p64f,
                                          std::numeric_limits<float>::infinity(), 0x1.fffffep30f, 0x1.fffffep62f};
            return edges[rng_() % (sizeof edges / sizeof edges[0])];
        }
        default: {
            // Random significand, exponent anywhere from the subnormals up.
            const float m = 1.0f + float(rng_() % (1u << 23)) * 0x1p-23f;
            // Exponents run from -150 to 129: the lowest ones land among the subnormals or at
            // zero, and 128 and 129 overflow to infinity.
            const float v = std::ldexp(m, int(rng_() % 280) - 150);
            return rng_() % 2 ? v : -v;
        }
        }
    }
    double any_double() {
        switch (rng_() % 5) {
        case 0: {
            const std::uint64_t b = rng_();
            double d;
            std::memcpy(&d, &b, 8);
            return d;
        }
        case 1:
            return double(int(rng_() % 129) - 64) / 4.0;
        case 2: {
            // Besides the limits, 1e300 and 1e-300 lie outside a float's range, so d2f must
            // overflow or underflow on them, and -2^31 - 0.5 falls between INT_MIN and the integer
            // below it.
            static const double edges[] = {0.0, -0.0, 1.0, DBL_MAX, -DBL_MAX, DBL_MIN, 0x1p-1074, -0x1p-1074,
                                           0x1p31, -0x1p31 - 0.5, 0x1p32, 0x1p63, -0x1p63, 0x1p64, 0x1p52 + 0.5,
                                           std::numeric_limits<double>::infinity(), 1e-300, 1e300};
            return edges[rng_() % (sizeof edges / sizeof edges[0])];
        }
        default: {
            // The shift leaves 52 random bits, exactly the fraction of a double, so m is built
            // without rounding and lies in [1, 2).
            const double m = 1.0 + double(rng_() >> 12) * 0x1p-52;
            // Exponents from -1100 to 1099 go past both ends of the double range, giving zeros,
            // subnormals and infinities along with ordinary values.
            const double v = std::ldexp(m, int(rng_() % 2200) - 1100);
            return rng_() % 2 ? v : -v;
        }
        }
    }
    // A value near x, or near -x, some units in the last place away.
    template <typename F>
    double near(double x) {
        // Narrowed to F first, so that each nextafter below moves by one unit of the type under
        // test and not by a far smaller double step.
        F v = F(x);
        // From -4 to 4, so at most one of the two loops runs, and at 0 the value stays as it is.
        const int steps = int(rng_() % 9) - 4;
        for (int s = 0; s < steps; ++s) v = std::nextafter(v, std::numeric_limits<F>::infinity());
        for (int s = 0; s > steps; --s) v = std::nextafter(v, -std::numeric_limits<F>::infinity());
        // Half the time negated, so that a sum as well as a difference can cancel to almost
        // nothing or to an exact zero.
        return rng_() % 2 ? v : -v;
    }
    unsigned long long any_integer() {
        switch (rng_() % 3) {
        case 0:
            return rng_();
        case 1: {
            // A few bits over a wide span: ties and exact values.
            const int top = int(rng_() % 64), low = top > 30 ? top - 24 - int(rng_() % 8) : 0;
            unsigned long long v = 1ull << top;
            // When top is 0, low equals it and no second bit is set.
            if (low >= 0 && low < top) v |= 1ull << low;
            // The lowest bit, set half the time, lifts a tie just above the midpoint, which an
            // implementation that drops low bits too early would miss.
            if (rng_() % 2) v |= 1;
            return v;
        }
        default: {
            static const unsigned long long edges[] = {0, 1, ~0ull, 1ull << 63, (1ull << 63) - 1, 0xffffffffull,
                                                       0x7fffffffull, 0x80000000ull, (1ull << 24) + 1, (1ull << 53) + 1};
            // Moves the edge by -1, 0 or 1. The arithmetic is unsigned, so 0 - 1 wraps to the
            // largest value and the largest plus 1 wraps to 0, both useful inputs.
            return edges[rng_() % (sizeof edges / sizeof edges[0])] + (rng_() % 3) - 1;
        }
        }
    }
    unsigned next() { return unsigned(rng_()); }

private:
    std::mt19937_64 rng_;
};

call random_call(operands& o, int f, int dir) {
    call c{f, dir, 0, 0, 0, 0};
    // True where the source operand is a float: the f_ arithmetic and f2i to f2ull. d2f takes a
    // double although its result is a float.
    const bool single = f <= f_fma || (f >= f2i && f <= f2ull);
    c.x = single ? o.any_float() : o.any_double();
    // Shape 0 puts y near x or -x, shape 1 puts z near the product or its negation, and the other
    // two leave the operands independent. Purely random operands would hardly ever cancel.
    const unsigned shape = o.next() % 4;
    if (single) {
        c.y = shape == 0 ? o.near<float>(c.x) : o.any_float();
        // The product of two floats needs at most 48 bits, so it is exact in double unless it is
        // out of range for that type, which no float product is; near then takes it to float and
        // steps a few units away, so that x * y + z keeps little but the low part of the product.
        c.z = shape == 1 ? o.near<float>(double(float(c.x)) * float(c.y)) : o.any_float();
    } else {
        c.y = shape == 0 ? o.near<double>(c.x) : o.any_double();
        // Here the product is already rounded to double, so with z near its negation a fused
        // multiply-add leaves mainly that rounding error, which a version with two roundings would
        // lose.
        c.z = shape == 1 ? o.near<double>(c.x * c.y) : o.any_double();
    }
    c.i = o.any_integer();
    return c;
}

TEST_F(device_roundings, random_operands_match_the_host_hardware_in_each_mode) {
    const unsigned seed = 20270104;
    const int per_function = RUVOVERA3_TESTS_SIMULATED ? 60 : 3000;
    operands o(seed);
    std::vector<call> calls;
    for (int f = 0; f < fn_count; ++f) {
        for (int dir = 0; dir < 4; ++dir) {
            // Skipped pairs draw nothing from o, so a simulated run sees other operands than a
            // full one under the same seed.
            if (!device_carries_out(f, dir)) continue;
            for (int k = 0; k < per_function; ++k) calls.push_back(random_call(o, f, dir));
        }
    }
    const std::vector<unsigned long long> got = run_on_device(calls);
    ASSERT_EQ(got.size(), calls.size());
    int failures = 0;
    // Stops after 20 mismatches, since one wrong rounding could otherwise report thousands of
    // lines. The reference is worked out inside the loop, one call at a time.
    for (std::size_t k = 0; k < calls.size() && failures < 20; ++k) {
        const unsigned long long want = reference(calls[k]);
        if (!same_result(calls[k].f, got[k], want)) {
            ++failures;
            ADD_FAILURE() << "seed " << seed << ": " << describe(calls[k]) << " gave " << show(calls[k].f, got[k])
                          << ", the host in that mode " << show(calls[k].f, want);
        }
    }
}

}  // namespace
