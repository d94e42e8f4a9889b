// Exits 0 when kernels can run here; otherwise prints the runtime's reason and
// exits 77. For the tests outside the unit-test executable that need a device.
#include <cstdio>

#include "test_support.hpp"

int main() {
    if (no_device_reason().empty()) return 0;
    std::printf("%s\n", no_device_reason().c_str());
    return 77;
}
