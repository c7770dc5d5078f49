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

#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/core/engine/waiting_context.hpp>
#include <zelmarik/core/engine_thread.hpp>

#include "run_executor.hpp"
#include "serve_context.hpp"

namespace zelmarik::graph {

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
    // (see waiting_context.hpp: never freed, since a waker may still let go
    // of it after the run has ended)
    WaitingContext io;
    // The run's own unit of work on `io`, from its start until its
    // completion has run (then `finished` is set): until then the context
    // never runs out of work, whatever the run waits for.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> holding;
    bool finished = false;
    std::optional<RunResult> result;
    std::exception_ptr error;

    ~SyncRun() {
        executor.reset();  // (before the context, as the declaration order had it)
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
        engine_thread([run = std::move(run), engine = std::move(engine)]() mutable {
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
    r.io.give_back();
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
