// The mirrored array's fixture and samples, for its cases under both
// backends and its host-only ones.
#ifndef RUVOVERA3_TESTS_SUPPORT_CURARRAY_FIXTURE_HPP
#define RUVOVERA3_TESTS_SUPPORT_CURARRAY_FIXTURE_HPP

#include "ruvovera3.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "support/curarray_checks.hpp"
#include "support/faults.hpp"
#include "test_support.hpp"

namespace mirror_model {

inline const table sample = {{1, 2, 3}, {4, 5}, {6}, {}, {7, 8, 9, 10}};

inline const char* const selftest_output =
    "test_korcurarray1:\n"
    "array[0], size 5\narray[1], size 5\narray[2], size 5\narray[3], size 5\narray[4], size 5\n"
    "array[0], size 0\narray[1], size 1\narray[2], size 2\narray[3], size 3\narray[4], size 4\n";

inline testing::AssertionResult set_sub(record& q, int i, const std::vector<int>& values) {
    if (vedariv::curarray_resize(&q, i, int(values.size())) != 1) {
        return testing::AssertionFailure() << "resize of sub-array " << i << " failed";
    }
    for (std::size_t j = 0; j < values.size(); ++j) q.hostarrays[i][j] = values[j];
    return testing::AssertionSuccess();
}

// Replaces the host tables with tables of n entries, keeping the leading ones,
// as a caller changing N by hand would.
inline void change_count(record& q, int n) {
    int* lens = new int[n];
    int** host = new int*[n];
    int** dev = new int*[n];
    for (int i = 0; i < n; ++i) {
        lens[i] = i < q.N ? q.Narr[i] : 0;
        host[i] = i < q.N ? q.hostarrays[i] : nullptr;
        dev[i] = i < q.N ? q.devarrays[i] : nullptr;
    }
    for (int i = n; i < q.N; ++i) delete[] q.hostarrays[i];
    delete[] q.Narr;
    delete[] q.hostarrays;
    delete[] q.devarrays;
    q.Narr = lens;
    q.hostarrays = host;
    q.devarrays = dev;
    q.N = n;
}

// A push of q with one allocation or copy failing, for one call in four
// (drawn from rng): its status, or empty for a push left to run plainly.
// The CUDA runtime injects no faults: there it is always empty and draws
// nothing.
inline std::optional<int> faulted_push(record& q, std::mt19937& rng) {
#if RUVOVERA3_BACKEND_CUDA
    (void)q, (void)rng;
    return std::nullopt;
#else
    using namespace fault_support;
    const auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    if (pick(0, 3) != 0) return std::nullopt;
    const fault f = pick(0, 1) == 0 ? fault::malloc : fault::memcpy;
    const int k = pick(1, f == fault::malloc ? 4 : 3 + q.N + 3);
    int status = 0;
    captured_stdout([&] {
        arm(f, k);
        status = vedariv::curarray_push(&q);
        disarm_all();
    });
    return status;
#endif
}

// The record q is released (and, on the host backend, leak-checked) at the
// end. The host layer emulates three devices; on a GPU machine the tests use
// the devices there are: device(k) is device k when there is one, else
// device 0, and a part that needs distinct devices is skipped, with the
// reason, when there are fewer.
class curarray_test : public runtime_test {
protected:
    void SetUp() override {
        runtime_test::SetUp();
#if !RUVOVERA3_BACKEND_CUDA
        fault_support::nothrow_fail_nth = 0;
        vedariv::host_runtime::set_device_count(3);
#endif
        if (cudaGetDeviceCount(&devices_) != cudaSuccess) devices_ = 0;
    }
    void TearDown() override {
#if !RUVOVERA3_BACKEND_CUDA
        fault_support::disarm_all();
#endif
        vedariv::curarray_free(&q);
        runtime_test::TearDown();
    }

    int device(int k) const { return k < devices_ ? k : 0; }
    bool has_devices(int n) const { return devices_ >= n; }

    testing::AssertionResult make_host(const table& t, int on_device = 0) {
        if (!fill_host(q, t, on_device)) return testing::AssertionFailure() << "the host side could not be set up";
        return testing::AssertionSuccess();
    }
    // Mirrored on `on_device`, with `caller` current afterwards.
    testing::AssertionResult make_mirrored(const table& t, int on_device, int caller = 0) {
        if (auto made = make_host(t); !made) return made;
        cudaSetDevice(on_device);
        if (vedariv::curarray_device_new(&q) != 1) return testing::AssertionFailure() << "curarray_device_new failed";
        if (auto m = mirrored(q); !m) return m;
        cudaSetDevice(caller);
        return testing::AssertionSuccess();
    }
    void release_and_check_no_leak() {
        EXPECT_EQ(vedariv::curarray_free(&q), 1);
        EXPECT_TRUE(holds_live_blocks(0));
    }

    record q;
    int devices_ = 0;
};

}  // namespace mirror_model

#endif  // RUVOVERA3_TESTS_SUPPORT_CURARRAY_FIXTURE_HPP
