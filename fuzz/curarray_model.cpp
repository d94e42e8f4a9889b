// Random sequences of mirrored-array operations, chosen by the input, applied
// to a curarray<int> and to a plain model of its two sides, compared after
// every step. Some steps run with a runtime fault armed: then only the
// invariants are checked, and the caller's recovery (a push, or a rebuild)
// must bring the sides together again. At the end everything is released
// and no device allocation may remain.
#include "ruvovera3.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace hr = vedariv::host_runtime;
using vedariv::curarray;
using table = std::vector<std::vector<int>>;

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

table host_side(const curarray<int>& q) {
    table t(std::size_t(q.N > 0 ? q.N : 0));
    for (int i = 0; i < q.N; ++i) {
        if (q.Narr[i] > 0 && q.hostarrays[i] != nullptr) t[i].assign(q.hostarrays[i], q.hostarrays[i] + q.Narr[i]);
    }
    return t;
}

// The device side through plain copies; empty optional on any failure.
struct device_side {
    bool ok = false;
    curarray<int> copy;
    std::vector<int> lengths;
    std::vector<int*> ptrs;
    table data;
};

device_side read_device(const curarray<int>& q) {
    device_side d;
    if (q.devptr == nullptr || cudaMemcpy(&d.copy, q.devptr, sizeof d.copy, cudaMemcpyDeviceToHost) != cudaSuccess) {
        return d;
    }
    const int n = d.copy.N;
    if (n < 0 || n != q.N) return d;
    d.lengths.resize(std::size_t(n));
    d.ptrs.resize(std::size_t(n));
    d.data.resize(std::size_t(n));
    if (n > 0 && (cudaMemcpy(d.lengths.data(), d.copy.Narr, n * sizeof(int), cudaMemcpyDeviceToHost) != cudaSuccess ||
                  cudaMemcpy(d.ptrs.data(), d.copy.devarrays, n * sizeof(int*), cudaMemcpyDeviceToHost) !=
                      cudaSuccess)) {
        return d;
    }
    for (int i = 0; i < n; ++i) {
        if (d.lengths[i] == vedariv::curarray_unmirrored && d.ptrs[i] == nullptr) continue;
        if (d.lengths[i] < 0 || (d.lengths[i] > 0) != (d.ptrs[i] != nullptr)) return d;
        d.data[i].resize(std::size_t(d.lengths[i]));
        if (d.lengths[i] > 0 && cudaMemcpy(d.data[i].data(), d.ptrs[i], d.lengths[i] * sizeof(int),
                                           cudaMemcpyDeviceToHost) != cudaSuccess) {
            return d;
        }
    }
    d.ok = true;
    return d;
}

// The host-side invariants, and a readable device side where there is one.
std::string check_consistent(const curarray<int>& q) {
    if (q.N < 0) return "negative N";
    if (q.N > 0 && (q.Narr == nullptr || q.hostarrays == nullptr || q.devarrays == nullptr)) return "missing tables";
    for (int i = 0; i < q.N; ++i) {
        if (q.Narr[i] < 0) return "negative length";
        if ((q.hostarrays[i] != nullptr) != (q.Narr[i] > 0)) return "host storage does not match the length";
        if (q.devptr == nullptr && q.devarrays[i] != nullptr) return "host-only record names device storage";
    }
    if (q.devptr != nullptr) {
        const device_side d = read_device(q);
        if (!d.ok) return "device side unreadable";
        if (hr::device_of(q.devptr) != q.device) return "device copy on another device";
        for (int i = 0; i < q.N; ++i) {
            if (d.ptrs[i] != q.devarrays[i]) return "pointer tables differ";
        }
    }
    return "";
}

struct model {
    bool mirrored = false;
    int device = -1;
    table host, dev;
};

std::string compare(const curarray<int>& q, const model& m) {
    if (std::string c = check_consistent(q); !c.empty()) return c;
    if (host_side(q) != m.host) return "host side differs from the model";
    if ((q.devptr != nullptr) != m.mirrored) return "device side present or missing";
    if (!m.mirrored) return "";
    if (q.device != m.device) return "record on another device";
    if (read_device(q).data != m.dev) return "device side differs from the model";
    return "";
}

void write_device_element(const curarray<int>& q, int i, int j, int value) {
    const device_side d = read_device(q);
    if (d.ok) cudaMemcpy(d.ptrs[i] + j, &value, sizeof value, cudaMemcpyHostToDevice);
}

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
    curarray<int> q;
    model m;
    const int n0 = in.pick(0, 5);
    if (vedariv::curarray_host_init(&q, 0, n0) != 1) fail(0, "host_init");
    m.host.assign(std::size_t(n0), {});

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
                write_device_element(q, i, j, m.dev[i][j]);
            }
        } else if (op == 4 && m.mirrored) {
            cudaSetDevice(q.device);
            vedariv::launch_kernel(vedariv::test_korcurarray1_kf1, in.pick(1, 3), in.pick(1, 3), q.devptr);
            if (cudaDeviceSynchronize() != cudaSuccess) fail(step, "the kernel failed");
            cudaSetDevice(caller);
            for (auto& a : m.dev) {
                for (std::size_t j = 0; j < a.size(); ++j) a[j] = int(j);
            }
        } else if (op == 5) {
            status = vedariv::curarray_push(&q);
            expected = m.mirrored ? 1 : -2;
            if (m.mirrored) m.dev = m.host;
        } else if (op == 6) {
            status = vedariv::curarray_pull(&q);
            expected = m.mirrored ? 1 : -2;
            if (m.mirrored) m.host = m.dev;
        } else if (op == 7) {
            status = vedariv::curarray_device_delete(&q);
            m.mirrored = false;
        } else if (op == 8) {
            status = vedariv::curarray_device_new(&q);
            m.mirrored = true;
            m.device = caller;
            m.dev = m.host;
        } else if (op == 9 && in.pick(0, 3) == 0) {
            const int count = in.pick(0, 5);
            status = vedariv::curarray_host_init(&q, in.pick(0, 1), count);
            m = model{};
            m.host.assign(std::size_t(count), {});
        } else if (op == 10) {
            // One operation with its kth malloc, copy or launch failing.
            const int kind = in.pick(0, 2), k = in.pick(1, 12), which = in.pick(0, 3);
            if (kind == 0) hr::fail_malloc(k);
            else if (kind == 1) hr::fail_memcpy(k);
            else hr::fail_launch(k);
            if (which == 0) status = vedariv::curarray_push(&q);
            else if (which == 1) status = vedariv::curarray_pull(&q);
            else if (which == 2) status = vedariv::curarray_device_new(&q);
            else status = vedariv::curarray_device_delete(&q);
            hr::fail_malloc(0);
            hr::fail_memcpy(0);
            hr::fail_launch(0);
            cudaGetLastError();
            if (which == 2 && status == 1) m.device = caller;
            int current = -1;
            cudaGetDevice(&current);
            if (which != 2 && current != caller) fail(step, "a faulted operation left another device current");
            if (std::string c = check_consistent(q); !c.empty()) fail(step, "after a fault: " + c);
            if (which == 0 && (status == -5 || status == -6)) {
                // What the host held before the failed push survives a pull.
                const table before = host_side(q);
                const int pulled = vedariv::curarray_pull(&q);
                if (pulled != 1 && pulled != -8) fail(step, "pull after a failed push: " + std::to_string(pulled));
                if (host_side(q) != before) fail(step, "a pull after a failed push lost host data");
            }
            // A pull may have taken some sub-arrays over; the host side is
            // what it is. The caller's recovery makes both sides equal.
            m.host = host_side(q);
            if (q.devptr != nullptr) {
                const int device = q.device;
                if (vedariv::curarray_push(&q) != 1) fail(step, "no push after a fault");
                m.mirrored = true;
                m.device = device;
            } else {
                m.mirrored = false;
            }
            m.dev = m.host;
            status = expected = 1;
        }
        if (status != expected) {
            fail(step, "operation " + std::to_string(op) + ": status " + std::to_string(status) + ", expected " +
                           std::to_string(expected));
        }
        if (std::string c = compare(q, m); !c.empty()) fail(step, "operation " + std::to_string(op) + ": " + c);
        int current = -1;
        cudaGetDevice(&current);
        if (op != 4 && current != caller) fail(step, "the caller's device was not restored");
        if (cudaGetLastError() != cudaSuccess) fail(step, "an error left pending");
    }
    if (vedariv::curarray_free(&q) != 1) fail(-1, "free");
    if (hr::live_allocations() != live) fail(-1, "device allocations leaked");
    hr::reset();
    return 0;
}
