// fread_ndarray: reads back what fwrite_ndarray writes, from files and from
// pipes, and refuses bad records without touching the caller's arrays.
#include "test_support.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vedariv::cuarray;

cuarray<int> make_shape(const std::vector<int>& extents) {
    cuarray<int> s;
    s.resize(int(extents.size()));
    for (std::size_t d = 0; d < extents.size(); ++d) s.data[d] = extents[d];
    return s;
}

// Elements that a lossy reader would not give back bit for bit: signed zero,
// infinities, a NaN with a payload, a subnormal, and plain values.
cuarray<float> make_buffer(int n, std::uint32_t salt) {
    static const std::uint32_t specials[] = {0x80000000u, 0x7F800000u, 0xFF800000u, 0x7FC12345u, 0x00000001u};
    cuarray<float> b;
    b.resize(n);
    for (int i = 0; i < n; ++i) {
        std::uint32_t u = i < 5 ? specials[i] : 0x3F800000u + std::uint32_t(i) * 2654435761u % 0x00800000u + salt;
        std::memcpy(&b.data[i], &u, sizeof u);
    }
    return b;
}

bool same_bits(const cuarray<float>& a, const cuarray<float>& b) {
    if (a.length != b.length) return false;
    return a.length == 0 || std::memcmp(a.data, b.data, sizeof(float) * std::size_t(a.length)) == 0;
}

bool same_extents(const cuarray<int>& a, const std::vector<int>& extents) {
    if (a.length != int(extents.size())) return false;
    for (int d = 0; d < a.length; ++d) {
        if (a.data[d] != extents[std::size_t(d)]) return false;
    }
    return true;
}

struct layout {
    std::vector<int> shape;
    int elements;
};

// Every layout the writer accepts and the reader takes back: several
// dimensions, an extent of 0 (with the extents after it), 0 dimensions (one
// element), the most dimensions a record may have.
std::vector<layout> layouts() {
    return {
        {{2, 3}, 6},   {{3, 0}, 0},      {{0, 5, 7}, 0},   {{}, 1},
        {{7}, 7},      {{2, 1, 2}, 4},   {std::vector<int>(32, 1), 1},
        {{1000, 301}, 301000},
    };
}

void write_all(std::FILE* fp, const std::vector<layout>& ls) {
    std::uint32_t salt = 0;
    for (const layout& l : ls) {
        const cuarray<int> s = make_shape(l.shape);
        const cuarray<float> b = make_buffer(l.elements, salt++);
        ASSERT_EQ(vedariv::fwrite_ndarray(fp, &s, &b), 1);
    }
}

// Reads the layouts back in order into one pair of arrays, so each read
// replaces what the last one left; then a clean end, twice, that changes
// nothing.
void read_all(std::FILE* fp, const std::vector<layout>& ls) {
    cuarray<int> shape = make_shape({9, 9, 9});
    cuarray<float> buffer = make_buffer(3, 99);
    std::uint32_t salt = 0;
    for (const layout& l : ls) {
        SCOPED_TRACE(testing::Message() << l.shape.size() << " dimensions, " << l.elements << " elements");
        std::string out;
        int status = 0;
        out = captured_stdout([&] { status = vedariv::fread_ndarray(fp, &shape, &buffer); });
        ASSERT_EQ(status, 1) << out;
        EXPECT_EQ(out, "");
        EXPECT_TRUE(same_extents(shape, l.shape));
        EXPECT_TRUE(same_bits(buffer, make_buffer(l.elements, salt++)));
        EXPECT_EQ(shape.data == nullptr, l.shape.empty());
        EXPECT_EQ(buffer.data == nullptr, l.elements == 0);
    }
    const int* shape_data = shape.data;
    const float* buffer_data = buffer.data;
    for (int again = 0; again < 2; ++again) {
        int status = -99;
        const std::string out = captured_stdout([&] { status = vedariv::fread_ndarray(fp, &shape, &buffer); });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, "");
        EXPECT_EQ(shape.data, shape_data);
        EXPECT_EQ(buffer.data, buffer_data);
        EXPECT_TRUE(same_extents(shape, ls.back().shape));
    }
}

// The bytes that writing through `feed` leaves in a file.
template <typename Feed>
std::vector<unsigned char> written_bytes(Feed feed) {
    std::vector<unsigned char> out;
    std::FILE* fp = std::tmpfile();
    if (fp == nullptr) return out;
    feed(fp);
    std::rewind(fp);
    unsigned char chunk[65536];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, fp)) > 0) out.insert(out.end(), chunk, chunk + got);
    std::fclose(fp);
    return out;
}

// A pipe fed with `data` by a thread of its own, so that records larger than
// the pipe's buffer pass through it. The thread writes to the descriptor, not
// through a FILE: capturing standard output flushes every open FILE, which
// would wait for a writer blocked on a full pipe.
struct pipe_stream {
    std::FILE* read = nullptr;
    std::thread writer;

    explicit pipe_stream(std::vector<unsigned char> data) {
        int fds[2];
        if (pipe(fds) != 0) return;
        read = fdopen(fds[0], "rb");
        const int wfd = fds[1];
        writer = std::thread([wfd, data = std::move(data)] {
            std::size_t done = 0;
            while (done < data.size()) {
                const ssize_t n = ::write(wfd, data.data() + done, data.size() - done);
                if (n <= 0) break;
                done += std::size_t(n);
            }
            ::close(wfd);
        });
    }
    ~pipe_stream() {
        if (read != nullptr) {
            // Drain, so the writer never blocks on a full pipe.
            char sink[4096];
            while (std::fread(sink, 1, sizeof sink, read) > 0) {
            }
            std::fclose(read);
        }
        if (writer.joinable()) writer.join();
    }
};

TEST(fread_ndarray, reads_back_every_record_the_writer_writes) {
    const std::vector<layout> ls = layouts();
    std::FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    ASSERT_NO_FATAL_FAILURE(write_all(fp, ls));
    std::rewind(fp);
    read_all(fp, ls);
    std::fclose(fp);
}

TEST(fread_ndarray, reads_the_same_records_from_a_pipe) {
    // More elements than one piece of the reader's unsized path.
    std::vector<layout> ls = layouts();
    ls.push_back({{3, 500000}, 1500000});
    ls.push_back({{}, 1});
    pipe_stream p(written_bytes([&](std::FILE* w) { write_all(w, ls); }));
    ASSERT_NE(p.read, nullptr);
    read_all(p.read, ls);
}

// Bytes of a record as the tests build them by hand.
struct bytes {
    std::vector<unsigned char> b;
    bytes& i32(std::int32_t v) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(&v);
        b.insert(b.end(), p, p + 4);
        return *this;
    }
    bytes& f32s(int n) {
        for (int i = 0; i < n; ++i) {
            const float v = float(i);
            const unsigned char* p = reinterpret_cast<const unsigned char*>(&v);
            b.insert(b.end(), p, p + 4);
        }
        return *this;
    }
    bytes& raw(std::initializer_list<unsigned char> r) {
        b.insert(b.end(), r);
        return *this;
    }
};

struct bad_case {
    const char* name;
    bytes record;
    int status;
    const char* message;  // the start of the line it prints
};

std::vector<bad_case> bad_cases() {
    bytes many_dims;
    many_dims.i32(33);
    for (int d = 0; d < 33; ++d) many_dims.i32(1);
    return {
        {"count cut short", bytes().raw({2, 0}), -4, "fread_ndarray: truncated record"},
        {"negative number of dimensions", bytes().i32(-1).i32(3).f32s(3), -2, "fread_ndarray: bad number of dimensions -1"},
        {"most negative number of dimensions", bytes().i32(INT_MIN), -2, "fread_ndarray: bad number of dimensions"},
        {"33 dimensions", many_dims, -2, "fread_ndarray: bad number of dimensions 33"},
        {"extents cut short", bytes().i32(3).i32(2).i32(2), -4, "fread_ndarray: truncated record"},
        {"negative extent", bytes().i32(2).i32(3).i32(-1), -3, "fread_ndarray: extent 1 is negative (-1)"},
        {"negative extent after a 0", bytes().i32(2).i32(0).i32(-4), -3, "fread_ndarray: extent 1 is negative"},
        {"2^32 elements", bytes().i32(2).i32(65536).i32(65536).f32s(4), -3, "fread_ndarray: the shape holds more"},
        {"2^62 elements", bytes().i32(2).i32(INT_MAX).i32(INT_MAX), -3, "fread_ndarray: the shape holds more"},
        {"two billion elements, four there", bytes().i32(2).i32(40000).i32(50000).f32s(4), -4,
         "fread_ndarray: truncated record"},
        {"elements cut short", bytes().i32(1).i32(4).f32s(3), -4, "fread_ndarray: truncated record"},
        {"half an element", bytes().i32(1).i32(1).raw({0, 0}), -4, "fread_ndarray: truncated record"},
        {"0 dimensions without the element", bytes().i32(0), -4, "fread_ndarray: truncated record"},
    };
}

// Each bad record, after a good one, from a file and from a pipe: the good
// one reads, the bad one is refused with its message, and the arrays keep
// the good one's values and storage.
TEST(fread_ndarray, refuses_bad_records_and_leaves_the_arrays_alone) {
    const cuarray<int> good_shape = make_shape({2, 2});
    const cuarray<float> good_buffer = make_buffer(4, 7);
    for (const bad_case& c : bad_cases()) {
        for (const bool from_pipe : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (from_pipe ? ", from a pipe" : ", from a file"));
            auto feed = [&](std::FILE* w) {
                vedariv::fwrite_ndarray(w, &good_shape, &good_buffer);
                std::fwrite(c.record.b.data(), 1, c.record.b.size(), w);
            };
            std::FILE* file = nullptr;
            std::unique_ptr<pipe_stream> p;
            if (from_pipe) {
                p = std::make_unique<pipe_stream>(written_bytes(feed));
                file = p->read;
            } else {
                file = std::tmpfile();
                if (file != nullptr) {
                    feed(file);
                    std::rewind(file);
                }
            }
            ASSERT_NE(file, nullptr);

            cuarray<int> shape;
            cuarray<float> buffer;
            ASSERT_EQ(vedariv::fread_ndarray(file, &shape, &buffer), 1);
            const int* shape_data = shape.data;
            const float* buffer_data = buffer.data;
            int status = 0;
            const std::string out = captured_stdout([&] { status = vedariv::fread_ndarray(file, &shape, &buffer); });
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(out.rfind(c.message, 0), 0u) << out;
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
            EXPECT_EQ(shape.data, shape_data);
            EXPECT_EQ(buffer.data, buffer_data);
            EXPECT_TRUE(same_extents(shape, {2, 2}));
            EXPECT_TRUE(same_bits(buffer, good_buffer));
            if (!from_pipe) std::fclose(file);
        }
    }
}

TEST(fread_ndarray, null_arguments_are_refused) {
    std::FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    cuarray<int> shape;
    cuarray<float> buffer;
    struct {
        std::FILE* fp;
        cuarray<int>* shape;
        cuarray<float>* buffer;
        const char* message;
    } cases[] = {
        {nullptr, &shape, &buffer, "fread_ndarray: fp=NULL\n"},
        {fp, nullptr, &buffer, "fread_ndarray: shape=NULL\n"},
        {fp, &shape, nullptr, "fread_ndarray: buffer=NULL\n"},
    };
    for (const auto& c : cases) {
        int status = 0;
        const std::string out = captured_stdout([&] { status = vedariv::fread_ndarray(c.fp, c.shape, c.buffer); });
        EXPECT_EQ(status, -1);
        EXPECT_EQ(out, c.message);
    }
    std::fclose(fp);
}

}  // namespace
