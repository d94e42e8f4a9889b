// The benchmark executable: every peer runs on as many threads as the host
// backend's pool has workers, and the machine's core count goes into the
// report's context.
#include "bench_common.hpp"

#include "ruvovera3.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdlib>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace {

// Makes the pool on every CPU the OpenMP places cover. With OMP_PROC_BIND
// set, the OpenMP runtime binds this thread to the first place as it starts,
// before main; the pool's workers, started from this thread, would inherit
// that one place, and the pool counts its workers from it. The thread is
// widened while the pool is made, then bound back as OpenMP left it. The
// workers are bound to cores as OpenMP's team is, unless
// RUVOVERA3_BIND_WORKERS says otherwise.
int make_pool() {
    if (std::getenv("RUVOVERA3_BIND_WORKERS") == nullptr) {
        vedariv::host_runtime::set_worker_binding(omp_get_proc_bind() != omp_proc_bind_false);
    }
#if defined(__linux__)
    cpu_set_t bound, all;
    CPU_ZERO(&all);
    const int places = omp_get_num_places();
    for (int p = 0; p < places; ++p) {
        int ids[CPU_SETSIZE];
        const int count = omp_get_place_num_procs(p);
        if (count > CPU_SETSIZE) continue;
        omp_get_place_proc_ids(p, ids);
        for (int k = 0; k < count; ++k) CPU_SET(ids[k], &all);
    }
    const bool widen = places > 0 && sched_getaffinity(0, sizeof bound, &bound) == 0;
    if (widen) sched_setaffinity(0, sizeof all, &all);
    const int workers = vedariv::host_runtime::worker_count();
    if (widen) sched_setaffinity(0, sizeof bound, &bound);
    return workers;
#else
    return vedariv::host_runtime::worker_count();
#endif
}

const char* env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int workers = make_pool();
    omp_set_dynamic(0);
    omp_set_num_threads(workers);
    benchmark::AddCustomContext("pool_workers", std::to_string(workers));
    benchmark::AddCustomContext("omp_threads", std::to_string(omp_get_max_threads()));
    benchmark::AddCustomContext("omp_proc_bind", env_or("OMP_PROC_BIND", "unset"));
    benchmark::AddCustomContext("omp_places", env_or("OMP_PLACES", "unset"));
    benchmark::AddCustomContext("workers_bound", vedariv::host_runtime::worker_binding() ? "yes" : "no");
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
