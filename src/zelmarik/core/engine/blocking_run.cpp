// The blocking-run bridge: run(), run_stream(), resume() and resume_from()
// drive a run to its end on the calling thread, answering host interrupts.
//
// A run ends when its coroutine's completion has run, never merely because
// its context stopped: a context stops when its count of outstanding work
// reaches zero, and the thread whose release brings it there stops it a
// moment later (asio decrements first, then stops). A thread outside the run
// (an MCP transport releasing the work it held for its post) can thus stop a
// context after the run's own thread already found it idle, stopped it and
// handed it to its next run. So a run holds one unit of work on its context
// from its start until its completion, and a stop that comes while the run
// is still on is a stale one: the context is restarted and the run goes on.
#include <atomic>
#include <chrono>
#include <optional>
#include <utility>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>

#include "run_executor.hpp"
#include "serve_context.hpp"

namespace zelmarik::graph {

namespace {

// The context a synchronous run is driven on: the one the thread's last run
// left empty, one another thread left, or a new one. A context is handed
// back only when it has run out of work, and never across a fork (a child
// must not share the parent's reactor); a run left to finish in the
// background keeps its own.
//
// A context is never freed. A waker on another thread (the transfer loop, a
// pool thread) lets go of its hold on the context (asio's post, the release
// of its tracked work) after it resumed the run, and the run may by then have
// seen the context run out of work and ended: a freed context would be
// written to by that late release. So a context a thread or a run leaves is
// kept for later runs; the number kept is the most synchronous runs that
// ever ran at once.
struct SpareContext {
    std::unique_ptr<asio::io_context> io;
    unsigned fork_generation = 0;
    ~SpareContext();
};

struct KeptContext {
    std::unique_ptr<asio::io_context> io;
    unsigned fork_generation = 0;
};

struct LeftContexts {
    ForkSafeMutex mu;
    std::vector<KeptContext> kept;
};

LeftContexts& left_contexts() {
    static auto* left = new LeftContexts;  // never destroyed: see above
    return *left;
}

// Keeps a context that has run out of work for a later run.
void keep_context(std::unique_ptr<asio::io_context> io, unsigned generation) {
    if (!io) return;
    if (!io->stopped()) {
        (void)io.release();  // still holds work: never run again, never freed
        return;
    }
    io->restart();
    LeftContexts& left = left_contexts();
    std::lock_guard lock(left.mu);
    left.kept.push_back(KeptContext{std::move(io), generation});
}

SpareContext::~SpareContext() {
    if (io && fork_generation == zelmarik::fork_generation()) keep_context(std::move(io), fork_generation);
    else (void)io.release();  // a parent's: left alone
}

SpareContext& spare_context() {
    thread_local SpareContext spare;
    return spare;
}

std::unique_ptr<asio::io_context> take_context() {
    SpareContext& spare = spare_context();
    if (spare.io && spare.fork_generation == fork_generation()) return std::move(spare.io);
    if (spare.io) (void)spare.io.release();  // a parent's: left alone
    {
        LeftContexts& left = left_contexts();
        std::lock_guard lock(left.mu);
        while (!left.kept.empty()) {
            KeptContext kept = std::move(left.kept.back());
            left.kept.pop_back();
            if (kept.fork_generation == fork_generation()) return std::move(kept.io);
            (void)kept.io.release();  // a parent's: left alone
        }
    }
    return std::make_unique<asio::io_context>(1);
}

void give_back_context(std::unique_ptr<asio::io_context>& io) {
    SpareContext& spare = spare_context();
    if (!io->stopped()) return;
    if (spare.io) {
        keep_context(std::move(io), fork_generation());
        return;
    }
    io->restart();
    spare.io = std::move(io);
    spare.fork_generation = fork_generation();
}

}  // namespace

// A synchronous run: its own copies of what the run refers to, and the
// context its coroutine runs on. Owned by the calling thread, and by the
// thread that finishes the run when the caller is interrupted before it ends.
struct SyncRun {
    SyncRun(RunConfig&& c, RunMetadata&& m, EventCallback&& events, std::optional<RunStart>&& s)
        : config(std::move(c)), metadata(std::move(m)), start(std::move(s)) {
        if (events) {
            on_event = [events = std::move(events), &left = left](const GraphEvent& event) {
                if (!left.load(std::memory_order_acquire)) events(event);
            };
        }
    }

    RunConfig config;
    RunMetadata metadata;
    EventCallback on_event;
    std::optional<RunStart> start;
    // The run's own token: the caller cancels the run through it when the
    // host interrupts the caller.
    std::shared_ptr<CancelToken> stop = std::make_shared<CancelToken>();
    // Set once the caller has left: events are no longer delivered.
    std::atomic<bool> left{false};
    // The run itself; declared before the context, whose unfinished
    // coroutines (if any) refer to it and go first.
    std::optional<RunExecutor> executor;
    std::unique_ptr<asio::io_context> io = take_context();
    // The run's own unit of work on `io`, from its start until its
    // completion has run (then `finished` is set): until then the context
    // never runs out of work, whatever the run waits for.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> holding;
    bool finished = false;
    std::optional<RunResult> result;
    std::exception_ptr error;

    ~SyncRun() {
        executor.reset();  // (before the context, as the declaration order had it)
        keep_context(std::move(io), fork_generation());
    }
};

namespace {

std::shared_ptr<SyncRun> sync_run(RunConfig config, RunMetadata metadata, EventCallback on_event,
                                  std::optional<RunStart> start = std::nullopt) {
    return std::make_shared<SyncRun>(std::move(config), std::move(metadata), std::move(on_event), std::move(start));
}

// How long an interrupted run may take to end on the caller's thread (a
// cancel ends retry sleeps, model calls and queued tasks at once; flushing
// the finished tasks' results and the cancel hooks follow) before the caller
// leaves it to finish on a thread of its own.
constexpr std::chrono::milliseconds kInterruptGrace{100};

// The rest of an interrupted run, on a thread of its own: it ends once the
// tasks still running return (a cancelled run keeps nothing they do), and
// keeps the engine alive until then.
bool finish_in_background(std::shared_ptr<SyncRun> run, std::shared_ptr<GraphEngine> engine) {
    try {
        std::thread([run = std::move(run), engine = std::move(engine)]() mutable {
            EngineThreadScope scope;
            for (;;) {
                serve_context(*run->io);
                if (run->finished) break;
                run->io->restart();  // a stale stop (see the top of this file)
            }
            run.reset();
            engine.reset();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;  // no thread to be had: the caller waits for the run
    }
}

}  // namespace

// Runs a run to its end on the calling thread. Ready work runs at once; the
// thread waits for more inside a blocking region, so a host lock that the
// caller holds is let go for the wait, and asks the host every
// kInterruptPoll whether to stop: then the run is cancelled, and, unless it
// ends within kInterruptGrace, left to finish on a thread of its own.
RunResult GraphEngine::run_blocking(std::shared_ptr<SyncRun> run) {
    SyncRun& r = *run;
    r.executor.emplace(*this, r.config, r.metadata, r.on_event ? &r.on_event : nullptr, nullptr,
                       r.start ? &*r.start : nullptr, r.stop);
    r.holding.emplace(r.io->get_executor());
    asio::co_spawn(*r.io, r.executor->run_published_into(r.result), [&r](std::exception_ptr e) {
        if (e) r.error = std::move(e);
        r.finished = true;
        r.holding.reset();  // the context stops once nothing else holds work on it
    });
    std::optional<std::chrono::steady_clock::time_point> give_up;
    bool interrupted = false;
    for (;;) {
        r.io->poll();
        if (r.io->stopped()) {
            if (r.finished) break;
            r.io->restart();  // a stale stop: the run is still on
            continue;
        }
        if (r.finished) {
            // Ended: waits only for what still holds work on the context.
        } else if (!give_up) {
            if (std::exchange(interrupted, false) || host_interrupted()) {
                r.stop->cancel();
                give_up = std::chrono::steady_clock::now() + kInterruptGrace;
                continue;
            }
        } else if (std::chrono::steady_clock::now() >= *give_up) {
            if (auto engine = weak_from_this().lock()) {
                r.left.store(true, std::memory_order_release);
                if (finish_in_background(run, std::move(engine))) throw CancelledException("zelmarik: run interrupted");
                r.left.store(false, std::memory_order_release);
            }
            give_up = std::chrono::steady_clock::time_point::max();  // waits for the run
        }
        // The host's lock is taken back only once something ran (or the
        // interrupt's grace is to be judged): a wait that merely timed out
        // asks the host without it. A thousand threads waiting for their
        // runs once took the lock each every kInterruptPoll, and the
        // queue for it delayed every run's end by seconds.
        BlockingRegion waiting;
        while (r.io->run_one_for(kInterruptPoll) == 0 && !r.io->stopped() && !give_up) {
            if (!r.finished && host_interrupted()) {
                interrupted = true;
                break;
            }
        }
    }
    give_back_context(r.io);
    if (r.error) std::rethrow_exception(r.error);
    if (!r.result) throw std::logic_error("zelmarik: run ended without a result");
    return std::move(*r.result);
}

RunResult GraphEngine::run(const RunConfig& config) { return run_blocking(sync_run(config, {}, {})); }

RunResult GraphEngine::run(RunConfig&& config) { return run_blocking(sync_run(std::move(config), {}, {})); }

RunResult GraphEngine::run(const RunConfig& config, const RunMetadata& metadata) {
    return run_blocking(sync_run(config, metadata, {}));
}

RunResult GraphEngine::run(const RunConfig& config, const RunMetadata& metadata, const EventCallback& on_event) {
    return run_blocking(sync_run(config, metadata, on_event));
}

RunResult GraphEngine::run_stream(const RunConfig& config, const EventCallback& on_event) {
    return run_blocking(sync_run(config, {}, on_event));
}

RunResult GraphEngine::resume(const std::string& thread_id, const json& resume_value, const EventCallback& on_event) {
    RunConfig config;
    config.thread_id = thread_id;
    return run_blocking(sync_run(std::move(config), {}, on_event,
                                 RunStart{RunStart::Kind::Interrupted, {}, resume_value}));
}

RunResult GraphEngine::resume(RunConfig config, json resume_value, EventCallback on_event, RunMetadata metadata) {
    return run_blocking(sync_run(std::move(config), std::move(metadata), std::move(on_event),
                                 RunStart{RunStart::Kind::Interrupted, {}, std::move(resume_value)}));
}

asio::awaitable<RunResult> GraphEngine::resume_async(std::string thread_id, json resume_value, EventCallback on_event,
                                                     std::shared_ptr<CancelToken> cancel_token) {
    RunConfig config;
    config.thread_id = std::move(thread_id);
    config.cancel_token = std::move(cancel_token);
    const RunMetadata metadata;
    const RunStart start{RunStart::Kind::Interrupted, {}, std::move(resume_value)};
    co_return co_await execute_from(config, metadata, on_event ? &on_event : nullptr, start);
}

RunResult GraphEngine::resume_from(RunConfig config, std::string checkpoint_id, json resume_value,
                                   EventCallback on_event, RunMetadata metadata, RunResources /*resources*/) {
    return run_blocking(sync_run(std::move(config), std::move(metadata), std::move(on_event),
                                 RunStart{RunStart::Kind::Checkpoint, std::move(checkpoint_id),
                                          std::move(resume_value)}));
}

}  // namespace zelmarik::graph
