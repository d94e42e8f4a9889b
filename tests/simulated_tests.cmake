# Read by ctest (a TEST_INCLUDE_FILES script) in a build whose programs run
# under the PTX simulator: one test per test source file, "sim.<file>", whose
# cases run in one simulated process. Starting the simulator costs seconds
# of extracting and assembling the program's PTX, more than most cases take,
# so a process per case would spend most of the run starting up.
#
# The cases are listed by running the executable natively (listing needs no
# device), so a case or a file added to the sources is picked up without
# naming it here. Set by tests/CMakeLists.txt: UNIT_TESTS, LAUNCHER, RUNNER,
# KNOWN, WORKDIR, CMAKE_EXE (cmake itself), TIMEOUT.
cmake_policy(VERSION 3.24)
file(MAKE_DIRECTORY "${WORKDIR}")
set(listing "${WORKDIR}/cases.json")
execute_process(COMMAND "${UNIT_TESTS}" --gtest_list_tests "--gtest_output=json:${listing}"
                OUTPUT_QUIET RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  add_test(unit_tests_listing "${UNIT_TESTS}" --gtest_list_tests)
  return()
endif()
file(READ "${listing}" json)

set(files "")
string(JSON suites LENGTH "${json}" testsuites)
math(EXPR last_suite "${suites} - 1")
foreach(s RANGE ${last_suite})
  string(JSON suite GET "${json}" testsuites ${s} name)
  string(JSON cases LENGTH "${json}" testsuites ${s} testsuite)
  math(EXPR last_case "${cases} - 1")
  foreach(c RANGE ${last_case})
    string(JSON name GET "${json}" testsuites ${s} testsuite ${c} name)
    string(JSON path GET "${json}" testsuites ${s} testsuite ${c} file)
    get_filename_component(file "${path}" NAME_WE)
    if(NOT file IN_LIST files)
      list(APPEND files "${file}")
      set("cases_${file}" "")
    endif()
    string(APPEND "cases_${file}" ":${suite}.${name}")
  endforeach()
endforeach()

string(REPLACE ";" "|" launcher "${LAUNCHER}")
foreach(file IN LISTS files)
  string(SUBSTRING "${cases_${file}}" 1 -1 filter)
  add_test("sim.${file}" "${CMAKE_EXE}" "-DLAUNCHER=${launcher}" "-DUNIT_TESTS=${UNIT_TESTS}"
           "-DNAME=${file}" "-DFILTER=${filter}" "-DKNOWN=${KNOWN}" "-DWORKDIR=${WORKDIR}" -P "${RUNNER}")
  set_tests_properties("sim.${file}" PROPERTIES TIMEOUT ${TIMEOUT} LABELS "device;simulated")
endforeach()
