// ProgramRuntime: starts, resumes and runs programs on its scheduler threads,
// with a watchdog that ends runs at their deadline.
#include <zelmarik/program/runtime.hpp>

#include "scheduler.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <random>
#include <stdexcept>
#include <thread>

#include <malloc.h>

#include <zelmarik/core/engine_thread.hpp>
#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>

#include "attempt.hpp"

namespace zelmarik::program {

using namespace detail;

namespace {

std::uint64_t min_limit(std::uint64_t a, std::uint64_t b) {
    if (a == 0) return b;
    if (b == 0) return a;
    return std::min(a, b);
}

// Field by field, the smaller non-zero of the ceiling and what was asked.
RunBudget effective_budget(const RunBudget& ceiling, const RunBudget& asked) {
    RunBudget b;
    for_each_budget_field([&](const char*, auto member) {
        using Field = std::remove_reference_t<decltype(b.*member)>;
        b.*member = static_cast<Field>(min_limit(ceiling.*member, asked.*member));
    });
    return b;
}


}  // namespace



ProgramRuntime::Impl::Impl(RuntimeConfig c) : config(std::move(c)), generation(fork_generation()) {}

bool ProgramRuntime::Impl::inherited() const noexcept { return generation != fork_generation(); }

void ProgramRuntime::Impl::refuse_if_inherited() const {
    if (inherited())
        throw std::runtime_error(
            "zelmarik: this program host was made before the process forked, and its scheduler threads are the "
            "parent process's; make a new LocalProgramHost in this process");
}

void ProgramRuntime::Impl::launch() {
    const std::uint64_t n = std::max<std::uint64_t>(1, std::min<std::uint64_t>(config.scheduler_threads, 256));
    // Each thread keeps the runtime alive: one left behind at process exit
    // may still use it.
    running_threads = n + 1;
    auto self = shared_from_this();
    auto returned = [self] {
        std::lock_guard lock(self->m);
        --self->running_threads;
        self->cv.notify_all();
    };
    for (std::uint64_t i = 0; i < n; ++i) {
        workers.push_back(engine_thread([this, self, returned] {
            EngineThreadScope scope;
            struct Returned {
                const decltype(returned)& f;
                ~Returned() { f(); }
            } on_return{returned};
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(m);
                    cv.wait(lock, [&] { return stopping || !queue.empty(); });
                    if (queue.empty()) return;
                    job = std::move(queue.front());
                    queue.pop_front();
                }
                // A job ends its run with a result whatever happens; nothing
                // it throws may end the thread (and with it the process).
                try {
                    job();
                } catch (...) {
                }
            }
        }));
    }
    watchdog = engine_thread([this, self, returned] {
        watch();
        returned();
    });
}

void ProgramRuntime::Impl::watch() {
    std::unique_lock lock(m);
    while (!stopping) {
        auto next = Clock::now() + std::chrono::milliseconds(50);
        for (auto it = live.begin(); it != live.end();) {
            auto s = it->lock();
            if (!s || s->finished()) {
                it = live.erase(it);
                continue;
            }
            if (Clock::now() >= s->deadline) {
                time_out(*s);
            } else {
                next = std::min(next, s->deadline);
            }
            ++it;
        }
        cv.wait_until(lock, next);
    }
}

void ProgramRuntime::Impl::time_out(ProgramHandle::State& s) {
    ProgramFailure f{"timed_out", "the run's wall-time budget was used up", "", "", 0, nullptr};
    ProgramTerminalStatus status = ProgramTerminalStatus::TimedOut;
    if (s.effectful.load() > 0) {
        std::string graph;
        {
            std::lock_guard lock(s.m);
            graph = s.effectful_graph;
        }
        status = ProgramTerminalStatus::AmbiguousEffect;
        f = ProgramFailure{"ambiguous_effect",
                           "the run's wall-time budget was used up while core graph '" + graph +
                               "', whose nodes declare effects, was running: its effects may or may not have "
                               "happened",
                           "", graph, 0, nullptr};
    }
    s.finish(s.terminal(status, std::move(f)));
    s.halt();
}

void ProgramRuntime::Impl::submit(std::shared_ptr<ProgramHandle::State> state, std::function<void()> job) {
    {
        std::lock_guard lock(m);
        if (stopping) throw std::runtime_error("zelmarik: the program host is shutting down");
        live.push_back(state);
        queue.push_back(std::move(job));
    }
    cv.notify_all();
}

void ProgramRuntime::Impl::shutdown(std::optional<std::chrono::milliseconds> grace) {
    // The parent's threads and runs: left as they are (what they use stays
    // allocated, kept by the threads' references). The handles are
    // forgotten, not dropped: they name no thread of this process.
    if (inherited()) {
        for (auto& w : workers) new (&w) std::thread();
        new (&watchdog) std::thread();
        workers.clear();
        return;
    }
    std::vector<std::shared_ptr<ProgramHandle::State>> states;
    {
        std::lock_guard lock(m);
        if (stopping) return;
        stopping = true;
        for (auto& w : live) {
            if (auto s = w.lock()) states.push_back(std::move(s));
        }
        // Queued runs that never started end here.
    }
    cv.notify_all();
    for (auto& s : states) {
        ProgramFailure f{"cancelled", "the program host was destroyed", "", "", 0, nullptr};
        if (!s->finished()) s->finish(s->terminal(ProgramTerminalStatus::Cancelled, std::move(f)));
        s->halt();
    }
    BlockingRegion region;
    if (grace) {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, *grace, [&] { return running_threads == 0; })) {
            lock.unlock();
            for (auto& w : workers) w.detach();
            if (watchdog.joinable()) watchdog.detach();
            workers.clear();
            return;
        }
    }
    for (auto& w : workers) w.join();
    if (watchdog.joinable()) watchdog.join();
    workers.clear();
}

std::shared_ptr<RunRecord> ProgramRuntime::Impl::record(std::string_view owner, const std::string& run_id) {
    auto& t = config.transitions->impl();
    std::lock_guard lock(t.m);
    auto it = t.runs.find(run_id);
    if (it != t.runs.end() && it->second->owner == owner) return it->second;
    // A run of this owner that has finished is not waiting; another owner's
    // run reads exactly like an unknown one.
    if (t.issued(run_id, owner)) throw std::invalid_argument("zelmarik: run '" + run_id + "' is not waiting for input");
    throw std::invalid_argument("zelmarik: no run '" + run_id + "' in this owner scope");
}


ProgramHandle ProgramRuntime::Impl::begin(std::shared_ptr<RunRecord> rec, std::optional<json> resume_value) {
    auto state = std::make_shared<ProgramHandle::State>();
    state->run_id = rec->run_id;
    state->version_id = rec->version->id();
    {
        std::lock_guard lock(rec->m);
        state->attempt = ++rec->attempts;
        rec->running = true;
    }
    auto job = std::make_shared<Job>();
    job->rt = this;
    job->rec = rec;
    job->state = state;
    job->resume_value = std::move(resume_value);
    job->started = Clock::now();
    const std::uint64_t wall = rec->budget.wall_time_ms;
    if (wall) {
        const std::uint64_t spent = rec->usage.wall_time_ms;
        const auto ms = std::chrono::milliseconds(spent >= wall ? 0 : std::min<std::uint64_t>(wall - spent, 1ull << 40));
        state->deadline = job->started + ms;
    }
    std::weak_ptr<Job> weak = job;
    state->terminal = [weak, rid = rec->run_id, vid = state->version_id](ProgramTerminalStatus s, ProgramFailure f) {
        if (auto j = weak.lock()) return safe_result(*j, s, nullptr, std::move(f));
        return ProgramResult::make(rid, vid, s, nullptr, {}, {}, {}, std::move(f));
    };
    submit(state, [this, job] {
        ProgramResult result = [&] {
            try {
                json out = evaluate(*job, job->rec->input, 0);
                return safe_result(*job, ProgramTerminalStatus::Completed, std::move(out), std::nullopt);
            } catch (const Stop& s) {
                return safe_result(*job, s.status, nullptr, s.failure);
            } catch (const std::exception&) {
                return safe_result(*job, ProgramTerminalStatus::Failed, nullptr,
                                   ProgramFailure{"failed", job->error_text(std::current_exception()), "", "", 0,
                                                  nullptr});
            } catch (...) {
                return safe_result(*job, ProgramTerminalStatus::Failed, nullptr,
                                   ProgramFailure{"failed", "the run failed", "", "", 0, nullptr});
            }
        }();
        // The run goes on only when it paused for input, and not when it was
        // stopped from outside meanwhile (its handle already has the stop).
        const bool paused = result.status() == ProgramTerminalStatus::Interrupted && !job->state->finished();
        {
            std::lock_guard lock(job->rec->m);
            job->rec->usage = result.usage();
            job->rec->dynamic_compiles += job->compiles.load();
            job->rec->running = false;
            if (!paused) job->rec->paused = false;
        }
        job->state->finish(std::move(result));
        job->parked.reset();
        if (!paused) config.transitions->impl().release(*job->rec, config.checkpoints.get());
        // A paused run is kept, and what it made and freed stays in the
        // malloc arenas of the threads that ran it (one per scheduler and
        // worker thread): given back here, a paused run keeps about what it
        // is counted at however many threads the host has.
        if (paused) malloc_trim(0);
    });
    return ProgramHandle(state);
}

ProgramRuntime::ProgramRuntime(RuntimeConfig config) : impl_(std::make_shared<Impl>(std::move(config))) {
    if (!impl_->config.catalog || !impl_->config.transitions || !impl_->config.compiler) {
        throw std::invalid_argument("zelmarik: program runtime needs a catalog, a transition store and a compiler");
    }
    // A run's core graphs keep only what a resume reads, counted against the
    // run's memory limit: that takes the program layer's own store.
    impl_->graphs = std::dynamic_pointer_cast<GraphCheckpointStore>(impl_->config.checkpoints);
    if (!impl_->graphs) {
        if (impl_->config.checkpoints) {
            throw std::invalid_argument(
                "zelmarik: a program runtime keeps its core graphs' checkpoints in a store of its own; give none");
        }
        impl_->graphs = std::make_shared<GraphCheckpointStore>();
        impl_->config.checkpoints = impl_->graphs;
    }
    impl_->launch();
}

ProgramRuntime::~ProgramRuntime() { impl_->shutdown(); }
void ProgramRuntime::shutdown() { impl_->shutdown(); }
void ProgramRuntime::shutdown(std::chrono::milliseconds grace) { impl_->shutdown(grace); }

ProgramHandle ProgramRuntime::start(std::string_view owner_scope, const ProgramVersion& version,
                                    const ProgramInvocation& invocation) {
    impl_->refuse_if_inherited();
    auto found = impl_->config.catalog->find(version.id());
    if (!found || found->first.ownership_scope() != owner_scope) {
        throw std::invalid_argument("zelmarik: program version " + version.id() +
                                    " is not admitted in this owner scope");
    }
    auto rec = std::make_shared<RunRecord>();
    rec->run_id = impl_->config.transitions->impl().issue_run_id(owner_scope);
    rec->owner = std::string(owner_scope);
    rec->trace_id = invocation.trace_id;
    rec->version = found->first;
    rec->bundle = found->second;
    rec->input = invocation.input;
    rec->budget = effective_budget(impl_->config.ceiling, invocation.budget);
    rec->memory = std::make_shared<RunMemory>(
        static_cast<std::size_t>(std::max<std::int64_t>(0, impl_->config.compiler->config().memory_limit_bytes)));
    {
        auto& t = impl_->config.transitions->impl();
        std::lock_guard lock(t.m);
        t.runs.emplace(rec->run_id, rec);
    }
    return impl_->begin(std::move(rec), std::nullopt);
}

ProgramResult ProgramRuntime::run(std::string_view owner_scope, const ProgramVersion& version,
                                  const ProgramInvocation& invocation) {
    return start(owner_scope, version, invocation).wait();
}

ProgramHandle ProgramRuntime::resume(std::string_view owner_scope, const std::string& run_id,
                                     const ProgramResume& resume) {
    impl_->refuse_if_inherited();
    auto rec = impl_->record(owner_scope, run_id);
    {
        std::lock_guard lock(rec->m);
        if (rec->running || !rec->paused) {
            throw std::invalid_argument("zelmarik: run '" + run_id + "' is not waiting for input");
        }
        if (!resume.pending_id.empty() && resume.pending_id != rec->pending_id) {
            throw std::invalid_argument("zelmarik: run '" + run_id + "' is not waiting on '" + resume.pending_id + "'");
        }
        if (!resume.trace_id.empty()) rec->trace_id = resume.trace_id;
        // Claimed under the same lock as the check: of several resumes at
        // once, only one starts an attempt.
        rec->running = true;
    }
    return impl_->begin(std::move(rec), resume.value);
}


}  // namespace zelmarik::program
