// An independent reference for the directed-rounding tests: each operation
// done by the host's own hardware with its rounding mode switched by
// std::fesetround (rounding_reference.cpp, compiled with -frounding-math,
// its operands and results passed through volatile objects so that no
// operation is folded or moved across the switch).
#ifndef RUVOVERA3_TESTS_ROUNDING_REFERENCE_HPP
#define RUVOVERA3_TESTS_ROUNDING_REFERENCE_HPP

namespace rounding_reference {

// The four directions, in the order of CUDA's suffixes rn, rz, ru, rd.
enum class direction { nearest, zero, up, down };

enum class op { add, sub, mul, div, rcp, sqrt, fma };

float apply(op o, float x, float y, float z, direction d);
double apply(op o, double x, double y, double z, direction d);

// x rounded to a whole number in direction d (nearbyint).
double whole(double x, direction d);

// Conversions to floating point in direction d.
float to_float(double x, direction d);
float to_float(long long x, direction d);
float to_float(unsigned long long x, direction d);
double to_double(long long x, direction d);
double to_double(unsigned long long x, direction d);

}  // namespace rounding_reference

#endif  // RUVOVERA3_TESTS_ROUNDING_REFERENCE_HPP
