// cuRAND's host generator: Philox4x32-10 on the calling thread, writing into
// host memory. It needs no GPU.
#include "peers.hpp"

#include <curand.h>

#include <cstdio>
#include <cstdlib>

namespace peers {
namespace {

void check(curandStatus_t s, const char* what) {
    if (s != CURAND_STATUS_SUCCESS) {
        std::fprintf(stderr, "cuRAND %s failed: status %d\n", what, int(s));
        std::exit(1);
    }
}

curandGenerator_t generator() {
    static curandGenerator_t g = [] {
        curandGenerator_t r;
        check(curandCreateGeneratorHost(&r, CURAND_RNG_PSEUDO_PHILOX4_32_10), "curandCreateGeneratorHost");
        check(curandSetPseudoRandomGeneratorSeed(r, 15), "curandSetPseudoRandomGeneratorSeed");
        return r;
    }();
    return g;
}

}  // namespace

void curand_uniform(float* x, std::size_t n) { check(curandGenerateUniform(generator(), x, n), "curandGenerateUniform"); }

// The host generator makes normal deviates in pairs: n must be even.
void curand_normal(float* x, std::size_t n) {
    check(curandGenerateNormal(generator(), x, n, 0.0f, 1.0f), "curandGenerateNormal");
}

}  // namespace peers
