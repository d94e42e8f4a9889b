# Generates and installs ruvovera3.pc beside the CMake package, for builds
# without CMake. Included from the install rules of the top-level project.

# Installed paths relative to the .pc file where they can be, so that the
# installed tree keeps working when it is moved (or installed with --prefix).
set(_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${_pc_dir}")
  set(RUVOVERA3_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _pc_up "/root/${_pc_dir}" "/root")
  string(REGEX REPLACE "/$" "" _pc_up "${_pc_up}")
  set(RUVOVERA3_PC_PREFIX "\${pcfiledir}/${_pc_up}")
endif()
set(_pc_prefix "\${prefix}")
foreach(kind INCLUDEDIR LIBDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(RUVOVERA3_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(RUVOVERA3_PC_${kind} "${_pc_prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
# The headers sit in the package's own folder (see the install rules).
string(APPEND RUVOVERA3_PC_INCLUDEDIR "/ruvovera3")

if(RUVOVERA3_BACKEND_CUDA)
  # The headers include cuda_runtime.h. The library holds relocatable device
  # code, so a program that uses it is device-linked by nvcc (-rdc=true).
  set(RUVOVERA3_PC_CFLAGS "")
  foreach(dir IN LISTS CUDAToolkit_INCLUDE_DIRS)
    string(APPEND RUVOVERA3_PC_CFLAGS " -I${dir}")
  endforeach()
  set(RUVOVERA3_PC_LIBS " -L${CUDAToolkit_LIBRARY_DIR} -lcudart")
  set(RUVOVERA3_PC_NO_FP_CONTRACT "-Xcompiler=-ffp-contract=off")
else()
  # The host backend's kernels run on a pool of threads.
  set(RUVOVERA3_PC_CFLAGS " -pthread")
  set(RUVOVERA3_PC_LIBS " -pthread")
  set(RUVOVERA3_PC_NO_FP_CONTRACT "-ffp-contract=off")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/ruvovera3.pc.in ${PROJECT_BINARY_DIR}/ruvovera3.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ruvovera3.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
