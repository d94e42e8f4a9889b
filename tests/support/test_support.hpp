// Shared fixtures and helpers of the unit tests.
#ifndef RUVOVERA3_TEST_SUPPORT_HPP
#define RUVOVERA3_TEST_SUPPORT_HPP

#include "ruvovera3.hpp"

#include "korcu_device_buffer.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

// Empty when kernels can run here; otherwise the runtime's reason (the text of
// cudaGetDeviceCount's error). The host backend always has its emulated device.
inline const std::string& no_device_reason() {
#if RUVOVERA3_BACKEND_CUDA
    static const std::string reason = [] {
        int count = 0;
        const cudaError_t err = cudaGetDeviceCount(&count);
        if (err != cudaSuccess) {
            (void)cudaGetLastError();
            return std::string(cudaGetErrorString(err));
        }
        return count > 0 ? std::string() : std::string("no CUDA device");
    }();
#else
    static const std::string reason;
#endif
    return reason;
}

// Whether kernels run on a GPU (the cuda backend), which fuses multiply-adds
// and takes sinf, logf and the like from its own library: its results are
// compared within ulps, where the host backend, running the host's own code
// without contraction, matches bit for bit. Named here so that a unit's
// tests state what they expect of the device, not which backend built them.
inline constexpr bool device_is_a_gpu = RUVOVERA3_BACKEND_CUDA != 0;

// Skips the calling test, with the reason, when there is no usable device.
#define RUVOVERA3_REQUIRE_DEVICE()                                                   \
    do {                                                                             \
        if (!no_device_reason().empty()) GTEST_SKIP() << "no usable CUDA device: " << no_device_reason(); \
    } while (0)

// The devices a case can name: the GPUs present under the cuda backend (-1
// when the runtime cannot count them), else `emulated` emulated devices, set
// up here for the rest of the case.
inline int devices_for_a_case(int emulated) {
#if RUVOVERA3_BACKEND_CUDA
    (void)emulated;
    int count = 0;
    return cudaGetDeviceCount(&count) == cudaSuccess ? count : -1;
#else
    vedariv::host_runtime::set_device_count(emulated);
    return emulated;
#endif
}

// A cudaMalloc that fails with cudaErrorMemoryAllocation, its error left
// pending, under either backend: more than any GPU holds, or the host
// runtime's armed fault (a request that large would stop a sanitizer).
inline cudaError_t failing_malloc(void** p) {
#if RUVOVERA3_BACKEND_CUDA
    return cudaMalloc(p, std::size_t(1) << 60);
#else
    vedariv::host_runtime::fail_malloc(1);
    return cudaMalloc(p, 4);
#endif
}

// The host layer's counts of device allocations made and alive, of kernel
// launches requested, and of the shape of this thread's last launch, for checks on what an operation
// allocates, keeps alive or launches inside a case that runs under both
// backends. The CUDA runtime keeps no such counts: under the cuda backend
// the counts are empty, each check below passes, not counted, and the rest
// of its case runs.
namespace runtime_counts {

inline std::optional<long long> mallocs_now() {
#if RUVOVERA3_BACKEND_CUDA
    return std::nullopt;
#else
    return vedariv::host_runtime::malloc_count();
#endif
}

inline std::optional<long long> launches_now() {
#if RUVOVERA3_BACKEND_CUDA
    return std::nullopt;
#else
    return vedariv::host_runtime::launch_count();
#endif
}

inline std::optional<long long> live_now() {
#if RUVOVERA3_BACKEND_CUDA
    return std::nullopt;
#else
    return vedariv::host_runtime::live_allocations();
#endif
}

// now - then == n, for a count taken then and now.
inline testing::AssertionResult change_is(const char* what, std::optional<long long> now, long long then,
                                          long long n) {
    if (!now) return testing::AssertionSuccess() << "not counted";
    if (*now - then == n) return testing::AssertionSuccess();
    return testing::AssertionFailure() << what << " changed by " << *now - then << ", expected " << n;
}

// The counts when made, and checks on the change since.
class since {
public:
    // n device allocations made since, whether or not still alive.
    testing::AssertionResult allocations_made(long long n) const {
        return change_is("device allocations made", mallocs_now(), mallocs_, n);
    }
    // n kernel launches requested since, whether or not they ran.
    testing::AssertionResult launches_made(long long n) const {
        return change_is("kernel launches", launches_now(), launches_, n);
    }
    // No device allocation and no kernel launch since.
    testing::AssertionResult nothing_made() const {
        testing::AssertionResult made = allocations_made(0);
        return made ? launches_made(0) : made;
    }
    // n more device blocks alive now than then (fewer for a negative n).
    testing::AssertionResult live_change(long long n) const {
        return change_is("device blocks alive", live_now(), live_, n);
    }

private:
    long long mallocs_ = mallocs_now().value_or(0);
    long long launches_ = launches_now().value_or(0);
    long long live_ = live_now().value_or(0);
};

// This thread's last launch request was of blocks blocks of threads threads.
inline testing::AssertionResult last_launch_was(int blocks, int threads) {
#if RUVOVERA3_BACKEND_CUDA
    return (void)blocks, (void)threads, testing::AssertionSuccess() << "not counted";
#else
    const auto l = vedariv::host_runtime::last_launch();
    if (l.blocks == blocks && l.threads == threads) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the last launch was " << l.blocks << " x " << l.threads << ", expected "
                                       << blocks << " x " << threads;
#endif
}

}  // namespace runtime_counts

// Defined under a sanitizer, which reserves more address space than a child
// process's limit on it leaves: the cases that set such a limit skip there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RUVOVERA3_TESTS_NO_ADDRESS_LIMIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define RUVOVERA3_TESTS_NO_ADDRESS_LIMIT 1
#endif
#endif

// Defined when the program is built with ThreadSanitizer, by GCC or Clang.
#if defined(__SANITIZE_THREAD__)
#define RUVOVERA3_TESTS_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RUVOVERA3_TESTS_UNDER_TSAN 1
#endif
#endif

// Defined when Clang links a sanitizer's runtime into the program, whose
// thread-locals then hold the runtime's among the kernels' static shared
// memory (which the allocation fill leaves alone there).
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define RUVOVERA3_TESTS_SANITIZER_LINKED_IN 1
#endif
#endif

// Every test starts with a clean runtime: no armed fault, no pending error,
// one device; and must end with no device allocation of its own left alive.
// Under the cuda backend the test needs a device (skipped without one) and
// only the pending error is cleared: the leak accounting and the faults are
// the host layer's.
class runtime_test : public testing::Test {
protected:
    void SetUp() override {
#if RUVOVERA3_BACKEND_CUDA
        RUVOVERA3_REQUIRE_DEVICE();
        (void)cudaGetLastError();
#else
        vedariv::host_runtime::reset();
        live_at_start_ = vedariv::host_runtime::live_allocations();
#endif
    }
    void TearDown() override {
#if RUVOVERA3_BACKEND_CUDA
        (void)cudaGetLastError();
#else
        EXPECT_EQ(vedariv::host_runtime::live_allocations(), live_at_start_) << "device allocations leaked";
        vedariv::host_runtime::reset();
#endif
    }
    // The case holds n device blocks alive beyond those alive at its start
    // (not counted under the cuda backend).
    testing::AssertionResult holds_live_blocks(long long n) const {
        return runtime_counts::change_is("device blocks alive", runtime_counts::live_now(), live_at_start_, n);
    }
    long long live_at_start_ = 0;
};

#if !RUVOVERA3_BACKEND_CUDA
// Sets a schedule for the scope, then puts back the one that was set (the
// test environment may have set one for every case).
class scoped_schedule {
public:
    explicit scoped_schedule(vedariv::host_runtime::schedule s) : saved_(vedariv::host_runtime::current_schedule()) {
        vedariv::host_runtime::set_schedule(s);
    }
    ~scoped_schedule() { vedariv::host_runtime::set_schedule(saved_); }
    scoped_schedule(const scoped_schedule&) = delete;
    scoped_schedule& operator=(const scoped_schedule&) = delete;

private:
    vedariv::host_runtime::schedule saved_;
};
#endif

// Distance in units in the last place between two values of one type, on the
// ordered integer line of the type's bit patterns (so -0 and +0 are 0 apart).
// Both NaN: 0; one NaN: the largest distance.
template <typename T>
unsigned long long ulp_distance(T a, T b) {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>, "float or double");
    using bits_t = std::conditional_t<std::is_same_v<T, float>, std::int32_t, std::int64_t>;
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : ~0ULL;
    bits_t ia, ib;
    std::memcpy(&ia, &a, sizeof a);
    std::memcpy(&ib, &b, sizeof b);
    // Sign-magnitude to two's complement order.
    if (ia < 0) ia = std::numeric_limits<bits_t>::min() - ia;
    if (ib < 0) ib = std::numeric_limits<bits_t>::min() - ib;
    const long double d = static_cast<long double>(ia) - static_cast<long double>(ib);
    return static_cast<unsigned long long>(d < 0 ? -d : d);
}

// The largest magnitude among count floats: the scale of a sum of their
// products, for within_ulps_of.
inline float max_abs(const float* p, int count) {
    float m = 0.0f;
    for (int k = 0; k < count; ++k) m = std::fmax(m, std::fabs(p[k]));
    return m;
}

// got within max_ulps of want (NaN matches NaN); use where the device may fuse
// multiply-adds or use its own math library.
template <typename T>
testing::AssertionResult within_ulps(T got, T want, unsigned long long max_ulps) {
    const unsigned long long d = ulp_distance(got, want);
    if (d <= max_ulps) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << testing::PrintToString(got) << ", want "
                                       << testing::PrintToString(want) << ": " << d << " ulps apart (at most "
                                       << max_ulps << " allowed)";
}

// got within max_ulps units in the last place of max(|want|, scale) from
// want. For a sum of products on a device that fuses multiply-adds: the
// fused form rounds once where the host rounds every product, so the two
// differ by a few ulps of the largest term (the scale), however small the
// sum itself comes out. Infinities and NaNs must match exactly.
template <typename T>
testing::AssertionResult within_ulps_of(T got, T want, unsigned long long max_ulps, T scale) {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>, "float or double");
    if (!std::isfinite(got) || !std::isfinite(want)) return within_ulps(got, want, 0);
    const T mag = std::fmax(std::fabs(want), std::fabs(scale));
    const T ulp = std::nextafter(mag, std::numeric_limits<T>::infinity()) - mag;
    if (std::fabs(got - want) <= T(max_ulps) * ulp) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << testing::PrintToString(got) << ", want "
                                       << testing::PrintToString(want) << ": more than " << max_ulps
                                       << " ulps of " << mag << " apart";
}

// n floats uniform in [-1, 1), the same for the same seed.
inline std::vector<float> random_floats(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = u(gen);
    return v;
}

// Runs f with standard output captured and returns what it printed.
template <typename F>
std::string captured_stdout(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// n elements of device memory (a vector's copy, or left unset), released at
// scope exit: the library's own owner of a device block, with a refused
// allocation or copy made a test failure. ok() says whether the buffer holds
// what it should, for tests that stop there.
template <typename T>
class device_buffer {
public:
    explicit device_buffer(std::size_t n) : n_(n), block_(std::max<std::size_t>(1, n)) {
        ok_ = bool(block_);
        if (!ok_) ADD_FAILURE() << "device allocation of " << n << " elements failed";
    }
    explicit device_buffer(const std::vector<T>& v) : device_buffer(v.size()) {
        if (ok_) write(v);
    }

    bool ok() const { return ok_; }
    T* get() const { return block_.get(); }
    void write(const std::vector<T>& v) {
        const cudaError_t err = cudaMemcpy(get(), v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice);
        EXPECT_EQ(err, cudaSuccess);
        ok_ = ok_ && err == cudaSuccess;
    }
    std::vector<T> read() const {
        std::vector<T> v(n_);
        EXPECT_EQ(cudaMemcpy(v.data(), get(), n_ * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return v;
    }

private:
    std::size_t n_;
    vedariv::detail::device_buffer<T> block_;
    bool ok_ = false;
};

// A device array's record and its elements as the host reads them with
// plain copies (data is the record's device pointer). readable says that
// every copy arrived: under injected faults a record may be unreadable.
struct device_cuarray {
    bool readable = false;
    int length = 0;
    float* data = nullptr;
    std::vector<float> elements;
};
inline device_cuarray read_device_cuarray(const vedariv::cuarray<float>* d) {
    device_cuarray c;
    if (d == nullptr) return c;
    vedariv::cuarray<float> rec;
    c.readable = cudaMemcpy(&rec, d, sizeof rec, cudaMemcpyDeviceToHost) == cudaSuccess;
    c.length = rec.length;
    c.data = rec.data;
    rec.data = nullptr;  // the device's block: not this record's to free
    if (c.readable && c.length > 0 && c.data != nullptr) {
        c.elements.resize(std::size_t(c.length));
        if (cudaMemcpy(c.elements.data(), c.data, std::size_t(c.length) * sizeof(float), cudaMemcpyDeviceToHost) !=
            cudaSuccess) {
            c.readable = false;
        }
    }
    return c;
}

// Whether m + 0 compiles for a value m of type M: a literal 0 that becomes a
// null pointer and then an M through an implicit constructor.
template <typename M, typename = void>
struct adds_literal_zero : std::false_type {};
template <typename M>
struct adds_literal_zero<M, std::void_t<decltype(std::declval<M&>() + 0)>> : std::true_type {};

// A fresh directory under the system's temporary folder, removed with all it
// holds at scope exit.
class temp_dir {
public:
    temp_dir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ruvovera3_XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~temp_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

#endif  // RUVOVERA3_TEST_SUPPORT_HPP
