// Must not compile: each CASE uses a template for a type the library does not
// build it for, and the compiler's message names the supported types.
#include "ruvovera3.hpp"

int main() {
#if CASE == 1
    int* d = nullptr;
    return vedariv::dbuff_sum(d, 1);
#elif CASE == 2
    vedariv::cuarray<int> shape;
    vedariv::cuarray<double> values;
    return vedariv::fwrite_ndarray(stdout, &shape, &values);
#elif CASE == 3
    vedariv::curarray<float> r;
    return vedariv::curarray_host_init(&r, 0, 1);
#endif
}
