// One two-sided model of a mirrored array, shared by the unit test, the fault
// sweep and the fuzz target: the device side of a curarray<int> read through
// plain copies, the invariants a record keeps, changes made through the
// device copy as a kernel or a caller would make them, and a plain model of
// both sides to compare a record with. Free of the test framework: a check
// returns what is wrong, empty when nothing is.
#ifndef RUVOVERA3_TESTS_SUPPORT_CURARRAY_MODEL_HPP
#define RUVOVERA3_TESTS_SUPPORT_CURARRAY_MODEL_HPP

#include "ruvovera3.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace mirror_model {

using record = vedariv::curarray<int>;
using table = std::vector<std::vector<int>>;

inline int current_device() {
    int d = -1;
    cudaGetDevice(&d);
    return d;
}

// The device whose allocation holds address p; -1 when none does.
inline int device_holding(const void* p) {
#if RUVOVERA3_BACKEND_CUDA
    cudaPointerAttributes a{};
    if (cudaPointerGetAttributes(&a, p) != cudaSuccess) {
        (void)cudaGetLastError();
        return -1;
    }
    return a.type == cudaMemoryTypeDevice ? a.device : -1;
#else
    return vedariv::host_runtime::device_of(p);
#endif
}

inline table host_side(const record& q) {
    table t(std::size_t(q.N > 0 ? q.N : 0));
    for (int i = 0; i < q.N; ++i) {
        if (q.hostarrays[i] != nullptr && q.Narr[i] > 0) t[i].assign(q.hostarrays[i], q.hostarrays[i] + q.Narr[i]);
    }
    return t;
}

// Sets up q on the host with the sub-arrays of t, recording `device`.
inline bool fill_host(record& q, const table& t, int device = 0) {
    if (vedariv::curarray_host_init(&q, device, int(t.size())) != 1) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (vedariv::curarray_resize(&q, int(i), int(t[i].size())) != 1) return false;
        for (std::size_t j = 0; j < t[i].size(); ++j) q.hostarrays[i][j] = t[i][j];
    }
    return true;
}

// The device side as plain copies read it through the device copy.
struct device_view {
    bool ok = false;  // every copy arrived
    record copy;
    std::vector<int> lengths;
    std::vector<int*> ptrs;
    table data;  // elements of each sub-array with a positive length and storage

    bool operator==(const device_view& o) const {
        return ok == o.ok && copy.device == o.copy.device && copy.N == o.copy.N && copy.Narr == o.copy.Narr &&
               copy.devarrays == o.copy.devarrays && lengths == o.lengths && ptrs == o.ptrs && data == o.data;
    }
};

inline device_view read_device(const record& q) {
    device_view d;
    if (q.devptr == nullptr) return d;
    if (cudaMemcpy(&d.copy, q.devptr, sizeof(record), cudaMemcpyDeviceToHost) != cudaSuccess) return d;
    const std::size_t n = std::size_t(d.copy.N > 0 ? d.copy.N : 0);
    d.lengths.resize(n);
    d.ptrs.resize(n);
    d.data.resize(n);
    if (n > 0 && (cudaMemcpy(d.lengths.data(), d.copy.Narr, n * sizeof(int), cudaMemcpyDeviceToHost) != cudaSuccess ||
                  cudaMemcpy(d.ptrs.data(), d.copy.devarrays, n * sizeof(int*), cudaMemcpyDeviceToHost) !=
                      cudaSuccess)) {
        return d;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (d.lengths[i] <= 0 || d.ptrs[i] == nullptr) continue;
        d.data[i].resize(std::size_t(d.lengths[i]));
        if (cudaMemcpy(d.data[i].data(), d.ptrs[i], d.data[i].size() * sizeof(int), cudaMemcpyDeviceToHost) !=
            cudaSuccess) {
            return d;
        }
    }
    d.ok = true;
    return d;
}

// The host-side invariants: lengths of 0 or more, host storage exactly for
// the non-empty sub-arrays, and a host-only record names no device storage.
inline std::string host_problem(const record& q) {
    if (q.N < 0) return "negative N";
    if (q.N > 0 && (q.Narr == nullptr || q.hostarrays == nullptr || q.devarrays == nullptr)) {
        return "N " + std::to_string(q.N) + " without tables";
    }
    for (int i = 0; i < q.N; ++i) {
        const std::string sub = "sub-array " + std::to_string(i);
        if (q.Narr[i] < 0) return sub + " has length " + std::to_string(q.Narr[i]);
        if ((q.hostarrays[i] != nullptr) != (q.Narr[i] > 0)) {
            return sub + " of length " + std::to_string(q.Narr[i]) +
                   (q.hostarrays[i] != nullptr ? " has" : " lacks") + " host storage";
        }
        if (q.devptr == nullptr && q.devarrays[i] != nullptr) return "host-only record names device storage for " + sub;
    }
    return "";
}

// The invariants every operation keeps, on both sides: the device copy and
// its tables on the record's device, every positive device length backed by
// storage there, an unmirrored sub-array without storage. Device-side changes
// to the pointer table reach the host only at the next push or pull;
// `tables_agree` false allows for them.
inline std::string record_problem(const record& q, bool tables_agree = true) {
    if (std::string p = host_problem(q); !p.empty()) return p;
    if (q.devptr == nullptr) return "";
    const device_view d = read_device(q);
    if (!d.ok) return "device side unreadable";
    if (d.copy.device != q.device || d.copy.N != q.N || d.copy.devptr != nullptr || d.copy.hostarrays != nullptr) {
        return "device copy fields: device " + std::to_string(d.copy.device) + " N " + std::to_string(d.copy.N);
    }
    if (device_holding(q.devptr) != q.device) return "device copy on another device";
    if (q.N > 0 && (device_holding(d.copy.Narr) != q.device || device_holding(d.copy.devarrays) != q.device)) {
        return "device tables missing or on another device";
    }
    for (int i = 0; i < q.N; ++i) {
        const std::string sub = "sub-array " + std::to_string(i);
        if (tables_agree && d.ptrs[i] != q.devarrays[i]) return "pointer tables differ at " + std::to_string(i);
        if (d.lengths[i] == vedariv::curarray_unmirrored) {
            if (d.ptrs[i] != nullptr) return "unmirrored " + sub + " has device storage";
            continue;
        }
        if (d.lengths[i] < 0) return sub + " has device length " + std::to_string(d.lengths[i]);
        if (d.lengths[i] > 0 && (device_holding(d.ptrs[i]) != q.device ||
                                 device_holding(d.ptrs[i] + d.lengths[i] - 1) != q.device)) {
            return sub + " of device length " + std::to_string(d.lengths[i]) + " lacks device storage on device " +
                   std::to_string(q.device);
        }
    }
    return "";
}

// Consistent, and the device side equals the host side: the state after a
// successful curarray_device_new or curarray_push.
inline std::string mirror_problem(const record& q) {
    if (std::string p = record_problem(q); !p.empty()) return p;
    if (q.devptr == nullptr) return "no device side";
    const device_view d = read_device(q);
    for (int i = 0; i < q.N; ++i) {
        const std::string sub = "sub-array " + std::to_string(i);
        if (d.lengths[i] != q.Narr[i]) {
            return sub + ": device length " + std::to_string(d.lengths[i]) + ", host " + std::to_string(q.Narr[i]);
        }
        if ((d.ptrs[i] != nullptr) != (q.Narr[i] > 0)) return sub + ": device storage does not match its length";
    }
    if (d.data != host_side(q)) return "device data differ from host data";
    return "";
}

// ---- Changes through the device copy ---------------------------------------
// Plain copies into the device tables and elements, as a kernel or a caller
// working through the device copy would make them; false when one fails.

inline bool write_device_length(const record& q, int i, int length) {
    const device_view d = read_device(q);
    return d.ok && cudaMemcpy(d.copy.Narr + i, &length, sizeof(int), cudaMemcpyHostToDevice) == cudaSuccess;
}

inline bool write_device_element(const record& q, int i, int j, int value) {
    const device_view d = read_device(q);
    return d.ok && cudaMemcpy(d.ptrs[i] + j, &value, sizeof(int), cudaMemcpyHostToDevice) == cudaSuccess;
}

inline bool swap_device_entries(const record& q, int i, int k) {
    const device_view d = read_device(q);
    return d.ok &&
           cudaMemcpy(d.copy.Narr + i, &d.lengths[k], sizeof(int), cudaMemcpyHostToDevice) == cudaSuccess &&
           cudaMemcpy(d.copy.Narr + k, &d.lengths[i], sizeof(int), cudaMemcpyHostToDevice) == cudaSuccess &&
           cudaMemcpy(d.copy.devarrays + i, &d.ptrs[k], sizeof(int*), cudaMemcpyHostToDevice) == cudaSuccess &&
           cudaMemcpy(d.copy.devarrays + k, &d.ptrs[i], sizeof(int*), cudaMemcpyHostToDevice) == cudaSuccess;
}

// Hands sub-array i new device storage holding `values` (on the record's
// device) and releases its old storage: the host still names the old one
// until the next pull or push. The new storage, or null when a step failed.
inline int* replace_device_storage(const record& q, int i, const std::vector<int>& values) {
    const int saved = current_device();
    cudaSetDevice(q.device);
    int* p = nullptr;
    const int length = int(values.size());
    const device_view d = read_device(q);
    const bool done =
        d.ok && cudaMalloc(&p, values.size() * sizeof(int)) == cudaSuccess &&
        cudaMemcpy(p, values.data(), values.size() * sizeof(int), cudaMemcpyHostToDevice) == cudaSuccess &&
        (d.ptrs[i] == nullptr || cudaFree(d.ptrs[i]) == cudaSuccess) &&
        cudaMemcpy(d.copy.Narr + i, &length, sizeof(int), cudaMemcpyHostToDevice) == cudaSuccess &&
        cudaMemcpy(d.copy.devarrays + i, &p, sizeof(int*), cudaMemcpyHostToDevice) == cudaSuccess;
    cudaSetDevice(saved);
    return done ? p : nullptr;
}

// ---- The model -------------------------------------------------------------

// Both sides of a record as plain tables, moved by the same operations.
struct model {
    bool mirrored = false;
    bool pointers_moved = false;        // device pointer table changed since the last push or pull
    bool pointers_handed_over = false;  // device storage replaced since the last push or pull
    int device = -1;
    table host, dev;               // dev[i] empty where the sub-array is unmirrored
    std::vector<bool> unmirrored;  // left by a failed push until a push completes them

    // After curarray_host_init: n empty sub-arrays on the host only.
    void init(int n) {
        *this = model{};
        host.assign(std::size_t(n > 0 ? n : 0), {});
        unmirrored.assign(host.size(), false);
    }
    bool any_unmirrored() const {
        for (bool u : unmirrored) {
            if (u) return true;
        }
        return false;
    }
    // After a build on `on_device`, or a push, that mirrored every sub-array.
    void built(int on_device) {
        mirrored = true;
        device = on_device;
        pushed();
    }
    void pushed() {
        dev = host;
        unmirrored.assign(host.size(), false);
        pointers_moved = pointers_handed_over = false;
    }
    // After a pull: the unmirrored sub-arrays keep their host data.
    void pulled() {
        for (std::size_t i = 0; i < host.size(); ++i) {
            if (!unmirrored[i]) host[i] = dev[i];
        }
        pointers_moved = pointers_handed_over = false;
    }
    int push_status() const { return mirrored ? 1 : -2; }
    int pull_status() const { return !mirrored ? -2 : any_unmirrored() ? -8 : 1; }
    // The test kernel: element j of every sub-array it reaches becomes j.
    void kernel_ran() {
        for (auto& a : dev) {
            for (std::size_t j = 0; j < a.size(); ++j) a[j] = int(j);
        }
    }
    // After a push of a mirrored record that ran with a fault armed, from its
    // status and what the device side shows; false for a status such a push
    // does not return.
    bool push_failed(int status, const record& q) {
        if (status == -3 || status == -4) return true;  // nothing changed
        if (status == -7 || status == -8) {             // the device side is gone
            mirrored = false;
            pointers_moved = pointers_handed_over = false;
            return true;
        }
        if (status != 1 && status != -5 && status != -6) return false;
        pushed();
        const device_view d = read_device(q);
        for (std::size_t i = 0; d.ok && i < d.lengths.size() && i < dev.size(); ++i) {
            if (d.lengths[i] != vedariv::curarray_unmirrored) continue;
            unmirrored[i] = true;
            dev[i].clear();
        }
        return true;
    }
};

// What differs between the record and the model.
inline std::string model_problem(const record& q, const model& m) {
    if (std::string c = record_problem(q, !m.pointers_moved); !c.empty()) return c;
    if (host_side(q) != m.host) return "host side differs from the model";
    if ((q.devptr != nullptr) != m.mirrored) return "device side present or missing";
    if (!m.mirrored) return "";
    if (q.device != m.device) return "record on device " + std::to_string(q.device);
    const device_view d = read_device(q);
    for (int i = 0; i < q.N; ++i) {
        const std::string sub = std::to_string(i);
        if (m.unmirrored[i]) {
            if (d.lengths[i] != vedariv::curarray_unmirrored) return "sub-array " + sub + " mirrored";
            continue;
        }
        if (d.lengths[i] != int(m.dev[i].size())) return "device length of " + sub;
        if (d.data[i] != m.dev[i]) return "device data of " + sub;
    }
    return "";
}

}  // namespace mirror_model

#endif  // RUVOVERA3_TESTS_SUPPORT_CURARRAY_MODEL_HPP
