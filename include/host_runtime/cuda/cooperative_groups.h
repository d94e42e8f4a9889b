// CUDA's cooperative groups for kernels run on host threads, in namespace
// cooperative_groups: the thread block, its tiles of 1 to 32 threads, the
// coalesced group of a warp, and the grid (its ranks and sizes; not its
// barrier). Built on the runtime's block barrier and warp exchange: a tile
// of N threads is the N lanes of a warp that its block rank picks, and each
// of its calls is one exchange over those lanes' mask, with the tile's
// width, so ranks and shuffle lanes are the tile's own.
//
// coalesced_threads() is the warp's lanes that have not returned (as
// __activemask() is here): the host backend cannot see which lanes took a
// branch, so a group made inside a divergent branch names lanes outside it,
// and its exchanges wait for them (the runtime reports the wait).
#ifndef KORCU_HOST_CUDA_COOPERATIVE_GROUPS_H
#define KORCU_HOST_CUDA_COOPERATIVE_GROUPS_H

#include "cuda_runtime.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace cooperative_groups {

namespace detail {

namespace hr = vedariv::host_runtime::detail;

// The linear rank of the calling thread in its block.
inline unsigned block_rank() { return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z); }
inline unsigned block_threads() { return blockDim.x * blockDim.y * blockDim.z; }

// A tile size CUDA does not define (a power of two up to `most`): one line
// naming it, then the program stops, as a device's trap would.
[[noreturn]] inline void bad_tile_size(unsigned size, unsigned most) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "ruvovera3 host backend: tiled_partition: a tile of %u threads; the size must be a power of two "
                  "from 1 to %u\n",
                  size, most);
    vedariv::host_runtime::detail::report_program_error(line);
    std::abort();
}

// The n lowest bits set (n from 0 to 32).
constexpr unsigned low_bits(unsigned n) { return n >= 32 ? ~0u : (1u << n) - 1; }

// A shuffle of any trivially copyable T, eight bytes per exchange: the lanes
// of `mask`, sections of `width` lanes, op and arg as the runtime takes them.
template <typename T>
inline T shuffle(unsigned mask, const T& value, hr::warp_op op, int arg, int width) {
    static_assert(std::is_trivially_copyable_v<T>, "a group's shuffle takes trivially copyable types");
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (std::size_t at = 0; at < sizeof(T); at += 8) {
        std::uint64_t word = 0;
        const std::size_t n = sizeof(T) - at < 8 ? sizeof(T) - at : 8;
        std::memcpy(&word, bytes + at, n);
        word = hr::warp_exchange(mask, word, op, arg, width);
        std::memcpy(bytes + at, &word, n);
    }
    T out;
    std::memcpy(&out, bytes, sizeof(T));
    return out;
}

inline unsigned ballot(unsigned mask, bool pred) {
    return unsigned(hr::warp_exchange(mask, pred, hr::warp_op::vote, 0, 32));
}

template <typename... T>
inline constexpr bool never = false;

}  // namespace detail

// ---- The thread block -------------------------------------------------------------

class thread_block {
public:
    // Every thread of the block waits here for the others (__syncthreads).
    void sync() const { __syncthreads(); }
    unsigned long long thread_rank() const { return detail::block_rank(); }
    unsigned long long num_threads() const { return detail::block_threads(); }
    unsigned long long size() const { return num_threads(); }
    dim3 group_index() const { return dim3(blockIdx); }
    dim3 thread_index() const { return dim3(threadIdx); }
    dim3 dim_threads() const { return blockDim; }
    dim3 group_dim() const { return blockDim; }
};

inline thread_block this_thread_block() { return thread_block(); }

// ---- Tiles of a warp ----------------------------------------------------------------

// The tile of `width` lanes (a power of two up to 32) that holds the caller:
// its lanes' mask (those that exist), its first lane, its rank among the
// parent's tiles.
class tile_base {
public:
    void sync() const { __syncwarp(mask_); }
    unsigned long long thread_rank() const { return detail::block_rank() & (width_ - 1); }
    unsigned long long num_threads() const { return width_; }
    unsigned long long size() const { return width_; }
    unsigned long long meta_group_rank() const { return meta_rank_; }
    unsigned long long meta_group_size() const { return meta_size_; }

    template <typename T>
    T shfl(T var, int src_rank) const {
        return detail::shuffle(mask_, var, detail::hr::warp_op::shfl_idx, src_rank, int(width_));
    }
    template <typename T>
    T shfl_up(T var, unsigned delta) const {
        return detail::shuffle(mask_, var, detail::hr::warp_op::shfl_up, int(delta), int(width_));
    }
    template <typename T>
    T shfl_down(T var, unsigned delta) const {
        return detail::shuffle(mask_, var, detail::hr::warp_op::shfl_down, int(delta), int(width_));
    }
    template <typename T>
    T shfl_xor(T var, unsigned lane_mask) const {
        return detail::shuffle(mask_, var, detail::hr::warp_op::shfl_xor, int(lane_mask), int(width_));
    }
    // Bit r is the vote of the tile's thread of rank r.
    unsigned ballot(int pred) const { return detail::ballot(mask_, pred != 0) >> first_lane_; }
    bool any(int pred) const { return ballot(pred) != 0; }
    bool all(int pred) const { return ballot(pred) == mask_ >> first_lane_; }

protected:
    // A tile of `width` threads of a parent of `parent_threads`, whose first
    // thread has block rank `parent_first`.
    tile_base(unsigned width, unsigned parent_first, unsigned parent_threads) : width_(width) {
        // CUDA leaves other sizes undefined; stopping names the fault.
        if (width == 0 || width > 32 || (width & (width - 1)) != 0) detail::bad_tile_size(width, 32);
        const unsigned rank = detail::block_rank();
        first_lane_ = (rank & 31) & ~(width - 1);
        mask_ = detail::low_bits(width) << first_lane_ & detail::hr::warp_lanes();
        meta_rank_ = (rank - parent_first) / width;
        meta_size_ = (parent_threads + width - 1) / width;
    }

private:
    unsigned width_;
    unsigned first_lane_ = 0;
    unsigned mask_ = 0;
    unsigned long long meta_rank_ = 0, meta_size_ = 0;
};

// A group whose size is known at run time: a block, or a tile of one.
class thread_group {
public:
    thread_group(const thread_block&) {}
    void sync() const {
        if (width_ == 0) {
            __syncthreads();
        } else {
            __syncwarp(mask_);
        }
    }
    unsigned long long thread_rank() const {
        return width_ == 0 ? detail::block_rank() : detail::block_rank() & (width_ - 1);
    }
    unsigned long long num_threads() const { return width_ == 0 ? detail::block_threads() : width_; }
    unsigned long long size() const { return num_threads(); }

private:
    friend thread_group tiled_partition(const thread_group& parent, unsigned tile_size);
    thread_group(unsigned width, unsigned mask) : width_(width), mask_(mask) {}
    unsigned width_ = 0;  // 0: the whole block
    unsigned mask_ = ~0u;
};

template <unsigned N, typename Parent = void>
class thread_block_tile;

// A tile of N threads, N a power of two from 1 to 32.
template <unsigned N>
class thread_block_tile<N, void> : public tile_base {
    static_assert(N >= 1 && N <= 32 && (N & (N - 1)) == 0, "thread_block_tile<N>: N is a power of two up to 32");

public:
    static constexpr unsigned long long num_threads() { return N; }
    static constexpr unsigned long long size() { return N; }
    operator thread_group() const { return tiled_partition_group(); }

protected:
    thread_block_tile(unsigned parent_first, unsigned parent_threads) : tile_base(N, parent_first, parent_threads) {}

private:
    thread_group tiled_partition_group() const;
};

// The tile as tiled_partition<N>(parent) gives it; converts to the plain one.
template <unsigned N, typename Parent>
class thread_block_tile : public thread_block_tile<N, void> {
public:
    thread_block_tile(unsigned parent_first, unsigned parent_threads)
        : thread_block_tile<N, void>(parent_first, parent_threads) {}
};

// The block in tiles of N threads; the caller's.
template <unsigned N>
inline thread_block_tile<N, thread_block> tiled_partition(const thread_block&) {
    return thread_block_tile<N, thread_block>(0, detail::block_threads());
}
// A tile of M threads in tiles of N.
template <unsigned N, unsigned M, typename P>
inline thread_block_tile<N, thread_block_tile<M, P>> tiled_partition(const thread_block_tile<M, P>&) {
    static_assert(N <= M, "tiled_partition<N>(tile): N is at most the tile's size");
    return thread_block_tile<N, thread_block_tile<M, P>>(detail::block_rank() & ~(M - 1), M);
}

// The parent in tiles of tile_size threads, a power of two up to 32 (other
// sizes stop the program).
inline thread_group tiled_partition(const thread_group& parent, unsigned tile_size) {
    if (tile_size == 0 || tile_size > 32 || (tile_size & (tile_size - 1)) != 0 ||
        (parent.width_ != 0 && tile_size > parent.width_)) {
        detail::bad_tile_size(tile_size, parent.width_ != 0 ? parent.width_ : 32);
    }
    const unsigned first = (detail::block_rank() & 31) & ~(tile_size - 1);
    return thread_group(tile_size, detail::low_bits(tile_size) << first & detail::hr::warp_lanes());
}

// The same tile, as a group of run-time size.
template <unsigned N>
thread_group thread_block_tile<N, void>::tiled_partition_group() const {
    return tiled_partition(thread_group(this_thread_block()), N);
}

// ---- The coalesced group -------------------------------------------------------------

// The lanes of the caller's warp that run (see the note at the top); ranks
// count them from the lowest lane.
class coalesced_group {
public:
    void sync() const { __syncwarp(mask_); }
    unsigned long long thread_rank() const { return unsigned(__builtin_popcount(mask_ & detail::low_bits(lane()))); }
    unsigned long long num_threads() const { return unsigned(__builtin_popcount(mask_)); }
    unsigned long long size() const { return num_threads(); }
    unsigned long long meta_group_rank() const { return 0; }
    unsigned long long meta_group_size() const { return 1; }

    template <typename T>
    T shfl(T var, unsigned src_rank) const {
        return from_rank(var, src_rank < size() ? int(src_rank) : int(thread_rank()));
    }
    template <typename T>
    T shfl_up(T var, unsigned delta) const {
        const int r = int(thread_rank()) - int(delta);
        return from_rank(var, r >= 0 ? r : int(thread_rank()));
    }
    template <typename T>
    T shfl_down(T var, unsigned delta) const {
        const unsigned long long r = thread_rank() + delta;
        return from_rank(var, r < size() ? int(r) : int(thread_rank()));
    }
    // Bit r is the vote of the group's thread of rank r.
    unsigned ballot(int pred) const {
        const unsigned lanes = detail::ballot(mask_, pred != 0);
        unsigned out = 0, bit = 0;
        for (unsigned m = mask_; m != 0; m &= m - 1, ++bit) {
            if (lanes >> __builtin_ctz(m) & 1u) out |= 1u << bit;
        }
        return out;
    }
    bool any(int pred) const { return detail::ballot(mask_, pred != 0) != 0; }
    bool all(int pred) const { return detail::ballot(mask_, pred != 0) == mask_; }

private:
    friend coalesced_group coalesced_threads();
    explicit coalesced_group(unsigned mask) : mask_(mask) {}
    static unsigned lane() { return detail::block_rank() & 31; }
    // The value of the thread of group rank r.
    template <typename T>
    T from_rank(const T& var, int r) const {
        unsigned m = mask_;
        for (int i = 0; i < r; ++i) m &= m - 1;
        return detail::shuffle(mask_, var, detail::hr::warp_op::shfl_idx, __builtin_ctz(m), 32);
    }
    unsigned mask_;
};

inline coalesced_group coalesced_threads() { return coalesced_group(__activemask()); }

// ---- The grid -------------------------------------------------------------------------

// The grid's ranks and sizes. Its barrier needs a cooperative launch, which
// the host backend refuses (cudaLaunchCooperativeKernel gives
// cudaErrorNotSupported), so sync() does not compile.
class grid_group {
public:
    bool is_valid() const { return false; }
    template <typename G = void>
    void sync() const {
        static_assert(detail::never<G>,
                      "grid_group::sync: grid-wide barriers are not provided by the host backend "
                      "(no cooperative launches); run this kernel under the cuda backend");
    }
    unsigned long long num_blocks() const { return 1ull * gridDim.x * gridDim.y * gridDim.z; }
    unsigned long long block_rank() const { return blockIdx.x + 1ull * gridDim.x * (blockIdx.y + 1ull * gridDim.y * blockIdx.z); }
    unsigned long long num_threads() const { return num_blocks() * detail::block_threads(); }
    unsigned long long size() const { return num_threads(); }
    unsigned long long thread_rank() const { return block_rank() * detail::block_threads() + detail::block_rank(); }
    dim3 dim_blocks() const { return gridDim; }
    dim3 block_index() const { return dim3(blockIdx); }
};

inline grid_group this_grid() { return grid_group(); }

// ---- On any group ---------------------------------------------------------------------

template <typename Group>
inline void sync(const Group& g) {
    g.sync();
}
template <typename Group>
inline unsigned long long thread_rank(const Group& g) {
    return g.thread_rank();
}
template <typename Group>
inline unsigned long long num_threads(const Group& g) {
    return g.num_threads();
}

}  // namespace cooperative_groups

#endif  // KORCU_HOST_CUDA_COOPERATIVE_GROUPS_H
