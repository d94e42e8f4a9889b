# Builds program.cpp with -fsanitize=address against LIBRARY (built without
# it) and runs it for buffers of several sizes: rounded up for alignment (10,
# 100 floats) and for huge pages (one float past 4 MiB), and one that fills
# its rounding exactly (64). MODE clean must exit 0 with no report each time;
# past_end, past_end_closed and past_shared must stop with AddressSanitizer's
# REPORT at the kernel's planted line each time. Arguments: CXX, INCLUDES ('|'-separated), LIBRARY, WORKDIR,
# MODE, REPORT.
set(source "${CMAKE_CURRENT_LIST_DIR}/program.cpp")
file(MAKE_DIRECTORY "${WORKDIR}")
# A build of its own for each mode, so tests run at once share no file.
set(program "${WORKDIR}/sanitized_program_${MODE}")
set(include_flags "")
string(REPLACE "|" ";" INCLUDES "${INCLUDES}")
foreach(dir IN LISTS INCLUDES)
  list(APPEND include_flags "-I${dir}")
endforeach()
execute_process(COMMAND "${CXX}" -std=c++17 -g -O1 -fno-omit-frame-pointer -fsanitize=address ${include_flags}
                        "${source}" "${LIBRARY}" -pthread -o "${program}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the sanitized program failed:\n${out}")
endif()

# The planted access: past a device buffer, or past the shared memory asked for.
set(kernel double_one_too_many_kf)
set(marker "// the planted line$")
if(MODE STREQUAL "past_shared")
  set(kernel read_past_shared_kf)
  set(marker "// the planted shared line$")
endif()
file(STRINGS "${source}" lines)
set(planted 0)
set(n 0)
foreach(line IN LISTS lines)
  math(EXPR n "${n} + 1")
  if(line MATCHES "${marker}")
    set(planted ${n})
  endif()
endforeach()

foreach(floats 10 100 64 1048577)
  execute_process(COMMAND "${program}" ${MODE} ${floats} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(MODE STREQUAL "clean")
    if(NOT rc EQUAL 0 OR out MATCHES "AddressSanitizer")
      message(FATAL_ERROR "${floats} floats: the correct kernel was not clean (exit status ${rc}):\n${out}")
    endif()
  elseif(rc EQUAL 0 OR NOT out MATCHES "${REPORT}[^\n]*\n.*${kernel}[^\n]*program\\.cpp:${planted}")
    message(FATAL_ERROR "${floats} floats: expected ${REPORT} at program.cpp:${planted} (exit status ${rc}):\n${out}")
  else()
    message("${floats} floats: ${REPORT} at program.cpp:${planted}, as expected")
  endif()
endforeach()
