#pragma once
// The mandatory hook runner: which definitions an event reaches, how a hook's
// input is formed, how each execution is journaled, and what a failure does.
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/hooks/definitions.hpp>
#include <zelmarik/core/json.hpp>
#include <zelmarik/core/tool.hpp>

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

// What a receipt keeps of a hook's text: the text itself when it is UTF-8 and
// short, else the excerpt a dispatch outcome keeps (4 KiB, ending in "...").
ZK_API std::string hook_text_excerpt(std::string text);

class ZK_API HookExecutionReceipt {
public:
    // Checks: non-empty ids, attempt >= 1, a known status, completed exactly
    // when the status is Succeeded. std::invalid_argument otherwise. The
    // summary and error are kept as hook_text_excerpt gives them.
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
    // An interruption the host wants raised where the execution is waited
    // for, after its receipt is journaled (a Python KeyboardInterrupt or
    // SystemExit raised by a callback). See HookHostHooks.
    std::exception_ptr interrupt = nullptr;
};

using HookTargetLookup = std::function<std::optional<HookTargetContract>(std::string_view)>;
using HookExecutor = std::function<asio::awaitable<HookExecutionAttempt>(const HookInvocation&, const RuntimeEvent&,
                                                                         std::uint32_t, ToolExecutionContext)>;
using HookArtifactSink = std::function<void(const HookInvocation&, const std::vector<json>&)>;
// Called on the waiting thread while it waits for a hook; throws to end the
// wait (the run's cancellation and deadline). The execution goes on unwaited.
using HookWaitCheck = std::function<void()>;

using HookDirectExecutor = std::function<HookExecutionAttempt(const HookInvocation&, const RuntimeEvent&,
                                                               std::uint32_t)>;

// What a host adds to the runner: its part of the waits, and optionally a
// direct way to run an execution.
struct ZK_API HookHostHooks {
    // Used in place of the executor when set: called on the hook thread with
    // no coroutine frame between that thread's start and the host. For a
    // host that may end a thread where it stands (Python ends a thread that
    // asks for its lock while the interpreter exits): the unwinding then
    // passes through the runner untouched.
    HookDirectExecutor execute;
    // Called on a thread that waits for a hook, before the wait and then every
    // few milliseconds. With may_throw it may throw to end the wait (the
    // exception leaves run_phase); without, it must not throw and returns true
    // to end the wait. For a host whose main thread must see its signals.
    std::function<bool(bool may_throw)> poll;
    // Receives the interrupt of an execution that no one waits for any more
    // (observational, timed out or abandoned). Runs on the runner's thread.
    std::function<void(std::exception_ptr)> unclaimed_interrupt;
};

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

// Keeps the most recent `capacity` receipts, in order, and fewer when they
// pass `max_bytes` together (ids and texts; the latest receipt is always
// kept), with an index by invocation id: recording and looking up cost the
// same at any size.
class ZK_API InMemoryHookJournal : public HookJournal {
public:
    static constexpr std::size_t kDefaultCapacity = 10000;
    static constexpr std::size_t kDefaultMaxBytes = std::size_t{32} << 20;
    InMemoryHookJournal();
    explicit InMemoryHookJournal(std::size_t capacity, std::size_t max_bytes = kDefaultMaxBytes);
    ~InMemoryHookJournal() override;
    void record(const HookExecutionReceipt& receipt) override;
    std::vector<HookExecutionReceipt> receipts(std::string_view invocation_id) const override;
    std::vector<HookExecutionReceipt> all() const;
    std::size_t capacity() const noexcept { return capacity_; }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::size_t capacity_;
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    mutable std::mutex mutex_;
    std::deque<HookExecutionReceipt> receipts_;  // receipts_[i] has sequence number first_ + i
    std::uint64_t first_ = 0;
    // By the hash of the invocation id (the id itself is kept once, in its
    // receipts): the sequence numbers of the receipts whose ids have it.
    std::unordered_map<std::size_t, std::deque<std::uint64_t>> index_;
};

// definition_id "@" event_id. An event id holding '@' is refused
// (std::invalid_argument): event ids escape it, so two pairs never share an
// invocation id.
ZK_API std::string hook_invocation_id(std::string_view definition_id, std::string_view event_id);

// True when the predicate holds for the event.
ZK_API bool hook_predicate_matches(const HookPredicate& predicate, const RuntimeEvent& event);
// The hook input the mapper forms from the event.
ZK_API json map_hook_input(const HookInputMapper& mapper, const RuntimeEvent& event);

// Runs each execution on a thread of its own pool: a slow or abandoned
// execution never delays another. Threads are started as needed and end
// after a while idle; the runner never waits for them.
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

    // Set once, before the first run_phase.
    void set_host_hooks(HookHostHooks hooks);

    // Runs the definitions of the phase that the event matches, in order.
    // Blocking hooks are waited for (at most timeout each, counted from their
    // own start); observational ones are only started. Returns the receipts
    // of the waited executions. Throws HookBoundaryBlocked when a blocking,
    // fail-closed hook fails or times out and block_on_failure is set; what
    // `check` or the host's poll throws ends the wait and leaves as it is.
    std::vector<HookExecutionReceipt> run_phase(HookPhase phase, const RuntimeEvent& event,
                                                std::chrono::milliseconds timeout, bool block_on_failure,
                                                const HookWaitCheck& check = {});

    // Invocations whose attempts the runner counts (for deduplication): the
    // most recent ones, up to this many. Beyond them a NonIdempotent hook's
    // "at most once" holds only while the journal still has a receipt of the
    // invocation: the window of the promise.
    static constexpr std::size_t kDedupCapacity = 65536;

private:
    struct Impl;
    struct Attempts;
    struct Claim {
        enum Kind { Run, Skip, Refuse } kind;
        std::uint32_t attempt;
    };
    // Run: a new execution with this attempt number. Skip: a non-idempotent
    // invocation already succeeded. Refuse: its earlier attempt did not (or
    // has not yet) succeeded, so it is neither run again nor passed.
    Claim claim_attempt(const std::string& invocation_id, bool non_idempotent);
    std::shared_ptr<Attempts> attempts_;
    HookHostHooks host_;
    std::shared_ptr<const HookDirectExecutor> direct_;
    std::shared_ptr<Impl> impl_;
    std::shared_ptr<HookJournal> journal_;
    std::shared_ptr<const HookRegistry> registry_;
    std::string name_;
    std::shared_ptr<const HookExecutor> executor_;
    HookArtifactSink sink_;
};

}  // namespace zelmarik
