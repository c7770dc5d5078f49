#pragma once
// The mandatory hook runner: which definitions an event reaches, how a hook's
// input is formed, how each execution is journaled, and what a failure does.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/hooks/definitions.hpp>
#include <zelmarik/core/hooks/predicates.hpp>
#include <zelmarik/core/hooks/receipts.hpp>
#include <zelmarik/core/hooks/registry.hpp>
#include <zelmarik/core/hooks/runtime_event.hpp>
#include <zelmarik/core/json.hpp>
#include <zelmarik/core/tool.hpp>

namespace zelmarik {

namespace graph {
class CancelToken;
}

struct ZK_API HookInvocation {
    std::string invocation_id;  // definition_id "@" event_id
    std::string target_id;
    std::string definition_id;
    HookPhase phase = HookPhase::MessageAdmitted;
    json input;
};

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

// definition_id "@" event_id. An event id holding '@' is refused
// (std::invalid_argument): event ids escape it, so two pairs never share an
// invocation id.
ZK_API std::string hook_invocation_id(std::string_view definition_id, std::string_view event_id);

namespace hooks_detail {
class HeldBytes;
}

// On a hook thread, while it runs an execution: that execution's cancel
// token (else empty). It is cancelled when the execution's caller stops
// waiting for it (its timeout, its run's cancel or Ctrl-C) or, for one that
// is not waited for, when the run that published it is cancelled; so the
// host nests the work a callback starts (a run of another graph) under it,
// and that work ends with its caller.
ZK_API std::shared_ptr<graph::CancelToken> current_hook_cancel_token();

// How many hook executions the calling thread is nested in (0 outside any).
ZK_API std::size_t current_hook_depth() noexcept;

// While it lives, what the calling thread publishes counts as nested in at
// least `depth` hook executions: how a run started inside an execution
// carries its nesting to the worker threads its tasks run on, so that the
// runner's bound (kMaxNesting) covers a hook that runs its own fan-out.
class ZK_API HookNestingFloor {
public:
    explicit HookNestingFloor(std::size_t depth) noexcept;
    ~HookNestingFloor();
    HookNestingFloor(const HookNestingFloor&) = delete;
    HookNestingFloor& operator=(const HookNestingFloor&) = delete;

private:
    std::size_t previous_;
};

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
    // `caller`, when given, is the publishing run's (or call's) token: each
    // execution's own token is cancelled with it (current_hook_cancel_token);
    // else, published from inside a hook execution, with that execution's.
    std::vector<HookExecutionReceipt> run_phase(HookPhase phase, const RuntimeEvent& event,
                                                std::chrono::milliseconds timeout, bool block_on_failure,
                                                const HookWaitCheck& check = {},
                                                const std::shared_ptr<graph::CancelToken>& caller = nullptr);

    // Invocations whose attempts the runner counts (for deduplication): the
    // most recent ones, up to this many. Beyond them a NonIdempotent hook's
    // "at most once" holds only while the journal still has a receipt of the
    // invocation: the window of the promise.
    static constexpr std::size_t kDedupCapacity = 65536;

    // Hook executions nested in one another at most (a hook's callback that
    // publishes to a hook runtime, whose hook publishes again, ...): an
    // execution deeper than this fails without running.
    static constexpr std::size_t kMaxNesting = 8;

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
    std::shared_ptr<hooks_detail::HeldBytes> held_;  // what executions in flight hold of events and inputs
    std::shared_ptr<HookJournal> journal_;
    std::shared_ptr<const HookRegistry> registry_;
    std::string name_;
    std::shared_ptr<const HookExecutor> executor_;
    HookArtifactSink sink_;
};

}  // namespace zelmarik
