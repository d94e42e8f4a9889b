// cuarray<T>: a length and a pointer, used as a host array that owns its
// elements and as the source of a device copy (a device record whose data
// points to device memory) that kernels take as their argument.
#ifndef KORCUARRAY_HPP
#define KORCUARRAY_HPP

#include "korcu_constants.hpp"

#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

namespace vedariv {

template <typename T>
class cuarray {
public:
    // Host and device code agree on this layout: records are copied between
    // the sides byte for byte.
    int length = 0;
    T* data = nullptr;

    KORCU_HD cuarray() {}
    KORCU_HD ~cuarray() {
        if (data != nullptr) {
#if KORCU_DEVICE_CODE
            free(data);  // the device heap
#else
            delete[] data;
#endif
            data = nullptr;
        }
        length = 0;
    }

    // Copies are deep, so two arrays never release the same elements.
    cuarray(const cuarray& other);
    cuarray& operator=(const cuarray& other);
    cuarray(cuarray&& other) noexcept : length(other.length), data(other.data) {
        other.length = 0;
        other.data = nullptr;
    }
    cuarray& operator=(cuarray&& other) noexcept;

    KORCU_HD T& operator[](int i) { return data[i]; }
    KORCU_HD const T& operator[](int i) const { return data[i]; }

    // n > 0: keeps the first min(length, n) elements and value-initialises
    // the rest (zeros for arithmetic, vector and complex types); a failed
    // allocation throws std::bad_alloc and changes nothing.
    // n <= 0: releases the elements, leaving length 0 and data null.
    void resize(int n);

    // Makes *dptr a device copy of this array: refreshes the elements in place
    // when the device record has the same length, builds a new copy otherwise.
    // 1 on success, a negative status of the two operations below on failure.
    int device_send(cuarray<T>** dptr);
    // Releases any device copy in *dptr and builds a new one. A negative
    // length or null data sends an empty record. 1 on success; -1 (record
    // allocation), -2 (data allocation or record upload), -4 (record of an
    // empty array: its allocation or upload) leave *dptr null with nothing
    // allocated; -3 (element copy) leaves a complete record whose elements
    // are not reliable.
    int _device_send_overwrite(cuarray<T>** dptr);
    // Copies the elements into the existing device record drec, allocating
    // nothing. 1 on success; -1, with nothing copied, when drec cannot be read
    // or holds fewer elements than this array, and when the copy fails.
    int _device_send_copy(cuarray<T>* drec);
    // Releases the device record in *dptr and its data; *dptr is null after.
    void device_free(cuarray<T>** dptr);
    // Reads the device copy drec back: this array becomes a host array of its
    // length and elements (an empty record empties it). 1 on success; -1 a
    // null drec or a record that cannot be read, -2 no host memory for the
    // elements, -3 the element copy failed: these leave this array as it was
    // and allocate nothing. The device copy is never changed.
    int device_receive(const cuarray<T>* drec);
};

static_assert(sizeof(cuarray<float>) == 16 && sizeof(cuarray<int>) == 16,
              "cuarray records are copied between host and device as raw bytes");

// A device record's data is device memory (or null): the host backend's
// launches check it as they check a pointer argument.
template <typename T>
struct device_record<cuarray<T>> {
    static constexpr bool defined = true;
    template <typename Check>
    static bool held_pointers_valid(const cuarray<T>& rec, Check check) {
        return check(rec.data, 0);
    }
};

// Self-test kernel: one thread sums a->data in ascending order into *sum.
KORCU_KERNEL void test_cuarray_sum_kf(cuarray<float>* a, float* sum);
// Sums q on the device through a device copy; 0 when the kernel failed or
// the result cannot be read back. A null q is reported and gives 0.
float test_cuarray_sum(cuarray<float>* q);
// Self-test: sums 0..99 on the device and prints the lines of the run.
void test_cuarray();

// ---- Definitions -----------------------------------------------------------

namespace detail {
// Reads a device record into a host temporary; false (and rec left empty)
// when the copy fails.
template <typename T>
bool read_device_record(const cuarray<T>* drec, cuarray<T>& rec) {
    if (drec == nullptr) return false;
    if (cudaMemcpy(&rec, drec, sizeof(cuarray<T>), cudaMemcpyDeviceToHost) == cudaSuccess) return true;
    rec.length = 0;
    rec.data = nullptr;
    return false;
}
// Clears a host temporary that holds a device pointer, so its destructor
// never hands device memory to delete[].
template <typename T>
void forget_device_data(cuarray<T>& rec) {
    rec.data = nullptr;
    rec.length = 0;
}
}  // namespace detail

template <typename T>
cuarray<T>::cuarray(const cuarray& other) {
    if (other.data != nullptr && other.length > 0) {
        data = new T[other.length];
        length = other.length;
        for (int i = 0; i < length; ++i) data[i] = other.data[i];
    }
}

template <typename T>
cuarray<T>& cuarray<T>::operator=(const cuarray& other) {
    if (this != &other) {
        cuarray copy(other);
        *this = static_cast<cuarray&&>(copy);
    }
    return *this;
}

template <typename T>
cuarray<T>& cuarray<T>::operator=(cuarray&& other) noexcept {
    if (this != &other) {
        delete[] data;
        length = other.length;
        data = other.data;
        other.length = 0;
        other.data = nullptr;
    }
    return *this;
}

template <typename T>
void cuarray<T>::resize(int n) {
    if (n <= 0) {
        delete[] data;
        data = nullptr;
        length = 0;
        return;
    }
    T* fresh = new T[n];
    const int keep = data != nullptr ? (length < n ? length : n) : 0;
    for (int i = 0; i < keep; ++i) fresh[i] = data[i];
    for (int i = keep < 0 ? 0 : keep; i < n; ++i) fresh[i] = T();
    delete[] data;
    data = fresh;
    length = n;
}

template <typename T>
void cuarray<T>::device_free(cuarray<T>** dptr) {
    if (dptr == nullptr || *dptr == nullptr) return;
    cuarray<T> rec;
    detail::read_device_record(*dptr, rec);
    if (rec.data != nullptr) cudaFree(rec.data);
    detail::forget_device_data(rec);
    cudaFree(*dptr);
    *dptr = nullptr;
}

template <typename T>
int cuarray<T>::_device_send_overwrite(cuarray<T>** dptr) {
    if (dptr == nullptr) return -1;
    device_free(dptr);
    if (length < 0 || data == nullptr) {
        if (cudaMalloc(reinterpret_cast<void**>(dptr), sizeof(cuarray<T>)) != cudaSuccess) {
            *dptr = nullptr;
            return -4;
        }
        cuarray<T> empty;
        if (cudaMemcpy(*dptr, &empty, sizeof(cuarray<T>), cudaMemcpyHostToDevice) != cudaSuccess) {
            // An unwritten record would hand kernels and device_free garbage.
            cudaFree(*dptr);
            *dptr = nullptr;
            return -4;
        }
        return 1;
    }
    if (cudaMalloc(reinterpret_cast<void**>(dptr), sizeof(cuarray<T>)) != cudaSuccess) {
        *dptr = nullptr;
        return -1;
    }
    cuarray<T> rec;
    rec.length = length;
    if (cudaMalloc(reinterpret_cast<void**>(&rec.data), std::size_t(length) * sizeof(T)) != cudaSuccess) {
        // Nothing uploaded yet: release the record so no half-built copy remains.
        detail::forget_device_data(rec);
        cudaFree(*dptr);
        *dptr = nullptr;
        return -2;
    }
    const bool uploaded =
        cudaMemcpy(*dptr, &rec, sizeof(cuarray<T>), cudaMemcpyHostToDevice) == cudaSuccess;
    if (!uploaded) {
        // The record on the device is undefined: a later device_free could
        // not find the data block, so release both now.
        cudaFree(rec.data);
        detail::forget_device_data(rec);
        cudaFree(*dptr);
        *dptr = nullptr;
        return -2;
    }
    const bool copied =
        cudaMemcpy(rec.data, data, std::size_t(length) * sizeof(T), cudaMemcpyHostToDevice) == cudaSuccess;
    detail::forget_device_data(rec);
    return copied ? 1 : -3;
}

template <typename T>
int cuarray<T>::_device_send_copy(cuarray<T>* drec) {
    cuarray<T> rec;
    const bool read = detail::read_device_record(drec, rec);
    // A device block shorter than this array would be overrun: a GPU does
    // not refuse the copy, so nothing is copied.
    if (!read || rec.length < length) {
        detail::forget_device_data(rec);
        return -1;
    }
    const std::size_t bytes = length > 0 ? std::size_t(length) * sizeof(T) : 0;
    const bool copied = cudaMemcpy(rec.data, data, bytes, cudaMemcpyHostToDevice) == cudaSuccess;
    detail::forget_device_data(rec);
    return copied ? 1 : -1;
}

template <typename T>
int cuarray<T>::device_send(cuarray<T>** dptr) {
    if (dptr == nullptr) return -1;
    if (*dptr == nullptr) return _device_send_overwrite(dptr);
    cuarray<T> rec;
    const bool read = detail::read_device_record(*dptr, rec);
    const int device_length = rec.length;
    detail::forget_device_data(rec);
    // A record that cannot be read is rebuilt rather than trusted.
    if (read && device_length == length) return _device_send_copy(*dptr);
    return _device_send_overwrite(dptr);
}

template <typename T>
int cuarray<T>::device_receive(const cuarray<T>* drec) {
    cuarray<T> rec;
    if (!detail::read_device_record(drec, rec)) return -1;
    const int n = rec.data != nullptr && rec.length > 0 ? rec.length : 0;
    const T* device_data = rec.data;
    detail::forget_device_data(rec);
    if (n == 0) {
        resize(0);
        return 1;
    }
    // Read into a block of its own, so a failure leaves this array whole.
    std::unique_ptr<T[]> fresh(new (std::nothrow) T[n]);
    if (!fresh) return -2;
    if (cudaMemcpy(fresh.get(), device_data, std::size_t(n) * sizeof(T), cudaMemcpyDeviceToHost) != cudaSuccess) {
        return -3;
    }
    delete[] data;
    data = fresh.release();
    length = n;
    return 1;
}

}  // namespace vedariv

#endif  // KORCUARRAY_HPP
