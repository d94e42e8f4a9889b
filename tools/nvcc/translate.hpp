// The front end's translation of one .cu file for the host backend: the
// launches k<<<...>>>(args) and the extern __shared__ declarations become
// C++ that the host runtime runs (include/host_runtime/detail/cuda_source.hpp),
// and every line stays where it was, so that diagnostics, debuggers and
// sanitizers point at the user's file.
#ifndef RUVOVERA3_NVCC_TRANSLATE_HPP
#define RUVOVERA3_NVCC_TRANSLATE_HPP

#include <string>
#include <string_view>
#include <vector>

namespace vedariv::front_end {

// A form the front end cannot read, at 1-based line and column.
struct diagnostic {
    int line = 0;
    int column = 0;
    std::string message;
};

struct translation {
    std::string text;                 // the C++ file, when errors is empty
    std::vector<diagnostic> errors;   // one per form not read
};

// Translates the text of the .cu file at `path` (named in the output's
// #line marker; pass an absolute path).
translation translate(std::string_view source, const std::string& path);

// The rewrite alone, without the opening lines (#include and #line): what
// the table of the translation's tests compares.
translation rewrite(std::string_view source);

}  // namespace vedariv::front_end

#endif  // RUVOVERA3_NVCC_TRANSLATE_HPP
