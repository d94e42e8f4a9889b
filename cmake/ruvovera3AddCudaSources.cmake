# ruvovera3_add_cuda_sources(<target> <file>...)
#
# Adds sources written for both backends (kernels with KORCU_KERNEL, launched
# with launch_kernel) to <target>, compiled the way the library's backend
# needs:
#   host: as C++, whatever their extension. A .cu file in a project of C++
#         alone is otherwise left out of the build without a word, and the
#         link fails on whatever it defined (main, say).
#   cuda: as CUDA, with separable compilation on <target>, so its kernels are
#         device-linked with the library's relocatable code and may call any
#         of the library's device functions and template kernels. Needs CUDA
#         enabled in the project (project(... LANGUAGES CXX CUDA) or
#         enable_language(CUDA)), which a function cannot do for it.
#
# Included by the package's configuration file and by the library's own
# CMakeLists.txt (for add_subdirectory), each after RUVOVERA3_BACKEND is set.
# The backend is kept in a global property, so the function sees it from any
# directory of the consumer's project.
set_property(GLOBAL PROPERTY RUVOVERA3_SOURCES_BACKEND "${RUVOVERA3_BACKEND}")

function(ruvovera3_add_cuda_sources target)
  if(NOT TARGET "${target}")
    message(FATAL_ERROR "ruvovera3_add_cuda_sources: '${target}' is not a target; "
      "create it first (add_executable or add_library)")
  endif()
  if(NOT ARGN)
    message(FATAL_ERROR "ruvovera3_add_cuda_sources(${target}): no source files given")
  endif()
  get_property(backend GLOBAL PROPERTY RUVOVERA3_SOURCES_BACKEND)
  if(backend STREQUAL "cuda")
    get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
    if(NOT "CUDA" IN_LIST languages)
      message(FATAL_ERROR "ruvovera3_add_cuda_sources(${target}): the ruvovera3 package is the cuda backend's, "
        "and CUDA is not enabled in this project. Enable it before this call: "
        "project(<name> LANGUAGES CXX CUDA) or enable_language(CUDA).")
    endif()
    set(language CUDA)
    set_property(TARGET "${target}" PROPERTY CUDA_SEPARABLE_COMPILATION ON)
    # The library's headers are C++17.
    get_property(standard_set TARGET "${target}" PROPERTY CUDA_STANDARD SET)
    if(NOT standard_set)
      set_property(TARGET "${target}" PROPERTY CUDA_STANDARD 17)
    endif()
  else()
    set(language CXX)
  endif()
  # Source properties belong to a directory: the target's, where it compiles.
  set_source_files_properties(${ARGN} TARGET_DIRECTORY "${target}" PROPERTIES LANGUAGE ${language})
  target_sources("${target}" PRIVATE ${ARGN})
endfunction()
