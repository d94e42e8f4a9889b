// The host backend's thread pool (exec/pool.hpp): runs N tasks, and knows
// nothing of what they are.
//
// The tasks are cut into one contiguous strip per participant (the calling
// thread and the workers), in whole groups of the caller's size.
// Participant k takes strip k first, so a worker meets the same part of a
// buffer on every call of the same shape; a participant that is done takes
// what nobody has started of the other strips (a long strip comes in a few
// pieces), so a worker that is slow to wake or was descheduled delays little.
// Work that tells its size in bytes takes no more participants and pieces
// than it pays for: a small one runs on the calling thread alone.
// Idle workers spin for a while before they sleep: a sleeping worker takes
// tens of microseconds to wake, more than a whole call on a small buffer.
// One grid runs at a time; launches from other host threads wait for it.
#include "exec/pool.hpp"

#include "host_runtime/host_runtime.hpp"
#include "korcu_constants.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif

namespace vedariv::host_runtime {
namespace {

// Tells the core that this is a wait loop (lets a sibling hyperthread run).
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

using clock = std::chrono::steady_clock;

// How long an idle worker spins before it sleeps; about what OpenMP runtimes
// spin by default. Long enough to carry a worker across the gaps between a
// program's back-to-back calls, short enough that an idle pool frees its
// cores almost at once.
constexpr int default_spin_us = 2000;

int spin_from_environment() {
    const char* s = std::getenv("RUVOVERA3_SPIN_US");
    if (s == nullptr || *s == '\0') return default_spin_us;
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (*end != '\0' || v < 0) return default_spin_us;
    return int(std::min<long>(v, 1000000));
}

std::atomic<int>& spin_us() {
    static std::atomic<int> us{spin_from_environment()};
    return us;
}

// Spins on done() for up to `budget`, giving way to other threads now and
// then so that a spinning thread never starves one that shares its core;
// true when done() came true.
template <typename Done>
bool spin_until(Done&& done, clock::duration budget) {
    const auto start = clock::now();
    for (unsigned k = 1;; ++k) {
        if (done()) return true;
        cpu_relax();
        if (k % 64 == 0) {
            const auto spent = clock::now() - start;
            if (spent >= budget) return false;
            // Past the first few microseconds whoever we wait for is not
            // coming at once: let the scheduler run something else meanwhile.
            if (spent > std::chrono::microseconds(20)) std::this_thread::yield();
        }
    }
}

// Pieces a strip is cut into at most: its owner runs them in order, and
// others may take them once their own strip is done, so that long work still
// balances when a worker is descheduled.
constexpr int max_pieces = 16;

// Work of known size takes another participant for every this many bytes:
// sharing costs microseconds (the workers see the grid, the caller waits for
// the last), in which one thread fills or reads tens of kilobytes from its
// caches. A fill of 10^4 floats took 0.36 us on the calling thread against
// 4 us on three (Zen 5); from 400 KB the three win.
constexpr std::uint64_t share_bytes = std::uint64_t(128) << 10;
// A piece of work of known size has at least this many bytes: every piece is
// a round trip through a strip's counters.
constexpr std::uint64_t piece_bytes = std::uint64_t(1) << 20;

// A strip's counters, a cache line of their own: the pieces of a strip are
// taken and finished mostly by its owner, and counters of different strips
// in one line would move that line between the cores at every piece.
struct alignas(64) strip_counters {
    std::atomic<int> next{0};      // the next piece to take
    std::atomic<int> finished{0};  // pieces run to their end
};

// One call of run_tasks, shared by the participants.
struct grid {
    detail::task_shape shape;
    detail::task_body body;
    void* ctx;
    int strips;
    int pieces;                // per strip
    strip_counters* counters;  // per strip

    // First task of piece p of strip k: equal shares of whole groups.
    std::uint64_t bound(int k, int p) const {
        const std::uint64_t groups = (shape.tasks + shape.group - 1) / shape.group;
        const std::uint64_t units = std::uint64_t(strips) * std::uint64_t(pieces);
        const std::uint64_t u = std::uint64_t(k) * std::uint64_t(pieces) + std::uint64_t(p);
        return std::min(shape.tasks, groups * u / units * shape.group);
    }
};

// Runs the pieces of strip k that nobody has taken yet, in order.
void take_pieces(grid& g, int k) {
    strip_counters& c = g.counters[k];
    if (c.next.load(std::memory_order_relaxed) >= g.pieces) return;
    for (int p; (p = c.next.fetch_add(1, std::memory_order_acquire)) < g.pieces;) {
        const std::uint64_t first = g.bound(k, p), last = g.bound(k, p + 1);
        if (first < last) g.body(g.ctx, first, last);
        c.finished.fetch_add(1, std::memory_order_release);
    }
}

// Participant `self` runs its own strip, then whatever is left of others.
void take_strips(grid& g, int self) {
    if (self < g.strips) take_pieces(g, self);
    for (int i = 1; i < g.strips; ++i) take_pieces(g, (self + i) % g.strips);
}

// The hardware threads this process may run on: a container or taskset may
// allow fewer than the machine has, and more workers than that would only
// take turns (spinning ones worst of all).
int hardware_threads() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : int(hw);
}

int default_workers() { return std::max(1, std::min(korcu_defcputhreads, hardware_threads())); }

bool binding_from_environment() {
    const char* s = std::getenv("RUVOVERA3_BIND_WORKERS");
    return s != nullptr && s[0] == '1' && s[1] == '\0';
}

std::atomic<bool>& bind_workers() {
    static std::atomic<bool> on{binding_from_environment()};
    return on;
}

// Binds the calling thread to the k-th CPU (from 0) of `cpus`, if it has one.
void bind_to(int k, const std::vector<int>& cpus) {
#if defined(__linux__)
    if (k >= int(cpus.size())) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpus[std::size_t(k)], &set);
    sched_setaffinity(0, sizeof set, &set);
#else
    (void)k;
    (void)cpus;
#endif
}

// The CPUs the calling thread may run on, in ascending order; none where the
// system does not tell.
std::vector<int> allowed_cpus() {
    std::vector<int> cpus;
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
        }
    }
#endif
    return cpus;
}

class pool {
public:
    explicit pool(int workers) : size_(workers) {
        // Worker i on the i-th allowed CPU, the calling thread (participant
        // 0) left as it is: the way OpenMP binds a team to cores.
        const std::vector<int> cpus = bind_workers().load() ? allowed_cpus() : std::vector<int>{};
        for (int i = 1; i < workers; ++i) {
            threads_.emplace_back([this, i, cpus] {
                if (!cpus.empty()) bind_to(i, cpus);
                work(i);
            });
        }
    }
    ~pool() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_.store(true);
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }
    int size() const { return size_; }

    void run(grid& g) {
        std::lock_guard<std::mutex> one_grid(submit_);
        const bool shared = !threads_.empty() && g.strips > 1;
        if (shared) {
            current_.store(&g);
            generation_.fetch_add(1);
            // Spinning workers see the new generation by themselves; sleeping
            // ones need the system call.
            if (sleepers_.load() > 0) {
                std::lock_guard<std::mutex> lock(mu_);
                wake_.notify_all();
            }
        }
        take_strips(g, 0);
        if (!shared) return;
        // Every piece is taken by now: wait for those still running, then
        // for every worker to have left the grid, which dies with this call.
        const auto all_done = [&] {
            for (int k = 0; k < g.strips; ++k) {
                if (g.counters[k].finished.load(std::memory_order_acquire) != g.pieces) return false;
            }
            return inside_.load() == 0;
        };
        current_.store(nullptr);
        if (spin_until(all_done, std::chrono::microseconds(spin_us().load(std::memory_order_relaxed)))) return;
        // A long kernel: sleep until the last worker leaves (it looks at
        // caller_waiting_ after leaving, so one of the two sees the other).
        caller_waiting_.store(true);
        std::unique_lock<std::mutex> lock(mu_);
        done_.wait(lock, all_done);
        caller_waiting_.store(false);
    }

private:
    void work(int self) {
        std::uint64_t seen = 0;
        for (;;) {
            const auto posted = [&] { return generation_.load() != seen || stop_.load(); };
            if (!spin_until(posted, std::chrono::microseconds(spin_us().load(std::memory_order_relaxed)))) {
                std::unique_lock<std::mutex> lock(mu_);
                // Announced before the last look, so that a launch either
                // sees a sleeper or is seen here.
                sleepers_.fetch_add(1);
                wake_.wait(lock, posted);
                sleepers_.fetch_sub(1);
            }
            if (stop_.load()) return;
            seen = generation_.load();
            // Counted in before looking at the grid: the launching thread
            // waits for this count, so the grid stays alive while used here.
            inside_.fetch_add(1);
            if (grid* g = current_.load()) take_strips(*g, self);
            inside_.fetch_sub(1);
            if (caller_waiting_.load()) {
                std::lock_guard<std::mutex> lock(mu_);
                done_.notify_all();
            }
        }
    }

    const int size_;
    std::vector<std::thread> threads_;
    std::mutex submit_;
    std::mutex mu_;
    std::condition_variable wake_, done_;
    std::atomic<grid*> current_{nullptr};
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<int> inside_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> caller_waiting_{false};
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

void set_worker_binding(bool on) { bind_workers().store(on); }

bool worker_binding() { return bind_workers().load(); }

void set_spin_microseconds(int us) {
    spin_us().store(us < 0 ? default_spin_us : std::min(us, 1000000), std::memory_order_relaxed);
}

int spin_microseconds() { return spin_us().load(std::memory_order_relaxed); }

namespace detail {

void run_tasks(const task_shape& shape, task_body body, void* ctx) {
    auto p = get_pool();
    const std::uint64_t group = std::max<std::uint64_t>(shape.group, 1);
    // Work of at most one group is too small to be worth sharing.
    std::uint64_t strips = std::min<std::uint64_t>(std::uint64_t(p->size()), (shape.tasks + group - 1) / group);
    // Known small work: no more participants, and pieces, than it pays for.
    if (shape.bytes != 0) strips = std::min(strips, std::max<std::uint64_t>(1, shape.bytes / share_bytes));
    grid g{task_shape{shape.tasks, group, std::max<std::uint64_t>(shape.piece, 1), shape.bytes}, body, ctx,
           int(std::max<std::uint64_t>(1, strips)), 1, nullptr};
    std::uint64_t pieces = shape.tasks / std::uint64_t(g.strips) / g.shape.piece;
    if (shape.bytes != 0) pieces = std::min(pieces, shape.bytes / std::uint64_t(g.strips) / piece_bytes);
    g.pieces = int(std::clamp<std::uint64_t>(pieces, 1, max_pieces));
    // No allocation for the usual pool sizes: launches of small grids are
    // timed in microseconds.
    strip_counters local[16];
    std::unique_ptr<strip_counters[]> heap;
    if (g.strips > 16) heap.reset(new strip_counters[std::size_t(g.strips)]);
    g.counters = heap ? heap.get() : local;
    p->run(g);
}

}  // namespace detail
}  // namespace vedariv::host_runtime
