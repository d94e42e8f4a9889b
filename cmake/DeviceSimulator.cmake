# The cuda build's programs run under a PTX simulator (the cuda-sim preset):
# no GPU needed, kernels executed from the PTX that nvcc wrote.
#
#   RUVOVERA3_PTXSIM      the simulator's folder (its build.sh and run.sh);
#                         empty: programs run on whatever device is there
#   RUVOVERA3_PTXSIM_DIR  where it is built (kept between builds: build.sh
#                         returns at once when it is up to date)
#
# The simulator stands in for the shared CUDA runtime and runs PTX, so the
# build must use CMAKE_CUDA_RUNTIME_LIBRARY=Shared and a virtual architecture
# (e.g. 75-virtual). Sets RUVOVERA3_DEVICE_LAUNCHER, the command prefix that
# runs one of the build's programs under the simulator (empty without it),
# with the simulator's own output appended to <build>/ptxsim.log;
# RUVOVERA3_PTXSIM_RUN, the same without the log's setting (the simulator
# then writes to $GPGPUSIM_LOG, or to standard error); and the target
# ruvovera3_ptxsim that builds the simulator.
set(RUVOVERA3_PTXSIM "" CACHE PATH "PTX simulator folder (build.sh, run.sh): the cuda build's programs and tests run under it")
set(RUVOVERA3_PTXSIM_DIR "${PROJECT_BINARY_DIR}/ptxsim" CACHE PATH "Where the PTX simulator is built")

set(RUVOVERA3_DEVICE_LAUNCHER "")
set(RUVOVERA3_PTXSIM_RUN "")
if(NOT RUVOVERA3_PTXSIM)
  return()
endif()
if(NOT RUVOVERA3_BACKEND_CUDA)
  message(FATAL_ERROR "RUVOVERA3_PTXSIM runs the cuda backend's programs; this build is the host backend")
endif()
foreach(script build.sh run.sh)
  if(NOT EXISTS "${RUVOVERA3_PTXSIM}/${script}")
    message(FATAL_ERROR "RUVOVERA3_PTXSIM is '${RUVOVERA3_PTXSIM}', which has no ${script}")
  endif()
endforeach()
if(NOT CMAKE_CUDA_RUNTIME_LIBRARY STREQUAL "Shared")
  message(FATAL_ERROR "the PTX simulator replaces the shared CUDA runtime: set CMAKE_CUDA_RUNTIME_LIBRARY=Shared")
endif()
foreach(arch IN LISTS CMAKE_CUDA_ARCHITECTURES)
  if(NOT arch MATCHES "-virtual$")
    message(FATAL_ERROR "the PTX simulator runs PTX only: CMAKE_CUDA_ARCHITECTURES must be virtual "
                        "(e.g. 75-virtual), not '${CMAKE_CUDA_ARCHITECTURES}'")
  endif()
endforeach()

set(RUVOVERA3_PTXSIM_RUN "${RUVOVERA3_PTXSIM}/run.sh" "${RUVOVERA3_PTXSIM_DIR}")
set(RUVOVERA3_DEVICE_LAUNCHER "${CMAKE_COMMAND}" -E env "GPGPUSIM_LOG=${PROJECT_BINARY_DIR}/ptxsim.log"
    ${RUVOVERA3_PTXSIM_RUN})
# build.sh compares what it would build with what the folder holds and
# returns at once when they match, so the target runs on every build.
# PTXSIM_JOBS (environment) limits its make jobs.
add_custom_target(ruvovera3_ptxsim ALL
  COMMAND "${RUVOVERA3_PTXSIM}/build.sh" "${RUVOVERA3_PTXSIM_DIR}"
  COMMENT "PTX simulator in ${RUVOVERA3_PTXSIM_DIR}"
  USES_TERMINAL)
message(STATUS "Programs and tests run under the PTX simulator (${RUVOVERA3_PTXSIM}, built in ${RUVOVERA3_PTXSIM_DIR})")
