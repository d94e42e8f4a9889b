// cudaLaunchCooperativeKernel on the host backend: refused. A grid-wide
// barrier needs every block of the grid resident at once, and the pool runs
// a block to its end on one worker, so the emulated device does not support
// cooperative launches: cudaErrorNotSupported, the code for an operation the
// device lacks (cudaErrorCooperativeLaunchTooLarge would say the grid is too
// large for a device that has them).
#include "state/runtime_state.hpp"

using namespace vedariv::host_runtime::state;

cudaError_t cudaLaunchCooperativeKernel(const void*, dim3, dim3, void**, std::size_t, cudaStream_t) {
    return set_pending_error(cudaErrorNotSupported);
}
