// curarray<T>: host side, mirroring on the record's device, push and pull,
// release, behaviour under every injected fault, the self-test.
#include "ruvovera3.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer through this predefined macro, while the branch below asks
// through `__has_feature`.
#define RARRAY_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The `__has_feature` query sits in an `#if` of its own because a preprocessor without that
// operator could not parse it if it shared a condition with the `defined` test.
#define RARRAY_TEST_LSAN 1
#endif
#endif
#if defined(RARRAY_TEST_LSAN) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
// Host allocations made meanwhile are left out of the leak check at exit.
inline void pause_leak_checks() { __lsan_disable(); }
// Ends the section opened by `pause_leak_checks`. The two calls must be paired on the same thread,
// or later leaks would go unreported.
inline void resume_leak_checks() { __lsan_enable(); }
#else
// Without the leak checker's header both helpers are empty, so the self-test loop below can call
// them unconditionally.
inline void pause_leak_checks() {}
inline void resume_leak_checks() {}
#endif

// Failed host allocations: the non-throwing forms of new and new[] fail on the
// nth call of this thread while armed; disarmed they behave as the defaults
// (they forward to the throwing forms, so delete and delete[] stay matched).
namespace {
// Countdown to the failing call; zero or less means disarmed. It is thread-local, so allocations
// on other threads neither use up the count nor fail.
thread_local int nothrow_fail_nth = 0;
// Running total of non-throwing allocations on this thread. Nothing resets it, so a caller that
// wants the number made by one run subtracts a value taken beforehand.
thread_local long long nothrow_calls = 0;
// Counts the call, then decides whether it is the one to fail. Armed with 3, the counter goes 3 to
// 2, 2 to 1, and 1 to 0 on the third call, which returns true. It then rests at 0, so a fault
// fires once and disarms itself.
bool nothrow_fault_hits() {
    ++nothrow_calls;
    if (nothrow_fail_nth <= 0) return false;
    return --nothrow_fail_nth == 0;
}
}  // namespace

// Replaces the global non-throwing array form. The operator is `noexcept`, so an exception from
// the throwing form has to be turned into a null pointer here; letting it escape would terminate
// the program. Code using plain `new`, such as the containers in these tests, is never failed by
// the counter.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (nothrow_fault_hits()) return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}
// The single-object form shares its countdown with the array form, so the nth failure counts calls
// of both kinds together.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (nothrow_fault_hits()) return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

using vedariv::curarray;
using vedariv::curarray_device_delete;
using vedariv::curarray_device_new;
using vedariv::curarray_free;
using vedariv::curarray_host_init;
using vedariv::curarray_pull;
using vedariv::curarray_push;
using vedariv::curarray_resize;
namespace hr = vedariv::host_runtime;
using testing::ElementsAre;
using testing::MatchesRegex;

using rec_t = curarray<int>;
using table = std::vector<std::vector<int>>;

// The result starts at -1, so a failed query cannot be mistaken for device 0.
int current_device() {
    int d = -1;
    cudaGetDevice(&d);
    return d;
}

// Copies the host sub-arrays into vectors that can be compared by value. A null sub-array becomes
// an empty vector and a negative N gives an empty table. The lengths come from `Narr`, so each
// non-null block must hold at least that many elements.
table host_side(const rec_t& q) {
    table t(q.N > 0 ? q.N : 0);
    for (int i = 0; i < q.N; ++i) {
        if (q.hostarrays[i] != nullptr) t[i].assign(q.hostarrays[i], q.hostarrays[i] + q.Narr[i]);
    }
    return t;
}

// Reads N entries of `Narr` unchecked; with N of 0 the range is empty.
std::vector<int> host_lengths(const rec_t& q) { return std::vector<int>(q.Narr, q.Narr + q.N); }

// The device side as plain copies read it through the device copy.
struct device_view {
    // Becomes true only after every copy has succeeded. Until then the other members may be filled
    // in part, so they should not be relied on.
    bool ok = false;
    // The record's bytes as stored on the device. Its table pointers are device addresses: they
    // may be passed to `cudaMemcpy` but not dereferenced here. Dropping the view releases nothing,
    // because the record's destructor does not.
    rec_t copy;
    std::vector<int> lengths;
    std::vector<int*> ptrs;
    table data;  // elements of each sub-array with a positive length and storage

    // Addresses are compared along with contents, so a block that was reallocated with identical
    // elements still counts as a change. Two views of records without a device side compare equal,
    // both being default-constructed.
    bool operator==(const device_view& o) const {
        return ok == o.ok && copy.device == o.copy.device && copy.N == o.copy.N && copy.Narr == o.copy.Narr &&
               copy.devarrays == o.copy.devarrays && lengths == o.lengths && ptrs == o.ptrs && data == o.data;
    }
};

// Follows the pointers in stages: first the record at `devptr`, then the two tables it names, then
// each sub-array's elements. It makes several `cudaMemcpy` calls itself, so a test must take its
// view before arming a copy fault or after disarming it, or the view would use up the count.
device_view read_device(const rec_t& q) {
    device_view d;
    // A record without a device side yields the default view with `ok` false.
    if (q.devptr == nullptr) return d;
    if (cudaMemcpy(&d.copy, q.devptr, sizeof(rec_t), cudaMemcpyDeviceToHost) != cudaSuccess) return d;
    const int n = d.copy.N > 0 ? d.copy.N : 0;
    d.lengths.resize(n);
    d.ptrs.resize(n);
    d.data.resize(n);
    // Both tables must have arrived before the loop below, which takes each sub-array's size and
    // address from them.
    if (cudaMemcpy(d.lengths.data(), d.copy.Narr, n * sizeof(int), cudaMemcpyDeviceToHost) != cudaSuccess ||
        cudaMemcpy(d.ptrs.data(), d.copy.devarrays, n * sizeof(int*), cudaMemcpyDeviceToHost) != cudaSuccess) {
        return d;
    }
    for (int i = 0; i < n; ++i) {
        // A sub-array with no positive length or no block keeps an empty vector in `data`. This
        // covers both those emptied on the device and those a failed push left without storage.
        if (d.lengths[i] <= 0 || d.ptrs[i] == nullptr) continue;
        d.data[i].resize(d.lengths[i]);
        if (cudaMemcpy(d.data[i].data(), d.ptrs[i], d.lengths[i] * sizeof(int), cudaMemcpyDeviceToHost) !=
            cudaSuccess) {
            return d;
        }
    }
    d.ok = true;
    return d;
}

// Plain copies into the device tables and elements, as a kernel or a caller
// working through the device copy would change them.
void write_device_length(const rec_t& q, int i, int length) {
    // The length table's address is known only from the device copy, so it is read afresh here.
    // The host's `Narr` is not touched, and the block is not resized, so the new length must not
    // exceed what the block holds.
    const device_view d = read_device(q);
    ASSERT_EQ(cudaMemcpy(d.copy.Narr + i, &length, sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
}
void write_device_element(const rec_t& q, int i, int j, int value) {
    // Sub-array i must have device storage and j must lie within it; the address is formed without
    // a check.
    const device_view d = read_device(q);
    ASSERT_EQ(cudaMemcpy(d.ptrs[i] + j, &value, sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
}
void swap_device_entries(const rec_t& q, int i, int k) {
    // This view keeps the old values of both entries, so the four writes need no temporary and may
    // run in any order. With i equal to k they write back what was there. The host's pointer table
    // keeps the old order until the next push or pull.
    const device_view d = read_device(q);
    ASSERT_EQ(cudaMemcpy(d.copy.Narr + i, &d.lengths[k], sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(d.copy.Narr + k, &d.lengths[i], sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(d.copy.devarrays + i, &d.ptrs[k], sizeof(int*), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(d.copy.devarrays + k, &d.ptrs[i], sizeof(int*), cudaMemcpyHostToDevice), cudaSuccess);
}
// Hands sub-array i new device storage holding `values` (on the record's
// device) and releases its old storage: the host still names the old one until
// the next pull or push.
int* replace_device_storage(const rec_t& q, int i, const std::vector<int>& values) {
    // `cudaMalloc` allocates on the current device, so the record's device is selected for the new
    // block and the caller's is restored at the end. The checks are `EXPECT` forms because
    // `ASSERT` forms cannot be used in a function that returns a value.
    const int saved = current_device();
    cudaSetDevice(q.device);
    int* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, values.size() * sizeof(int)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(p, values.data(), values.size() * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
    const device_view d = read_device(q);
    // From here the host's `devarrays[i]` names a freed block. Anything that releases device
    // storage by the host's table has to wait for a push or pull.
    if (d.ptrs[i] != nullptr) cudaFree(d.ptrs[i]);
    const int length = int(values.size());
    EXPECT_EQ(cudaMemcpy(d.copy.Narr + i, &length, sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(d.copy.devarrays + i, &p, sizeof(int*), cudaMemcpyHostToDevice), cudaSuccess);
    cudaSetDevice(saved);
    return p;
}

// The invariants every operation keeps, on both sides. Device-side changes to
// the pointer table are seen by the host only at the next push or pull;
// `tables_agree` false allows for them.
testing::AssertionResult consistent(const rec_t& q, bool tables_agree = true) {
    // The count and the tables are checked first because the loops below index the tables by N.
    if (q.N < 0) return testing::AssertionFailure() << "negative N";
    if (q.N > 0 && (q.Narr == nullptr || q.hostarrays == nullptr || q.devarrays == nullptr)) {
        return testing::AssertionFailure() << "N " << q.N << " without tables";
    }
    for (int i = 0; i < q.N; ++i) {
        if (q.Narr[i] < 0) return testing::AssertionFailure() << "sub-array " << i << " has length " << q.Narr[i];
        // A host block exists exactly when the length is positive: an empty sub-array has a null
        // pointer, never a zero-length block.
        if ((q.hostarrays[i] != nullptr) != (q.Narr[i] > 0)) {
            return testing::AssertionFailure() << "sub-array " << i << " of length " << q.Narr[i]
                                               << (q.hostarrays[i] ? " has" : " lacks") << " host storage";
        }
    }
    // A host-only record must have a null entry for each sub-array in `devarrays`, or a later
    // release could act on storage that no longer exists.
    if (q.devptr == nullptr) {
        for (int i = 0; i < q.N; ++i) {
            if (q.devarrays[i] != nullptr) {
                return testing::AssertionFailure() << "host-only record names device storage for " << i;
            }
        }
        return testing::AssertionSuccess();
    }
    const device_view d = read_device(q);
    if (!d.ok) return testing::AssertionFailure() << "device side unreadable";
    // Only the host record carries `devptr` and `hostarrays`; both are null in the device copy.
    // Its device and N must repeat the host's.
    if (d.copy.device != q.device || d.copy.N != q.N || d.copy.devptr != nullptr || d.copy.hostarrays != nullptr) {
        return testing::AssertionFailure() << "device copy fields: device " << d.copy.device << " N " << d.copy.N;
    }
    if (hr::device_of(q.devptr) != q.device) return testing::AssertionFailure() << "device copy on another device";
    if (q.N > 0 && (hr::device_of(d.copy.Narr) != q.device || hr::device_of(d.copy.devarrays) != q.device)) {
        return testing::AssertionFailure() << "device tables missing or on another device";
    }
    for (int i = 0; i < q.N; ++i) {
        // After a swap or handover on the device the two pointer tables may differ, and the caller
        // then passes false to skip this comparison. The remaining checks follow the device's own
        // table.
        if (tables_agree && d.ptrs[i] != q.devarrays[i]) {
            return testing::AssertionFailure() << "pointer tables differ at " << i;
        }
        // The marker is recognised before the sign check below, so it is not reported as an
        // invalid length.
        if (d.lengths[i] == vedariv::curarray_unmirrored) {
            // Left by a failed push: no storage for a kernel to read.
            if (d.ptrs[i] != nullptr) return testing::AssertionFailure() << "unmirrored sub-array " << i << " has storage";
            continue;
        }
        if (d.lengths[i] < 0) return testing::AssertionFailure() << "device length " << d.lengths[i];
        // The first and last elements are both looked up, so a block that ends before its stated
        // length is noticed. For length 3 these are offsets 0 and 2. A length of 0 is accepted
        // even with a block still attached, which is how a device-side change to 0 leaves it.
        if (d.lengths[i] > 0 && (hr::device_of(d.ptrs[i]) != q.device ||
                                 hr::device_of(d.ptrs[i] + d.lengths[i] - 1) != q.device)) {
            return testing::AssertionFailure() << "sub-array " << i << " of device length " << d.lengths[i]
                                               << " lacks device storage on device " << q.device;
        }
    }
    return testing::AssertionSuccess();
}

// Consistent, and the device side equals the host side: the state after a
// successful curarray_device_new or curarray_push.
testing::AssertionResult mirrored(const rec_t& q) {
    // Runs the general checks first, so that the tables are known to exist and agree before they
    // are indexed below.
    if (auto c = consistent(q); !c) return c;
    if (q.devptr == nullptr) return testing::AssertionFailure() << "no device side";
    const device_view d = read_device(q);
    for (int i = 0; i < q.N; ++i) {
        if (d.lengths[i] != q.Narr[i]) {
            return testing::AssertionFailure() << "sub-array " << i << ": device length " << d.lengths[i]
                                               << ", host " << q.Narr[i];
        }
        // Stricter than `consistent`: an emptied sub-array must have given up its device block as
        // well.
        if ((d.ptrs[i] != nullptr) != (q.Narr[i] > 0)) {
            return testing::AssertionFailure() << "sub-array " << i << ": device storage does not match length";
        }
    }
    // Empty sub-arrays appear as empty vectors on both sides, so the tables can be compared whole.
    if (d.data != host_side(q)) return testing::AssertionFailure() << "device data differ from host data";
    return testing::AssertionSuccess();
}

// Changes the host side only; the device sees the values after the next push or rebuild. Resizing
// to the current length keeps the block, so in that case the elements are overwritten in place.
void set_sub(rec_t& q, int i, const std::vector<int>& values) {
    ASSERT_EQ(curarray_resize(&q, i, int(values.size())), 1);
    for (std::size_t j = 0; j < values.size(); ++j) q.hostarrays[i][j] = values[j];
}

// Number of sub-arrays that need a device block. Tests add 3 to it, for the device copy and its
// two tables, to get the allocations a mirrored record should hold.
int non_empty(const table& t) {
    int n = 0;
    for (const auto& a : t) n += !a.empty();
    return n;
}

// Replaces the host tables with tables of n entries, keeping the leading ones,
// as a caller changing N by hand would.
void change_count(rec_t& q, int n) {
    // Uses the throwing forms of `new[]`, so an armed host fault is not spent here.
    int* lens = new int[n];
    int** host = new int*[n];
    int** dev = new int*[n];
    for (int i = 0; i < n; ++i) {
        lens[i] = i < q.N ? q.Narr[i] : 0;
        host[i] = i < q.N ? q.hostarrays[i] : nullptr;
        dev[i] = i < q.N ? q.devarrays[i] : nullptr;
    }
    // Host blocks of the dropped sub-arrays are released here. Their device blocks are not, and
    // once the old `devarrays` is deleted only the device copy's pointer table still names them.
    for (int i = n; i < q.N; ++i) delete[] q.hostarrays[i];
    delete[] q.Narr;
    delete[] q.hostarrays;
    delete[] q.devarrays;
    q.Narr = lens;
    q.hostarrays = host;
    q.devarrays = dev;
    q.N = n;
}

// The kinds of call that can be made to fail: device allocation, copy, non-throwing host
// allocation and kernel launch.
enum class fault { malloc, memcpy, host, launch };
const char* name(fault f) {
    switch (f) {
        case fault::malloc: return "cudaMalloc";
        case fault::memcpy: return "cudaMemcpy";
        case fault::host: return "new(nothrow)";
        case fault::launch: return "launch";
    }
    return "?";
}
// Makes the kth call of the given kind from now on fail. Anything that makes such calls, including
// `read_device` and `make_mirrored`, must run before arming.
void arm(fault f, int k) {
    switch (f) {
        case fault::malloc: hr::fail_malloc(k); break;
        case fault::memcpy: hr::fail_memcpy(k); break;
        case fault::host: nothrow_fail_nth = k; break;
        case fault::launch: hr::fail_launch(k); break;
    }
}
// A run that makes fewer than k calls leaves its fault armed. Clearing all kinds keeps it from
// striking the checks that follow, which copy from the device themselves.
void disarm_all() {
    hr::fail_malloc(0);
    hr::fail_memcpy(0);
    hr::fail_launch(0);
    nothrow_fail_nth = 0;
}

// Three devices; the record q is released (and leak-checked) at the end.
class curarray_test : public runtime_test {
protected:
    // The host countdown outlives a test because it belongs to the thread, so it is cleared here
    // too.
    void SetUp() override {
        runtime_test::SetUp();
        nothrow_fail_nth = 0;
        hr::set_device_count(3);
    }
    // Faults are cleared before the release so that it cannot be made to fail, and the record is
    // released before the base class finishes. `curarray_free` also accepts a record that a test
    // has already emptied.
    void TearDown() override {
        disarm_all();
        curarray_free(&q);
        runtime_test::TearDown();
    }

    // `curarray_host_init` releases whatever q still holds, so a loop may call this again without
    // freeing first. The device argument is only stored in the record.
    void make_host(const table& t, int device = 0) {
        ASSERT_EQ(curarray_host_init(&q, device, int(t.size())), 1);
        for (std::size_t i = 0; i < t.size(); ++i) set_sub(q, int(i), t[i]);
    }
    // Mirrored on `device`, with `caller` current afterwards.
    void make_mirrored(const table& t, int device, int caller = 0) {
        // `curarray_device_new` builds on the current device and ignores the one stored by
        // `make_host`, hence the selection first. Choosing a `caller` other than `device` lets a
        // test see whether an operation restores the current device.
        make_host(t);
        cudaSetDevice(device);
        ASSERT_EQ(curarray_device_new(&q), 1);
        // Confirms the starting state, so a later mismatch can be put down to the operation under
        // test.
        ASSERT_TRUE(mirrored(q));
        cudaSetDevice(caller);
    }
    // Leaves q empty, so a loop can begin its next round from the same allocation count. The
    // baseline `live_at_start_` is compared after the release, when this record should hold
    // nothing.
    void release_and_check_no_leak() {
        EXPECT_EQ(curarray_free(&q), 1);
        EXPECT_EQ(hr::live_allocations(), live_at_start_) << "device allocations leaked";
    }

    // The record shared by the helpers and released in `TearDown`; tests needing a second record
    // declare their own and free it themselves.
    rec_t q;
};

// Lengths 3, 2, 1, 0 and 4: four sub-arrays with storage and an empty one at index 3. Mirrored, it
// holds 3 + 4 = 7 device allocations.
const table sample = {{1, 2, 3}, {4, 5}, {6}, {}, {7, 8, 9, 10}};

TEST(curarray_record, starts_empty_and_its_destructor_releases_nothing) {
    rec_t q;
    EXPECT_EQ(q.device, -1);
    EXPECT_EQ(q.devptr, nullptr);
    EXPECT_EQ(q.N, 0);
    EXPECT_EQ(q.Narr, nullptr);
    EXPECT_EQ(q.hostarrays, nullptr);
    EXPECT_EQ(q.devarrays, nullptr);

    // Only host storage is used here, so the record is freed by hand at the end and no device
    // fixture is needed.
    ASSERT_EQ(curarray_host_init(&q, 0, 2), 1);
    ASSERT_EQ(curarray_resize(&q, 1, 3), 1);
    {
        rec_t local = q;  // a copy going out of scope must leave q's storage alone
        EXPECT_EQ(local.hostarrays, q.hostarrays);
    }
    // Writing through q after the copy is gone would touch freed memory if the copy's destructor
    // released the shared tables. The other two elements read 0 because resize fills new elements
    // with zeros.
    q.hostarrays[1][2] = 5;
    EXPECT_THAT(host_side(q), ElementsAre(ElementsAre(), ElementsAre(0, 0, 5)));
    EXPECT_EQ(curarray_free(&q), 1);
}

TEST_F(curarray_test, host_init_makes_empty_sub_arrays_without_runtime_calls) {
    // Zero is a legal count: the record is initialised but has no sub-arrays.
    for (int n : {0, 1, 7}) {
        rec_t r;
        const long long mallocs = hr::malloc_count();
        ASSERT_EQ(curarray_host_init(&r, 2, n), 1) << n;
        EXPECT_EQ(r.device, 2);
        EXPECT_EQ(r.N, n);
        EXPECT_EQ(r.devptr, nullptr);
        EXPECT_EQ(host_lengths(r), std::vector<int>(n, 0));
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(r.hostarrays[i], nullptr);
            EXPECT_EQ(r.devarrays[i], nullptr);
        }
        EXPECT_TRUE(consistent(r));
        EXPECT_EQ(hr::malloc_count(), mallocs);
        EXPECT_EQ(curarray_free(&r), 1);
    }
    EXPECT_EQ(hr::live_allocations(), live_at_start_);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    // The element type must be spelled out because it cannot be deduced from a null pointer.
    EXPECT_EQ(curarray_host_init<int>(nullptr, 0, 3), -1);
    make_host({{1, 2}});
    // A negative count is refused before the old contents are released, so q keeps its device and
    // its data.
    EXPECT_EQ(curarray_host_init(&q, 1, -1), -2);
    EXPECT_EQ(q.device, 0);
    EXPECT_THAT(host_side(q), ElementsAre(ElementsAre(1, 2)));
}

TEST_F(curarray_test, host_init_on_a_used_record_releases_its_storage_first) {
    // The record lives on device 1 while device 2 is current, so the release has to reach another
    // device and then restore the caller's.
    make_mirrored(sample, 1, 2);
    ASSERT_EQ(curarray_host_init(&q, 2, 3), 1);
    EXPECT_EQ(hr::live_allocations(), live_at_start_);
    EXPECT_EQ(current_device(), 2);
    EXPECT_EQ(q.device, 2);
    EXPECT_EQ(q.devptr, nullptr);
    EXPECT_THAT(host_side(q), ElementsAre(ElementsAre(), ElementsAre(), ElementsAre()));
    EXPECT_TRUE(consistent(q));
}

TEST_F(curarray_test, host_init_table_allocation_failure_leaves_the_record_empty) {
    // One round for each of the three host tables: lengths, host pointers and device pointers.
    for (int k = 1; k <= 3; ++k) {
        make_mirrored(sample, 1);
        // Armed only after the fixture is built, because `make_mirrored` resizes sub-arrays and
        // would use up the count.
        nothrow_fail_nth = k;
        EXPECT_EQ(curarray_host_init(&q, 0, 4), -3) << k;
        nothrow_fail_nth = 0;
        // The old storage has already gone when the table allocation fails, so the record ends
        // empty with device -1 instead of keeping its former contents.
        EXPECT_EQ(q.N, 0);
        EXPECT_EQ(q.device, -1);
        EXPECT_EQ(q.devptr, nullptr);
        EXPECT_EQ(q.Narr, nullptr);
        EXPECT_EQ(q.hostarrays, nullptr);
        EXPECT_EQ(q.devarrays, nullptr);
        EXPECT_EQ(hr::live_allocations(), live_at_start_) << k;
    }
}

TEST_F(curarray_test, resize_changes_one_host_sub_array_only) {
    // Contents of the middle sub-array before and after a resize to `length`; negative lengths act
    // as 0.
    struct resize_case {
        std::vector<int> before;
        int length;
        std::vector<int> after;
    };
    const resize_case cases[] = {
        {{1, 2, 3}, 5, {1, 2, 3, 0, 0}},  // grows with zeros
        {{1, 2, 3, 4, 5}, 3, {1, 2, 3}},  // keeps the leading elements
        {{1, 2}, 0, {}},
        {{1, 2}, -4, {}},
        {{}, 3, {0, 0, 0}},
        {{}, -1, {}},
        {{7, 8}, 2, {7, 8}},
    };
    for (const auto& c : cases) {
        // The neighbours {9} and {4, 4} are there to show that resizing index 1 leaves them alone.
        make_mirrored({{9}, c.before, {4, 4}}, 1);
        const device_view device_before = read_device(q);
        const int* storage_before = q.hostarrays[1];
        const long long mallocs = hr::malloc_count();

        EXPECT_EQ(curarray_resize(&q, 1, c.length), 1);
        EXPECT_EQ(host_side(q), (table{{9}, c.after, {4, 4}})) << c.length;
        EXPECT_TRUE(consistent(q));
        // An unchanged length keeps the same block, so pointers to it held elsewhere remain valid.
        if (c.length == int(c.before.size())) EXPECT_EQ(q.hostarrays[1], storage_before);
        EXPECT_EQ(read_device(q), device_before) << "resize touched the device side";
        // No device allocation is made: the new length reaches the device at the next push.
        EXPECT_EQ(hr::malloc_count(), mallocs);
        release_and_check_no_leak();
    }
}

TEST_F(curarray_test, resize_outside_the_record_or_without_memory_changes_nothing) {
    make_host({{1, 2}, {3}});
    // N is 2, so -1 and 2 are the nearest indices outside the range on either side.
    for (int index : {-1, 2, 1000}) EXPECT_EQ(curarray_resize(&q, index, 4), -2) << index;
    EXPECT_EQ(curarray_resize<int>(nullptr, 0, 4), -1);
    const int* storage = q.hostarrays[0];
    // The failed allocation must leave the old block in place with its elements, which requires
    // the new block to be obtained before the old one is given up.
    nothrow_fail_nth = 1;
    EXPECT_EQ(curarray_resize(&q, 0, 5), -3);
    EXPECT_EQ(q.hostarrays[0], storage);
    EXPECT_EQ(host_side(q), (table{{1, 2}, {3}}));

    rec_t freed;  // a released record has no sub-arrays left to index
    ASSERT_EQ(curarray_host_init(&freed, 0, 3), 1);
    ASSERT_EQ(curarray_free(&freed), 1);
    EXPECT_EQ(freed.N, 0);
    EXPECT_EQ(curarray_resize(&freed, 1, 4), -2);
}

TEST_F(curarray_test, device_new_builds_the_mirror_on_the_current_device) {
    make_host(sample, 0);
    // Differs from the device 0 given at initialisation, to show that the current device is used
    // and then written into the record.
    cudaSetDevice(2);
    const long long mallocs = hr::malloc_count();
    ASSERT_EQ(curarray_device_new(&q), 1);
    EXPECT_EQ(q.device, 2);
    EXPECT_EQ(current_device(), 2);
    EXPECT_TRUE(mirrored(q));
    EXPECT_EQ(q.devarrays[3], nullptr);
    // The device copy, its two tables and one block per non-empty sub-array.
    EXPECT_EQ(hr::malloc_count() - mallocs, 3 + non_empty(sample));
    EXPECT_EQ(hr::live_allocations() - live_at_start_, 3 + non_empty(sample));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    EXPECT_EQ(curarray_device_new<int>(nullptr), -1);
    // With 0 the record is initialised without sub-arrays; with -1 the initialisation is skipped
    // and the record is used as constructed. Both must still get a device copy that passes
    // `mirrored`.
    for (int n : {0, -1}) {  // no sub-arrays at all: an initialised and a never-initialised record
        rec_t r;
        if (n == 0) ASSERT_EQ(curarray_host_init(&r, 0, 0), 1);
        ASSERT_EQ(curarray_device_new(&r), 1);
        EXPECT_TRUE(mirrored(r));
        EXPECT_EQ(curarray_free(&r), 1);
    }
}

TEST_F(curarray_test, device_new_on_a_mirrored_record_replaces_its_device_side) {
    make_mirrored(sample, 1, 2);
    // One sub-array gains storage and another loses it, so four are still non-empty and the
    // rebuilt side again holds 3 + 4 = 7 allocations. A larger number would mean the old side on
    // device 1 was not fully released.
    set_sub(q, 3, {11, 12});
    set_sub(q, 0, {});
    q.hostarrays[4][0] = 70;
    ASSERT_EQ(curarray_device_new(&q), 1);
    EXPECT_EQ(q.device, 2);
    EXPECT_TRUE(mirrored(q));
    EXPECT_EQ(host_side(q), (table{{}, {4, 5}, {6}, {11, 12}, {70, 8, 9, 10}}));
    EXPECT_EQ(hr::live_allocations() - live_at_start_, 3 + 4);
}

// Every allocation and copy of curarray_device_new, in turn, fails once.
TEST_F(curarray_test, device_new_fault_points_leave_a_host_only_record) {
    for (bool was_mirrored : {false, true}) {
        for (fault f : {fault::malloc, fault::memcpy}) {
            int k = 1;
            // Each round moves the fault one call further until a run completes without meeting
            // it, which ends the loop. The limit of 100 stops a run that would never get there.
            for (;; ++k) {
                ASSERT_LT(k, 100) << "fault never stops being reached";
                if (was_mirrored) {
                    make_mirrored(sample, 1, 2);
                } else {
                    make_host(sample);
                    cudaSetDevice(2);
                }
                // Taken before arming, since these copies would otherwise count towards the fault.
                const device_view before = read_device(q);
                const long long live_before = hr::live_allocations();
                arm(f, k);
                const int status = curarray_device_new(&q);
                disarm_all();
                // `cudaGetLastError` clears the error it returns, so it is saved before the checks
                // below make further runtime calls.
                const cudaError_t pending = cudaGetLastError();
                SCOPED_TRACE(std::string(name(f)) + " fault " + std::to_string(k) +
                             (was_mirrored ? " on a mirrored record" : " on a host-only record"));
                EXPECT_EQ(host_side(q), sample);
                EXPECT_TRUE(consistent(q));
                EXPECT_EQ(current_device(), 2);
                // Status 1 with no pending error means the fault lay beyond the last call, so this
                // run is the normal case and the loop may end.
                if (status == 1 && pending == cudaSuccess) {
                    EXPECT_TRUE(mirrored(q));
                    release_and_check_no_leak();
                    break;
                }
                EXPECT_NE(pending, cudaSuccess) << "the failure is left for the caller to trap";
                if (status == -2) {  // the old device side could not be read: kept as it was
                    EXPECT_TRUE(was_mirrored);
                    EXPECT_EQ(q.device, 1);
                    EXPECT_EQ(read_device(q), before);
                    EXPECT_EQ(hr::live_allocations(), live_before);
                } else {
                    // Building failed after the old side, if there was one, had been released. The
                    // record is host-only with device -1, and no device allocation remains.
                    EXPECT_THAT(status, testing::AnyOf(-3, -4));
                    EXPECT_EQ(q.devptr, nullptr);
                    EXPECT_EQ(q.device, -1);
                    EXPECT_EQ(hr::live_allocations(), live_at_start_);
                }
                // The same call succeeds once the fault has passed.
                ASSERT_EQ(curarray_device_new(&q), 1);
                EXPECT_TRUE(mirrored(q));
                EXPECT_EQ(q.device, 2);
                release_and_check_no_leak();
            }
            // k is the first round that succeeded, so a value above 3 shows that at least three
            // different calls were made to fail.
            EXPECT_GT(k, 3) << name(f);
        }
    }
}

TEST_F(curarray_test, push_reallocates_only_what_changed_and_copies_every_sub_array) {
    make_mirrored(sample, 1, 2);
    // The device addresses before the push, used below to tell a kept block from a reallocated
    // one.
    const std::vector<int*> before(q.devarrays, q.devarrays + q.N);
    set_sub(q, 0, {1, 2, 3});         // same length: no reallocation, data still copied
    q.hostarrays[0][1] = 20;
    set_sub(q, 1, {4, 5, 50, 51});    // grows
    set_sub(q, 2, {});                // emptied
    set_sub(q, 3, {30, 31});          // was empty
    q.hostarrays[4][3] = 100;         // data only
    const long long mallocs = hr::malloc_count();

    std::string out = captured_stdout([&] { EXPECT_EQ(curarray_push(&q), 1); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(current_device(), 2);
    EXPECT_TRUE(mirrored(q));
    EXPECT_EQ(q.device, 1);
    EXPECT_EQ(q.devarrays[0], before[0]);
    EXPECT_EQ(q.devarrays[4], before[4]);
    EXPECT_EQ(q.devarrays[2], nullptr);
    // Sub-array 1 grows from 2 to 4 elements and sub-array 3 from 0 to 2; the others need no new
    // block.
    EXPECT_EQ(hr::malloc_count() - mallocs, 2);  // sub-arrays 1 and 3
    // Sub-array 2 gave up its block and sub-array 3 gained one, so there are still four besides
    // the three fixed allocations.
    EXPECT_EQ(hr::live_allocations() - live_at_start_, 3 + 4);
    EXPECT_EQ(host_side(q), (table{{1, 20, 3}, {4, 5, 50, 51}, {}, {30, 31}, {7, 8, 9, 100}}));
}

TEST_F(curarray_test, push_and_pull_without_a_device_side_change_nothing) {
    make_host(sample, 1);
    cudaSetDevice(2);
    const long long mallocs = hr::malloc_count();
    // A record without a device side is reported by status -2 alone: nothing is printed, allocated
    // or left pending.
    const std::string out = captured_stdout([&] {
        EXPECT_EQ(curarray_push(&q), -2);
        EXPECT_EQ(curarray_pull(&q), -2);
        EXPECT_EQ(curarray_push<int>(nullptr), -1);
        EXPECT_EQ(curarray_pull<int>(nullptr), -1);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(host_side(q), sample);
    EXPECT_EQ(q.device, 1);
    EXPECT_EQ(current_device(), 2);
    EXPECT_EQ(hr::malloc_count(), mallocs);
    EXPECT_EQ(hr::live_allocations(), live_at_start_);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(curarray_test, pull_copies_data_and_replaces_host_storage_whose_length_changed) {
    make_mirrored(sample, 1, 2);

    // A kernel that changes data only: host storage stays, data arrive.
    const std::vector<int*> storage(q.hostarrays, q.hostarrays + q.N);
    vedariv::launch_kernel(vedariv::test_korcurarray1_kf1, 2, 2, q.devptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(captured_stdout([&] { EXPECT_EQ(curarray_pull(&q), 1); }), "");
    EXPECT_EQ(std::vector<int*>(q.hostarrays, q.hostarrays + q.N), storage);
    EXPECT_EQ(host_side(q), (table{{0, 1, 2}, {0, 1}, {0}, {}, {0, 1, 2, 3}}));
    EXPECT_EQ(current_device(), 2);

    // Lengths and storage changed on the device: the host follows, taking the
    // device's pointers and discarding its own contents.
    q.hostarrays[0][0] = 99;
    // Shortens sub-array 0 from {0, 1, 2} to {0, 1}. The next line writes 41 at index 1, so the
    // host should read {0, 41}.
    write_device_length(q, 0, 2);
    write_device_element(q, 0, 1, 41);
    int* handed = replace_device_storage(q, 3, {42, 43, 44});
    // Entry 1 now has the four elements of entry 4, and entry 4 has the two of entry 1. The host
    // must follow by replacing both of its blocks.
    swap_device_entries(q, 1, 4);
    EXPECT_EQ(curarray_pull(&q), 1);
    EXPECT_EQ(host_side(q), (table{{0, 41}, {0, 1, 2, 3}, {0}, {42, 43, 44}, {0, 1}}));
    // The host adopts the block allocated by the helper, so the later push and the release act on
    // that block and not on the freed one.
    EXPECT_EQ(q.devarrays[3], handed);
    EXPECT_TRUE(consistent(q));

    // The sides agree on every pointer now; only sub-array 0 (length 2 on
    // both sides, storage for 3) keeps its block, so push allocates nothing.
    const long long mallocs = hr::malloc_count();
    EXPECT_EQ(curarray_push(&q), 1);
    EXPECT_EQ(hr::malloc_count(), mallocs);
    EXPECT_TRUE(mirrored(q));
}

TEST_F(curarray_test, push_releases_device_storage_of_a_sub_array_emptied_on_the_device) {
    make_mirrored(sample, 1);
    // Only the length becomes 0; the block stays in the device's pointer table.
    write_device_length(q, 2, 0);
    ASSERT_EQ(curarray_pull(&q), 1);
    EXPECT_EQ(q.Narr[2], 0);
    EXPECT_EQ(q.hostarrays[2], nullptr);
    EXPECT_NE(q.devarrays[2], nullptr);  // still the device's block
    const long long live = hr::live_allocations();
    // The host length is 0 but a device pointer remains, so push releases that one block and
    // clears the entry, giving one live allocation fewer.
    ASSERT_EQ(curarray_push(&q), 1);
    EXPECT_EQ(q.devarrays[2], nullptr);
    EXPECT_EQ(hr::live_allocations(), live - 1);
    EXPECT_TRUE(mirrored(q));
}

TEST_F(curarray_test, push_rebuilds_and_pull_refuses_a_device_copy_built_for_another_count) {
    // Covers both directions from the original count of 5: 8 adds sub-arrays and 2 drops three of
    // them.
    for (int n : {8, 2}) {
        make_mirrored(sample, 1, 2);
        write_device_element(q, 0, 0, 77);  // a device change that pull must not bring over
        const device_view device_before = read_device(q);
        change_count(q, n);
        // For a count of 8 this fills indices 5, 6 and 7 with {5, 5}, {6, 6} and {7, 7}. For 2 the
        // loop does not run.
        for (int i = 5; i < n; ++i) set_sub(q, i, {i, i});
        const table host_before = host_side(q);

        // The device copy still says 5 sub-arrays, so its tables do not match the host's. Pull
        // refuses with -5 before changing either side.
        EXPECT_EQ(curarray_pull(&q), -5) << n;
        EXPECT_EQ(host_side(q), host_before);
        EXPECT_EQ(read_device(q), device_before);
        EXPECT_EQ(current_device(), 2);

        // Push rebuilds on the record's device 1 although device 2 is current.
        EXPECT_EQ(curarray_push(&q), 1) << n;
        EXPECT_EQ(q.device, 1);
        EXPECT_EQ(current_device(), 2);
        EXPECT_TRUE(mirrored(q));
        EXPECT_EQ(host_side(q), host_before);
        // For 8 sub-arrays seven are non-empty, giving 3 + 7 = 10; for 2 it is 3 + 2 = 5. The
        // second case also shows that the device blocks of the dropped sub-arrays were released.
        EXPECT_EQ(hr::live_allocations() - live_at_start_, 3 + non_empty(host_before)) << n;
        release_and_check_no_leak();
    }
}

TEST_F(curarray_test, device_delete_keeps_the_host_side_for_a_rebuild) {
    make_host(sample, 1);
    // Without a device side the call succeeds and leaves the stored device 1, whereas releasing a
    // real device side sets it to -1.
    EXPECT_EQ(curarray_device_delete(&q), 1);  // no device side: nothing happens
    EXPECT_EQ(q.device, 1);
    EXPECT_EQ(curarray_device_delete<int>(nullptr), -1);

    cudaSetDevice(1);
    ASSERT_EQ(curarray_device_new(&q), 1);
    cudaSetDevice(2);
    EXPECT_EQ(curarray_device_delete(&q), 1);
    EXPECT_EQ(q.device, -1);
    EXPECT_EQ(q.devptr, nullptr);
    EXPECT_EQ(host_side(q), sample);
    EXPECT_TRUE(consistent(q));
    EXPECT_EQ(hr::live_allocations(), live_at_start_);
    EXPECT_EQ(current_device(), 2);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    // A rebuild may choose another device, since nothing ties the remaining host side to the
    // former one.
    cudaSetDevice(0);
    ASSERT_EQ(curarray_device_new(&q), 1);
    EXPECT_EQ(q.device, 0);
    EXPECT_TRUE(mirrored(q));

    // An unreadable device copy: nothing is released, so a retry can release all.
    hr::fail_memcpy(1);
    EXPECT_EQ(curarray_device_delete(&q), -2);
    EXPECT_TRUE(mirrored(q));
    // The fault fires once, so the repeated call can read the device copy and release everything.
    EXPECT_EQ(curarray_device_delete(&q), 1);
    EXPECT_EQ(hr::live_allocations(), live_at_start_);
}

TEST_F(curarray_test, free_empties_the_record_on_every_path) {
    make_mirrored(sample, 1, 2);
    EXPECT_EQ(curarray_free(&q), 1);
    EXPECT_EQ(q.device, -1);
    EXPECT_EQ(q.devptr, nullptr);
    EXPECT_EQ(q.N, 0);
    EXPECT_EQ(q.Narr, nullptr);
    EXPECT_EQ(q.hostarrays, nullptr);
    EXPECT_EQ(q.devarrays, nullptr);
    EXPECT_EQ(hr::live_allocations(), live_at_start_);
    EXPECT_EQ(current_device(), 2);
    EXPECT_EQ(curarray_free(&q), 1);  // again, on an empty record
    EXPECT_EQ(curarray_free<int>(nullptr), -1);

    // A host-only record whose device side was released has device -1: its
    // release selects no device and leaves no error behind.
    make_mirrored(sample, 1, 2);
    ASSERT_EQ(curarray_device_delete(&q), 1);
    EXPECT_EQ(curarray_free(&q), 1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(current_device(), 2);

    // An unreadable device copy: the two tables it names are lost, the rest goes.
    make_mirrored(sample, 1, 2);
    // Keeps the addresses of the two device tables, which the record will have forgotten after the
    // failed release.
    const device_view d = read_device(q);
    hr::fail_memcpy(1);
    EXPECT_EQ(curarray_free(&q), -2);
    EXPECT_EQ(q.N, 0);
    EXPECT_EQ(q.devptr, nullptr);
    // Of the seven allocations, the device copy and the four element blocks were released, the
    // latter by the host's pointer table. The two tables remain and are freed by hand below so
    // that the final leak check balances.
    EXPECT_EQ(hr::live_allocations() - live_at_start_, 2);
    EXPECT_EQ(cudaFree(d.copy.Narr), cudaSuccess);
    EXPECT_EQ(cudaFree(d.copy.devarrays), cudaSuccess);
}

// Per fault point: the push of a record with changed lengths, data and (in
// the second setup) count. Push never changes host data; a failure before
// anything changed leaves the device side as it was.
TEST_F(curarray_test, push_fault_points_keep_the_record_consistent_and_leak_nothing) {
    // One sub-array of each kind: same length, grown, emptied, newly filled and changed in place.
    const auto changed_lengths = [this] {
        make_mirrored(sample, 1, 2);
        set_sub(q, 0, {1, 2, 3});
        set_sub(q, 1, {4, 5, 50, 51});
        set_sub(q, 2, {});
        set_sub(q, 3, {30, 31});
        q.hostarrays[4][3] = 100;
    };
    // Grows the count from 5 to 7, leaving sub-array 5 empty and giving 6 one element, so push has
    // to take its rebuilding path.
    const auto changed_count = [this] {
        make_mirrored(sample, 1, 2);
        change_count(q, 7);
        set_sub(q, 6, {60});
    };
    for (int setup = 0; setup < 2; ++setup) {
        for (fault f : {fault::malloc, fault::memcpy, fault::host}) {
            for (int k = 1;; ++k) {
                ASSERT_LT(k, 100);
                SCOPED_TRACE(std::string(setup == 0 ? "changed lengths, " : "changed count, ") + name(f) +
                             " fault " + std::to_string(k));
                // The record is built anew for each fault position because the previous round
                // released it.
                if (setup == 0) changed_lengths(); else changed_count();
                const table host_before = host_side(q);
                const device_view device_before = read_device(q);
                int status = 0;
                const std::string out = captured_stdout([&] {
                    arm(f, k);
                    status = curarray_push(&q);
                    disarm_all();
                });
                // Push reports the runtime error by printing it and clears it, unlike
                // `curarray_device_new`, which leaves it pending.
                EXPECT_EQ(cudaGetLastError(), cudaSuccess);
                EXPECT_EQ(current_device(), 2);
                EXPECT_EQ(host_side(q), host_before);
                // These failures come before the device side is changed, so in the second setup
                // the device copy still says 5 while the host has 7. `consistent` would reject
                // that difference, hence the exception.
                const bool count_still_differs = setup == 1 && (status == -3 || status == -4);
                if (!count_still_differs) EXPECT_TRUE(consistent(q));
                if (status == 1) {
                    EXPECT_EQ(out, "");
                    EXPECT_TRUE(mirrored(q));
                    release_and_check_no_leak();
                    break;
                }
                // A failed host allocation is not a runtime error, so only the status tells of it.
                if (f == fault::host) {
                    EXPECT_EQ(out, "");
                } else {
                    EXPECT_THAT(out, MatchesRegex("curarray_push cuda error: :[a-z ]+\n"));
                }
                if (status == -3 || status == -4) EXPECT_EQ(read_device(q), device_before);
                // With these statuses the device side is gone, and the retry below has to build a
                // new one.
                if (status == -7 || status == -8) EXPECT_EQ(q.devptr, nullptr);
                EXPECT_THAT(status, testing::AllOf(testing::Le(-3), testing::Ge(-8)));
                if (status == -5 || status == -6) {
                    // A pull before the retry keeps what the host holds.
                    EXPECT_THAT(curarray_pull(&q), testing::AnyOf(1, -8));
                    EXPECT_EQ(host_side(q), host_before) << "a pull after the failed push lost host data";
                    EXPECT_TRUE(consistent(q));
                }
                // Once the fault has passed, the record can be mirrored again.
                if (q.devptr != nullptr) {
                    EXPECT_EQ(curarray_push(&q), 1);
                } else {
                    cudaSetDevice(1);
                    EXPECT_EQ(curarray_device_new(&q), 1);
                    cudaSetDevice(2);
                }
                EXPECT_TRUE(mirrored(q));
                EXPECT_EQ(host_side(q), host_before);
                release_and_check_no_leak();
            }
        }
    }
}

// A sub-array whose allocation or element copy fails in a push stays the
// host's until a push completes it: kernels see no elements there, and a pull
// in between keeps its host length and elements and says so.
TEST_F(curarray_test, a_pull_after_a_failed_push_keeps_the_host_data_of_the_failed_sub_array) {
    // One planned failure: which call fails, the status and message expected from push, and the
    // new host contents of sub-array 1.
    struct failed_push {
        fault f;
        int k;
        int status;
        const char* error;
        std::vector<int> host;  // sub-array 1 on the host before the push
    };
    // Sub-array 1 either grows (its one allocation fails) or changes data in
    // place (its copy, the fifth after the record and the two tables and
    // sub-array 0, fails and its old block goes).
    const failed_push cases[] = {
        {fault::malloc, 1, -5, "out of memory", {30, 40, 50, 60}},
        {fault::memcpy, 5, -6, "invalid argument", {31, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name(c.f)) + " fault " + std::to_string(c.k));
        // A fatal failure inside a helper returns only from the helper; this wrapper ends the test
        // as well.
        ASSERT_NO_FATAL_FAILURE(make_mirrored({{1, 2}, {3, 4, 5}, {6}}, 1));
        ASSERT_NO_FATAL_FAILURE(set_sub(q, 1, c.host));
        const table host = host_side(q);
        arm(c.f, c.k);
        EXPECT_EQ(captured_stdout([&] { EXPECT_EQ(curarray_push(&q), c.status); }),
                  std::string("curarray_push cuda error: :") + c.error + "\n");
        disarm_all();
        const device_view d = read_device(q);
        // The failed sub-array holds the marker instead of a length, while its neighbours keep
        // their lengths 2 and 1. A pull can therefore tell an incomplete push from a sub-array
        // that is really empty.
        EXPECT_EQ(d.lengths, (std::vector<int>{2, vedariv::curarray_unmirrored, 1}));
        EXPECT_EQ(d.ptrs[1], nullptr);
        EXPECT_EQ(d.data, (table{{1, 2}, {}, {6}}));
        EXPECT_TRUE(consistent(q));

        // A kernel writes every element it can reach; the other sub-arrays
        // are pulled as usual.
        vedariv::launch_kernel(vedariv::test_korcurarray1_kf1, 1, 3, q.devptr);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(curarray_pull(&q), -8);
        // Sub-arrays 0 and 2 bring back the kernel's indices, and sub-array 1 keeps the values
        // that never reached the device.
        EXPECT_EQ(host_side(q), (table{{0, 1}, host[1], {0}}));
        EXPECT_EQ(curarray_pull(&q), -8) << "still unmirrored until a push";
        EXPECT_TRUE(consistent(q));

        // A successful push gives sub-array 1 storage and a real length again, after which pull
        // returns 1.
        EXPECT_EQ(curarray_push(&q), 1);
        EXPECT_TRUE(mirrored(q));
        EXPECT_EQ(curarray_pull(&q), 1);
        EXPECT_EQ(host_side(q), (table{{0, 1}, host[1], {0}}));
        release_and_check_no_leak();
    }
}

// A kernel that sets a length to 0 leaves an ordinary state, not an
// unmirrored one: pull takes it over as before.
TEST_F(curarray_test, a_length_set_to_zero_on_the_device_is_pulled_as_an_empty_sub_array) {
    make_mirrored({{1, 2}, {3}}, 1);
    // The block stays attached and the length is 0, not the marker, so the host sub-array becomes
    // empty.
    write_device_length(q, 0, 0);
    EXPECT_EQ(curarray_pull(&q), 1);
    EXPECT_EQ(host_side(q), (table{{}, {3}}));
}

// The device side of the pull fixture: data written by the kernel, a length
// shrunk, storage handed over with a new length, two entries swapped, one
// sub-array emptied.
void change_device_side(const rec_t& q) {
    // The kernel runs first because it writes each reachable element; run later, it would
    // overwrite the handed-over {42, 43, 44} with indices.
    vedariv::launch_kernel(vedariv::test_korcurarray1_kf1, 1, 3, q.devptr);
    write_device_length(q, 0, 2);
    replace_device_storage(q, 3, {42, 43, 44});
    swap_device_entries(q, 1, 4);
    write_device_length(q, 2, 0);
}

TEST_F(curarray_test, pull_fault_points_keep_the_record_consistent_and_leak_nothing) {
    for (fault f : {fault::malloc, fault::memcpy, fault::host}) {
        for (int k = 1;; ++k) {
            ASSERT_LT(k, 100);
            SCOPED_TRACE(std::string(name(f)) + " fault " + std::to_string(k));
            make_mirrored(sample, 1, 2);
            change_device_side(q);
            const table host_before = host_side(q);
            // Lets the early failures below show that the host's pointer table was not replaced in
            // part.
            const std::vector<int*> pointers_before(q.devarrays, q.devarrays + q.N);
            const device_view device_before = read_device(q);
            int status = 0;
            const std::string out = captured_stdout([&] {
                arm(f, k);
                status = curarray_pull(&q);
                disarm_all();
            });
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            EXPECT_EQ(current_device(), 2);
            EXPECT_EQ(read_device(q), device_before) << "pull changed the device side";
            // Sub-array 0 is {0, 1, 2} cut to two elements, 1 and 4 have exchanged contents, 2 was
            // emptied, and 3 holds the handed-over values.
            const table expected = {{0, 1}, {0, 1, 2, 3}, {}, {42, 43, 44}, {0, 1}};
            if (status == 1) {
                EXPECT_EQ(out, "");
                EXPECT_EQ(host_side(q), expected);
                EXPECT_TRUE(consistent(q));
                release_and_check_no_leak();
                break;
            }
            if (f == fault::host) {
                EXPECT_EQ(out, "");
            } else {
                EXPECT_THAT(out, MatchesRegex("(dbg2|dbg3|[0-9]+ dbg [0-9]+) :invalid argument\n"));
            }
            // These failures happen before the host takes over the device's structure, so its
            // elements and its device pointers are as they were.
            if (status == -3 || status == -4) {
                EXPECT_EQ(host_side(q), host_before);
                EXPECT_EQ(std::vector<int*>(q.devarrays, q.devarrays + q.N), pointers_before);
            } else {
                // The structure is the device's; the failed sub-array is empty
                // (-6) or holds unreliable elements (-7).
                EXPECT_THAT(status, testing::AnyOf(-6, -7));
                EXPECT_TRUE(consistent(q));
                for (int i = 0; i < q.N; ++i) {
                    // A zero length may be the failed sub-array or one that is empty anyway; for
                    // the others only the length is checked, since their elements may not have
                    // arrived.
                    if (q.Narr[i] != 0) EXPECT_EQ(q.Narr[i], int(expected[i].size())) << i;
                }
            }
            // Pull left the device side alone, so repeating it produces the complete result
            // whatever the first attempt managed.
            EXPECT_EQ(curarray_pull(&q), 1);
            EXPECT_EQ(host_side(q), expected);
            // The push also releases the block of sub-array 2, emptied on the device, without
            // which `mirrored` would fail.
            EXPECT_EQ(curarray_push(&q), 1);
            EXPECT_TRUE(mirrored(q));
            release_and_check_no_leak();
        }
    }
}

TEST_F(curarray_test, pull_traps_each_step_with_its_tag) {
    // The copies in order: the record, the pointer table, the length table,
    // then one per sub-array with storage on both sides.
    const std::pair<int, const char*> cases[] = {
        {1, "dbg2 :invalid argument\n"},
        {2, "dbg3 :invalid argument\n"},
        {3, "dbg3 :invalid argument\n"},
        {4, "0 dbg 1 :invalid argument\n"},
        {5, "2 dbg 2 :invalid argument\n"},
    };
    // In the fixture sub-array 1 is empty and takes no copy, so the fifth copy belongs to
    // sub-array 2. The numbers in the last two lines match index 0 with length 1 and index 2 with
    // length 2.
    for (const auto& [k, line] : cases) {
        make_mirrored({{5}, {}, {6, 7}}, 1);
        hr::fail_memcpy(k);
        EXPECT_EQ(captured_stdout([&] { curarray_pull(&q); }), line) << k;
        hr::fail_memcpy(0);
        release_and_check_no_leak();
    }
}

TEST_F(curarray_test, operations_on_a_record_whose_device_is_gone_report_through_the_traps) {
    make_mirrored(sample, 2, 0);
    // With only devices 0 and 1 left, selecting the record's device 2 fails before any data are
    // touched.
    hr::set_device_count(2);
    EXPECT_EQ(captured_stdout([&] { curarray_pull(&q); }), "dbg1 :invalid device ordinal\n");
    EXPECT_EQ(captured_stdout([&] { curarray_push(&q); }), "curarray_push cuda error: :invalid device ordinal\n");
    EXPECT_EQ(current_device(), 0);
    // Device 2 must exist again before `TearDown`, which has to release the storage held there.
    hr::set_device_count(3);
}

// The start value -1 is no valid index, so an element the kernel misses shows up. Lengths run
// through 0 to 5, which puts empty sub-arrays between the others.
TEST_F(curarray_test, kernel_sets_every_element_to_its_index_for_any_launch_shape) {
    table start(37);
    table expected(37);
    for (int i = 0; i < 37; ++i) {
        start[i].assign(i % 6, -1);
        for (int j = 0; j < i % 6; ++j) expected[i].push_back(j);
    }
    // Total threads are 128, 1, 12 and 64 for 37 sub-arrays, so the work is tried with both fewer
    // and more threads than sub-arrays.
    const std::pair<int, int> shapes[] = {{128, 1}, {1, 1}, {3, 4}, {2, 32}};
    for (const auto& [blocks, threads] : shapes) {
        make_mirrored(start, 1);
        vedariv::launch_kernel(vedariv::test_korcurarray1_kf1, blocks, threads, q.devptr);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        ASSERT_EQ(curarray_pull(&q), 1);
        EXPECT_EQ(host_side(q), expected) << blocks << "x" << threads;
        release_and_check_no_leak();
    }
}

// The complete output of an undisturbed self-test: a heading, a listing with five elements in each
// array, and a listing where array i has i elements. The fault tests below build their
// expectations by inserting lines into it.
const char* const selftest_output =
    "test_korcurarray1:\n"
    "array[0], size 5\narray[1], size 5\narray[2], size 5\narray[3], size 5\narray[4], size 5\n"
    "array[0], size 0\narray[1], size 1\narray[2], size 2\narray[3], size 3\narray[4], size 4\n";

TEST_F(curarray_test, self_test_prints_its_report) {
    cudaSetDevice(2);
    EXPECT_EQ(captured_stdout(vedariv::test_korcurarray1), selftest_output);
    EXPECT_EQ(current_device(), 2);
    EXPECT_EQ(hr::last_launch().blocks, 128);
    EXPECT_EQ(hr::last_launch().threads, 1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(curarray_selftest_executable, runs_the_self_test_by_name) {
    // The adjacent literals are joined at compile time, so the macro has to expand to a string
    // literal. Running a separate process also checks that the test can be selected by its name.
    std::FILE* p = popen(RUVOVERA3_SELFTEST_EXE " test_korcurarray1", "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    // `fread` may return less than a full buffer, so each piece is appended by its actual size
    // until 0 marks the end.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // `pclose` returns the child's wait status; 0 means it exited normally with code 0.
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out, selftest_output);
}

TEST_F(curarray_test, self_test_survives_every_fault_point) {
    // The launch error appears just before the second listing, which is still printed in full.
    const std::string launch_failed = std::string(selftest_output)
        .insert(std::string(selftest_output).find("array[0], size 0"),
                "debug: error trap kf1 :unspecified launch failure\n");
    EXPECT_EQ(captured_stdout([] {
                  hr::fail_launch(1);
                  vedariv::test_korcurarray1();
              }),
              launch_failed);
    disarm_all();
    EXPECT_EQ(captured_stdout([] {
                  // With the first allocation failing there is no device side, and the later
                  // launch is reported as an invalid argument. Both listings still show the
                  // expected sizes.
                  hr::fail_malloc(1);
                  vedariv::test_korcurarray1();
              }),
              "test_korcurarray1:\n"
              "debug error trap 1: out of memory\n"
              "array[0], size 5\narray[1], size 5\narray[2], size 5\narray[3], size 5\narray[4], size 5\n"
              "debug: error trap kf1 :invalid argument\n"
              "array[0], size 0\narray[1], size 1\narray[2], size 2\narray[3], size 3\narray[4], size 4\n");
    disarm_all();
    // After the three of the device side, the fourth allocation is the first
    // push's for sub-array 0: the pull that follows keeps its five elements.
    EXPECT_EQ(captured_stdout([] {
                  hr::fail_malloc(4);
                  vedariv::test_korcurarray1();
              }),
              std::string(selftest_output).insert(std::strlen("test_korcurarray1:\n"),
                                                  "curarray_push cuda error: :out of memory\n"));
    disarm_all();
    EXPECT_EQ(hr::live_allocations(), live_at_start_);

    for (fault f : {fault::malloc, fault::memcpy, fault::host, fault::launch}) {
        // The last fault position that was met, and the position at which the two tables were
        // lost; both are compared after the loop.
        int last_reached = 0, tables_lost_at = 0;
        for (int k = 1;; ++k) {
            ASSERT_LT(k, 2000);
            const long long mallocs = hr::malloc_count();
            const long long host_allocs = nothrow_calls;
            // One of these runs loses two device tables on purpose (below);
            // their device-side accounting is checked here, not at exit.
            if (f == fault::memcpy) pause_leak_checks();
            const std::string out = captured_stdout([&] {
                arm(f, k);
                vedariv::test_korcurarray1();
                disarm_all();
            });
            if (f == fault::memcpy) resume_leak_checks();
            // For copies and launches a changed output shows that the fault was met. For the two
            // kinds of allocation the number of calls decides instead, as their failure need not
            // alter the text.
            bool reached = out != selftest_output;
            if (f == fault::malloc) reached = hr::malloc_count() - mallocs >= k;
            if (f == fault::host) reached = nothrow_calls - host_allocs >= k;
            const long long lost = hr::live_allocations() - live_at_start_;
            if (f == fault::memcpy && lost == 2) {
                // The last copy of the run reads the device copy for its
                // release; failing it loses the two device tables it names.
                EXPECT_THAT(out, testing::EndsWith("debug: error trap 3 :invalid argument\n"));
                tables_lost_at = k;
                // The two lost tables can no longer be freed, so they are added to the baseline.
                // Otherwise each later round and the final leak check would count them again.
                live_at_start_ += 2;
            } else {
                EXPECT_EQ(lost, 0) << name(f) << " fault " << k;
            }
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            if (!reached) break;
            last_reached = k;
        }
        // Shows that each kind of fault was met at least once, so the loop did not pass merely by
        // never failing anything.
        EXPECT_GT(last_reached, 0) << name(f);
        // The loss must fall on the last copy that could be made to fail; an earlier position
        // would mean tables were lost during ordinary work.
        if (f == fault::memcpy) EXPECT_EQ(tables_lost_at, last_reached);
    }
}

// Random sequences of host and device changes, pushes and pulls applied to a
// record and to a plain model of both sides, compared after every step.
struct model {
    bool mirrored = false;
    bool pointers_moved = false;        // device pointer table changed since the last push or pull
    bool pointers_handed_over = false;  // device storage replaced since the last push or pull
    int device = -1;
    table host, dev;            // dev[i] empty where the sub-array is unmirrored
    std::vector<bool> unmirrored;  // left by a failed push until a push completes them

    // Decides whether the next pull is expected to return -8 instead of 1.
    bool any_unmirrored() const {
        for (bool u : unmirrored) {
            if (u) return true;
        }
        return false;
    }
    // After a push that mirrored every sub-array.
    void pushed() {
        // The device side becomes the host side. A faulted push calls this too and then marks
        // again the sub-arrays that did not make it.
        dev = host;
        unmirrored.assign(host.size(), false);
        pointers_moved = pointers_handed_over = false;
    }
    // After a pull: the unmirrored sub-arrays keep their host data.
    void pulled() {
        for (std::size_t i = 0; i < host.size(); ++i) {
            // Where a sub-array is unmirrored, `dev[i]` is empty, so copying it would wipe the
            // host data that the pull is meant to keep.
            if (!unmirrored[i]) host[i] = dev[i];
        }
        pointers_moved = pointers_handed_over = false;
    }
};

// Returns an empty string on agreement, otherwise the first difference found. The general checks
// come first because the comparisons after them index the tables.
std::string compare(const rec_t& q, const model& m) {
    if (auto c = consistent(q, !m.pointers_moved); !c) return c.message();
    if (host_side(q) != m.host) return "host side differs from the model";
    if ((q.devptr != nullptr) != m.mirrored) return "device side present or missing";
    // With no device side there is nothing more to compare, and `m.dev` may be out of date or
    // unsized.
    if (!m.mirrored) return "";
    if (q.device != m.device) return "record on device " + std::to_string(q.device);
    const device_view d = read_device(q);
    for (int i = 0; i < q.N; ++i) {
        if (m.unmirrored[i]) {
            if (d.lengths[i] != vedariv::curarray_unmirrored) return "sub-array " + std::to_string(i) + " mirrored";
            continue;
        }
        if (d.lengths[i] != int(m.dev[i].size())) return "device length of " + std::to_string(i);
        if (d.data[i] != m.dev[i]) return "device data of " + std::to_string(i);
    }
    return "";
}

TEST_F(curarray_test, random_sequences_match_a_model_of_both_sides) {
    // Fixed seeds make each sequence repeatable; a failure message names the seed, step and
    // operation.
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 rng(seed);
        const auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        // Faulted pushes draw from a stream of their own.
        std::mt19937 fault_rng(seed + 100);
        const auto pick_fault = [&fault_rng](int lo, int hi) {
            return std::uniform_int_distribution<int>(lo, hi)(fault_rng);
        };
        model m;
        const int n0 = pick(1, 6);
        ASSERT_EQ(curarray_host_init(&q, 0, n0), 1);
        m.host.assign(n0, {});
        m.unmirrored.assign(n0, false);

        for (int step = 0; step < 3000; ++step) {
            // A random current device for each step, so operations are often called from a device
            // other than the record's. The end of the step checks that it is still selected.
            const int caller = pick(0, 2);
            cudaSetDevice(caller);
            const int n = q.N;
            // Operations 0 to 2 resize, 3 and 4 write on the host, 5 to 9 change the device, 10
            // and 11 push, 12 and 13 pull, and 14 to 16 release, rebuild or reinitialise. Without
            // a device side, 5 to 9 fall through to the plain push, which should return -2.
            const int op = pick(0, 16);
            // Status and expectation both start at 1, so a step that calls no status-returning
            // operation passes the comparison.
            int status = 1, expected = 1, problem_status = 0;
            bool strict = false;  // the sides must now be equal
            if (op <= 2) {
                // Reaches one index beyond each end, so refused calls occur among the valid ones.
                const int i = pick(-1, n);
                const int length = pick(-2, 7);
                status = curarray_resize(&q, i, length);
                if (i < 0 || i >= n) {
                    expected = -2;
                } else {
                    m.host[i].resize(length > 0 ? length : 0, 0);
                }
            } else if (op <= 4) {
                // N can be 0 after a reinitialisation with no sub-arrays; the guard keeps `pick`
                // from getting an empty range.
                const int i = n > 0 ? pick(0, n - 1) : 0;
                if (n > 0 && !m.host[i].empty()) {
                    const int j = pick(0, int(m.host[i].size()) - 1);
                    q.hostarrays[i][j] = m.host[i][j] = pick(-1000, 1000);
                }
            } else if (op <= 9 && m.mirrored && n > 0) {
                const int i = pick(0, n - 1);
                // Empty entries are skipped. These include unmirrored sub-arrays, which have no
                // device storage to write to.
                if (op == 5 && !m.dev[i].empty()) {
                    const int j = pick(0, int(m.dev[i].size()) - 1);
                    m.dev[i][j] = pick(-1000, 1000);
                    write_device_element(q, i, j, m.dev[i][j]);
                } else if (op == 6) {
                    vedariv::launch_kernel(vedariv::test_korcurarray1_kf1, pick(1, 4), pick(1, 3), q.devptr);
                    // The kernel's effect on the model: each element becomes its own index.
                    // Unmirrored entries are empty here and stay so.
                    for (auto& a : m.dev) {
                        for (int j = 0; j < int(a.size()); ++j) a[j] = j;
                    }
                } else if (op == 7 && !m.dev[i].empty()) {
                    // Lengths are only shortened, since the block behind them does not grow.
                    const int length = pick(0, int(m.dev[i].size()));
                    m.dev[i].resize(length);
                    write_device_length(q, i, length);
                } else if (op == 8) {
                    const int k = pick(0, n - 1);
                    std::swap(m.dev[i], m.dev[k]);
                    // Elements of `std::vector<bool>` are proxies, not `bool` references, so the
                    // vector's own static swap is used. The marker travels with its entry.
                    std::vector<bool>::swap(m.unmirrored[i], m.unmirrored[k]);
                    swap_device_entries(q, i, k);
                    // Swapping an entry with itself changes nothing. After a real swap the host's
                    // table is in another order but still names the same blocks, so release and
                    // rebuilding remain allowed.
                    m.pointers_moved = m.pointers_moved || i != k;
                } else if (op == 9) {
                    std::vector<int> values(pick(1, 6));
                    for (int& v : values) v = pick(-1000, 1000);
                    replace_device_storage(q, i, values);
                    m.dev[i] = values;
                    // The helper writes an ordinary length over the marker, so the next pull takes
                    // this sub-array over instead of keeping the host's data.
                    m.unmirrored[i] = false;
                    m.pointers_moved = m.pointers_handed_over = true;
                }
            } else if (op <= 11 && m.mirrored && pick_fault(0, 3) == 0) {
                // A push with one allocation or copy failing: every sub-array
                // ends mirrored or unmirrored, as the device side shows.
                const fault f = pick_fault(0, 1) == 0 ? fault::malloc : fault::memcpy;
                // k may lie beyond the calls the push makes. It then succeeds, and the next
                // operation is unaffected because the fault is disarmed straight after.
                const int k = pick_fault(1, f == fault::malloc ? 4 : 3 + n + 3);
                captured_stdout([&] {
                    arm(f, k);
                    status = curarray_push(&q);
                    disarm_all();
                });
                // The status depends on where the fault struck, so any value passes the general
                // comparison and the branches below decide which ones are acceptable.
                expected = status;
                if (status == 1 || status == -5 || status == -6) {
                    m.pushed();
                    // The model cannot know which sub-arrays failed, so it reads the markers from
                    // the device and clears those entries. The others must still equal the host.
                    const device_view d = read_device(q);
                    for (int i = 0; i < n && d.ok; ++i) {
                        if (d.lengths[i] != vedariv::curarray_unmirrored) continue;
                        m.unmirrored[i] = true;
                        m.dev[i].clear();
                    }
                    if (status == 1) strict = true;
                } else if (status == -7) {
                    // Push gave up the device side; a later operation 15 can build a new one.
                    m.mirrored = false;
                    m.pointers_moved = m.pointers_handed_over = false;
                } else if (status != -3) {
                    // Status -3 leaves both sides and the model as they were. Any other status
                    // reaching this point is reported as a problem.
                    problem_status = status;
                }
            } else if (op <= 11) {
                status = curarray_push(&q);
                expected = m.mirrored ? 1 : -2;
                if (m.mirrored) {
                    m.pushed();
                    strict = true;
                }
            } else if (op <= 13) {
                status = curarray_pull(&q);
                // Without a device side pull returns -2; with one, -8 if a sub-array is still
                // unmirrored and 1 otherwise.
                expected = !m.mirrored ? -2 : m.any_unmirrored() ? -8 : 1;
                if (m.mirrored) m.pulled();
            } else if (!m.pointers_handed_over) {
                // Release and rebuilding take the host's table as the list
                // of device storage, so they follow a push or pull after a
                // handover.
                if (op == 14) {
                    // Also run on records without a device side, where the call still returns 1.
                    status = curarray_device_delete(&q);
                    m.mirrored = false;
                } else if (op == 15) {
                    // Rebuilding starts from the host data, so device changes that were not pulled
                    // are dropped, and the record moves to this step's device.
                    status = curarray_device_new(&q);
                    m.mirrored = true;
                    m.device = caller;
                    m.pushed();
                    strict = true;
                } else if (pick(0, 5) == 0) {
                    const int count = pick(0, 6);
                    status = curarray_host_init(&q, pick(0, 2), count);
                    // A fresh model clears the device side, the flags and the stored device
                    // together, as the reinitialised record does.
                    m = model{};
                    m.host.assign(count, {});
                    m.unmirrored.assign(count, false);
                }
            }
            std::string problem = compare(q, m);
            // Each check runs only if the earlier ones found nothing, so the message names the
            // first problem.
            if (problem.empty() && problem_status != 0) problem = "faulted push returned " + std::to_string(problem_status);
            if (problem.empty() && status != expected) {
                problem = "status " + std::to_string(status) + ", expected " + std::to_string(expected);
            }
            if (problem.empty() && strict && !mirrored(q)) problem = mirrored(q).message();
            if (problem.empty() && current_device() != caller) problem = "current device not restored";
            if (problem.empty() && cudaGetLastError() != cudaSuccess) problem = "error left pending";
            if (!problem.empty()) {
                ADD_FAILURE() << "seed " << seed << ", step " << step << ", operation " << op << ": " << problem;
                // After a handover the host's table names a freed block. The pull fetches the
                // current pointers so that `TearDown` releases the right storage.
                if (m.pointers_handed_over) curarray_pull(&q);
                // Stops at the first mismatch, because later steps would compare a record and a
                // model that have already diverged.
                return;
            }
        }
        // The same refresh is needed before the regular release at the end of each seed.
        if (m.pointers_handed_over) ASSERT_EQ(curarray_pull(&q), m.any_unmirrored() ? -8 : 1);
        release_and_check_no_leak();
    }
}

}  // namespace
