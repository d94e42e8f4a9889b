# Build-time step: installs PACKAGES ('|'-separated pip arguments) from PyPI
# into the virtual environment VENV, made with PYTHON when it does not exist;
# or, with INTO, installs them alone (no dependencies) with PYTHON into the
# folder INTO, replacing what it held, after copying the files of COPY
# ('|'-separated) into INTO-src (a PACKAGES of "." then names that copy, so
# that pip's build writes nothing into the source tree).
# Never fails the build: it writes "ok", or the one-line reason why the
# packages could not be had, to STATUS (the tests that need them read it and
# skip), pip's output to LOG, and touches STAMP.
string(REPLACE "|" ";" packages "${PACKAGES}")
get_filename_component(log_dir "${LOG}" DIRECTORY)
file(MAKE_DIRECTORY "${log_dir}")
set(status "ok")

set(target_args "")
if(INTO)
  set(venv_python "${PYTHON}")
  file(REMOVE_RECURSE "${INTO}" "${INTO}-src")
  string(REPLACE "|" ";" copy "${COPY}")
  file(COPY ${copy} DESTINATION "${INTO}-src")
  list(TRANSFORM packages REPLACE "^\\.$" "${INTO}-src")
  set(target_args --no-deps --target "${INTO}")
elseif(WIN32)
  set(venv_python "${VENV}/Scripts/python.exe")
else()
  set(venv_python "${VENV}/bin/python")
endif()
if(NOT INTO AND NOT EXISTS "${venv_python}")
  message(STATUS "Making the tests' Python environment ${VENV}")
  execute_process(COMMAND "${PYTHON}" -m venv "${VENV}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  file(WRITE "${LOG}" "${PYTHON} -m venv ${VENV}\n${out}")
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE "${VENV}")
    set(status "${PYTHON} cannot make a virtual environment (on Debian: apt-get install python3-venv); see ${LOG}")
  endif()
endif()

if(status STREQUAL "ok")
  string(REPLACE ";" " " shown "${packages}")
  if(INTO)
    message(STATUS "Installing ${shown} with ${PYTHON} into ${INTO}")
  else()
    message(STATUS "Installing ${shown} from PyPI into ${VENV}")
  endif()
  # A few quick retries: without a network the tests skip rather than wait.
  execute_process(COMMAND "${venv_python}" -m pip install --disable-pip-version-check
                          --no-input --retries 2 --timeout 30 ${target_args} ${packages}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  file(APPEND "${LOG}" "pip install ${shown}\n${out}")
  if(NOT rc EQUAL 0)
    set(status "pip could not install ${shown} from PyPI (no network?); see ${LOG}")
  endif()
endif()

if(NOT status STREQUAL "ok")
  message(STATUS "Not provisioned, so the tests that need it will be skipped: ${status}")
endif()
file(WRITE "${STATUS}" "${status}")
file(TOUCH "${STAMP}")
