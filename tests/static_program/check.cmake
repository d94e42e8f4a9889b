# Builds program.cpp against LIBRARY with CXX and FLAGS (';'-separated: -static,
# or -fsanitize=address under Clang) and runs it; skipped (the test's
# SKIP_REGULAR_EXPRESSION) where the compiler, or the static libraries, are
# not there. Arguments: CXX, FLAGS, INCLUDES ('|'-separated), LIBRARY,
# WORKDIR, NAME.
if(NOT CXX)
  message(FATAL_ERROR "no compiler for this build of the program: skipped")
endif()
file(MAKE_DIRECTORY "${WORKDIR}")
set(program "${WORKDIR}/${NAME}")
set(include_flags "")
string(REPLACE "|" ";" INCLUDES "${INCLUDES}")
foreach(dir IN LISTS INCLUDES)
  list(APPEND include_flags "-I${dir}")
endforeach()
execute_process(COMMAND "${CXX}" -std=c++17 -O1 ${FLAGS} ${include_flags} "${CMAKE_CURRENT_LIST_DIR}/program.cpp"
                        "${LIBRARY}" -pthread -o "${program}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  if(out MATCHES "cannot find -l(c|m|pthread|stdc\\+\\+)")
    message(FATAL_ERROR "no compiler for this build of the program: skipped (no static library)\n${out}")
  endif()
  message(FATAL_ERROR "building the program (${FLAGS}) failed:\n${out}")
endif()
execute_process(COMMAND "${program}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the program (${FLAGS}) failed (exit status ${rc}):\n${out}")
endif()
message("${out}")
