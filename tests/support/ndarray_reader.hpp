// A reader for the n-dimensional array file, written for the tests from the
// format's own rule: int32 d, d int32 extents, then m elements, m the product
// of the extents (0 once an extent is <= 0, 1 for d = 0).
#ifndef RUVOVERA3_NDARRAY_READER_HPP
#define RUVOVERA3_NDARRAY_READER_HPP

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace ndarray_file {

template <typename T>
struct record {
    std::int32_t ndims = 0;
    std::vector<std::int32_t> extents;
    std::vector<T> elements;
};

// Number of elements a record with these extents holds.
inline std::int64_t element_count(const std::vector<std::int32_t>& extents) {
    std::int64_t m = 1;
    for (std::int32_t e : extents) m = e > 0 ? m * e : 0;
    return m;
}

// Reads the record at fp's position. False at a clean end of file; throws
// std::runtime_error for a truncated record or a negative dimension count.
template <typename T>
bool read_record(std::FILE* fp, record<T>& out) {
    std::int32_t ndims = 0;
    const std::size_t got = std::fread(&ndims, sizeof ndims, 1, fp);
    if (got == 0 && std::feof(fp)) return false;
    if (got != 1) throw std::runtime_error("ndarray record: unreadable dimension count");
    if (ndims < 0) throw std::runtime_error("ndarray record: negative dimension count " + std::to_string(ndims));
    out.ndims = ndims;
    out.extents.assign(std::size_t(ndims), 0);
    if (ndims > 0 && std::fread(out.extents.data(), sizeof(std::int32_t), out.extents.size(), fp) != out.extents.size()) {
        throw std::runtime_error("ndarray record: truncated extents");
    }
    const std::int64_t m = element_count(out.extents);
    out.elements.assign(std::size_t(m), T{});
    if (m > 0 && std::fread(out.elements.data(), sizeof(T), out.elements.size(), fp) != out.elements.size()) {
        throw std::runtime_error("ndarray record: truncated elements (expected " + std::to_string(m) + ")");
    }
    return true;
}

// Reads every record of a file; throws as read_record does, or when the file
// cannot be opened.
template <typename T>
std::vector<record<T>> read_file(const std::string& path) {
    std::FILE* fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) throw std::runtime_error("cannot open " + path);
    std::vector<record<T>> records;
    try {
        record<T> r;
        while (read_record(fp, r)) records.push_back(std::move(r));
    } catch (...) {
        std::fclose(fp);
        throw;
    }
    std::fclose(fp);
    return records;
}

}  // namespace ndarray_file

#endif  // RUVOVERA3_NDARRAY_READER_HPP
