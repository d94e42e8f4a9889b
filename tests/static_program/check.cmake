# Builds program.cpp with -static against LIBRARY and runs it; skipped (the
# test's SKIP_REGULAR_EXPRESSION) where the libraries have no static form. Arguments: CXX,
# INCLUDES ('|'-separated), LIBRARY, WORKDIR.
file(MAKE_DIRECTORY "${WORKDIR}")
set(program "${WORKDIR}/static_program")
set(include_flags "")
string(REPLACE "|" ";" INCLUDES "${INCLUDES}")
foreach(dir IN LISTS INCLUDES)
  list(APPEND include_flags "-I${dir}")
endforeach()
execute_process(COMMAND "${CXX}" -std=c++17 -O1 ${include_flags} "${CMAKE_CURRENT_LIST_DIR}/program.cpp" "${LIBRARY}"
                        -pthread -static -o "${program}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  if(out MATCHES "cannot find -l(c|m|pthread|stdc\\+\\+)")
    message(FATAL_ERROR "no static C or C++ library to link: skipped\n${out}")
  endif()
  message(FATAL_ERROR "building the static program failed:\n${out}")
endif()
execute_process(COMMAND "${program}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the static program failed (exit status ${rc}):\n${out}")
endif()
message("${out}")
