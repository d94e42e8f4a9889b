// Writes and reads array files with the library's own writer and reader, for
// the Python tool's tests.
//
//   ruvovera3_ndarray_samples write OUT RECORD...
//       RECORD is "EXTENTS:VALUES": comma-separated extents (none for a
//       0-dimensional record) and comma-separated values (strtof: inf, nan
//       and -0 included), or "iota" for 0, 1, 2, ... Exit status 1 when the
//       writer refuses a record.
//   ruvovera3_ndarray_samples read FILE
//       One line per record: "record K: shape [E, ...], N elements", then its
//       values ("%.9g", one line) when there are at most 64. A refused record
//       prints the reader's own line and "record K: status S"; exit status 1.
#include <ruvovera3.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

int write_file(const char* path, int count, char** records) {
    std::FILE* fp = std::fopen(path, "wb");
    if (fp == nullptr) {
        std::printf("cannot open %s\n", path);
        return 2;
    }
    int status = 0;
    for (int r = 0; r < count; ++r) {
        const std::string record = records[r];
        const std::size_t colon = record.find(':');
        if (colon == std::string::npos) {
            std::printf("record %d: no ':' in \"%s\"\n", r, records[r]);
            status = 2;
            break;
        }
        const std::vector<std::string> extents = split(record.substr(0, colon));
        const std::string values = record.substr(colon + 1);

        vedariv::cuarray<int> shape;
        shape.resize(int(extents.size()));
        long long implied = 1;
        for (std::size_t d = 0; d < extents.size(); ++d) {
            shape.data[d] = std::atoi(extents[d].c_str());
            implied = shape.data[d] > 0 ? implied * shape.data[d] : 0;
        }
        vedariv::cuarray<float> buffer;
        if (values == "iota") {
            buffer.resize(int(implied));
            for (int i = 0; i < buffer.length; ++i) buffer.data[i] = float(i);
        } else {
            const std::vector<std::string> v = split(values);
            buffer.resize(int(v.size()));
            for (std::size_t i = 0; i < v.size(); ++i) buffer.data[i] = std::strtof(v[i].c_str(), nullptr);
        }
        if (vedariv::fwrite_ndarray(fp, &shape, &buffer) != 1) status = 1;
    }
    std::fclose(fp);
    return status;
}

int read_file(const char* path) {
    std::FILE* fp = std::fopen(path, "rb");
    if (fp == nullptr) {
        std::printf("cannot open %s\n", path);
        return 2;
    }
    vedariv::cuarray<int> shape;
    vedariv::cuarray<float> buffer;
    int status = 0;
    for (int k = 0;; ++k) {
        const int got = vedariv::fread_ndarray(fp, &shape, &buffer);
        if (got == 0) break;
        if (got < 0) {
            std::printf("record %d: status %d\n", k, got);
            status = 1;
            break;
        }
        std::printf("record %d: shape [", k);
        for (int d = 0; d < shape.length; ++d) std::printf(d == 0 ? "%d" : ", %d", shape.data[d]);
        std::printf("], %d elements\n", buffer.length);
        if (buffer.length > 0 && buffer.length <= 64) {
            for (int i = 0; i < buffer.length; ++i) std::printf(i == 0 ? "%.9g" : " %.9g", double(buffer.data[i]));
            std::printf("\n");
        }
    }
    std::fclose(fp);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "write") == 0) return write_file(argv[2], argc - 3, argv + 3);
    if (argc == 3 && std::strcmp(argv[1], "read") == 0) return read_file(argv[2]);
    std::printf("usage: %s write OUT EXTENTS:VALUES... | read FILE\n", argv[0]);
    return 2;
}
