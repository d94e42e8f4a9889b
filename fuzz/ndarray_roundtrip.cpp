// fwrite_ndarray then fread_ndarray over arbitrary shapes: 0 to 8 dimensions
// with zero, negative and large extents, buffers of the implied length or
// not, arbitrary element bits. A refused write writes nothing; an accepted
// one writes 4 + 4d + 4m bytes; a record with no negative extent reads back
// bit for bit; several records follow one another and end cleanly.
#include "ruvovera3.hpp"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using vedariv::cuarray;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "ndarray_roundtrip: %s\n", what);
    std::abort();
}

// Takes bytes from the front of the input; zeros once it runs out.
struct input {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    std::int32_t word() {
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w |= std::uint32_t(byte()) << (8 * i);
        return std::int32_t(w);
    }
};

// An extent: mostly small (so records stay small), sometimes 0, negative or
// an extreme.
std::int32_t extent(input& in) {
    const std::uint8_t kind = in.byte();
    switch (kind % 8) {
        case 0: return 0;
        case 1: return -std::int32_t(in.byte() % 4) - 1;
        case 2: return in.word();
        case 3: return INT_MAX;
        default: return std::int32_t(kind % 7) + 1;
    }
}

struct record {
    cuarray<int> shape;
    cuarray<float> buffer;
    bool written = false;
    long long count = 0;  // elements the shape implies
    bool negative = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    input in{data, size};
    // One temporary file for the whole run, emptied for each input.
    static std::FILE* fp = std::tmpfile();
    if (fp == nullptr || ftruncate(fileno(fp), 0) != 0) fail("no temporary file");
    std::rewind(fp);
    std::clearerr(fp);

    const int nrecords = 1 + in.byte() % 3;
    std::vector<record> records(static_cast<std::size_t>(nrecords));
    long expected_size = 0;
    for (record& r : records) {
        const int ndims = in.byte() % 9;
        r.shape.resize(ndims);
        r.count = 1;
        for (int d = 0; d < ndims; ++d) {
            r.shape.data[d] = extent(in);
            r.negative = r.negative || r.shape.data[d] < 0;
            // Saturating, as no int length can match such a count anyway.
            if (r.shape.data[d] <= 0 || r.count == 0) r.count = 0;
            else if (r.count > LLONG_MAX / r.shape.data[d]) r.count = LLONG_MAX;
            else r.count *= r.shape.data[d];
        }
        // The implied length, usually; sometimes one off. Large counts get
        // a small length instead, to keep records small: a refusal.
        const std::uint8_t off = in.byte();
        long long length = r.count > 4096 ? off : r.count;
        if (off % 5 == 0) length += 1;
        if (off % 5 == 1) length -= 1;
        r.buffer.resize(int(length));
        if (length < 0) r.buffer.length = int(length);  // as a caller could leave it
        for (int i = 0; i < r.buffer.length; ++i) {
            const std::int32_t w = in.word();
            std::memcpy(&r.buffer.data[i], &w, sizeof w);
        }

        std::fflush(fp);
        const long before = std::ftell(fp);
        const int status = vedariv::fwrite_ndarray(fp, &r.shape, &r.buffer);
        std::fflush(fp);
        const long after = std::ftell(fp);
        const bool agrees = r.buffer.length == r.count;
        if (agrees != (status == 1)) fail("the writer's verdict does not follow the lengths");
        if (status == 1) {
            const long bytes = 4 + 4L * ndims + 4L * long(r.count);
            if (after - before != bytes) fail("a record of the wrong size written");
            expected_size += bytes;
            r.written = true;
        } else if (after != before) {
            fail("a refused record wrote bytes");
        }
        if (r.buffer.length < 0) r.buffer.length = 0;  // give the destructor a sound array
    }
    if (std::ftell(fp) != expected_size) fail("the file's size is not the sum of the records");

    std::rewind(fp);
    for (record& r : records) {
        if (!r.written) continue;
        cuarray<int> shape;
        cuarray<float> buffer;
        const long before = std::ftell(fp);
        const int status = vedariv::fread_ndarray(fp, &shape, &buffer);
        if (r.negative) {
            // The reader refuses negative extents, which the writer keeps: the
            // rest of the file cannot be found after it.
            if (status != -3) fail("a negative extent not refused by the reader");
            return 0;
        }
        if (status != 1) fail("a written record not read back");
        if (shape.length != r.shape.length) fail("the number of dimensions changed");
        for (int d = 0; d < shape.length; ++d) {
            if (shape.data[d] != r.shape.data[d]) fail("an extent changed");
        }
        // A 0-dimensional record holds its one element.
        if (buffer.length != r.buffer.length) fail("the element count changed");
        if (buffer.length > 0 && std::memcmp(buffer.data, r.buffer.data, 4 * std::size_t(buffer.length)) != 0) {
            fail("the elements changed");
        }
        const long bytes = 4 + 4L * shape.length + 4L * buffer.length;
        if (std::ftell(fp) - before != bytes) fail("the reader consumed the wrong number of bytes");
    }
    cuarray<int> shape;
    cuarray<float> buffer;
    if (vedariv::fread_ndarray(fp, &shape, &buffer) != 0) fail("no clean end after the last record");
    return 0;
}
