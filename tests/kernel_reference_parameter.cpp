// Compiled with -DCASE=n by the build's tests: case 0 must compile (by value
// and pointer parameters); every other case launches a kernel that takes a
// reference, and must stop with the launch's message.
#include "korcu_platform.hpp"

namespace {

KORCU_KERNEL void scale_by_value(float x, float* out) { out[0] *= x; }
KORCU_KERNEL void scale_by_reference(const float& x, float* out) { out[0] *= x; }
KORCU_KERNEL void fill_through_reference(float*& out) { out[0] = 1.0f; }
#if CASE == 4
// nvcc refuses this one itself, at its definition.
KORCU_KERNEL void take_rvalue(float&& x, float* out) { out[0] = x; }
#endif

}  // namespace

int main() {
    float x = 2.0f;
    float* out = nullptr;
    (void)x;
    (void)out;
#if CASE == 0
    vedariv::launch_kernel(scale_by_value, 1, 1, x, out);
    vedariv::launch_kernel<scale_by_value>(1, 1, x, out);
    vedariv::launch_kernel(scale_by_value, dim3(1, 2), dim3(4, 4), x, out);
    vedariv::launch_kernel(scale_by_value, vedariv::launch_config{dim3(1), dim3(32), 64}, x, out);
#elif CASE == 1
    vedariv::launch_kernel(scale_by_reference, 1, 1, x, out);
#elif CASE == 2
    vedariv::launch_kernel<scale_by_reference>(1, 1, x, out);
#elif CASE == 3
    vedariv::launch_kernel(fill_through_reference, 1, 1, out);
#elif CASE == 4
    vedariv::launch_kernel<take_rvalue>(1, 1, 2.0f, out);
#elif CASE == 5
    vedariv::launch_kernel(scale_by_reference, dim3(1, 2), dim3(4, 4), x, out);
#elif CASE == 6
    vedariv::launch_kernel(fill_through_reference, vedariv::launch_config{dim3(1), dim3(32), 64}, out);
#endif
    return 0;
}
