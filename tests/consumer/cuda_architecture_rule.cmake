# The rule behind the package's architecture warning, case by case:
#   cmake -P tests/consumer/cuda_architecture_rule.cmake
cmake_minimum_required(VERSION 3.24)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ruvovera3CudaArchitectureCheck.cmake)

set(failed 0)
# library | consumer | architectures the warning must name
set(cases
  "75-real,80-real,90-real,100-real,110-real,120|75,86-real,89,90,103,121,120-virtual|"
  "80-real|75-real,86|75-real"
  "80-real|80,87,90|90"
  "75|75,80,120|"
  "75-virtual|75-real|"
  "90-real,120|86,100-real,121|86,100-real"
  "120-real|120,121-real,all,native|")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(LENGTH parts n)
  list(GET parts 0 library)
  list(GET parts 1 wanted)
  set(expected "")
  if(n GREATER 2)
    list(GET parts 2 expected)
  endif()
  string(REPLACE "," ";" library "${library}")
  string(REPLACE "," ";" wanted "${wanted}")
  string(REPLACE "," ";" expected "${expected}")
  ruvovera3_unserved_cuda_architectures(got "${library}" "${wanted}")
  if(NOT "${got}" STREQUAL "${expected}")
    message(SEND_ERROR "library ${library}, consumer ${wanted}: expected '${expected}', got '${got}'")
    set(failed 1)
  endif()
endforeach()
if(NOT failed)
  message(STATUS "cuda_architecture_rule: every case gives the expected architectures")
endif()
