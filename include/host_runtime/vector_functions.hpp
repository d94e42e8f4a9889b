// CUDA's make_<type> functions for the vector types: make_float4(x, y, z, w)
// and so on, one argument per component, for every type of
// vector_types.hpp (make_double4_32a included).
#ifndef KORCU_HOST_VECTOR_FUNCTIONS_HPP
#define KORCU_HOST_VECTOR_FUNCTIONS_HPP

#include "host_runtime/vector_types.hpp"

// Generates the constructor functions by pasting each type's name onto make_ and brace-filling the
// plain struct in member order. Arguments convert to T at the call, before the braces, so
// make_uchar4(300, 0, 0, 0) has x = 44.
#define KORCU_MAKE1(name, T) \
    constexpr inline name make_##name(T x) { return name{x}; }
#define KORCU_MAKE2(name, T) \
    constexpr inline name make_##name(T x, T y) { return name{x, y}; }
#define KORCU_MAKE3(name, T) \
    constexpr inline name make_##name(T x, T y, T z) { return name{x, y, z}; }
// Takes the whole type name, so the _16a and _32a forms below, which exist only with four
// components, can use it directly.
#define KORCU_MAKE4(name, T) \
    constexpr inline name make_##name(T x, T y, T z, T w) { return name{x, y, z, w}; }
// Pastes the width onto the prefix: (float, float) yields make_float1 to make_float4.
#define KORCU_MAKES(prefix, T) \
    KORCU_MAKE1(prefix##1, T)  \
    KORCU_MAKE2(prefix##2, T)  \
    KORCU_MAKE3(prefix##3, T)  \
    KORCU_MAKE4(prefix##4, T)

// T must match the struct's member type, since braces reject narrowing; plain char may be
// unsigned, hence signed char.
KORCU_MAKES(char, signed char)
KORCU_MAKES(uchar, unsigned char)
KORCU_MAKES(short, short)
KORCU_MAKES(ushort, unsigned short)
KORCU_MAKES(int, int)
KORCU_MAKES(uint, unsigned int)
KORCU_MAKES(long, long)
KORCU_MAKES(ulong, unsigned long)
KORCU_MAKES(longlong, long long)
KORCU_MAKES(ulonglong, unsigned long long)
KORCU_MAKES(float, float)
KORCU_MAKES(double, double)

KORCU_MAKE4(long4_16a, long)
KORCU_MAKE4(long4_32a, long)
KORCU_MAKE4(ulong4_16a, unsigned long)
KORCU_MAKE4(ulong4_32a, unsigned long)
KORCU_MAKE4(longlong4_16a, long long)
KORCU_MAKE4(longlong4_32a, long long)
KORCU_MAKE4(ulonglong4_16a, unsigned long long)
KORCU_MAKE4(ulonglong4_32a, unsigned long long)
KORCU_MAKE4(double4_16a, double)
KORCU_MAKE4(double4_32a, double)

#undef KORCU_MAKES
#undef KORCU_MAKE4
#undef KORCU_MAKE3
#undef KORCU_MAKE2
#undef KORCU_MAKE1

#endif  // KORCU_HOST_VECTOR_FUNCTIONS_HPP
