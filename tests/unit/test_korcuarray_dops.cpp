/*
 * Checks the sums, extremes, constant fills and random fills that run on device buffers, and the
 * writers that put an array and its shape into a file. Device results are mostly compared with
 * host reference functions that repeat the per-thread order, so the thread count of a launch is
 * part of what must agree. A random fill also hands a new seed back through the caller's variable,
 * and the next fill goes on from it. File tests read the records back with a separate reader, and
 * the last tests run the self-test executable in a temporary folder.
 */
#include "ruvovera3.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ndarray_reader.hpp"
#include "support/dops_reference.hpp"
#include "test_support.hpp"

namespace {

using namespace dops_reference;

// ---- Reductions and fill ---------------------------------------------------

using dops = runtime_test;

// A null buffer or a count of 0 or less counts as empty: the sum is 0, both extremes are set to 0,
// and the fill does nothing.
TEST_F(dops, trivial_inputs_return_at_once_without_a_runtime_call) {
    device_buffer<float> buf(std::vector<float>(8, 3.0f));
    struct input {
        float* ptr;
        int n;
    };
    for (const input in : {input{nullptr, 8}, input{buf.get(), 0}, input{buf.get(), -5}, input{nullptr, -1}}) {
        SCOPED_TRACE(testing::Message() << "ptr=" << in.ptr << " n=" << in.n);
        const runtime_counts::since before;
        // Starting from 7 shows that the outputs are really set to 0 and not just left alone.
        float lo = 7.0f, hi = 7.0f, only = 7.0f;
        const std::string out = captured_stdout([&] {
            EXPECT_EQ(bits(vedariv::dbuff_sum(in.ptr, in.n)), bits(0.0f));
            vedariv::dbuff_minmax(in.ptr, in.n, &lo, &hi);
            vedariv::dbuff_minmax(in.ptr, in.n, &only, static_cast<float*>(nullptr));
            vedariv::dbuff_minmax(in.ptr, in.n, static_cast<float*>(nullptr), static_cast<float*>(nullptr));
            vedariv::dbuff_setall(in.ptr, in.n, 9.0f, 4, 4);
        });
        EXPECT_EQ(out, "");
        EXPECT_EQ(bits(lo), bits(0.0f));
        EXPECT_EQ(bits(hi), bits(0.0f));
        EXPECT_EQ(bits(only), bits(0.0f));
        EXPECT_TRUE(before.allocations_made(0));
        EXPECT_TRUE(before.launches_made(0));
        EXPECT_EQ(buf.read(), std::vector<float>(8, 3.0f));
    }
}

// Float additions in the order the shape gives: bit for bit on any device.
TEST_F(dops, reductions_match_the_per_thread_order_over_a_size_sweep) {
#if RUVOVERA3_TESTS_SIMULATED
    // In a simulator each element costs microseconds: the first sizes at the
    // largest shapes (10 x 512 for the sum from 2621440, 25 x 512 for the
    // extremes from 6553600, here with a remainder) stand for the sizes
    // around them, and the random sizes are smaller. The same kernels, the
    // same shapes and per-thread orders.
    std::vector<int> sizes = {1, 2, 3, 25, 26, 27, 99, 100, 101, 102, 999, 1000, 1001, 262143, 2621440, 6553601};
    const int largest_random = 300000;
#else
    // The last two clusters surround the sizes where the largest launch shapes begin: 2621440 is
    // 10 x 512 x 512 and 6553600 is 25 x 512 x 512.
    std::vector<int> sizes = {1,       2,       3,       25,      26,      27,      99,
                              100,     101,     102,     999,     1000,    1001,    262143,
                              2621439, 2621440, 2621441, 6553599, 6553600, 6553601};
    const int largest_random = 3000000;
#endif
    // The seed is fixed and is printed with any failure, so the same random sizes come up again.
    const unsigned size_seed = 20240517u;
    std::mt19937 pick(size_seed);
    std::uniform_int_distribution<int> any_size(2, largest_random);
    for (int k = 0; k < 4; ++k) sizes.push_back(any_size(pick));

    for (int n : sizes) {
        // Unsigned arithmetic may wrap for the larger sizes without harm. The multiplier is odd,
        // so different sizes still get different seeds.
        const unsigned seed = 7919u * unsigned(n) + 1u;
        SCOPED_TRACE(testing::Message() << "n=" << n << " data seed=" << seed << " size seed=" << size_seed);
        const std::vector<float> v = wide_random(n, seed);
        device_buffer<float> buf(v);

        // The rounding of a float sum depends on how many threads share the additions. The
        // launched shape is therefore asserted before the sum is compared, since the reference
        // takes its number of partial sums from it.
        const shape s = sum_shape(n);
        const float sum = vedariv::dbuff_sum(buf.get(), n);
        ASSERT_TRUE(runtime_counts::last_launch_was(s.blocks, s.threads));
        EXPECT_EQ(bits(sum), bits(ref_sum(v, s.slots()))) << sum << " vs " << ref_sum(v, s.slots());

        const shape m = minmax_shape(n);
        float lo = 0.0f, hi = 0.0f, want_lo = 0.0f, want_hi = 0.0f;
        vedariv::dbuff_minmax(buf.get(), n, &lo, &hi);
        ASSERT_TRUE(runtime_counts::last_launch_was(m.blocks, m.threads));
        ref_minmax(v, m.slots(), want_lo, want_hi);
        EXPECT_EQ(bits(lo), bits(want_lo));
        EXPECT_EQ(bits(hi), bits(want_hi));
        // The extremes of data without NaN do not depend on the order, so the standard algorithms
        // give a second answer that does not rely on the reference.
        EXPECT_EQ(bits(hi), bits(*std::max_element(v.begin(), v.end())));
        EXPECT_EQ(bits(lo), bits(*std::min_element(v.begin(), v.end())));
    }
}

TEST_F(dops, known_sums_and_extremes) {
    // 0 to 99 add up to 4950. All partial sums are small integers, so any order gives the exact
    // value.
    std::vector<float> ramp(100);
    for (int i = 0; i < 100; ++i) ramp[std::size_t(i)] = float(i);
    device_buffer<float> r(ramp);
    EXPECT_EQ(vedariv::dbuff_sum(r.get(), 100), 4950.0f);
    float lo, hi;
    vedariv::dbuff_minmax(r.get(), 100, &lo, &hi);
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 99.0f);

    // A single negative element: a maximum that started from 0 would come out as 0 here.
    device_buffer<float> one(std::vector<float>{-2.5f});
    EXPECT_EQ(vedariv::dbuff_sum(one.get(), 1), -2.5f);
    vedariv::dbuff_minmax(one.get(), 1, &lo, &hi);
    EXPECT_EQ(lo, -2.5f);
    EXPECT_EQ(hi, -2.5f);
}

TEST_F(dops, sum_is_formed_in_float_in_the_per_thread_order) {
    // 2^24 followed by ones: a single float accumulator loses every one,
    // while the 30 partial sums of a 101-element launch keep most of them.
    std::vector<float> v(101, 1.0f);
    // Above 2^24 floats are 2 apart, so adding 1 is a tie that rounds back to the even 16777216,
    // and the sequential loop below never moves. Ones collected in other partial sums arrive as
    // larger amounts and do count.
    v[0] = 16777216.0f;
    device_buffer<float> buf(v);
    const float sum = vedariv::dbuff_sum(buf.get(), 101);
    float sequential = 0.0f;
    for (float x : v) sequential += x;
    ASSERT_EQ(sequential, 16777216.0f);
    EXPECT_EQ(bits(sum), bits(ref_sum(v, 30)));
    EXPECT_NE(sum, sequential);
    // Not a wider accumulator either: the exact total is not a float.
    EXPECT_NE(double(sum), 16777216.0 + 100.0);
}

// The reductions and the fill for double: the same shapes and orders, in
// double throughout.
TEST_F(dops, double_reductions_and_fill_follow_the_per_thread_order) {
    for (int n : {1, 100, 101, 5000, 70001}) {
        SCOPED_TRACE(n);
        // Each element below takes two numbers from gen: 53 bits scaled to [-0.5, 0.5), and an
        // exponent from -30 to 29. The two calls may be evaluated in either order, so compilers
        // may build different data, but kernel and reference read the same v.
        std::mt19937_64 gen(977u + unsigned(n));
        std::vector<double> v{};
        v.resize(std::size_t(n));
        // Magnitudes over many binades, so the sum depends on the order.
        for (double& e : v) e = std::ldexp(double(gen() >> 11) / 9007199254740992.0 - 0.5, int(gen() % 60) - 30);
        device_buffer<double> buf(v);
        ASSERT_TRUE(buf.ok());
        double* d = buf.get();

        const double sum = vedariv::dbuff_sum(d, n);
        const double want = ref_sum(v, sum_shape(n).slots());
        EXPECT_EQ(std::memcmp(&sum, &want, sizeof sum), 0) << sum << " vs " << want;
        double lo = 0, hi = 0, want_lo = 0, want_hi = 0;
        vedariv::dbuff_minmax(d, n, &lo, &hi);
        ref_minmax(v, minmax_shape(n).slots(), want_lo, want_hi);
        EXPECT_EQ(lo, want_lo);
        EXPECT_EQ(hi, want_hi);
        EXPECT_EQ(hi, *std::max_element(v.begin(), v.end()));

        // 0.1 has no exact binary form, so a trip through float would change the value read back.
        vedariv::dbuff_setall(d, n, 0.1, 3, 7);
        EXPECT_EQ(buf.read(), std::vector<double>(v.size(), 0.1));
    }
}

// An error left pending by an earlier, unchecked call is reported (the
// driver takes it), but the kernel ran: its result stands.
TEST_F(dops, an_earlier_pending_error_is_reported_and_the_result_kept) {
    // Each run of 100 elements adds up to 4950, so 5000 elements give 247500. All partial sums are
    // integers below 2^24 and exact in any order.
    std::vector<float> ramp(5000);
    for (int i = 0; i < 5000; ++i) ramp[std::size_t(i)] = float(i % 100);
    device_buffer<float> buf(ramp);
    for (int n : {100, 5000}) {
        SCOPED_TRACE(n);
        const float x = 0.0f;
        // A copy to a null address fails and leaves its error pending. Nothing collects it here,
        // so the next call that asks for the last error receives it.
        ASSERT_NE(cudaMemcpy(nullptr, &x, sizeof x, cudaMemcpyHostToDevice), cudaSuccess);
        float sum = 0.0f;
        std::string out = captured_stdout([&] { sum = vedariv::dbuff_sum(buf.get(), n); });
        EXPECT_EQ(out, "korcu::dbuff_sum error: invalid argument\n");
        EXPECT_EQ(sum, 4950.0f * float(n / 100));
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);

        // The error is planted again because the sum has taken the first one.
        ASSERT_NE(cudaMemcpy(nullptr, &x, sizeof x, cudaMemcpyHostToDevice), cudaSuccess);
        float lo = -1.0f, hi = -1.0f;
        out = captured_stdout([&] { vedariv::dbuff_minmax(buf.get(), n, &lo, &hi); });
        EXPECT_EQ(out, "korcu::dbuff_minmax error: invalid argument\n");
        EXPECT_EQ(lo, 0.0f);
        EXPECT_EQ(hi, 99.0f);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
}

// The rows fit threads that start from their first element and compare the later ones with it. A
// comparison with NaN is false, so a later NaN is passed over, while a NaN in first place is not
// replaced and hides the rest of its thread. At index 0 it also decides the final result.
TEST_F(dops, minmax_nan_placements) {
    // n = 1000 runs 25 x 6 = 150 threads; n = 10 runs one thread.
    // Planted: 500 at 157 (first element of none: thread 7's second), -500 at
    // 308 (thread 8), 100 at 600 (thread 0), -100 at 451 (thread 1).
    const float qnan = std::numeric_limits<float>::quiet_NaN();
    struct row {
        const char* what;
        int n;
        std::vector<int> nan_at;
        float lo, hi;  // NaN expected where NaN
    };
    // Without thread 7 the maximum falls from 500 to thread 0's 100. Without thread 8 the minimum
    // rises from -500 to thread 1's -100.
    const row rows[] = {
        {"no NaN", 1000, {}, -500.0f, 500.0f},
        {"NaN at the last index", 1000, {999}, -500.0f, 500.0f},
        {"NaN at index P, thread 0's second element", 1000, {150}, -500.0f, 500.0f},
        {"NaN at index 0", 1000, {0}, qnan, qnan},
        {"NaN first of thread 7 drops its 500", 1000, {7}, -500.0f, 100.0f},
        {"NaN first of thread 8 drops its -500", 1000, {8}, -100.0f, 500.0f},
        {"NaN first of threads 7 and 8", 1000, {7, 8}, -100.0f, 100.0f},
        {"one thread, NaN later", 10, {3}, -500.0f, 500.0f},
        {"one thread, NaN first", 10, {0}, qnan, qnan},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<float> v(std::size_t(r.n));
        // The filler lies between -0.5 and 0.5, well inside the planted values, so it does not
        // become an extreme in these rows.
        for (int i = 0; i < r.n; ++i) v[std::size_t(i)] = float((i * 37) % 101) / 101.0f - 0.5f;
        if (r.n == 1000) {
            // With 150 threads an index belongs to thread index % 150: 157 is 150 + 7, 308 is 2 *
            // 150 + 8, 600 is 4 * 150 and 451 is 3 * 150 + 1. None of them is its thread's first
            // element, so a NaN in front can hide each one.
            v[157] = 500.0f;
            v[308] = -500.0f;
            v[600] = 100.0f;
            v[451] = -100.0f;
        } else {
            v[5] = 500.0f;
            v[6] = -500.0f;
        }
        for (int i : r.nan_at) v[std::size_t(i)] = qnan;
        device_buffer<float> buf(v);
        float lo = 0.0f, hi = 0.0f;
        vedariv::dbuff_minmax(buf.get(), r.n, &lo, &hi);
        // NaN is not equal to itself, so these rows need isnan. Both extremes are expected to be
        // NaN together.
        if (std::isnan(r.lo)) {
            EXPECT_TRUE(std::isnan(lo)) << lo;
            EXPECT_TRUE(std::isnan(hi)) << hi;
        } else {
            EXPECT_EQ(lo, r.lo);
            EXPECT_EQ(hi, r.hi);
        }
    }
}

TEST_F(dops, minmax_outputs_may_be_null_or_shared) {
    std::vector<float> v(300);
    for (int i = 0; i < 300; ++i) v[std::size_t(i)] = float(i % 17) - 8.0f;
    device_buffer<float> buf(v);

    const runtime_counts::since before;
    const std::string out = captured_stdout([&] {
        // With nowhere to store a result the kernel is still launched once, unlike for an empty
        // buffer.
        vedariv::dbuff_minmax(buf.get(), 300, static_cast<float*>(nullptr), static_cast<float*>(nullptr));
    });
    EXPECT_EQ(out, "");
    EXPECT_TRUE(before.launches_made(1));

    float only_max = 0.0f;
    vedariv::dbuff_minmax(buf.get(), 300, static_cast<float*>(nullptr), &only_max);
    EXPECT_EQ(only_max, 8.0f);
    float shared = 0.0f;
    // The values run from -8 to 8. The shared variable ends as the minimum, so the minimum is
    // stored last.
    vedariv::dbuff_minmax(buf.get(), 300, &shared, &shared);
    EXPECT_EQ(shared, -8.0f);
}

TEST_F(dops, setall_fills_every_element_with_the_shape_as_passed) {
    struct row {
        int n, blocks, threads;
    };
    // Fewer threads than elements, more, exactly as many, one thread.
    const row rows[] = {{1000, 3, 7}, {10, 256, 512}, {64, 8, 8}, {777, 1, 1}, {100003, 256, 512}};
    // 256 x 512 is 131072 threads, more than even the 100003 elements, so threads past the end
    // must write nothing; the guard elements would show it if they did.
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "n=" << r.n << " shape " << r.blocks << "x" << r.threads);
        std::vector<float> v(std::size_t(r.n) + 3, -1.0f);  // 3 guard elements past n
        device_buffer<float> buf(v);
        const std::string out = captured_stdout([&] { vedariv::dbuff_setall(buf.get(), r.n, 2.5f, r.blocks, r.threads); });
        EXPECT_EQ(out, "");
        EXPECT_TRUE(runtime_counts::last_launch_was(r.blocks, r.threads));
        std::vector<float> want(std::size_t(r.n), 2.5f);
        want.insert(want.end(), 3, -1.0f);
        EXPECT_EQ(buf.read(), want);
    }
}

TEST_F(dops, setall_reports_a_shape_the_device_refuses) {
    device_buffer<float> buf(std::vector<float>(16, 1.0f));
    // Three shapes have a dimension below 1, and the last asks for 2048 threads in a block where
    // CUDA allows at most 1024. In each case the buffer stays as it was and the error is
    // collected, so none is pending afterwards.
    const int shapes[][2] = {{0, 512}, {256, 0}, {-1, 4}, {1, 2048}};
    for (const auto& s : shapes) {
        SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1]);
        const std::string out = captured_stdout([&] { vedariv::dbuff_setall(buf.get(), 16, 2.0f, s[0], s[1]); });
        EXPECT_EQ(out, "korcu::dbuff_setall error: invalid configuration argument\n");
        EXPECT_EQ(buf.read(), std::vector<float>(16, 1.0f));
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
}

// ---- The array file --------------------------------------------------------

vedariv::cuarray<float> make_buffer(int n) {
    vedariv::cuarray<float> b;
    b.resize(n);
    // Steps of 1.5 from -3.25 are exact in float and all different, so an element in the wrong
    // place shows.
    for (int i = 0; i < n; ++i) b.data[i] = 1.5f * float(i) - 3.25f;
    return b;
}

// A shape with its element count and the size of its record: 4 bytes for the number of dimensions,
// 4 for each extent and 4 for each element. For {2, 3} that is 4 + 8 + 24 = 36.
struct layout {
    std::vector<int> shape;
    int elements;
    long bytes;
};
// An extent of 0 or -1 brings the element count to 0, yet the extents are still written as given.
// A shape without dimensions is an empty product, 1, so it has one element.
const layout layouts[] = {
    {{2, 3}, 6, 36},  {{3, 0}, 0, 12},     {{3, -1}, 0, 12}, {{0}, 0, 8},
    {{7}, 7, 36},     {{2, 1, 2}, 4, 32},  {{}, 1, 8},  // 0 dimensions: the integer 0 and the element
};

// Builds the expected elements again from the layout, so a record can be checked long after it was
// written. The size is asserted before the loop indexes the elements; that ASSERT leaves this
// helper only, not the calling test.
void expect_record(const ndarray_file::record<float>& r, const layout& l) {
    EXPECT_EQ(r.ndims, int(l.shape.size()));
    EXPECT_EQ(r.extents, std::vector<std::int32_t>(l.shape.begin(), l.shape.end()));
    const vedariv::cuarray<float> b = make_buffer(l.elements);
    ASSERT_EQ(r.elements.size(), std::size_t(l.elements));
    for (int i = 0; i < l.elements; ++i) EXPECT_EQ(bits(r.elements[std::size_t(i)]), bits(b.data[i])) << "element " << i;
}

TEST(fwrite_ndarray, writes_each_layout_by_the_format_rule) {
    for (const layout& l : layouts) {
        SCOPED_TRACE(testing::Message() << l.shape.size() << " dimensions, " << l.elements << " elements");
        std::FILE* fp = std::tmpfile();
        ASSERT_NE(fp, nullptr);
        const vedariv::cuarray<int> s = make_shape(l.shape);
        const vedariv::cuarray<float> b = make_buffer(l.elements);
        std::string out = captured_stdout([&] { EXPECT_EQ(vedariv::fwrite_ndarray(fp, &s, &b), 1); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(file_size(fp), l.bytes);
        // A stream that was just written must be repositioned before it is read.
        std::rewind(fp);
        ndarray_file::record<float> r;
        ASSERT_TRUE(ndarray_file::read_record(fp, r));
        expect_record(r, l);
        EXPECT_FALSE(ndarray_file::read_record(fp, r)) << "bytes after the record";
        std::fclose(fp);
    }
}

TEST(fwrite_ndarray, zero_dimensional_record_is_the_count_and_the_element) {
    std::FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    // A default array has length 0, which is a shape without dimensions.
    const vedariv::cuarray<int> s;
    vedariv::cuarray<float> b;
    b.resize(1);
    b.data[0] = -0.75f;
    ASSERT_EQ(vedariv::fwrite_ndarray(fp, &s, &b), 1);
    ASSERT_EQ(file_size(fp), 8);
    std::rewind(fp);
    unsigned char raw[8];
    ASSERT_EQ(std::fread(raw, 1, 8, fp), 8u);
    const unsigned char want[8] = {0, 0, 0, 0, 0x00, 0x00, 0x40, 0xBF};  // int 0, then -0.75f little-endian
    EXPECT_EQ(std::memcmp(raw, want, 8), 0);
    std::fclose(fp);
}

TEST(fwrite_ndarray, records_follow_one_another_and_read_back_in_order) {
    std::FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    long total = 0;
    for (const layout& l : layouts) {
        const vedariv::cuarray<int> s = make_shape(l.shape);
        const vedariv::cuarray<float> b = make_buffer(l.elements);
        ASSERT_EQ(vedariv::fwrite_ndarray(fp, &s, &b), 1);
        // The seven records take 36 + 12 + 12 + 8 + 36 + 32 + 8 = 144 bytes with nothing between
        // them, so a reader finds the next record only by the counts in the one before.
        total += l.bytes;
    }
    EXPECT_EQ(file_size(fp), total);
    std::rewind(fp);
    for (const layout& l : layouts) {
        SCOPED_TRACE(testing::Message() << l.shape.size() << " dimensions, " << l.elements << " elements");
        ndarray_file::record<float> r;
        ASSERT_TRUE(ndarray_file::read_record(fp, r));
        expect_record(r, l);
    }
    ndarray_file::record<float> r;
    EXPECT_FALSE(ndarray_file::read_record(fp, r));
    std::fclose(fp);
}

// The output is exactly `want` when it ends in a newline, else one line that
// begins with it.
void expect_one_line(const std::string& out, const std::string& want) {
    // back() needs at least one character, so want must not be empty.
    if (want.back() == '\n') {
        EXPECT_EQ(out, want);
    } else {
        // A backward search limited to position 0 can match only at the start, which makes this a
        // test for a prefix.
        EXPECT_EQ(out.rfind(want, 0), 0u) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
}

TEST(fwrite_ndarray, refusals_print_a_message_and_write_nothing) {
    const vedariv::cuarray<int> s30 = make_shape({3, 0});
    const vedariv::cuarray<int> s23 = make_shape({2, 3});
    const vedariv::cuarray<int> empty_shape;
    const vedariv::cuarray<float> five = make_buffer(5);
    const vedariv::cuarray<float> six = make_buffer(6);
    const vedariv::cuarray<float> none;
    vedariv::cuarray<int> negative;  // a record that claims -1 dimensions
    negative.length = -1;
    vedariv::cuarray<int> no_extents;  // claims 2 dimensions, holds none
    no_extents.length = 2;
    vedariv::cuarray<float> no_elements;  // claims 6 elements, holds none
    no_elements.length = 6;

    struct row {
        const char* what;
        bool null_fp;
        const vedariv::cuarray<int>* shape;
        const vedariv::cuarray<float>* buffer;
        const char* message;  // exact when it ends in a newline, else a prefix
        int result;
    };
    // The results fall into three groups: -1 for a null argument or missing data, -2 for a
    // negative number of dimensions, -3 for a buffer whose size does not fit the shape. The shape
    // {3, 0} is valid in itself and is refused only because the buffer holds 5 elements.
    const row rows[] = {
        {"extents imply 0 elements, buffer has 5", false, &s30, &five,
         "fwrite_ndarray: buffer is size 5, while shape is size 0\n", -3},
        {"no dimensions imply 1 element, buffer has 0", false, &empty_shape, &none,
         "fwrite_ndarray: buffer is size 0, while shape is size 1\n", -3},
        {"buffer of 5 for 6", false, &s23, &five, "fwrite_ndarray: buffer is size 5, while shape is size 6\n", -3},
        {"null file", true, &s23, &six, "fwrite_ndarray: fp=NULL\n", -1},
        {"null shape", false, nullptr, &six, "fwrite_ndarray:", -1},
        {"null buffer", false, &s23, nullptr, "fwrite_ndarray:", -1},
        {"negative number of dimensions", false, &negative, &five, "fwrite_ndarray:", -2},
        {"shape without extents", false, &no_extents, &six, "fwrite_ndarray:", -1},
        {"buffer without elements", false, &s23, &no_elements, "fwrite_ndarray:", -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::FILE* fp = std::tmpfile();
        ASSERT_NE(fp, nullptr);
        int result = 0;
        const std::string out =
            captured_stdout([&] { result = vedariv::fwrite_ndarray(r.null_fp ? nullptr : fp, r.shape, r.buffer); });
        expect_one_line(out, r.message);
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(file_size(fp), 0);
        std::fclose(fp);
    }
    no_extents.length = 0;  // nothing of their own to release
    no_elements.length = 0;
}

// A stream that accepts `room` bytes and then fails every write.
struct limited_sink {
    // taken never passes room, so the unsigned difference in limited_write cannot wrap below 0.
    std::size_t room;
    std::size_t taken = 0;
};
// Write callback for a fopencookie stream. It keeps no data and only counts it. A write that
// crosses the limit is accepted in part, and the following one fails.
ssize_t limited_write(void* cookie, const char* /*buf*/, std::size_t size) {
    auto* sink = static_cast<limited_sink*>(cookie);
    const std::size_t n = std::min(size, sink->room - sink->taken);
    sink->taken += n;
    return n == 0 ? -1 : ssize_t(n);
}

TEST(fwrite_ndarray, short_writes_are_reported) {
    const vedariv::cuarray<int> s = make_shape({2, 3});  // a record of 36 bytes
    const vedariv::cuarray<float> b = make_buffer(6);
    // The record is 4 bytes of count, 8 of extents and 24 of elements. Rooms of 0, 4 and 12 end
    // where one of these parts begins, 3, 11 and 35 end one byte before a part is complete, and 36
    // is just enough.
    for (std::size_t room : {0u, 3u, 4u, 11u, 12u, 35u, 36u}) {
        SCOPED_TRACE(testing::Message() << "room for " << room << " bytes");
        limited_sink sink{room};
        cookie_io_functions_t io{};
        io.write = limited_write;
        std::FILE* fp = fopencookie(&sink, "w", io);
        ASSERT_NE(fp, nullptr);
        std::setvbuf(fp, nullptr, _IONBF, 0);  // every fwrite reaches the sink
        int result = 0;
        const std::string out = captured_stdout([&] { result = vedariv::fwrite_ndarray(fp, &s, &b); });
        // Closed before sink goes out of scope, because the stream holds its address.
        std::fclose(fp);
        if (room >= 36) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(result, -4);
            EXPECT_EQ(out.rfind("fwrite_ndarray:", 0), 0u) << out;
        }
    }
}

// ---- The array file from device memory ------------------------------------

std::string file_bytes(std::FILE* fp) {
    // Reads the whole file from the start and leaves the position at its end. A size of 0 or below
    // gives an empty string without a read.
    const long size = file_size(fp);
    std::string bytes(std::size_t(size > 0 ? size : 0), '\0');
    std::rewind(fp);
    if (!bytes.empty()) EXPECT_EQ(std::fread(&bytes[0], 1, bytes.size(), fp), bytes.size());
    return bytes;
}

// Device buffers: skipped without a device; on the host backend the runtime
// starts afresh and no device allocation may be left.
using fwrite_ndarray_device = runtime_test;

// Each layout, from a device buffer, makes the file that fwrite_ndarray makes
// from a host copy of it.
TEST_F(fwrite_ndarray_device, writes_the_record_fwrite_ndarray_writes_for_a_host_copy) {
    for (const layout& l : layouts) {
        SCOPED_TRACE(testing::Message() << l.elements << " elements");
        const vedariv::cuarray<int> s = make_shape(l.shape);
        const vedariv::cuarray<float> b = make_buffer(l.elements);
        // Layouts without elements are included, so the device writer is also called with a count
        // of 0.
        device_buffer<float> d(std::vector<float>(b.data, b.data + b.length));
        std::FILE* from_device = std::tmpfile();
        std::FILE* from_host = std::tmpfile();
        ASSERT_TRUE(from_device != nullptr && from_host != nullptr);
        const std::string out =
            captured_stdout([&] { EXPECT_EQ(vedariv::fwrite_ndarray_device(from_device, &s, d.get(), l.elements), 1); });
        EXPECT_EQ(out, "");
        ASSERT_EQ(vedariv::fwrite_ndarray(from_host, &s, &b), 1);
        EXPECT_EQ(file_size(from_device), l.bytes);
        // The files are compared byte for byte, counts and extents included, so the two writers
        // must agree on the whole format.
        EXPECT_EQ(file_bytes(from_device), file_bytes(from_host));
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        std::fclose(from_device);
        std::fclose(from_host);
    }
}

// The writer's refusals, in its words under the helper's name, and a pointer
// the device copy refuses: nothing is written, nothing left pending.
TEST_F(fwrite_ndarray_device, refusals_and_a_failed_copy_write_nothing) {
    const vedariv::cuarray<int> s23 = make_shape({2, 3});
    vedariv::cuarray<int> negative;  // a record that claims -1 dimensions
    negative.length = -1;
    const std::vector<float> six_values(6, 0.5f);
    device_buffer<float> six(six_values);
    // Host memory, used only by the row that is added when the device is not a GPU.
    std::vector<float> host(6, 1.0f);

    struct row {
        const char* what;
        bool null_fp;
        const vedariv::cuarray<int>* shape;
        const float* dbuff;
        int n;
        const char* message;  // exact when it ends in a newline, else a prefix
        int result;
    };
    // The codes agree with those of fwrite_ndarray: -1 for something null, -2 for negative
    // dimensions, -3 for a size that does not fit. A negative count is not treated as an empty
    // buffer but reported against the shape's 6 elements.
    std::vector<row> rows = {
        {"null file", true, &s23, six.get(), 6, "fwrite_ndarray_device: fp=NULL\n", -1},
        {"null shape", false, nullptr, six.get(), 6, "fwrite_ndarray_device: shape=NULL\n", -1},
        {"negative number of dimensions", false, &negative, six.get(), 6, "fwrite_ndarray_device:", -2},
        {"5 elements for 6", false, &s23, six.get(), 5,
         "fwrite_ndarray_device: buffer is size 5, while shape is size 6\n", -3},
        {"a negative count", false, &s23, six.get(), -6, "fwrite_ndarray_device: buffer is size -6", -3},
        {"null device buffer", false, &s23, nullptr, 6, "fwrite_ndarray_device: buffer has no elements\n", -1},
    };
    // Host memory where device memory belongs: the copy is refused. A GPU's
    // runtime, addressing host and device memory as one, may copy it instead.
    if (!device_is_a_gpu) {
        rows.push_back({"host memory", false, &s23, host.data(), 6,
                        "fwrite_ndarray_device: the copy from the device failed: invalid argument\n", -6});
    }
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::FILE* fp = std::tmpfile();
        ASSERT_NE(fp, nullptr);
        int result = 0;
        const std::string out = captured_stdout(
            [&] { result = vedariv::fwrite_ndarray_device(r.null_fp ? nullptr : fp, r.shape, r.dbuff, r.n); });
        expect_one_line(out, r.message);
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(file_size(fp), 0);
        // This also holds after the refused copy: its error goes into the message and the result
        // and must not surface in a later call.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        std::fclose(fp);
    }
    // No storage stands behind the claimed -1, so the length is set to 0 before the array is
    // destroyed.
    negative.length = 0;
}

// A full disk shows as the writer's short write.
TEST_F(fwrite_ndarray_device, short_writes_are_reported) {
    const vedariv::cuarray<int> s = make_shape({2, 3});  // a record of 36 bytes
    device_buffer<float> d(std::vector<float>(6, 2.0f));
    // All three limits lie below 36: no room at all, room for count and extents only, and room for
    // all but the last byte.
    for (std::size_t room : {0u, 12u, 35u}) {
        SCOPED_TRACE(testing::Message() << "room for " << room << " bytes");
        limited_sink sink{room};
        cookie_io_functions_t io{};
        io.write = limited_write;
        std::FILE* fp = fopencookie(&sink, "w", io);
        ASSERT_NE(fp, nullptr);
        std::setvbuf(fp, nullptr, _IONBF, 0);
        int result = 0;
        const std::string out = captured_stdout([&] { result = vedariv::fwrite_ndarray_device(fp, &s, d.get(), 6); });
        std::fclose(fp);
        EXPECT_EQ(result, -4);
        EXPECT_EQ(out, "fwrite_ndarray_device: short write, the record is incomplete\n");
    }
}

// First index where two float arrays differ, or -1: bit for bit, or by more
// than max_ulps when that is not 0.
long first_difference(const std::vector<float>& a, const std::vector<float>& b, unsigned long long max_ulps = 0) {
    // Arrays of different sizes count as differing at index 0, so callers need no size check of
    // their own.
    if (a.size() != b.size()) return 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Without a tolerance bits are compared, not values, so +0 and -0 differ and a NaN equals
        // the same NaN.
        if (max_ulps == 0 ? bits(a[i]) != bits(b[i]) : !within_ulps(a[i], b[i], max_ulps)) return long(i);
    }
    return -1;
}

// How far a fill's values may be from the reference formulas. The states and
// uniform draws are integer steps and one exact scaling: bit for bit
// everywhere. A GPU's normal deviates take logf (within 1 ulp) and cosf
// (within 2) from its own math library; carried through sqrtf and the
// product, against the host's correctly rounded ones, that is at most about
// 6 ulps: 8. On the host backend the kernels run the reference's own
// operations.
unsigned long long fill_ulps(fill f) { return device_is_a_gpu && f == fill::normal32 ? 8 : 0; }

TEST_F(dops, uniform_fill_from_seed_15_on_two_threads) {
    // The seeds form a chain. Thread 0 gets the step of 15 + 1, which is 25137 * 16 + 1 = 402193,
    // and thread 1 the step of 402193 + 2, which is 446299300 modulo 2^29. The last seed of the
    // chain is what the fill leaves in the caller's variable.
    ASSERT_EQ(ref_seeds32(15, 2), (std::vector<int>{402193, 446299300}));
    device_buffer<float> buf(std::vector<float>(4, -1.0f));
    int seed = 15;
    const std::string out = captured_stdout([&] { vedariv::dbuff_rand_dpr32(buf.get(), 4, &seed, 1, 2); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(seed, 446299300);
    const std::vector<float> got = buf.read();
    // The threads take the elements in turn. Thread 0 fills elements 0 and 2: 402193 steps to
    // 446249026, which over 2^29 is 0.8312036, and that steps to 517802147, which gives 0.964482.
    // Thread 1 fills elements 1 and 3 from 446299300.
    const float want[] = {0.8312036f, 0.31837624f, 0.96448165f, 0.023857277f};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bits(got[std::size_t(i)]), bits(want[i])) << "element " << i;
    EXPECT_EQ(first_difference(got, ref_fill32(fill::uniform32, 15, 4, 2)), -1);
}

TEST_F(dops, a_null_seed_starts_from_the_null_state_and_leaves_no_trace) {
    // Without a seed the 32-bit fills start from 1: thread 0 gets 25137 * 2 + 1 = 50275 and thread
    // 1 the step of 50275 + 2. The 64-bit fill starts from 0.
    ASSERT_EQ(ref_seeds32(1, 2), (std::vector<int>{50275, 190071126}));
    for (fill f : all_fills) {
        SCOPED_TRACE(name(f));
        device_buffer<float> buf(std::vector<float>(9, -1.0f));
        // Nine elements on two threads make uneven shares of 5 and 4. The run is repeated to show
        // that a null seed carries nothing over to the next call.
        run_fill(f, buf.get(), 9, nullptr, 1, 2);
        const std::vector<float> first = buf.read();
        run_fill(f, buf.get(), 9, nullptr, 1, 2);
        EXPECT_EQ(first_difference(buf.read(), first), -1);
        const std::vector<float> want = f == fill::uniform64 ? ref_fill64(0, 9, 2) : ref_fill32(f, 1, 9, 2);
        EXPECT_EQ(first_difference(first, want, fill_ulps(f)), -1);
    }
}

TEST_F(dops, successive_fills_with_one_seed_variable_differ) {
    device_buffer<float> buf(std::vector<float>(1000, -1.0f));
    int seed = 15;
    // Only 1000 of the 131072 threads have an element to fill, yet the seed moves along the whole
    // chain. It depends on the shape and not on the number of elements, which is why the
    // self-test's fill of another size ends at the same seed.
    vedariv::dbuff_rand_dpr32(buf.get(), 1000, &seed, vedariv::korcu_defnblocks, vedariv::korcu_defnthreads);
    EXPECT_EQ(seed, 18022415);  // the self-test's seed after its uniform fill
    const std::vector<float> first = buf.read();
    vedariv::dbuff_rand_dpr32(buf.get(), 1000, &seed, vedariv::korcu_defnblocks, vedariv::korcu_defnthreads);
    const std::vector<float> second = buf.read();
    EXPECT_NE(first_difference(first, second), -1);
    EXPECT_EQ(first_difference(second, ref_fill32(fill::uniform32, 18022415, 1000, 131072)), -1);
}

TEST_F(dops, random_fills_match_the_per_thread_generators) {
    struct row {
        int n, blocks, threads;
        long seed;
    };
    // Fewer elements than threads, exactly as many, one more, uneven shares,
    // a single thread, negative and wrapping seeds; thread counts that do
    // not split evenly into the derivation's pieces of the seed chain.
    const row rows[] = {
        {5, 4, 4, 15},           {16, 4, 4, 15},         {17, 4, 4, 15},          {1000, 3, 7, 123456789},
        {333, 1, 1, -1},         {100003, 256, 512, 15}, {4099, 16, 64, INT_MAX}, {2048, 8, 32, INT_MIN},
        {777, 5, 9, 4294967294}, {777, 5, 9, LONG_MAX},  {9000, 7, 1000, -987654321},
        {4000, 13, 1, LONG_MIN}, {30000, 11, 1000, 7600000000000L},
    };
    for (fill f : all_fills) {
        for (const row& r : rows) {
            // The 32-bit fills work on int seeds, so rows beyond that range are left to the 64-bit
            // fill.
            if (f != fill::uniform64 && (r.seed > INT_MAX || r.seed < INT_MIN)) continue;
            SCOPED_TRACE(testing::Message() << name(f) << " n=" << r.n << " shape " << r.blocks << "x" << r.threads
                                            << " seed=" << r.seed);
            const int threads = r.blocks * r.threads;
            device_buffer<float> buf(std::vector<float>(std::size_t(r.n), -1.0f));
            // Set anew for each row, because the fill overwrites it.
            long seed = r.seed;
            const std::string out = captured_stdout([&] { run_fill(f, buf.get(), r.n, &seed, r.blocks, r.threads); });
            EXPECT_EQ(out, "");
            EXPECT_TRUE(runtime_counts::last_launch_was(r.blocks, r.threads));
            if (f == fill::uniform64) {
                EXPECT_EQ(seed, ref_seeds64(r.seed, threads).back());
                EXPECT_EQ(first_difference(buf.read(), ref_fill64(r.seed, r.n, threads)), -1);
            } else {
                // The seed comes from integer steps and must match exactly; a tolerance is allowed
                // only for the deviates.
                EXPECT_EQ(seed, ref_seeds32(int(r.seed), threads).back());
                EXPECT_EQ(first_difference(buf.read(), ref_fill32(f, int(r.seed), r.n, threads), fill_ulps(f)), -1);
            }
        }
    }
}

TEST_F(dops, normal_fill_gives_infinity_when_a_first_draw_lands_on_state_0) {
    // The state that steps to 156125487 (which steps to 0), found through the
    // inverse of the multiplier modulo 2^29; one thread's seed is then the
    // step of (seed + 1).
    std::uint32_t inv = 25137u;
    for (int i = 0; i < 5; ++i) inv *= 2u - 25137u * inv;  // Newton: 25137 * inv == 1 (mod 2^32)
    const int before = int(((156125487u - 1u) * inv) & 0x1FFFFFFFu);
    ASSERT_EQ(ref_dpr32_step(before), 156125487);
    ASSERT_EQ(ref_dpr32_step(156125487), 0);
    device_buffer<float> buf(std::vector<float>(1, -1.0f));
    // The derivation adds 1 before it steps, so starting one lower makes the single thread's seed
    // 156125487. Its first uniform then comes from state 0, and the logarithm of 0 leads to the
    // infinity.
    int seed = before - 1;
    vedariv::dbuff_rand_dpr32n(buf.get(), 1, &seed, 1, 1);
    EXPECT_EQ(seed, 156125487);
    const float x = buf.read()[0];
    EXPECT_TRUE(std::isinf(x) && x > 0.0f) << x;
}

TEST_F(dops, random_fills_with_trivial_buffers_do_nothing) {
    device_buffer<float> buf(std::vector<float>(4, -1.0f));
    struct input {
        float* ptr;
        int n;
    };
    for (fill f : all_fills) {
        for (const input in : {input{nullptr, 4}, input{buf.get(), 0}, input{buf.get(), -3}}) {
            SCOPED_TRACE(testing::Message() << name(f) << " ptr=" << in.ptr << " n=" << in.n);
            const runtime_counts::since before;
            long seed = 15;
            const std::string out = captured_stdout([&] { run_fill(f, in.ptr, in.n, &seed, 2, 2); });
            EXPECT_EQ(out, "");
            // The seed stays as it was, so a caller that makes an empty fill goes on with the same
            // sequence as one that skips it.
            EXPECT_EQ(seed, 15);
            EXPECT_TRUE(before.allocations_made(0));
            EXPECT_TRUE(before.launches_made(0));
        }
    }
    EXPECT_EQ(buf.read(), std::vector<float>(4, -1.0f));
}

TEST_F(dops, random_fills_refuse_shapes_below_one_or_beyond_int_at_once) {
    device_buffer<float> buf(std::vector<float>(8, -1.0f));
    // The last two shapes are too large as products: 65536 * 65536 is 2^32, which is 0 in 32 bits,
    // and 46341 is the smallest side whose square, 2147488281, passes INT_MAX. {-2, -2} has the
    // product 4, so testing the product alone would let it through.
    const int shapes[][2] = {{0, 512}, {256, 0}, {0, 0}, {-3, 4}, {4, -3}, {-2, -2}, {65536, 65536}, {46341, 46341}};
    for (fill f : all_fills) {
        for (const auto& sh : shapes) {
            SCOPED_TRACE(testing::Message() << name(f) << " shape " << sh[0] << "x" << sh[1]);
            const runtime_counts::since before;
            long seed = 15;
            const std::string out = captured_stdout([&] { run_fill(f, buf.get(), 8, &seed, sh[0], sh[1]); });
            // The text is the same as for a launch the runtime refuses, although the counts below
            // show that nothing was launched.
            EXPECT_EQ(out, message_of(f, "invalid configuration argument"));
            EXPECT_EQ(seed, 15);
            EXPECT_TRUE(before.allocations_made(0));
            EXPECT_TRUE(before.launches_made(0));
        }
    }
    EXPECT_EQ(buf.read(), std::vector<float>(8, -1.0f));
}

// ---- The self-test -----------------------------------------------------------

namespace fs = std::filesystem;


// Runs the self-test executable in dir; returns its exit status and output.
std::pair<int, std::string> run_selftest_in(const fs::path& dir) {
    // The self-test opens its file by a path relative to the working directory, so the command
    // changes to dir first. Standard output and standard error go into one file there.
    const std::string cmd = "cd '" + dir.string() + "' && '" RUVOVERA3_SELFTEST_EXE
                            "' test_dbuff_rand_dpr32 > stdout.txt 2>&1";
    const int rc = std::system(cmd.c_str());
    std::ifstream in(dir / "stdout.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    // rc is the status from system, not the exit code itself. 0 means a normal exit with code 0;
    // other values have to be taken apart with WIFEXITED and WEXITSTATUS.
    return {rc, ss.str()};
}

TEST(selftest_dbuff_rand_dpr32, writes_both_fills_to_its_file) {
    RUVOVERA3_REQUIRE_DEVICE();
    temp_dir dir;
    // The self-test does not create this folder; the last test shows what happens without it.
    fs::create_directory(dir.path() / "test_scripts");
    const fs::path file = dir.path() / "test_scripts" / "test_dbuff_rand_dpr32.bin";
    // A run that wrote over the beginning without truncating would keep the old length. The
    // 300000000 bytes set next are more than the 200000024 that two records of 5000 x 5000 take,
    // so the size check would notice.
    std::ofstream(file) << "an older, longer file";
    fs::resize_file(file, 300000000);  // sparse: costs no disk; it must be replaced

    const auto [rc, out] = run_selftest_in(dir.path());
    ASSERT_EQ(rc, 0) << out;
    // 5000 x 5000 unless the build chose a smaller side (for a simulator).
    const int side = RUVOVERA3_SELFTEST_FILL_SIDE;
    const std::string copy = "copy \\(" + std::to_string(side) + "," + std::to_string(side) +
                             "\\) to host time: [0-9]+\\.[0-9]{3} msec\n";
    // Only the times may vary. regex_match must match the whole output, so an extra line, a
    // missing one or another order fails.
    const std::regex lines("Tests of dbuff_rand_dpr32\\.\\.\\.\n"
                           "dbuff_rand_dpr32 exec time: [0-9]+\\.[0-9]{3} msec\n" +
                           copy + "dbuff_rand_dpr32n exec time: [0-9]+\\.[0-9]{3} msec\n" + copy);
    EXPECT_TRUE(std::regex_match(out, lines)) << out;
    // Each of the two records has 12 bytes for the count and two extents and 4 bytes for each
    // element. The cast to uintmax_t comes first, so the product is not formed in int.
    ASSERT_EQ(fs::file_size(file), 2 * (12 + 4 * std::uintmax_t(side) * side));

    // The uniform fill from seed 15, then the normal fill from the seed it
    // left, both on 256 x 512 threads.
    const int threads = vedariv::korcu_defnblocks * vedariv::korcu_defnthreads;
    std::FILE* fp = std::fopen(file.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    struct expected {
        const char* what;
        fill f;
        int seed;
    };
    // The second seed is the one the uniform fill from 15 leaves on this shape, as
    // successive_fills_with_one_seed_variable_differ also checks. The loop must keep the order of
    // writing, since each read goes on where the one before stopped.
    for (const expected e : {expected{"uniform", fill::uniform32, 15}, expected{"normal", fill::normal32, 18022415}}) {
        SCOPED_TRACE(e.what);
        ndarray_file::record<float> r;
        ASSERT_TRUE(ndarray_file::read_record(fp, r));
        EXPECT_EQ(r.ndims, 2);
        EXPECT_EQ(r.extents, (std::vector<std::int32_t>{side, side}));
        // The reference needs the thread count as well as the seed, because it decides both the
        // chain of seeds and which thread fills which element.
        const long diff = first_difference(r.elements, ref_fill32(e.f, e.seed, side * side, threads), fill_ulps(e.f));
        EXPECT_EQ(diff, -1) << "first differing element " << diff;
    }
    ndarray_file::record<float> r;
    // A third read must fail, which shows that the file ends with the second record.
    EXPECT_FALSE(ndarray_file::read_record(fp, r));
    std::fclose(fp);
}

TEST(selftest_dbuff_rand_dpr32, without_its_folder_reports_and_writes_nothing) {
    RUVOVERA3_REQUIRE_DEVICE();  // the runner's verdict is about the device without one
    // Nothing is created in this folder, so the relative path the self-test opens does not exist.
    temp_dir dir;
    const auto [rc, out] = run_selftest_in(dir.path());
    // The report as ever, then the runner's verdict on standard error.
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << rc;
    // Standard output to a file is buffered in blocks while standard error is not, so this order
    // comes out only if the report is flushed before the verdict is written.
    EXPECT_EQ(out,
              "Tests of dbuff_rand_dpr32...\n"
              "Error: Could not open ./test_scripts/test_dbuff_rand_dpr32.bin for writing.\n"
              "ruvovera3_selftest: test_dbuff_rand_dpr32 failed: its file could not be opened or closed\n");
    EXPECT_FALSE(fs::exists(dir.path() / "test_scripts"));
}

}  // namespace
