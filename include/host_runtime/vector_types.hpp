// CUDA's vector types for the host backend: char1 .. double4, each a struct
// of x, y, z, w with the alignment CUDA gives it, so that arrays of them have
// a device's layout byte for byte. One and two components, and four of the
// 32-bit and smaller elements, align to the whole vector (at most 16 bytes);
// three components align to the element alone. The 4-component 64-bit types
// (long4, ulong4, longlong4, ulonglong4, double4), which CUDA 13 deprecates
// in favour of the _16a (16-byte) and _32a (32-byte) forms, are kept
// working, without a deprecation warning, at 16 bytes as before.
// uint3 and dim3 (the launch shape) are here too.
#ifndef KORCU_HOST_VECTOR_TYPES_HPP
#define KORCU_HOST_VECTOR_TYPES_HPP

#define KORCU_VECTOR1(name, T, align) \
    struct alignas(align) name {      \
        T x;                          \
    };
#define KORCU_VECTOR2(name, T, align) \
    struct alignas(align) name {      \
        T x, y;                       \
    };
#define KORCU_VECTOR3(name, T) \
    struct name {              \
        T x, y, z;             \
    };
#define KORCU_VECTOR4(name, T, align) \
    struct alignas(align) name {      \
        T x, y, z, w;                 \
    };
// Every width of one element type; `four` is the 4-component alignment.
#define KORCU_VECTORS(prefix, T, four)                                                \
    KORCU_VECTOR1(prefix##1, T, sizeof(T))                                             \
    KORCU_VECTOR2(prefix##2, T, 2 * sizeof(T))                                         \
    KORCU_VECTOR3(prefix##3, T)                                                        \
    KORCU_VECTOR4(prefix##4, T, four)

KORCU_VECTORS(char, signed char, 4)
KORCU_VECTORS(uchar, unsigned char, 4)
KORCU_VECTORS(short, short, 8)
KORCU_VECTORS(ushort, unsigned short, 8)
KORCU_VECTORS(float, float, 16)
KORCU_VECTORS(long, long, 16)
KORCU_VECTORS(ulong, unsigned long, 16)
KORCU_VECTORS(longlong, long long, 16)
KORCU_VECTORS(ulonglong, unsigned long long, 16)
KORCU_VECTORS(double, double, 16)
KORCU_VECTORS(int, int, 16)
KORCU_VECTOR1(uint1, unsigned int, 4)
KORCU_VECTOR2(uint2, unsigned int, 8)
KORCU_VECTOR4(uint4, unsigned int, 16)

// The 256-bit forms: the same four 64-bit components, at 16 or 32 bytes.
#define KORCU_VECTORS_256(prefix, T)       \
    KORCU_VECTOR4(prefix##4_16a, T, 16)    \
    KORCU_VECTOR4(prefix##4_32a, T, 32)
KORCU_VECTORS_256(long, long)
KORCU_VECTORS_256(ulong, unsigned long)
KORCU_VECTORS_256(longlong, long long)
KORCU_VECTORS_256(ulonglong, unsigned long long)
KORCU_VECTORS_256(double, double)

#undef KORCU_VECTORS_256
#undef KORCU_VECTORS
#undef KORCU_VECTOR4
#undef KORCU_VECTOR3
#undef KORCU_VECTOR2
#undef KORCU_VECTOR1

// threadIdx and blockIdx are uint3s.
struct uint3 {
    unsigned int x, y, z;
};

// A launch shape: components left out are 1. Converts to and from uint3,
// as CUDA's does, so that dim3(threadIdx) and uint3 u = blockDim work.
struct dim3 {
    unsigned int x = 1, y = 1, z = 1;
    constexpr dim3() = default;
    constexpr dim3(unsigned int vx, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
    constexpr operator uint3() const { return uint3{x, y, z}; }
};

#endif  // KORCU_HOST_VECTOR_TYPES_HPP
