// The array file (declared in korcuarray_dops.hpp): records of an int
// count of dimensions, the int extents and the elements, written and read
// with stdio on the host; the device writer stages device memory there
// first.
#include "korcuarray_dops.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace vedariv {

// ---- Writing -----------------------------------------------------------------

namespace {

// The checks a record passes before anything is written, for both writers
// (`who` begins their lines): a file, a shape with extents, `length` elements
// (the buffer's, or the device's count) where the shape implies that many,
// and elements to write when there are any. 1 with the count in *count, else
// the status, with the line printed.
int check_record(const char* who, std::FILE* fp, const cuarray<int>* shape, bool have_buffer, long length,
                 bool have_elements, long* count) {
    if (fp == nullptr) {
        std::printf("%s: fp=NULL\n", who);
        return -1;
    }
    if (shape == nullptr || !have_buffer) {
        std::printf(shape == nullptr ? "%s: shape=NULL\n" : "%s: buffer=NULL\n", who);
        return -1;
    }
    const int ndims = shape->length;
    if (ndims < 0) {
        std::printf("%s: shape has a negative number of dimensions (%d)\n", who, ndims);
        return -2;
    }
    if (ndims > 0 && shape->data == nullptr) {
        std::printf("%s: shape has no extents\n", who);
        return -1;
    }

    // The count that the shape implies. A non-positive extent makes it 0 for
    // good; it saturates rather than overflows, since no buffer length (an
    // int) can match such a count anyway.
    long implied = 1;
    for (int d = 0; d < ndims; ++d) {
        const long extent = shape->data[d];
        if (extent <= 0 || implied == 0) {
            implied = 0;
        } else if (implied > LONG_MAX / extent) {
            implied = LONG_MAX;
        } else {
            implied *= extent;
        }
    }
    if (length != implied) {
        std::printf("%s: buffer is size %ld, while shape is size %ld\n", who, length, implied);
        return -3;
    }
    if (implied > 0 && !have_elements) {
        std::printf("%s: buffer has no elements\n", who);
        return -1;
    }
    *count = implied;
    return 1;
}

// Appends the record that check_record accepted, its `count` elements at
// host address `elements`. 1, or -4 after a short write, with the line.
template <typename T>
int write_record(const char* who, std::FILE* fp, const cuarray<int>& shape, const T* elements, long count) {
    const int ndims = shape.length;
    // A record always holds the elements its shape implies, a 0-dimensional
    // one its single element: a reader finds the next record by that rule.
    // The error flag as well as the counts: some C libraries return the full
    // count from an unbuffered fwrite whose write failed. A flag that was set
    // before this call tells nothing about it, so then only counts are used.
    const bool had_error = std::ferror(fp) != 0;
    bool written = std::fwrite(&ndims, sizeof(int), 1, fp) == 1;
    if (written && ndims > 0) {
        written = std::fwrite(shape.data, sizeof(int), std::size_t(ndims), fp) == std::size_t(ndims);
    }
    if (written && count > 0) {
        written = std::fwrite(elements, sizeof(T), std::size_t(count), fp) == std::size_t(count);
    }
    if (!had_error && std::ferror(fp) != 0) written = false;
    if (!written) {
        std::printf("%s: short write, the record is incomplete\n", who);
        return -4;
    }
    return 1;
}

}  // namespace

template <typename T>
typename detail::file_element<T, int>::type fwrite_ndarray(std::FILE* fp, const cuarray<int>* shape,
                                                          const cuarray<T>* buffer) {
    const char* const who = "fwrite_ndarray";
    long count = 0;
    const int checked = check_record(who, fp, shape, buffer != nullptr, buffer != nullptr ? long(buffer->length) : 0,
                                     buffer != nullptr && buffer->data != nullptr, &count);
    if (checked != 1) return checked;
    return write_record(who, fp, *shape, buffer->data, count);
}

template <typename T>
typename detail::file_element<T, int>::type fwrite_ndarray_device(std::FILE* fp, const cuarray<int>* shape,
                                                                 const T* dbuff, int n) {
    const char* const who = "fwrite_ndarray_device";
    long count = 0;
    const int checked = check_record(who, fp, shape, true, long(n), dbuff != nullptr, &count);
    if (checked != 1) return checked;
    // The whole record is staged on the host before its first byte is
    // written, so a failure here leaves the file as it was.
    std::unique_ptr<T[]> staged;
    if (count > 0) {
        staged.reset(new (std::nothrow) T[std::size_t(count)]);
        if (staged == nullptr) {
            std::printf("%s: no host memory for %ld elements\n", who, count);
            return -5;
        }
        if (cudaMemcpy(staged.get(), dbuff, std::size_t(count) * sizeof(T), cudaMemcpyDeviceToHost) != cudaSuccess) {
            // Taken, so it is reported once, here.
            std::printf("%s: the copy from the device failed: %s\n", who, cudaGetErrorString(cudaGetLastError()));
            return -6;
        }
    }
    return write_record(who, fp, *shape, staged.get(), count);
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
template int fwrite_ndarray_device<float>(std::FILE*, const cuarray<int>*, const float*, int);
template int fread_ndarray<float>(std::FILE*, cuarray<int>*, cuarray<float>*);

}  // namespace vedariv
