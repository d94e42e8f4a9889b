// Shared pieces of the benchmarks: the sizes, the buffers, registration.
#ifndef RUVOVERA3_BENCH_COMMON_HPP
#define RUVOVERA3_BENCH_COMMON_HPP

#include <vector>

namespace bench {

// Element counts of the throughput sweep: 1,000 to 100,000,000, with the
// 25,000,000 of the ratio table among them.
inline const std::vector<long> sweep_sizes = {1000, 10000, 100000, 1000000, 10000000, 25000000, 100000000};

void register_buffer_benchmarks();
void register_value_benchmarks();
void register_kernel_benchmarks();

}  // namespace bench

#endif
