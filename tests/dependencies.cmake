# The tests' own dependencies, none of which may stop the library, the
# executables or the run target from configuring and building:
#
# - Eigen 3, an independent reference for the matrix tests;
# - Python 3 with the packages of tools/requirements.txt, for the array-file
#   tool's tests;
# - the tool as a package (tools/pyproject.toml), installed with pip as its
#   users install it, for the test of that install.
#
# What the system lacks of these two is provisioned at build time (by the
# default target, so the run target never waits for it or needs a network)
# from PyPI into one virtual environment in the build tree: the requirements
# when the interpreter lacks them, and cmeel-eigen, which ships Eigen 3.4's
# headers, when no Eigen is installed. The environment is made once and
# reused; a failed attempt is tried again after the next configure. A test
# whose dependency could not be had is reported as skipped, with the reason.
#
# Sets, for tests/CMakeLists.txt and tools/tests/CMakeLists.txt:
#   RUVOVERA3_EIGEN_TARGET       the imported Eigen3::Eigen, if installed
#   RUVOVERA3_EIGEN_INCLUDE_DIR  else Eigen's headers once provisioned
#   RUVOVERA3_EIGEN_STAMP        a file that changes when they arrive
#   RUVOVERA3_EIGEN_MISSING      why the Eigen tests skip, when they do
#   RUVOVERA3_PYTHON             the interpreter for the Python tests, or empty
#   RUVOVERA3_PYTHON_STATUS      the file that says whether it was provisioned
#   RUVOVERA3_PYTHON_MISSING     why the Python tests skip, when they must
#   RUVOVERA3_NDARRAY_PACKAGE    the folder pip installs the tool's package into
#   RUVOVERA3_NDARRAY_PACKAGE_STATUS  the file that says whether it was
#   RUVOVERA3_CUDA_TOOLS_SITE    where NVIDIA's tool packages were provisioned
#   RUVOVERA3_CUDA_TOOLS_STATUS  the file that says whether they were

find_package(Eigen3 3.3 QUIET NO_MODULE)
find_package(Python3 QUIET COMPONENTS Interpreter)

set(RUVOVERA3_TEST_VENV ${PROJECT_BINARY_DIR}/test-venv)
set(_deps_dir ${PROJECT_BINARY_DIR}/test-deps)
set(_venv_site ${RUVOVERA3_TEST_VENV}/lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/site-packages)
if(WIN32)
  set(_venv_python ${RUVOVERA3_TEST_VENV}/Scripts/python.exe)
else()
  set(_venv_python ${RUVOVERA3_TEST_VENV}/bin/python)
endif()

# One provisioning step: pip arguments into the environment, a stamp when
# done, a status that says how it went. A failed status is dropped here so
# that the next build tries again. Optional: PYTHON and INTO install into
# the folder INTO with that interpreter instead, from a copy of the files
# COPY (which reinstall when they change).
function(_ruvovera3_provision name packages after)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "PYTHON;INTO" "COPY")
  set(where ${RUVOVERA3_TEST_VENV})
  if(arg_INTO)
    set(where ${arg_INTO})
  endif()
  if(NOT arg_PYTHON)
    set(arg_PYTHON ${Python3_EXECUTABLE})
  endif()
  string(REPLACE ";" "|" copy "${arg_COPY}")
  set(stamp ${_deps_dir}/${name}.stamp)
  set(status ${_deps_dir}/${name}.status)
  if(EXISTS ${status})
    file(READ ${status} previous)
    if(NOT previous STREQUAL "ok")
      file(REMOVE ${stamp} ${status})
    endif()
  endif()
  string(REPLACE ";" "|" packages "${packages}")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DPYTHON=${arg_PYTHON} -DVENV=${RUVOVERA3_TEST_VENV} "-DINTO=${arg_INTO}"
            "-DCOPY=${copy}" "-DPACKAGES=${packages}" -DSTATUS=${status} -DLOG=${_deps_dir}/${name}.log
            -DSTAMP=${stamp} -P ${CMAKE_CURRENT_LIST_DIR}/provision.cmake
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/provision.cmake ${PROJECT_SOURCE_DIR}/tools/requirements.txt ${after}
            ${arg_COPY}
    COMMENT "Provisioning the tests' ${name} from PyPI into ${where}"
    VERBATIM)
  set(_${name}_stamp ${stamp} PARENT_SCOPE)
  set(_${name}_status ${status} PARENT_SCOPE)
endfunction()

set(_stamps "")
set(RUVOVERA3_EIGEN_TARGET "")
set(RUVOVERA3_EIGEN_INCLUDE_DIR "")
set(RUVOVERA3_EIGEN_STAMP "")
set(RUVOVERA3_EIGEN_MISSING "")
if(TARGET Eigen3::Eigen)
  set(RUVOVERA3_EIGEN_TARGET Eigen3::Eigen)
  message(STATUS "Tests: Eigen ${Eigen3_VERSION} from ${Eigen3_DIR}")
elseif(Python3_Interpreter_FOUND)
  _ruvovera3_provision(eigen "cmeel-eigen~=3.4.0" "")
  set(RUVOVERA3_EIGEN_INCLUDE_DIR ${_venv_site}/cmeel.prefix/include/eigen3)
  set(RUVOVERA3_EIGEN_STAMP ${_eigen_stamp})
  set(RUVOVERA3_EIGEN_MISSING "Eigen 3 is not installed and cmeel-eigen could not be installed from PyPI: see ${_deps_dir}/eigen.log")
  list(APPEND _stamps ${_eigen_stamp})
  message(STATUS "Tests: no Eigen installed; the build provisions cmeel-eigen from PyPI")
else()
  set(RUVOVERA3_EIGEN_MISSING "Eigen 3 is not installed (libeigen3-dev), and there is no Python 3 to provision it from PyPI")
  message(STATUS "Tests: ${RUVOVERA3_EIGEN_MISSING}; the matrix tests against Eigen will skip")
endif()

set(RUVOVERA3_PYTHON "")
set(RUVOVERA3_PYTHON_STATUS "")
set(RUVOVERA3_PYTHON_MISSING "")
if(Python3_Interpreter_FOUND)
  # Attribute look-ups, not bare imports: an emptied package folder still
  # imports as a namespace package.
  execute_process(
    COMMAND ${Python3_EXECUTABLE} -c "import numpy, matplotlib, pytest; numpy.ndarray; matplotlib.use; pytest.main"
    RESULT_VARIABLE _python_has_requirements OUTPUT_QUIET ERROR_QUIET)
  if(_python_has_requirements EQUAL 0)
    set(RUVOVERA3_PYTHON ${Python3_EXECUTABLE})
    message(STATUS "Tests: NumPy, Matplotlib and pytest from ${Python3_EXECUTABLE}")
  else()
    # After the Eigen step, if any: both install into one environment.
    _ruvovera3_provision(python "-r;${PROJECT_SOURCE_DIR}/tools/requirements.txt" "${_stamps}")
    set(RUVOVERA3_PYTHON ${_venv_python})
    set(RUVOVERA3_PYTHON_STATUS ${_python_status})
    list(APPEND _stamps ${_python_stamp})
    message(STATUS "Tests: ${Python3_EXECUTABLE} lacks NumPy, Matplotlib or pytest; the build provisions tools/requirements.txt from PyPI")
  endif()
else()
  set(RUVOVERA3_PYTHON_MISSING "no Python 3 interpreter found")
  message(STATUS "Tests: ${RUVOVERA3_PYTHON_MISSING}; the Python tool's tests will skip")
endif()

# The tool's package, installed by the tests' interpreter as `pip install
# ./tools` would (pip fetches its build backend, setuptools, from PyPI), but
# into a folder of its own and without its dependencies, which the
# interpreter has or was given above.
set(RUVOVERA3_NDARRAY_PACKAGE "")
set(RUVOVERA3_NDARRAY_PACKAGE_STATUS "")
if(RUVOVERA3_PYTHON)
  set(RUVOVERA3_NDARRAY_PACKAGE ${_deps_dir}/ndarray-package)
  _ruvovera3_provision(ndarray_package "." "${_stamps}" PYTHON ${RUVOVERA3_PYTHON}
    INTO ${RUVOVERA3_NDARRAY_PACKAGE}
    COPY ${PROJECT_SOURCE_DIR}/tools/pyproject.toml ${PROJECT_SOURCE_DIR}/tools/ruvovera3_ndarray.py)
  set(RUVOVERA3_NDARRAY_PACKAGE_STATUS ${_ndarray_package_status})
  list(APPEND _stamps ${_ndarray_package_stamp})
endif()

# cuobjdump, with which the cuda consumer test reads the programs' device
# code: the toolkit's, or where it ships none (as some do), NVIDIA's package
# pinned by hash in tools/requirements-cuda-tools.txt, provisioned like the
# rest; the test is skipped with the reason when neither can be had.
set(RUVOVERA3_CUDA_TOOLS_SITE "")
set(RUVOVERA3_CUDA_TOOLS_STATUS "")
if(RUVOVERA3_BACKEND_CUDA)
  find_program(RUVOVERA3_CUOBJDUMP cuobjdump HINTS ${CUDAToolkit_BIN_DIR} /usr/local/cuda/bin)
  if(RUVOVERA3_CUOBJDUMP)
    message(STATUS "Tests: cuobjdump from ${RUVOVERA3_CUOBJDUMP}")
  elseif(Python3_Interpreter_FOUND)
    set(_cuda_tools ${PROJECT_SOURCE_DIR}/tools/requirements-cuda-tools.txt)
    _ruvovera3_provision(cuda_tools "--no-deps;--require-hashes;-r;${_cuda_tools}" "${_stamps};${_cuda_tools}")
    set(RUVOVERA3_CUDA_TOOLS_SITE ${_venv_site})
    set(RUVOVERA3_CUDA_TOOLS_STATUS ${_cuda_tools_status})
    list(APPEND _stamps ${_cuda_tools_stamp})
    message(STATUS "Tests: the toolkit has no cuobjdump; the build provisions tools/requirements-cuda-tools.txt from PyPI")
  else()
    message(STATUS "Tests: no cuobjdump and no Python 3 to provision it; the cuda consumer test will skip")
  endif()
endif()

if(_stamps)
  add_custom_target(ruvovera3_test_deps ALL DEPENDS ${_stamps})
endif()
