// Kernel launches on the host backend: the checks a launch makes, and the
// grid's logical threads run on the pool, one by one on cooperating
// contexts (cooperative.hpp) or through a kernel's host form. Included through host_runtime.hpp; korcu_platform.hpp's
// launch_kernel is the interface.
#ifndef KORCU_HOST_DETAIL_LAUNCH_HPP
#define KORCU_HOST_DETAIL_LAUNCH_HPP

#include "host_runtime/checks.hpp"
#include "host_runtime/cuda_runtime_api.hpp"
#include "host_runtime/detail/cooperative.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vedariv {
// Defined in korcu_platform.hpp: what launches know of the library's records.
template <typename Record>
struct device_record;
}  // namespace vedariv

namespace vedariv::host_runtime {
namespace detail {

// Set by set_host_access_check.
inline std::atomic<bool> host_access_checking{false};
// Opens device memory to host code until the matching close (kernels);
// nests, and may be called from any thread.
void open_device_memory();
void close_device_memory();
// Device memory open for the scope of a launch, when the check closes it.
class device_memory_scope {
public:
    device_memory_scope() : opened_(host_access_checking.load(std::memory_order_relaxed)) {
        if (opened_) open_device_memory();
    }
    ~device_memory_scope() {
        if (opened_) close_device_memory();
    }
    device_memory_scope(const device_memory_scope&) = delete;
    device_memory_scope& operator=(const device_memory_scope&) = delete;

private:
    bool opened_;
};

// Set by set_deferred_streams.
inline std::atomic<bool> deferring_streams{false};
// While streams are deferred: queues `run` on stream s when s is one the
// program created (true), naming `kernel` in reports and noting the
// pointers it uses; false when it is to run now (a default stream, or not
// deferring).
bool queue_on_stream(cudaStream_t s, void (*kernel)(), std::function<void()> run, std::vector<const void*> touches);
// Work on the null stream waits for every blocking stream's queued work:
// runs it first.
void finish_blocking_streams();

// A launch's shape, dynamic shared memory and stream, as <<<>>> gives them.
struct launch_request {
    dim3 grid;
    dim3 block;
    std::size_t shared_bytes;
    cudaStream_t stream;
};

// Checks the shape, the dynamic shared memory (against what `kernel` opted
// in to), the stream and the armed faults, counts the launch and leaves the
// error pending; true when the kernel is to run.
bool launch_begin(void (*kernel)(), const launch_request& r);

// Checks the n pointer arguments ptrs, at parameter positions where[], of a
// launch of `kernel` that launch_begin accepted; on a bad one, records its
// position and leaves cudaErrorIllegalAddress pending. True when all pass.
bool check_pointers(void (*kernel)(), const void* const* ptrs, const int* where, int n);

// For the checks of records' pointers: bytes 0, p is null or lies inside a
// live device allocation or at its end; bytes > 0, [p, p + bytes) lies
// inside one.
bool device_pointer_valid(const void* p, std::size_t bytes);
// Each of the n pointers in `table` (object pointers) is null or lies inside
// a live device allocation or at its end.
bool device_pointers_valid(const void* table, std::size_t n);
// Whether launches of `kernel` skip the pointer check.
bool pointer_check_exempt(void (*kernel)());
// Records that the argument of `kernel` at position `where` failed the
// check, and reports it, as check_pointers does.
void report_illegal_argument(void (*kernel)(), int where);

template <typename T>
inline constexpr bool is_data_pointer = std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>;

template <typename T, typename = void>
struct points_to_record : std::false_type {};
template <typename T>
struct points_to_record<T*, std::enable_if_t<vedariv::device_record<std::remove_cv_t<T>>::defined>> : std::true_type {};

// What a record's held_pointers_valid checks its pointers with.
struct record_pointer_check {
    bool operator()(const void* p, std::size_t bytes) const { return device_pointer_valid(p, bytes); }
    // Each entry of a table of n pointers that passed operator() itself.
    template <typename T>
    bool each(T* const* table, std::size_t n) const {
        return device_pointers_valid(table, n);
    }
};

// The pointers held by the record at p, an argument that passed the check:
// one that is not a whole record inside its allocation (null, at the end)
// is not read, as a kernel may not read it either.
template <typename Record>
bool record_valid(const Record* p) {
    if (!device_pointer_valid(p, sizeof(Record))) return true;
    return vedariv::device_record<std::remove_cv_t<Record>>::held_pointers_valid(*p, record_pointer_check{});
}

template <typename Tuple, std::size_t... I>
bool records_valid(void (*kernel)(), const Tuple& args, std::index_sequence<I...>) {
    if (pointer_check_exempt(kernel)) return true;
    int bad = -1;
    auto check = [&](auto index) {
        constexpr std::size_t i = decltype(index)::value;
        if constexpr (points_to_record<std::tuple_element_t<i, Tuple>>::value) {
            if (bad < 0 && !record_valid(std::get<i>(args))) bad = int(i);
        }
    };
    (check(std::integral_constant<std::size_t, I>{}), ...);
    if (bad < 0) return true;
    report_illegal_argument(kernel, bad);
    return false;
}

template <typename Tuple, std::size_t... I>
bool pointers_valid(void (*kernel)(), const Tuple& args, std::index_sequence<I...>) {
    constexpr int n = (0 + ... + int(is_data_pointer<std::tuple_element_t<I, Tuple>>));
    if constexpr (n == 0) {
        (void)kernel;
        (void)args;
        return true;
    } else {
        const void* ptrs[n];
        int where[n];
        int k = 0;
        auto collect = [&](auto index) {
            constexpr std::size_t i = decltype(index)::value;
            if constexpr (is_data_pointer<std::tuple_element_t<i, Tuple>>) {
                ptrs[k] = const_cast<const void*>(static_cast<const volatile void*>(std::get<i>(args)));
                where[k] = int(i);
                ++k;
            }
        };
        (collect(std::integral_constant<std::size_t, I>{}), ...);
        if (!check_pointers(kernel, ptrs, where, n)) return false;
        constexpr int records = (0 + ... + int(points_to_record<std::tuple_element_t<I, Tuple>>::value));
        if constexpr (records == 0) {
            return true;
        } else {
            return records_valid(kernel, args, std::index_sequence<I...>{});
        }
    }
}

// Calls body(ctx, block, first, last) for segments [first, last) of the
// threads of each block, spread over the pool; returns when all have run.
// With spans, a segment may run on past its block into the next ones (last
// above threads): threads block * threads + first up to block * threads +
// last - 1 of the grid, so that a worker's whole share comes in one call.
// `bytes`, when not 0, is the memory the whole grid touches: the pool then
// wakes no more workers than that much work pays for (small work runs on the
// calling thread alone).
using grid_body = void (*)(void* ctx, unsigned block, unsigned first, unsigned last);
void run_grid(unsigned blocks, unsigned threads, grid_body body, void* ctx, bool spans = false,
              unsigned long long bytes = 0);

// Whether host form Lanes takes such segments: it says so with
//   static constexpr bool spans_blocks = true;
template <typename Lanes, typename = void>
struct lanes_span_blocks : std::false_type {};
template <typename Lanes>
struct lanes_span_blocks<Lanes, std::void_t<decltype(Lanes::spans_blocks)>>
    : std::bool_constant<Lanes::spans_blocks> {};

// The bytes a launch of host form Lanes touches, when it tells them with
//   static long long bytes(const kernel arguments&...);
// 0 (unknown) otherwise.
template <typename Lanes, typename Tuple, typename = void>
struct lanes_bytes {
    static unsigned long long of(const Tuple&) { return 0; }
};
template <typename Lanes, typename Tuple>
struct lanes_bytes<Lanes, Tuple, std::void_t<decltype(&Lanes::bytes)>> {
    static unsigned long long of(const Tuple& args) {
        const long long b = std::apply([](const auto&... a) { return Lanes::bytes(a...); }, args);
        return b > 0 ? static_cast<unsigned long long>(b) : 1;
    }
};

// The launch: the shape's checks, the arguments captured by value (as a CUDA
// launch copies them) and their pointers checked, then the grid run. A
// one-dimensional launch of a kernel with a host form (HostForm::defined)
// runs each segment of a block through HostForm::run at once, unless a
// schedule other than in_order asks for the per-thread kernel.
template <typename Tuple, std::size_t... I>
std::vector<const void*> data_pointers(const Tuple& args, std::index_sequence<I...>) {
    std::vector<const void*> out;
    auto collect = [&](auto index) {
        constexpr std::size_t i = decltype(index)::value;
        if constexpr (is_data_pointer<std::tuple_element_t<i, Tuple>>) {
            out.push_back(const_cast<const void*>(static_cast<const volatile void*>(std::get<i>(args))));
        }
    };
    (collect(std::integral_constant<std::size_t, I>{}), ...);
    return out;
}

template <typename HostForm, typename... Params>
void run_launch(void (*kernel)(Params...), const launch_request& r, std::tuple<std::decay_t<Params>...>& packed);

template <typename HostForm, typename... Params, typename... Args>
void launch(void (*kernel)(Params...), const launch_request& r, Args&&... args) {
    if (!launch_begin(reinterpret_cast<void (*)()>(kernel), r)) return;
    using arg_tuple = std::tuple<std::decay_t<Params>...>;
    if (deferring_streams.load(std::memory_order_relaxed)) {
        auto packed = std::make_shared<arg_tuple>(std::forward<Args>(args)...);
        {
            const device_memory_scope open;
            if (!pointers_valid(reinterpret_cast<void (*)()>(kernel), *packed, std::index_sequence_for<Params...>{})) {
                return;
            }
        }
        // The null and legacy streams wait for the blocking streams.
        if (reinterpret_cast<std::uintptr_t>(r.stream) <= 1) finish_blocking_streams();
        auto touches = data_pointers(*packed, std::index_sequence_for<Params...>{});
        const auto run = [kernel, r, packed] {
            const device_memory_scope open;
            run_launch<HostForm>(kernel, r, *packed);
        };
        if (!queue_on_stream(r.stream, reinterpret_cast<void (*)()>(kernel), run, std::move(touches))) run();
        return;
    }
    const device_memory_scope open;
    arg_tuple packed(std::forward<Args>(args)...);
    if (!pointers_valid(reinterpret_cast<void (*)()>(kernel), packed, std::index_sequence_for<Params...>{})) return;
    run_launch<HostForm>(kernel, r, packed);
}

// The grid run of a launch whose checks passed, in an open device memory
// scope.
template <typename HostForm, typename... Params>
void run_launch(void (*kernel)(Params...), const launch_request& r, std::tuple<std::decay_t<Params>...>& packed) {
    using arg_tuple = std::tuple<std::decay_t<Params>...>;
    const dim3 grid = r.grid, block = r.block;
    if constexpr (HostForm::defined) {
        const bool linear = grid.y == 1 && grid.z == 1 && block.y == 1 && block.z == 1 && r.shared_bytes == 0;
        if (linear && current_schedule().order == schedule::in_order) {
            run_grid(grid.x, block.x,
                     [](void* c, unsigned b, unsigned first, unsigned last) {
                         std::apply([&](auto&... a) { HostForm::run(gridDim.x, blockDim.x, b, first, last, a...); },
                                    *static_cast<arg_tuple*>(c));
                     },
                     &packed, lanes_span_blocks<HostForm>::value, lanes_bytes<HostForm, arg_tuple>::of(packed));
            return;
        }
    }
    run_kernel_threads(kernel, packed, grid, block, r.shared_bytes);
}

}  // namespace detail
}  // namespace vedariv::host_runtime

#endif  // KORCU_HOST_DETAIL_LAUNCH_HPP
