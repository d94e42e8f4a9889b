#include "korcuarray.hpp"

#include "korcu_device_buffer.hpp"

#include <cstdio>

namespace vedariv {

template class cuarray<float>;
template class cuarray<int>;

KORCU_KERNEL void test_cuarray_sum_kf(cuarray<float>* a, float* sum) {
    // Summed in a register and stored once: the result slot is the kernel's
    // own, and a store through it inside the loop would make every element
    // wait for it (it might alias the record or the elements).
    float acc = 0.0f;
    for (int i = 0; i < a->length; ++i) acc = acc + a->data[i];
    *sum = acc;
}

float test_cuarray_sum(cuarray<float>* q) {
    if (q == nullptr) {
        // Nothing to send: report it without touching the device.
        std::printf("test_cuarray_sum Error: %s\n", cudaGetErrorString(cudaErrorInvalidValue));
        return 0.0f;
    }
    // Empty when its allocation fails, which the launch below checks; freed
    // after the device copy, at return.
    detail::device_buffer<float> dsum{1};

    cuarray<float>* drec = nullptr;
    const int res = q->device_send(&drec);
    std::printf("error: res=%d\n", res);

    cudaError_t err = cudaSuccess;
    if (drec != nullptr && dsum) {
        launch_kernel(test_cuarray_sum_kf, 1, 1, drec, dsum.get());
        cudaDeviceSynchronize();
        err = cudaGetLastError();
    } else {
        // Without a record or a result slot the kernel would read or write
        // through a null device pointer; report the failed allocation instead.
        err = detail::allocation_error();
    }
    if (err != cudaSuccess) std::printf("test_cuarray_sum Error: %s\n", cudaGetErrorString(err));

    float sum = 0.0f;
    const bool read = cudaMemcpy(&sum, dsum.get(), sizeof(float), cudaMemcpyDeviceToHost) == cudaSuccess;
    // A kernel that did not run left the slot unwritten: report 0, not its
    // leftover bytes.
    if (!read || err != cudaSuccess) sum = 0.0f;

    q->device_free(&drec);
    return sum;
}

void test_cuarray() {
    cuarray<float> q1;
    q1.resize(100);
    for (int i = 0; i < 100; ++i) q1.data[i] = float(i);
    std::printf("q1.length=%d\n", q1.length);
    const float sum = test_cuarray_sum(&q1);
    std::printf("sum of array: %1.6g\n", sum);
}

}  // namespace vedariv
