# Runs COMMAND_LINE (arguments separated by '|') in WORKDIR and fails unless
# its exit status is 0 and its standard output equals the file EXPECTED.
# With DEVICE_PROBE, a command that needs a device: when the probe finds none
# it prints the reason as a skip and runs nothing. LAUNCHER (separated the
# same way) is put before both, e.g. a simulator's runner.
string(REPLACE "|" ";" launcher "${LAUNCHER}")
if(DEVICE_PROBE)
  execute_process(COMMAND ${launcher} "${DEVICE_PROBE}" OUTPUT_VARIABLE reason RESULT_VARIABLE probe_rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT probe_rc EQUAL 0)
    message("no usable CUDA device: ${reason}")
    return()
  endif()
endif()
string(REPLACE "|" ";" cmd "${COMMAND_LINE}")
list(PREPEND cmd ${launcher})
file(MAKE_DIRECTORY "${WORKDIR}")
execute_process(COMMAND ${cmd} WORKING_DIRECTORY "${WORKDIR}"
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
file(READ "${EXPECTED}" expected)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "exit status ${rc}; output:\n${out}")
endif()
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "output differs.\n--- expected\n${expected}--- got\n${out}")
endif()
