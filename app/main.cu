// The test executable's entry point: the banner only. The self-tests are
// built in but run by ruvovera3_selftest.
#include "ruvovera3.hpp"

#include <cstdio>

int main() {
    std::puts("RUVOVERA3: Cuda Library Tests.");
    return 0;
}
