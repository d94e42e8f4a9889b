// Fills device buffers with random numbers, writes them to an array file and
// reads them back. Usage: random_file [FILE] (default random_file.bin).
// Look at the file with: ruvovera3-ndarray info FILE (installed beside the
// library; tools/ruvovera3_ndarray.py in the source tree)
#include <ruvovera3.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

void describe(int k, const vedariv::cuarray<int>& shape, const vedariv::cuarray<float>& values) {
    double sum = 0.0, squares = 0.0;
    for (int i = 0; i < values.length; ++i) {
        sum += values[i];
        squares += double(values[i]) * values[i];
    }
    const double mean = sum / values.length;
    std::printf("record %d: shape (", k);
    for (int d = 0; d < shape.length; ++d) std::printf(d == 0 ? "%d" : ", %d", shape[d]);
    std::printf("), mean %.4f, standard deviation %.4f\n", mean, std::sqrt(squares / values.length - mean * mean));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vedariv;
    const char* path = argc > 1 ? argv[1] : "random_file.bin";
    const int rows = 400, columns = 300, n = rows * columns;

    float* d = nullptr;
    if (cudaMalloc(&d, n * sizeof(float)) != cudaSuccess) {
        std::printf("cudaMalloc: %s\n", cudaGetErrorString(cudaGetLastError()));
        return 1;
    }
    std::FILE* fp = std::fopen(path, "wb");
    if (fp == nullptr) {
        std::printf("cannot open %s\n", path);
        cudaFree(d);
        return 1;
    }

    // The shape of a record is a host array; its elements are here in device
    // memory.
    cuarray<int> shape;
    shape.resize(2);
    shape[0] = rows;
    shape[1] = columns;
    cuarray<float> written[3];

    // Each call advances the seed, so the next fill gives new numbers; the
    // numbers depend on the seed, n and the launch shape only.
    int seed = 2024;
    long seed64 = 2024;
    for (int k = 0; k < 3; ++k) {
        if (k == 0) dbuff_rand_dpr32(d, n, &seed, korcu_defnblocks, korcu_defnthreads);   // uniform in [0, 1]
        if (k == 1) dbuff_rand_dpr32n(d, n, &seed, korcu_defnblocks, korcu_defnthreads);  // standard normal
        if (k == 2) dbuff_rand_dpr64(d, n, &seed64, korcu_defnblocks, korcu_defnthreads);  // uniform, 64-bit seeds
        // From device memory straight to the file (staged through host memory
        // by the writer, which writes nothing unless the copy arrived).
        if (fwrite_ndarray_device(fp, &shape, d, n) != 1) return 1;  // it has printed why
        // A host copy, only to check what is read back below.
        written[k].resize(n);
        cudaMemcpy(written[k].data, d, n * sizeof(float), cudaMemcpyDeviceToHost);
    }
    std::fclose(fp);
    cudaFree(d);

    // Read the records back until the clean end of the file (status 0); a
    // negative status is a bad record, and fread_ndarray has said why.
    fp = std::fopen(path, "rb");
    if (fp == nullptr) return 1;
    cuarray<int> got_shape;
    cuarray<float> got;
    int k = 0, status = 0;
    bool same = true;
    while ((status = fread_ndarray(fp, &got_shape, &got)) > 0) {
        describe(k, got_shape, got);
        same = same && k < 3 && got.length == n &&
               std::memcmp(got.data, written[k].data, n * sizeof(float)) == 0;
        ++k;
    }
    std::fclose(fp);
    std::printf("%s: %d records read back %s\n", path, k, same && k == 3 ? "exactly" : "WRONG");
    return status == 0 && same && k == 3 ? 0 : 1;
}
