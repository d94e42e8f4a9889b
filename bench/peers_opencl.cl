// The kernels of bench_kernels.cpp written as OpenCL C, for a CPU OpenCL
// implementation (PoCL) to run as the peer of the host backend's per-thread
// launch. Each is the CUDA kernel line for line: the same work-group shapes,
// the same local memory, the same barriers. Embedded into the benchmark at
// build time.

// The host side is built without contraction of multiply-adds; so is this.
#pragma OPENCL FP_CONTRACT OFF

#define TILE 16
#define REDUCE_THREADS 256
#define HISTOGRAM_BINS 256
#define HISTOGRAM_PER_THREAD 64

// c = a b for n x n matrices, n a multiple of TILE, TILE x TILE work-groups.
__kernel void tiled_product(__global const float* a, __global const float* b, __global float* c, int n) {
    __local float as[TILE][TILE];
    __local float bs[TILE][TILE];
    const int tx = get_local_id(0), ty = get_local_id(1);
    const int row = get_group_id(1) * TILE + ty, col = get_group_id(0) * TILE + tx;
    float acc = 0.0f;
    for (int k0 = 0; k0 < n; k0 += TILE) {
        as[ty][tx] = a[row * n + k0 + tx];
        bs[ty][tx] = b[(k0 + ty) * n + col];
        barrier(CLK_LOCAL_MEM_FENCE);
        for (int k = 0; k < TILE; ++k) acc += as[ty][k] * bs[k][tx];
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    c[row * n + col] = acc;
}

// One sum per REDUCE_THREADS-item work-group, by a tree in local memory.
__kernel void block_reduce(__global const float* in, int n, __global float* partial) {
    __local float s[REDUCE_THREADS];
    const unsigned t = get_local_id(0);
    const int i = get_global_id(0);
    s[t] = i < n ? in[i] : 0.0f;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (unsigned width = get_local_size(0) / 2; width > 0; width /= 2) {
        if (t < width) s[t] += s[t + width];
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (t == 0) partial[get_group_id(0)] = s[0];
}

// Counts of the byte values in[0, n) into bins (zeroed by the caller): each
// HISTOGRAM_BINS-item work-group counts its HISTOGRAM_PER_THREAD rows in
// local memory, then adds its counts to the global ones.
__kernel void histogram(__global const uchar* in, int n, __global uint* bins) {
    __local uint s[HISTOGRAM_BINS];
    const unsigned t = get_local_id(0);
    s[t] = 0;
    barrier(CLK_LOCAL_MEM_FENCE);
    const int first = get_group_id(0) * get_local_size(0) * HISTOGRAM_PER_THREAD;
    for (int k = 0; k < HISTOGRAM_PER_THREAD; ++k) {
        const int i = first + k * (int)get_local_size(0) + (int)t;
        if (i < n) atomic_inc(&s[in[i]]);
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if (s[t] != 0) atomic_add(&bins[t], s[t]);
}
