// The hook registry, journal, runner and runtime.
#include <zelmarik/hook_runtime.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <zelmarik/thread_hooks.hpp>

namespace zelmarik {

// ---- receipts -------------------------------------------------------------

HookExecutionReceipt HookExecutionReceipt::create(HookExecutionReceiptData data) {
    if (data.invocation_id.empty()) throw std::invalid_argument("hook receipt: invocation_id must not be empty");
    if (data.idempotency_key.empty()) throw std::invalid_argument("hook receipt: idempotency_key must not be empty");
    if (data.attempt == 0) throw std::invalid_argument("hook receipt: attempt must be at least 1");
    if (data.status < 1 || data.status > 5) throw std::invalid_argument("hook receipt: unknown status");
    if (data.completed != (data.status == static_cast<std::uint8_t>(HookExecutionStatus::Succeeded)))
        throw std::invalid_argument("hook receipt: completed must be set exactly for a succeeded execution");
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
InMemoryHookJournal::InMemoryHookJournal() = default;
InMemoryHookJournal::~InMemoryHookJournal() = default;

void InMemoryHookJournal::record(const HookExecutionReceipt& receipt) {
    std::lock_guard lock(mutex_);
    receipts_.push_back(receipt);
}

std::vector<HookExecutionReceipt> InMemoryHookJournal::receipts(std::string_view invocation_id) const {
    std::lock_guard lock(mutex_);
    std::vector<HookExecutionReceipt> out;
    for (const auto& r : receipts_)
        if (r.data().invocation_id == invocation_id) out.push_back(r);
    return out;
}

std::vector<HookExecutionReceipt> InMemoryHookJournal::all() const {
    std::lock_guard lock(mutex_);
    return receipts_;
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

// The runner's thread and queue. The thread holds a share of them, so a
// runner whose last share goes on that thread itself ends cleanly.
struct MandatoryHookRunner::Impl : std::enable_shared_from_this<Impl> {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
    std::once_flag started;

    void start() {
        std::call_once(started, [this] {
            guard.emplace(io.get_executor());
            thread = std::thread([self = shared_from_this()] {
                EngineThreadScope scope;
                self->io.run();
            });
        });
    }

    // Lets queued executions finish, then ends the thread.
    void shutdown() {
        guard.reset();
        if (!thread.joinable()) return;
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
            return;
        }
        BlockingRegion blocking;
        thread.join();
    }
};

MandatoryHookRunner::MandatoryHookRunner(std::shared_ptr<HookJournal> journal,
                                         std::shared_ptr<const HookRegistry> registry, HookExecutor executor,
                                         HookArtifactSink artifact_sink, std::string name)
    : impl_(std::make_shared<Impl>()), journal_(std::move(journal)), registry_(std::move(registry)), name_(std::move(name)) {
    if (!journal_ || !registry_ || !executor) throw std::invalid_argument("hook runner: journal, registry and executor are required");
    executor_ = std::make_shared<const HookExecutor>(std::move(executor));
    sink_ = std::move(artifact_sink);
}

MandatoryHookRunner::~MandatoryHookRunner() { impl_->shutdown(); }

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

// Everything one execution refers to, alive until it completes.
struct Job {
    HookInvocation invocation;
    RuntimeEvent event;
    std::shared_ptr<const HookExecutor> executor;
    HookArtifactSink sink;
    std::shared_ptr<HookJournal> journal;
    std::uint32_t attempt = 1;
    std::promise<HookExecutionReceipt> done;
};

asio::awaitable<void> run_job(std::shared_ptr<Job> job) {
    std::optional<HookExecutionReceipt> receipt;
    try {
        // Built outside the co_await expression: no temporaries live across
        // the suspension.
        asio::awaitable<HookExecutionAttempt> pending =
            (*job->executor)(job->invocation, job->event, job->attempt, ToolExecutionContext());
        HookExecutionAttempt result = co_await std::move(pending);
        if (job->sink && !result.artifacts.empty()) job->sink(job->invocation, result.artifacts);
        receipt.emplace(std::move(result.receipt));
    } catch (const std::exception& e) {
        receipt.emplace(local_receipt(job->invocation, job->attempt, HookExecutionStatus::Failed, e.what()));
    } catch (...) {
        receipt.emplace(local_receipt(job->invocation, job->attempt, HookExecutionStatus::Failed, "unknown error"));
    }
    try {
        job->journal->record(*receipt);
    } catch (...) {
    }
    job->done.set_value(std::move(*receipt));
}

}  // namespace

std::vector<HookExecutionReceipt> MandatoryHookRunner::run_phase(HookPhase phase, const RuntimeEvent& event,
                                                                 std::chrono::milliseconds timeout,
                                                                 bool block_on_failure) {
    std::vector<HookExecutionReceipt> out;
    for (const HookDefinition& definition : registry_->definitions_for(phase)) {
        const HookDefinitionData& d = definition.data();
        if (!hook_predicate_matches(d.predicate, event)) continue;
        auto job = std::make_shared<Job>();
        job->invocation.invocation_id = d.definition_id + "@" + event.event_id;
        job->invocation.target_id = d.target_id;
        job->invocation.definition_id = d.definition_id;
        job->invocation.phase = phase;
        job->invocation.input = map_hook_input(d.input_mapper, event);
        // A non-idempotent hook runs at most once per invocation, also when
        // the event is published again (a resumed run).
        auto earlier = journal_->receipts(job->invocation.invocation_id);
        if (d.idempotency == HookIdempotency::NonIdempotent && !earlier.empty()) continue;
        job->attempt = static_cast<std::uint32_t>(earlier.size()) + 1;
        job->event = event;
        job->executor = executor_;
        job->sink = sink_;
        job->journal = journal_;
        auto future = job->done.get_future();
        impl_->start();
        asio::co_spawn(impl_->io, run_job(job), asio::detached);
        if (d.delivery == HookDelivery::DurableObservational) continue;
        std::future_status status;
        {
            BlockingRegion blocking;
            status = future.wait_for(timeout);
        }
        HookExecutionReceipt receipt =
            status == std::future_status::ready
                ? future.get()
                : local_receipt(job->invocation, job->attempt, HookExecutionStatus::TimedOut,
                                "hook " + d.definition_id + " timed out after " + std::to_string(timeout.count()) +
                                    " ms");
        if (status != std::future_status::ready) journal_->record(receipt);
        const bool failed = receipt.status() != HookExecutionStatus::Succeeded;
        out.push_back(receipt);
        if (failed && block_on_failure && d.failure_mode == HookFailureMode::FailClosed) {
            throw HookBoundaryBlocked("hook " + d.definition_id + " blocked " + std::string(hook_phase_name(phase)) +
                                      ": " + receipt.data().error);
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

std::vector<HookExecutionReceipt> HookRuntime::publish(HookPhase phase, const RuntimeEvent& event) {
    if (!runner_) return {};
    const bool blocks = phase != HookPhase::RunFailed && phase != HookPhase::RunCancelled;
    return runner_->run_phase(phase, event, timeout_, blocks);
}

}  // namespace zelmarik
