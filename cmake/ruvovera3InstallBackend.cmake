# Install rules that depend on the backend. Included first by the install
# rules of the top-level project.
#
# One prefix holds one backend: both install the same configuration header
# (korcu_config.hpp), CMake package and pkg-config file, so a second backend
# would silently replace the first one's and leave a library that its headers
# no longer describe. An install over a package of the other backend stops
# before it writes anything; reinstalling the same backend is fine.
configure_file(${CMAKE_CURRENT_LIST_DIR}/ruvovera3InstallGuard.cmake.in
  ${PROJECT_BINARY_DIR}/ruvovera3InstallGuard.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/ruvovera3InstallGuard.cmake)

if(RUVOVERA3_BACKEND_CUDA)
  install(TARGETS ruvovera3_device_linked EXPORT ruvovera3Targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/ruvovera3CudaArchitectureCheck.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ruvovera3)
  # Recorded in the package: ruvovera3Config.cmake and ruvovera3.pc.
  set(RUVOVERA3_CUDA_ARCHITECTURES "${CMAKE_CUDA_ARCHITECTURES}")
  set(RUVOVERA3_CUDA_RUNTIME_LIBRARY "${CMAKE_CUDA_RUNTIME_LIBRARY}")
  if(NOT RUVOVERA3_CUDA_RUNTIME_LIBRARY)
    set(RUVOVERA3_CUDA_RUNTIME_LIBRARY "Static")
  endif()
else()
  set(RUVOVERA3_CUDA_ARCHITECTURES "")
  set(RUVOVERA3_CUDA_RUNTIME_LIBRARY "")
endif()
