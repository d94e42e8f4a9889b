# Picks the default CUDA architecture before the CUDA language is enabled:
# compute capability 5.2 when the toolkit still offers it, else the oldest one
# it offers. A CMAKE_CUDA_ARCHITECTURES set by the user always wins.
if(DEFINED CMAKE_CUDA_ARCHITECTURES OR DEFINED ENV{CUDAARCHS})
  return()
endif()

set(_ruvovera3_nvcc "${CMAKE_CUDA_COMPILER}")
if(NOT _ruvovera3_nvcc)
  set(_ruvovera3_nvcc "$ENV{CUDACXX}")
endif()
if(NOT _ruvovera3_nvcc)
  find_program(_ruvovera3_nvcc_found nvcc HINTS /usr/local/cuda/bin ENV CUDA_PATH PATH_SUFFIXES bin)
  set(_ruvovera3_nvcc "${_ruvovera3_nvcc_found}")
endif()
if(NOT _ruvovera3_nvcc)
  return()  # enable_language(CUDA) reports the missing compiler
endif()

execute_process(COMMAND "${_ruvovera3_nvcc}" --list-gpu-arch
                OUTPUT_VARIABLE _ruvovera3_archs RESULT_VARIABLE _ruvovera3_rc ERROR_QUIET)
if(NOT _ruvovera3_rc EQUAL 0)
  return()
endif()
string(REGEX MATCHALL "compute_[0-9]+" _ruvovera3_archs "${_ruvovera3_archs}")
string(REPLACE "compute_" "" _ruvovera3_archs "${_ruvovera3_archs}")
list(SORT _ruvovera3_archs COMPARE NATURAL)

if("52" IN_LIST _ruvovera3_archs)
  set(CMAKE_CUDA_ARCHITECTURES 52 CACHE STRING "CUDA architectures")
elseif(_ruvovera3_archs)
  list(GET _ruvovera3_archs 0 _ruvovera3_oldest)
  set(CMAKE_CUDA_ARCHITECTURES ${_ruvovera3_oldest} CACHE STRING "CUDA architectures")
  message(STATUS "ruvovera3: this CUDA toolkit no longer offers compute capability 5.2; "
                 "building for its oldest, ${_ruvovera3_oldest} (set CMAKE_CUDA_ARCHITECTURES to choose)")
endif()
