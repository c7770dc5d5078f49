// The hook registry, journal, runner and runtime.
#include <zelmarik/core/hooks/hook_runtime.hpp>

#include <algorithm>
#include <limits>
#include <condition_variable>
#include <cxxabi.h>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/deadline_after.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/core/redact.hpp>
#include <zelmarik/core/runtime_context/dispatch_errors.hpp>

namespace zelmarik {

// ---- receipts -------------------------------------------------------------

std::string hook_text_excerpt(std::string text) {
    if (text.size() <= kMaxOutcomeErrorBytes - 3 && canonical::utf8_error_at(text) == std::string_view::npos) return text;
    return server_excerpt(text, {}, kMaxOutcomeErrorBytes - 3, ExcerptStyle::as_kept);
}

HookExecutionReceipt HookExecutionReceipt::create(HookExecutionReceiptData data) {
    if (data.invocation_id.empty()) throw std::invalid_argument("hook receipt: invocation_id must not be empty");
    if (data.idempotency_key.empty()) throw std::invalid_argument("hook receipt: idempotency_key must not be empty");
    if (data.attempt == 0) throw std::invalid_argument("hook receipt: attempt must be at least 1");
    if (data.status < 1 || data.status > 5) throw std::invalid_argument("hook receipt: unknown status");
    if (data.completed != (data.status == static_cast<std::uint8_t>(HookExecutionStatus::Succeeded)))
        throw std::invalid_argument("hook receipt: completed must be set exactly for a succeeded execution");
    // A receipt keeps an excerpt of what a hook said, as a dispatch outcome
    // does: a callback's 20 MB error text is not kept, twice, per failure.
    const bool same = data.summary == data.error;
    data.error = hook_text_excerpt(std::move(data.error));
    data.summary = same ? data.error : hook_text_excerpt(std::move(data.summary));
    return HookExecutionReceipt(std::move(data));
}

asio::awaitable<HookExecutionAttempt> lazy_hook_attempt(std::function<HookExecutionAttempt()> work) {
    co_return work();
}

// ---- registry --------------------------------------------------------------

HookRegistry::HookRegistry(HookTargetLookup lookup, std::set<std::string, std::less<>> host_mapper_ids)
    : lookup_(std::move(lookup)), host_mapper_ids_(std::move(host_mapper_ids)) {
    if (!lookup_) throw std::invalid_argument("hook registry: a target lookup is required");
}
HookRegistry::~HookRegistry() = default;

void HookRegistry::admit(HookDefinition definition) {
    const HookDefinitionData& d = definition.data();
    validate_hook_definition(d);
    auto contract = lookup_(d.target_id);
    if (!contract) throw std::invalid_argument("hook definition " + d.definition_id + ": unknown hook target: " + d.target_id);
    for (const auto& capability : d.required_capabilities) {
        if (!contract->capabilities.contains(capability))
            throw std::invalid_argument("hook definition " + d.definition_id + ": target " + d.target_id +
                                        " lacks capability: " + capability);
    }
    if (static_cast<std::uint8_t>(d.effect) > static_cast<std::uint8_t>(contract->effect))
        throw std::invalid_argument("hook definition " + d.definition_id + ": effect exceeds that of target " +
                                    d.target_id);
    if (d.input_mapper.kind == HookInputMapperKind::HostMapper &&
        !host_mapper_ids_.contains(d.input_mapper.host_mapper_id))
        throw std::invalid_argument("hook definition " + d.definition_id +
                                    ": unknown host input mapper: " + d.input_mapper.host_mapper_id);
    std::lock_guard lock(mutex_);
    for (const auto& existing : definitions_) {
        if (existing.id() == d.definition_id)
            throw std::invalid_argument("hook definition admitted twice: " + d.definition_id);
    }
    definitions_.push_back(std::move(definition));
}

std::vector<HookDefinition> HookRegistry::definitions_for(HookPhase phase) const {
    std::vector<HookDefinition> out;
    {
        std::lock_guard lock(mutex_);
        for (const auto& d : definitions_)
            if (d.data().phase == phase) out.push_back(d);
    }
    std::stable_sort(out.begin(), out.end(), [](const HookDefinition& a, const HookDefinition& b) {
        if (a.data().priority != b.data().priority) return a.data().priority < b.data().priority;
        return a.id() < b.id();
    });
    return out;
}

// ---- journal ---------------------------------------------------------------

HookJournal::~HookJournal() = default;
InMemoryHookJournal::InMemoryHookJournal() : InMemoryHookJournal(kDefaultCapacity) {}
InMemoryHookJournal::InMemoryHookJournal(std::size_t capacity, std::size_t max_bytes)
    : capacity_(capacity), max_bytes_(max_bytes) {
    if (capacity_ == 0) throw std::invalid_argument("hook journal: capacity must be positive");
}
InMemoryHookJournal::~InMemoryHookJournal() = default;

namespace {

// What a kept receipt costs, roughly: its texts and a fixed part.
std::size_t receipt_bytes(const HookExecutionReceipt& r) {
    const auto& d = r.data();
    return 128 + d.invocation_id.size() + d.idempotency_key.size() + d.summary.size() + d.error.size();
}

}  // namespace

void InMemoryHookJournal::record(const HookExecutionReceipt& receipt) {
    std::lock_guard lock(mutex_);
    const std::uint64_t seq = first_ + receipts_.size();
    receipts_.push_back(receipt);
    try {
        index_[Hash{}(receipt.data().invocation_id)].push_back(seq);
    } catch (...) {
        receipts_.pop_back();
        throw;
    }
    bytes_ += receipt_bytes(receipts_.back());
    while (receipts_.size() > capacity_ || (bytes_ > max_bytes_ && receipts_.size() > 1)) {
        const HookExecutionReceipt& oldest = receipts_.front();
        auto it = index_.find(Hash{}(oldest.data().invocation_id));
        if (it != index_.end()) {
            it->second.pop_front();  // receipts leave in order: the oldest of a key is the oldest kept
            if (it->second.empty()) index_.erase(it);
        }
        bytes_ -= receipt_bytes(oldest);
        receipts_.pop_front();
        ++first_;
    }
}

std::vector<HookExecutionReceipt> InMemoryHookJournal::receipts(std::string_view invocation_id) const {
    std::lock_guard lock(mutex_);
    std::vector<HookExecutionReceipt> out;
    auto it = index_.find(Hash{}(invocation_id));
    if (it == index_.end()) return out;
    for (std::uint64_t seq : it->second) {
        const HookExecutionReceipt& r = receipts_[static_cast<std::size_t>(seq - first_)];
        if (r.data().invocation_id == invocation_id) out.push_back(r);  // ids sharing a hash are told apart here
    }
    return out;
}

std::vector<HookExecutionReceipt> InMemoryHookJournal::all() const {
    std::lock_guard lock(mutex_);
    return {receipts_.begin(), receipts_.end()};
}

// ---- predicates and input mapping -----------------------------------------

namespace {

std::optional<json> at_pointer(const json& data, const std::string& pointer) {
    if (pointer.empty()) return data;
    try {
        json::json_pointer p(pointer);
        if (!data.contains(p)) return std::nullopt;
        return data.at(p);
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

std::optional<json> event_field(const HookPredicate& p, const RuntimeEvent& e) {
    switch (p.field) {
        case RuntimeEventField::Type:
            return json(e.type);
        case RuntimeEventField::OwnerScope:
            return json(e.owner_scope);
        case RuntimeEventField::RunId:
            return json(e.run_id);
        case RuntimeEventField::DataPointer:
            return at_pointer(e.data, p.pointer);
    }
    return std::nullopt;
}

json fill_template(const json& tmpl, const json& data) {
    if (tmpl.is_string()) {
        const auto& s = tmpl.get_ref<const std::string&>();
        if (s.size() >= 4 && s.starts_with("{{") && s.ends_with("}}")) {
            auto value = at_pointer(data, s.substr(2, s.size() - 4));
            return value ? *value : json(nullptr);
        }
        return tmpl;
    }
    if (tmpl.is_array()) {
        json out = json::array();
        for (const auto& item : tmpl) out.push_back(fill_template(item, data));
        return out;
    }
    if (tmpl.is_object()) {
        json out = json::object();
        for (auto it = tmpl.begin(); it != tmpl.end(); ++it) out[it.key()] = fill_template(it.value(), data);
        return out;
    }
    return tmpl;
}

}  // namespace

bool hook_predicate_matches(const HookPredicate& p, const RuntimeEvent& e) {
    switch (p.kind) {
        case HookPredicateKind::True:
            return true;
        case HookPredicateKind::All:
            return std::all_of(p.children.begin(), p.children.end(),
                               [&](const HookPredicate& c) { return hook_predicate_matches(c, e); });
        case HookPredicateKind::Any:
            return std::any_of(p.children.begin(), p.children.end(),
                               [&](const HookPredicate& c) { return hook_predicate_matches(c, e); });
        case HookPredicateKind::Not:
            return p.children.size() == 1 && !hook_predicate_matches(p.children.front(), e);
        case HookPredicateKind::Equals: {
            auto value = event_field(p, e);
            return value && *value == p.value;
        }
        case HookPredicateKind::Exists: {
            auto value = event_field(p, e);
            return value && !(value->is_string() && value->get_ref<const std::string&>().empty());
        }
    }
    return false;
}

json map_hook_input(const HookInputMapper& m, const RuntimeEvent& e) {
    switch (m.kind) {
        case HookInputMapperKind::JsonPointer: {
            auto value = at_pointer(e.data, m.json_pointer);
            return value ? *value : json(nullptr);
        }
        case HookInputMapperKind::Template:
            return fill_template(m.value_template, e.data);
        case HookInputMapperKind::HostMapper:
            return e.data;
    }
    return nullptr;
}

// ---- runner ----------------------------------------------------------------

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

// Everything one execution refers to, alive until it completes, and the
// hand-over of its result to the thread that waits for it (if any).
struct Job {
    HookInvocation invocation;
    RuntimeEvent event;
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

    // The waiter gives up; an interrupt that arrives later goes to the host.
    void abandon() {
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
            (*job->executor)(job->invocation, job->event, job->attempt, ToolExecutionContext());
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
        HookExecutionAttempt result = (*job->direct)(job->invocation, job->event, job->attempt);
        if (job->sink && !result.artifacts.empty()) job->sink(job->invocation, result.artifacts);
        interrupt = std::move(result.interrupt);
        receipt.emplace(std::move(result.receipt));
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended where it stands: let it go
    } catch (const std::exception& e) {
        receipt.emplace(local_receipt(job->invocation, job->attempt, HookExecutionStatus::Failed, e.what()));
    } catch (...) {
        receipt.emplace(local_receipt(job->invocation, job->attempt, HookExecutionStatus::Failed, "unknown error"));
    }
    complete(*job, std::move(*receipt), std::move(interrupt));
}

// Waiting threads look at the run's cancellation and the host this often.
constexpr std::chrono::milliseconds kWaitSlice{10};

// An execution that no thread took in time, or that found the queue full.
void fail_unstarted(Job& job, const std::string& why) {
    complete(job,
             local_receipt(job.invocation, job.attempt, HookExecutionStatus::TimedOut,
                           "hook " + job.invocation.definition_id + " timed out after " +
                               std::to_string(job.timeout.count()) + " ms: " + why),
             nullptr);
}

}  // namespace

// The runner's threads and queue. A thread takes one execution at a time; a
// new thread starts when an execution is queued and no thread is idle, so an
// execution never waits behind another (up to kMaxThreads running at once).
// Threads hold a share of this, so the runner may go while they still run an
// abandoned execution: they finish it and end.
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

    // Executions in the queue that no thread is about to take.
    std::size_t waiting_for_a_thread() const {
        const std::size_t takers = idle + returning + starting;
        return queue.size() > takers ? queue.size() - takers : 0;
    }

    void submit(std::shared_ptr<Job> job) {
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
                    fail_unstarted(*job, "no hook thread was free and " + std::to_string(kMaxQueued) +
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
            std::thread(&Impl::work, shared_from_this()).detach();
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

    // No EngineThreadScope: a host state kept for the thread's whole life
    // would be given back when it ends, and a hook thread may end while the
    // host is going away (the runner does not wait for its threads). The
    // host sets up what each execution needs itself.
    void work() {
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
            if (job->direct) {
                run_job_directly(job);
            } else {
                io.restart();
                asio::co_spawn(io, run_job(std::move(job)), asio::detached);
                io.run();
            }
            job.reset();
            lock.lock();
            if (counted) --returning;
        }
        --threads;
    }

    // Takes `job` out of the queue if no thread has started it.
    bool withdraw(const std::shared_ptr<Job>& job) {
        std::lock_guard lock(mutex);
        auto it = std::find(queue.begin(), queue.end(), job);
        if (it == queue.end()) return false;
        queue.erase(it);
        return true;
    }

    // Queued executions still run; idle threads end. Nothing is waited for.
    void shutdown() {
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
    std::mutex mutex;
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
    : attempts_(std::make_shared<Attempts>()), impl_(std::make_shared<Impl>()), journal_(std::move(journal)),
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
    std::lock_guard lock(attempts_->mutex);
    auto it = attempts_->entries.find(k);
    if (it == attempts_->entries.end()) {
        // Not seen lately: the journal may still know it (a journal that
        // outlives the process, or an entry counted out of this table).
        Attempts::Entry entry;
        for (const auto& r : journal_->receipts(invocation_id)) {
            ++entry.count;
            if (r.status() == HookExecutionStatus::Succeeded) entry.succeeded = true;
        }
        it = attempts_->entries.emplace(std::move(k), entry).first;
        attempts_->order.push_back(&it->first);
        if (attempts_->order.size() > kDedupCapacity) {
            attempts_->entries.erase(*attempts_->order.front());
            attempts_->order.pop_front();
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

std::vector<HookExecutionReceipt> MandatoryHookRunner::run_phase(HookPhase phase, const RuntimeEvent& event,
                                                                 std::chrono::milliseconds timeout,
                                                                 bool block_on_failure, const HookWaitCheck& check) {
    std::vector<HookExecutionReceipt> out;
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
        if (claim.kind == Claim::Refuse) {
            // Its earlier attempt did not succeed (it failed, timed out, never
            // started, or has not ended yet): not run again, and it fails
            // again as it did.
            HookExecutionReceipt refused = local_receipt(
                job->invocation, job->attempt, HookExecutionStatus::Failed,
                "hook " + d.definition_id + " is not run again: it is not idempotent and its earlier attempt " +
                    "for this event did not succeed");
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
        job->event = event;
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
        impl_->submit(job);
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

// ---- runtime ---------------------------------------------------------------

HookRuntime::HookRuntime() = default;
HookRuntime::HookRuntime(std::shared_ptr<MandatoryHookRunner> runner, std::chrono::milliseconds timeout)
    : runner_(std::move(runner)), timeout_(timeout) {
    if (!runner_) throw std::invalid_argument("hook runtime: a runner is required");
    if (timeout_.count() <= 0) throw std::invalid_argument("hook runtime: timeout must be positive");
}
HookRuntime::~HookRuntime() = default;

std::vector<HookExecutionReceipt> HookRuntime::publish(HookPhase phase, const RuntimeEvent& event,
                                                      const HookWaitCheck& check) {
    if (!runner_) return {};
    const bool blocks = phase != HookPhase::RunFailed && phase != HookPhase::RunCancelled;
    return runner_->run_phase(phase, event, timeout_, blocks, blocks ? check : HookWaitCheck{});
}

}  // namespace zelmarik
