// The CUDA names a .cu file expects, as the host backend provides them
// through its own cuda_runtime.h, cooperative_groups.h and the rest: vector
// layouts, the min/max overloads and intrinsics, clock64 and clock, the
// cooperative groups on blocks of every tile size, reductions, the refused
// grid-wide launch. The headers are included by the names programs use:
// this file's include path puts the backend's folder first, and the guards
// below prove it is ours and not the toolkit's that were found.
#include <cooperative_groups.h>
#include <cooperative_groups/reduce.h>
#include <cuda_profiler_api.h>
#include <cuda_runtime.h>
#include <device_launch_parameters.h>
#include <math_constants.h>
#include <vector_functions.h>
#include <vector_types.h>

#if !defined(KORCU_HOST_CUDA_COOPERATIVE_GROUPS_H) || !defined(KORCU_HOST_CUDA_COOPERATIVE_GROUPS_REDUCE_H) || \
    !defined(KORCU_HOST_CUDA_CUDA_RUNTIME_H) || !defined(KORCU_HOST_CUDA_MATH_CONSTANTS_H) ||                \
    !defined(KORCU_HOST_CUDA_VECTOR_TYPES_H) || !defined(KORCU_HOST_CUDA_CUDA_PROFILER_API_H)
#error "a CUDA header by name was not the host backend's"
#endif

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "test_support.hpp"

namespace cg = cooperative_groups;

namespace {

using cuda_surface = runtime_test;

// ---- Vector types ---------------------------------------------------------------------

// Size and alignment of each, as CUDA lays them out on a 64-bit host.
#define LAYOUT(type, size, align) \
    static_assert(sizeof(type) == (size) && alignof(type) == (align), #type " has CUDA's layout");
// Two- and four-component vectors are aligned to their whole size up to 16 bytes, while
// three-component ones keep their component's alignment: float4 is 16/16 but float3 is 12/4. The
// 32-byte vectors stop at 16 unless the name ends in _32a. A wrong alignment would shift every
// later member of a struct that holds one, so kernel and host data would no longer match.
LAYOUT(char1, 1, 1) LAYOUT(char2, 2, 2) LAYOUT(char3, 3, 1) LAYOUT(char4, 4, 4)
LAYOUT(uchar1, 1, 1) LAYOUT(uchar2, 2, 2) LAYOUT(uchar3, 3, 1) LAYOUT(uchar4, 4, 4)
LAYOUT(short1, 2, 2) LAYOUT(short2, 4, 4) LAYOUT(short3, 6, 2) LAYOUT(short4, 8, 8)
LAYOUT(ushort1, 2, 2) LAYOUT(ushort2, 4, 4) LAYOUT(ushort3, 6, 2) LAYOUT(ushort4, 8, 8)
LAYOUT(int1, 4, 4) LAYOUT(int2, 8, 8) LAYOUT(int3, 12, 4) LAYOUT(int4, 16, 16)
LAYOUT(uint1, 4, 4) LAYOUT(uint2, 8, 8) LAYOUT(uint3, 12, 4) LAYOUT(uint4, 16, 16)
LAYOUT(long1, 8, 8) LAYOUT(long2, 16, 16) LAYOUT(long3, 24, 8) LAYOUT(long4, 32, 16)
LAYOUT(ulong1, 8, 8) LAYOUT(ulong2, 16, 16) LAYOUT(ulong3, 24, 8) LAYOUT(ulong4, 32, 16)
LAYOUT(longlong1, 8, 8) LAYOUT(longlong2, 16, 16) LAYOUT(longlong3, 24, 8) LAYOUT(longlong4, 32, 16)
LAYOUT(ulonglong1, 8, 8) LAYOUT(ulonglong2, 16, 16) LAYOUT(ulonglong3, 24, 8) LAYOUT(ulonglong4, 32, 16)
LAYOUT(float1, 4, 4) LAYOUT(float2, 8, 8) LAYOUT(float3, 12, 4) LAYOUT(float4, 16, 16)
LAYOUT(double1, 8, 8) LAYOUT(double2, 16, 16) LAYOUT(double3, 24, 8) LAYOUT(double4, 32, 16)
LAYOUT(long4_16a, 32, 16) LAYOUT(long4_32a, 32, 32) LAYOUT(ulong4_16a, 32, 16) LAYOUT(ulong4_32a, 32, 32)
LAYOUT(longlong4_16a, 32, 16) LAYOUT(longlong4_32a, 32, 32)
LAYOUT(ulonglong4_16a, 32, 16) LAYOUT(ulonglong4_32a, 32, 32)
LAYOUT(double4_16a, 32, 16) LAYOUT(double4_32a, 32, 32)
LAYOUT(dim3, 12, 4)
#undef LAYOUT
static_assert(std::is_same_v<decltype(char1::x), signed char> && std::is_same_v<decltype(ulong2::y), unsigned long>);
// Holds for the plain aligned and the _32a form: values of these types may be copied as raw bytes.
static_assert(std::is_trivially_copyable_v<float4> && std::is_trivially_copyable_v<double4_32a>);

TEST(cuda_surface_vectors, make_functions_fill_components_in_order) {
    const float4 f = make_float4(1.f, 2.f, 3.f, 4.f);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. Comparing whole vectors checks the order of the components as well as their
    // values.
    EXPECT_EQ((std::vector<float>{f.x, f.y, f.z, f.w}), (std::vector<float>{1, 2, 3, 4}));
    const char3 c = make_char3(-1, 2, -3);
    EXPECT_EQ((std::vector<int>{c.x, c.y, c.z}), (std::vector<int>{-1, 2, -3}));
    const double4_32a d = make_double4_32a(0.5, 1.5, 2.5, 3.5);
    EXPECT_EQ((std::vector<double>{d.x, d.y, d.z, d.w}), (std::vector<double>{0.5, 1.5, 2.5, 3.5}));
    // All 64 bits are set in x, so a make function that went through a 32-bit type would show
    // here.
    const ulonglong2 u = make_ulonglong2(~0ull, 7);
    EXPECT_EQ(u.x, ~0ull);
    EXPECT_EQ(u.y, 7u);
    // Arrays of 3-component vectors are packed: a device's stride.
    float3 packed[2] = {make_float3(1, 2, 3), make_float3(4, 5, 6)};
    float flat[6];
    // Copies exactly 24 bytes. flat[3] is packed[1].x only when float3 takes 12 bytes; with a
    // 16-byte stride it would fall in the padding after packed[0].z.
    std::memcpy(flat, packed, sizeof flat);
    EXPECT_EQ(flat[3], 4.f);
}

TEST(cuda_surface_vectors, dim3_converts_to_and_from_uint3) {
    const dim3 d(make_uint3(4, 5, 6));
    EXPECT_EQ((std::vector<unsigned>{d.x, d.y, d.z}), (std::vector<unsigned>{4, 5, 6}));
    // One argument sets x alone and leaves y and z at 1, not 0, so that a one-dimensional size
    // still has a nonzero product.
    const uint3 u = dim3(7);
    EXPECT_EQ((std::vector<unsigned>{u.x, u.y, u.z}), (std::vector<unsigned>{7, 1, 1}));
    // A const object without an initializer compiles only because dim3 gives its members values by
    // itself.
    const dim3 shape;
    EXPECT_EQ(shape.x * shape.y * shape.z, 1u);
}

// ---- min, max and the integer and float intrinsics ----------------------------------------

// A signed and an unsigned argument of one width compare as unsigned.
static_assert(std::is_same_v<decltype(min(-1, 1u)), unsigned>);
// The same rule holds at 64 bits whichever side the unsigned argument is on. Below, two shorts
// give int and a float with a double gives double, so neither case is ambiguous or loses
// precision.
static_assert(std::is_same_v<decltype(max(1ul, -1l)), unsigned long>);
static_assert(std::is_same_v<decltype(min(-1ll, 1ll)), long long>);
static_assert(std::is_same_v<decltype(min(short(1), short(2))), int>);
static_assert(std::is_same_v<decltype(max(1.0f, 2.0)), double>);
static_assert(std::is_same_v<decltype(min(1.0f, 2.0f)), float>);

// Results of every type go through one unsigned 64-bit column. -1 against 1u becomes 0xffffffff,
// so the minimum is 1 and the maximum is 0xffffffff.
TEST(cuda_surface_math, min_max_follow_cudas_overloads) {
    struct row {
        const char* what;
        unsigned long long got, want;
    };
    // Signed results need the explicit cast because brace initialization refuses to narrow them.
    // The cast sign-extends, so -5 becomes 2^64 - 5 in both columns and the comparison still tells
    // it from an unsigned 32-bit result.
    const row rows[] = {
        {"min(-1, 1u)", min(-1, 1u), 1u},
        {"max(-1, 1u)", max(-1, 1u), 0xffffffffu},
        {"min(2u, -3)", min(2u, -3), 2u},
        {"max(-1l, 5ul)", max(-1l, 5ul), ~0ul},
        {"min(-1ll, 0ull)", min(-1ll, 0ull), 0u},
        {"max(0ull, -2ll)", max(0ull, -2ll), ~0ull - 1},
        {"min(-5, 3)", (unsigned long long)min(-5, 3), (unsigned long long)-5},
        {"max(-5ll, -7ll)", (unsigned long long)max(-5ll, -7ll), (unsigned long long)-5},
        {"umin(3, 9)", umin(3, 9), 3},
        {"umax(3, 9)", umax(3, 9), 9},
        {"llmin(-3, 9)", (unsigned long long)llmin(-3, 9), (unsigned long long)-3},
        {"llmax(-3, 9)", (unsigned long long)llmax(-3, 9), 9},
        {"ullmin(~0, 1)", ullmin(~0ull, 1), 1},
        {"ullmax(~0, 1)", ullmax(~0ull, 1), ~0ull},
    };
    for (const row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
    // The float forms are fminf and fmaxf: NaN gives the other argument.
    EXPECT_EQ(min(std::nanf(""), 2.0f), 2.0f);
    // With the NaN second, a plain a > b ? a : b would return the NaN, since the comparison is
    // false. The min above has its NaN first, so the two calls cover both positions.
    EXPECT_EQ(max(3.0, std::nan("")), 3.0);
    EXPECT_EQ(min(1.5f, -2.0), -2.0);
}

TEST(cuda_surface_math, integer_intrinsics) {
    struct row {
        const char* what;
        long long got, want;
    };
    // The high-word rows pick products that cross the word boundary: -2 * 2^30 is -2^31, whose
    // upper 32 bits are all ones, hence -1; 2^31 * 4 is 2^33, whose upper word is 2; 2^63 * 4 is
    // 2^65, whose upper 64 bits are 2.
    const row rows[] = {
        // Only the low 24 bits count, sign-extended for __mul24.
        {"__mul24(0x1000003, 5)", __mul24(0x1000003, 5), 15},
        {"__mul24(0xffffff, 2)", __mul24(0xffffff, 2), -2},
        {"__mul24(-4, 3)", __mul24(-4, 3), -12},
        {"__umul24(0x1000003, 5)", __umul24(0x1000003u, 5u), 15},
        {"__umul24(0xffffff, 2)", __umul24(0xffffffu, 2u), 0x1fffffe},
        {"__mulhi(-2, 0x40000000)", __mulhi(-2, 0x40000000), -1},
        {"__umulhi(0x80000000, 4)", __umulhi(0x80000000u, 4u), 2},
        {"__mul64hi(-1, 1)", __mul64hi(-1, 1), -1},
        {"__umul64hi(2^63, 4)", (long long)__umul64hi(1ull << 63, 4), 2},
    };
    for (const row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
}

// Every row is compared exactly, without a tolerance. Float results widen to double without
// change, so a difference of one unit in the last place fails the row.
TEST(cuda_surface_math, float_intrinsics) {
    struct row {
        const char* what;
        double got, want;
    };
    // The sine and cosine come back through pointers, so both calls must run before the table
    // below copies the four values.
    float s = 0, c = 0;
    sincosf(0.5f, &s, &c);
    double sd = 0, cd = 0;
    sincos(0.25, &sd, &cd);
    // In the fused rows the exact square is 1 + 2^-11 + 2^-24 for float. Rounding it to float
    // before subtracting 1 would drop the 2^-24, half a unit in the last place; the double row
    // works likewise with 2^-54. In the tie rows the addend is exactly half a unit, and the even
    // neighbour is 1.
    const row rows[] = {
        {"rsqrtf(4)", rsqrtf(4.0f), 0.5},
        {"rsqrt(0.25)", rsqrt(0.25), 2.0},
        {"__saturatef(-1)", __saturatef(-1.0f), 0.0},
        {"__saturatef(0.25)", __saturatef(0.25f), 0.25},
        {"__saturatef(7)", __saturatef(7.0f), 1.0},
        {"__saturatef(NaN)", __saturatef(std::nanf("")), 0.0},
        {"exp10f(2)", exp10f(2.0f), 100.0},
        {"__fdividef(1, 4)", __fdividef(1.0f, 4.0f), 0.25},
        {"__powf(2, 10)", __powf(2.0f, 10.0f), 1024.0},
        {"__expf(0)", __expf(0.0f), 1.0},
        {"__logf(1)", __logf(1.0f), 0.0},
        {"sincosf sin", s, double(std::sin(0.5f))},
        {"sincosf cos", c, double(std::cos(0.5f))},
        {"sincos sin", sd, std::sin(0.25)},
        {"sincos cos", cd, std::cos(0.25)},
        {"__sinf(0)", __sinf(0.0f), 0.0},
        {"__cosf(0)", __cosf(0.0f), 1.0},
        // One rounding, not two: fma(1 + 2^-12, 1 + 2^-12, -1) keeps 2^-24.
        {"__fmaf_rn", __fmaf_rn(1.0f + 0x1p-12f, 1.0f + 0x1p-12f, -1.0f), 0x1p-11 + 0x1p-24},
        {"__fma_rn", __fma_rn(1.0 + 0x1p-27, 1.0 + 0x1p-27, -1.0), 0x1p-26 + 0x1p-54},
        {"__fadd_rn ties to even", __fadd_rn(1.0f, 0x1p-24f), 1.0},
        {"__fmul_rn", __fmul_rn(3.0f, 0.5f), 1.5},
        {"__dadd_rn ties to even", __dadd_rn(1.0, 0x1p-53), 1.0},
        {"__ddiv_rn", __ddiv_rn(1.0, 8.0), 0.125},
        {"__fsqrt_rn", __fsqrt_rn(2.25f), 1.5},
    };
    for (const row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
}

TEST(cuda_surface_math, named_constants_are_the_rounded_numbers) {
    // The references are held in long double so that each wanted value is derived at higher
    // precision where the platform has it, then rounded to the constant's own type.
    const long double pi = 3.141592653589793238462643383279502884L;
    const long double e = 2.718281828459045235360287471352662498L;
    struct row {
        const char* what;
        double got, want;
    };
    // The _F rows cast to float because the constant is a float: CUDART_PI_F equals float(pi) and
    // differs from double(pi). A row added for a float constant needs the same cast, or the exact
    // comparison fails.
    const row rows[] = {
        {"CUDART_PI_F", CUDART_PI_F, float(pi)},
        {"CUDART_PIO2_F", CUDART_PIO2_F, float(pi / 2)},
        {"CUDART_PIO4_F", CUDART_PIO4_F, float(pi / 4)},
        {"CUDART_2_OVER_PI_F", CUDART_2_OVER_PI_F, float(2 / pi)},
        {"CUDART_L2E_F", CUDART_L2E_F, float(1 / std::log(2.0L))},
        {"CUDART_LN2_F", CUDART_LN2_F, float(std::log(2.0L))},
        {"CUDART_SQRT_TWO_F", CUDART_SQRT_TWO_F, float(std::sqrt(2.0L))},
        {"CUDART_MIN_DENORM_F", CUDART_MIN_DENORM_F, std::numeric_limits<float>::denorm_min()},
        {"CUDART_MAX_NORMAL_F", CUDART_MAX_NORMAL_F, FLT_MAX},
        {"CUDART_TWO_TO_M126_F", CUDART_TWO_TO_M126_F, FLT_MIN},
        {"CUDART_PI", CUDART_PI, double(pi)},
        {"CUDART_2PI", CUDART_2PI, double(2 * pi)},
        {"CUDART_PIO2", CUDART_PIO2, double(pi / 2)},
        {"CUDART_SQRT_PI", CUDART_SQRT_PI, double(std::sqrt(pi))},
        {"CUDART_SQRT_2PI", CUDART_SQRT_2PI, double(std::sqrt(2 * pi))},
        {"CUDART_L2E", CUDART_L2E, double(std::log2(e))},
        {"CUDART_L2T", CUDART_L2T, double(std::log2(10.0L))},
        {"CUDART_LG2", CUDART_LG2, double(std::log10(2.0L))},
        {"CUDART_LGE", CUDART_LGE, double(std::log10(e))},
        {"CUDART_LN2", CUDART_LN2, double(std::log(2.0L))},
        {"CUDART_LNT", CUDART_LNT, double(std::log(10.0L))},
        {"CUDART_LNPI", CUDART_LNPI, double(std::log(pi))},
        {"CUDART_MIN_DENORM", CUDART_MIN_DENORM, std::numeric_limits<double>::denorm_min()},
        {"CUDART_TWO_TO_M1022", CUDART_TWO_TO_M1022, DBL_MIN},
        {"CUDART_TWO_TO_64", CUDART_TWO_TO_64, 0x1p64},
    };
    for (const row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
    // isinf accepts both infinities, so the sign is checked apart.
    EXPECT_TRUE(std::isinf(CUDART_INF_F) && CUDART_INF_F > 0);
    // NaN compares unequal even to itself, so it could not be a row of the table.
    EXPECT_TRUE(std::isnan(CUDART_NAN_F) && std::isnan(CUDART_NAN));
    // -0.0 == 0.0 holds, so an equality check would accept a positive zero; only the sign bit
    // tells them apart.
    EXPECT_TRUE(std::signbit(CUDART_NEG_ZERO_F) && std::signbit(CUDART_NEG_ZERO));
}

// ---- clock64, clock, __nanosleep ------------------------------------------------------------

// Each thread reads the clocks around a barrier, which lets its block-mates
// run in between.
__global__ void read_clocks(int* increasing) {
    const long long a = clock64();
    const std::clock_t ca = clock();
    __syncthreads();
    __nanosleep(100);
    const long long b = clock64();
    const std::clock_t cb = clock();
    const long long c = clock64();
    // Each thread compares only its own reads, so nothing is claimed about the order between
    // threads. The index is the thread's number in the grid: thread 5 of block 1 writes slot 69.
    // All comparisons are strict, so a clock that stood still would give 0.
    increasing[blockIdx.x * blockDim.x + threadIdx.x] = a < b && b < c && ca < cb;
}

TEST_F(cuda_surface, clock64_and_kernel_clock_increase_within_each_thread) {
    // C's clock() counts processor time in microseconds: two reads close
    // together are usually equal, so ca < cb holds for the device's counter.
    device_buffer<int> out(128);
    // Two blocks of 64 threads fill the 128 slots, one for each thread.
    vedariv::launch_kernel(read_clocks, 2, 64, out.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(out.read(), std::vector<int>(128, 1));
}

TEST(cuda_surface_math, host_clock_stays_the_c_librarys) {
    // The parentheses around the name keep any function-like macro called clock from being
    // expanded, so this read and the last one go to the C library's function and bracket the three
    // reads between them.
    const std::clock_t before = (::clock)();
    const std::clock_t plain = clock(), qualified = ::clock(), in_std = std::clock();
    const std::clock_t after = (::clock)();
    // A device counter with another origin or unit would be likely to land outside the bracket,
    // while the C library's processor time cannot run backwards between the two outer reads.
    for (const std::clock_t t : {plain, qualified, in_std}) {
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
    }
}

// ---- Cooperative groups --------------------------------------------------------------------

// What one thread saw of its tile.
struct tile_view {
    // meta_rank is the index of the thread's tile within what was partitioned, and meta_size is
    // the number of tiles there.
    long long rank, size, meta_rank, meta_size;
    long long shfl, shfl_up, shfl_down, shfl_xor;
    int3 wide;  // a 12-byte value shuffled: two exchanges
    unsigned ballot;
    int any, all;
    // Taken from the group whose tile size is a run-time argument. record_tile leaves both at 0,
    // and tiles_kernel fills them afterwards.
    long long dyn_rank, dyn_size;
};

// The shuffles, ballots and the barrier are collective: all threads of a tile must make these
// calls in the same order, so none may be skipped for some threads only. r is the thread's rank in
// the block and picks both its values and its output slot.
template <typename Tile>
__device__ void record_tile(const Tile& tile, tile_view* out, unsigned r) {
    const auto n = unsigned(tile.size());
    // Every thread offers a different value, so a shuffled result names the thread it came from.
    // The 1000 keeps it apart from a zero that was never written.
    const long long v = 1000 + r;
    const int pred = r % 3 == 0;
    tile_view t{};
    t.rank = (long long)tile.thread_rank();
    t.size = n;
    t.meta_rank = (long long)tile.meta_group_rank();
    t.meta_size = (long long)tile.meta_group_size();
    // Each thread names its own source, the next rank, and the last wraps round to rank 0. shfl_up
    // and shfl_down do not wrap: a thread without a neighbour on that side keeps its own value.
    t.shfl = tile.shfl(v, int((tile.thread_rank() + 1) % n));
    t.shfl_up = tile.shfl_up(v, 1);
    t.shfl_down = tile.shfl_down(v, 1);
    // A tile of one has no partner: rank ^ 1 would read outside it.
    t.shfl_xor = tile.shfl_xor(v, n > 1 ? 1u : 0u);
    // Everyone reads rank 0. The three components differ in value or sign, so a lost or swapped
    // word of the 12 bytes shows up for any tile whose first thread is not thread 0.
    t.wide = tile.shfl(make_int3(int(r), -int(r), 7), 0);
    t.ballot = tile.ballot(pred);
    t.any = tile.any(pred);
    t.all = tile.all(pred);
    tile.sync();
    out[r] = t;
}

template <unsigned N>
__global__ void tiles_kernel(tile_view* out) {
    const cg::thread_block block = cg::this_thread_block();
    const auto r = unsigned(block.thread_rank());
    const cg::thread_block_tile<N> tile = cg::tiled_partition<N>(block);
    // This must come before the dyn fields are set, because it stores the whole tile_view to
    // out[r] and would overwrite them with zeros.
    record_tile(tile, out, r);
    // Here N is passed as an ordinary argument, which gives a thread_group rather than a typed
    // tile; its ranks and size must agree with those of the template form.
    const cg::thread_group dyn = cg::tiled_partition(block, N);
    dyn.sync();
    out[r].dyn_rank = (long long)dyn.thread_rank();
    out[r].dyn_size = (long long)dyn.size();
}

// The same tile as above, as the programming guide defines each call, for
// thread r of a block of `threads`.
tile_view expected_tile(unsigned n, unsigned r, unsigned threads) {
    // t is the rank in the tile and first is the block rank of the tile's first thread. For n = 8
    // and r = 13, t is 5 and first is 8, so shfl is 1014, shfl_up 1012, shfl_down 1014 and
    // shfl_xor 1012.
    const unsigned t = r % n, first = r - t;
    const auto value = [&](unsigned rank) { return 1000LL + first + rank; };
    tile_view e{};
    e.rank = t;
    e.size = n;
    e.meta_rank = r / n;
    e.meta_size = threads / n;
    e.shfl = value((t + 1) % n);
    e.shfl_up = t >= 1 ? value(t - 1) : value(t);
    e.shfl_down = t + 1 < n ? value(t + 1) : value(t);
    e.shfl_xor = n > 1 ? value(t ^ 1) : value(t);
    e.wide = make_int3(int(first), -int(first), 7);
    // Bit k stands for tile rank k, but the predicate is about the block rank. In the tile of
    // threads 8 to 15, those divisible by 3 are 9, 12 and 15, giving bits 1, 4 and 7, a ballot of
    // 146.
    for (unsigned k = 0; k < n; ++k) {
        if ((first + k) % 3 == 0) e.ballot |= 1u << k;
    }
    e.any = e.ballot != 0;
    // A shift of a 32-bit value by 32 is undefined, so the full mask for tiles of 32 is written
    // out.
    e.all = e.ballot == (n == 32 ? ~0u : (1u << n) - 1);
    e.dyn_rank = t;
    e.dyn_size = n;
    return e;
}

// The tests compare these strings, so a mismatch prints all fields at once. A field added to
// tile_view is not checked until it is added here too.
std::string describe(const tile_view& v) {
    return "rank " + std::to_string(v.rank) + " size " + std::to_string(v.size) + " meta " +
           std::to_string(v.meta_rank) + "/" + std::to_string(v.meta_size) + " shfl " + std::to_string(v.shfl) +
           " up " + std::to_string(v.shfl_up) + " down " + std::to_string(v.shfl_down) + " xor " +
           std::to_string(v.shfl_xor) + " wide " + std::to_string(v.wide.x) + "," + std::to_string(v.wide.y) + "," +
           std::to_string(v.wide.z) + " ballot " + std::to_string(v.ballot) + " any " + std::to_string(v.any) +
           " all " + std::to_string(v.all) + " dyn " + std::to_string(v.dyn_rank) + "/" + std::to_string(v.dyn_size);
}

TEST_F(cuda_surface, every_tile_call_on_every_tile_size) {
    struct row {
        unsigned n;
        void (*kernel)(tile_view*);
    };
    // The tile size is a template argument, so every size needs its own instantiation of the
    // kernel.
    const row rows[] = {{1, tiles_kernel<1>},   {2, tiles_kernel<2>},   {4, tiles_kernel<4>},
                        {8, tiles_kernel<8>},   {16, tiles_kernel<16>}, {32, tiles_kernel<32>}};
    // Two warps of 32, so that even the largest tile size gives two tiles and a meta rank other
    // than 0.
    constexpr unsigned threads = 64;
    for (const row& c : rows) {
        device_buffer<tile_view> out(threads);
        vedariv::launch_kernel(c.kernel, 1, int(threads), out.get());
        // ASSERT leaves the test here, so results of a launch that failed are not read.
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "tiles of " << c.n;
        const std::vector<tile_view> got = out.read();
        for (unsigned r = 0; r < threads; ++r) {
            EXPECT_EQ(describe(got[r]), describe(expected_tile(c.n, r, threads)))
                << "tiles of " << c.n << ", thread " << r;
        }
    }
}

// A tile of 32 split again into tiles of 8: ranks and meta ranks within it.
__global__ void subtile_kernel(long long* out) {
    const cg::thread_block block = cg::this_thread_block();
    const auto warp = cg::tiled_partition<32>(block);
    const auto quarter = cg::tiled_partition<8>(warp);
    const auto r = unsigned(block.thread_rank());
    // Packs both numbers into one: tile 1 of 4 is 104. The meta rank counts inside the parent tile
    // of 32, so it starts again at 0 in the second warp and the count is 4, not the block's 8.
    out[2 * r] = (long long)quarter.meta_group_rank() * 100 + (long long)quarter.meta_group_size();
    out[2 * r + 1] = quarter.shfl((long long)r, 7);
}

TEST_F(cuda_surface, tiles_of_a_tile) {
    device_buffer<long long> out(128);
    vedariv::launch_kernel(subtile_kernel, 1, 64, out.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<long long> got = out.read();
    for (unsigned r = 0; r < 64; ++r) {
        // Thread 45 is in the second warp: 45 % 32 / 8 is 1, so 104 is wanted, and its tile ends
        // at thread 47, the value shuffled from rank 7.
        EXPECT_EQ(got[2 * r], (r % 32 / 8) * 100 + 4) << r;
        EXPECT_EQ(got[2 * r + 1], r / 8 * 8 + 7) << r;
    }
}

// A 3-dimensional block of a 2-block grid: the block's and the grid's
// ranks, sizes and indices, and its barrier.
__global__ void block_kernel(long long* out, int* arrived) {
    const cg::thread_block block = cg::this_thread_block();
    const cg::grid_group grid = cg::this_grid();
    const unsigned r = unsigned(block.thread_rank());
    const unsigned g = unsigned(grid.thread_rank());
    // Atomic, because all 64 threads of a block add to the same counter. It has to stand before
    // the barrier for the count read after it to be complete.
    atomicAdd(arrived + blockIdx.x, 1);
    cg::sync(block);
    const dim3 gi = block.group_index(), ti = block.thread_index(), dt = block.dim_threads();
    // Eight slots for each thread of the grid; the grid rank keeps the two blocks from writing
    // over each other.
    long long* o = out + 8 * g;
    o[0] = r;
    o[1] = (long long)block.size();
    o[2] = gi.x;
    // One decimal digit for each axis, which works because every extent launched here is below 10.
    o[3] = ti.x + 10 * ti.y + 100 * ti.z;
    o[4] = dt.x + 10 * dt.y + 100 * dt.z;
    o[5] = arrived[blockIdx.x];  // every thread of the block counted before the barrier
    o[6] = (long long)grid.size();
    o[7] = (long long)grid.num_blocks() * 10 + grid.block_rank();
}

TEST_F(cuda_surface, thread_block_and_grid_ranks) {
    device_buffer<long long> out(8 * 128);
    // The counters are added to, never set, by the kernel, so they must start from zeros.
    device_buffer<int> arrived(std::vector<int>(2, 0));
    vedariv::launch_kernel(block_kernel, dim3(2), dim3(8, 4, 2), out.get(), arrived.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<long long> got = out.read();
    for (unsigned b = 0; b < 2; ++b) {
        for (unsigned z = 0; z < 2; ++z) {
            for (unsigned y = 0; y < 4; ++y) {
                for (unsigned x = 0; x < 8; ++x) {
                    // x runs fastest, then y, then z. Thread (3, 2, 1) has rank 3 + 8 * (2 + 4 *
                    // 1) = 51, and in block 1 the grid rank 115.
                    const unsigned r = x + 8 * (y + 4 * z), g = 64 * b + r;
                    const std::vector<long long> want = {r, 64, b, x + 10 * y + 100 * z, 8 + 40 + 200, 64, 128,
                                                         20 + b};
                    EXPECT_EQ(std::vector<long long>(got.begin() + 8 * g, got.begin() + 8 * g + 8), want)
                        << "block " << b << " thread " << x << "," << y << "," << z;
                }
            }
        }
    }
}

// Reductions with each of CUDA's operators over tiles of every size.
enum class reduce_op { plus, less, greater, bit_and, bit_or, bit_xor };

// The operator is a type that cg::reduce needs at compile time, so the run-time op picks one of
// six calls. All threads get the same op and therefore reach the same collective call.
template <unsigned N>
__global__ void reduce_kernel(const int* in, int* out, reduce_op op) {
    const auto tile = cg::tiled_partition<N>(cg::this_thread_block());
    // Equals the rank in the block only because the launch is one-dimensional with a single block.
    const unsigned r = threadIdx.x;
    const int v = in[r];
    switch (op) {
        case reduce_op::plus: out[r] = cg::reduce(tile, v, cg::plus<int>()); break;
        case reduce_op::less: out[r] = cg::reduce(tile, v, cg::less<int>()); break;
        case reduce_op::greater: out[r] = cg::reduce(tile, v, cg::greater<int>()); break;
        case reduce_op::bit_and: out[r] = cg::reduce(tile, v, cg::bit_and<int>()); break;
        case reduce_op::bit_or: out[r] = cg::reduce(tile, v, cg::bit_or<int>()); break;
        case reduce_op::bit_xor: out[r] = cg::reduce(tile, v, cg::bit_xor<int>()); break;
    }
}

TEST_F(cuda_surface, reduce_with_each_operator_on_every_tile_size) {
    constexpr unsigned threads = 64;
    std::vector<int> in(threads);
    // The multiplication wraps modulo 2^32, which is defined for unsigned, and the shift leaves a
    // value that fits int. The results lie between -1000 and 1000 (i = 0 gives -1000, i = 1 gives
    // 416), so both signs reach the operators and a sum over 32 of them cannot overflow.
    for (unsigned i = 0; i < threads; ++i) in[i] = int((i * 2654435761u) >> 7) % 2001 - 1000;
    struct op_row {
        reduce_op op;
        const char* name;
        int (*combine)(int, int);
    };
    // The host's model of each operator. less and greater return the smaller and the larger
    // operand, not a truth value. The lambdas capture nothing, which lets them convert to plain
    // function pointers.
    const op_row ops[] = {
        {reduce_op::plus, "plus", [](int a, int b) { return a + b; }},
        {reduce_op::less, "less", [](int a, int b) { return a < b ? a : b; }},
        {reduce_op::greater, "greater", [](int a, int b) { return a > b ? a : b; }},
        {reduce_op::bit_and, "bit_and", [](int a, int b) { return a & b; }},
        {reduce_op::bit_or, "bit_or", [](int a, int b) { return a | b; }},
        {reduce_op::bit_xor, "bit_xor", [](int a, int b) { return a ^ b; }},
    };
    struct size_row {
        unsigned n;
        void (*kernel)(const int*, int*, reduce_op);
    };
    const size_row sizes[] = {{1, reduce_kernel<1>},   {2, reduce_kernel<2>},   {4, reduce_kernel<4>},
                              {8, reduce_kernel<8>},   {16, reduce_kernel<16>}, {32, reduce_kernel<32>}};
    device_buffer<int> d_in(in);
    for (const op_row& o : ops) {
        for (const size_row& s : sizes) {
            device_buffer<int> out(threads);
            vedariv::launch_kernel(s.kernel, 1, int(threads), d_in.get(), out.get(), o.op);
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            const std::vector<int> got = out.read();
            for (unsigned r = 0; r < threads; ++r) {
                const unsigned first = r - r % s.n;
                // Starts from the tile's first element, so no neutral element is needed, and a
                // tile of one wants its input back. For r = 13 and tiles of 4 the fold covers
                // elements 12 to 15.
                int want = in[first];
                for (unsigned k = 1; k < s.n; ++k) want = o.combine(want, in[first + k]);
                EXPECT_EQ(got[r], want) << o.name << " over tiles of " << s.n << ", thread " << r;
            }
        }
    }
}

// A float sum over a tile: every thread ends with the same bits.
__global__ void float_reduce_kernel(float* out) {
    const auto tile = cg::tiled_partition<32>(cg::this_thread_block());
    // Fractions such as 1/3 are not exact in float, so the sum's last bits can depend on the order
    // of the additions. Threads that each added in an order of their own could disagree.
    const float v = 1.0f / float(threadIdx.x + 1);
    out[threadIdx.x] = cg::reduce(tile, v, cg::plus<float>());
}

TEST_F(cuda_surface, float_reduce_gives_every_thread_the_same_bits) {
    device_buffer<float> out(32);
    vedariv::launch_kernel(float_reduce_kernel, 1, 32, out.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<float> got = out.read();
    double sum = 0;
    for (int i = 1; i <= 32; ++i) sum += 1.0 / i;
    // The tolerance leaves room for the rounding of the float additions; the sum is about 4.0585.
    EXPECT_NEAR(got[0], sum, 1e-5);
    // Compares bytes, since the promise is about equal bits and not only equal values.
    for (unsigned r = 1; r < 32; ++r) EXPECT_EQ(std::memcmp(&got[r], &got[0], sizeof(float)), 0) << r;
}

// The coalesced group of a warp whose lanes 0, 4, 8, ... returned first:
// ranks count the rest, ballots and shuffles go by rank.
__global__ void coalesced_kernel(long long* out) {
    const unsigned lane = threadIdx.x % 32;
    if (lane % 4 == 0) return;
    __syncwarp(0xeeeeeeeeu);  // after the returns: lanes 0, 4, ... run before lane 31 arrives
    const cg::coalesced_group g = cg::coalesced_threads();
    // Indexed by lane, not by group rank, so the slots of the lanes that returned are never
    // written and the test must not read them.
    long long* o = out + 6 * threadIdx.x;
    o[0] = (long long)g.thread_rank();
    o[1] = (long long)g.size();
    // Rank 5 is lane 7, because the lanes still running are 1, 2, 3, 5, 6, 7 and so on.
    o[2] = g.shfl((long long)lane, 5);
    o[3] = g.ballot(lane % 2 == 1);
    o[4] = cg::reduce(g, (int)lane, cg::plus<int>());
    // Three results in one number: the doubled lane stays below 1000, so the digits do not mix.
    // Lane 1 gets 2 * 2 + 1000 + 10000 = 11004. all holds because lane 0 has left the group, and
    // any because lane 31 is in it.
    o[5] = g.shfl_down((long long)lane, 1) * 2 + g.all(lane != 0) * 1000 + g.any(lane == 31) * 10000;
}

TEST_F(cuda_surface, coalesced_group_of_the_lanes_that_run) {
    // coalesced_threads() takes the lanes that have not returned when it is
    // called: the returns must come first, which the in-order schedule
    // gives and the others need not (they may start lanes 1-3 first).
    const vedariv::host_runtime::schedule saved = vedariv::host_runtime::current_schedule();
    vedariv::host_runtime::set_schedule(vedariv::host_runtime::schedule{});
    device_buffer<long long> out(6 * 32);
    vedariv::launch_kernel(coalesced_kernel, 1, 32, out.get());
    const cudaError_t ran = cudaDeviceSynchronize();
    // Restored before the ASSERT, which returns from the test on failure and would otherwise leave
    // the changed schedule to the tests that follow.
    vedariv::host_runtime::set_schedule(saved);
    ASSERT_EQ(ran, cudaSuccess);
    const std::vector<long long> got = out.read();
    std::vector<unsigned> lanes;
    for (unsigned l = 0; l < 32; ++l) {
        if (l % 4 != 0) lanes.push_back(l);
    }
    // Bits go by position in the list of lanes, not by lane number: the first six lanes 1, 2, 3,
    // 5, 6, 7 give bits 0, 2, 3 and 5. The lane numbers add up to 496 - 112 = 384.
    unsigned odd_ranks = 0;
    int sum = 0;
    for (unsigned k = 0; k < lanes.size(); ++k) {
        if (lanes[k] % 2 == 1) odd_ranks |= 1u << k;
        sum += int(lanes[k]);
    }
    for (unsigned k = 0; k < lanes.size(); ++k) {
        // The last rank has nobody above it and keeps its own lane, 31.
        const unsigned down = k + 1 < lanes.size() ? lanes[k + 1] : lanes[k];
        const std::vector<long long> want = {k, 24, lanes[5], odd_ranks, sum, down * 2 + 1000 + 10000};
        EXPECT_EQ(std::vector<long long>(got.begin() + 6 * lanes[k], got.begin() + 6 * lanes[k] + 6), want)
            << "lane " << lanes[k];
    }
}

// ---- Refused and empty calls ------------------------------------------------------------------

__global__ void grid_wide_kernel(int*) {}

TEST_F(cuda_surface, cooperative_launch_is_refused_with_not_supported) {
    int* arg = nullptr;
    // As for any CUDA launch by argument array, each entry points to an argument's value, hence
    // the address of the pointer and not the pointer itself.
    void* args[] = {&arg};
    EXPECT_EQ(cudaLaunchCooperativeKernel(grid_wide_kernel, dim3(2), dim3(32), args), cudaErrorNotSupported);
    // The refusal is also recorded as the last error. Reading it clears it, so the second read
    // gives success and no error leaks into later tests.
    EXPECT_EQ(cudaGetLastError(), cudaErrorNotSupported);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_STREQ(cudaGetErrorString(cudaErrorNotSupported), "operation not supported");
    // A group made without a cooperative launch must report that it cannot be used for grid-wide
    // synchronization.
    EXPECT_FALSE(cg::grid_group().is_valid());
}

TEST_F(cuda_surface, profiler_calls_succeed) {
    EXPECT_EQ(cudaProfilerStart(), cudaSuccess);
    EXPECT_EQ(cudaProfilerStop(), cudaSuccess);
}

}  // namespace
