#include "korcurarray.hpp"

#include "korcu_cudafunctions.hpp"

#include <cstddef>
#include <cstdio>
#include <new>

namespace vedariv {

namespace {

template <typename T>
bool host_tables_usable(const curarray<T>* rec) {
    if (rec->N < 0) return false;
    return rec->N == 0 || (rec->Narr != nullptr && rec->hostarrays != nullptr && rec->devarrays != nullptr);
}

std::size_t entries(int n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

// Reads a device copy into a host local; on failure the local is left empty
// rather than holding whatever the failed copy left behind.
template <typename T>
bool read_device_record(const curarray<T>* drec, curarray<T>& local) {
    if (cudaMemcpy(&local, drec, sizeof(curarray<T>), cudaMemcpyDeviceToHost) == cudaSuccess) return true;
    local = curarray<T>();
    return false;
}

// Selects the record's device for the calling thread and restores the
// previous one on request. A failed query leaves nothing to restore.
class device_switch {
public:
    explicit device_switch(int device) {
        saved_ok_ = cudaGetDevice(&saved_) == cudaSuccess;
        cudaSetDevice(device);
    }
    void restore() {
        if (saved_ok_) cudaSetDevice(saved_);
        saved_ok_ = false;
    }

private:
    int saved_ = 0;
    bool saved_ok_ = false;
};

// Releases the device side described by the host record and its device copy
// `local` (already read): the sub-array storage the host names, then the
// pointer table, the length table and the device copy itself.
template <typename T>
void release_device_side(curarray<T>* rec, const curarray<T>& local) {
    if (rec->devarrays != nullptr) {
        for (int i = 0; i < rec->N; ++i) {
            if (rec->devarrays[i] != nullptr) {
                cudaFree(rec->devarrays[i]);
                rec->devarrays[i] = nullptr;
            }
        }
    }
    if (local.devarrays != nullptr) cudaFree(local.devarrays);
    if (local.Narr != nullptr) cudaFree(local.Narr);
    cudaFree(rec->devptr);
    rec->device = -1;
    rec->devptr = nullptr;
}

// The device copy was built for another N, so its tables cannot be read with
// the host's count: release what the device tables name (they are the ones
// with the right number of entries) and build the device side afresh on the
// current device.
template <typename T>
int push_rebuild(curarray<T>* rec, const curarray<T>& local) {
    const std::size_t old_n = entries(local.N);
    T** old_ptrs = new (std::nothrow) T*[old_n];
    if (old_ptrs == nullptr) return -4;
    if (cudaMemcpy(old_ptrs, local.devarrays, old_n * sizeof(T*), cudaMemcpyDeviceToHost) != cudaSuccess) {
        delete[] old_ptrs;
        return -3;
    }
    for (std::size_t i = 0; i < old_n; ++i) {
        if (old_ptrs[i] != nullptr) cudaFree(old_ptrs[i]);
    }
    delete[] old_ptrs;
    if (local.devarrays != nullptr) cudaFree(local.devarrays);
    if (local.Narr != nullptr) cudaFree(local.Narr);
    cudaFree(rec->devptr);
    rec->devptr = nullptr;
    // Whatever the host entries named was the device's, now released.
    for (int i = 0; i < rec->N; ++i) rec->devarrays[i] = nullptr;
    return curarray_device_new(rec) == 1 ? 1 : -8;
}

}  // namespace

template <typename T>
int curarray_host_init(curarray<T>* rec, int device, int N) {
    if (rec == nullptr) return -1;
    if (N < 0) return -2;
    // The device side goes first: if it cannot be released, nothing changes.
    if (rec->devptr != nullptr && curarray_device_delete(rec) != 1) return -4;
    if (rec->Narr != nullptr || rec->hostarrays != nullptr || rec->devarrays != nullptr) curarray_free(rec);

    rec->device = device;
    rec->N = N;
    rec->Narr = new (std::nothrow) int[entries(N)];
    rec->hostarrays = new (std::nothrow) T*[entries(N)];
    rec->devarrays = new (std::nothrow) T*[entries(N)];
    if (rec->Narr == nullptr || rec->hostarrays == nullptr || rec->devarrays == nullptr) {
        delete[] rec->Narr;
        delete[] rec->hostarrays;
        delete[] rec->devarrays;
        *rec = curarray<T>();
        return -3;
    }
    for (int i = 0; i < N; ++i) {
        rec->Narr[i] = 0;
        rec->hostarrays[i] = nullptr;
        rec->devarrays[i] = nullptr;
    }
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
    local.devptr = nullptr;
    local.hostarrays = nullptr;
    const std::size_t n = entries(rec->N);

    int status = 1;
    if (cudaMalloc(&local.Narr, n * sizeof(int)) != cudaSuccess) {
        local.Narr = nullptr;
        status = -3;
    } else if (cudaMemcpy(local.Narr, rec->Narr, n * sizeof(int), cudaMemcpyHostToDevice) != cudaSuccess) {
        status = -4;
    }
    for (std::size_t i = 0; status == 1 && i < n; ++i) {
        if (rec->devarrays[i] != nullptr) {
            cudaFree(rec->devarrays[i]);
            rec->devarrays[i] = nullptr;
        }
        if (rec->Narr[i] <= 0) continue;
        const std::size_t bytes = std::size_t(rec->Narr[i]) * sizeof(T);
        if (cudaMalloc(&rec->devarrays[i], bytes) != cudaSuccess) {
            rec->devarrays[i] = nullptr;
            status = -3;
        } else if (cudaMemcpy(rec->devarrays[i], rec->hostarrays[i], bytes, cudaMemcpyHostToDevice) !=
                   cudaSuccess) {
            status = -4;
        }
    }
    if (status == 1) {
        if (cudaMalloc(&local.devarrays, n * sizeof(T*)) != cudaSuccess) {
            local.devarrays = nullptr;
            status = -3;
        } else if (cudaMemcpy(local.devarrays, rec->devarrays, n * sizeof(T*), cudaMemcpyHostToDevice) !=
                   cudaSuccess) {
            status = -4;
        }
    }
    if (status == 1) {
        if (cudaMalloc(&rec->devptr, sizeof(curarray<T>)) != cudaSuccess) {
            rec->devptr = nullptr;
            status = -3;
        } else if (cudaMemcpy(rec->devptr, &local, sizeof(curarray<T>), cudaMemcpyHostToDevice) != cudaSuccess) {
            status = -4;
        }
    }
    if (status != 1) {
        // A half-built device side could not be read safely by a kernel or by
        // push and pull: release all of it. The pending error stays for the
        // caller.
        for (std::size_t i = 0; i < n; ++i) {
            if (rec->devarrays[i] != nullptr) {
                cudaFree(rec->devarrays[i]);
                rec->devarrays[i] = nullptr;
            }
        }
        if (local.devarrays != nullptr) cudaFree(local.devarrays);
        if (local.Narr != nullptr) cudaFree(local.Narr);
        if (rec->devptr != nullptr) cudaFree(rec->devptr);
        rec->devptr = nullptr;
        rec->device = -1;
    }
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

    device_switch on_device(rec->device);
    int status = 1;
    curarray<T> local;
    T** dev_ptrs = nullptr;
    int* dev_lens = nullptr;
    const int n = rec->N;
    bool tables_read = false;

    if (!read_device_record(rec->devptr, local)) {
        status = -3;
    } else if (local.N != n) {
        status = push_rebuild(rec, local);
    } else {
        dev_ptrs = new (std::nothrow) T*[entries(n)];
        dev_lens = new (std::nothrow) int[entries(n)];
        if (dev_ptrs == nullptr || dev_lens == nullptr) {
            status = -4;
        } else {
            tables_read =
                cudaMemcpy(dev_ptrs, local.devarrays, entries(n) * sizeof(T*), cudaMemcpyDeviceToHost) ==
                    cudaSuccess &&
                cudaMemcpy(dev_lens, local.Narr, entries(n) * sizeof(int), cudaMemcpyDeviceToHost) == cudaSuccess;
            if (!tables_read) status = -3;
        }
    }

    if (tables_read) {
        for (int i = 0; i < n; ++i) {
            const int length = rec->Narr[i];
            // A zero-length sub-array holding device storage, or a non-empty
            // one without it, is reallocated too, so the device side ends with
            // storage exactly for the non-empty sub-arrays.
            const bool storage_mismatch = (length > 0) != (dev_ptrs[i] != nullptr);
            if (length != dev_lens[i] || rec->devarrays[i] != dev_ptrs[i] || storage_mismatch) {
                if (dev_ptrs[i] != nullptr) cudaFree(dev_ptrs[i]);
                rec->devarrays[i] = nullptr;
                dev_ptrs[i] = nullptr;
                dev_lens[i] = 0;
                if (length > 0) {
                    if (cudaMalloc(&rec->devarrays[i], std::size_t(length) * sizeof(T)) == cudaSuccess) {
                        dev_ptrs[i] = rec->devarrays[i];
                        dev_lens[i] = length;
                    } else {
                        // Left empty on the device, so nothing reads past it.
                        rec->devarrays[i] = nullptr;
                        if (status == 1) status = -5;
                    }
                }
            }
            if (length > 0 && rec->devarrays[i] != nullptr) {
                if (cudaMemcpy(rec->devarrays[i], rec->hostarrays[i], std::size_t(length) * sizeof(T),
                               cudaMemcpyHostToDevice) != cudaSuccess &&
                    status == 1) {
                    status = -6;
                }
            }
        }

        local.device = rec->device;
        local.N = n;
        local.devptr = nullptr;
        local.hostarrays = nullptr;
        // The length table goes up from the temporary: it equals the host's
        // except where an allocation failed and the device keeps length 0.
        const bool tables_sent =
            cudaMemcpy(local.Narr, dev_lens, entries(n) * sizeof(int), cudaMemcpyHostToDevice) == cudaSuccess &&
            cudaMemcpy(local.devarrays, rec->devarrays, entries(n) * sizeof(T*), cudaMemcpyHostToDevice) ==
                cudaSuccess;
        if (!tables_sent) {
            // The device tables may still name storage released above: no
            // kernel may read them, so the device side goes.
            release_device_side(rec, local);
            status = -7;
        } else if (cudaMemcpy(rec->devptr, &local, sizeof(curarray<T>), cudaMemcpyHostToDevice) != cudaSuccess &&
                   status == 1) {
            // The device copy already names these same tables.
            status = -6;
        }
    }

    cuda_errortrap("curarray_push cuda error:");
    on_device.restore();
    delete[] dev_ptrs;
    delete[] dev_lens;
    return status;
}

template <typename T>
int curarray_pull(curarray<T>* rec) {
    if (rec == nullptr || !host_tables_usable(rec)) return -1;
    if (rec->devptr == nullptr) return -2;

    device_switch on_device(rec->device);
    cuda_errortrap("dbg1");
    int status = 1;
    const int n = rec->N;
    curarray<T> local;
    const bool read = read_device_record(rec->devptr, local);
    T** dev_ptrs = new (std::nothrow) T*[entries(n)];
    int* dev_lens = new (std::nothrow) int[entries(n)];
    cuda_errortrap("dbg2");

    if (!read) {
        status = -3;
    } else if (dev_ptrs == nullptr || dev_lens == nullptr) {
        status = -4;
    } else if (local.N != n) {
        // Reading n entries would run past the device tables.
        status = -5;
    } else {
        const bool tables_read =
            cudaMemcpy(dev_ptrs, local.devarrays, entries(n) * sizeof(T*), cudaMemcpyDeviceToHost) == cudaSuccess &&
            cudaMemcpy(dev_lens, local.Narr, entries(n) * sizeof(int), cudaMemcpyDeviceToHost) == cudaSuccess;
        cuda_errortrap("dbg3");
        if (!tables_read) status = -3;
    }

    if (status == 1) {
        for (int i = 0; i < n; ++i) {
            rec->devarrays[i] = dev_ptrs[i];
            const int length = dev_lens[i];
            if (rec->Narr[i] != length) {
                delete[] rec->hostarrays[i];
                rec->hostarrays[i] = nullptr;
                rec->Narr[i] = 0;
                if (length > 0) {
                    // Zeroed, so a failed copy below leaves no indeterminate values.
                    rec->hostarrays[i] = new (std::nothrow) T[length]();
                    if (rec->hostarrays[i] != nullptr) {
                        rec->Narr[i] = length;
                    } else if (status == 1) {
                        status = -6;
                    }
                }
            }
            if (rec->hostarrays[i] != nullptr && rec->devarrays[i] != nullptr) {
                if (cudaMemcpy(rec->hostarrays[i], rec->devarrays[i], std::size_t(length) * sizeof(T),
                               cudaMemcpyDeviceToHost) != cudaSuccess &&
                    status == 1) {
                    status = -7;
                }
                char tag[50];
                std::snprintf(tag, sizeof tag, "%d dbg %d", i, rec->Narr[i]);
                cuda_errortrap(tag);
            }
        }
    }

    on_device.restore();
    delete[] dev_ptrs;
    delete[] dev_lens;
    return status;
}

template <typename T>
int curarray_device_delete(curarray<T>* rec) {
    if (rec == nullptr) return -1;
    if (rec->devptr == nullptr) return 1;

    device_switch on_device(rec->device);
    curarray<T> local;
    // Without the device copy the device tables cannot be found; keeping
    // everything lets a later call release all of it.
    if (!read_device_record(rec->devptr, local)) {
        on_device.restore();
        return -2;
    }
    release_device_side(rec, local);
    on_device.restore();
    return 1;
}

template <typename T>
int curarray_free(curarray<T>* rec) {
    if (rec == nullptr) return -1;
    // A record without a device has nothing there; selecting device -1 would
    // only leave a spurious error pending.
    const bool on_a_device = rec->device >= 0;
    int saved = 0;
    bool saved_ok = false;
    if (on_a_device) {
        saved_ok = cudaGetDevice(&saved) == cudaSuccess;
        cudaSetDevice(rec->device);
    }
    int status = 1;
    if (rec->devptr != nullptr && curarray_device_delete(rec) != 1) {
        // The record is at its end of life: release what can still be found
        // (the sub-arrays and the device copy); only the two device tables,
        // whose addresses live in the unreadable device copy, are lost.
        release_device_side(rec, curarray<T>());
        status = -2;
    }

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
    if (saved_ok) cudaSetDevice(saved);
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
