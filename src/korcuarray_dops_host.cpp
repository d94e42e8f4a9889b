// Host forms of the buffer kernels (declared in
// detail/korcuarray_dops_host.hpp); compiled by the host backend only.
//
// Lane j of a segment is thread g0 + j; row k of the lanes is element
// g0 + k P + j for lane j, step k of every lane's grid-stride loop, so a row's
// elements are consecutive. Each lane keeps its accumulator, extremes or
// generator state in a small array; a pass takes eight rows at once, so a
// lane's state is loaded and stored once per eight elements, and adds them
// in ascending order, one row after the other, as its kernel thread does.
//
// The arithmetic is SSE2 (part of every x86-64 target, so no flag or
// dispatch is needed, and the default -O2 build gets vector code too): addps
// and addpd, maxps/minps and maxpd/minpd, cvtdq2ps are lane by lane the very
// operations of the kernels. Elsewhere plain loops do the same.
#include "korcuarray_dops.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#if KORCU_HOST_SSE2
#include <emmintrin.h>
#endif

namespace vedariv {
namespace {

#if KORCU_HOST_SSE2
// The SSE2 forms of the buffer kernels' operations on float and double lanes.
template <typename T>
struct sse;
template <>
struct sse<float> {
    using v = __m128;
    static constexpr int width = 4;
    static v load(const float* p) { return _mm_load_ps(p); }
    static v loadu(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, v a) { _mm_store_ps(p, a); }
    static void stream(float* p, v a) { _mm_stream_ps(p, a); }
    static v set1(float x) { return _mm_set1_ps(x); }
    static v add(v a, v b) { return _mm_add_ps(a, b); }
    static v max(v a, v b) { return _mm_max_ps(a, b); }
    static v min(v a, v b) { return _mm_min_ps(a, b); }
};
template <>
struct sse<double> {
    using v = __m128d;
    static constexpr int width = 2;
    static v load(const double* p) { return _mm_load_pd(p); }
    static v loadu(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, v a) { _mm_store_pd(p, a); }
    static void stream(double* p, v a) { _mm_stream_pd(p, a); }
    static v set1(double x) { return _mm_set1_pd(x); }
    static v add(v a, v b) { return _mm_add_pd(a, b); }
    static v max(v a, v b) { return _mm_max_pd(a, b); }
    static v min(v a, v b) { return _mm_min_pd(a, b); }
};
#endif

// Lanes whose states one pass keeps (on the stack): a worker's share of a
// reduction's grid fits.
constexpr int max_lanes = 2048;
constexpr int rows_per_pass = 8;

// Rows lie P elements apart, a stride that the hardware prefetchers do not
// follow (each row is a short stream of its own). The fills request the rows
// about this many bytes ahead at the start of each pass.
constexpr long long prefetch_bytes = 32768;
// The reductions instead request, as they go, the line this many bytes on in
// each of a pass's rows (and past a strip's end in the same row of the next
// pass): a burst of whole rows at the start of every pass held the pass up
// in its own prefetch loop, while requests spread over the pass cost
// nothing that shows (on a Zen 5 the streams come in as fast with them as
// without any).
constexpr int stream_fetch_bytes = 1024;

// -O2 leaves short loops rolled: the rows of a pass, and a fill's stores
// along a row, are unrolled here so that the default build runs about the
// code that -O3 makes.
#define KORCU_UNROLL_TEXT(x) #x
#if defined(__clang__)
#define KORCU_UNROLL(n) _Pragma(KORCU_UNROLL_TEXT(unroll n))
#elif defined(__GNUC__)
#define KORCU_UNROLL(n) _Pragma(KORCU_UNROLL_TEXT(GCC unroll n))
#else
#define KORCU_UNROLL(n)
#endif

using eight = std::integral_constant<int, rows_per_pass>;
using one = std::integral_constant<int, 1>;

// Calls body(g0, lanes, stride) for the grid's threads block * threads +
// first up to block * threads + last - 1, at most max_lanes at a time.
template <typename Body>
void lane_groups(unsigned blocks, unsigned threads, unsigned block, unsigned first, unsigned last, Body&& body) {
    const long long stride = static_cast<long long>(blocks) * threads;
    for (unsigned t = first; t < last;) {
        const unsigned lanes = std::min<unsigned>(max_lanes, last - t);
        body(static_cast<long long>(block) * threads + t, static_cast<int>(lanes), stride);
        t += lanes;
    }
}

template <int Write, typename T>
void prefetch_row(const T* p, long long count) {
    auto a = reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t(63);
    const auto end = reinterpret_cast<std::uintptr_t>(p + count);
    for (; a < end; a += 64) __builtin_prefetch(reinterpret_cast<const void*>(a), Write, 3);
}

// Calls pass(rows, base, live) over the rows of `lanes` lanes that begin at
// element `start`: rows of eight full rows (rows = eight{}) while there are,
// then one row at a time (rows = one{}), the last one with only the `live`
// lanes whose element is below n.
template <int Write, typename T, typename Pass>
void walk_rows(const T* buf, long long start, int lanes, long long stride, int n, Pass&& pass) {
    if (start >= n) return;
    const long long full = start + lanes <= n ? (n - start - lanes) / stride + 1 : 0;
    const long long row_bytes = static_cast<long long>(lanes) * static_cast<long long>(sizeof(T));
    // Rows that lie next to each other, or long rows, are streams that the
    // hardware follows by itself; the reductions fetch within their passes.
    const bool fetch = Write && stride * static_cast<long long>(sizeof(T)) > 256 && row_bytes < 8192;
    const long long ahead =
        (std::max<long long>(rows_per_pass, (prefetch_bytes + row_bytes - 1) / row_bytes) + rows_per_pass - 1) /
        rows_per_pass * rows_per_pass * stride;
    long long k = 0, base = start;
    for (; k + rows_per_pass <= full; k += rows_per_pass, base += rows_per_pass * stride) {
        if (fetch) {
            for (int r = 0; r < rows_per_pass; ++r) {
                const long long at = base + ahead + r * stride;
                if (at >= n) break;
                prefetch_row<Write>(buf + at, std::min<long long>(lanes, n - at));
            }
        }
        pass(eight{}, base, lanes);
    }
    for (; k < full; ++k, base += stride) pass(one{}, base, lanes);
    if (base < n) pass(one{}, base, static_cast<int>(n - base));
}

// walk_rows<0> over at most `limit` rows from `start` (a multiple of eight
// keeps the passes whole); returns the rows walked, the last, partial row
// counting as one.
template <typename Pass>
long long walk_some_rows(long long start, int lanes, long long stride, int n, long long limit,
                         Pass&& pass) {
    if (start >= n || limit <= 0) return 0;
    const long long full = start + lanes <= n ? (n - start - lanes) / stride + 1 : 0;
    const long long take = std::min(full, limit);
    long long k = 0, base = start;
    for (; k + rows_per_pass <= take; k += rows_per_pass, base += rows_per_pass * stride) pass(eight{}, base, lanes);
    for (; k < take; ++k, base += stride) pass(one{}, base, lanes);
    if (k < limit && k == full && base < n) {
        pass(one{}, base, static_cast<int>(n - base));
        ++k;
    }
    return k;
}

// ---- Sum ---------------------------------------------------------------------

// Requests, for each of the R rows of a pass at x, the line `ahead` elements
// on from lane j: in the same row, or past the strip's `live` lanes in that
// row of the next pass, where the row's stream goes on. Addresses are formed
// as integers: past the last pass they lie outside the buffer, which a
// prefetch may touch but a pointer may not point to.
template <int R, typename T>
inline void fetch_streams(const T* x, long long stride, int j, int live, int ahead) {
    const auto base = reinterpret_cast<std::uintptr_t>(x);
    const long long at = j + ahead;
    const long long off = at < live ? at : R * stride + (at - live);
    KORCU_UNROLL(8)
    for (int r = 0; r < R; ++r) {
        const auto bytes = static_cast<std::uintptr_t>(r * stride + off) * sizeof(T);
        __builtin_prefetch(reinterpret_cast<const void*>(base + bytes), 0, 3);
    }
}

// Calls step(j) for the vectors of lanes [0, live) that a pass of R rows
// takes, a line at a time when it runs the eight rows, requesting the streams
// ahead of it; returns the first lane it left (the scalar tail).
template <int R, typename T, typename Step>
int vector_steps(const T* x, long long stride, int live, Step&& step) {
    int j = 0;
#if KORCU_HOST_SSE2
    constexpr int width = sse<T>::width;
    if (R == rows_per_pass) {
        constexpr int line = 64 / static_cast<int>(sizeof(T));
        const int ahead = std::min(live, stream_fetch_bytes / static_cast<int>(sizeof(T)));
        for (; j + line <= live; j += line) {
            fetch_streams<R>(x, stride, j, live, ahead);
            KORCU_UNROLL(8)
            for (int q = 0; q < line; q += width) step(j + q);
        }
    }
    for (; j + width <= live; j += width) step(j);
#else
    (void)x;
    (void)stride;
    (void)live;
    (void)step;
#endif
    return j;
}

template <int R, typename T>
void sum_pass(T* acc, const T* x, long long stride, int live) {
    int j = vector_steps<R>(x, stride, live, [&](int k) {
#if KORCU_HOST_SSE2
        using V = sse<T>;
        auto a = V::load(acc + k);
        KORCU_UNROLL(8)
        for (int r = 0; r < R; ++r) a = V::add(a, V::loadu(x + r * stride + k));
        V::store(acc + k, a);
#endif
    });
    for (; j < live; ++j) {
        T a = acc[j];
        for (int r = 0; r < R; ++r) a = a + x[r * stride + j];
        acc[j] = a;
    }
}

// ---- Minimum and maximum -------------------------------------------------------

template <int R, typename T>
void minmax_pass(T* hi, T* lo, const T* x, long long stride, int live) {
    int j = vector_steps<R>(x, stride, live, [&](int k) {
#if KORCU_HOST_SSE2
        using V = sse<T>;
        auto h = V::load(hi + k);
        auto l = V::load(lo + k);
        KORCU_UNROLL(8)
        for (int r = 0; r < R; ++r) {
            const auto v = V::loadu(x + r * stride + k);
            // max(v, h) is v > h ? v : h and min(v, l) is v < l ? v : l,
            // lane by lane: the kernel's comparisons, so a NaN never replaces
            // an extreme, one met first stays, and of equal zeros the older.
            h = V::max(v, h);
            l = V::min(v, l);
        }
        V::store(hi + k, h);
        V::store(lo + k, l);
#endif
    });
    for (; j < live; ++j) {
        T h = hi[j], l = lo[j];
        KORCU_UNROLL(8)
        for (int r = 0; r < R; ++r) {
            const T v = x[r * stride + j];
            if (v > h) h = v;
            if (v < l) l = v;
        }
        hi[j] = h;
        lo[j] = l;
    }
}

// ---- Fill ----------------------------------------------------------------------

// x[0, count) = value; with `stream`, around the caches.
template <typename T>
void fill_run(T* x, long long count, T value, bool stream) {
    long long j = 0;
#if KORCU_HOST_SSE2
    using V = sse<T>;
    constexpr int w = V::width;
    // Plain stores up to a line's start: a streaming store is best used on
    // whole lines.
    const std::uintptr_t align = stream ? 63 : 15;
    for (; j < count && (reinterpret_cast<std::uintptr_t>(x + j) & align) != 0; ++j) x[j] = value;
    const auto v = V::set1(value);
    if (stream) {
        for (; j + 4 * w <= count; j += 4 * w) {
            V::stream(x + j, v);
            V::stream(x + j + w, v);
            V::stream(x + j + 2 * w, v);
            V::stream(x + j + 3 * w, v);
        }
        // Streaming stores are weakly ordered: they must be visible before
        // the worker reports its part of the launch done.
        _mm_sfence();
    }
    for (; j + 4 * w <= count; j += 4 * w) {
        V::store(x + j, v);
        V::store(x + j + w, v);
        V::store(x + j + 2 * w, v);
        V::store(x + j + 3 * w, v);
    }
    for (; j + w <= count; j += w) V::store(x + j, v);
#else
    (void)stream;
#endif
    for (; j < count; ++j) x[j] = value;
}

template <int R, typename T>
void setall_pass(T* x, long long stride, int live, T value, bool stream) {
    KORCU_UNROLL(8)
    for (int r = 0; r < R; ++r) fill_run(x + r * stride, live, value, stream);
}

// ---- Random fills --------------------------------------------------------------

#if KORCU_HOST_SSE2
// The low 32 bits of a b, lane by lane (SSE2 has no pmulld).
inline __m128i mullo32(__m128i a, __m128i b) {
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}
#endif

// dpr32: (25137 s + 1) wrapped to 32 bits, then reduced mod 2^29 into
// [0, 2^29), which is the low 29 bits; the deviate is s 2^-29 in float.
template <int R>
void dpr32_pass(int* state, float* x, long long stride, int live) {
    int j = 0;
#if KORCU_HOST_SSE2
    const __m128i mult = _mm_set1_epi32(dpr32_mult);
    const __m128i one_ = _mm_set1_epi32(1);
    const __m128i low29 = _mm_set1_epi32(dpr32_mod - 1);
    const __m128 scale = _mm_set1_ps(0x1p-29f);
    for (; j + 4 <= live; j += 4) {
        __m128i s = _mm_load_si128(reinterpret_cast<const __m128i*>(state + j));
        KORCU_UNROLL(8)
        for (int r = 0; r < R; ++r) {
            s = _mm_and_si128(_mm_add_epi32(mullo32(s, mult), one_), low29);
            _mm_storeu_ps(x + r * stride + j, _mm_mul_ps(_mm_cvtepi32_ps(s), scale));
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(state + j), s);
    }
#endif
    for (; j < live; ++j) {
        for (int r = 0; r < R; ++r) x[r * stride + j] = dpr32_randf(&state[j]);
    }
}

// dpr64 from a state already in [0, 2^32 - 2], as every state is after one
// step: v = 1201633 s + 1 stays below 2^53, and v mod (2^32 - 1) is the sum
// of v's two 32-bit halves, less the modulus once if it reaches it. The
// deviate is float(s) 2^-32: s goes to double exactly, then to float with the
// one rounding a direct conversion makes.
template <int R>
void dpr64_pass(long* state, float* x, long long stride, int live) {
    int j = 0;
#if KORCU_HOST_SSE2
    const __m128i mult = _mm_set1_epi64x(random_dpr64_mult);
    const __m128i one_ = _mm_set1_epi64x(1);
    const __m128i low32 = _mm_set1_epi64x(0xffffffffLL);
    const __m128i magic = _mm_set1_epi64x(0x4330000000000000LL);  // 2^52
    const __m128d two52 = _mm_set1_pd(0x1p52);
    const __m128 scale = _mm_set1_ps(0x1p-32f);
    const auto step = [&](__m128i s) {
        const __m128i v = _mm_add_epi64(_mm_mul_epu32(s, mult), one_);
        const __m128i t = _mm_add_epi64(_mm_and_si128(v, low32), _mm_srli_epi64(v, 32));
        // t < 2^33: t - (2^32 - 1) when t + 1 carries into bit 32, else t.
        const __m128i carry = _mm_srli_epi64(_mm_add_epi64(t, one_), 32);
        return _mm_and_si128(_mm_add_epi64(t, carry), low32);
    };
    const auto to_float = [&](__m128i s) {
        return _mm_cvtpd_ps(_mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(s, magic)), two52));
    };
    static_assert(sizeof(long) == 8, "dpr64's states are 64-bit");
    for (; j + 4 <= live; j += 4) {
        __m128i s0 = _mm_load_si128(reinterpret_cast<const __m128i*>(state + j));
        __m128i s1 = _mm_load_si128(reinterpret_cast<const __m128i*>(state + j + 2));
        KORCU_UNROLL(8)
        for (int r = 0; r < R; ++r) {
            s0 = step(s0);
            s1 = step(s1);
            _mm_storeu_ps(x + r * stride + j, _mm_mul_ps(_mm_movelh_ps(to_float(s0), to_float(s1)), scale));
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(state + j), s0);
        _mm_store_si128(reinterpret_cast<__m128i*>(state + j + 2), s1);
    }
#endif
    for (; j < live; ++j) {
        for (int r = 0; r < R; ++r) x[r * stride + j] = dpr64_randf(&state[j]);
    }
}

template <int R>
void dpr32n_pass(int* state, float* x, long long stride, int live) {
    for (int j = 0; j < live; ++j) {
        for (int r = 0; r < R; ++r) x[r * stride + j] = dpr32_randnf(&state[j]);
    }
}

// ---- Sharing a long sum out -----------------------------------------------------
//
// A sum's lanes are each added in row order, so a worker's lanes cannot be
// cut into shorter runs to balance the work without making them slower to
// read (every run is a stream of its own). Workers still finish apart: on
// three cores of a Zen 5 a loop of this form took 4.17, 4.18 and 4.43 ms
// for the three thirds of a 10^8-float sum, two cores then idle, and the
// machine's other load slows one core or another. So a long sum
// runs in bands of rows, and between two bands its owner answers a worker
// that has run out of work: it hands over the upper half of its lanes with
// their running sums (through their own partial-result slots) and the row
// it reached, and the other goes on from there. Every lane still adds its
// elements in ascending order, one worker after the other.
//
// The calls of a launch meet on a board of slots, one per call that may give
// work away, found by the launch's buffers.
struct share_slot {
    // State and generation in one word: a slot taken again is not mistaken
    // for the one a helper looked at.
    enum : unsigned { free_ = 0, taking = 1, active = 2, asked = 3, handed = 4, refused = 5 };
    static unsigned code(unsigned word) { return word & 7u; }
    static unsigned with(unsigned word, unsigned c) { return (word & ~7u) | c; }

    alignas(64) std::atomic<unsigned> word{free_};
    // The launch's input and partial results: atomic, for a helper may look
    // at a slot that is being taken again.
    std::atomic<const void*> buffer{nullptr};
    std::atomic<const void*> partial{nullptr};
    std::atomic<long long> next{0};  // the next element of its first lane
    std::atomic<int> lanes{0};      // the lanes it still holds
    long long given_g0 = 0;         // what it handed over
    int given_lanes = 0;
    long long given_start = 0;
};

constexpr int share_slots = 64;
share_slot share_board[share_slots];

std::atomic<int> band_rows_setting{0};
// Rows a band has: at 10^8 floats about 30 us of one worker's reading, which
// is how long a worker that asks for work may wait for its answer.
constexpr int default_band_rows = 64;
int band_rows() {
    const int b = band_rows_setting.load(std::memory_order_relaxed);
    return b > 0 ? b : default_band_rows;
}
// Lanes a half that is handed over has at least: shorter runs read slowly.
constexpr int least_given_lanes = 128;

std::atomic<unsigned long long> handovers{0};

inline void relax() {
#if KORCU_HOST_SSE2
    _mm_pause();
#endif
}

share_slot* take_slot(const void* buffer, const void* partial, long long start, int lanes) {
    for (share_slot& s : share_board) {
        unsigned w = s.word.load(std::memory_order_relaxed);
        if (share_slot::code(w) != share_slot::free_) continue;
        const unsigned taken = share_slot::with(w + 8u, share_slot::taking);  // a new generation
        if (!s.word.compare_exchange_strong(w, taken, std::memory_order_acquire)) continue;
        s.buffer.store(buffer, std::memory_order_relaxed);
        s.partial.store(partial, std::memory_order_relaxed);
        s.next.store(start, std::memory_order_relaxed);
        s.lanes.store(lanes, std::memory_order_relaxed);
        s.word.store(share_slot::with(taken, share_slot::active), std::memory_order_release);
        return &s;
    }
    return nullptr;  // a full board: the call runs alone
}

// Leaves slot s, answering a helper that asked meanwhile that nothing is left.
void leave_slot(share_slot& s) {
    s.lanes.store(0, std::memory_order_relaxed);
    for (;;) {
        unsigned w = s.word.load(std::memory_order_acquire);
        const unsigned c = share_slot::code(w);
        if (c == share_slot::active) {
            if (s.word.compare_exchange_weak(w, share_slot::with(w, share_slot::free_), std::memory_order_release)) return;
        } else if (c == share_slot::asked) {
            s.word.store(share_slot::with(w, share_slot::refused), std::memory_order_release);
        } else {
            relax();  // a helper has not yet taken its answer
        }
    }
}

// The sum of lanes [0, lanes) of acc, lane j being element g0 + j, from
// element `start` of lane 0 on (a row's start), in bands; hands the upper
// half of its lanes over when asked. Returns the lanes it kept.
template <typename T>
int sum_in_bands(share_slot* slot, T* acc, const T* dbuff, int n, T* partial, long long g0, int lanes,
                 long long stride, long long start) {
    const long long band = band_rows();
    for (;;) {
        const long long rows = walk_some_rows(start, lanes, stride, n, band, [&](auto r, long long base, int live) {
            sum_pass<decltype(r)::value>(acc, dbuff + base, stride, live);
        });
        start += rows * stride;
        if (rows < band || start >= n) return lanes;
        if (slot == nullptr) continue;
        slot->next.store(start, std::memory_order_relaxed);
        unsigned w = slot->word.load(std::memory_order_acquire);
        if (share_slot::code(w) != share_slot::asked) continue;
        const long long rows_left = (n - start) / stride;
        const int keep = (lanes / 2) & ~63;
        if (keep >= least_given_lanes && lanes - keep >= least_given_lanes && rows_left >= 2 * band) {
            std::memcpy(partial + g0 + keep, acc + keep, std::size_t(lanes - keep) * sizeof(T));
            slot->given_g0 = g0 + keep;
            slot->given_lanes = lanes - keep;
            slot->given_start = start + keep;
            lanes = keep;
            slot->lanes.store(lanes, std::memory_order_relaxed);
            slot->word.store(share_slot::with(w, share_slot::handed), std::memory_order_release);
        } else {
            slot->word.store(share_slot::with(w, share_slot::refused), std::memory_order_release);
        }
    }
}

// Elements a slot still has to add, about.
long long work_left(const share_slot& s, int n, long long stride) {
    const long long next = s.next.load(std::memory_order_relaxed);
    return next >= n ? 0 : (n - next) / stride * s.lanes.load(std::memory_order_relaxed);
}

// A call that is done with its own lanes helps the launch's other calls:
// it asks the one with the most left for half of it, until none has enough.
template <typename T>
void help_sum(const T* dbuff, int n, T* partial, long long stride) {
    // What an owner hands over from: two halves of least_given_lanes, two
    // bands to go.
    const long long least = 2LL * band_rows() * 2 * least_given_lanes;
    for (;;) {
        share_slot* best = nullptr;
        unsigned best_word = 0;
        long long most = least;
        for (share_slot& s : share_board) {
            const unsigned w = s.word.load(std::memory_order_acquire);
            if (share_slot::code(w) != share_slot::active || s.buffer.load(std::memory_order_relaxed) != dbuff ||
                s.partial.load(std::memory_order_relaxed) != partial) {
                continue;
            }
            const long long left = work_left(s, n, stride);
            if (left > most) {
                most = left;
                best = &s;
                best_word = w;
            }
        }
        if (best == nullptr) return;
        unsigned w = best_word;
        if (!best->word.compare_exchange_strong(w, share_slot::with(w, share_slot::asked), std::memory_order_acq_rel)) {
            continue;
        }
        unsigned answer;
        while (share_slot::code(answer = best->word.load(std::memory_order_acquire)) == share_slot::asked) relax();
        const bool given = share_slot::code(answer) == share_slot::handed;
        const long long g0 = best->given_g0, start = best->given_start;
        const int lanes = best->given_lanes;
        best->word.store(share_slot::with(answer, share_slot::active), std::memory_order_release);
        if (!given) continue;
        handovers.fetch_add(1, std::memory_order_relaxed);
        alignas(16) T acc[max_lanes];
        std::memcpy(acc, partial + g0, std::size_t(lanes) * sizeof(T));
        share_slot* mine = take_slot(dbuff, partial, start, lanes);
        const int kept = sum_in_bands(mine, acc, dbuff, n, partial, g0, lanes, stride, start);
        std::memcpy(partial + g0, acc, std::size_t(kept) * sizeof(T));
        if (mine != nullptr) leave_slot(*mine);
    }
}

}  // namespace

namespace detail {

void set_sum_band_rows(int rows) { band_rows_setting.store(rows > 0 ? (rows + 7) / 8 * 8 : 0, std::memory_order_relaxed); }
unsigned long long sum_handovers() { return handovers.load(std::memory_order_relaxed); }

template <typename T>
void sum_lanes<T>::run(unsigned blocks, unsigned threads, unsigned block, unsigned first, unsigned last, T* dbuff,
                       int n, T* partial) {
    bool shared = false;
    lane_groups(blocks, threads, block, first, last, [&](long long g0, int lanes, long long stride) {
        alignas(16) T acc[max_lanes];
        std::fill_n(acc, lanes, T(0));
        // Sums of many rows run in bands that others may help with; shorter
        // ones (10^6 elements, 316 rows, about 20 us here) gain nothing.
        const bool long_sum = g0 < n && (n - g0) / stride >= 16LL * band_rows() && lanes >= 2 * least_given_lanes;
        if (!long_sum) {
            walk_rows<0>(dbuff, g0, lanes, stride, n, [&](auto rows, long long base, int live) {
                sum_pass<decltype(rows)::value>(acc, dbuff + base, stride, live);
            });
            // Threads without elements store their 0 as well.
            std::memcpy(partial + g0, acc, std::size_t(lanes) * sizeof(T));
            return;
        }
        shared = true;
        share_slot* slot = take_slot(dbuff, partial, g0, lanes);
        const int kept = sum_in_bands(slot, acc, dbuff, n, partial, g0, lanes, stride, g0);
        std::memcpy(partial + g0, acc, std::size_t(kept) * sizeof(T));
        if (slot != nullptr) leave_slot(*slot);
    });
    if (shared) help_sum(dbuff, n, partial, static_cast<long long>(blocks) * threads);
}

template <typename T>
void minmax_lanes<T>::run(unsigned blocks, unsigned threads, unsigned block, unsigned first, unsigned last,
                          T* dbuff, int n, T* partial_max, T* partial_min) {
    lane_groups(blocks, threads, block, first, last, [&](long long g0, int lanes, long long stride) {
        if (g0 >= n) return;  // threads without elements write nothing
        const int owners = static_cast<int>(std::min<long long>(lanes, n - g0));
        alignas(16) T hi[max_lanes], lo[max_lanes];
        std::memcpy(hi, dbuff + g0, std::size_t(owners) * sizeof(T));
        std::memcpy(lo, dbuff + g0, std::size_t(owners) * sizeof(T));
        walk_rows<0>(dbuff, g0 + stride, owners, stride, n, [&](auto rows, long long base, int live) {
            minmax_pass<decltype(rows)::value>(hi, lo, dbuff + base, stride, live);
        });
        std::memcpy(partial_max + g0, hi, std::size_t(owners) * sizeof(T));
        std::memcpy(partial_min + g0, lo, std::size_t(owners) * sizeof(T));
    });
}

template <typename T>
void setall_lanes<T>::run(unsigned blocks, unsigned threads, unsigned block, unsigned first, unsigned last,
                          T* dbuff, int n, T value) {
    // Every element ends as the value, whoever stores it: a segment of the
    // grid's threads stores the same share of the buffer as one contiguous
    // run (the grid's rows would cut it into runs as short as the segment,
    // at the grid's stride), elements n g0 / P up to n g1 / P for threads g0
    // up to g1 of P. The segments of a launch cover the grid once, so these
    // runs cover the buffer once; a worker keeps its segment from call to
    // call, and with it its share of the buffer.
    const long long stride = static_cast<long long>(blocks) * threads;
    const long long g0 = static_cast<long long>(block) * threads + first, g1 = g0 + (last - first);
    const bool stream = static_cast<long long>(n) * static_cast<long long>(sizeof(T)) >=
                        host_runtime::streaming_store_bytes();
    if (stride <= (1LL << 32)) {  // n g below 2^63
        const long long a = n * g0 / stride, b = n * g1 / stride;
        fill_run(dbuff + a, b - a, value, stream);
        return;
    }
    walk_rows<1>(dbuff, static_cast<long long>(block) * threads + first, static_cast<int>(last - first), stride, n,
                 [&](auto rows, long long base, int live) {
                     setall_pass<decltype(rows)::value>(dbuff + base, stride, live, value, stream);
                 });
}

template struct sum_lanes<float>;
template struct sum_lanes<double>;
template struct minmax_lanes<float>;
template struct minmax_lanes<double>;
template struct setall_lanes<float>;
template struct setall_lanes<double>;

}  // namespace detail

namespace {

// The fills from int seeds: each lane's state starts as its thread's seed,
// then pass(rows, state, x, stride, live) draws row after row.
template <typename Pass>
void dpr32_fill(unsigned blocks, unsigned threads, unsigned block, unsigned first, unsigned last, float* dbuff,
                int n, const int* seeds, Pass&& pass) {
    lane_groups(blocks, threads, block, first, last, [&](long long g0, int lanes, long long stride) {
        alignas(16) int state[max_lanes];
        std::memcpy(state, seeds + g0, std::size_t(lanes) * sizeof(int));
        walk_rows<1>(dbuff, g0, lanes, stride, n, [&](auto rows, long long base, int live) {
            pass(rows, state, dbuff + base, stride, live);
        });
    });
}

}  // namespace

void host_lanes<dbuff_rand_dpr32_kf>::run(unsigned blocks, unsigned threads, unsigned block, unsigned first,
                                          unsigned last, float* dbuff, int n, int* seeds) {
    dpr32_fill(blocks, threads, block, first, last, dbuff, n, seeds,
               [](auto rows, int* state, float* x, long long stride, int live) {
                   dpr32_pass<decltype(rows)::value>(state, x, stride, live);
               });
}

void host_lanes<dbuff_rand_dpr32n_kf>::run(unsigned blocks, unsigned threads, unsigned block, unsigned first,
                                           unsigned last, float* dbuff, int n, int* seeds) {
    dpr32_fill(blocks, threads, block, first, last, dbuff, n, seeds,
               [](auto rows, int* state, float* x, long long stride, int live) {
                   dpr32n_pass<decltype(rows)::value>(state, x, stride, live);
               });
}

void host_lanes<dbuff_rand_dpr64_kf>::run(unsigned blocks, unsigned threads, unsigned block, unsigned first,
                                          unsigned last, float* dbuff, int n, long* seeds) {
    lane_groups(blocks, threads, block, first, last, [&](long long g0, int lanes, long long stride) {
        if (g0 >= n) return;
        alignas(16) long state[max_lanes];
        // The first draw from a caller's seed of any value goes the general
        // way; it leaves every state where the fast step holds.
        const int owners = static_cast<int>(std::min<long long>(lanes, n - g0));
        for (int j = 0; j < owners; ++j) {
            state[j] = seeds[g0 + j];
            dbuff[g0 + j] = dpr64_randf(&state[j]);
        }
        walk_rows<1>(dbuff, g0 + stride, owners, stride, n, [&](auto rows, long long base, int live) {
            dpr64_pass<decltype(rows)::value>(state, dbuff + base, stride, live);
        });
    });
}

}  // namespace vedariv

// ---- The size from which the host form of dbuff_setall stores around the
// caches: by default four times the largest cache the system lists.

namespace vedariv::host_runtime {
namespace {

// The largest cache sysfs lists for CPU 0, in bytes; 0 if it lists none.
long long largest_cache_bytes() {
    long long largest = 0;
    for (int index = 0; index < 16; ++index) {
        const std::string path = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/size";
        std::FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) break;
        long long size = 0;
        char unit = 0;
        const int got = std::fscanf(f, "%lld%c", &size, &unit);
        std::fclose(f);
        if (got < 1 || size <= 0) continue;
        if (got == 2 && (unit == 'K' || unit == 'k')) size <<= 10;
        if (got == 2 && unit == 'M') size <<= 20;
        if (got == 2 && unit == 'G') size <<= 30;
        largest = std::max(largest, size);
    }
    return largest;
}

// Plain stores stay ahead well past the listed cache: a system may list one
// last-level cache of several (a virtual machine spread over dies), and
// cores that see whole lines stored need not read them first. On a Zen 5
// that lists a 32 MiB L3, a fill of 100 MB was faster with plain stores on
// seven threads and as fast either way on three; one of 200 MB as fast
// either way on seven, and faster streaming on three (2.4 against 2.9 ms).
constexpr long long cache_multiple = 4;

long long default_streaming_store_bytes() {
    static const long long bytes = [] {
        const long long cache = largest_cache_bytes();
        return cache_multiple * (cache > 0 ? cache : 32LL << 20);
    }();
    return bytes;
}

std::atomic<long long> streaming_bytes{-1};

}  // namespace

void set_streaming_store_bytes(long long bytes) { streaming_bytes.store(bytes < 0 ? -1 : bytes, std::memory_order_relaxed); }

long long streaming_store_bytes() {
    const long long set = streaming_bytes.load(std::memory_order_relaxed);
    return set >= 0 ? set : default_streaming_store_bytes();
}

}  // namespace vedariv::host_runtime
