// CUDA calls the host backend does not provide, declared so that a program
// calling one stops at its call with a message naming the call and why,
// rather than with "not declared in this scope". Each is a template whose
// static_assert depends on its arguments, so it fires only when called: a
// deleted function would not carry a message, and a deprecated one would
// only warn. Included through host_runtime.hpp; docs/host-backend.md lists
// them.
#ifndef KORCU_HOST_UNPROVIDED_HPP
#define KORCU_HOST_UNPROVIDED_HPP

#include "host_runtime/cuda_runtime_api.hpp"

#define KORCU_UNPROVIDED(name, why)                                                                   \
    template <typename... A>                                                                          \
    inline cudaError_t name(A&&...) {                                                                 \
        static_assert(::vedariv::host_runtime::detail::not_provided<A...>,                         \
                      #name " is not provided by the host backend: " why);                            \
        return cudaErrorNotSupported;                                                                 \
    }

// Stream-ordered allocation and memory pools.
KORCU_UNPROVIDED(cudaMallocAsync, "stream-ordered allocation; use cudaMalloc")
KORCU_UNPROVIDED(cudaFreeAsync, "stream-ordered allocation; use cudaFree")
KORCU_UNPROVIDED(cudaMemPoolCreate, "memory pools")
KORCU_UNPROVIDED(cudaDeviceGetDefaultMemPool, "memory pools")
// Three-dimensional memory, CUDA arrays, textures and surfaces.
KORCU_UNPROVIDED(cudaMalloc3D, "three-dimensional allocations; use cudaMallocPitch")
KORCU_UNPROVIDED(cudaMemcpy3D, "three-dimensional copies; use cudaMemcpy2D per slice")
KORCU_UNPROVIDED(cudaMemcpy3DAsync, "three-dimensional copies; use cudaMemcpy2DAsync per slice")
KORCU_UNPROVIDED(cudaMemset2D, "two-dimensional fills")
KORCU_UNPROVIDED(cudaMallocArray, "CUDA arrays (texture memory)")
KORCU_UNPROVIDED(cudaFreeArray, "CUDA arrays (texture memory)")
KORCU_UNPROVIDED(cudaMemcpyToArray, "CUDA arrays (texture memory)")
KORCU_UNPROVIDED(cudaMemcpy2DToArray, "CUDA arrays (texture memory)")
KORCU_UNPROVIDED(cudaCreateChannelDesc, "CUDA arrays (texture memory)")
KORCU_UNPROVIDED(cudaCreateTextureObject, "textures")
KORCU_UNPROVIDED(cudaDestroyTextureObject, "textures")
KORCU_UNPROVIDED(cudaCreateSurfaceObject, "surfaces")
KORCU_UNPROVIDED(cudaDestroySurfaceObject, "surfaces")
// Graphs and stream capture, host callbacks.
KORCU_UNPROVIDED(cudaGraphCreate, "graphs")
KORCU_UNPROVIDED(cudaGraphInstantiate, "graphs")
KORCU_UNPROVIDED(cudaGraphLaunch, "graphs")
KORCU_UNPROVIDED(cudaGraphDestroy, "graphs")
KORCU_UNPROVIDED(cudaGraphExecDestroy, "graphs")
KORCU_UNPROVIDED(cudaStreamBeginCapture, "stream capture (graphs)")
KORCU_UNPROVIDED(cudaStreamEndCapture, "stream capture (graphs)")
KORCU_UNPROVIDED(cudaLaunchHostFunc, "host functions on streams; call the function after the stream's work")
KORCU_UNPROVIDED(cudaStreamAddCallback, "host functions on streams; call the function after the stream's work")
// Managed memory hints, peers and interprocess memory.
KORCU_UNPROVIDED(cudaMemPrefetchAsync, "managed memory hints")
KORCU_UNPROVIDED(cudaMemAdvise, "managed memory hints")
KORCU_UNPROVIDED(cudaDeviceEnablePeerAccess, "peer access between devices")
KORCU_UNPROVIDED(cudaDeviceCanAccessPeer, "peer access between devices")
KORCU_UNPROVIDED(cudaMemcpyPeer, "peer access between devices")
KORCU_UNPROVIDED(cudaIpcGetMemHandle, "interprocess memory")
KORCU_UNPROVIDED(cudaIpcOpenMemHandle, "interprocess memory")
// The driver API.
KORCU_UNPROVIDED(cuInit, "the driver API")
KORCU_UNPROVIDED(cuDeviceGet, "the driver API")
KORCU_UNPROVIDED(cuCtxCreate, "the driver API")
KORCU_UNPROVIDED(cuModuleLoad, "the driver API")
KORCU_UNPROVIDED(cuModuleGetFunction, "the driver API")
KORCU_UNPROVIDED(cuLaunchKernel, "the driver API")
KORCU_UNPROVIDED(cuMemAlloc, "the driver API")

#undef KORCU_UNPROVIDED

#endif  // KORCU_HOST_UNPROVIDED_HPP
