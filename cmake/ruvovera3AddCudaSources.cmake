# ruvovera3_add_cuda_sources(<target> <file>...)
#
# Adds CUDA sources, written as for nvcc, to <target>, compiled the way the
# library's backend needs:
#   host: .cu files through the front end: a custom command translates each
#         (ruvovera3-nvcc --translate) into a C++ file of the binary
#         directory, keeping its lines and naming the .cu in #line, and that
#         file is the target's source, compiled as C++ with the .cu's folder
#         on the include path. Headers beside the .cu (#include "x.cuh")
#         that hold launches or extern __shared__ are translated too. The .cu itself is no source of the target, so
#         no policy level can hand it to the linker. Other files (.cpp) are
#         added as they are. Call it in the directory that made the target.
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
    _ruvovera3_add_translated_sources("${target}" ${ARGN})
    return()
  endif()
  # Source properties belong to a directory: the target's, where it compiles.
  set_source_files_properties(${ARGN} TARGET_DIRECTORY "${target}" PROPERTIES LANGUAGE ${language})
  target_sources("${target}" PRIVATE ${ARGN})
endfunction()

function(_ruvovera3_add_translated_sources target)
  if(NOT TARGET ruvovera3::nvcc)
    message(FATAL_ERROR "ruvovera3_add_cuda_sources(${target}): the package has no front end (ruvovera3::nvcc)")
  endif()
  # A target of this build (add_subdirectory) is a dependency by its name,
  # an installed one by its file.
  get_target_property(front_end ruvovera3::nvcc ALIASED_TARGET)
  if(NOT front_end)
    set(front_end $<TARGET_FILE:ruvovera3::nvcc>)
  endif()
  get_property(cuda_headers GLOBAL PROPERTY RUVOVERA3_CUDA_HEADERS)
  foreach(file IN LISTS ARGN)
    get_filename_component(source "${file}" ABSOLUTE)
    get_filename_component(extension "${source}" LAST_EXT)
    if(NOT extension STREQUAL ".cu")
      target_sources("${target}" PRIVATE "${source}")
      continue()
    endif()
    file(RELATIVE_PATH relative "${CMAKE_CURRENT_SOURCE_DIR}" "${source}")
    string(REPLACE "../" "__/" relative "${relative}")
    set(translated "${CMAKE_CURRENT_BINARY_DIR}/ruvovera3_cu/${target}/${relative}.cpp")
    get_filename_component(folder "${source}" DIRECTORY)
    # The user's headers with launches or extern __shared__ are translated
    # beside it (<translated>.headers); the depfile lists every header read.
    add_custom_command(OUTPUT "${translated}"
      COMMAND $<TARGET_FILE:ruvovera3::nvcc> --translate "${source}" -o "${translated}" -MF "${translated}.d"
      DEPENDS "${source}" ${front_end}
      DEPFILE "${translated}.d"
      COMMENT "Translating ${relative} for the host backend"
      VERBATIM)
    set_source_files_properties("${translated}" PROPERTIES INCLUDE_DIRECTORIES "${folder};${cuda_headers}")
    target_sources("${target}" PRIVATE "${translated}")
  endforeach()
endfunction()
