// fread_ndarray on arbitrary bytes, from a seekable stream and from one that
// cannot seek. Every call must end in a record, a clean end or a refusal;
// both streams must agree; a refusal leaves the caller's arrays alone; a
// record, written again by fwrite_ndarray, gives back exactly its bytes.
#include "ruvovera3.hpp"

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using vedariv::cuarray;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "ndarray_reader: %s\n", what);
    std::abort();
}

// A read-only stream over a byte range that cannot seek, as a pipe.
struct unseekable {
    const std::uint8_t* data;
    std::size_t size, at = 0;
};

ssize_t unseekable_read(void* cookie, char* buf, std::size_t n) {
    auto* s = static_cast<unseekable*>(cookie);
    const std::size_t k = std::min(n, s->size - s->at);
    std::memcpy(buf, s->data + s->at, k);
    s->at += k;
    return ssize_t(k);
}

// What one call gave: its status, and the record for a status of 1.
struct outcome {
    int status;
    std::vector<int> extents;
    std::vector<std::uint8_t> element_bytes;
    bool operator==(const outcome& o) const {
        return status == o.status && extents == o.extents && element_bytes == o.element_bytes;
    }
};

// Reads records until the first that is not one, checking each call.
std::vector<outcome> read_all(std::FILE* fp, bool seekable, const std::uint8_t* data, std::size_t size) {
    std::vector<outcome> got;
    for (;;) {
        // Arrays with contents of their own, to show a refusal keeps them.
        cuarray<int> shape;
        shape.resize(3);
        shape.data[0] = 11;
        shape.data[1] = 12;
        shape.data[2] = 13;
        cuarray<float> buffer;
        buffer.resize(2);
        buffer.data[0] = 1.5f;
        buffer.data[1] = -2.5f;
        const long before = seekable ? std::ftell(fp) : 0;
        const int status = vedariv::fread_ndarray(fp, &shape, &buffer);
        outcome o{status, {}, {}};
        if (status < -5 || status > 1) fail("a status outside the documented set");
        if (status != 1) {
            if (shape.length != 3 || shape.data[2] != 13 || buffer.length != 2 || buffer.data[1] != -2.5f) {
                fail("a refusal or the end changed the caller's arrays");
            }
            got.push_back(o);
            return got;
        }
        // A record: its layout follows the format's rule.
        if (shape.length < 0 || shape.length > 32) fail("a record with an odd number of dimensions");
        // Saturating: a zero extent may follow a product beyond any int.
        long long count = 1;
        for (int d = 0; d < shape.length; ++d) {
            if (shape.data[d] < 0) fail("a negative extent accepted");
            if (shape.data[d] == 0 || count == 0) count = 0;
            else if (count > (1LL << 40) / shape.data[d]) count = 1LL << 40;
            else count *= shape.data[d];
            o.extents.push_back(shape.data[d]);
        }
        if (buffer.length != count) fail("the buffer's length is not the shape's count");
        if (count > 0 && buffer.data == nullptr) fail("elements without storage");
        o.element_bytes.assign(reinterpret_cast<const std::uint8_t*>(buffer.data),
                               reinterpret_cast<const std::uint8_t*>(buffer.data) + std::size_t(count) * 4);
        if (seekable) {
            // The record's bytes, written again, are the input's bytes.
            const long after = std::ftell(fp);
            const long bytes = 4 + 4L * shape.length + 4L * long(count);
            if (after - before != bytes) fail("a record of the wrong size consumed");
            std::vector<char> out(std::size_t(bytes) + 1);
            std::FILE* w = fmemopen(out.data(), out.size(), "wb");
            if (w == nullptr) fail("no memory stream");
            if (vedariv::fwrite_ndarray(w, &shape, &buffer) != 1) fail("the writer refused a record the reader took");
            std::fflush(w);
            const long written = std::ftell(w);
            std::fclose(w);
            if (written != bytes || std::memcmp(out.data(), data + before, std::size_t(bytes)) != 0) {
                fail("the record written again differs from the bytes read");
            }
        }
        got.push_back(o);
        if (got.size() > size / 4 + 1) fail("more records than the bytes can hold");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The refusals' lines would only slow the fuzzing down.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // fmemopen needs at least one byte; an empty file is the clean end.
    static const std::uint8_t none[1] = {0};
    std::FILE* fp = fmemopen(const_cast<std::uint8_t*>(size > 0 ? data : none), size > 0 ? size : 1, "rb");
    if (fp == nullptr) return 0;
    if (size == 0) std::fgetc(fp);
    const std::vector<outcome> seek = read_all(fp, true, data, size);
    std::fclose(fp);

    unseekable u{data, size};
    cookie_io_functions_t io{};
    io.read = unseekable_read;
    fp = fopencookie(&u, "rb", io);
    if (fp == nullptr) return 0;
    const std::vector<outcome> pipe = read_all(fp, false, data, size);
    std::fclose(fp);

    // The same records and the same last status, except that a stream of
    // unknown length finds a truncated record only once it runs out (-4 too).
    if (seek.size() != pipe.size()) fail("the two streams read different numbers of records");
    for (std::size_t i = 0; i < seek.size(); ++i) {
        if (!(seek[i] == pipe[i])) fail("the two streams read different records");
    }
    if (size == 0 && seek.back().status != 0) fail("an empty file is not a clean end");
    return 0;
}
