// The buffer operations' cases that need the host runtime's hooks: the
// launch shapes it records, the faults it injects, the address-space limits
// and worker counts it runs under, and the kernels' host lane forms.
#include "ruvovera3.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/dops_reference.hpp"
#include "support/faults.hpp"
#include "test_support.hpp"

namespace {

namespace hr = vedariv::host_runtime;
using namespace dops_reference;

bool operator==(const shape& a, const hr::launch_shape& b) { return a.blocks == b.blocks && a.threads == b.threads; }

// ---- Reductions and fill ---------------------------------------------------

using dops = runtime_test;

// The shapes are seen through the host layer's record of the last launch.
TEST_F(dops, reductions_choose_the_documented_launch_shapes) {
    struct row {
        int n;
        shape sum, minmax;
    };
    const row rows[] = {
        {1, {1, 1}, {1, 1}},         {25, {1, 1}, {1, 1}},       {26, {1, 1}, {25, 1}},
        {99, {1, 1}, {25, 1}},       {100, {1, 1}, {25, 2}},     {101, {10, 3}, {25, 2}},
        {1000, {10, 10}, {25, 6}},   {2621439, {10, 511}, {25, 323}},
        {2621440, {10, 512}, {25, 323}},  {6553599, {10, 512}, {25, 511}},
        {6553600, {10, 512}, {25, 512}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "n=" << r.n);
        device_buffer<float> buf(std::vector<float>(std::size_t(r.n), 1.0f));
        vedariv::dbuff_sum(buf.get(), r.n);
        EXPECT_TRUE(r.sum == hr::last_launch()) << "sum ran " << hr::last_launch().blocks << "x"
                                                 << hr::last_launch().threads << ", expected " << r.sum;
        float lo, hi;
        vedariv::dbuff_minmax(buf.get(), r.n, &lo, &hi);
        EXPECT_TRUE(r.minmax == hr::last_launch()) << "minmax ran " << hr::last_launch().blocks << "x"
                                                    << hr::last_launch().threads << ", expected " << r.minmax;
    }
}

// Failures injected through the host layer.
TEST_F(dops, runtime_failures_are_reported_and_leave_zero_results) {
    // 5000 elements of 5: every correct result is non-zero.
    const std::vector<float> v(5000, 5.0f);
    struct fault {
        const char* what;
        void (*arm)();
        const char* text;
        bool launches;
        bool sum_too;  // the sum allocates one device array, min/max two
    };
    const fault faults[] = {
        {"first allocation", [] { hr::fail_malloc(1); }, "out of memory", false, true},
        {"second allocation", [] { hr::fail_malloc(2); }, "out of memory", false, false},
        {"kernel launch", [] { hr::fail_launch(1); }, "unspecified launch failure", true, true},
    };
    device_buffer<float> buf(v);
    for (const fault& f : faults) {
        SCOPED_TRACE(f.what);
        if (f.sum_too) {
            const long long launches = hr::launch_count();
            f.arm();
            float sum = 1.0f;
            const std::string out = captured_stdout([&] { sum = vedariv::dbuff_sum(buf.get(), 5000); });
            EXPECT_EQ(out, std::string("korcu::dbuff_sum error: ") + f.text + "\n");
            EXPECT_EQ(bits(sum), bits(0.0f));
            EXPECT_EQ(hr::launch_count(), launches + (f.launches ? 1 : 0));
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            hr::reset();  // disarms a fault the row did not reach, for the next row
        }
        const long long launches = hr::launch_count();
        f.arm();
        float lo = 1.0f, hi = 1.0f;
        const std::string out = captured_stdout([&] { vedariv::dbuff_minmax(buf.get(), 5000, &lo, &hi); });
        EXPECT_EQ(out, std::string("korcu::dbuff_minmax error: ") + f.text + "\n");
        EXPECT_EQ(bits(lo), bits(0.0f));
        EXPECT_EQ(bits(hi), bits(0.0f));
        EXPECT_EQ(hr::launch_count(), launches + (f.launches ? 1 : 0));
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        hr::reset();  // as above
    }
    // The fill's kernel failure is reported the same way and writes nothing.
    hr::fail_launch(1);
    const std::string out = captured_stdout([&] { vedariv::dbuff_setall(buf.get(), 5000, 1.0f, 4, 4); });
    EXPECT_EQ(out, "korcu::dbuff_setall error: unspecified launch failure\n");
    EXPECT_EQ(buf.read(), v);
}

// A copy of the partial results that fails is a failed launch to the caller:
// the same line, the same zero results, nothing left pending.
TEST_F(dops, a_failed_copy_back_is_reported_as_a_failed_launch) {
    device_buffer<float> buf(std::vector<float>(5000, 5.0f));
    for (int n : {60, 5000}) {
        SCOPED_TRACE(n);
        hr::fail_memcpy(1);
        float sum = 1.0f;
        std::string out = captured_stdout([&] { sum = vedariv::dbuff_sum(buf.get(), n); });
        EXPECT_EQ(out, "korcu::dbuff_sum error: invalid argument\n");
        EXPECT_EQ(bits(sum), bits(0.0f));
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);

        for (int k : {1, 2}) {  // the maxima's copy, then the minima's
            SCOPED_TRACE(k);
            hr::fail_memcpy(k);
            float lo = 1.0f, hi = 1.0f;
            out = captured_stdout([&] { vedariv::dbuff_minmax(buf.get(), n, &lo, &hi); });
            EXPECT_EQ(out, "korcu::dbuff_minmax error: invalid argument\n");
            EXPECT_EQ(bits(lo), bits(0.0f));
            EXPECT_EQ(bits(hi), bits(0.0f));
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        }
    }
}

// With an error pending and the driver's own launch failing too, the launch's
// error is the one reported, and the unwritten slots are not read.
TEST_F(dops, an_own_launch_failure_after_a_pending_error_gives_zero) {
    device_buffer<float> buf(std::vector<float>(5000, 5.0f));
    const float x = 0.0f;
    for (int n : {60, 5000}) {
        SCOPED_TRACE(n);
        ASSERT_NE(cudaMemcpy(nullptr, &x, sizeof x, cudaMemcpyHostToDevice), cudaSuccess);
        hr::fail_launch(1);
        float sum = 1.0f;
        std::string out = captured_stdout([&] { sum = vedariv::dbuff_sum(buf.get(), n); });
        EXPECT_EQ(out, "korcu::dbuff_sum error: unspecified launch failure\n");
        EXPECT_EQ(bits(sum), bits(0.0f));

        ASSERT_NE(cudaMemcpy(nullptr, &x, sizeof x, cudaMemcpyHostToDevice), cudaSuccess);
        hr::fail_launch(1);
        float lo = 1.0f, hi = 1.0f;
        out = captured_stdout([&] { vedariv::dbuff_minmax(buf.get(), n, &lo, &hi); });
        EXPECT_EQ(out, "korcu::dbuff_minmax error: unspecified launch failure\n");
        EXPECT_EQ(bits(lo), bits(0.0f));
        EXPECT_EQ(bits(hi), bits(0.0f));
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
}


// ---- The array file --------------------------------------------------------

using fwrite_ndarray_device = runtime_test;

// The staging copy's host memory missing: -5, nothing written, no copy made.
TEST_F(fwrite_ndarray_device, no_host_memory_for_the_copy_writes_nothing) {
    if (!fault_support::nothrow_new_replaceable) GTEST_SKIP() << "the sanitizer's runtime holds the non-throwing new";
    const vedariv::cuarray<int> s = make_shape({2, 3});
    device_buffer<float> d(std::vector<float>(6, 2.0f));
    std::FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    int result = 0;
    const std::string out = captured_stdout([&] {
        fault_support::nothrow_fail_nth = 1;
        result = vedariv::fwrite_ndarray_device(fp, &s, d.get(), 6);
        fault_support::nothrow_fail_nth = 0;
    });
    EXPECT_EQ(result, -5);
    EXPECT_EQ(out, "fwrite_ndarray_device: no host memory for 6 elements\n");
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(file_size(fp), 0);
    std::fclose(fp);
}

// ---- Random fills ----------------------------------------------------------

// Failures injected through the host layer, and address-space limits the
// CUDA runtime's own reservations would not leave room for.
TEST_F(dops, random_fill_failures_are_reported) {
    device_buffer<float> buf(std::vector<float>(64, -1.0f));
    struct fault {
        const char* what;
        void (*arm)();
        int blocks, threads;
        const char* text;
        bool seed_advances;
    };
    const fault faults[] = {
        {"device seed allocation", [] { hr::fail_malloc(1); }, 2, 8, "out of memory", false},
        {"kernel launch", [] { hr::fail_launch(1); }, 2, 8, "unspecified launch failure", true},
        {"more threads per block than the device has", [] {}, 1, 2048, "invalid configuration argument", true},
    };
    for (fill f : all_fills) {
        for (const fault& x : faults) {
            SCOPED_TRACE(testing::Message() << name(f) << ": " << x.what);
            hr::reset();  // each row from a clean runtime, as the fixture starts the first
            x.arm();
            long seed = 15;
            const std::string out = captured_stdout([&] { run_fill(f, buf.get(), 64, &seed, x.blocks, x.threads); });
            EXPECT_EQ(out, message_of(f, x.text));
            const int threads = x.blocks * x.threads;
            const long advanced = f == fill::uniform64 ? ref_seeds64(15, threads).back() : ref_seeds32(15, threads).back();
            EXPECT_EQ(seed, x.seed_advances ? advanced : 15);
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            EXPECT_EQ(buf.read(), std::vector<float>(64, -1.0f));
        }
    }
}

// The host seed array is allocated without throwing; its failure is met in a
// child process whose address space is too small for it.
[[noreturn]] void fill_with_too_little_address_space() {
    hr::reset();  // a child process: the fixture's state is the parent's
    device_buffer<float> buf(std::vector<float>(8, -1.0f));
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = rlim_t(pages) * 4096u + (rlim_t(512) << 20);  // half a GiB more than now
    const rlimit lim{limit, limit};
    bool ok = setrlimit(RLIMIT_AS, &lim) == 0;
    std::string report;
    for (fill f : all_fills) {
        const long long mallocs = hr::malloc_count();
        long seed = 15;
        testing::internal::CaptureStdout();
        run_fill(f, buf.get(), 8, &seed, 1 << 20, 1024);  // 2^30 seeds: 4 or 8 GiB
        const std::string out = testing::internal::GetCapturedStdout();
        report += out;
        ok = ok && out == message_of(f, "out of memory") && seed == 15 && hr::malloc_count() == mallocs;
    }
    ok = ok && buf.read() == std::vector<float>(8, -1.0f);
    std::fprintf(stderr, "%s%s\n", report.c_str(), ok ? "all as expected" : "NOT as expected");
    std::_Exit(ok ? 0 : 1);
}

// ---- The host backend's lane forms -----------------------------------------
//
// The drivers launch the kernels through their host forms, which run a
// block's threads together. Launched through a plain function pointer the
// same kernels run thread after thread: both must leave every byte the same,
// whatever the shape, the way a launch is cut into segments (which depends on
// the worker count) and the elements (NaNs, signed zeros) are.

template <typename T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Wide-ranging values, except that the threads of odd blocks own only zeros
// whose sign changes along each thread's run (which extreme of equal zeros
// stays shows the comparisons), and NaNs at threads' first elements in the
// first and a later block and inside threads' runs.
std::vector<float> lane_data(int n, int blocks, int threads, unsigned seed) {
    std::vector<float> v = wide_random(n, seed);
    const long total = long(blocks) * threads;
    for (long i = 0; i < n; ++i) {
        if (((i % total) / threads) % 2 == 1) v[std::size_t(i)] = (i / total) % 3 == 1 ? -0.0f : 0.0f;
    }
    const float qnan = std::numeric_limits<float>::quiet_NaN();
    for (long i : {3L, total / 2 + 1, total + 7, 3 * total + 2, long(n) - 1}) {
        if (i >= 0 && i < n) v[std::size_t(i)] = qnan;
    }
    return v;
}

// Kernel(buffer, n, rest...) through its host form on `lanes`, and thread by
// thread on `plain`.
template <auto Kernel, typename T, typename... Rest>
void launch_both(int blocks, int threads, T* lanes, T* plain, int n, Rest... rest) {
    vedariv::launch_kernel<Kernel>(blocks, threads, lanes, n, rest...);
    vedariv::launch_kernel(Kernel, blocks, threads, plain, n, rest...);
}

// The reductions' and the fill's host forms against their kernels run thread
// by thread, on `data` as the buffer.
template <typename T>
void expect_buffer_lanes_match(int blocks, int threads, int n, const std::vector<T>& data) {
    const T sentinel = T(-1234.5);
    const std::vector<T> slots(std::size_t(blocks) * std::size_t(threads), sentinel);
    {  // sum
        device_buffer<T> in(data);
        device_buffer<T> lanes(slots), plain(slots);
        vedariv::launch_kernel<vedariv::dbuff_sum_kf<T>>(blocks, threads, in.get(), n, lanes.get());
        vedariv::launch_kernel(vedariv::dbuff_sum_kf<T>, blocks, threads, in.get(), n, plain.get());
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_TRUE(same_bytes(lanes.read(), plain.read())) << "sum partials";
        EXPECT_TRUE(same_bytes(in.read(), data)) << "sum input";
    }
    {  // min/max; threads without elements leave their slots alone
        device_buffer<T> in(data);
        device_buffer<T> lmax(slots), lmin(slots), pmax(slots), pmin(slots);
        vedariv::launch_kernel<vedariv::dbuff_minmax_kf<T>>(blocks, threads, in.get(), n, lmax.get(), lmin.get());
        vedariv::launch_kernel(vedariv::dbuff_minmax_kf<T>, blocks, threads, in.get(), n, pmax.get(), pmin.get());
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_TRUE(same_bytes(lmax.read(), pmax.read())) << "maxima";
        EXPECT_TRUE(same_bytes(lmin.read(), pmin.read())) << "minima";
    }
    // fill, with plain and with streaming stores, from an offset that is no
    // line's start; elements past n stay
    for (long long streaming : {-1LL, 0LL}) {
        hr::set_streaming_store_bytes(streaming);
        std::vector<T> guarded(3, sentinel);
        guarded.insert(guarded.end(), data.begin(), data.end());
        guarded.insert(guarded.end(), 5, sentinel);
        device_buffer<T> lanes(guarded), plain(guarded);
        launch_both<vedariv::dbuff_setall_kf<T>>(blocks, threads, lanes.get() + 3, plain.get() + 3, n, T(-0.0));
        hr::set_streaming_store_bytes(-1);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_TRUE(same_bytes(lanes.read(), plain.read())) << "setall, streaming from " << streaming;
    }
}

TEST_F(dops, lane_forms_leave_memory_as_the_per_thread_kernels_do) {
    struct row {
        int blocks, threads, n;
    };
    const row rows[] = {
        {1, 1, 7},          {7, 33, 150},        {3, 100, 1000},        {2, 1024, 5000},  {10, 512, 5119},
        {10, 512, 5120},    {10, 512, 5121},     {25, 323, 100000},     {5, 700, 10517},  {256, 512, 300007},
        {4, 64, 0},
    };
    const float sentinel = -1234.5f;
    for (int workers : {1, 2, 3, 8}) {
        hr::set_worker_count(workers);
        for (const row& r : rows) {
            const int total = r.blocks * r.threads;
            SCOPED_TRACE(testing::Message() << "workers=" << hr::worker_count() << " shape " << r.blocks << "x"
                                            << r.threads << " n=" << r.n);
            const std::vector<float> data = lane_data(r.n, r.blocks, r.threads, 31u * unsigned(r.n) + unsigned(total));
            {
                SCOPED_TRACE("float");
                expect_buffer_lanes_match(r.blocks, r.threads, r.n, data);
            }
            {  // the same values in double: NaNs and signed zeros convert exactly
                SCOPED_TRACE("double");
                expect_buffer_lanes_match(r.blocks, r.threads, r.n, std::vector<double>(data.begin(), data.end()));
            }
            {  // random fills, with seeds of every sign and size
                std::vector<int> seeds32(static_cast<std::size_t>(total));
                std::vector<long> seeds64(static_cast<std::size_t>(total));
                std::mt19937_64 gen(unsigned(total) * 17u + unsigned(r.n));
                for (int g = 0; g < total; ++g) {
                    seeds64[std::size_t(g)] = long(gen());
                    seeds32[std::size_t(g)] = int(std::uint32_t(gen()));
                }
                seeds32[0] = 156125487;  // steps to 0: a normal deviate of +inf at element 0
                std::vector<float> guarded(std::size_t(r.n) + 5, sentinel);
                device_buffer<int> s32(seeds32);
                device_buffer<long> s64(seeds64);
                for (fill f : all_fills) {
                    SCOPED_TRACE(name(f));
                    device_buffer<float> lanes(guarded), plain(guarded);
                    if (f == fill::uniform32) {
                        launch_both<vedariv::dbuff_rand_dpr32_kf>(r.blocks, r.threads, lanes.get(), plain.get(), r.n,
                                                                  s32.get());
                    } else if (f == fill::normal32) {
                        launch_both<vedariv::dbuff_rand_dpr32n_kf>(r.blocks, r.threads, lanes.get(), plain.get(), r.n,
                                                                   s32.get());
                    } else {
                        launch_both<vedariv::dbuff_rand_dpr64_kf>(r.blocks, r.threads, lanes.get(), plain.get(), r.n,
                                                                  s64.get());
                    }
                    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
                    EXPECT_TRUE(same_bytes(lanes.read(), plain.read()));
                }
                EXPECT_TRUE(same_bytes(s32.read(), seeds32)) << "seeds are only read";
                EXPECT_TRUE(same_bytes(s64.read(), seeds64)) << "seeds are only read";
            }
        }
    }
    hr::set_worker_count(0);
}

// A long sum runs in bands of rows, and a worker that is done takes over the
// upper half of another's lanes, with their running sums, between two bands:
// the partial sums stay those of the kernel run thread by thread, however
// often lanes moved. Bands of eight rows here, so that test-sized sums have
// many; repeated until a handover has been seen, so the case cannot pass
// without one.
TEST_F(dops, a_long_sum_handed_between_workers_keeps_each_lanes_order) {
    scoped_schedule in_order({hr::schedule::in_order, 0});  // the others bypass host forms
    struct row {
        int blocks, threads, n;
    };
    // The reduction's own shape, with a last partial row; lanes in blocks of
    // 1,000, so that halves fall inside blocks.
    const row rows[] = {{10, 512, 5120 * 400 + 77}, {4, 1000, 4000 * 300 + 3999}};
    vedariv::detail::set_sum_band_rows(8);
    hr::set_worker_count(8);
    const bool shared = hr::worker_count() > 1;  // a single CPU has nobody to help
    const unsigned long long before = vedariv::detail::sum_handovers();
    for (int round = 0; round < 40 && (round < 2 || (shared && vedariv::detail::sum_handovers() == before)); ++round) {
        for (int workers : {2, 3, 8}) {
            hr::set_worker_count(workers);
            for (const row& r : rows) {
                SCOPED_TRACE(testing::Message() << "round " << round << " workers=" << hr::worker_count() << " shape "
                                                << r.blocks << "x" << r.threads << " n=" << r.n);
                const std::vector<float> data = lane_data(r.n, r.blocks, r.threads, unsigned(r.n) + unsigned(round));
                const std::vector<float> slots(std::size_t(r.blocks) * std::size_t(r.threads), -1234.5f);
                {
                    device_buffer<float> in(data), lanes(slots), plain(slots);
                    vedariv::launch_kernel<vedariv::dbuff_sum_kf<float>>(r.blocks, r.threads, in.get(), r.n, lanes.get());
                    vedariv::launch_kernel(vedariv::dbuff_sum_kf<float>, r.blocks, r.threads, in.get(), r.n, plain.get());
                    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
                    ASSERT_TRUE(same_bytes(lanes.read(), plain.read())) << "float partials";
                }
                {
                    const std::vector<double> wide(data.begin(), data.end());
                    device_buffer<double> in(wide), lanes(std::vector<double>(slots.begin(), slots.end())),
                        plain(std::vector<double>(slots.begin(), slots.end()));
                    vedariv::launch_kernel<vedariv::dbuff_sum_kf<double>>(r.blocks, r.threads, in.get(), r.n, lanes.get());
                    vedariv::launch_kernel(vedariv::dbuff_sum_kf<double>, r.blocks, r.threads, in.get(), r.n, plain.get());
                    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
                    ASSERT_TRUE(same_bytes(lanes.read(), plain.read())) << "double partials";
                }
            }
        }
    }
    vedariv::detail::set_sum_band_rows(0);
    hr::set_worker_count(0);
    if (shared) EXPECT_GT(vedariv::detail::sum_handovers(), before) << "no lanes ever changed hands";
}

TEST(dops_death, a_host_seed_array_that_cannot_be_allocated_changes_nothing) {
#ifdef RUVOVERA3_TESTS_NO_ADDRESS_LIMIT
    GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fill_with_too_little_address_space(), testing::ExitedWithCode(0), "all as expected");
#endif
}

}  // namespace
