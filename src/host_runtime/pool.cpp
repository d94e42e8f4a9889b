// The host backend's thread pool: runs the logical threads of a grid.
//
// A grid's threads are numbered block by block (g = block * threads + thread)
// and cut into contiguous chunks of whole groups of 64 threads that the
// workers and the launching thread take in turn, so a launch with fewer blocks
// than workers still uses them all (up to one worker per chunk).
// One grid runs at a time; launches from other host threads wait for it.
#include "host_runtime/host_runtime.hpp"

#define RUVOVERA3_CONSTANTS_ONLY
#include "ruvovera3.hpp"
#undef RUVOVERA3_CONSTANTS_ONLY

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vedariv::host_runtime {
namespace {

struct grid {
    unsigned blocks, threads;
    detail::grid_body body;
    void* ctx;
    std::uint64_t chunk;  // logical threads per chunk
    std::uint64_t nchunks;
    std::atomic<std::uint64_t> next{0};
};

void run_chunks(grid& g) {
    const std::uint64_t total = std::uint64_t(g.blocks) * g.threads;
    blockDim = dim3(g.threads);
    gridDim = dim3(g.blocks);
    for (;;) {
        const std::uint64_t c = g.next.fetch_add(1, std::memory_order_relaxed);
        if (c >= g.nchunks) return;
        std::uint64_t first = c * g.chunk;
        const std::uint64_t last = std::min(total, first + g.chunk);
        while (first < last) {  // one segment per block the chunk touches
            const auto block = unsigned(first / g.threads);
            const auto t0 = unsigned(first % g.threads);
            const auto t1 = unsigned(std::min<std::uint64_t>(g.threads, t0 + (last - first)));
            blockIdx = uint3{block, 0, 0};
            g.body(g.ctx, block, t0, t1);
            first += t1 - t0;
        }
    }
}

int hardware_threads() {
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : int(hw);
}

int default_workers() { return std::max(1, std::min(korcu_defcputhreads, hardware_threads())); }

class pool {
public:
    explicit pool(int workers) : size_(workers) {
        for (int i = 1; i < workers; ++i) threads_.emplace_back([this] { work(); });
    }
    ~pool() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }
    int size() const { return size_; }

    void run(grid& g) {
        std::lock_guard<std::mutex> one_grid(submit_);
        if (!threads_.empty() && g.nchunks > 1) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                current_ = &g;
                ++generation_;
            }
            // Only as many workers as there are chunks beside the caller's:
            // each wake-up costs the caller a system call.
            const std::size_t helpers = std::size_t(std::min<std::uint64_t>(g.nchunks - 1, threads_.size()));
            if (helpers == threads_.size()) {
                wake_.notify_all();
            } else {
                for (std::size_t i = 0; i < helpers; ++i) wake_.notify_one();
            }
        }
        run_chunks(g);
        std::unique_lock<std::mutex> lock(mu_);
        current_ = nullptr;  // late wakers must not join a finished grid
        done_.wait(lock, [this] { return busy_ == 0; });
    }

private:
    void work() {
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || (current_ != nullptr && generation_ != seen); });
            if (stop_) return;
            seen = generation_;
            grid* g = current_;
            ++busy_;
            lock.unlock();
            run_chunks(*g);
            lock.lock();
            if (--busy_ == 0) done_.notify_all();
        }
    }

    const int size_;
    std::vector<std::thread> threads_;
    std::mutex submit_;
    std::mutex mu_;
    std::condition_variable wake_, done_;
    grid* current_ = nullptr;
    std::uint64_t generation_ = 0;
    int busy_ = 0;
    bool stop_ = false;
};

std::mutex pool_mu;
std::shared_ptr<pool>& pool_slot() {
    static std::shared_ptr<pool> p;
    return p;
}

std::shared_ptr<pool> get_pool() {
    std::lock_guard<std::mutex> lock(pool_mu);
    auto& p = pool_slot();
    if (!p) p = std::make_shared<pool>(default_workers());
    return p;
}

}  // namespace

void set_worker_count(int n) {
    const int workers = n <= 0 ? default_workers() : std::min(n, hardware_threads());
    std::lock_guard<std::mutex> lock(pool_mu);
    // A grid still running on the old pool keeps it alive until it finishes.
    pool_slot() = std::make_shared<pool>(workers);
}

int worker_count() { return get_pool()->size(); }

namespace detail {

void run_grid(unsigned blocks, unsigned threads, grid_body body, void* ctx) {
    auto p = get_pool();
    const std::uint64_t total = std::uint64_t(blocks) * threads;
    // A few chunks per worker balance uneven threads; tiny grids run inline.
    const std::uint64_t target = std::uint64_t(p->size()) * 8;
    std::uint64_t chunk = std::max<std::uint64_t>(1, (total + target - 1) / target);
    // Chunks of whole groups of 64 threads keep neighbouring threads, whose
    // elements share cache lines, on one worker; a grid of at most 64 threads
    // is too small to be worth waking a worker for.
    chunk = (chunk + 63) / 64 * 64;
    grid g{blocks, threads, body, ctx, chunk, (total + chunk - 1) / chunk};
    p->run(g);
}

}  // namespace detail
}  // namespace vedariv::host_runtime
