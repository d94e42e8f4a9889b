# Picks the default CUDA architectures before the CUDA language is enabled:
# machine code for every major architecture the toolkit offers (the oldest
# minor of each, whose code every later minor of that major runs) and PTX for
# the newest major. Programs are device-linked, and a device-linked image keeps
# machine code only, so each GPU generation needs its own machine code: PTX
# compiled at run time does not help them.
#
# A CMAKE_CUDA_ARCHITECTURES (or CUDAARCHS) set by the user always wins;
# `-DCMAKE_CUDA_ARCHITECTURES=native` builds for the GPUs of the build machine.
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

# The oldest architecture of each major: 75, 80, 90, 100, ... (the last
# digit is the minor).
set(_ruvovera3_majors "")
set(_ruvovera3_pick "")
foreach(arch IN LISTS _ruvovera3_archs)
  math(EXPR major "${arch} / 10")
  if(NOT major IN_LIST _ruvovera3_majors)
    list(APPEND _ruvovera3_majors ${major})
    list(APPEND _ruvovera3_pick ${arch})
  endif()
endforeach()
if(NOT _ruvovera3_pick)
  return()
endif()

set(_ruvovera3_default "")
list(POP_BACK _ruvovera3_pick _ruvovera3_newest)
foreach(arch IN LISTS _ruvovera3_pick)
  list(APPEND _ruvovera3_default ${arch}-real)
endforeach()
list(APPEND _ruvovera3_default ${_ruvovera3_newest})  # machine code and PTX
set(CMAKE_CUDA_ARCHITECTURES "${_ruvovera3_default}" CACHE STRING
    "CUDA architectures (default: machine code for each major the toolkit offers, PTX for the newest)")
message(STATUS "ruvovera3: CUDA architectures ${_ruvovera3_default} "
               "(set CMAKE_CUDA_ARCHITECTURES to choose, e.g. native)")
