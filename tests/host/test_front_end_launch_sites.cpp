// The launch sites the front end's translation of k<<<...>>>(args) calls
// (host_runtime/detail/cuda_source.hpp), spelled here as the translation
// spells them: a kernel that is one function goes by its pointer, a
// template whose arguments the call deduces and an overload set through
// the thunk, which chooses the kernel as a call with the arguments does.
#include "ruvovera3.hpp"

#include "host_runtime/detail/cuda_source.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "test_support.hpp"

namespace {

// k<<<grid, block>>>, as the front end writes it.
#define KORCU_TEST_LAUNCH(K)                                                                               \
    ::vedariv::host_runtime::detail::launch_site_for(                                                      \
        [=](auto ruvovera3_pointer) -> decltype(ruvovera3_pointer(K)) { return ruvovera3_pointer(K); }, \
        [=](auto... ruvovera3_given) { K(ruvovera3_given...); })

template <class T>
KORCU_KERNEL void scale_kf(T* p, T factor) {
    p[threadIdx.x] *= factor;
}

KORCU_KERNEL void mark_kf(int* p) { p[threadIdx.x] = 1; }
KORCU_KERNEL void mark_kf(double* p) { p[threadIdx.x] = 2.5; }

KORCU_KERNEL void offset_kf(int* p, int by = 40) { p[threadIdx.x] += by; }

using launch_sites = runtime_test;

TEST_F(launch_sites, a_templates_arguments_are_deduced_from_the_launchs) {
    device_buffer<int> di(std::vector<int>{1, 2, 3, 4});
    device_buffer<double> dd(std::vector<double>{1, 2, 3, 4});
    KORCU_TEST_LAUNCH(scale_kf).config(1, 4)(di.get(), 3);
    KORCU_TEST_LAUNCH(scale_kf).config(dim3(1), dim3(4))(dd.get(), 0.5);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(di.read(), (std::vector<int>{3, 6, 9, 12}));
    EXPECT_EQ(dd.read(), (std::vector<double>{0.5, 1, 1.5, 2}));
    // An explicit instance is one function: its parameters convert.
    KORCU_TEST_LAUNCH(scale_kf<double>).config(1, 4)(dd.get(), 2);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(dd.read(), (std::vector<double>{1, 2, 3, 4}));
}

TEST_F(launch_sites, an_overload_is_chosen_by_the_arguments) {
    device_buffer<int> di(std::vector<int>(4, 0));
    device_buffer<double> dd(std::vector<double>(4, 0));
    KORCU_TEST_LAUNCH(mark_kf).config(1, 4)(di.get());
    KORCU_TEST_LAUNCH(mark_kf).config(1, 4)(dd.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(di.read(), std::vector<int>(4, 1));
    EXPECT_EQ(dd.read(), std::vector<double>(4, 2.5));
}

TEST_F(launch_sites, a_chosen_kernels_pointers_and_shape_are_checked_as_any_launchs) {
    device_buffer<double> dd(std::vector<double>(4, 0));
    std::vector<double> host(4, 0);
    KORCU_TEST_LAUNCH(mark_kf).config(1, 4)(host.data());  // host memory: no device pointer
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    EXPECT_EQ(host, std::vector<double>(4, 0));
    KORCU_TEST_LAUNCH(mark_kf).config(1, 2000)(dd.get());  // more threads than a block has
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(dd.read(), std::vector<double>(4, 0));
}

TEST_F(launch_sites, a_one_function_kernel_keeps_its_default_arguments) {
    device_buffer<int> di(std::vector<int>(4, 2));
    KORCU_TEST_LAUNCH(offset_kf).config(1, 4)(di.get());
    KORCU_TEST_LAUNCH(offset_kf).config(1, 4)(di.get(), 1);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(di.read(), std::vector<int>(4, 43));
}

#undef KORCU_TEST_LAUNCH

}  // namespace
