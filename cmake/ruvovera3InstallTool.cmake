# Installs the array-file tool, tools/ruvovera3_ndarray.py, as the command
# <prefix>/bin/ruvovera3-ndarray, run by the Python 3 interpreter found here
# at configure time (its first line names it). Without an interpreter the
# command is not installed, and configuring says so. Included from the install
# rules of the top-level project.
find_package(Python3 QUIET COMPONENTS Interpreter)
set(_tool_source ${PROJECT_SOURCE_DIR}/tools/ruvovera3_ndarray.py)
if(Python3_Interpreter_FOUND)
  # The file as it is, but for its first line; regenerated when it changes.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_tool_source})
  file(READ ${_tool_source} _tool_text)
  string(REGEX REPLACE "^#![^\n]*\n" "" _tool_text "${_tool_text}")
  set(_tool ${PROJECT_BINARY_DIR}/tools/ruvovera3-ndarray)
  file(WRITE ${_tool}.new "#!${Python3_EXECUTABLE}\n${_tool_text}")
  # Rewritten only when it differs, so an unchanged tool is not reinstalled.
  file(COPY_FILE ${_tool}.new ${_tool} ONLY_IF_DIFFERENT)
  file(REMOVE ${_tool}.new)
  install(PROGRAMS ${_tool} DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  message(STATUS "No Python 3 interpreter: cmake --install leaves out the array-file tool (ruvovera3-ndarray)")
endif()
