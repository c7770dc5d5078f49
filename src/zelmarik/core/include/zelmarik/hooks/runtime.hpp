#pragma once
// The mandatory hook runner: which definitions an event reaches, how a hook's
// input is formed, how each execution is journaled, and what a failure does.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <zelmarik/export.hpp>
#include <zelmarik/hooks/definitions.hpp>
#include <zelmarik/json.hpp>
#include <zelmarik/tool.hpp>

namespace zelmarik {

// One lifecycle event of a run. event_id identifies the event within its run;
// with a definition id it forms the invocation id, so a replayed event maps
// to the same invocations.
struct ZK_API RuntimeEvent {
    std::string type;         // the phase name, e.g. "CheckpointPublished"
    std::string owner_scope;  // the thread id of the run
    std::string run_id;
    std::string event_id;
    json data;
};

struct ZK_API HookInvocation {
    std::string invocation_id;  // definition_id "@" event_id
    std::string target_id;
    std::string definition_id;
    HookPhase phase = HookPhase::MessageAdmitted;
    json input;
};

// What a hook target offers; definitions must not ask for more.
struct ZK_API HookTargetContract {
    const Tool* tool = nullptr;
    std::set<std::string, std::less<>> capabilities;
    ToolEffectClass effect = ToolEffectClass::Unknown;
};

// Receipt status values.
enum class HookExecutionStatus : std::uint8_t { Pending = 1, Running = 2, Succeeded = 3, Failed = 4, TimedOut = 5 };

struct ZK_API HookExecutionReceiptData {
    std::string invocation_id;
    std::uint32_t attempt = 0;
    std::uint8_t status = 0;  // HookExecutionStatus
    std::string idempotency_key;
    std::uint8_t final_attempt = 0;  // 1: no further attempt follows this one
    bool completed = false;
    std::string summary;
    std::string error;
};

class ZK_API HookExecutionReceipt {
public:
    // Checks: non-empty ids, attempt >= 1, a known status, completed exactly
    // when the status is Succeeded. std::invalid_argument otherwise.
    static HookExecutionReceipt create(HookExecutionReceiptData data);
    const HookExecutionReceiptData& data() const noexcept { return data_; }
    HookExecutionStatus status() const noexcept { return static_cast<HookExecutionStatus>(data_.status); }

private:
    explicit HookExecutionReceipt(HookExecutionReceiptData data) : data_(std::move(data)) {}
    HookExecutionReceiptData data_;
};

struct ZK_API HookExecutionAttempt {
    HookExecutionReceipt receipt;
    std::vector<json> artifacts;  // context artifacts the hook produced
};

using HookTargetLookup = std::function<std::optional<HookTargetContract>(std::string_view)>;
using HookExecutor = std::function<asio::awaitable<HookExecutionAttempt>(const HookInvocation&, const RuntimeEvent&,
                                                                         std::uint32_t, ToolExecutionContext)>;
using HookArtifactSink = std::function<void(const HookInvocation&, const std::vector<json>&)>;

// An awaitable that runs work when first awaited and completes with its
// result (or exception). Its coroutine frame lives in this library, so hosts
// built as other shared objects can hand it to the runner safely.
ZK_API asio::awaitable<HookExecutionAttempt> lazy_hook_attempt(std::function<HookExecutionAttempt()> work);

// The admitted definitions. The set of texts names the host input mappers
// that HostMapper definitions may use.
class ZK_API HookRegistry {
public:
    HookRegistry(HookTargetLookup lookup, std::set<std::string, std::less<>> host_mapper_ids);
    ~HookRegistry();
    // Checks the definition again (its data may have changed since create),
    // then against its target's contract. std::invalid_argument otherwise.
    void admit(HookDefinition definition);
    // The definitions of a phase in run order: priority ascending, then id.
    std::vector<HookDefinition> definitions_for(HookPhase phase) const;
    std::optional<HookTargetContract> contract(std::string_view target_id) const { return lookup_(target_id); }

private:
    HookTargetLookup lookup_;
    std::set<std::string, std::less<>> host_mapper_ids_;
    mutable std::mutex mutex_;
    std::vector<HookDefinition> definitions_;
};

class ZK_API HookJournal {
public:
    virtual ~HookJournal();
    virtual void record(const HookExecutionReceipt& receipt) = 0;
    virtual std::vector<HookExecutionReceipt> receipts(std::string_view invocation_id) const = 0;
};

class ZK_API InMemoryHookJournal : public HookJournal {
public:
    InMemoryHookJournal();
    ~InMemoryHookJournal() override;
    void record(const HookExecutionReceipt& receipt) override;
    std::vector<HookExecutionReceipt> receipts(std::string_view invocation_id) const override;
    std::vector<HookExecutionReceipt> all() const;

private:
    mutable std::mutex mutex_;
    std::vector<HookExecutionReceipt> receipts_;
};

// True when the predicate holds for the event.
ZK_API bool hook_predicate_matches(const HookPredicate& predicate, const RuntimeEvent& event);
// The hook input the mapper forms from the event.
ZK_API json map_hook_input(const HookInputMapper& mapper, const RuntimeEvent& event);

// Runs executions on one thread of its own, started with the first one.
class ZK_API MandatoryHookRunner {
public:
    MandatoryHookRunner(std::shared_ptr<HookJournal> journal, std::shared_ptr<const HookRegistry> registry,
                        HookExecutor executor, HookArtifactSink artifact_sink, std::string name);
    ~MandatoryHookRunner();
    MandatoryHookRunner(const MandatoryHookRunner&) = delete;
    MandatoryHookRunner& operator=(const MandatoryHookRunner&) = delete;

    const std::string& name() const noexcept { return name_; }
    const HookRegistry& registry() const noexcept { return *registry_; }
    HookJournal& journal() const noexcept { return *journal_; }

    // Runs the definitions of the phase that the event matches, in order.
    // Blocking hooks are waited for (at most timeout each); observational
    // ones are only started. Returns the receipts of the waited executions.
    // Throws HookBoundaryBlocked when a blocking, fail-closed hook fails or
    // times out and block_on_failure is set.
    std::vector<HookExecutionReceipt> run_phase(HookPhase phase, const RuntimeEvent& event,
                                                std::chrono::milliseconds timeout, bool block_on_failure);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
    std::shared_ptr<HookJournal> journal_;
    std::shared_ptr<const HookRegistry> registry_;
    std::string name_;
    std::shared_ptr<const HookExecutor> executor_;
    HookArtifactSink sink_;
};

}  // namespace zelmarik
