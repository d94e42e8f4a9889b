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

// A diagnostic with the file it is in.
struct located_diagnostic {
    std::string path;
    diagnostic where;
};

// A header of the user's that the .cu file reaches and that holds (or
// includes one that holds) CUDA forms: its translation, to be written at
// `copy`, and named there by the includes that named the original.
struct header_translation {
    std::string source;
    std::string copy;
    std::string text;
};

struct unit_translation {
    std::string text;                         // the .cu file's translation
    std::vector<header_translation> headers;  // to write, each at its copy
    std::vector<std::string> dependencies;    // every file read: the .cu, then the user's headers
    std::vector<located_diagnostic> errors;
};

// Translates the .cu file at `path` and the user's headers it reaches by
// #include "name": found beside the including file, else in one of
// include_dirs (folders of the toolkit's or this library's headers are
// skipped). A header that needs no translation is left where it is; one
// that does is translated to a copy under header_dir, whose includes of
// the headers beside its original name them by their full paths. Every
// translation starts with a #line marker naming its original.
unit_translation translate_unit(const std::string& path, const std::vector<std::string>& include_dirs,
                                const std::string& header_dir);

// The rewrite alone, without the opening lines (#include and #line): what
// the table of the translation's tests compares.
translation rewrite(std::string_view source);

}  // namespace vedariv::front_end

#endif  // RUVOVERA3_NVCC_TRANSLATE_HPP
