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

set(RUVOVERA3_PC_VARIABLES "")
set(RUVOVERA3_PC_REQUIRES_LIB "ruvovera3")
if(RUVOVERA3_BACKEND_CUDA)
  # The toolkit found at configure time: its headers (cuda_runtime.h, which
  # the library's headers include) and its runtime.
  set(RUVOVERA3_PC_CFLAGS " -I\${cuda_includedir}")
  list(GET CUDAToolkit_INCLUDE_DIRS 0 _pc_cuda_include)
  set(_pc_runtime "${RUVOVERA3_CUDA_RUNTIME_LIBRARY}")
  if(_pc_runtime STREQUAL "Shared")
    set(_pc_cudart " -L\${cuda_libdir} -lcudart")
  elseif(_pc_runtime STREQUAL "None")
    set(_pc_cudart "")
  else()
    # -lpthread, not -pthread: the same line serves nvcc, which refuses it.
    set(_pc_cudart " -L\${cuda_libdir} -lcudart_static -ldl -lrt -lpthread")
  endif()
  set(RUVOVERA3_PC_LIBS "${_pc_cudart}")

  # The architectures as nvcc flags, for programs that nvcc compiles:
  # NN-real is machine code, NN-virtual PTX, NN both.
  set(_pc_archs "${RUVOVERA3_CUDA_ARCHITECTURES}")
  if(_pc_archs STREQUAL "all" AND DEFINED CMAKE_CUDA_ARCHITECTURES_ALL)
    set(_pc_archs "${CMAKE_CUDA_ARCHITECTURES_ALL}")
  elseif(_pc_archs STREQUAL "all-major" AND DEFINED CMAKE_CUDA_ARCHITECTURES_ALL_MAJOR)
    set(_pc_archs "${CMAKE_CUDA_ARCHITECTURES_ALL_MAJOR}")
  elseif(_pc_archs STREQUAL "native" AND DEFINED CMAKE_CUDA_ARCHITECTURES_NATIVE)
    set(_pc_archs "${CMAKE_CUDA_ARCHITECTURES_NATIVE}")
  endif()
  set(_pc_gencode "")
  foreach(entry IN LISTS _pc_archs)
    if(entry MATCHES "^([0-9]+[af]?)(-real|-virtual)?$")
      set(n "${CMAKE_MATCH_1}")
      if(NOT CMAKE_MATCH_2 STREQUAL "-virtual")
        string(APPEND _pc_gencode " -gencode=arch=compute_${n},code=sm_${n}")
      endif()
      if(NOT CMAKE_MATCH_2 STREQUAL "-real")
        string(APPEND _pc_gencode " -gencode=arch=compute_${n},code=compute_${n}")
      endif()
    elseif(entry STREQUAL "native")
      string(APPEND _pc_gencode " -arch=native")
    endif()
  endforeach()
  set(RUVOVERA3_PC_NO_FP_CONTRACT "-Xcompiler=-ffp-contract=off")
  string(STRIP "${_pc_gencode}" _pc_gencode)
  string(REPLACE ";" " " _pc_arch_words "${_pc_archs}")
  string(APPEND RUVOVERA3_PC_VARIABLES
    "cuda_includedir=${_pc_cuda_include}\n"
    "cuda_libdir=${CUDAToolkit_LIBRARY_DIR}\n"
    "cuda_runtime=${_pc_runtime}\n"
    "cuda_architectures=${_pc_arch_words}\n"
    "nvcc_arch_flags=${_pc_gencode}\n")
  # ruvovera3.pc: the library with its device code resolved, for programs
  # that do no device link of their own (g++, nvcc without -rdc).
  set(RUVOVERA3_PC_REQUIRES_LIB "ruvovera3_device_linked")
else()
  # The host backend's kernels run on a pool of threads; its messages name
  # kernels through dladdr (in libdl before glibc 2.34).
  set(RUVOVERA3_PC_CFLAGS " -pthread")
  set(RUVOVERA3_PC_LIBS " -pthread -ldl")
  set(RUVOVERA3_PC_NO_FP_CONTRACT "-ffp-contract=off")
endif()

set(RUVOVERA3_PC_NAME "ruvovera3")
set(RUVOVERA3_PC_LIB "${RUVOVERA3_PC_REQUIRES_LIB}")
set(RUVOVERA3_PC_WHICH "")
configure_file(${CMAKE_CURRENT_LIST_DIR}/ruvovera3.pc.in ${PROJECT_BINARY_DIR}/ruvovera3.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ruvovera3.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(RUVOVERA3_BACKEND_CUDA)
  # ruvovera3-relocatable.pc: relocatable device code, for programs that
  # nvcc device-links with kernels of their own (-rdc=true).
  set(RUVOVERA3_PC_NAME "ruvovera3-relocatable")
  set(RUVOVERA3_PC_LIB "ruvovera3")
  set(RUVOVERA3_PC_WHICH ", relocatable device code")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/ruvovera3.pc.in ${PROJECT_BINARY_DIR}/ruvovera3-relocatable.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/ruvovera3-relocatable.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
