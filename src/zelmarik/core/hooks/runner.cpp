// The mandatory hook runner: its thread pool, the executions it journals,
// the waits of blocking hooks and the count of attempts per invocation.
#include <zelmarik/core/hooks/runner.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/deadline_after.hpp>
#include <zelmarik/core/engine_thread.hpp>
#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/core/graph/cancel.hpp>
#include <zelmarik/core/redact.hpp>
#include <zelmarik/core/runtime_context/dispatch_errors.hpp>

namespace zelmarik {

asio::awaitable<HookExecutionAttempt> lazy_hook_attempt(std::function<HookExecutionAttempt()> work) {
    co_return work();
}

namespace hooks_detail {

// The bytes of event data and hook inputs that a runner's executions hold
// (queued, running, or abandoned and still running), against its bound. A
// child made by fork() starts its count afresh: what the parent's executions
// held is the parent's, and is never given back in the child (their threads
// are not there), so each take records the fork generation it counted in.
class HeldBytes {
public:
    static constexpr std::size_t kMax = std::size_t{64} << 20;

    // Takes n bytes when they fit under the bound, or when nothing else is
    // held: `own` of what is held is the caller's own (its publication's
    // event, counted once for all its executions, and the inputs of its
    // executions still held), so one publication of any size runs alone,
    // whatever observers and gates run on it. `counted_in` gets
    // the fork generation to hand back with the bytes; `own_counted_in` is
    // that of `own`, which a child made by fork() no longer counts.
    bool take(std::size_t n, unsigned& counted_in, std::size_t own = 0, unsigned own_counted_in = 0) {
        adopt_if_forked();
        const unsigned now = generation_.load(std::memory_order_relaxed);
        if (own_counted_in != now) own = 0;
        std::size_t held = bytes_.load(std::memory_order_relaxed);
        do {
            const std::size_t others = held > own ? held - own : 0;
            if (others != 0 && (n > kMax || held > kMax - n)) return false;
        } while (!bytes_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
        counted_in = now;
        return true;
    }
    void give_back(std::size_t n, unsigned counted_in) {
        if (counted_in == generation_.load(std::memory_order_relaxed)) bytes_.fetch_sub(n, std::memory_order_relaxed);
    }
    std::size_t held() {
        adopt_if_forked();
        return bytes_.load(std::memory_order_relaxed);
    }

private:
    void adopt_if_forked() {
        const unsigned now = fork_generation();
        unsigned was = generation_.load(std::memory_order_relaxed);
        if (was != now && generation_.compare_exchange_strong(was, now)) bytes_.store(0, std::memory_order_relaxed);
    }

    std::atomic<std::size_t> bytes_{0};
    std::atomic<unsigned> generation_{fork_generation()};
};

}  // namespace hooks_detail

std::string hook_invocation_id(std::string_view definition_id, std::string_view event_id) {
    // Event ids never hold the separator, so the last '@' splits an
    // invocation id back into its two parts: two pairs never share one.
    if (event_id.find('@') != std::string_view::npos)
        throw std::invalid_argument("hook event id must not contain '@': " + std::string(event_id.substr(0, 256)));
    std::string id;
    id.reserve(definition_id.size() + 1 + event_id.size());
    id += definition_id;
    id += '@';
    id += event_id;
    return id;
}

namespace {

HookExecutionReceipt local_receipt(const HookInvocation& inv, std::uint32_t attempt, HookExecutionStatus status,
                                   std::string error) {
    HookExecutionReceiptData d;
    d.invocation_id = inv.invocation_id;
    d.attempt = attempt;
    d.status = static_cast<std::uint8_t>(status);
    d.idempotency_key = inv.invocation_id;
    d.final_attempt = 1;
    d.completed = status == HookExecutionStatus::Succeeded;
    d.summary = error;
    d.error = std::move(error);
    return HookExecutionReceipt::create(std::move(d));
}

using hooks_detail::HeldBytes;

// What a JSON value holds in memory, roughly: its nodes and its texts.
std::size_t held_bytes(const json& value) {
    std::size_t n = 0;
    std::vector<const json*> todo{&value};
    while (!todo.empty()) {
        const json* v = todo.back();
        todo.pop_back();
        n += sizeof(json);
        if (v->is_string()) {
            n += v->get_ref<const std::string&>().size();
        } else if (v->is_binary()) {
            n += v->get_binary().size();
        } else if (v->is_object()) {
            for (auto it = v->begin(); it != v->end(); ++it) {
                n += sizeof(std::string) + it.key().size();
                todo.push_back(&*it);
            }
        } else if (v->is_array()) {
            for (const json& item : *v) todo.push_back(&item);
        }
    }
    return n;
}

// One publication's event, shared by all its executions; its bytes count
// against the bound from the first execution submitted until the last goes.
// What the publication holds in all (its event and the inputs of its
// executions still counted, observers' included) is its own when another
// of its executions asks for bytes: one publication of any size runs alone.
struct Publication {
    RuntimeEvent event;
    std::size_t bytes = 0;
    std::shared_ptr<HeldBytes> held;  // set while its bytes are counted
    unsigned counted_in = 0;          // the fork generation they count in
    std::atomic<std::size_t> own{0};  // counted bytes of its event and executions' inputs

    ~Publication() {
        if (held) held->give_back(bytes, counted_in);
    }
};

// Hook executions that the running thread is inside of (0 on a thread that
// runs none): a hook's callback that publishes again (calls a controller or
// runs a graph with hooks) nests one deeper, on another hook thread.
thread_local std::size_t t_hook_depth = 0;

// The cancel token of the execution the running hook thread is inside of.
thread_local std::shared_ptr<graph::CancelToken> t_hook_cancel;

// Everything one execution refers to, alive until it completes, and the
// hand-over of its result to the thread that waits for it (if any).
struct Job {
    HookInvocation invocation;
    std::shared_ptr<Publication> publication;
    const RuntimeEvent& event() const { return publication->event; }
    std::size_t depth = 1;  // its place in nested executions (1: published by a run)
    // Cancelled when its caller stops waiting (abandon) or with the caller's
    // own token: what the callback started ends with it.
    std::shared_ptr<graph::CancelToken> cancel = std::make_shared<graph::CancelToken>();
    std::size_t input_bytes = 0;
    std::shared_ptr<HeldBytes> held;  // set while its input's bytes are counted
    unsigned counted_in = 0;          // the fork generation they count in
    std::shared_ptr<const HookExecutor> executor;
    std::shared_ptr<const HookDirectExecutor> direct;  // used instead of executor when set
    HookArtifactSink sink;
    std::shared_ptr<HookJournal> journal;
    std::function<void(std::exception_ptr)> unclaimed_interrupt;
    std::function<void()> on_result;  // set by the thread that runs it
    std::function<void(const HookExecutionReceipt&)> on_outcome;  // the runner's count of attempts
    std::uint32_t attempt = 1;
    // The latest moment a thread may start it; later it fails as timed out.
    std::chrono::steady_clock::time_point start_by = std::chrono::steady_clock::time_point::max();
    std::chrono::milliseconds timeout{0};

    std::mutex mutex;
    std::condition_variable done_cv;
    std::optional<HookExecutionReceipt> receipt;
    std::exception_ptr interrupt;
    bool waited = false;     // a thread waits for the result
    bool abandoned = false;  // ... and has stopped waiting

    ~Job() { release_input(); }

    // What it holds of its input goes once it has its result: the waiter
    // that hears of the result (and submits the publication's next hook)
    // then finds it given back.
    void release_input() {
        invocation.input = json();
        if (held) {
            held->give_back(input_bytes, counted_in);
            if (publication) publication->own.fetch_sub(input_bytes, std::memory_order_relaxed);
        }
        held.reset();
    }

    // The waiter gives up; an interrupt that arrives later goes to the host.
    void abandon() {
        cancel->cancel();
        std::exception_ptr unclaimed;
        {
            std::lock_guard lock(mutex);
            abandoned = true;
            unclaimed = std::exchange(interrupt, nullptr);
        }
        if (unclaimed && unclaimed_interrupt) unclaimed_interrupt(unclaimed);
    }
};

void complete(Job& job, HookExecutionReceipt receipt, std::exception_ptr interrupt) {
    try {
        job.journal->record(receipt);
    } catch (...) {
    }
    if (job.on_outcome) {
        try {
            job.on_outcome(receipt);
        } catch (...) {
        }
        job.on_outcome = nullptr;
    }
    // What the execution held of the host (its callbacks) goes before the
    // waiter hears of the result: a runtime dropped right after the wait is
    // then the callbacks' last holder.
    job.executor.reset();
    job.direct.reset();
    job.sink = nullptr;
    job.release_input();
    if (job.on_result) job.on_result();
    std::exception_ptr unclaimed;
    {
        std::lock_guard lock(job.mutex);
        job.receipt.emplace(std::move(receipt));
        if (job.waited && !job.abandoned) {
            job.interrupt = std::move(interrupt);
        } else {
            unclaimed = std::move(interrupt);
        }
    }
    job.done_cv.notify_all();
    if (unclaimed && job.unclaimed_interrupt) {
        try {
            job.unclaimed_interrupt(unclaimed);
        } catch (...) {
        }
    }
}

asio::awaitable<void> run_job(std::shared_ptr<Job> job) {
    std::optional<HookExecutionReceipt> receipt;
    std::exception_ptr interrupt;
    try {
        // Built outside the co_await expression: no temporaries live across
        // the suspension.
        asio::awaitable<HookExecutionAttempt> pending =
            (*job->executor)(job->invocation, job->event(), job->attempt, ToolExecutionContext());
        HookExecutionAttempt result = co_await std::move(pending);
        if (job->sink && !result.artifacts.empty()) job->sink(job->invocation, result.artifacts);
        interrupt = std::move(result.interrupt);
        receipt.emplace(std::move(result.receipt));
    } catch (const std::exception& e) {
        receipt.emplace(local_receipt(job->invocation, job->attempt, HookExecutionStatus::Failed, e.what()));
    } catch (...) {
        receipt.emplace(local_receipt(job->invocation, job->attempt, HookExecutionStatus::Failed, "unknown error"));
    }
    complete(*job, std::move(*receipt), std::move(interrupt));
}

// The same without a coroutine, for a host's direct executor.
void run_job_directly(const std::shared_ptr<Job>& job) {
    std::optional<HookExecutionReceipt> receipt;
    std::exception_ptr interrupt;
    try {
        HookExecutionAttempt result = (*job->direct)(job->invocation, job->event(), job->attempt);
        if (job->sink && !result.artifacts.empty()) job->sink(job->invocation, result.artifacts);
        interrupt = std::move(result.interrupt);
        receipt.emplace(std::move(result.receipt));
    } catch (const std::exception& e) {
        receipt.emplace(local_receipt(job->invocation, job->attempt, HookExecutionStatus::Failed, e.what()));
    } catch (...) {
        // The thread being ended where it stands (a forced unwind, no C++
        // exception: it has no exception_ptr, and no object a clause naming
        // its class could bind to): let it go.
        if (!std::current_exception()) throw;
        receipt.emplace(local_receipt(job->invocation, job->attempt, HookExecutionStatus::Failed, "unknown error"));
    }
    complete(*job, std::move(*receipt), std::move(interrupt));
}

// Waiting threads look at the run's cancellation and the host this often.
constexpr std::chrono::milliseconds kWaitSlice{10};

// An execution that no thread took in time.
void fail_unstarted(Job& job, const std::string& why) {
    complete(job,
             local_receipt(job.invocation, job.attempt, HookExecutionStatus::TimedOut,
                           "hook " + job.invocation.definition_id + " timed out after " +
                               std::to_string(job.timeout.count()) + " ms: " + why),
             nullptr);
}

// An execution refused at once, without waiting (the queue is full, or the
// bytes held in flight would pass their bound): it failed, it did not time out.
void fail_refused(Job& job, const std::string& why) {
    complete(job,
             local_receipt(job.invocation, job.attempt, HookExecutionStatus::Failed,
                           "hook " + job.invocation.definition_id + " did not run: " + why),
             nullptr);
}

}  // namespace

// The runner's threads and queue. A thread takes one execution at a time; a
// new thread starts when an execution is queued and no thread is idle, so an
// execution never waits behind another (up to kMaxThreads running at once).
// Threads hold a share of this, so the runner may go while they still run an
// abandoned execution: they finish it and end. A child made by fork() starts
// the pool afresh (adopt_after_fork).
//
// When every thread is taken (callbacks that do not return), executions
// queue, at most kMaxQueued of them: one that no thread starts within its
// timeout fails as timed out without running (its waiter withdraws it, or the
// thread that finally takes it, or a later submit clearing out the queue),
// and one submitted to a queue that stays full fails at once, the same way.
struct MandatoryHookRunner::Impl : std::enable_shared_from_this<Impl> {
    static constexpr std::size_t kMaxThreads = 256;
    static constexpr std::size_t kMaxQueued = 1024;
    static constexpr std::chrono::seconds kIdleLife{10};

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Job>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t returning = 0;  // threads whose execution has its result: about to take the next
    std::size_t starting = 0;   // threads started that have not looked at the queue yet
    bool stopping = false;
    // The fork generation the threads and the queue belong to.
    std::atomic<unsigned> generation{fork_generation()};
    std::mutex fork_mu;

    // In a child made by fork(): none of the parent's threads is there, yet
    // the counts say they are (a submit would only wake them), one of them
    // may have held `mutex` at the fork, and what is queued is the parent's
    // to run (run here too, it would run twice). The pool starts afresh: a
    // new mutex, condition and queue (the old queue is left unfreed, as it
    // may have been part way through a change) and no threads.
    void adopt_after_fork() noexcept {
        std::lock_guard lock(fork_mu);
        const unsigned now = fork_generation();
        if (generation.load() == now) return;
        new (&mutex) std::mutex();
        new (&wake) std::condition_variable();
        new (&queue) std::deque<std::shared_ptr<Job>>();
        threads = idle = returning = starting = 0;
        generation.store(now);
    }
    void adopt_if_forked() noexcept {
        if (generation.load(std::memory_order_relaxed) != fork_generation()) adopt_after_fork();
    }

    // Executions in the queue that no thread is about to take.
    std::size_t waiting_for_a_thread() const {
        const std::size_t takers = idle + returning + starting;
        return queue.size() > takers ? queue.size() - takers : 0;
    }

    void submit(std::shared_ptr<Job> job) {
        adopt_if_forked();
        std::unique_lock lock(mutex);
        if ((threads >= kMaxThreads || waiting_for_a_thread() >= kMaxQueued) && !queue.empty()) {
            // Every thread is taken: clear out what can no longer start in
            // time (waited ones are withdrawn by their waiters), then refuse
            // if the queue is still full.
            std::vector<std::shared_ptr<Job>> expired;
            const auto now = std::chrono::steady_clock::now();
            std::deque<std::shared_ptr<Job>> kept;
            for (auto& queued : queue) {
                if (!queued->waited && queued->start_by < now) {
                    expired.push_back(std::move(queued));
                } else {
                    kept.push_back(std::move(queued));
                }
            }
            queue.swap(kept);
            const bool full = waiting_for_a_thread() >= kMaxQueued;
            if (!expired.empty() || full) {
                lock.unlock();
                for (auto& e : expired) fail_unstarted(*e, "no hook thread was free to start it");
                if (full) {
                    fail_refused(*job, "no hook thread was free and " + std::to_string(kMaxQueued) +
                                           " executions were already queued");
                    return;
                }
                lock.lock();
            }
        }
        queue.push_back(std::move(job));
        if (idle + returning >= queue.size() || threads >= kMaxThreads) {
            lock.unlock();
            wake.notify_one();
            return;
        }
        ++threads;
        ++starting;
        try {
            engine_thread(&Impl::work, shared_from_this()).detach();
        } catch (const std::exception& e) {
            // No thread could be started (a thread or memory limit).
            --threads;
            --starting;
            if (threads > 0) return;  // the threads there are will take it
            std::shared_ptr<Job> unstarted = std::move(queue.back());
            queue.pop_back();
            lock.unlock();
            complete(*unstarted,
                     local_receipt(unstarted->invocation, unstarted->attempt, HookExecutionStatus::Failed,
                                   "hook " + unstarted->invocation.definition_id +
                                       " did not run: no hook thread could be started (" + e.what() + ")"),
                     nullptr);
        }
    }

    // An engine thread: the host keeps its state for the thread's whole
    // life, and gives it back (or abandons it, once the host is going away:
    // the runner does not wait for its threads) when the thread ends.
    void work() {
        EngineThreadScope scope;
        asio::io_context io{1};
        std::unique_lock lock(mutex);
        --starting;
        for (;;) {
            if (queue.empty()) {
                if (stopping) break;
                ++idle;
                const bool woke = wake.wait_for(lock, kIdleLife, [&] { return stopping || !queue.empty(); });
                --idle;
                if (!woke) break;
                continue;
            }
            std::shared_ptr<Job> job = std::move(queue.front());
            queue.pop_front();
            if (!job->waited && job->start_by < std::chrono::steady_clock::now()) {
                lock.unlock();
                fail_unstarted(*job, "no hook thread was free to start it");
                job.reset();
                lock.lock();
                continue;
            }
            bool counted = false;
            job->on_result = [this, &counted] {
                std::lock_guard guard(mutex);
                ++returning;
                counted = true;
            };
            lock.unlock();
            const std::size_t outer_depth = std::exchange(t_hook_depth, job->depth);
            t_hook_cancel = job->cancel;
            if (job->direct) {
                run_job_directly(job);
            } else {
                io.restart();
                asio::co_spawn(io, run_job(std::move(job)), asio::detached);
                io.run();
            }
            t_hook_cancel.reset();
            t_hook_depth = outer_depth;
            job.reset();
            lock.lock();
            if (counted) --returning;
        }
        --threads;
    }

    // Takes `job` out of the queue if no thread has started it.
    bool withdraw(const std::shared_ptr<Job>& job) {
        adopt_if_forked();
        std::lock_guard lock(mutex);
        auto it = std::find(queue.begin(), queue.end(), job);
        if (it == queue.end()) return false;
        queue.erase(it);
        return true;
    }

    // Queued executions still run; idle threads end. Nothing is waited for.
    void shutdown() {
        adopt_if_forked();
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
    }
};

// Attempt counts of recent invocations, oldest first out. An id is kept as
// itself when short, else as its SHA-256: the table's bytes do not grow with
// the ids' length.
struct MandatoryHookRunner::Attempts {
    struct Entry {
        std::uint32_t count = 0;
        bool succeeded = false;  // an attempt of it succeeded
    };
    static constexpr std::size_t kShortId = 64;
    ForkSafeMutex mutex;
    std::unordered_map<std::string, Entry> entries;
    std::deque<const std::string*> order;  // the keys of `entries` (nodes do not move)

    static std::string key(std::string_view invocation_id) {
        if (invocation_id.size() <= kShortId) return std::string(invocation_id);
        return "#" + canonical::sha256_hex(invocation_id);  // longer than any short id: never equal to one
    }

    void note_outcome(std::string_view invocation_id, bool succeeded) {
        if (!succeeded) return;
        const std::string k = key(invocation_id);
        std::lock_guard lock(mutex);
        auto it = entries.find(k);
        if (it != entries.end()) it->second.succeeded = true;
    }
};

MandatoryHookRunner::MandatoryHookRunner(std::shared_ptr<HookJournal> journal,
                                         std::shared_ptr<const HookRegistry> registry, HookExecutor executor,
                                         HookArtifactSink artifact_sink, std::string name)
    : attempts_(std::make_shared<Attempts>()), impl_(std::make_shared<Impl>()), held_(std::make_shared<HeldBytes>()),
      journal_(std::move(journal)),
      registry_(std::move(registry)), name_(std::move(name)) {
    if (!journal_ || !registry_ || !executor) throw std::invalid_argument("hook runner: journal, registry and executor are required");
    executor_ = std::make_shared<const HookExecutor>(std::move(executor));
    sink_ = std::move(artifact_sink);
}

MandatoryHookRunner::~MandatoryHookRunner() { impl_->shutdown(); }

void MandatoryHookRunner::set_host_hooks(HookHostHooks hooks) {
    direct_ = hooks.execute ? std::make_shared<const HookDirectExecutor>(std::move(hooks.execute)) : nullptr;
    host_ = std::move(hooks);
}

MandatoryHookRunner::Claim MandatoryHookRunner::claim_attempt(const std::string& invocation_id,
                                                              bool non_idempotent) {
    std::string k = Attempts::key(invocation_id);
    std::unique_lock lock(attempts_->mutex);
    auto it = attempts_->entries.find(k);
    if (it == attempts_->entries.end()) {
        // Not seen lately: the journal may still know it (a journal that
        // outlives the process, or an entry counted out of this table). It
        // is read without the table's lock, which is never held while
        // waiting for another (fork() takes both).
        lock.unlock();
        Attempts::Entry entry;
        for (const auto& r : journal_->receipts(invocation_id)) {
            ++entry.count;
            if (r.status() == HookExecutionStatus::Succeeded) entry.succeeded = true;
        }
        lock.lock();
        it = attempts_->entries.find(k);
        if (it == attempts_->entries.end()) {
            it = attempts_->entries.emplace(std::move(k), entry).first;
            attempts_->order.push_back(&it->first);
            if (attempts_->order.size() > kDedupCapacity) {
                attempts_->entries.erase(*attempts_->order.front());
                attempts_->order.pop_front();
            }
        }
    }
    Attempts::Entry& entry = it->second;
    if (entry.count == std::numeric_limits<std::uint32_t>::max()) return {Claim::Refuse, entry.count};
    if (non_idempotent && entry.count > 0) {
        // It ran (or may still be running): at most once. Unless an attempt
        // succeeded, the gate stays shut: the next try is refused, not skipped.
        if (entry.succeeded) return {Claim::Skip, entry.count};
        return {Claim::Refuse, ++entry.count};
    }
    return {Claim::Run, ++entry.count};
}

std::shared_ptr<graph::CancelToken> current_hook_cancel_token() { return t_hook_cancel; }

std::size_t current_hook_depth() noexcept { return t_hook_depth; }

HookNestingFloor::HookNestingFloor(std::size_t depth) noexcept : previous_(t_hook_depth) {
    t_hook_depth = std::max(t_hook_depth, depth);
}

HookNestingFloor::~HookNestingFloor() { t_hook_depth = previous_; }

std::vector<HookExecutionReceipt> MandatoryHookRunner::run_phase(HookPhase phase, const RuntimeEvent& event,
                                                                 std::chrono::milliseconds timeout,
                                                                 bool block_on_failure, const HookWaitCheck& check,
                                                                 const std::shared_ptr<graph::CancelToken>& caller) {
    std::vector<HookExecutionReceipt> out;
    // The executions end (what their callbacks started) with the caller.
    const std::shared_ptr<graph::CancelToken> caller_token = caller ? caller : t_hook_cancel;
    std::shared_ptr<Publication> publication;  // made when the first execution is
    // A hook's own publication (its callback called a controller or ran a
    // graph with hooks) runs its hooks on other threads, each of which may
    // publish again: past kMaxNesting levels they are not run.
    const std::size_t depth = t_hook_depth + 1;
    for (const HookDefinition& definition : registry_->definitions_for(phase)) {
        const HookDefinitionData& d = definition.data();
        if (!hook_predicate_matches(d.predicate, event)) continue;
        if (check) check();
        auto job = std::make_shared<Job>();
        job->invocation.invocation_id = hook_invocation_id(d.definition_id, event.event_id);
        job->invocation.target_id = d.target_id;
        job->invocation.definition_id = d.definition_id;
        job->invocation.phase = phase;
        job->invocation.input = map_hook_input(d.input_mapper, event);
        // A non-idempotent hook runs at most once per invocation, also when
        // the event is published again (a resumed run, a retried task).
        const Claim claim =
            claim_attempt(job->invocation.invocation_id, d.idempotency == HookIdempotency::NonIdempotent);
        if (claim.kind == Claim::Skip) continue;
        job->attempt = claim.attempt;
        const bool waits = d.delivery != HookDelivery::DurableObservational;
        if (claim.kind == Claim::Refuse || depth > kMaxNesting) {
            // Its earlier attempt did not succeed (it failed, timed out, never
            // started, or has not ended yet): not run again, and it fails
            // again as it did. Or it would nest too deep.
            HookExecutionReceipt refused = local_receipt(
                job->invocation, job->attempt, HookExecutionStatus::Failed,
                claim.kind == Claim::Refuse
                    ? "hook " + d.definition_id + " is not run again: it is not idempotent and its earlier attempt " +
                          "for this event did not succeed"
                    : "hook " + d.definition_id + " did not run: it was published from inside " +
                          std::to_string(kMaxNesting) + " nested hook executions (a hook's callback publishes " +
                          "to a hook runtime again)");
            journal_->record(refused);
            if (!waits) continue;
            out.push_back(refused);
            if (block_on_failure && d.failure_mode == HookFailureMode::FailClosed) {
                throw HookBoundaryBlocked("hook " + d.definition_id + " blocked " +
                                          std::string(hook_phase_name(phase)) + ": " + refused.data().error);
            }
            continue;
        }
        job->on_outcome = [attempts = attempts_](const HookExecutionReceipt& r) {
            attempts->note_outcome(r.data().invocation_id, r.status() == HookExecutionStatus::Succeeded);
        };
        if (!publication) {
            publication = std::make_shared<Publication>();
            publication->event = event;
            publication->bytes = sizeof(RuntimeEvent) + event.type.size() + event.owner_scope.size() +
                                 event.run_id.size() + event.event_id.size() + held_bytes(event.data);
        }
        job->publication = publication;
        job->depth = depth;
        if (caller_token) caller_token->add_child(job->cancel);
        job->input_bytes = held_bytes(job->invocation.input) + job->invocation.invocation_id.size();
        job->executor = executor_;
        job->direct = direct_;
        job->sink = sink_;
        job->journal = journal_;
        job->unclaimed_interrupt = host_.unclaimed_interrupt;
        job->waited = waits;
        // The wait: at most `timeout` from the start of this execution, and a
        // cancellation point for the run (check) and the host (poll).
        const auto deadline = deadline_after(timeout);
        job->start_by = deadline;
        job->timeout = timeout;
        // What executions hold of their events and inputs is bounded: past
        // it, one fails at once as one finding the queue full does.
        const bool counted_event = static_cast<bool>(publication->held);
        const std::size_t need = job->input_bytes + (counted_event ? 0 : publication->bytes);
        unsigned counted_in = 0;
        if (held_->take(need, counted_in, counted_event ? publication->own.load(std::memory_order_relaxed) : 0,
                        publication->counted_in)) {
            publication->own.fetch_add(need, std::memory_order_relaxed);
            job->held = held_;
            job->counted_in = counted_in;
            if (!counted_event) {
                publication->held = held_;
                publication->counted_in = counted_in;
            }
            impl_->submit(job);
        } else {
            const std::size_t mib = std::size_t{1} << 20;
            fail_refused(*job, "it needs " + std::to_string((need + mib - 1) / mib) +
                                   " MiB for its event and input, and the executions in flight already hold " +
                                   std::to_string((held_->held() + mib - 1) / mib) +
                                   " MiB of events and inputs (at most " + std::to_string(HeldBytes::kMax / mib) +
                                   " MiB together)");
        }
        if (!waits) continue;

        std::optional<HookExecutionReceipt> receipt;
        std::exception_ptr interrupt;
        bool stopped = false;
        {
            BlockingRegion blocking;
            try {
                for (;;) {
                    if (check) check();
                    if (host_.poll && host_.poll(block_on_failure)) {
                        stopped = true;
                        break;
                    }
                    std::unique_lock lock(job->mutex);
                    const auto now = std::chrono::steady_clock::now();
                    const auto until = std::min(deadline, now + kWaitSlice);
                    if (job->done_cv.wait_until(lock, until, [&] { return job->receipt.has_value(); })) {
                        receipt = job->receipt;
                        interrupt = std::exchange(job->interrupt, nullptr);
                        break;
                    }
                    if (until >= deadline) break;
                }
            } catch (...) {
                job->abandon();
                throw;
            }
        }
        if (stopped) {
            job->abandon();
            break;  // the host stops the phase: the rest of its hooks are not run
        }
        if (!receipt) {
            // Never started: it will not run at all.
            impl_->withdraw(job);
            job->abandon();
            receipt.emplace(local_receipt(job->invocation, job->attempt, HookExecutionStatus::TimedOut,
                                          "hook " + d.definition_id + " timed out after " +
                                              std::to_string(timeout.count()) + " ms"));
            journal_->record(*receipt);
        }
        // An interruption raised by the hook stops the run, its receipt kept;
        // a failure phase cannot raise (the run's own error leaves), so it
        // goes to the host as one that no one waits for.
        if (interrupt) {
            if (block_on_failure) std::rethrow_exception(interrupt);
            if (host_.unclaimed_interrupt) host_.unclaimed_interrupt(interrupt);
        }
        const bool failed = receipt->status() != HookExecutionStatus::Succeeded;
        out.push_back(*receipt);
        if (failed && block_on_failure && d.failure_mode == HookFailureMode::FailClosed) {
            throw HookBoundaryBlocked("hook " + d.definition_id + " blocked " + std::string(hook_phase_name(phase)) +
                                      ": " + receipt->data().error);
        }
    }
    return out;
}

}  // namespace zelmarik
