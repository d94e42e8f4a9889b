# Which CUDA architectures a library built for `library` does not serve,
# out of `wanted` (CMAKE_CUDA_ARCHITECTURES values). Machine code of major M
# and minor m (Mm, Mm-real) serves M.m and the later minors of M; PTX of N
# (N, N-virtual) serves N and every later architecture. A device link for an
# architecture that is not served lacks the library's kernels. Entries that
# are not numbers (all, native) are left out.
function(ruvovera3_unserved_cuda_architectures out library wanted)
  set(missing "")
  foreach(entry IN LISTS wanted)
    string(REGEX MATCH "^[0-9]+" arch "${entry}")
    if(arch STREQUAL "")
      continue()
    endif()
    math(EXPR major "${arch} / 10")
    set(served FALSE)
    foreach(have IN LISTS library)
      string(REGEX MATCH "^[0-9]+" have_arch "${have}")
      if(have_arch STREQUAL "" OR have_arch GREATER arch)
        continue()
      endif()
      math(EXPR have_major "${have_arch} / 10")
      if(NOT have MATCHES "-virtual$" AND have_major EQUAL major)
        set(served TRUE)
      elseif(NOT have MATCHES "-real$")
        set(served TRUE)
      endif()
    endforeach()
    if(NOT served)
      list(APPEND missing ${entry})
    endif()
  endforeach()
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()
