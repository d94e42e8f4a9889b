// What the front end (ruvovera3-nvcc) rewrites a .cu file's CUDA forms into
// on the host backend: a launch k<<<grid, block, bytes, stream>>>(args)
// becomes
//   launch_site_for(pointer_of_k, thunk).config(grid, block, bytes, stream)(args)
// and extern __shared__ T name[] a dynamic_shared<T> named the same. The
// names here are the translation's; user code does not spell them.
#ifndef KORCU_HOST_DETAIL_CUDA_SOURCE_HPP
#define KORCU_HOST_DETAIL_CUDA_SOURCE_HPP

#include "korcu_platform.hpp"

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vedariv::host_runtime::detail {

// A launch's grid or block as <<<>>> takes it: a dim3, or a count of any
// integer type (a negative one becomes a huge count, which the limits refuse).
template <typename Shape>
constexpr dim3 launch_shape(const Shape& s) {
    if constexpr (std::is_integral_v<Shape> || std::is_enum_v<Shape>) {
        return dim3(static_cast<unsigned>(s));
    } else {
        static_assert(std::is_convertible_v<const Shape&, dim3>,
                      "ruvovera3: a launch's grid and block are dim3 values or integer counts");
        return dim3(s);
    }
}

// Runs a launch that leaves out trailing parameters: the thunk calls the
// kernel by its name with the arguments given, so that the call fills in
// the kernel's default arguments, which its type does not carry.
template <typename Thunk, typename... Given>
void call_with_defaults(Thunk thunk, Given... given) {
    thunk(given...);
}

template <typename... T>
struct type_list {};

// The first N of the types Params.
template <typename Indices, typename... Params>
struct first_of;
template <std::size_t... I, typename... Params>
struct first_of<std::index_sequence<I...>, Params...> {
    using type = type_list<std::tuple_element_t<I, std::tuple<Params...>>...>;
};
template <std::size_t N, typename... Params>
using first_n = typename first_of<std::make_index_sequence<N>, Params...>::type;

// One call operator taking the kernel's first parameters Given, exactly as
// a call of the kernel would convert them (a literal 0 or NULL to a
// pointer included, since the argument expressions meet these parameter
// types directly).
template <typename Launch, typename Given>
struct call_taking;
template <typename Launch, typename... Given>
struct call_taking<Launch, type_list<Given...>> {
    void operator()(Given... given) const { static_cast<const Launch&>(*this).run(given...); }
};

template <typename Thunk, typename Prefixes, typename... Params>
class configured_launch;
template <typename Thunk, std::size_t... N, typename... Params>
class configured_launch<Thunk, std::index_sequence<N...>, Params...>
    : public call_taking<configured_launch<Thunk, std::index_sequence<N...>, Params...>,
                         first_n<N, Params...>>... {
public:
    configured_launch(void (*kernel)(Params...), Thunk thunk, const launch_config& cfg)
        : kernel_(kernel), thunk_(thunk), cfg_(cfg) {}

    using call_taking<configured_launch, first_n<N, Params...>>::operator()...;

    template <typename... Given>
    void run(Given... given) const {
        if constexpr (sizeof...(Given) == sizeof...(Params)) {
            vedariv::detail::launch<vedariv::detail::no_host_form>(kernel_, cfg_, given...);
        } else {
            vedariv::detail::launch<vedariv::detail::no_host_form>(&call_with_defaults<Thunk, Given...>, cfg_,
                                                                   thunk_, given...);
        }
    }

private:
    void (*kernel_)(Params...);
    Thunk thunk_;
    launch_config cfg_;
};

// The kernel of a launch, before its shape: config takes <<<>>>'s one to
// four arguments and returns what takes the kernel's.
template <typename Thunk, typename... Params>
class launch_site {
public:
    launch_site(void (*kernel)(Params...), Thunk thunk) : kernel_(kernel), thunk_(thunk) {}

    template <typename Grid, typename Block, typename Bytes = std::size_t>
    auto config(const Grid& grid, const Block& block, Bytes bytes = 0, cudaStream_t stream = 0) const {
        static_assert(std::is_integral_v<Bytes>, "ruvovera3: a launch's dynamic shared memory is an integer count of bytes");
        return configured_launch<Thunk, std::make_index_sequence<sizeof...(Params) + 1>, Params...>(
            kernel_, thunk_, launch_config{launch_shape(grid), launch_shape(block), bytes, stream});
    }

private:
    void (*kernel_)(Params...);
    Thunk thunk_;
};

template <typename Result, typename... Params, typename Thunk>
launch_site<Thunk, Params...> make_launch_site(Result (*kernel)(Params...), Thunk thunk) {
    static_assert(std::is_void_v<Result>, "ruvovera3: a kernel launched with <<<>>> returns void");
    return launch_site<Thunk, Params...>(reinterpret_cast<void (*)(Params...)>(kernel), thunk);
}
template <typename Result, typename... Params, typename Thunk>
launch_site<Thunk, Params...> make_launch_site(Result (*kernel)(Params...) noexcept, Thunk thunk) {
    static_assert(std::is_void_v<Result>, "ruvovera3: a kernel launched with <<<>>> returns void");
    return launch_site<Thunk, Params...>(reinterpret_cast<void (*)(Params...)>(kernel), thunk);
}

// A launch whose kernel names no single function (a template whose
// arguments the call deduces, or overloaded kernels): the thunk, run as the
// kernel with the arguments as given (their decayed types), chooses the
// kernel the way a call with those arguments does.
template <typename Thunk>
class configured_call_launch {
public:
    configured_call_launch(Thunk thunk, const launch_config& cfg) : thunk_(thunk), cfg_(cfg) {}

    template <typename... Given>
    void operator()(Given... given) const {
        vedariv::detail::launch<vedariv::detail::no_host_form>(&call_with_defaults<Thunk, Given...>, cfg_, thunk_,
                                                               given...);
    }

private:
    Thunk thunk_;
    launch_config cfg_;
};
template <typename Thunk>
class call_launch_site {
public:
    explicit call_launch_site(Thunk thunk) : thunk_(thunk) {}

    template <typename Grid, typename Block, typename Bytes = std::size_t>
    auto config(const Grid& grid, const Block& block, Bytes bytes = 0, cudaStream_t stream = 0) const {
        static_assert(std::is_integral_v<Bytes>, "ruvovera3: a launch's dynamic shared memory is an integer count of bytes");
        return configured_call_launch<Thunk>(thunk_,
                                             launch_config{launch_shape(grid), launch_shape(block), bytes, stream});
    }

private:
    Thunk thunk_;
};

// Passes a kernel through unchanged: given an overload set or a template's
// name it cannot deduce its parameter, which is how launch_site_for tells
// the two kinds of launch apart.
struct kernel_pointer {
    template <typename K>
    K operator()(K k) const {
        return k;
    }
};

// The launch site of k<<<...>>>: pointer(kernel_pointer) gives k's pointer
// when k names one function (its parameters then convert the arguments);
// else the thunk is launched.
template <typename Pointer, typename Thunk>
auto launch_site_for(Pointer pointer, Thunk thunk) {
    if constexpr (std::is_invocable_v<Pointer, kernel_pointer>) {
        return make_launch_site(pointer(kernel_pointer{}), thunk);
    } else {
        return call_launch_site<Thunk>(thunk);
    }
}

// extern __shared__ T name[]: the dynamic shared memory of the block that
// runs now, read at each use, since one declaration (at namespace scope
// even) names a different block's memory in each.
template <typename T>
struct dynamic_shared {
    operator T*() const { return static_cast<T*>(dynamic_shared_memory()); }
    // (float*)name and static_cast to other element types, as on an array.
    template <typename U>
    explicit operator U*() const {
        return static_cast<U*>(dynamic_shared_memory());
    }
    template <typename Index, typename = std::enable_if_t<std::is_integral_v<Index> || std::is_enum_v<Index>>>
    T& operator[](Index i) const {
        return static_cast<T*>(dynamic_shared_memory())[i];
    }
};

}  // namespace vedariv::host_runtime::detail

#endif  // KORCU_HOST_DETAIL_CUDA_SOURCE_HPP
