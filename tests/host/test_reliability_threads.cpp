// Several host threads at once, each driving its own buffers, records and
// emulated device through the host backend: every result must be the one a
// single-threaded run gives, and nothing may leak. Under ThreadSanitizer
// (the host-tsan preset) this also shows that the runtime layer, its kernel
// pool and the library keep no shared state unguarded.
#include "ruvovera3.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace {

namespace hr = vedariv::host_runtime;
using vedariv::cuarray;
using vedariv::curarray;

constexpr int devices = 3;
constexpr int threads = 6;

std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
    std::vector<std::uint32_t> b(v.size());
    if (!v.empty()) std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
    return b;
}
std::uint32_t bits_of(float x) {
    std::uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// Everything one worker observes; compared field by field with the
// single-threaded run. Floats as bits, so NaNs and signed zeros count too.
struct results {
    std::vector<int> statuses;
    std::vector<std::uint32_t> values;
    std::vector<int> lengths_and_elements;
    std::vector<int> devices_seen;  // devices of the worker's allocations
    std::string problems;           // things a worker must not see at all

    bool operator==(const results& o) const {
        return statuses == o.statuses && values == o.values && lengths_and_elements == o.lengths_and_elements &&
               devices_seen == o.devices_seen && problems == o.problems;
    }
};

std::vector<float> read_device(const float* p, int n) {
    std::vector<float> v(static_cast<std::size_t>(n));
    cudaMemcpy(v.data(), p, std::size_t(n) * sizeof(float), cudaMemcpyDeviceToHost);
    return v;
}

void append(std::vector<std::uint32_t>& to, const std::vector<float>& v) {
    const std::vector<std::uint32_t> b = bits_of(v);
    to.insert(to.end(), b.begin(), b.end());
}

// One worker's job, for worker w on its device. Sizes and seeds depend on w,
// so no two workers compute the same thing.
results work(int w, int rounds) {
    results r;
    cudaSetDevice(w % devices);
    for (int round = 0; round < rounds; ++round) {
        const int n = 3000 + 211 * w + 17 * round;

        // Buffer operations on a device buffer of the worker's own.
        float* buf = nullptr;
        r.statuses.push_back(cudaMalloc(&buf, std::size_t(n) * sizeof(float)));
        r.devices_seen.push_back(hr::device_of(buf));
        vedariv::dbuff_setall(buf, n, 0.25f * float(w), 7, 33);
        r.values.push_back(bits_of(vedariv::dbuff_sum(buf, n)));
        int seed = 15 + w;
        vedariv::dbuff_rand_dpr32(buf, n, &seed, 4, 64);
        r.statuses.push_back(seed);
        append(r.values, read_device(buf, n));
        r.values.push_back(bits_of(vedariv::dbuff_sum(buf, n)));
        float lo = 0.0f, hi = 0.0f;
        vedariv::dbuff_minmax(buf, n, &lo, &hi);
        r.values.push_back(bits_of(lo));
        r.values.push_back(bits_of(hi));
        vedariv::dbuff_rand_dpr32n(buf, n, &seed, 3, 50);
        append(r.values, read_device(buf, n));
        long seed64 = 1000 + w;
        vedariv::dbuff_rand_dpr64(buf, n, &seed64, 2, 96);
        r.statuses.push_back(int(seed64 % 1000003));
        append(r.values, read_device(buf, n));

        // A device array sent, refreshed and resent at another length.
        cuarray<float> a;
        a.resize(50 + w);
        for (int i = 0; i < a.length; ++i) a.data[i] = float(i * (w + 1));
        cuarray<float>* d = nullptr;
        r.statuses.push_back(a.device_send(&d));
        r.devices_seen.push_back(hr::device_of(d));
        a.data[0] = -1.0f;
        r.statuses.push_back(a.device_send(&d));
        cuarray<float> rec;
        cudaMemcpy(&rec, d, sizeof rec, cudaMemcpyDeviceToHost);
        append(r.values, read_device(rec.data, rec.length));
        rec.data = nullptr;
        a.resize(20);
        r.statuses.push_back(a.device_send(&d));
        r.values.push_back(bits_of(vedariv::dbuff_sum(buf, 20)));
        a.device_free(&d);

        // A mirrored array on the worker's device, changed by a kernel.
        curarray<int> q;
        r.statuses.push_back(vedariv::curarray_host_init(&q, w % devices, 12 + w));
        for (int i = 0; i < q.N; ++i) r.statuses.push_back(vedariv::curarray_resize(&q, i, (i * 3 + w) % 7));
        r.statuses.push_back(vedariv::curarray_device_new(&q));
        r.devices_seen.push_back(hr::device_of(q.devptr));
        vedariv::launch_kernel(vedariv::test_korcurarray1_kf1, 3, 2, q.devptr);
        r.statuses.push_back(cudaDeviceSynchronize());
        r.statuses.push_back(vedariv::curarray_pull(&q));
        for (int i = 0; i < q.N; ++i) {
            vedariv::curarray_resize(&q, i, q.Narr[i] + 1);
            if (q.Narr[i] > 0) q.hostarrays[i][q.Narr[i] - 1] = 100 * w + i;
        }
        r.statuses.push_back(vedariv::curarray_push(&q));
        r.statuses.push_back(vedariv::curarray_pull(&q));
        for (int i = 0; i < q.N; ++i) {
            r.lengths_and_elements.push_back(q.Narr[i]);
            for (int j = 0; j < q.Narr[i]; ++j) r.lengths_and_elements.push_back(q.hostarrays[i][j]);
        }
        r.statuses.push_back(vedariv::curarray_free(&q));

        // The buffer as an array file: written, then read back.
        cuarray<int> shape;
        shape.resize(2);
        shape.data[0] = n / 100;
        shape.data[1] = 100;
        cuarray<float> host;
        host.resize(shape.data[0] * 100);
        cudaMemcpy(host.data, buf, std::size_t(host.length) * sizeof(float), cudaMemcpyDeviceToHost);
        std::FILE* fp = std::tmpfile();
        if (fp == nullptr) {
            r.problems += "no temporary file; ";
        } else {
            r.statuses.push_back(vedariv::fwrite_ndarray(fp, &shape, &host));
            std::rewind(fp);
            cuarray<int> shape_back;
            cuarray<float> back;
            r.statuses.push_back(vedariv::fread_ndarray(fp, &shape_back, &back));
            if (shape_back.length != 2 || back.length != host.length ||
                std::memcmp(back.data, host.data, std::size_t(host.length) * sizeof(float)) != 0) {
                r.problems += "the file read back differs; ";
            }
            std::fclose(fp);
        }
        cudaFree(buf);

        int current = -1;
        cudaGetDevice(&current);
        if (current != w % devices) r.problems += "the current device changed; ";
        if (cudaGetLastError() != cudaSuccess) r.problems += "an error pending; ";
    }
    return r;
}

class threads_test : public runtime_test {
protected:
    void SetUp() override {
        runtime_test::SetUp();
        hr::set_device_count(devices);
    }
};

TEST_F(threads_test, workers_at_once_compute_what_they_compute_alone) {
    const int rounds = 3;
    std::vector<results> alone(threads);
    for (int w = 0; w < threads; ++w) alone[w] = work(w, rounds);
    cudaSetDevice(0);

    std::vector<results> together(threads);
    std::vector<std::thread> pool;
    for (int w = 0; w < threads; ++w) pool.emplace_back([w, &together] { together[w] = work(w, rounds); });
    for (auto& t : pool) t.join();

    for (int w = 0; w < threads; ++w) {
        SCOPED_TRACE(testing::Message() << "worker " << w);
        EXPECT_EQ(together[w].problems, "");
        EXPECT_EQ(together[w].statuses, alone[w].statuses);
        EXPECT_TRUE(together[w].values == alone[w].values) << "floating-point results differ";
        EXPECT_EQ(together[w].lengths_and_elements, alone[w].lengths_and_elements);
        EXPECT_EQ(together[w].devices_seen, std::vector<int>(together[w].devices_seen.size(), w % devices));
    }
    EXPECT_EQ(hr::live_allocations(), live_at_start_);
    std::printf("[ threads  ] %d workers x %d rounds on %d devices, results as alone\n", threads, rounds, devices);
}

// Armed faults belong to the thread that armed them: a worker whose every
// allocation fails disturbs no one else, and sees only its own failures.
TEST_F(threads_test, faults_armed_in_one_thread_stay_there) {
    std::vector<results> alone(threads);
    for (int w = 1; w < threads; ++w) alone[w] = work(w, 1);
    cudaSetDevice(0);

    std::vector<results> together(threads);
    int failed_sends = 0;
    std::vector<std::thread> pool;
    pool.emplace_back([&failed_sends] {
        for (int i = 0; i < 200; ++i) {
            hr::fail_malloc(1);
            cuarray<float> a;
            a.resize(8);
            cuarray<float>* d = nullptr;
            failed_sends += a.device_send(&d) == -1;
            a.device_free(&d);
            hr::fail_launch(1);
            float* buf = nullptr;
            cudaMalloc(&buf, 64 * sizeof(float));
            testing::internal::CaptureStdout();  // only this thread prints
            vedariv::dbuff_setall(buf, 64, 1.0f, 2, 2);
            testing::internal::GetCapturedStdout();
            cudaFree(buf);
            cudaGetLastError();
        }
        // Disarmed by hand: reset() would also set the device count for all.
        hr::fail_malloc(0);
        hr::fail_launch(0);
    });
    for (int w = 1; w < threads; ++w) pool.emplace_back([w, &together] { together[w] = work(w, 1); });
    for (auto& t : pool) t.join();

    EXPECT_EQ(failed_sends, 200);
    for (int w = 1; w < threads; ++w) {
        SCOPED_TRACE(testing::Message() << "worker " << w);
        EXPECT_TRUE(together[w] == alone[w]) << together[w].problems;
    }
    EXPECT_EQ(hr::live_allocations(), live_at_start_);
}

}  // namespace
