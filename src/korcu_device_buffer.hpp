// A device block owned by one handle, for the drivers' temporaries.
#ifndef KORCU_DEVICE_BUFFER_HPP
#define KORCU_DEVICE_BUFFER_HPP

#include "korcu_platform.hpp"

#include <cstddef>

namespace vedariv {
namespace detail {

// count elements of T from cudaMalloc, released with cudaFree by reset() or
// the destructor; empty (null) when the allocation failed, with the runtime's
// error left pending. Move-only: one owner per block.
template <typename T>
class device_buffer {
public:
    device_buffer() = default;
    explicit device_buffer(std::size_t count) {
        void* p = nullptr;
        if (cudaMalloc(&p, count * sizeof(T)) == cudaSuccess) p_ = static_cast<T*>(p);
    }
    ~device_buffer() { reset(); }
    device_buffer(device_buffer&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    device_buffer& operator=(device_buffer&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = other.p_;
            other.p_ = nullptr;
        }
        return *this;
    }
    device_buffer(const device_buffer&) = delete;
    device_buffer& operator=(const device_buffer&) = delete;

    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Frees the block now, if there is one.
    void reset() {
        if (p_ != nullptr) cudaFree(p_);
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

// What a driver reports for a device allocation that failed: the runtime's
// pending error (taken), else cudaErrorMemoryAllocation.
inline cudaError_t allocation_error() {
    const cudaError_t err = cudaGetLastError();
    return err == cudaSuccess ? cudaErrorMemoryAllocation : err;
}

}  // namespace detail
}  // namespace vedariv

#endif  // KORCU_DEVICE_BUFFER_HPP
