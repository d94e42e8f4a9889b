// The host backend's checks for mistakes that pass on host threads and fail
// on a GPU: the pointers inside the library's records handed to kernels,
// host code that touches device memory, and shared-memory races.
#include "ruvovera3.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

namespace hr = vedariv::host_runtime;
using vedariv::cuarray;
using vedariv::curarray;

using host_checks = runtime_test;

// ---- Pointers held by the library's records --------------------------------

// Sums a record's elements; -1 in *sum until it runs.
void launch_sum(const cuarray<float>* rec, float* sum) {
    const float unset = -1.0f;
    cudaMemcpy(sum, &unset, sizeof unset, cudaMemcpyHostToDevice);
    vedariv::launch_kernel(vedariv::test_cuarray_sum_kf, 1, 1, const_cast<cuarray<float>*>(rec), sum);
}

float read_one(const float* d) {
    float v = 0;
    EXPECT_EQ(cudaMemcpy(&v, d, sizeof v, cudaMemcpyDeviceToHost), cudaSuccess);
    return v;
}

// Overwrites a device record, as code that builds records by hand may.
void set_device_record(cuarray<float>* drec, float* data, int length) {
    cuarray<float> rec;
    rec.data = data;
    rec.length = length;
    EXPECT_EQ(cudaMemcpy(drec, &rec, sizeof rec, cudaMemcpyHostToDevice), cudaSuccess);
    rec.data = nullptr;  // not this record's to free
    rec.length = 0;
}

// Sums *a only when asked.
KORCU_KERNEL void sum_if_kf(const cuarray<float>* a, int read, float* sum) {
    if (!read) return;
    float s = 0;
    for (int i = 0; i < a->length; ++i) s += a->data[i];
    *sum = s;
}

TEST_F(host_checks, a_cuarray_record_holding_memory_that_is_not_on_the_device_stops_the_launch) {
    cuarray<float> a;
    a.resize(4);
    for (int i = 0; i < 4; ++i) a[i] = float(i + 1);
    cuarray<float>* drec = nullptr;
    ASSERT_EQ(a.device_send(&drec), 1);
    device_buffer<float> sum(1);
    float* device_data = nullptr;
    ASSERT_EQ(cudaMemcpy(&device_data, &drec->data, sizeof device_data, cudaMemcpyDeviceToHost), cudaSuccess);

    float host[4] = {1, 2, 3, 4};
    float* freed = nullptr;
    ASSERT_EQ(cudaMalloc(&freed, sizeof host), cudaSuccess);
    ASSERT_EQ(cudaFree(freed), cudaSuccess);
    for (float* bad : {host, a.data, freed, device_data + 5}) {
        set_device_record(drec, bad, 4);
        launch_sum(drec, sum.get());
        EXPECT_EQ(hr::last_launch().illegal_argument, 0);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
        EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
        EXPECT_EQ(read_one(sum.get()), -1.0f) << "the kernel ran";
    }
    // Its own data, the middle of it, and its end (never read: length 0).
    const struct {
        int offset, length;
        float sum;
    } good[] = {{0, 4, 10.0f}, {2, 2, 7.0f}, {4, 0, 0.0f}};
    for (const auto& g : good) {
        set_device_record(drec, device_data + g.offset, g.length);
        launch_sum(drec, sum.get());
        EXPECT_EQ(hr::last_launch().illegal_argument, -1) << g.offset;
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << g.offset;
        EXPECT_EQ(read_one(sum.get()), g.sum) << g.offset;
    }
    set_device_record(drec, device_data, 4);
    a.device_free(&drec);
}

TEST_F(host_checks, records_that_hold_device_pointers_or_none_pass) {
    device_buffer<float> sum(1);
    // An empty array's record holds null.
    cuarray<float> empty;
    cuarray<float>* drec = nullptr;
    ASSERT_EQ(empty.device_send(&drec), 1);
    launch_sum(drec, sum.get());
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(read_one(sum.get()), 0.0f);
    empty.device_free(&drec);

    // The second of two records in one allocation; a pointer to the end of
    // the allocation, no record there, which the kernel never reads.
    cuarray<float> a;
    a.resize(3);
    a[0] = 1, a[1] = 2, a[2] = 4;
    cuarray<float>* one = nullptr;
    ASSERT_EQ(a.device_send(&one), 1);
    device_buffer<cuarray<float>> pair(2);
    ASSERT_EQ(cudaMemcpy(pair.get() + 1, one, sizeof(cuarray<float>), cudaMemcpyDeviceToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(pair.get(), one, sizeof(cuarray<float>), cudaMemcpyDeviceToDevice), cudaSuccess);
    launch_sum(pair.get() + 1, sum.get());
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(read_one(sum.get()), 7.0f);
    vedariv::launch_kernel(sum_if_kf, 1, 1, static_cast<const cuarray<float>*>(pair.get() + 2), 0, sum.get());
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);

    // A kernel exempted from the pointer check is not looked into either.
    float host[3] = {};
    set_device_record(pair.get(), host, 3);
    hr::set_pointer_check(sum_if_kf, false);
    vedariv::launch_kernel(sum_if_kf, 1, 1, static_cast<const cuarray<float>*>(pair.get()), 0, sum.get());
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    hr::set_pointer_check(sum_if_kf, true);
    vedariv::launch_kernel(sum_if_kf, 1, 1, static_cast<const cuarray<float>*>(pair.get()), 0, sum.get());
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    cudaGetLastError();
    a.device_free(&one);
}

// A curarray built on the device, with empty sub-arrays among full ones.
class mirrored {
public:
    mirrored() {
        EXPECT_EQ(vedariv::curarray_host_init(&rec, 0, 6), 1);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(vedariv::curarray_resize(&rec, i, i % 3), 1);
        EXPECT_EQ(vedariv::curarray_device_new(&rec), 1);
    }
    ~mirrored() { vedariv::curarray_free(&rec); }
    // The device copy, as kernels see it.
    curarray<int> device_copy() const {
        curarray<int> copy;
        EXPECT_EQ(cudaMemcpy(&copy, rec.devptr, sizeof copy, cudaMemcpyDeviceToHost), cudaSuccess);
        return copy;
    }
    void set_device_copy(const curarray<int>& copy) {
        ASSERT_EQ(cudaMemcpy(rec.devptr, &copy, sizeof copy, cudaMemcpyHostToDevice), cudaSuccess);
    }
    // The device's table of sub-array storage.
    std::vector<int*> device_storage() const {
        std::vector<int*> table(6);
        EXPECT_EQ(cudaMemcpy(table.data(), device_copy().devarrays, 6 * sizeof(int*), cudaMemcpyDeviceToHost),
                  cudaSuccess);
        return table;
    }
    void set_device_storage(const std::vector<int*>& table) {
        ASSERT_EQ(cudaMemcpy(device_copy().devarrays, table.data(), 6 * sizeof(int*), cudaMemcpyHostToDevice),
                  cudaSuccess);
    }

    curarray<int> rec;
};

TEST_F(host_checks, a_mirrored_array_whose_device_copy_holds_memory_that_is_not_on_the_device_stops_the_launch) {
    mirrored m;
    vedariv::launch_kernel(vedariv::test_korcurarray1_kf1, 2, 4, m.rec.devptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "as built";
    EXPECT_EQ(vedariv::curarray_pull(&m.rec), 1);
    EXPECT_EQ(m.rec.hostarrays[5][1], 1);

    const curarray<int> good = m.device_copy();
    const std::vector<int*> storage = m.device_storage();
    int host[2] = {};
    const auto illegal = [&](const char* what) {
        vedariv::launch_kernel(vedariv::test_korcurarray1_kf1, 2, 4, m.rec.devptr);
        EXPECT_EQ(hr::last_launch().illegal_argument, 0) << what;
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress) << what;
        cudaGetLastError();
    };
    {
        std::vector<int*> table = storage;
        table[4] = host;
        m.set_device_storage(table);
        illegal("a sub-array in host memory");
        m.set_device_storage(storage);
    }
    curarray<int> bad = good;
    bad.Narr = m.rec.Narr;  // the host's table
    m.set_device_copy(bad);
    illegal("the length table in host memory");
    bad = good;
    bad.hostarrays = m.rec.hostarrays;
    m.set_device_copy(bad);
    illegal("the host's table of host storage");
    bad = good;
    bad.N = 7;
    m.set_device_copy(bad);
    illegal("more sub-arrays than the tables hold");
    bad = good;
    bad.devarrays = nullptr;
    m.set_device_copy(bad);
    illegal("no storage table for 6 sub-arrays");
    // A correct twin: fewer sub-arrays than the tables hold.
    bad = good;
    bad.N = 2;
    m.set_device_copy(bad);
    vedariv::launch_kernel(vedariv::test_korcurarray1_kf1, 2, 4, m.rec.devptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    m.set_device_copy(good);
}

// ---- Host code reading or writing device memory ----------------------------

// Sets the host access check for the scope, then puts back what was set.
class scoped_host_access_check {
public:
    explicit scoped_host_access_check(bool on) : saved_(hr::host_access_check()) { hr::set_host_access_check(on); }
    ~scoped_host_access_check() { hr::set_host_access_check(saved_); }
    scoped_host_access_check(const scoped_host_access_check&) = delete;
    scoped_host_access_check& operator=(const scoped_host_access_check&) = delete;

private:
    bool saved_;
};

KORCU_KERNEL void iota_kf(float* out, int n) {
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) out[i] = float(i);
}

// The test program's file name, without its folder.
std::string executable_name() {
    char path[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    const std::string full = n > 0 ? std::string(path, std::size_t(n)) : std::string();
    return full.substr(full.find_last_of('/') + 1);
}

// Writes through a pointer it computes, not one a launch can check.
KORCU_KERNEL void write_at_kf(std::uintptr_t address) { *reinterpret_cast<volatile int*>(address) = 1; }

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

TEST_F(host_checks, host_code_that_touches_device_memory_stops_with_the_allocation_named) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The call site as the program file and an offset in it, for addr2line.
    const std::string made_here = "made by cudaMalloc called at [^ ]*" + escaped(executable_name()) + "\\+0x[0-9a-f]+";
    EXPECT_DEATH(
        {
            const scoped_host_access_check on(true);
            float* d = nullptr;
            cudaMalloc(&d, 10 * sizeof(float));
            d[0] = 1.0f;
        },
        "ruvovera3: host code accessed device memory at 0x[0-9a-f]+, byte 0 of a device allocation of 40 bytes " +
            made_here + "; on a GPU host code reaches device memory only through the runtime's copies\n");
    EXPECT_DEATH(
        {
            const scoped_host_access_check on(true);
            device_buffer<float> d(std::vector<float>(10, 1.0f));
            float sum = 0;
            for (int i = 0; i < 10; ++i) sum += d.get()[i];
            std::printf("%g\n", sum);
        },
        "byte 0 of a device allocation of 40 bytes");
    // A library record: its data pointer read on the host.
    EXPECT_DEATH(
        {
            const scoped_host_access_check on(true);
            cuarray<float> a;
            a.resize(5);
            cuarray<float>* drec = nullptr;
            a.device_send(&drec);
            std::printf("%d\n", drec->length);
        },
        "byte 0 of a device allocation of 16 bytes");
    // Faults elsewhere, in host code or in a kernel while device memory is
    // open, are not the check's: they take their usual course, unnamed.
    EXPECT_DEATH(
        {
            const scoped_host_access_check on(true);
            device_buffer<float> d(4);
            *reinterpret_cast<volatile int*>(std::uintptr_t(16)) = 1;
        },
        testing::Not(testing::HasSubstr("ruvovera3:")));
    EXPECT_DEATH(
        {
            const scoped_host_access_check on(true);
            device_buffer<float> d(4);
            vedariv::launch_kernel(write_at_kf, 1, 1, std::uintptr_t(16));
        },
        testing::Not(testing::HasSubstr("ruvovera3:")));
}

TEST_F(host_checks, kernels_copies_and_the_library_reach_closed_device_memory) {
    const scoped_host_access_check on(true);
    constexpr int n = 1000;
    float* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, n * sizeof(float)), cudaSuccess);
    vedariv::launch_kernel(iota_kf, 4, 256, d, n);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(vedariv::dbuff_sum(d, n), 499500.0f);
    vedariv::dbuff_setall(d, n, 0.5f, 4, 256);
    std::vector<float> back(n);
    ASSERT_EQ(cudaMemcpy(back.data(), d, n * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_THAT(back, testing::Each(0.5f));

    cuarray<float> a;
    a.resize(3);
    a[0] = 1, a[1] = 2, a[2] = 4;
    cuarray<float>* drec = nullptr;
    ASSERT_EQ(a.device_send(&drec), 1);
    EXPECT_EQ(vedariv::test_cuarray_sum(&a), 7.0f);
    cuarray<float> b;
    ASSERT_EQ(b.device_receive(drec), 1);
    EXPECT_EQ(b[2], 4.0f);
    a.device_free(&drec);
    {
        mirrored m;
        vedariv::launch_kernel(vedariv::test_korcurarray1_kf1, 2, 4, m.rec.devptr);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(vedariv::curarray_pull(&m.rec), 1);
        EXPECT_EQ(m.rec.hostarrays[4][0], 0);
        EXPECT_EQ(m.rec.hostarrays[5][1], 1);
    }
    // Fills reach it too; managed and pinned memory stay the host's.
    ASSERT_EQ(cudaMemset(d, 0, n * sizeof(float)), cudaSuccess);
    EXPECT_EQ(vedariv::dbuff_sum(d, n), 0.0f);
    float* managed = nullptr;
    float* pinned = nullptr;
    ASSERT_EQ(cudaMallocManaged(&managed, n * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(reinterpret_cast<void**>(&pinned), n * sizeof(float)), cudaSuccess);
    for (int i = 0; i < n; ++i) managed[i] = pinned[i] = 1.0f;
    vedariv::launch_kernel(iota_kf, 4, 256, managed, n);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(managed[999], 999.0f);
    ASSERT_EQ(cudaMemcpy(d, pinned, n * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(vedariv::dbuff_sum(d, n), 1000.0f);
    EXPECT_EQ(cudaFree(managed), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);

    // Off again, the same memory is open to host code.
    hr::set_host_access_check(false);
    d[0] = 3.0f;
    EXPECT_EQ(d[0] + d[1], 4.0f);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}


// ---- Shared-memory races ----------------------------------------------------

// Sums 64 floats in a tree over static shared memory; with `barriers` off
// the levels are not separated: each reads what another thread wrote in the
// same interval.
KORCU_KERNEL void tree_sum_static_kf(const float* in, float* out, int barriers) {
    __shared__ float s[64];
    const unsigned t = threadIdx.x;
    s[t] = in[t];
    if (barriers) __syncthreads();
    for (unsigned half = 32; half > 0; half /= 2) {
        if (t < half) s[t] += s[t + half];
        if (barriers) __syncthreads();
    }
    if (t == 0) *out = s[0];
}

// The same in a template, whose shared array is the instantiation's.
template <unsigned N>
KORCU_KERNEL void tree_sum_template_kf(const float* in, float* out, int barriers) {
    __shared__ float s[N];
    const unsigned t = threadIdx.x;
    s[t] = in[t];
    if (barriers) __syncthreads();
    for (unsigned half = N / 2; half > 0; half /= 2) {
        if (t < half) s[t] += s[t + half];
        if (barriers) __syncthreads();
    }
    if (t == 0) *out = s[0];
}

// The same over dynamic shared memory, with the barrier before the first
// level the only one left out when `barriers` is off.
KORCU_KERNEL void tree_sum_dynamic_kf(const float* in, float* out, int barriers) {
    KORCU_DYNAMIC_SHARED(float, s);
    const unsigned t = threadIdx.x;
    s[t] = in[t];
    if (barriers) __syncthreads();
    for (unsigned half = blockDim.x / 2; half > 0; half /= 2) {
        if (t < half) s[t] += s[t + half];
        __syncthreads();
    }
    if (t == 0) *out = s[0];
}

// Each thread writes its slot and reads its neighbour's (lane ^ 1, or the
// thread 32 away: another warp), separated by __syncwarp or by nothing.
KORCU_KERNEL void neighbour_kf(int* out, int across_warps, int syncwarp) {
    __shared__ int s[64];
    const unsigned t = threadIdx.x;
    s[t] = int(t);
    if (syncwarp) __syncwarp();
    out[t] = s[across_warps ? (t + 32) % 64 : t ^ 1u];
}

// Thread 0 writes the last float of the first page of dynamic shared memory,
// thread 1 reads it with no barrier between: the write's bytes are read
// back next to a page that is still closed. Which runs first is the
// schedule's.
KORCU_KERNEL void page_edge_kf(float* out) {
    KORCU_DYNAMIC_SHARED(float, s);
    if (threadIdx.x == 0) s[1023] = 2.0f;
    if (threadIdx.x == 1) *out = s[1023];
}

// Every thread adds to one shared counter without an atomic.
KORCU_KERNEL void shared_counter_kf(int* out) {
    __shared__ int count;
    if (threadIdx.x == 0) count = 0;
    __syncthreads();
    count = count + 1;
    __syncthreads();
    if (threadIdx.x == 0) *out = count;
}

// The page engine's reports; ThreadSanitizer's engine has its own program
// (test_race_check.cpp), where a racy kernel's report does not end the run.
struct race_checks : runtime_test {
    void SetUp() override {
        runtime_test::SetUp();
#if defined(RUVOVERA3_TESTS_UNDER_TSAN)
        GTEST_SKIP() << "under ThreadSanitizer the race check is the sanitizer's";
#endif
        hr::set_race_check(true);
        if (!hr::race_check()) GTEST_SKIP() << "the race check is not available in this build";
    }
    void TearDown() override {
        hr::set_race_check(false);
        runtime_test::TearDown();
    }
};

float ones_sum(void (*kernel)(const float*, float*, int), unsigned blocks, int barriers, std::string* err) {
    std::vector<float> ones(64, 1.0f);
    device_buffer<float> din(64), dout(1);
    EXPECT_EQ(cudaMemcpy(din.get(), ones.data(), 64 * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    testing::internal::CaptureStderr();
    vedariv::launch_kernel(kernel, vedariv::launch_config{dim3(blocks), dim3(64), 64 * sizeof(float)}, din.get(),
                           dout.get(), barriers);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    *err = testing::internal::GetCapturedStderr();
    return read_one(dout.get());
}

TEST_F(race_checks, tree_reductions_with_their_barriers_are_clean_and_without_them_are_reported) {
    using kernel_fn = void (*)(const float*, float*, int);
    struct row {
        const char* name;
        kernel_fn kernel;
        const char* memory;
    };
    for (const row& r : {row{"tree_sum_static_kf", tree_sum_static_kf, " on static shared memory at thread-local offset 0x"},
                         row{"tree_sum_template_kf<64u>", tree_sum_template_kf<64>,
                             " on static shared memory at thread-local offset 0x"},
                         row{"tree_sum_dynamic_kf", tree_sum_dynamic_kf, " on dynamic shared memory, byte "}}) {
        SCOPED_TRACE(r.name);
        std::string err;
        EXPECT_EQ(ones_sum(r.kernel, 2, 1, &err), 64.0f);
        EXPECT_EQ(hr::last_launch().shared_memory_races, 0);
        EXPECT_EQ(err, "");

        ones_sum(r.kernel, 2, 0, &err);
        const int sites = hr::last_launch().shared_memory_races;
        EXPECT_GE(sites, 1);
        // One line per site, each naming the kernel, the kind, the memory
        // and both threads, the same site in both blocks listed once.
        std::vector<std::string> lines;
        for (std::size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
            lines.push_back(err.substr(at, end - at));
        }
        EXPECT_EQ(int(lines.size()), sites) << err;
        EXPECT_THAT(err, testing::StartsWith("ruvovera3 race check: kernel "));
        EXPECT_THAT(err, testing::HasSubstr("(anonymous namespace)::" + std::string(r.name) + "(float const*, "));
        // Which of the two comes first depends on the order the threads
        // run in: either is the hazard.
        EXPECT_THAT(err, testing::HasSubstr(r.memory));
        const std::regex line_form(".*: (read after write|write after read) on .* in block \\([01], 0, 0\\): "
                                   "thread \\([0-9]+, 0, 0\\) (wrote|read) it at (.*), then thread "
                                   "\\([0-9]+, 0, 0\\) (wrote|read) it at (.*), with no barrier between");
        std::set<std::string> seen;
        for (const std::string& line : lines) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, line_form)) << line;
            EXPECT_TRUE(seen.insert(m[1].str() + " " + m[3].str() + " " + m[5].str()).second) << "listed twice: " << line;
        }
    }
}

TEST_F(race_checks, syncwarp_orders_the_threads_of_a_warp_only) {
    struct row {
        int across_warps, syncwarp;
        bool racy;
    };
    device_buffer<int> dout(64);
    for (const row& r : {row{0, 1, false}, row{0, 0, true}, row{1, 1, true}}) {
        SCOPED_TRACE(testing::Message() << "across warps " << r.across_warps << ", __syncwarp " << r.syncwarp);
        testing::internal::CaptureStderr();
        vedariv::launch_kernel(neighbour_kf, dim3(1), dim3(64), dout.get(), r.across_warps, r.syncwarp);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(hr::last_launch().shared_memory_races > 0, r.racy) << err;
        EXPECT_EQ(err.empty(), !r.racy) << err;
    }
}

TEST_F(race_checks, a_write_at_the_end_of_a_page_of_shared_memory_is_noted) {
    device_buffer<float> dout(1);
    testing::internal::CaptureStderr();
    vedariv::launch_kernel(page_edge_kf, vedariv::launch_config{dim3(1), dim3(2), 2048 * sizeof(float)}, dout.get());
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(hr::last_launch().shared_memory_races, 1);
    EXPECT_THAT(err, testing::ContainsRegex("(read after write|write after read) on dynamic shared memory, byte 4092,"));
}

// count = count + 1 is one read-modify-write instruction here, which the
// check notes as a write.
TEST_F(race_checks, an_unguarded_shared_counter_is_a_write_after_write) {
    device_buffer<int> dout(1);
    testing::internal::CaptureStderr();
    vedariv::launch_kernel(shared_counter_kf, dim3(1), dim3(32), dout.get());
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GE(hr::last_launch().shared_memory_races, 1);
    EXPECT_THAT(err, testing::HasSubstr("write after write on static shared memory"));
}

TEST_F(host_checks, the_race_check_is_off_by_default_and_costs_a_racy_launch_nothing) {
    if (std::getenv("RUVOVERA3_TEST_RACE_CHECK") != nullptr) GTEST_SKIP() << "the run has the race check on";
    ASSERT_FALSE(hr::race_check());
    std::string err;
    ones_sum(tree_sum_static_kf, 1, 0, &err);
    EXPECT_EQ(hr::last_launch().shared_memory_races, 0);
    EXPECT_EQ(err, "");
}

}  // namespace
