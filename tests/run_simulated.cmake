# Runs the unit-test cases FILTER (a --gtest_filter of ':'-separated names;
# NAME names them) under LAUNCHER (the simulator's runner, arguments
# separated by '|') and fails on a case that fails, unless the file KNOWN
# lists it: "suite.case: why it cannot pass under the simulator". The
# unlisted cases run in one process, the listed ones in another: when one of
# those crashes the simulator, the listed cases it had not reached run again
# in a further process, so a crash stops nothing else (and each start of the
# simulator, seconds long, is paid once, not once a case). A listed case
# that passes fails too, so that the list holds nothing stale. The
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

# Runs the cases of filter f; sets rc, and the cases that started, failed
# and passed (a case's name is suite.case; gtest's summary lines have no dot).
function(run_cases f)
  execute_process(COMMAND ${launcher} "${UNIT_TESTS}" "--gtest_filter=${f}" --gtest_color=no
                  WORKING_DIRECTORY "${WORKDIR}" OUTPUT_VARIABLE o ERROR_VARIABLE e RESULT_VARIABLE r)
  message("${o}${e}")
  string(REGEX MATCHALL "\n\\[ RUN      \\] [^ \n,]+\\.[^ \n,]+" started_lines "\n${o}")
  string(REGEX MATCHALL "\n\\[  FAILED  \\] [^ \n,]+\\.[^ \n,]+" failed_lines "\n${o}")
  string(REGEX MATCHALL "\n\\[       OK \\] [^ \n,]+\\.[^ \n,]+" passed_lines "\n${o}")
  set(started "")
  foreach(line IN LISTS started_lines)
    string(REGEX REPLACE "^\n\\[ RUN      \\] " "" name "${line}")
    list(APPEND started "${name}")
  endforeach()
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
  set(started "${started}" PARENT_SCOPE)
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

# The listed cases: each must fail, or crash the simulator (the case that
# started and never ended, the process ending by a signal or a status that
# is not gtest's); the rest run again after a crash. One that neither passes
# nor fails in a process that ends as usual (skipped) is a problem too.
set(pending "${known_here}")
while(pending)
  list(JOIN pending ":" f)
  run_cases("${f}")
  set(done "")
  foreach(name IN LISTS pending)
    if(name IN_LIST passed)
      list(APPEND problems "passes now, so it must leave ${KNOWN}: ${name}")
    elseif(name IN_LIST failed)
      message("known to fail under the simulator: ${name}: ${reason_${name}}")
    elseif(name IN_LIST started AND NOT (rc EQUAL 0 OR rc EQUAL 1))
      message("known to fail under the simulator (it stopped the simulator, exit status ${rc}): "
              "${name}: ${reason_${name}}")
    else()
      continue()
    endif()
    list(APPEND done "${name}")
  endforeach()
  if(NOT done)
    list(JOIN pending ", " names)
    list(APPEND problems "exit status ${rc}, and none of these listed cases failed: ${names} (the simulator's log: ${log})")
    break()
  endif()
  list(REMOVE_ITEM pending ${done})
endwhile()
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "${NAME}:\n  ${text}")
endif()
