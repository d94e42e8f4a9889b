#include "korcurarray.hpp"

#include "korcu_cudafunctions.hpp"

#include <cstddef>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>

namespace vedariv {

namespace {

template <typename T>
bool host_tables_usable(const curarray<T>* rec) {
    if (rec->N < 0) return false;
    return rec->N == 0 || (rec->Narr != nullptr && rec->hostarrays != nullptr && rec->devarrays != nullptr);
}

std::size_t entries(int n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

// A host table of n entries from the non-throwing new[]; null when that fails.
template <typename E>
std::unique_ptr<E[]> host_table(std::size_t n) {
    return std::unique_ptr<E[]>(new (std::nothrow) E[n]);
}

// Selects the record's device for the calling thread and restores the
// previous one when it goes out of scope. A failed query leaves nothing to
// restore.
class device_switch {
public:
    explicit device_switch(int device) {
        saved_ok_ = cudaGetDevice(&saved_) == cudaSuccess;
        cudaSetDevice(device);
    }
    ~device_switch() {
        if (saved_ok_) cudaSetDevice(saved_);
    }
    device_switch(const device_switch&) = delete;
    device_switch& operator=(const device_switch&) = delete;

private:
    int saved_ = 0;
    bool saved_ok_ = false;
};

// Reads a device copy into a host local; on failure the local is left empty
// rather than holding whatever the failed copy left behind.
template <typename T>
bool read_device_record(const curarray<T>* drec, curarray<T>& local) {
    if (cudaMemcpy(&local, drec, sizeof(curarray<T>), cudaMemcpyDeviceToHost) == cudaSuccess) return true;
    local = curarray<T>();
    return false;
}

// Host copies of the device copy's pointer and length tables.
template <typename T>
struct device_tables {
    std::unique_ptr<T*[]> ptrs;
    std::unique_ptr<int[]> lens;

    explicit device_tables(int n) : ptrs(host_table<T*>(entries(n))), lens(host_table<int>(entries(n))) {}
    bool allocated() const { return ptrs != nullptr && lens != nullptr; }
    // Reads n entries of each table named by the device copy `local`: the
    // pointers first, the lengths only when the pointers arrived.
    bool read(const curarray<T>& local, int n) {
        return cudaMemcpy(ptrs.get(), local.devarrays, entries(n) * sizeof(T*), cudaMemcpyDeviceToHost) ==
                   cudaSuccess &&
               cudaMemcpy(lens.get(), local.Narr, entries(n) * sizeof(int), cudaMemcpyDeviceToHost) == cudaSuccess;
    }
};

// The one teardown of a device side: the sub-array storage listed in
// `blocks` (n entries, each set to null), then the pointer table and the
// length table that the device copy `local` names, then the device copy. The
// record is left host-only. The device's storage lives in the record's raw
// pointers, which only these release calls free.
template <typename T>
void release_device_side(curarray<T>* rec, const curarray<T>& local, T** blocks, std::size_t n) {
    for (std::size_t i = 0; blocks != nullptr && i < n; ++i) {
        if (blocks[i] != nullptr) {
            cudaFree(blocks[i]);
            blocks[i] = nullptr;
        }
    }
    if (local.devarrays != nullptr) cudaFree(local.devarrays);
    if (local.Narr != nullptr) cudaFree(local.Narr);
    if (rec->devptr != nullptr) cudaFree(rec->devptr);
    rec->device = -1;
    rec->devptr = nullptr;
}

// The storage the host names is the device side's: the usual list.
template <typename T>
void release_device_side(curarray<T>* rec, const curarray<T>& local) {
    release_device_side(rec, local, rec->devarrays, entries(rec->N));
}

// Allocates `bytes` of device memory into dst and uploads src there: 1, -3 the
// allocation failed (dst null), -4 the copy failed.
template <typename P>
int allocate_and_upload(P*& dst, const void* src, std::size_t bytes) {
    if (cudaMalloc(&dst, bytes) != cudaSuccess) {
        dst = nullptr;
        return -3;
    }
    return cudaMemcpy(dst, src, bytes, cudaMemcpyHostToDevice) == cudaSuccess ? 1 : -4;
}

// Gives sub-array i fresh device storage holding its host elements (none when
// it is empty), releasing what its entry held.
template <typename T>
int build_sub_array(curarray<T>* rec, std::size_t i) {
    if (rec->devarrays[i] != nullptr) {
        cudaFree(rec->devarrays[i]);
        rec->devarrays[i] = nullptr;
    }
    if (rec->Narr[i] <= 0) return 1;
    return allocate_and_upload(rec->devarrays[i], rec->hostarrays[i], std::size_t(rec->Narr[i]) * sizeof(T));
}

// Releases sub-array i's device storage and marks it unmirrored in the table
// entries that go up (dev_ptr, dev_len).
template <typename T>
void leave_unmirrored(curarray<T>* rec, int i, T*& dev_ptr, int& dev_len) {
    if (rec->devarrays[i] != nullptr) cudaFree(rec->devarrays[i]);
    rec->devarrays[i] = nullptr;
    dev_ptr = nullptr;
    dev_len = curarray_unmirrored;
}

// Makes sub-array i's device storage match its host length and uploads its
// elements; dev_ptr and dev_len are its entries of the device tables, updated
// for the upload. 1, -5 the allocation failed, -6 the copy failed (both leave
// it unmirrored: a kernel finds nothing to read, a pull keeps the host's data
// for the next push).
template <typename T>
int push_sub_array(curarray<T>* rec, int i, T*& dev_ptr, int& dev_len) {
    const int length = rec->Narr[i];
    const std::size_t bytes = std::size_t(length > 0 ? length : 0) * sizeof(T);
    // A zero-length sub-array holding device storage, or a non-empty one
    // without it, is reallocated too, so the device side ends with storage
    // exactly for the non-empty sub-arrays.
    const bool storage_mismatch = (length > 0) != (dev_ptr != nullptr);
    if (length != dev_len || rec->devarrays[i] != dev_ptr || storage_mismatch) {
        if (dev_ptr != nullptr) cudaFree(dev_ptr);
        rec->devarrays[i] = nullptr;
        dev_ptr = nullptr;
        dev_len = 0;
        if (length > 0) {
            if (cudaMalloc(&rec->devarrays[i], bytes) != cudaSuccess) {
                rec->devarrays[i] = nullptr;  // nothing to release, whatever the call left there
                leave_unmirrored(rec, i, dev_ptr, dev_len);
                return -5;
            }
            dev_ptr = rec->devarrays[i];
            dev_len = length;
        }
    }
    if (length <= 0) return 1;
    if (cudaMemcpy(rec->devarrays[i], rec->hostarrays[i], bytes, cudaMemcpyHostToDevice) == cudaSuccess) return 1;
    // Elements a failed copy left are not the host's.
    leave_unmirrored(rec, i, dev_ptr, dev_len);
    return -6;
}

// Uploads the length table (from the temporary, which differs from the host's
// only where a sub-array is unmirrored), the host's pointer table and the
// record into the device copy whose tables `local` names. 1, -6 the record
// copy failed (the device copy already names these same tables), -7 a table
// failed: the device tables may still name storage released by the push, so
// no kernel may read them, and the device side goes.
template <typename T>
int upload_tables(curarray<T>* rec, curarray<T>& local, const int* dev_lens) {
    const int n = rec->N;
    local.device = rec->device;
    local.N = n;
    local.devptr = nullptr;
    local.hostarrays = nullptr;
    const bool tables_sent =
        cudaMemcpy(local.Narr, dev_lens, entries(n) * sizeof(int), cudaMemcpyHostToDevice) == cudaSuccess &&
        cudaMemcpy(local.devarrays, rec->devarrays, entries(n) * sizeof(T*), cudaMemcpyHostToDevice) == cudaSuccess;
    if (!tables_sent) {
        release_device_side(rec, local);
        return -7;
    }
    return cudaMemcpy(rec->devptr, &local, sizeof(curarray<T>), cudaMemcpyHostToDevice) == cudaSuccess ? 1 : -6;
}

// The device copy was built for another N, so its tables cannot be read with
// the host's count: release what the device tables name (they are the ones
// with the right number of entries) and build the device side afresh on the
// current device.
template <typename T>
int push_rebuild(curarray<T>* rec, const curarray<T>& local) {
    const std::size_t old_n = entries(local.N);
    const std::unique_ptr<T*[]> old_blocks = host_table<T*>(old_n);
    if (old_blocks == nullptr) return -4;
    if (cudaMemcpy(old_blocks.get(), local.devarrays, old_n * sizeof(T*), cudaMemcpyDeviceToHost) != cudaSuccess) {
        return -3;
    }
    release_device_side(rec, local, old_blocks.get(), old_n);
    // Whatever the host entries named was the device's, now released.
    for (int i = 0; i < rec->N; ++i) rec->devarrays[i] = nullptr;
    return curarray_device_new(rec) == 1 ? 1 : -8;
}

// Push's work on the record's device, up to its error trap.
template <typename T>
int push_on_device(curarray<T>* rec) {
    curarray<T> local;
    if (!read_device_record(rec->devptr, local)) return -3;
    if (local.N != rec->N) return push_rebuild(rec, local);
    const int n = rec->N;
    device_tables<T> dev(n);
    if (!dev.allocated()) return -4;
    if (!dev.read(local, n)) return -3;

    int status = 1;
    for (int i = 0; i < n; ++i) {
        const int synced = push_sub_array(rec, i, dev.ptrs[i], dev.lens[i]);
        if (status == 1) status = synced;
    }
    // A lost table outranks a failed sub-array: the device side is gone.
    const int uploaded = upload_tables(rec, local, dev.lens.get());
    return uploaded == -7 || status == 1 ? uploaded : status;
}

// Brings sub-array i over from its device entries: the host takes the device
// pointer, replaces its storage when the lengths differ and copies the
// elements. 1, -6 the host allocation failed, -7 the copy failed, -8 the
// sub-array is unmirrored (host length and elements kept).
template <typename T>
int pull_sub_array(curarray<T>* rec, int i, T* dev_ptr, int length) {
    rec->devarrays[i] = dev_ptr;
    if (length < 0) return -8;
    int status = 1;
    if (rec->Narr[i] != length) {
        delete[] rec->hostarrays[i];
        rec->hostarrays[i] = nullptr;
        rec->Narr[i] = 0;
        if (length > 0) {
            // Zeroed, so a failed copy below leaves no indeterminate values.
            rec->hostarrays[i] = new (std::nothrow) T[length]();
            if (rec->hostarrays[i] == nullptr) return -6;
            rec->Narr[i] = length;
        }
    }
    if (rec->hostarrays[i] != nullptr && rec->devarrays[i] != nullptr) {
        if (cudaMemcpy(rec->hostarrays[i], rec->devarrays[i], std::size_t(length) * sizeof(T),
                       cudaMemcpyDeviceToHost) != cudaSuccess) {
            status = -7;
        }
        char tag[50];
        std::snprintf(tag, sizeof tag, "%d dbg %d", i, rec->Narr[i]);
        cuda_errortrap(tag);
    }
    return status;
}

}  // namespace

template <typename T>
int curarray_host_init(curarray<T>* rec, int device, int N) {
    if (rec == nullptr) return -1;
    if (N < 0) return -2;
    // The device side goes first: if it cannot be released, nothing changes.
    if (rec->devptr != nullptr && curarray_device_delete(rec) != 1) return -4;
    if (rec->Narr != nullptr || rec->hostarrays != nullptr || rec->devarrays != nullptr) curarray_free(rec);

    std::unique_ptr<int[]> lengths = host_table<int>(entries(N));
    std::unique_ptr<T*[]> host = host_table<T*>(entries(N));
    std::unique_ptr<T*[]> dev = host_table<T*>(entries(N));
    if (lengths == nullptr || host == nullptr || dev == nullptr) {
        *rec = curarray<T>();
        return -3;
    }
    for (int i = 0; i < N; ++i) {
        lengths[i] = 0;
        host[i] = nullptr;
        dev[i] = nullptr;
    }
    rec->device = device;
    rec->N = N;
    rec->Narr = lengths.release();
    rec->hostarrays = host.release();
    rec->devarrays = dev.release();
    return 1;
}

template <typename T>
int curarray_device_new(curarray<T>* rec) {
    if (rec == nullptr || !host_tables_usable(rec)) return -1;
    if (rec->devptr != nullptr && curarray_device_delete(rec) != 1) return -2;

    // Built on, and recorded as, the current device: no switch here.
    int current = -1;
    cudaGetDevice(&current);
    rec->device = current;

    curarray<T> local;
    local.device = rec->device;
    local.N = rec->N;
    const std::size_t n = entries(rec->N);
    int status = allocate_and_upload(local.Narr, rec->Narr, n * sizeof(int));
    for (std::size_t i = 0; status == 1 && i < n; ++i) status = build_sub_array(rec, i);
    if (status == 1) status = allocate_and_upload(local.devarrays, rec->devarrays, n * sizeof(T*));
    if (status == 1) status = allocate_and_upload(rec->devptr, &local, sizeof(curarray<T>));
    // A half-built device side could not be read safely by a kernel or by
    // push and pull: release all of it. The pending error stays for the
    // caller.
    if (status != 1) release_device_side(rec, local);
    return status;
}

template <typename T>
int curarray_resize(curarray<T>* rec, int index, int length) {
    if (rec == nullptr || !host_tables_usable(rec)) return -1;
    if (index < 0 || index >= rec->N) return -2;
    const int old_length = rec->Narr[index];
    if (length == old_length) return 1;
    if (length <= 0) {
        delete[] rec->hostarrays[index];
        rec->hostarrays[index] = nullptr;
        rec->Narr[index] = 0;
        return 1;
    }
    // Installed in the record's raw table at once: nothing to own meanwhile.
    T* fresh = new (std::nothrow) T[length];
    if (fresh == nullptr) return -3;
    T* old = rec->hostarrays[index];
    const int keep = old == nullptr ? 0 : (old_length < length ? old_length : length);
    for (int j = 0; j < keep; ++j) fresh[j] = old[j];
    for (int j = keep < 0 ? 0 : keep; j < length; ++j) fresh[j] = T(0);
    delete[] old;
    rec->hostarrays[index] = fresh;
    rec->Narr[index] = length;
    return 1;
}

template <typename T>
int curarray_push(curarray<T>* rec) {
    if (rec == nullptr || !host_tables_usable(rec)) return -1;
    if (rec->devptr == nullptr) return -2;

    const device_switch on_device(rec->device);
    const int status = push_on_device(rec);
    // Trapped before the caller's device is selected again.
    cuda_errortrap("curarray_push cuda error:");
    return status;
}

template <typename T>
int curarray_pull(curarray<T>* rec) {
    if (rec == nullptr || !host_tables_usable(rec)) return -1;
    if (rec->devptr == nullptr) return -2;

    const device_switch on_device(rec->device);
    cuda_errortrap("dbg1");
    const int n = rec->N;
    curarray<T> local;
    const bool read = read_device_record(rec->devptr, local);
    device_tables<T> dev(n);
    cuda_errortrap("dbg2");
    if (!read) return -3;
    if (!dev.allocated()) return -4;
    // Reading n entries would run past the device tables.
    if (local.N != n) return -5;
    const bool tables_read = dev.read(local, n);
    cuda_errortrap("dbg3");
    if (!tables_read) return -3;

    int status = 1;
    for (int i = 0; i < n; ++i) {
        const int pulled = pull_sub_array(rec, i, dev.ptrs[i], dev.lens[i]);
        if (status == 1) status = pulled;
    }
    return status;
}

template <typename T>
int curarray_device_delete(curarray<T>* rec) {
    if (rec == nullptr) return -1;
    if (rec->devptr == nullptr) return 1;

    const device_switch on_device(rec->device);
    curarray<T> local;
    // Without the device copy the device tables cannot be found; keeping
    // everything lets a later call release all of it.
    if (!read_device_record(rec->devptr, local)) return -2;
    release_device_side(rec, local);
    return 1;
}

template <typename T>
int curarray_free(curarray<T>* rec) {
    if (rec == nullptr) return -1;
    // Only a device side needs its device selected. A host-only record may
    // name any device (host_init records the number without using it), and
    // selecting one that is not there, or -1, would leave a spurious error
    // pending.
    std::optional<device_switch> on_device;
    if (rec->devptr != nullptr && rec->device >= 0) on_device.emplace(rec->device);
    int status = 1;
    if (rec->devptr != nullptr && curarray_device_delete(rec) != 1) {
        // The record is at its end of life: release what can still be found
        // (the sub-arrays and the device copy); only the two device tables,
        // whose addresses live in the unreadable device copy, are lost.
        release_device_side(rec, curarray<T>());
        status = -2;
    }

    // The host storage hangs off the record's raw tables, so it goes by hand.
    rec->device = -1;
    for (int i = 0; i < rec->N; ++i) {
        if (rec->hostarrays != nullptr && rec->hostarrays[i] != nullptr) {
            delete[] rec->hostarrays[i];
            rec->hostarrays[i] = nullptr;
        }
        if (rec->devarrays != nullptr) rec->devarrays[i] = nullptr;
        if (rec->Narr != nullptr) rec->Narr[i] = 0;
    }
    delete[] rec->Narr;
    delete[] rec->hostarrays;
    delete[] rec->devarrays;
    rec->Narr = nullptr;
    rec->hostarrays = nullptr;
    rec->devarrays = nullptr;
    // No tables, so no sub-arrays: a later resize or push must not index them.
    rec->N = 0;
    return status;
}

KORCU_KERNEL void test_korcurarray1_kf1(curarray<int>* q) {
    int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    const int stride = int(blockDim.x * gridDim.x);
    while (i < q->N) {
        int* a = q->devarrays[i];
        // Read once: the stores below could alias the length table as far as
        // the compiler knows, which would reload it at every element.
        const int length = q->Narr[i];
        for (int j = 0; j < length; ++j) a[j] = j;
        i += stride;
    }
}

namespace {

void print_first_lengths(const curarray<int>* q) {
    for (int i = 0; i < 5 && i < q->N; ++i) std::printf("array[%d], size %d\n", i, q->Narr[i]);
}

}  // namespace

void test_korcurarray1() {
    std::printf("test_korcurarray1:\n");

    int device = 0;
    cudaGetDevice(&device);
    curarray<int>* q = new (std::nothrow) curarray<int>();
    if (q == nullptr) return;
    curarray_host_init(q, device, 100);

    curarray_device_new(q);
    const cudaError_t err = cudaGetLastError();
    if (err != cudaSuccess) std::printf("debug error trap 1: %s\n", cudaGetErrorString(err));

    for (int i = 0; i < 100; ++i) curarray_resize(q, i, 5);
    curarray_push(q);
    curarray_pull(q);
    cuda_errortrap("debug: error trap 2");
    print_first_lengths(q);

    for (int i = 0; i < 100; ++i) {
        curarray_resize(q, i, i % 5);
        cuda_errortrap("debug: error trap resize2");
    }
    curarray_push(q);
    curarray_pull(q);

    // No synchronisation: the copies of the next pull wait for the kernel.
    if (q->devptr != nullptr) {
        launch_kernel(test_korcurarray1_kf1, 128, 1, q->devptr);
        cuda_errortrap("debug: error trap kf1");
    } else {
        // Without a device copy the kernel would dereference a null pointer:
        // report in the trap's form instead of launching.
        const cudaError_t pending = cudaGetLastError();
        std::printf("%s :%s\n", "debug: error trap kf1",
                    cudaGetErrorString(pending != cudaSuccess ? pending : cudaErrorInvalidValue));
    }
    curarray_pull(q);
    cuda_errortrap("debug: error trap pull2");
    print_first_lengths(q);

    curarray_free(q);
    delete q;
    cuda_errortrap("debug: error trap 3");
}

template int curarray_host_init<int>(curarray<int>*, int, int);
template int curarray_device_new<int>(curarray<int>*);
template int curarray_resize<int>(curarray<int>*, int, int);
template int curarray_push<int>(curarray<int>*);
template int curarray_pull<int>(curarray<int>*);
template int curarray_device_delete<int>(curarray<int>*);
template int curarray_free<int>(curarray<int>*);

}  // namespace vedariv
