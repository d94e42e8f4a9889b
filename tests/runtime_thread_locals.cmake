# Every thread-local of the host runtime's is declared with
# KORCU_RUNTIME_THREAD_LOCAL (include/host_runtime/detail/runtime_locals.hpp),
# which lists it for the checks that leave the runtime's thread-locals out;
# a plain thread_local there would be taken for a kernel's __shared__
# variable (closed by the race check, filled by the allocation fill). Fails
# naming each one declared otherwise. Argument: SOURCE_DIR.
file(GLOB_RECURSE sources
  "${SOURCE_DIR}/src/host_runtime/*.cpp" "${SOURCE_DIR}/src/host_runtime/*.hpp"
  "${SOURCE_DIR}/include/host_runtime/*.hpp" "${SOURCE_DIR}/include/host_runtime/*.h")
set(found "")
foreach(source IN LISTS sources)
  file(STRINGS "${source}" lines REGEX "(^|[^A-Za-z0-9_])thread_local([^A-Za-z0-9_]|$)")
  foreach(line IN LISTS lines)
    # Comments, and the macro's own definition.
    if(line MATCHES "^[ \t]*//" OR line MATCHES "KORCU_RUNTIME_CONSTANT_INIT inline thread_local type name")
      continue()
    endif()
    file(RELATIVE_PATH where "${SOURCE_DIR}" "${source}")
    string(APPEND found "\n  ${where}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "thread-locals of the runtime's not declared with KORCU_RUNTIME_THREAD_LOCAL, which the "
                      "checks would take for static shared memory:${found}")
endif()
message("every thread-local of the runtime's is listed")
