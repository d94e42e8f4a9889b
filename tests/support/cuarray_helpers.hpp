// The device array's tests' samples and reader, for its cases under both
// backends and its host-only ones.
#ifndef RUVOVERA3_TESTS_SUPPORT_CUARRAY_HELPERS_HPP
#define RUVOVERA3_TESTS_SUPPORT_CUARRAY_HELPERS_HPP

#include "ruvovera3.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

// n elements counting up from first.
inline vedariv::cuarray<float> filled(int n, float first = 1.0f) {
    vedariv::cuarray<float> a;
    a.resize(n);
    for (int i = 0; i < n; ++i) a.data[i] = first + float(i);
    return a;
}

// The device copy, which every case reading one expects to read back.
inline device_cuarray read_back(const vedariv::cuarray<float>* drec) {
    device_cuarray v = read_device_cuarray(drec);
    EXPECT_TRUE(v.readable);
    return v;
}

#endif  // RUVOVERA3_TESTS_SUPPORT_CUARRAY_HELPERS_HPP
