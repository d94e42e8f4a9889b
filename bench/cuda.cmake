# The cuda backend's benchmark: the buffer operations against Thrust on the
# device (bench_cuda.cu says how to build and run it; it needs a GPU to run).
find_package(benchmark REQUIRED)
add_executable(ruvovera3_bench_cuda ${CMAKE_CURRENT_LIST_DIR}/bench_cuda.cu)
set_target_properties(ruvovera3_bench_cuda PROPERTIES CUDA_SEPARABLE_COMPILATION ON CUDA_STANDARD 17)
target_link_libraries(ruvovera3_bench_cuda PRIVATE ruvovera3 benchmark::benchmark)
