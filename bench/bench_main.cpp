// The benchmark executable: every peer runs on as many threads as the host
// backend's pool has workers, and the machine's core count goes into the
// report's context.
#include "bench_common.hpp"

#include "ruvovera3.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <string>
#include <thread>

int main(int argc, char** argv) {
    const int workers = vedariv::host_runtime::worker_count();
    omp_set_dynamic(0);
    omp_set_num_threads(workers);
    benchmark::AddCustomContext("pool_workers", std::to_string(workers));
    benchmark::AddCustomContext("omp_threads", std::to_string(omp_get_max_threads()));
    benchmark::AddCustomContext("hardware_threads", std::to_string(std::thread::hardware_concurrency()));

    bench::register_buffer_benchmarks();
    bench::register_value_benchmarks();
    bench::register_kernel_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
