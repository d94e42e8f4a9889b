// Sends an array to the device, scales it with a kernel of its own and reads
// it back: exit status 0 when every element came back doubled.
#include <ruvovera3.hpp>

#include <cstdio>

KORCU_KERNEL void scale_kf(vedariv::cuarray<float>* a, float factor) {
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < a->length) a->data[i] *= factor;
}

int main() {
    vedariv::cuarray<float> a;
    a.resize(1000);
    for (int i = 0; i < a.length; ++i) a.data[i] = float(i);

    vedariv::cuarray<float>* d = nullptr;
    if (a.device_send(&d) != 1) return 1;
    vedariv::launch_kernel(scale_kf, 4, 256, d, 2.0f);
    cudaDeviceSynchronize();
    if (vedariv::cuda_errortrap("consumer") != 0) return 1;

    vedariv::cuarray<float> rec;
    cudaMemcpy(&rec, d, sizeof rec, cudaMemcpyDeviceToHost);
    cudaMemcpy(a.data, rec.data, sizeof(float) * a.length, cudaMemcpyDeviceToHost);
    rec.data = nullptr;  // device memory: not ours to delete[]
    a.device_free(&d);

    for (int i = 0; i < a.length; ++i) {
        if (a.data[i] != 2.0f * float(i)) return 1;
    }
    std::printf("consumer: ruvovera3 %s works\n", RUVOVERA3_VERSION);
    return 0;
}
