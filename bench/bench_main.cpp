// The benchmark executable: every peer runs on as many threads as the host
// backend's pool has workers, and the machine's core count goes into the
// report's context.
#include "bench_common.hpp"

#include "ruvovera3.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#if RUVOVERA3_BENCH_OPENCL
#include "peers_opencl.hpp"
#endif

#if defined(__linux__)
#include <sched.h>
#endif

namespace {

// Makes the threads that run the benchmarks: the pool's, and the OpenCL
// peer's where it is built. Where OpenMP binds its threads (OMP_PROC_BIND,
// OMP_PLACES), libgomp binds the initial thread to its first place as the
// program starts, and threads made by that thread would all share its one
// core: they are made on all of OpenMP's places instead, and the main
// thread then goes back to its own. The pool's workers are bound to cores
// as OpenMP's team is, unless RUVOVERA3_BIND_WORKERS says otherwise.
// Returns the pool's worker count.
int make_threads() {
    if (std::getenv("RUVOVERA3_BIND_WORKERS") == nullptr) {
        vedariv::host_runtime::set_worker_binding(omp_get_proc_bind() != omp_proc_bind_false);
    }
#if defined(__linux__)
    cpu_set_t own;
    const bool widen = omp_get_proc_bind() != omp_proc_bind_false && omp_get_num_places() > 1 &&
                       sched_getaffinity(0, sizeof own, &own) == 0;
    if (widen) {
        cpu_set_t places;
        CPU_ZERO(&places);
        for (int p = 0; p < omp_get_num_places(); ++p) {
            std::vector<int> ids(std::size_t(omp_get_place_num_procs(p)));
            omp_get_place_proc_ids(p, ids.data());
            for (int id : ids) CPU_SET(id, &places);
        }
        sched_setaffinity(0, sizeof places, &places);
    }
#endif
    const int workers = vedariv::host_runtime::worker_count();
#if RUVOVERA3_BENCH_OPENCL
    // A machine without a CPU device still runs the other benchmarks; the
    // OpenCL ones then say why they are skipped.
    try {
        peers::opencl_device(workers);
    } catch (const std::exception&) {
    }
#endif
#if defined(__linux__)
    if (widen) sched_setaffinity(0, sizeof own, &own);
#endif
    return workers;
}

const char* env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int workers = make_threads();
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
