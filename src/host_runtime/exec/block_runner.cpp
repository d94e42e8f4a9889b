// The per-thread launch: whole blocks on one worker each, their threads on
// stackful contexts that barriers and warp exchanges suspend and resume.
//
// A worker runs a block by starting its threads in schedule order on one
// context. A thread that reaches a barrier (or a warp exchange) before its
// block-mates switches straight to the next context to run: the longest
// released thread, else a fresh context for the next thread to start. The
// last one to arrive releases the waiting ones, in the order they arrived,
// into a ring sized to the block, so neither an arrival nor a release
// allocates or searches; a context whose threads are done switches to the
// next released one the same way. A kernel that never waits therefore costs
// one switch per block into its context and one back. When nothing is
// runnable and threads still wait, some of the block never reached what they
// wait for (they returned, or wait elsewhere): the run comes back to the
// worker, and the launch is ended and reported as failed, rather than hang
// as a device may.
#include "checks/race_check.hpp"
#include "checks/static_shared.hpp"
#include "checks/watch.hpp"
#include "exec/fiber.hpp"
#include "exec/pool.hpp"
#include "exec/schedule.hpp"
#include "platform/sanitizers.hpp"
#include "platform/thread_exit.hpp"
#include "exec/watchdog.hpp"
#include "state/reports.hpp"
#include "state/runtime_state.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vedariv::host_runtime::detail {

using namespace state;
namespace tsan = thread_sanitizer;

namespace {

// Enough for a kernel's frames and a printf; reserved, not committed.
#if KORCU_BUILT_WITH_ASAN || KORCU_BUILT_WITH_TSAN
constexpr std::size_t stack_bytes = std::size_t(1) << 20;
#else
constexpr std::size_t stack_bytes = std::size_t(256) << 10;
#endif

struct context_slot {
    explicit context_slot(unsigned color) : f(stack_bytes, color) {}
    fiber f;
    bool started = false;  // a thread has started on this run of it
};

struct warp_state {
    std::uint32_t arrived = 0;
    std::uint64_t in[32];
    std::uint64_t out[32];
    int src[32];  // the lane whose value a shuffle takes; -1: its own; -2: a vote
    context_slot* waiter[32];
};

// One launch, shared by the workers that run its blocks.
struct launch_run {
    const thread_launch* l;
    schedule s;
    std::uint64_t blocks;  // in the grid
    std::uint64_t first;   // of the current batch of blocks (see run_thread_launch)
    checks::launch_watch* watch = nullptr;  // the checks that follow it, if any
    std::atomic<bool> failed{false};
    std::atomic<bool> read_outside{false};  // a shuffle read a lane outside its exchange
    // ThreadSanitizer's race check: [0] the launch's start, released before
    // any thread runs; [1] its end, released by every thread's fiber.
    std::uint64_t* sanitizer_sync = nullptr;
};

// The race check's contexts under ThreadSanitizer (worker_state's sets):
// each is a stack and several of the sanitizer's mappings, and the process
// may map only so many; past this many in the process, a block has no
// context for its thread and its launch fails with that said.
constexpr unsigned sanitized_contexts_most = 8192;
std::atomic<unsigned> sanitized_contexts{0};

// A worker's machinery, kept from block to block and launch to launch.
struct worker_state {
    fiber_home home;
    std::vector<std::unique_ptr<context_slot>> slots;
    std::vector<context_slot*> free;  // capacity kept at slots' size: a push never allocates
    // Released threads in the order they run: a ring of a power of two of at
    // least the block's threads, each of which is in it at most once.
    std::vector<context_slot*> ready;
    unsigned ready_mask = 0, ready_head = 0, ready_tail = 0;  // the indexes wrap
    context_slot* running = nullptr;
    unsigned blocked = 0;  // threads suspended in a barrier or an exchange
    bool out_of_stacks = false;  // a thread could not start: no stack for its context

    std::vector<context_slot*> barrier_waiting;  // in arrival order, sized to the block
    unsigned barrier_arrived = 0, barrier_votes = 0, barrier_result = 0;

    std::vector<warp_state> warps;
    std::vector<std::uint32_t> exited;
    thread_cursor cursor;
    const thread_launch* launch = nullptr;
    launch_run* run = nullptr;               // the block's, while it runs
    checks::launch_watch* watch = nullptr;  // the block's, while it runs

    unsigned char* shared = nullptr;
    std::size_t shared_capacity = 0;   // what blocks may ask for
    std::size_t shared_allocated = 0;  // its allocation, rounded up to 64 bytes
    std::size_t shared_poisoned = 0;   // bytes past the block's, closed to AddressSanitizer

    // This thread's static shared memory, found when the registrations
    // were `found_at` (none yet: ~0), or found short of a module: to be
    // written, and (under ThreadSanitizer's check) to be forgotten.
    struct statics_found {
        std::vector<checks::memory_range> ranges;
        std::size_t found_at = ~std::size_t(0);
        bool incomplete = false;
    };
    statics_found statics, statics_forgotten;

    // For the hang watchdog: the launch whose block runs here now, that
    // block, and the worker's threadIdx (the running thread's).
    std::atomic<launch_run*> busy{nullptr};
    uint3 block{0, 0, 0};
    const uint3* thread_index = nullptr;

    worker_state();
    ~worker_state();

    // ThreadSanitizer's race check (launch_watch::sanitizer_threads): each
    // thread of the block runs on a context, and a fiber, of its own.
    bool sanitized = false;
    // Its contexts: one per thread of a block, in two sets that blocks take
    // in turn, so that a block's threads and the last block's are different
    // fibers (ThreadSanitizer's fibers cost too much to make one a thread).
    std::vector<std::unique_ptr<context_slot>> sanitized_slots[2];
    unsigned sanitized_set = 0;
    unsigned sanitized_used[2] = {0, 0};  // contexts of each set the task ran on
    // The block's start, released by the worker before each block: the same
    // address from block to block, so that a fiber that acquired it once
    // takes only what changed since (ThreadSanitizer's clocks are as long
    // as it has fibers).
    std::uint64_t block_start = 0;
    std::uint64_t* block_sync = nullptr;  // its barriers by parity
    unsigned barrier_generation = 0;
    // Sync addresses used once each (a __syncwarp's); freed, and with them
    // the sanitizer's record of them, when all are used.
    std::uint64_t* sync_words = nullptr;
    unsigned sync_words_used = 0;
};

// Every worker, for the watchdog; never destroyed, as the watchdog's thread
// may look at it during exit.
struct worker_list {
    std::mutex mu;
    std::vector<worker_state*> all;
};
worker_list& workers() {
    static auto* w = new worker_list;
    return *w;
}

worker_state::worker_state() : thread_index(&threadIdx) {
    worker_list& l = workers();
    std::lock_guard<std::mutex> lock(l.mu);
    l.all.push_back(this);
}

worker_state::~worker_state() {
    {
        worker_list& l = workers();
        std::lock_guard<std::mutex> lock(l.mu);
        l.all.erase(std::find(l.all.begin(), l.all.end(), this));
    }
    std::free(shared);
    std::free(sync_words);
    sanitized_contexts.fetch_sub(unsigned(sanitized_slots[0].size() + sanitized_slots[1].size()));
}

KORCU_RUNTIME_THREAD_LOCAL(worker_state*, current_worker, = nullptr);

// On the heap, not in the thread's thread-locals, which the race check
// closes: the scheduler's every access would fault there.
KORCU_RUNTIME_THREAD_LOCAL(worker_state*, worker_storage, = nullptr);

worker_state& this_worker() {
    if (worker_storage == nullptr) {
        worker_storage = new worker_state;
        platform::at_thread_exit(
            [](void* w) {
                delete static_cast<worker_state*>(w);
                worker_storage = nullptr;
            },
            worker_storage);
    }
    return *worker_storage;
}

// The calling thread's copies of the runtime's thread-locals, which a check
// that follows a thread's memory leaves out: every one, as each is listed
// where it is declared (host_runtime/detail/runtime_locals.hpp).
std::vector<checks::runtime_local> runtime_locals() {
    std::vector<checks::runtime_local> locals;
    for (const runtime_local_entry* e = runtime_local_entries(); e != nullptr; e = e->next) {
        locals.push_back({e->address(), e->size});
    }
    return locals;
}

// The calling thread's static shared memory (checks/static_shared.hpp).
void find_static_shared_memory(std::vector<checks::memory_range>& out, bool* incomplete,
                               checks::static_shared_use use = checks::static_shared_use::written) {
    const auto locals = runtime_locals();
    out.clear();
    checks::static_shared_memory(locals.data(), locals.size(), out, incomplete, use);
}

// The worker's static shared memory, found again only when a module has
// registered since, or was missing the last time.
const std::vector<checks::memory_range>& worker_static_shared_memory(
    worker_state& w, checks::static_shared_use use = checks::static_shared_use::written) {
    auto& s = use == checks::static_shared_use::written ? w.statics : w.statics_forgotten;
    const std::size_t registrations = checks::kernel_module_registrations();
    if (s.found_at != registrations || s.incomplete) {
        s.incomplete = false;
        find_static_shared_memory(s.ranges, &s.incomplete, use);
        s.found_at = registrations;
    }
    return s.ranges;
}

fiber* context_entry(void* arg);

// A fresh context for the next thread; null when no stack could be had.
// One more context for the worker, on the free list; false when no stack
// could be had. Apart: the worker's first blocks only.
[[gnu::noinline]] bool add_context(worker_state& w) {
    auto slot = std::make_unique<context_slot>(unsigned(w.slots.size()));
    if (!slot->f.ok()) return false;
    w.free.reserve(2 * (w.slots.size() + 1));
    w.free.push_back(slot.get());
    w.slots.push_back(std::move(slot));
    return true;
}

// Under ThreadSanitizer's check: the context of the thread at start
// position `pos` of the block; null when no stack could be had.
[[gnu::noinline]] context_slot* sanitized_context(worker_state& w, unsigned pos) {
    auto& set = w.sanitized_slots[w.sanitized_set];
    while (set.size() <= pos) {
        if (sanitized_contexts.fetch_add(1) >= sanitized_contexts_most) {
            sanitized_contexts.fetch_sub(1);
            return nullptr;
        }
        auto slot = std::make_unique<context_slot>(unsigned(set.size()));
        if (!slot->f.ok()) {
            sanitized_contexts.fetch_sub(1);
            return nullptr;
        }
        slot->f.make_unordered();
        set.push_back(std::move(slot));
    }
    context_slot* slot = set[pos].get();
    w.sanitized_used[w.sanitized_set] = std::max(w.sanitized_used[w.sanitized_set], pos + 1);
    slot->f.prepare(context_entry, slot);
    slot->started = false;
    return slot;
}

inline context_slot* fresh_context(worker_state& w) {
    if (w.sanitized) return sanitized_context(w, w.cursor.next);
    if (w.free.empty() && !add_context(w)) return nullptr;
    context_slot* slot = w.free.back();
    w.free.pop_back();
    slot->f.prepare(context_entry, slot);
    slot->started = false;
    return slot;
}

// What runs when the running thread waits or its context is done: the
// thread released first, else a fresh context for the next thread to
// start; null when there is neither (the block is done or stuck) or no
// stack could be had.
context_slot* next_to_run(worker_state& w) {
    if (w.ready_head != w.ready_tail) return w.ready[w.ready_head++ & w.ready_mask];
    if (w.cursor.next == w.cursor.count) return nullptr;
    context_slot* slot = fresh_context(w);
    if (slot == nullptr) w.out_of_stacks = true;
    return slot;
}

fiber* context_entry(void* arg) {
    auto* slot = static_cast<context_slot*>(arg);
    worker_state* wp;
    const thread_launch* lp;
    {
        // Read before the fiber is ordered after anything (and the
        // runtime's, not the kernel's, under the race check).
        const tsan::quiet quiet(true);
        wp = current_worker;
        lp = wp->launch;
        if (wp->sanitized) {
            // After the launch's start and the block's setup, and nothing
            // else (the worker acquired the launch's start).
            __tsan_acquire(&wp->block_start);
        }
    }
    worker_state& w = *wp;
    const thread_launch& l = *lp;
    l.run(l.ctx);
    const tsan::quiet quiet(true);
    // run returns once every thread has started (under the sanitizer's
    // check, once its one thread is done), so what follows is a released
    // thread, a fresh context, or nothing, never this slot afresh; the slot
    // is free before the switch away from it, which saves its frames first.
    context_slot* next = next_to_run(w);
    if (!w.sanitized) w.free.push_back(slot);
    w.running = next;
    return next != nullptr ? &next->f : nullptr;
}

void report(launch_run& r, const std::string& what) {
    // One line per launch, whichever worker sees it first.
    if (r.failed.exchange(true)) return;
    checks::report_launch_ended(kernel_name(r.l->kernel), what);
}

// Back to a clean worker after a block that left threads waiting: their
// contexts are abandoned (prepare starts them afresh).
void abandon_block(worker_state& w) {
    w.free.clear();
    for (auto& s : w.slots) w.free.push_back(s.get());
    w.ready_head = w.ready_tail = 0;
    w.blocked = 0;
    w.out_of_stacks = false;
    w.barrier_arrived = w.barrier_votes = 0;
}

// ThreadSanitizer's race check: the block's shared memory holds no accesses
// yet (its last block's, on this worker, are not this one's business), and
// the block's threads may start.
void sanitized_block_starts(launch_run& r, worker_state& w) {
    for (const checks::memory_range& m : worker_static_shared_memory(w, checks::static_shared_use::forgotten)) {
        tsan::forget(m.p, m.size);
    }
    if (r.l->shared_bytes > 0) tsan::forget(dynamic_shared_base, r.l->shared_bytes);
    w.block_sync = static_cast<std::uint64_t*>(std::calloc(2, sizeof(std::uint64_t)));
    w.barrier_generation = 0;
    __tsan_release(&w.block_start);
}

// ThreadSanitizer's race check: a piece of the launch's blocks starts on
// this worker, after the launch's start.
void sanitized_task_starts(launch_run& r) {
    worker_state& w = this_worker();
    const tsan::quiet quiet(true);
    __tsan_acquire(&r.sanitizer_sync[0]);
    w.sanitized_used[0] = w.sanitized_used[1] = 0;
}

// ... and ends: each fiber it ran releases into the launch's end, which
// holds every GPU thread that fiber ran, all of them idle now; the worker
// itself acquires none of it (its next blocks are not ordered after these).
void sanitized_task_ends(launch_run& r) {
    worker_state& w = this_worker();
    const tsan::quiet quiet(true);
    void* self = __tsan_get_current_fiber();
    for (unsigned k = 0; k < 2; ++k) {
        for (unsigned i = 0; i < w.sanitized_used[k]; ++i) {
            __tsan_switch_to_fiber(w.sanitized_slots[k][i]->f.sanitizer_fiber(), tsan::switch_without_sync);
            __tsan_release(&r.sanitizer_sync[1]);
            __tsan_switch_to_fiber(self, tsan::switch_without_sync);
        }
    }
}

// A fresh sync address: one nothing has released into.
void* fresh_sync_word(worker_state& w) {
    constexpr unsigned words = 512;
    if (w.sync_words == nullptr || w.sync_words_used == words) {
        std::free(w.sync_words);  // each released and acquired once, long since
        w.sync_words = static_cast<std::uint64_t*>(std::calloc(words, sizeof(std::uint64_t)));
        w.sync_words_used = 0;
    }
    return &w.sync_words[w.sync_words_used++];
}

void run_block(launch_run& r, std::uint64_t position) {
    if (r.failed.load(std::memory_order_relaxed)) return;
    const thread_launch& l = *r.l;
    worker_state& w = this_worker();
    {
        // Read by every thread of the block, before it is ordered after this.
        const tsan::quiet quiet(true);
        w.sanitized = r.sanitizer_sync != nullptr;
    }
    // The worker's bookkeeping is its own, not the kernel's.
    const tsan::quiet quiet(w.sanitized);
    w.home.set_sanitizer_sync(!w.sanitized);
    const unsigned count = l.block.x * l.block.y * l.block.z;

    std::uint64_t b = position;
    thread_cursor& c = w.cursor;
    c.permuted = r.s.order != schedule::in_order;
    c.reversed = r.s.order == schedule::reversed;
    if (c.reversed) {
        b = r.blocks - 1 - position;
    } else if (c.permuted) {
        b = schedule_block(r.s.seed, position, r.blocks);
        c.thread_key = schedule_thread_key(r.s.seed, b);
    }
    const std::uint64_t gxy = std::uint64_t(l.grid.x) * l.grid.y;
    {
        // The worker's builtins, which the race check's fibers of earlier
        // launches read (for ThreadSanitizer, other threads than this one).
        const tsan::quiet builtins(true);
        blockIdx = uint3{unsigned(b % l.grid.x), unsigned(b % gxy / l.grid.x), unsigned(b / gxy)};
        blockDim = l.block;
        gridDim = l.grid;
        threadIdx = uint3{0, 0, 0};  // a one-dimensional block's threads set x only
    }

    c.next = 0;
    c.count = count;
    c.bx = l.block.x;
    c.bxy = l.block.x * l.block.y;
    c.one_d = l.block.y == 1 && l.block.z == 1;
    w.run = &r;
    w.block = blockIdx;
    w.busy.store(&r, std::memory_order_relaxed);
    // A block's start moves the count too: the watchdog's time without
    // progress starts after it, not at its last look while all was idle.
    c.progressed();
    w.watch = r.watch;
    c.watched = r.watch != nullptr;
    if (w.watch != nullptr) {
        w.watch->block_begins(blockIdx, l.block);
        if (w.watch->follows_static_shared_memory()) {
            const std::vector<checks::memory_range>& statics = worker_static_shared_memory(w);
            w.watch->static_shared_memory_ready(statics.data(), statics.size());
        }
    }
    const unsigned nwarps = (count + 31) / 32;
    w.exited.assign(nwarps, 0);
    c.exited = w.exited.data();
    if (w.warps.size() < nwarps) w.warps.resize(nwarps);
    for (unsigned k = 0; k < nwarps; ++k) w.warps[k].arrived = 0;
    if (w.ready.size() < count) {
        std::size_t ring = 1;
        while (ring < count) ring *= 2;
        w.ready.assign(ring, nullptr);
        w.ready_mask = unsigned(ring - 1);
    }
    if (w.barrier_waiting.size() < count) w.barrier_waiting.resize(count);

    if (l.shared_bytes > 0 && w.watch != nullptr && w.watch->gives_shared_memory()) {
        void* shared = w.watch->dynamic_shared_memory(l.shared_bytes);
        if (shared == nullptr) {
            report(r, "no memory for the block's " + std::to_string(l.shared_bytes) + " bytes of shared memory");
            w.busy.store(nullptr, std::memory_order_relaxed);
            return;
        }
        w.watch->shared_memory_ready(shared, l.shared_bytes);
        dynamic_shared_base = shared;
    } else if (l.shared_bytes > 0) {
        if (w.shared_capacity < l.shared_bytes) {
            std::free(w.shared);
            w.shared_allocated = (l.shared_bytes + 63) / 64 * 64;
            w.shared = static_cast<unsigned char*>(std::aligned_alloc(64, w.shared_allocated));
            w.shared_capacity = w.shared != nullptr ? l.shared_bytes : 0;
            if (w.shared == nullptr) {
                w.shared_allocated = 0;
                report(r, "no host memory for the block's " + std::to_string(l.shared_bytes) + " bytes of shared memory");
                w.busy.store(nullptr, std::memory_order_relaxed);
                return;
            }
        }
        if (w.watch != nullptr) w.watch->shared_memory_ready(w.shared, l.shared_bytes);
        // The buffer is rounded up and kept at its largest: the bytes past
        // this launch's are closed, so that AddressSanitizer (the program's,
        // if not the library's) reports a kernel running past its request.
        w.shared_poisoned = w.shared_allocated - l.shared_bytes;
        address_sanitizer::poison(w.shared + l.shared_bytes, w.shared_poisoned);
        dynamic_shared_base = w.shared;
    }

    w.launch = &l;
    current_worker = &w;
    current_cursor = &c;
    if (w.sanitized) {
        w.sanitized_set ^= 1u;
        sanitized_block_starts(r, w);
    }
    // The block's threads switch among themselves; the run comes back here
    // when none is left to run.
    context_slot* first = fresh_context(w);
    if (first != nullptr) {
        w.running = first;
        // Shared memory closed while kernel code runs, and only then.
        if (w.watch != nullptr) w.watch->kernel_code_runs();
        w.home.enter(first->f);
        if (w.watch != nullptr) w.watch->kernel_code_stops();
    }
    if (first == nullptr || w.out_of_stacks) {
        report(r, w.sanitized ? "no context for a thread: the race check under ThreadSanitizer has " +
                                    std::to_string(sanitized_contexts.load()) + " (at most " +
                                    std::to_string(sanitized_contexts_most) + ")"
                              : "no stack for a thread's context (" + std::to_string(w.slots.size()) + " in use)");
        abandon_block(w);
    } else if (w.blocked > 0) {
        report(r, "block (" + std::to_string(blockIdx.x) + ", " + std::to_string(blockIdx.y) + ", " +
                      std::to_string(blockIdx.z) + "): " + std::to_string(w.blocked) + " of " +
                      std::to_string(count) +
                      " threads wait at a barrier or warp function that the others never reach (they returned or "
                      "wait elsewhere)");
        abandon_block(w);
    }
    if (w.shared_poisoned != 0) {
        address_sanitizer::unpoison(w.shared + w.shared_allocated - w.shared_poisoned, w.shared_poisoned);
        w.shared_poisoned = 0;
    }
    current_worker = nullptr;
    current_cursor = nullptr;
    dynamic_shared_base = nullptr;
    if (w.sanitized) {
        std::free(w.block_sync);  // and the sanitizer's record of its barriers
        w.block_sync = nullptr;
    }
    c.watched = false;
    w.watch = nullptr;
    w.run = nullptr;
    c.progressed();
    w.busy.store(nullptr, std::memory_order_relaxed);
}

unsigned linear_thread(const worker_state& w) {
    return threadIdx.x + threadIdx.y * w.cursor.bx + threadIdx.z * w.cursor.bxy;
}

// Suspends the running thread, switching straight to the next to run (or
// back to the worker when there is none), until it is released and its
// turn comes.
void wait_here(worker_state& w) {
    const uint3 me = threadIdx;
    ++w.blocked;
    context_slot* self = w.running;
    context_slot* next = next_to_run(w);
    if (next != nullptr) {
        w.running = next;
        self->f.switch_to(next->f);
    } else {
        self->f.switch_home();
    }
    threadIdx = me;
    if (w.watch != nullptr) w.watch->thread_runs(linear_thread(w));
}

void make_ready(worker_state& w, context_slot* slot) {
    w.ready[w.ready_tail++ & w.ready_mask] = slot;
    --w.blocked;
}

// A shuffle of lane k read lane s, which takes no part in the exchange (not
// in its mask, or past the block's end): undefined on a GPU, where 0 was
// seen; here it is 0, so that a reduction's result is not multiplied by
// the reader's own value, and the first such read of a launch is named.
void read_outside(worker_state& w, unsigned warp, unsigned k, unsigned s, unsigned group) {
    if (w.run->read_outside.exchange(true)) return;
    checks::report_shuffle_outside(kernel_name(w.launch->kernel), blockIdx, warp, k, s, group);
}

unsigned lanes_of(const worker_state& w, unsigned warp) {
    const unsigned lanes = std::min(32u, w.cursor.count - warp * 32);
    return lanes == 32 ? ~0u : (1u << lanes) - 1;
}

// ThreadSanitizer's check: the lanes of `group` met at __syncwarp, the last
// to arrive being `lane`: each one's accesses before it are ordered before
// each one's after. The others wait, so this lane does it for them, as their
// fibers, through an address nothing else uses (lanes of one warp may meet
// in groups that know nothing of each other).
void order_lanes(worker_state& w, warp_state& ws, unsigned group, unsigned lane) {
    void* word = fresh_sync_word(w);
    void* self = __tsan_get_current_fiber();
    for (int pass = 0; pass < 2; ++pass) {
        for (unsigned m = group; m != 0; m &= m - 1) {
            const unsigned k = unsigned(__builtin_ctz(m));
            if (k != lane) __tsan_switch_to_fiber(ws.waiter[k]->f.sanitizer_fiber(), tsan::switch_without_sync);
            if (pass == 0) {
                __tsan_release(word);
            } else {
                __tsan_acquire(word);
            }
            if (k != lane) __tsan_switch_to_fiber(self, tsan::switch_without_sync);
        }
    }
}

int sync_result(sync_kind kind, unsigned votes, unsigned count) {
    switch (kind) {
        case sync_kind::plain: return 0;
        case sync_kind::count: return int(votes);
        case sync_kind::all: return votes == count;
        case sync_kind::any: return votes > 0;
    }
    return 0;
}

}  // namespace

void watched_thread_runs(unsigned t) { current_worker->watch->thread_runs(t); }

unsigned watched_start_next_thread() {
    worker_state& w = *current_worker;
    const tsan::quiet quiet(w.sanitized);
    thread_cursor& c = w.cursor;
    // Under ThreadSanitizer's check each thread has a context of its own,
    // so that each is a fiber of its own to the sanitizer.
    if (w.sanitized && w.running->started) return no_thread;
    const unsigned t = take_next_thread(c);
    if (t == no_thread) return no_thread;
    w.running->started = true;
    w.watch->thread_runs(t);
    return t;
}

void watched_thread_exited(unsigned t) {
    worker_state& w = *current_worker;
    const tsan::quiet quiet(w.sanitized);
    w.cursor.exited[t >> 5] |= 1u << (t & 31);
}

namespace {

// The calling thread's static shared memory, saved, and put back at the end
// of the scope.
class calling_thread_locals_kept {
public:
    explicit calling_thread_locals_kept(bool keep) {
        if (!keep) return;
        find_static_shared_memory(ranges_, nullptr);
        for (const checks::memory_range& r : ranges_) {
            const auto* p = static_cast<const unsigned char*>(r.p);
            saved_.insert(saved_.end(), p, p + r.size);
        }
    }
    ~calling_thread_locals_kept() {
        std::size_t at = 0;
        for (const checks::memory_range& r : ranges_) {
            std::memcpy(r.p, saved_.data() + at, r.size);
            at += r.size;
        }
    }
    calling_thread_locals_kept(const calling_thread_locals_kept&) = delete;
    calling_thread_locals_kept& operator=(const calling_thread_locals_kept&) = delete;

private:
    std::vector<checks::memory_range> ranges_;
    std::vector<unsigned char> saved_;
};

}  // namespace

unsigned scheduled_thread(const thread_cursor& c, unsigned pos) {
    return c.reversed ? c.count - 1 - pos : schedule_index(pos, c.count, c.thread_key);
}

void run_thread_launch(const thread_launch& l) {
    launch_run r;
    r.l = &l;
    r.s = current_schedule();
    r.blocks = std::uint64_t(l.grid.x) * l.grid.y * l.grid.z;
    std::unique_ptr<checks::launch_watch> watch;
    if (checks::any_on()) {
        const auto locals = runtime_locals();
        watch = checks::watch_launch(l.kernel, locals.data(), locals.size());
    }
    r.watch = watch.get();
    // Blocks that run here fill this thread's static shared memory, which
    // holds the program's other thread-locals of the kernels' modules too:
    // they are put back as they were once the launch has run.
    const calling_thread_locals_kept kept(watch != nullptr && watch->follows_static_shared_memory());
    watchdog_launch();
    if (watch != nullptr && watch->sanitizer_threads() && tsan::running()) {
        r.sanitizer_sync = static_cast<std::uint64_t*>(std::calloc(2, sizeof(std::uint64_t)));
        __tsan_release(&r.sanitizer_sync[0]);
    }
    if (watch != nullptr && watch->serial()) {
        // The blocks one after another here, where the check follows this
        // thread's memory (its static shared memory).
        for (std::uint64_t b = 0; b < r.blocks && !r.failed.load(); ++b) run_block(r, b);
        calling_thread.last.shared_memory_races = watch->finish();
        if (r.failed.load()) report_kernel_failure(cudaErrorLaunchFailure);
        return;
    }
    // Under ThreadSanitizer's check every worker that runs a block keeps two
    // contexts per thread of it, each a few mappings and a sanitizer thread
    // of the process's: large blocks run on this thread alone past a budget
    // (a worker's sets stay as large as its largest block).
    constexpr std::uint64_t sanitized_contexts_budget = 6144;
    const std::uint64_t threads = std::uint64_t(l.block.x) * l.block.y * l.block.z;
    const bool here_alone = r.sanitizer_sync != nullptr &&
                            2 * threads * std::uint64_t(worker_count() + 1) > sanitized_contexts_budget;
    if (here_alone) {
        sanitized_task_starts(r);
        for (std::uint64_t b = 0; b < r.blocks && !r.failed.load(); ++b) run_block(r, b);
        sanitized_task_ends(r);
    }
    // A block is one task of the pool's, on one worker with its threads;
    // grids past the pool's count come in batches.
    constexpr std::uint64_t batch = 1u << 25;
    for (r.first = 0; !here_alone && r.first < r.blocks && !r.failed.load(); r.first += batch) {
        const std::uint64_t n = std::min(batch, r.blocks - r.first);
        // Pieces of 32 blocks at least, as the pool cut them when a block
        // was 64 of its threads.
        run_tasks(task_shape{n, 1, 32},
                  [](void* ctx, std::uint64_t first, std::uint64_t last) {
                      auto& run = *static_cast<launch_run*>(ctx);
                      if (run.sanitizer_sync != nullptr) sanitized_task_starts(run);
                      for (std::uint64_t b = first; b < last; ++b) run_block(run, run.first + b);
                      if (run.sanitizer_sync != nullptr) sanitized_task_ends(run);
                  },
                  &r);
    }
    if (r.sanitizer_sync != nullptr) {
        // Every thread of the launch before what follows it.
        __tsan_acquire(&r.sanitizer_sync[1]);
        std::free(r.sanitizer_sync);
    }
    if (watch != nullptr) calling_thread.last.shared_memory_races = watch->finish();
    if (r.failed.load()) report_kernel_failure(cudaErrorLaunchFailure);
}

int block_sync(int pred, sync_kind kind) {
    worker_state* wp = current_worker;
    if (wp == nullptr || wp->cursor.count == 1) return sync_result(kind, pred != 0, 1);
    worker_state& w = *wp;
    const tsan::quiet quiet(w.sanitized);
    // Under ThreadSanitizer's check: each thread releases into its barrier's
    // address on arrival and acquires it on leaving. Two addresses, by the
    // barrier's parity: a thread that leaves one barrier may arrive at the
    // next before another has left the first, but none can reach the one
    // after that until all have.
    void* barrier = w.sanitized ? &w.block_sync[w.barrier_generation & 1] : nullptr;
    if (barrier != nullptr) __tsan_release(barrier);
    w.barrier_votes += pred != 0;
    const unsigned before = w.barrier_arrived++;
    if (before + 1 == w.cursor.count) {
        w.barrier_result = w.barrier_votes;
        w.barrier_arrived = w.barrier_votes = 0;
        for (unsigned k = 0; k < before; ++k) make_ready(w, w.barrier_waiting[k]);
        w.cursor.progressed();
        if (w.watch != nullptr) w.watch->block_barrier();
        if (barrier != nullptr) {
            ++w.barrier_generation;
            __tsan_acquire(barrier);
        }
        return sync_result(kind, w.barrier_result, w.cursor.count);
    }
    w.barrier_waiting[before] = w.running;
    wait_here(w);
    if (barrier != nullptr) __tsan_acquire(barrier);
    // The count stays until every waiter has read it: the next barrier
    // cannot complete before they all arrive there too.
    return sync_result(kind, w.barrier_result, w.cursor.count);
}

std::uint64_t warp_exchange(unsigned mask, std::uint64_t value, warp_op op, int arg, int width) {
    worker_state* wp = current_worker;
    if (wp == nullptr) return op == warp_op::vote || op == warp_op::sync ? (value != 0) : value;
    worker_state& w = *wp;
    const tsan::quiet quiet(w.sanitized);
    const unsigned t = linear_thread(w);
    const unsigned lane = t & 31, warp = t >> 5;
    warp_state& ws = w.warps[warp];
    const unsigned group = (mask & lanes_of(w, warp)) | (1u << lane);

    int src = -2;
    if (op != warp_op::vote && op != warp_op::sync) {
        if (width < 1 || width > 32 || (width & (width - 1)) != 0) width = 32;
        const int base = int(lane) & ~(width - 1);
        const int l = int(lane);
        switch (op) {
            case warp_op::shfl_idx: src = base + (arg & (width - 1)); break;
            case warp_op::shfl_up: src = l - arg >= base ? l - arg : -1; break;
            case warp_op::shfl_down: src = l + arg < base + width ? l + arg : -1; break;
            case warp_op::shfl_xor: {
                const int x = l ^ arg;
                src = x >= 0 && x < base + width && x < 32 ? x : -1;
                break;
            }
            case warp_op::vote:
            case warp_op::sync: break;
        }
    }
    ws.in[lane] = value;
    ws.src[lane] = src;
    ws.arrived |= 1u << lane;
    if ((ws.arrived & group) == group) {
        unsigned ballot = 0;
        for (unsigned m = group; m != 0; m &= m - 1) {
            const int k = __builtin_ctz(m);
            if (ws.in[k] != 0) ballot |= 1u << k;
        }
        for (unsigned m = group; m != 0; m &= m - 1) {
            const int k = __builtin_ctz(m);
            const int s = ws.src[k];
            if (s >= 0 && (group >> s & 1u) == 0) {
                ws.out[k] = 0;
                read_outside(w, warp, unsigned(k), unsigned(s), group);
            } else {
                ws.out[k] = s == -2 ? ballot : s >= 0 ? ws.in[s] : ws.in[k];
            }
            if (unsigned(k) != lane) make_ready(w, ws.waiter[k]);
        }
        ws.arrived &= ~group;
        w.cursor.progressed();
        if (op == warp_op::sync && w.watch != nullptr) w.watch->warp_synced(warp);
        if (op == warp_op::sync && w.sanitized) order_lanes(w, ws, group, lane);
        return ws.out[lane];
    }
    ws.waiter[lane] = w.running;
    wait_here(w);
    return ws.out[lane];
}

unsigned active_mask() {
    worker_state* w = current_worker;
    if (w == nullptr) return 1;
    const unsigned warp = linear_thread(*w) >> 5;
    return lanes_of(*w, warp) & ~w->exited[warp];
}

unsigned warp_lanes() {
    worker_state* w = current_worker;
    if (w == nullptr) return 1;
    return lanes_of(*w, linear_thread(*w) >> 5);
}

progress_sample sample_progress() {
    progress_sample s;
    worker_list& l = workers();
    std::lock_guard<std::mutex> lock(l.mu);
    for (const worker_state* w : l.all) {
        s.progress += w->cursor.progress.load(std::memory_order_relaxed);
        s.busy += w->busy.load(std::memory_order_relaxed) != nullptr;
    }
    return s;
}

namespace {

std::string triple(uint3 v) {
    return "(" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + ")";
}

// A stuck worker's block: nothing there has moved for the watchdog's whole
// time, so its fields are read as they stand.
#if KORCU_BUILT_WITH_TSAN
__attribute__((no_sanitize("thread")))
#endif
std::string describe_block(const worker_state& w, const launch_run& r) {
    const thread_cursor& c = w.cursor;
    unsigned done = 0;
    for (unsigned k = 0; k < (c.count + 31) / 32; ++k) done += unsigned(__builtin_popcount(c.exited[k]));
    const unsigned not_started = c.count - c.next;
    const unsigned waiting = w.blocked;
    const unsigned running = c.count - done - not_started - waiting;
    std::string text = "kernel " + kernel_name(r.l->kernel) + ", block " + triple(w.block) + " of " +
                       std::to_string(r.blocks) + ": ";
    if (running > 0) {
        text += "thread " + triple(*w.thread_index) +
                " runs kernel code without returning or reaching a barrier (a spin on a flag that no running "
                "thread sets?), ";
    }
    text += std::to_string(waiting) + " thread(s) wait at a barrier or warp function, " + std::to_string(done) +
            " done, " + std::to_string(not_started) + " not started";
    return text;
}

}  // namespace

std::string describe_busy_blocks() {
    std::string text;
    int listed = 0, more = 0;
    worker_list& l = workers();
    std::lock_guard<std::mutex> lock(l.mu);
    for (const worker_state* w : l.all) {
        const launch_run* r = w->busy.load(std::memory_order_relaxed);
        if (r == nullptr) continue;
        if (listed == 8) {
            ++more;
            continue;
        }
        text += (listed++ == 0 ? "" : "; ") + describe_block(*w, *r);
    }
    if (more > 0) text += "; and " + std::to_string(more) + " more block(s) so";
    return text;
}

}  // namespace vedariv::host_runtime::detail
