# Runs the unit-test cases FILTER (a --gtest_filter of ':'-separated names;
# NAME names them) under LAUNCHER (the simulator's runner, arguments
# separated by '|') and fails on a case that fails, unless the file KNOWN
# lists it: "suite.case: why it cannot pass under the simulator". The
# unlisted cases run in one process; each listed one in a process of its
# own, so that one that crashes the simulator stops nothing else. A listed
# case that passes fails too, so that the list holds nothing stale. The
# simulator's own output goes to WORKDIR/NAME.log; the cases' output is
# printed.
cmake_policy(VERSION 3.24)
file(MAKE_DIRECTORY "${WORKDIR}")
string(REPLACE "|" ";" launcher "${LAUNCHER}")
set(log "${WORKDIR}/${NAME}.log")
file(REMOVE "${log}")
set(ENV{GPGPUSIM_LOG} "${log}")

# The list: one "name: reason" a line; '#' starts a comment.
set(known_names "")
file(STRINGS "${KNOWN}" known_lines)
foreach(line IN LISTS known_lines)
  if(line MATCHES "^([^# \t][^:]*): *(.*)$")
    list(APPEND known_names "${CMAKE_MATCH_1}")
    set("reason_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
  endif()
endforeach()
string(REPLACE ":" ";" cases "${FILTER}")
set(known_here "")
foreach(name IN LISTS cases)
  if(name IN_LIST known_names)
    list(APPEND known_here "${name}")
  endif()
endforeach()

# Runs the cases of filter f; sets rc, out, and the cases that failed and
# passed (a case's name is suite.case; gtest's summary lines have no dot).
function(run_cases f)
  execute_process(COMMAND ${launcher} "${UNIT_TESTS}" "--gtest_filter=${f}" --gtest_color=no
                  WORKING_DIRECTORY "${WORKDIR}" OUTPUT_VARIABLE o ERROR_VARIABLE e RESULT_VARIABLE r)
  message("${o}${e}")
  string(REGEX MATCHALL "\n\\[  FAILED  \\] [^ \n,]+\\.[^ \n,]+" failed_lines "\n${o}")
  string(REGEX MATCHALL "\n\\[       OK \\] [^ \n,]+\\.[^ \n,]+" passed_lines "\n${o}")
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
  set(rc "${r}" PARENT_SCOPE)
  set(failed "${failed}" PARENT_SCOPE)
  set(passed "${passed}" PARENT_SCOPE)
endfunction()

set(problems "")
set(main_filter "${FILTER}")
if(known_here)
  list(JOIN known_here ":" skip)
  set(main_filter "${FILTER}-${skip}")
endif()
run_cases("${main_filter}")
foreach(name IN LISTS failed)
  list(APPEND problems "failed: ${name}")
endforeach()
# Exit status 1 is gtest's for failed cases; anything else (a crash, a
# signal, the simulator giving up) fails whatever the list says.
if(NOT rc EQUAL 0 AND NOT (rc EQUAL 1 AND failed))
  list(APPEND problems "exit status ${rc} (the simulator's log: ${log})")
endif()

foreach(name IN LISTS known_here)
  run_cases("${name}")
  if(rc EQUAL 0 AND name IN_LIST passed)
    list(APPEND problems "passes now, so it must leave ${KNOWN}: ${name}")
  else()
    message("known to fail under the simulator: ${name}: ${reason_${name}}")
  endif()
endforeach()
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "${NAME}:\n  ${text}")
endif()
