# Runs the unit-test cases FILTER (a --gtest_filter; NAME names them) in one
# process under LAUNCHER (the simulator's runner, arguments separated by '|')
# and fails on a case that fails, unless the file KNOWN lists it:
# "suite.case: why it cannot pass under the simulator". A listed case that
# passes fails too, so that the list holds nothing stale. The simulator's
# own output goes to WORKDIR/NAME.log; the cases' output is printed.
cmake_policy(VERSION 3.24)
file(MAKE_DIRECTORY "${WORKDIR}")
string(REPLACE "|" ";" launcher "${LAUNCHER}")
set(log "${WORKDIR}/${NAME}.log")
file(REMOVE "${log}")
set(ENV{GPGPUSIM_LOG} "${log}")
execute_process(COMMAND ${launcher} "${UNIT_TESTS}" "--gtest_filter=${FILTER}" --gtest_color=no
                WORKING_DIRECTORY "${WORKDIR}"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
message("${out}${err}")

# The cases that failed, each named once; those that passed. (A case's name
# is suite.case; gtest's summary lines have no dot.)
string(REGEX MATCHALL "\n\\[  FAILED  \\] [^ \n,]+\\.[^ \n,]+" failed_lines "\n${out}")
string(REGEX MATCHALL "\n\\[       OK \\] [^ \n,]+\\.[^ \n,]+" passed_lines "\n${out}")
set(failed "")
foreach(line IN LISTS failed_lines)
  string(REGEX REPLACE "^\n\\[  FAILED  \\] " "" name "${line}")
  list(APPEND failed "${name}")
endforeach()
list(REMOVE_DUPLICATES failed)
set(passed "")
foreach(line IN LISTS passed_lines)
  string(REGEX REPLACE "^\n\\[       OK \\] " "" name "${line}")
  list(APPEND passed "${name}")
endforeach()

# The list: one "name: reason" a line; '#' starts a comment.
set(known_names "")
file(STRINGS "${KNOWN}" known_lines)
foreach(line IN LISTS known_lines)
  if(line MATCHES "^([^# \t][^:]*): *(.*)$")
    list(APPEND known_names "${CMAKE_MATCH_1}")
    set("reason_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
  endif()
endforeach()

set(problems "")
foreach(name IN LISTS failed)
  if(name IN_LIST known_names)
    message("known to fail under the simulator: ${name}: ${reason_${name}}")
  else()
    list(APPEND problems "failed: ${name}")
  endif()
endforeach()
foreach(name IN LISTS passed)
  if(name IN_LIST known_names)
    list(APPEND problems "passes now, so it must leave ${KNOWN}: ${name}")
  endif()
endforeach()
# Exit status 1 is gtest's for failed cases; anything else (a crash, a
# signal, the simulator giving up) fails whatever the list says.
if(NOT rc EQUAL 0 AND NOT (rc EQUAL 1 AND failed))
  list(APPEND problems "exit status ${rc} (the simulator's log: ${log})")
endif()
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "${NAME}:\n  ${text}")
endif()
