// Every public operation that calls the runtime, run with its kth cudaMalloc,
// cudaMemcpy or kernel launch failing, for k = 1, 2, ... until the operation
// no longer reaches the armed fault. Each run must end without a crash, with
// a documented status or message, with the failure visible to the caller,
// with the host data intact and, after the caller's cleanup, with no device
// allocation left behind. Each sweep prints the fault points it covered.
//
// Also here: the writer and the random-fill self-test on a full disk.
#include "ruvovera3.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/curarray_checks.hpp"
#include "support/faults.hpp"
#include "support/leak_checks.hpp"
#include "test_support.hpp"

namespace {

namespace hr = vedariv::host_runtime;
namespace fs = std::filesystem;
using vedariv::cuarray;
using vedariv::curarray;
using testing::AnyOf;
using testing::Eq;

// ---- The harness -----------------------------------------------------------

using fault_support::arm;
using fault_support::fault;
using fault_support::name;
// The runtime's faults; failed host allocations are the unit tests' matter.
const fault all_faults[] = {fault::malloc, fault::memcpy, fault::launch};

KORCU_KERNEL void probe_kf() {}

// True when a fault armed for the kth call of its kind is still counting
// down, that is the operation made fewer than k such calls. Up to k probing
// calls find out: one of them fails exactly when the countdown had not run
// out. Afterwards nothing is armed and no error is pending.
bool still_armed(fault f, int k) {
    bool armed = false;
    for (int i = 0; i < k && !armed; ++i) {
        switch (f) {
            case fault::malloc: {
                void* p = nullptr;
                armed = cudaMalloc(&p, 1) != cudaSuccess;
                cudaFree(p);
                break;
            }
            case fault::memcpy: {
                char a = 0, b = 0;
                armed = cudaMemcpy(&a, &b, 1, cudaMemcpyHostToHost) != cudaSuccess;
                break;
            }
            case fault::launch:
                vedariv::launch_kernel(probe_kf, 1, 1);
                armed = cudaGetLastError() != cudaSuccess;
                cudaDeviceSynchronize();
                break;
        }
    }
    arm(f, 0);
    cudaGetLastError();
    return armed;
}

// One run of an operation with one armed fault. The scenario builds its
// fixture, hands the operation to operator(), checks what it left and
// cleans up; the sweep checks the allocations.
class fault_run {
public:
    fault_run(fault f, int k) : f_(f), k_(k) {}

    // Runs op with the fault armed; keeps its output and the error it leaves
    // pending, then finds out whether it reached the fault.
    template <typename Op>
    void operator()(Op&& op) {
        testing::internal::CaptureStdout();
        if (may_lose_) pause_leak_checks();
        arm(f_, k_);
        op();
        if (may_lose_) resume_leak_checks();
        pending_ = cudaGetLastError();
        out_ = testing::internal::GetCapturedStdout();
        reached_ = !still_armed(f_, k_);
        ran_ = true;
    }

    bool ran() const { return ran_; }
    bool reached() const { return reached_; }
    cudaError_t pending() const { return pending_; }
    const std::string& out() const { return out_; }
    fault kind() const { return f_; }
    int k() const { return k_; }

    // A failure the caller can see: a failure status, a printed line, or the
    // runtime's error left pending.
    bool visible(bool status_failed) const { return status_failed || !out_.empty() || pending_ != cudaSuccess; }
    // Every reached fault must be visible.
    void expect_reported(bool status_failed) const {
        if (reached_) EXPECT_TRUE(visible(status_failed)) << "a failure reported as success";
    }
    // Called before the operation when this run may lose a device block by
    // design (below): the leak checker, which cannot see the runtime's
    // registry of device blocks, is told to ignore what the operation
    // allocates. The sweep still counts the blocks.
    void may_lose() { may_lose_ = true; }
    // Device allocations the operation loses by design, because the only
    // record of their address is a device record that could not be read:
    // the sweep allows them, and counts the runs.
    void allow_lost(long long n) { lost_ += n; ++losing_runs_; }
    // The same, when the test knows the address and releases the allocation
    // for the caller.
    void released_for_caller() { ++losing_runs_; }
    long long lost() const { return lost_; }
    int losing_runs() const { return losing_runs_; }

private:
    fault f_;
    int k_;
    bool ran_ = false, reached_ = false, may_lose_ = false;
    cudaError_t pending_ = cudaSuccess;
    std::string out_;
    long long lost_ = 0;
    int losing_runs_ = 0;
};

using scenario = std::function<void(fault_run&)>;

struct sweep_count {
    int points[3] = {0, 0, 0};
    int losing_runs = 0;
    int total() const { return points[0] + points[1] + points[2]; }
};

// Runs the scenario with every fault kind at k = 1, 2, ... until a run no
// longer reaches the fault; prints the fault points covered.
sweep_count sweep(const char* what, const scenario& s, int devices = 1) {
    sweep_count c;
    for (fault f : all_faults) {
        for (int k = 1;; ++k) {
            if (k > 2000) {
                ADD_FAILURE() << what << ": " << name(f) << " faults never run out";
                break;
            }
            // A fresh runtime for each run: the fixture's is the first run's only.
            hr::reset();
            hr::set_device_count(devices);
            const long long live = hr::live_allocations();
            fault_run r(f, k);
            {
                SCOPED_TRACE(testing::Message() << what << ", " << name(f) << " fault " << k);
                s(r);
                EXPECT_TRUE(r.ran()) << "the scenario did not run its operation";
                EXPECT_EQ(hr::live_allocations(), live + r.lost()) << "device allocations leaked";
                EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the scenario's cleanup left an error pending";
            }
            hr::reset();  // disarms a fault the run did not reach
            c.losing_runs += r.losing_runs();
            if (!r.reached() || testing::Test::HasFatalFailure()) break;
            ++c.points[int(f)];
        }
    }
    std::printf("[ faults   ] %-46s %3d points (malloc %d, memcpy %d, launch %d)", what, c.total(), c.points[0],
                c.points[1], c.points[2]);
    if (c.losing_runs > 0) std::printf(", %d losing an unreadable record's block", c.losing_runs);
    std::printf("\n");
    return c;
}

// Sweeps a table of scenarios, printing and recording the total.
void sweep_all(const std::vector<std::pair<const char*, scenario>>& table, int devices = 1) {
    int total = 0;
    for (const auto& [what, s] : table) total += sweep(what, s, devices).total();
    std::printf("[ faults   ] fault points covered: %d\n", total);
    testing::Test::RecordProperty("fault_points", total);
}

// ---- Device array ----------------------------------------------------------

std::vector<float> values(int n, float first) {
    std::vector<float> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[std::size_t(i)] = first + 0.5f * float(i);
    return v;
}

cuarray<float> make_array(const std::vector<float>& v) {
    cuarray<float> a;
    a.resize(int(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) a.data[i] = v[i];
    return a;
}

std::vector<float> elements(const cuarray<float>& a) {
    if (a.data == nullptr || a.length <= 0) return {};
    return {a.data, a.data + a.length};
}

// What a send left, by its status; then the caller's cleanup, and a send
// that works again.
// `old` is the device copy that existed before the send, if any: when the
// send cannot read that record back, device_free has no way to find its data
// block. The failure shows as the pending error; the test, which knows the
// address, releases the block.
void check_send(fault_run& r, int status, cuarray<float>& a, cuarray<float>*& d, const std::vector<float>& host,
                bool copy_path, const device_cuarray& old = {}) {
    EXPECT_THAT(status, AnyOf(1, -1, -2, -3, -4));
    r.expect_reported(status != 1);
    EXPECT_EQ(elements(a), host) << "host data changed";
    const device_cuarray c = read_device_cuarray(d);
    // Addresses are reused: the old block is lost only if it is still alive
    // and is neither of the current copy's two allocations.
    if (old.data != nullptr && hr::device_of(old.data) >= 0 && static_cast<void*>(old.data) != d &&
        old.data != c.data) {
        EXPECT_NE(r.pending(), cudaSuccess) << "a block lost without a report";
        cudaFree(old.data);
        r.released_for_caller();
    }
    if (status == 1) {
        ASSERT_TRUE(c.readable);
        EXPECT_EQ(c.length, a.data != nullptr && a.length > 0 ? a.length : 0);
        EXPECT_EQ(c.elements, host);
    } else if (status == -3 || (status == -1 && copy_path && d != nullptr)) {
        // A complete record whose elements are not reliable.
        ASSERT_TRUE(c.readable);
        EXPECT_EQ(c.length, a.length);
    } else {
        EXPECT_EQ(d, nullptr) << "status " << status << " left a device copy";
    }
    a.device_free(&d);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(a.device_send(&d), 1) << "a send after the failure";
    EXPECT_EQ(read_device_cuarray(d).elements, host);
    a.device_free(&d);
}

std::vector<std::pair<const char*, scenario>> cuarray_scenarios() {
    return {
        {"cuarray::device_send (new copy)",
         [](fault_run& r) {
             const std::vector<float> host = values(5, 1.0f);
             cuarray<float> a = make_array(host);
             cuarray<float>* d = nullptr;
             int status = 0;
             r([&] { status = a.device_send(&d); });
             check_send(r, status, a, d, host, false);
         }},
        {"cuarray::device_send (same length)",
         [](fault_run& r) {
             cuarray<float> a = make_array(values(5, 1.0f));
             cuarray<float>* d = nullptr;
             ASSERT_EQ(a.device_send(&d), 1);
             const device_cuarray old = read_device_cuarray(d);
             const std::vector<float> host = values(5, -7.0f);
             for (int i = 0; i < 5; ++i) a.data[i] = host[std::size_t(i)];
             int status = 0;
             r([&] { status = a.device_send(&d); });
             check_send(r, status, a, d, host, true, old);
         }},
        {"cuarray::device_send (other length)",
         [](fault_run& r) {
             cuarray<float> a = make_array(values(3, 1.0f));
             cuarray<float>* d = nullptr;
             ASSERT_EQ(a.device_send(&d), 1);
             const device_cuarray old = read_device_cuarray(d);
             const std::vector<float> host = values(6, 2.0f);
             a = make_array(host);
             int status = 0;
             r([&] { status = a.device_send(&d); });
             check_send(r, status, a, d, host, false, old);
         }},
        {"cuarray::device_send (empty array)",
         [](fault_run& r) {
             cuarray<float> a;
             cuarray<float>* d = nullptr;
             int status = 0;
             r([&] { status = a.device_send(&d); });
             EXPECT_THAT(status, AnyOf(1, -4));
             check_send(r, status, a, d, {}, false);
         }},
        {"cuarray::_device_send_overwrite (existing copy)",
         [](fault_run& r) {
             const std::vector<float> host = values(4, 3.0f);
             cuarray<float> a = make_array(host);
             cuarray<float>* d = nullptr;
             ASSERT_EQ(a.device_send(&d), 1);
             const device_cuarray old = read_device_cuarray(d);
             int status = 0;
             r([&] { status = a._device_send_overwrite(&d); });
             check_send(r, status, a, d, host, false, old);
         }},
        {"cuarray::_device_send_copy",
         [](fault_run& r) {
             cuarray<float> a = make_array(values(4, 3.0f));
             cuarray<float>* d = nullptr;
             ASSERT_EQ(a.device_send(&d), 1);
             const device_cuarray old = read_device_cuarray(d);
             const std::vector<float> host = values(4, 9.0f);
             for (int i = 0; i < 4; ++i) a.data[i] = host[std::size_t(i)];
             int status = 0;
             r([&] { status = a._device_send_copy(d); });
             EXPECT_THAT(status, AnyOf(1, -1));
             check_send(r, status, a, d, host, true, old);
         }},
        {"cuarray::device_free",
         [](fault_run& r) {
             cuarray<float> a = make_array(values(4, 3.0f));
             cuarray<float>* d = nullptr;
             ASSERT_EQ(a.device_send(&d), 1);
             // Known only to this test: what a failed read of the record
             // would keep device_free from finding.
             const device_cuarray before = read_device_cuarray(d);
             r([&] { a.device_free(&d); });
             EXPECT_EQ(d, nullptr);
             r.expect_reported(false);
             if (r.reached() && hr::device_of(before.data) >= 0) {
                 // The record could not be read, so its data block could not
                 // be found: the caller sees the pending error; the test
                 // releases the block itself.
                 EXPECT_NE(r.pending(), cudaSuccess);
                 cudaFree(before.data);
                 r.released_for_caller();
             }
         }},
        {"test_cuarray_sum",
         [](fault_run& r) {
             cuarray<float> a = make_array(values(100, 0.0f));
             const std::vector<float> host = elements(a);
             float sum = -1.0f;
             if (r.kind() == fault::memcpy && r.k() == 4) r.may_lose();
             r([&] { sum = vedariv::test_cuarray_sum(&a); });
             const float exact = 2475.0f;  // 0 + 0.5 + ... + 49.5, exact in float
             EXPECT_THAT(sum, AnyOf(Eq(exact), Eq(0.0f)));
             static const std::regex lines("error: res=(1|-1|-2|-3)\n(test_cuarray_sum Error: [a-z ]+\n)?");
             EXPECT_TRUE(std::regex_match(r.out(), lines)) << r.out();
             r.expect_reported(r.out() != "error: res=1\n");
             if (sum != exact) EXPECT_TRUE(r.visible(false)) << "a wrong sum without a report";
             EXPECT_EQ(elements(a), host);
             // The fourth copy is the release's read of the device record.
             if (r.kind() == fault::memcpy && r.k() == 4) {
                 EXPECT_NE(r.pending(), cudaSuccess);
                 r.allow_lost(1);
             }
         }},
        {"test_cuarray (self-test)",
         [](fault_run& r) {
             if (r.kind() == fault::memcpy && r.k() == 4) r.may_lose();
             r([] { vedariv::test_cuarray(); });
             static const std::regex lines(
                 "q1\\.length=100\nerror: res=(1|-1|-2|-3)\n(test_cuarray_sum Error: [a-z ]+\n)?"
                 "sum of array: (4950|0)\n");
             EXPECT_TRUE(std::regex_match(r.out(), lines)) << r.out();
             const bool clean = r.out() == "q1.length=100\nerror: res=1\nsum of array: 4950\n";
             if (r.reached()) EXPECT_TRUE(!clean || r.pending() != cudaSuccess) << r.out();
             if (r.kind() == fault::memcpy && r.k() == 4) r.allow_lost(1);  // as for test_cuarray_sum
         }},
    };
}

// Each case starts and ends with a clean runtime (the fixture's); a sweep
// resets it again between its runs and checks each run's allocations itself:
// a run may lose a block its fault leaves unreachable (counted and printed),
// which a leak check of the whole case would count again.
class fault_sweep : public runtime_test {
protected:
    void TearDown() override { hr::reset(); }
};

TEST_F(fault_sweep, device_array_operations) { sweep_all(cuarray_scenarios()); }

// An empty record whose upload failed would name whatever the device memory
// held: no device copy may remain, and the send must not report success.
TEST_F(fault_sweep, an_empty_record_that_cannot_be_uploaded_is_not_sent) {
    const long long live = hr::live_allocations();
    cuarray<float> a;
    cuarray<float>* d = nullptr;
    hr::fail_memcpy(1);
    EXPECT_EQ(a.device_send(&d), -4);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(hr::live_allocations(), live);
}

// ---- Reading a device copy back ------------------------------------------

// A read-back either takes the device copy's elements whole or leaves the
// host array as it was, says so by its status, and allocates nothing.
void check_receive(fault_run& r, int status, const cuarray<float>& back, const std::vector<float>& before,
                   const std::vector<float>& device) {
    EXPECT_THAT(status, AnyOf(1, -1, -3));
    r.expect_reported(status != 1);
    if (status == 1) {
        EXPECT_EQ(elements(back), device);
    } else {
        EXPECT_EQ(elements(back), before) << "a failed read-back changed the host array";
    }
}

std::vector<std::pair<const char*, scenario>> receive_scenarios() {
    return {
        {"cuarray::device_receive",
         [](fault_run& r) {
             const std::vector<float> device = values(6, 2.0f);
             cuarray<float> a = make_array(device);
             cuarray<float>* d = nullptr;
             ASSERT_EQ(a.device_send(&d), 1);
             const std::vector<float> before = values(3, -1.0f);
             cuarray<float> back = make_array(before);
             int status = 0;
             r([&] { status = back.device_receive(d); });
             check_receive(r, status, back, before, device);
             EXPECT_EQ(read_device_cuarray(d).elements, device) << "the read-back changed the device copy";
             a.device_free(&d);
         }},
        {"cuarray::device_receive (empty record)",
         [](fault_run& r) {
             cuarray<float> empty;
             cuarray<float>* d = nullptr;
             ASSERT_EQ(empty.device_send(&d), 1);
             const std::vector<float> before = values(3, -1.0f);
             cuarray<float> back = make_array(before);
             int status = 0;
             r([&] { status = back.device_receive(d); });
             check_receive(r, status, back, before, {});
             empty.device_free(&d);
         }},
    };
}

TEST_F(fault_sweep, device_array_read_back) { sweep_all(receive_scenarios()); }

// ---- Mirrored array --------------------------------------------------------

using rec_t = curarray<int>;
using mirror_model::current_device;
using mirror_model::host_consistent;
using mirror_model::host_side;
using mirror_model::mirrored;
using mirror_model::table;

const table sample = {{1, 2, 3}, {}, {4, 5}, {6, 7, 8, 9, 10}};

void fill_host(rec_t& q, const table& t) { ASSERT_TRUE(mirror_model::fill_host(q, t)); }

// Host side from the table, mirrored on device 1; device 0 current after.
void make_mirrored(rec_t& q, const table& t) {
    ASSERT_NO_FATAL_FAILURE(fill_host(q, t));
    cudaSetDevice(1);
    ASSERT_EQ(vedariv::curarray_device_new(&q), 1);
    cudaSetDevice(0);
    ASSERT_TRUE(mirrored(q));
}

// The caller's cleanup after any outcome: a record with a device side must
// push and pull again, then everything is released. Leaves the tables'
// device addresses, which curarray_free cannot find when it cannot read the
// device copy, to the sweep's accounting.
void recover_and_free(rec_t& q, const table& host) {
    EXPECT_TRUE(host_consistent(q));
    if (q.devptr != nullptr) {
        EXPECT_EQ(vedariv::curarray_push(&q), 1);
        EXPECT_TRUE(mirrored(q));
        EXPECT_EQ(vedariv::curarray_pull(&q), 1);
        EXPECT_EQ(host_side(q), host);
    } else if (q.N > 0) {
        cudaSetDevice(1);
        EXPECT_EQ(vedariv::curarray_device_new(&q), 1);
        cudaSetDevice(0);
        EXPECT_TRUE(mirrored(q));
    }
    EXPECT_EQ(vedariv::curarray_free(&q), 1);
    EXPECT_EQ(q.N, 0);
}

std::vector<std::pair<const char*, scenario>> curarray_scenarios() {
    return {
        {"curarray_device_new",
         [](fault_run& r) {
             rec_t q;
             ASSERT_NO_FATAL_FAILURE(fill_host(q, sample));
             cudaSetDevice(1);
             int status = 0;
             r([&] { status = vedariv::curarray_device_new(&q); });
             EXPECT_THAT(status, AnyOf(1, -3, -4));
             r.expect_reported(status != 1);
             EXPECT_EQ(host_side(q), sample);
             if (status == 1) {
                 EXPECT_TRUE(mirrored(q));
                 EXPECT_EQ(q.device, 1);
             } else {
                 EXPECT_EQ(q.devptr, nullptr);
                 EXPECT_TRUE(host_consistent(q)) << "a failed build must leave a host-only record";
             }
             cudaSetDevice(0);
             recover_and_free(q, sample);
         }},
        {"curarray_push (after host changes)",
         [](fault_run& r) {
             rec_t q;
             ASSERT_NO_FATAL_FAILURE(make_mirrored(q, sample));
             vedariv::curarray_resize(&q, 0, 5);  // grows
             vedariv::curarray_resize(&q, 3, 0);  // empties
             vedariv::curarray_resize(&q, 1, 2);  // fills an empty one
             q.hostarrays[2][1] = -50;
             const table host = host_side(q);
             int status = 0;
             r([&] { status = vedariv::curarray_push(&q); });
             EXPECT_THAT(status, AnyOf(1, -3, -4, -5, -6, -7, -8));
             r.expect_reported(status != 1);
             EXPECT_EQ(current_device(), 0) << "the caller's device not restored";
             EXPECT_EQ(host_side(q), host) << "push changed the host side";
             if (status == 1) EXPECT_TRUE(mirrored(q));
             // A pull before the retry must not lose what the host holds. Only
             // a push that read nothing (-3, -4) leaves the device side as the
             // last push made it, for a pull to bring back.
             if (status != 1 && status != -3 && status != -4) {
                 EXPECT_THAT(vedariv::curarray_pull(&q), AnyOf(1, -2, -8));
                 EXPECT_EQ(host_side(q), host) << "a pull after the failed push lost host data";
                 EXPECT_EQ(current_device(), 0);
             }
             recover_and_free(q, host);
         }},
        {"curarray_pull (after a kernel)",
         [](fault_run& r) {
             rec_t q;
             ASSERT_NO_FATAL_FAILURE(make_mirrored(q, sample));
             cudaSetDevice(1);
             vedariv::launch_kernel(vedariv::test_korcurarray1_kf1, 2, 2, q.devptr);
             ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
             cudaSetDevice(0);
             table expected = sample;
             for (auto& a : expected) {
                 for (std::size_t j = 0; j < a.size(); ++j) a[j] = int(j);
             }
             int status = 0;
             r([&] { status = vedariv::curarray_pull(&q); });
             EXPECT_THAT(status, AnyOf(1, -3, -4, -5, -6, -7));
             r.expect_reported(status != 1);
             EXPECT_EQ(current_device(), 0) << "the caller's device not restored";
             EXPECT_TRUE(host_consistent(q));
             if (status == 1) EXPECT_EQ(host_side(q), expected);
             // The device side still holds the kernel's result: a second
             // pull brings it over.
             ASSERT_NE(q.devptr, nullptr);
             EXPECT_EQ(vedariv::curarray_pull(&q), 1);
             EXPECT_EQ(host_side(q), expected);
             recover_and_free(q, expected);
         }},
        {"curarray_device_delete",
         [](fault_run& r) {
             rec_t q;
             ASSERT_NO_FATAL_FAILURE(make_mirrored(q, sample));
             int status = 0;
             r([&] { status = vedariv::curarray_device_delete(&q); });
             EXPECT_THAT(status, AnyOf(1, -2));
             r.expect_reported(status != 1);
             EXPECT_EQ(current_device(), 0);
             EXPECT_EQ(host_side(q), sample);
             if (status == 1) {
                 EXPECT_EQ(q.devptr, nullptr);
                 EXPECT_EQ(q.device, -1);
             } else {
                 EXPECT_TRUE(mirrored(q)) << "a failed release must change nothing";
             }
             recover_and_free(q, sample);
         }},
        {"curarray_host_init (on a mirrored record)",
         [](fault_run& r) {
             rec_t q;
             ASSERT_NO_FATAL_FAILURE(make_mirrored(q, sample));
             int status = 0;
             r([&] { status = vedariv::curarray_host_init(&q, 0, 3); });
             EXPECT_THAT(status, AnyOf(1, -4));
             r.expect_reported(status != 1);
             if (status == 1) {
                 EXPECT_EQ(host_side(q), table(3));
                 EXPECT_EQ(q.devptr, nullptr);
                 recover_and_free(q, table(3));
             } else {
                 EXPECT_TRUE(mirrored(q)) << "a failed re-initialisation must change nothing";
                 recover_and_free(q, sample);
             }
         }},
        {"curarray_free",
         [](fault_run& r) {
             rec_t q;
             ASSERT_NO_FATAL_FAILURE(make_mirrored(q, sample));
             const mirror_model::device_view before = mirror_model::read_device(q);
             int status = 0;
             r([&] { status = vedariv::curarray_free(&q); });
             EXPECT_THAT(status, AnyOf(1, -2));
             r.expect_reported(status != 1);
             EXPECT_EQ(current_device(), 0);
             EXPECT_EQ(q.N, 0);
             EXPECT_EQ(q.devptr, nullptr);
             EXPECT_EQ(q.Narr, nullptr);
             EXPECT_EQ(q.hostarrays, nullptr);
             EXPECT_EQ(q.devarrays, nullptr);
             if (status == -2) {
                 // Documented: without the device copy its two tables cannot
                 // be found. The test knows their addresses and frees them.
                 EXPECT_GE(hr::device_of(before.copy.Narr), 0);
                 EXPECT_GE(hr::device_of(before.copy.devarrays), 0);
                 cudaFree(before.copy.Narr);
                 cudaFree(before.copy.devarrays);
                 r.released_for_caller();
             }
         }},
        {"test_korcurarray1 (self-test)",
         [](fault_run& r) {
             // Which copy is the release's read of the device record depends
             // on the run; any may be.
             if (r.kind() == fault::memcpy) r.may_lose();
             r([] { vedariv::test_korcurarray1(); });
             static const std::string clean =
                 "test_korcurarray1:\n"
                 "array[0], size 5\narray[1], size 5\narray[2], size 5\narray[3], size 5\narray[4], size 5\n"
                 "array[0], size 0\narray[1], size 1\narray[2], size 2\narray[3], size 3\narray[4], size 4\n";
             // Every line is the header, a length line or a trap's line.
             static const std::regex line(
                 "test_korcurarray1:|array\\[[0-4]\\], size [0-5]|debug error trap 1: [a-z ]+|"
                 "(curarray_push cuda error:|dbg[123]|[0-9]+ dbg [0-9]+|debug: error trap "
                 "(2|resize2|kf1|pull2|3)) :[a-z ]+");
             std::istringstream in(r.out());
             for (std::string l; std::getline(in, l);) EXPECT_TRUE(std::regex_match(l, line)) << l;
             EXPECT_EQ(r.out().rfind("test_korcurarray1:\n", 0), 0u);
             if (r.reached()) EXPECT_NE(r.out(), clean) << "a fault met without a report";
             // The one documented loss: the release's read of the device
             // copy failed, so curarray_free could not find its two tables.
             static const std::string lost_tables = "debug: error trap 3 :invalid argument\n";
             if (r.kind() == fault::memcpy && r.out().size() > lost_tables.size() &&
                 r.out().compare(r.out().size() - lost_tables.size(), lost_tables.size(), lost_tables) == 0) {
                 r.allow_lost(2);
             }
         }},
    };
}

TEST_F(fault_sweep, mirrored_array_operations) { sweep_all(curarray_scenarios(), 2); }

// ---- Buffer operations -----------------------------------------------------

// Nothing, or exactly the driver's one line with a runtime text.
void expect_driver_output(const fault_run& r, const char* driver) {
    if (r.out().empty()) return;
    const std::regex line(std::string("korcu::") + driver + " error: [a-z ]+\n");
    EXPECT_TRUE(std::regex_match(r.out(), line)) << r.out();
}

// Values whose sum, minimum and maximum are exact in float in any order.
std::vector<float> integers(int n) {
    std::vector<float> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[std::size_t(i)] = float((i * 37) % 101 - 50);
    return v;
}

scenario sum_scenario(int n) {
    return [n](fault_run& r) {
        const std::vector<float> v = integers(n);
        device_buffer<float> buf(v);
        float exact = 0.0f;
        for (float x : v) exact += x;
        float sum = -1.0f;
        r([&] { sum = vedariv::dbuff_sum(buf.get(), n); });
        expect_driver_output(r, "dbuff_sum");
        EXPECT_THAT(sum, AnyOf(Eq(exact), Eq(0.0f)));
        r.expect_reported(false);
        EXPECT_EQ(buf.read(), v) << "the buffer changed";
    };
}

scenario minmax_scenario(int n) {
    return [n](fault_run& r) {
        const std::vector<float> v = integers(n);
        device_buffer<float> buf(v);
        const auto [least, greatest] = std::minmax_element(v.begin(), v.end());
        float lo = 99.0f, hi = 99.0f;
        r([&] { vedariv::dbuff_minmax(buf.get(), n, &lo, &hi); });
        expect_driver_output(r, "dbuff_minmax");
        EXPECT_THAT(lo, AnyOf(Eq(*least), Eq(0.0f)));
        EXPECT_THAT(hi, AnyOf(Eq(*greatest), Eq(0.0f)));
        r.expect_reported(false);
        EXPECT_EQ(buf.read(), v) << "the buffer changed";
    };
}

enum class fill { uniform32, normal32, uniform64 };

void run_fill(fill f, float* buf, int n, long* seed, int blocks, int threads) {
    if (f == fill::uniform64) {
        vedariv::dbuff_rand_dpr64(buf, n, seed, blocks, threads);
        return;
    }
    int s = int(*seed);
    if (f == fill::uniform32) vedariv::dbuff_rand_dpr32(buf, n, &s, blocks, threads);
    else vedariv::dbuff_rand_dpr32n(buf, n, &s, blocks, threads);
    *seed = s;
}

scenario fill_scenario(fill f) {
    return [f](fault_run& r) {
        const int n = 100, blocks = 2, threads = 8;
        const std::vector<float> before(n, -1.0f);
        // The result of an undisturbed call, on a buffer of its own.
        long expected_seed = 15;
        std::vector<float> expected;
        {
            device_buffer<float> ref(before);
            run_fill(f, ref.get(), n, &expected_seed, blocks, threads);
            expected = ref.read();
        }
        device_buffer<float> buf(before);
        long seed = 15;
        r([&] { run_fill(f, buf.get(), n, &seed, blocks, threads); });
        expect_driver_output(r, f == fill::uniform64 ? "dbuff_rand_dpr64" : "dbuff_rand_dpr32");
        const std::vector<float> after = buf.read();
        // Never a partial fill, nor one drawn from seeds that did not arrive.
        EXPECT_TRUE(after == expected || after == before) << "a partial or wrong fill";
        EXPECT_THAT(seed, AnyOf(Eq(15L), Eq(expected_seed)));
        if (after == expected) EXPECT_EQ(seed, expected_seed);
        r.expect_reported(false);
        if (after != expected) EXPECT_FALSE(r.out().empty()) << "a buffer left unfilled without the driver's message";
    };
}

std::vector<std::pair<const char*, scenario>> dops_scenarios() {
    return {
        {"dbuff_sum (1 thread)", sum_scenario(60)},
        {"dbuff_sum (10 x 22 threads)", sum_scenario(5000)},
        {"dbuff_minmax (1 thread)", minmax_scenario(20)},
        {"dbuff_minmax (25 x 14 threads)", minmax_scenario(5000)},
        {"dbuff_setall",
         [](fault_run& r) {
             const std::vector<float> v = integers(1000);
             device_buffer<float> buf(v);
             r([&] { vedariv::dbuff_setall(buf.get(), 1000, 2.5f, 4, 8); });
             expect_driver_output(r, "dbuff_setall");
             const std::vector<float> after = buf.read();
             EXPECT_TRUE(after == std::vector<float>(1000, 2.5f) || after == v) << "a partial fill";
             r.expect_reported(false);
             if (after == v) EXPECT_TRUE(r.visible(false)) << "a buffer left unfilled without a report";
         }},
        {"dbuff_rand_dpr32", fill_scenario(fill::uniform32)},
        {"dbuff_rand_dpr32n", fill_scenario(fill::normal32)},
        {"dbuff_rand_dpr64", fill_scenario(fill::uniform64)},
        {"fwrite_ndarray_device",
         [](fault_run& r) {
             const std::vector<float> v = integers(6);
             device_buffer<float> buf(v);
             vedariv::cuarray<int> shape;
             shape.resize(2);
             shape.data[0] = 2;
             shape.data[1] = 3;
             std::FILE* fp = std::tmpfile();
             ASSERT_NE(fp, nullptr);
             int status = 0;
             r([&] { status = vedariv::fwrite_ndarray_device(fp, &shape, buf.get(), 6); });
             EXPECT_THAT(status, AnyOf(1, -6));
             r.expect_reported(status != 1);
             EXPECT_EQ(r.pending(), cudaSuccess) << "the failed copy's error left pending";
             // The whole record, or nothing of it.
             std::fflush(fp);
             std::fseek(fp, 0, SEEK_END);
             const long size = std::ftell(fp);
             if (status == 1) {
                 EXPECT_EQ(size, 4 + 8 + 24);
                 std::rewind(fp);
                 int head[3] = {};
                 std::vector<float> elements(6);
                 EXPECT_EQ(std::fread(head, sizeof(int), 3, fp), 3u);
                 EXPECT_EQ(std::fread(elements.data(), sizeof(float), 6, fp), 6u);
                 EXPECT_EQ(std::vector<int>(head, head + 3), (std::vector<int>{2, 2, 3}));
                 EXPECT_EQ(elements, v);
             } else {
                 EXPECT_EQ(size, 0) << "a failed copy left part of a record";
                 EXPECT_TRUE(std::regex_match(r.out(), std::regex("fwrite_ndarray_device: the copy from the device "
                                                                  "failed: [a-z ]+\n")))
                     << r.out();
             }
             std::fclose(fp);
         }},
    };
}

TEST_F(fault_sweep, buffer_operations) { sweep_all(dops_scenarios()); }

// ---- The random-fill self-test ---------------------------------------------


// Makes dir the working directory for the scope.
class working_dir {
public:
    explicit working_dir(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
    ~working_dir() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

const char* const fill_file = "test_scripts/test_dbuff_rand_dpr32.bin";

// The self-test's lines, with a fill's message or the writer's refusal
// where a fault shows up.
const std::regex& dpr32_selftest_line() {
    // The records' side is the build's (smaller in the sanitizer builds).
    static const std::string side = std::to_string(RUVOVERA3_SELFTEST_FILL_SIDE);
    static const std::regex line("Tests of dbuff_rand_dpr32\\.\\.\\.|dbuff_rand_dpr32n? exec time: [0-9]+\\.[0-9]{3} msec|"
                                 "copy \\(" + side + "," + side +
                                 "\\) to host time: [0-9]+\\.[0-9]{3} msec|korcu::dbuff_rand_dpr32 error: [a-z ]+|"
                                 "fwrite_ndarray: [^\n]+");
    return line;
}

TEST_F(fault_sweep, random_fill_self_test) {
    temp_dir dir;
    fs::create_directory(dir.path() / "test_scripts");
    // The records go nowhere: this sweep is about the device side.
    fs::create_symlink("/dev/null", dir.path() / fill_file);
    working_dir in(dir.path());
    const int total = sweep("test_dbuff_rand_dpr32 (self-test)", [](fault_run& r) {
                          r([] { vedariv::test_dbuff_rand_dpr32(); });
                          std::istringstream lines(r.out());
                          int count = 0;
                          for (std::string l; std::getline(lines, l); ++count) {
                              EXPECT_TRUE(std::regex_match(l, dpr32_selftest_line())) << l;
                          }
                          EXPECT_GE(count, 2) << r.out();
                          r.expect_reported(false);
                      }).total();
    std::printf("[ faults   ] fault points covered: %d\n", total);
    testing::Test::RecordProperty("fault_points", total);
}


// The runtime's other allocating and copying calls obey the armed faults as
// cudaMalloc and cudaMemcpy do: the call fails with their error, allocates or
// changes nothing, and the next call works.
__device__ int fault_symbol[4];

TEST_F(fault_sweep, the_other_allocating_and_copying_calls_fail_where_armed) {
    const long long live = hr::live_allocations();
    void* p = nullptr;
    std::size_t pitch = 0;
    char mine[64] = {};
    const std::vector<std::pair<const char*, std::function<cudaError_t()>>> allocations = {
        {"cudaMallocManaged", [&] { return cudaMallocManaged(&p, 64); }},
        {"cudaMallocHost", [&] { return cudaMallocHost(&p, 64); }},
        {"cudaHostAlloc", [&] { return cudaHostAlloc(&p, 64, cudaHostAllocMapped); }},
        {"cudaMallocPitch", [&] { return cudaMallocPitch(&p, &pitch, 64, 4); }},
        {"cudaHostRegister", [&] { return cudaHostRegister(mine, sizeof mine, 0); }},
    };
    for (const auto& [name, run] : allocations) {
        SCOPED_TRACE(name);
        hr::fail_malloc(1);
        EXPECT_EQ(run(), cudaErrorMemoryAllocation);
        EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(pitch, 0u);
        EXPECT_EQ(hr::live_allocations(), live);
    }
    // Not registered by the failed call.
    EXPECT_EQ(cudaHostUnregister(mine), cudaErrorHostMemoryNotRegistered);
    cudaGetLastError();

    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 4 * sizeof(int)), cudaSuccess);
    const int ones[4] = {1, 1, 1, 1};
    ASSERT_EQ(cudaMemcpy(d, ones, sizeof ones, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpyToSymbol(fault_symbol, ones, sizeof ones), cudaSuccess);
    int host[4] = {7, 7, 7, 7};
    const std::vector<std::pair<const char*, std::function<cudaError_t()>>> copies = {
        {"cudaMemset", [&] { return cudaMemset(d, 0, sizeof ones); }},
        {"cudaMemsetAsync", [&] { return cudaMemsetAsync(d, 0, sizeof ones); }},
        {"cudaMemcpyAsync", [&] { return cudaMemcpyAsync(d, host, sizeof host, cudaMemcpyHostToDevice); }},
        {"cudaMemcpyToSymbol", [&] { return cudaMemcpyToSymbol(fault_symbol, host, sizeof host); }},
        {"cudaMemcpyFromSymbol", [&] { return cudaMemcpyFromSymbol(host, fault_symbol, sizeof host); }},
        {"cudaMemcpy2D", [&] { return cudaMemcpy2D(d, 8, host, 8, 8, 2, cudaMemcpyHostToDevice); }},
        {"cudaMemcpy2DAsync", [&] { return cudaMemcpy2DAsync(host, 8, d, 8, 8, 2, cudaMemcpyDeviceToHost); }},
    };
    for (const auto& [name, run] : copies) {
        SCOPED_TRACE(name);
        hr::fail_memcpy(1);
        EXPECT_EQ(run(), cudaErrorInvalidValue);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    }
    int back[4] = {};
    ASSERT_EQ(cudaMemcpy(back, d, sizeof back, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(std::vector<int>(back, back + 4), std::vector<int>(4, 1));
    ASSERT_EQ(cudaMemcpyFromSymbol(back, fault_symbol, sizeof back), cudaSuccess);
    EXPECT_EQ(std::vector<int>(back, back + 4), std::vector<int>(4, 1));
    EXPECT_EQ(std::vector<int>(host, host + 4), std::vector<int>(4, 7));
    EXPECT_EQ(cudaMemset(d, 0, sizeof ones), cudaSuccess);  // disarmed after one
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// A device buffer the self-test cannot allocate leaves nothing to fill or
// copy back; the run must say so rather than print its timings as usual and
// write two records of zeros.
TEST_F(fault_sweep, random_fill_self_test_reports_a_failed_buffer_allocation) {
    temp_dir dir;
    fs::create_directory(dir.path() / "test_scripts");
    fs::create_symlink("/dev/null", dir.path() / fill_file);
    working_dir in(dir.path());
    hr::fail_malloc(1);  // the device buffer: the fills allocate theirs later
    const std::string out = captured_stdout(vedariv::test_dbuff_rand_dpr32);
    EXPECT_EQ(hr::launch_count(), 0);
    EXPECT_EQ(out, "Tests of dbuff_rand_dpr32...\nkorcu::dbuff_rand_dpr32 error: out of memory\n");
}

// ---- A full disk -------------------------------------------------------------

bool have_dev_full() {
    std::FILE* fp = std::fopen("/dev/full", "w");
    if (fp == nullptr) return false;
    std::fclose(fp);
    return true;
}

TEST(full_disk, the_writer_reports_a_record_that_does_not_fit) {
    if (!have_dev_full()) GTEST_SKIP() << "no /dev/full";
    cuarray<int> shape;
    shape.resize(2);
    shape.data[0] = 300;
    shape.data[1] = 400;  // 480,012 bytes: more than a stream buffer holds
    cuarray<float> big;
    big.resize(300 * 400);
    std::FILE* fp = std::fopen("/dev/full", "w");
    ASSERT_NE(fp, nullptr);
    int result = 0;
    std::string out = captured_stdout([&] { result = vedariv::fwrite_ndarray(fp, &shape, &big); });
    EXPECT_EQ(result, -4);
    EXPECT_EQ(out.rfind("fwrite_ndarray:", 0), 0u) << out;
    std::fclose(fp);

    // A small record fits the stream's buffer, so the failure shows at the
    // caller's flush or close, which reports it; unbuffered, the writer
    // itself reports it.
    shape.resize(1);
    shape.data[0] = 3;
    big.resize(3);
    // (Not captured: capturing flushes every stream, this one too.)
    fp = std::fopen("/dev/full", "w");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(vedariv::fwrite_ndarray(fp, &shape, &big), 1);
    errno = 0;
    EXPECT_NE(std::fflush(fp), 0);
    EXPECT_EQ(errno, ENOSPC);
    std::fclose(fp);

    fp = std::fopen("/dev/full", "w");
    ASSERT_NE(fp, nullptr);
    std::setvbuf(fp, nullptr, _IONBF, 0);
    out = captured_stdout([&] { result = vedariv::fwrite_ndarray(fp, &shape, &big); });
    EXPECT_EQ(result, -4);
    EXPECT_EQ(out.rfind("fwrite_ndarray:", 0), 0u) << out;
    std::fclose(fp);
}

TEST(full_disk, the_random_fill_self_test_reports_the_failed_writes) {
    if (!have_dev_full()) GTEST_SKIP() << "no /dev/full";
    temp_dir dir;
    fs::create_directory(dir.path() / "test_scripts");
    fs::create_symlink("/dev/full", dir.path() / fill_file);
    const std::string cmd = "cd '" + dir.path().string() + "' && '" RUVOVERA3_SELFTEST_EXE
                            "' test_dbuff_rand_dpr32 > stdout.txt 2>&1";
    const int rc = std::system(cmd.c_str());
    std::ifstream f(dir.path() / "stdout.txt");
    std::stringstream ss;
    ss << f.rdbuf();
    std::string out = ss.str();
    // The runner names the self-test whose file was not written, last.
    const std::string verdict = "ruvovera3_selftest: test_dbuff_rand_dpr32 failed: a record was not written\n";
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << rc << "\n" << out;
    ASSERT_GE(out.size(), verdict.size()) << out;
    EXPECT_EQ(out.substr(out.size() - verdict.size()), verdict);
    out.resize(out.size() - verdict.size());
    std::istringstream lines(out);
    int refusals = 0;
    for (std::string l; std::getline(lines, l);) {
        EXPECT_TRUE(std::regex_match(l, dpr32_selftest_line())) << l;
        refusals += l.rfind("fwrite_ndarray:", 0) == 0;
    }
    EXPECT_EQ(refusals, 2) << "each of the two records must be reported as not written:\n" << out;
}

}  // namespace
