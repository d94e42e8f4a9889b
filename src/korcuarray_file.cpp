// The array file (declared in korcuarray_dops.hpp): records of an int
// count of dimensions, the int extents and the elements, written and read
// with stdio on the host.
#include "korcuarray_dops.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace vedariv {

// ---- Writing -----------------------------------------------------------------

template <typename T>
typename detail::file_element<T, int>::type fwrite_ndarray(std::FILE* fp, const cuarray<int>* shape,
                                                          const cuarray<T>* buffer) {
    if (fp == nullptr) {
        std::puts("fwrite_ndarray: fp=NULL");
        return -1;
    }
    if (shape == nullptr || buffer == nullptr) {
        std::puts(shape == nullptr ? "fwrite_ndarray: shape=NULL" : "fwrite_ndarray: buffer=NULL");
        return -1;
    }
    const int ndims = shape->length;
    if (ndims < 0) {
        std::printf("fwrite_ndarray: shape has a negative number of dimensions (%d)\n", ndims);
        return -2;
    }
    if (ndims > 0 && shape->data == nullptr) {
        std::puts("fwrite_ndarray: shape has no extents");
        return -1;
    }

    // The count that the shape implies. A non-positive extent makes it 0 for
    // good; it saturates rather than overflows, since no buffer length (an
    // int) can match such a count anyway.
    long count = 1;
    for (int d = 0; d < ndims; ++d) {
        const long extent = shape->data[d];
        if (extent <= 0 || count == 0) {
            count = 0;
        } else if (count > LONG_MAX / extent) {
            count = LONG_MAX;
        } else {
            count *= extent;
        }
    }
    if (static_cast<long>(buffer->length) != count) {
        std::printf("fwrite_ndarray: buffer is size %ld, while shape is size %ld\n",
                    static_cast<long>(buffer->length), count);
        return -3;
    }
    if (count > 0 && buffer->data == nullptr) {
        std::puts("fwrite_ndarray: buffer has no elements");
        return -1;
    }

    // A record always holds the elements its shape implies, a 0-dimensional
    // one its single element: a reader finds the next record by that rule.
    // The error flag as well as the counts: some C libraries return the full
    // count from an unbuffered fwrite whose write failed. A flag that was set
    // before this call tells nothing about it, so then only counts are used.
    const bool had_error = std::ferror(fp) != 0;
    bool written = std::fwrite(&ndims, sizeof(int), 1, fp) == 1;
    if (written && ndims > 0) {
        written = std::fwrite(shape->data, sizeof(int), std::size_t(ndims), fp) == std::size_t(ndims);
    }
    if (written && count > 0) {
        written = std::fwrite(buffer->data, sizeof(T), std::size_t(count), fp) == std::size_t(count);
    }
    if (!had_error && std::ferror(fp) != 0) written = false;
    if (!written) {
        std::puts("fwrite_ndarray: short write, the record is incomplete");
        return -4;
    }
    return 1;
}

// ---- Reading -----------------------------------------------------------------

namespace {

// More would be a garbage count, not an array anyone wrote.
constexpr int fread_max_dims = 32;

// Elements read per step from a stream that cannot seek: memory grows only
// with what actually arrives.
constexpr std::size_t fread_chunk = std::size_t(1) << 20;

// Bytes from fp's position to the end of the file; -1 for a stream that
// cannot seek (a pipe), whose length is unknown.
long long bytes_left(std::FILE* fp) {
    const long here = std::ftell(fp);
    if (here < 0 || std::fseek(fp, 0, SEEK_END) != 0) return -1;
    const long end = std::ftell(fp);
    if (std::fseek(fp, here, SEEK_SET) != 0 || end < here) return -1;
    return static_cast<long long>(end) - here;
}

// Reads exactly `bytes` bytes; otherwise reports what was cut short.
bool read_exactly(std::FILE* fp, void* dst, std::size_t bytes, const char* what) {
    if (std::fread(dst, 1, bytes, fp) == bytes) return true;
    if (std::ferror(fp) != 0) {
        std::printf("fread_ndarray: read error in the %s\n", what);
    } else {
        std::printf("fread_ndarray: truncated record: the file ends inside the %s\n", what);
    }
    return false;
}

// Reads `count` elements from a stream of unknown length into out, one chunk
// at a time, so a count the stream does not hold costs no more memory than
// the bytes that are there. 1, or a negative status with its message printed.
template <typename T>
int read_unsized(std::FILE* fp, long long count, cuarray<T>& out) {
    std::vector<T> got;
    try {
        while (static_cast<long long>(got.size()) < count) {
            const std::size_t have = got.size();
            const std::size_t want = std::min<std::size_t>(fread_chunk, std::size_t(count) - have);
            got.resize(have + want);
            if (!read_exactly(fp, got.data() + have, want * sizeof(T), "elements")) return -4;
        }
    } catch (const std::bad_alloc&) {
        std::printf("fread_ndarray: no host memory for %lld elements\n", count);
        return -5;
    }
    out.data = new (std::nothrow) T[count];
    if (out.data == nullptr) {
        std::printf("fread_ndarray: no host memory for %lld elements\n", count);
        return -5;
    }
    out.length = static_cast<int>(count);
    std::copy(got.begin(), got.end(), out.data);
    return 1;
}

}  // namespace

template <typename T>
typename detail::file_element<T, int>::type fread_ndarray(std::FILE* fp, cuarray<int>* shape, cuarray<T>* buffer) {
    if (fp == nullptr) {
        std::puts("fread_ndarray: fp=NULL");
        return -1;
    }
    if (shape == nullptr || buffer == nullptr) {
        std::puts(shape == nullptr ? "fread_ndarray: shape=NULL" : "fread_ndarray: buffer=NULL");
        return -1;
    }

    // Byte by byte, so that a clean end (no byte at all) is told apart from a
    // count cut short.
    unsigned char head[sizeof(int)];
    const std::size_t got = std::fread(head, 1, sizeof head, fp);
    if (got == 0 && std::ferror(fp) == 0) return 0;
    if (got != sizeof head) {
        std::puts(std::ferror(fp) != 0 ? "fread_ndarray: read error in the number of dimensions"
                                       : "fread_ndarray: truncated record: the file ends inside the number of "
                                         "dimensions");
        return -4;
    }
    int ndims = 0;
    std::memcpy(&ndims, head, sizeof ndims);
    if (ndims < 0 || ndims > fread_max_dims) {
        std::printf("fread_ndarray: bad number of dimensions %d (0 to %d allowed)\n", ndims, fread_max_dims);
        return -2;
    }

    // The record is built in locals and handed over only when complete, so a
    // refusal leaves the caller's arrays as they were.
    cuarray<int> extents;
    if (ndims > 0) {
        extents.data = new (std::nothrow) int[ndims];
        if (extents.data == nullptr) {
            std::printf("fread_ndarray: no host memory for %d extents\n", ndims);
            return -5;
        }
        extents.length = ndims;
        if (!read_exactly(fp, extents.data, sizeof(int) * std::size_t(ndims), "extents")) return -4;
    }

    // Below 2^31 after every step, so the product of the next extent fits.
    // A zero extent anywhere makes the record empty, whatever came before:
    // the writer writes such records.
    long long count = 1;
    bool too_many = false, empty = false;
    for (int d = 0; d < ndims; ++d) {
        if (extents.data[d] < 0) {
            std::printf("fread_ndarray: extent %d is negative (%d)\n", d, extents.data[d]);
            return -3;
        }
        if (extents.data[d] == 0) empty = true;
        if (!too_many) {
            count *= extents.data[d];
            if (count > INT_MAX) too_many = true;
        }
    }
    if (empty) {
        count = 0;
    } else if (too_many) {
        std::printf("fread_ndarray: the shape holds more than %d elements, more than an array can hold\n", INT_MAX);
        return -3;
    }

    cuarray<T> elements;
    if (count > 0) {
        const long long left = bytes_left(fp);
        const long long need = count * static_cast<long long>(sizeof(T));
        if (left >= 0 && need > left) {
            std::printf("fread_ndarray: truncated record: %lld elements need %lld bytes, the file holds %lld\n",
                        count, need, left);
            return -4;
        }
        if (left < 0) {
            const int status = read_unsized(fp, count, elements);
            if (status != 1) return status;
        } else {
            elements.data = new (std::nothrow) T[count];
            if (elements.data == nullptr) {
                std::printf("fread_ndarray: no host memory for %lld elements\n", count);
                return -5;
            }
            elements.length = static_cast<int>(count);
            if (!read_exactly(fp, elements.data, std::size_t(need), "elements")) return -4;
        }
    }

    *shape = static_cast<cuarray<int>&&>(extents);
    *buffer = static_cast<cuarray<T>&&>(elements);
    return 1;
}

template int fwrite_ndarray<float>(std::FILE*, const cuarray<int>*, const cuarray<float>*);
template int fread_ndarray<float>(std::FILE*, cuarray<int>*, cuarray<float>*);

}  // namespace vedariv
