// Which checks follow a launch (checks/watch.hpp), and the allocation
// fill's part.
#include "checks/watch.hpp"

#include "checks/fill.hpp"
#include "checks/race_check.hpp"
#include "state/reports.hpp"

#include <cstdio>

namespace vedariv::host_runtime::checks {

void report_launch_ended(const std::string& kernel, const std::string& what) {
    // `what` goes in as an argument, not as part of the format, so a percent sign in it prints as
    // it stands.
    state::report_errorf("ruvovera3 host backend: kernel %s: %s; launch ended\n", kernel.c_str(), what.c_str());
}

void report_shuffle_outside(const std::string& kernel, uint3 block, unsigned warp, unsigned lane, unsigned source,
                            unsigned lanes) {
    // The runner calls this for the first such read of a launch only. `lanes` is a bit mask with
    // bit k for lane k: 0x0000000f means that lanes 0 to 3 took part.
    state::report_errorf(
        "ruvovera3 host backend: kernel %s: block (%u, %u, %u), warp %u: lane %u's shuffle reads lane %u, "
        "which takes no part in it (lanes 0x%08x); a GPU leaves the value undefined, here it is 0\n",
        kernel.c_str(), block.x, block.y, block.z, warp, lane, source, lanes);
}

namespace {

// Each block's shared memory, dynamic and static, starts as new device
// memory does.
class fill_watch final : public launch_watch {
public:
    void shared_memory_ready(void* p, std::size_t bytes) override { state::fill_with_pattern(p, bytes); }
    // True also makes run_thread_launch save the calling thread's ranges before the launch and put
    // them back after it, since the fill overwrites them.
    bool follows_static_shared_memory() const override { return true; }
    void static_shared_memory_ready(const memory_range* r, std::size_t n) override {
        // The pattern starts anew at each range, so a range cut short by a runtime thread-local
        // does not shift the bytes of the next.
        for (std::size_t k = 0; k < n; ++k) state::fill_with_pattern(r[k].p, r[k].size);
    }
};

// Two checks at once, each told everything.
class both_watch final : public launch_watch {
public:
    both_watch(std::unique_ptr<launch_watch> a, std::unique_ptr<launch_watch> b) : a_(std::move(a)), b_(std::move(b)) {}
    // One check that needs the blocks in turn is enough to make the whole launch serial.
    bool serial() const override { return a_->serial() || b_->serial(); }
    bool sanitizer_threads() const override { return a_->sanitizer_threads() || b_->sanitizer_threads(); }
    bool gives_shared_memory() const override { return a_->gives_shared_memory() || b_->gives_shared_memory(); }
    void* dynamic_shared_memory(std::size_t bytes) override {
        // Only one check can supply the block's memory, and a_ comes first. A null from it is not
        // tried again with b_: the runner ends the launch.
        return a_->gives_shared_memory() ? a_->dynamic_shared_memory(bytes) : b_->dynamic_shared_memory(bytes);
    }
    void block_begins(uint3 block, dim3 dim) override {
        a_->block_begins(block, dim);
        b_->block_begins(block, dim);
    }
    void shared_memory_ready(void* p, std::size_t bytes) override {
        a_->shared_memory_ready(p, bytes);
        b_->shared_memory_ready(p, bytes);
    }
    bool follows_static_shared_memory() const override {
        return a_->follows_static_shared_memory() || b_->follows_static_shared_memory();
    }
    void static_shared_memory_ready(const memory_range* r, std::size_t n) override {
        a_->static_shared_memory_ready(r, n);
        b_->static_shared_memory_ready(r, n);
    }
    void thread_runs(unsigned t) override {
        a_->thread_runs(t);
        b_->thread_runs(t);
    }
    void kernel_code_runs() override {
        a_->kernel_code_runs();
        b_->kernel_code_runs();
    }
    void kernel_code_stops() override {
        // The reverse of kernel_code_runs, so that the two checks nest: a_ is the first told of
        // the start and the last told of the stop.
        b_->kernel_code_stops();
        a_->kernel_code_stops();
    }
    void block_barrier() override {
        a_->block_barrier();
        b_->block_barrier();
    }
    void warp_synced(unsigned warp) override {
        a_->warp_synced(warp);
        b_->warp_synced(warp);
    }
    int finish() override { return a_->finish() + b_->finish(); }

private:
    // Neither may be null, as the methods above call both untested; watch_launch builds the pair
    // only when it has both.
    std::unique_ptr<launch_watch> a_, b_;
};

}  // namespace

bool any_on() { return race::on() || state::allocation_fill_on(); }

std::unique_ptr<launch_watch> watch_launch(void (*kernel)(), const runtime_local* locals, std::size_t nlocals) {
    std::unique_ptr<launch_watch> race = race::on() ? race::watch(kernel, locals, nlocals) : nullptr;
    std::unique_ptr<launch_watch> fill = state::allocation_fill_on() ? std::make_unique<fill_watch>() : nullptr;
    // The race check becomes a_, so it hears of a block's memory before the fill writes its
    // pattern there.
    if (race && fill) return std::make_unique<both_watch>(std::move(race), std::move(fill));
    return race ? std::move(race) : std::move(fill);
}

}  // namespace vedariv::host_runtime::checks
