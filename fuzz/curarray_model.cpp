// Random sequences of mirrored-array operations, chosen by the input, applied
// to a curarray<int> and to the tests' model of its two sides, compared after
// every step. Some steps run with a runtime fault armed: a faulted push is
// followed by the model exactly, and the pull after it must keep what the
// host held; after any other faulted operation only the invariants are
// checked, and the caller's recovery (a push, or a rebuild) must bring the
// sides together again. At the end everything is released and no device
// allocation may remain.
#include "ruvovera3.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/curarray_model.hpp"
#include "support/faults.hpp"

namespace {

namespace hr = vedariv::host_runtime;
using namespace mirror_model;
using fault_support::fault;

[[noreturn]] void fail(int step, const std::string& what) {
    std::fprintf(stderr, "curarray_model: step %d: %s\n", step, what.c_str());
    std::abort();
}

struct input {
    const std::uint8_t* data;
    std::size_t size;
    bool empty() const { return size == 0; }
    int pick(int lo, int hi) {  // in [lo, hi]
        if (size == 0) return lo;
        --size;
        return lo + int(*data++ % unsigned(hi - lo + 1));
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    hr::reset();
    hr::set_device_count(2);
    const long long live = hr::live_allocations();
    input in{data, size};
    record q;
    model m;
    const int n0 = in.pick(0, 5);
    if (vedariv::curarray_host_init(&q, 0, n0) != 1) fail(0, "host_init");
    m.init(n0);

    for (int step = 1; !in.empty() && step < 400; ++step) {
        const int caller = in.pick(0, 1);
        cudaSetDevice(caller);
        const int n = q.N;
        const int op = in.pick(0, 10);
        int status = 1, expected = 1;
        if (op <= 1) {
            const int i = in.pick(-1, n);
            const int length = in.pick(-2, 9);
            status = vedariv::curarray_resize(&q, i, length);
            if (i < 0 || i >= n) expected = -2;
            else m.host[i].resize(std::size_t(length > 0 ? length : 0), 0);
        } else if (op == 2 && n > 0) {
            const int i = in.pick(0, n - 1);
            if (!m.host[i].empty()) {
                const int j = in.pick(0, int(m.host[i].size()) - 1);
                q.hostarrays[i][j] = m.host[i][j] = in.pick(-100, 100);
            }
        } else if (op == 3 && m.mirrored && n > 0) {
            const int i = in.pick(0, n - 1);
            if (!m.dev[i].empty()) {
                const int j = in.pick(0, int(m.dev[i].size()) - 1);
                m.dev[i][j] = in.pick(-100, 100);
                if (!write_device_element(q, i, j, m.dev[i][j])) fail(step, "a device element could not be written");
            }
        } else if (op == 4 && m.mirrored) {
            cudaSetDevice(q.device);
            vedariv::launch_kernel(vedariv::test_korcurarray1_kf1, in.pick(1, 3), in.pick(1, 3), q.devptr);
            if (cudaDeviceSynchronize() != cudaSuccess) fail(step, "the kernel failed");
            cudaSetDevice(caller);
            m.kernel_ran();
        } else if (op == 5) {
            status = vedariv::curarray_push(&q);
            expected = m.push_status();
            if (m.mirrored) m.pushed();
        } else if (op == 6) {
            status = vedariv::curarray_pull(&q);
            expected = m.pull_status();
            if (m.mirrored) m.pulled();
        } else if (op == 7) {
            status = vedariv::curarray_device_delete(&q);
            m.mirrored = false;
        } else if (op == 8) {
            status = vedariv::curarray_device_new(&q);
            m.built(caller);
        } else if (op == 9 && in.pick(0, 3) == 0) {
            const int count = in.pick(0, 5);
            status = vedariv::curarray_host_init(&q, in.pick(0, 1), count);
            m.init(count);
        } else if (op == 10) {
            // One operation with its kth malloc, copy or launch failing.
            const int kind = in.pick(0, 2), k = in.pick(1, 12), which = in.pick(0, 3);
            fault_support::arm(fault(kind), k);
            if (which == 0) status = vedariv::curarray_push(&q);
            else if (which == 1) status = vedariv::curarray_pull(&q);
            else if (which == 2) status = vedariv::curarray_device_new(&q);
            else status = vedariv::curarray_device_delete(&q);
            fault_support::disarm_all();
            cudaGetLastError();
            if (which == 2 && status == 1) m.device = caller;
            if (which != 2 && current_device() != caller) fail(step, "a faulted operation left another device current");
            if (std::string c = record_problem(q); !c.empty()) fail(step, "after a fault: " + c);
            if (which == 0) {
                // The model follows a faulted push exactly, and a pull right
                // after it must keep what the host held.
                if (!m.mirrored) {
                    expected = -2;
                } else {
                    expected = status;
                    if (!m.push_failed(status, q)) fail(step, "a faulted push returned " + std::to_string(status));
                    if (std::string c = model_problem(q, m); !c.empty()) fail(step, "after a faulted push: " + c);
                    const int pulled = vedariv::curarray_pull(&q);
                    if (pulled != m.pull_status()) fail(step, "pull after a faulted push: " + std::to_string(pulled));
                    if (m.mirrored) m.pulled();
                }
            } else {
                // A pull may have taken some sub-arrays over; the host side
                // is what it is. The caller's recovery makes both sides equal.
                m.host = host_side(q);
                if (q.devptr != nullptr) {
                    const int device = q.device;
                    if (vedariv::curarray_push(&q) != 1) fail(step, "no push after a fault");
                    m.built(device);
                } else {
                    m.mirrored = false;
                    m.pushed();
                }
                status = expected = 1;
            }
        }
        if (status != expected) {
            fail(step, "operation " + std::to_string(op) + ": status " + std::to_string(status) + ", expected " +
                           std::to_string(expected));
        }
        if (std::string c = model_problem(q, m); !c.empty()) fail(step, "operation " + std::to_string(op) + ": " + c);
        if (op != 4 && current_device() != caller) fail(step, "the caller's device was not restored");
        if (cudaGetLastError() != cudaSuccess) fail(step, "an error left pending");
    }
    if (vedariv::curarray_free(&q) != 1) fail(-1, "free");
    if (hr::live_allocations() != live) fail(-1, "device allocations leaked");
    hr::reset();
    return 0;
}
