#pragma once
// Receipt-journaled model calls: the controlled provider (one dispatch for an
// assembly receipt), the runtime interposition controller (turn assembly from
// an active epoch, provider-phase hooks, dispatch) and the strict runtime
// profile. Engines hold a controller by shared pointer
// (GraphEngine::set_runtime_interposition); their llm_call nodes then call the
// model through it. Rules: docs/runtime-context.md, "Controlled dispatch".
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/export.hpp>
#include <zelmarik/core/hooks/definitions.hpp>
#include <zelmarik/core/provider.hpp>
#include <zelmarik/core/runtime_context/assembly.hpp>

namespace zelmarik {

class HookRuntime;

namespace graph {
class GraphEngine;
}

// A new dispatch id: "dispatch-" and 32 hex digits of a random 128-bit value
// (getrandom(2)).
ZK_API std::string new_dispatch_id();

// The dispatch id of a routed call that has an identity of its own (`key`:
// where in which run, see invoke): "dispatch-" and the first 32 hex digits
// of the SHA-256 of the key, and of the key with "\nagain <n>" for the n-th
// call made again after its earlier dispatches failed.
ZK_API std::string routed_dispatch_id(std::string_view key, std::uint64_t again);

class ZK_API ControlledProvider {
public:
    ControlledProvider(std::shared_ptr<Provider> provider, std::shared_ptr<ProviderDispatchReceiptStore> receipts,
                       std::string provider_binding_identity);
    ~ControlledProvider();

    // Persists the dispatch receipt, calls the provider (streaming to the
    // request's callback when it streams), settles the outcome, and returns
    // the answer or rethrows the provider's error.
    // Once the provider is called, an outcome is settled whatever follows:
    // Succeeded when it answered (also when the caller's chunk callback
    // failed: that error is raised after settling, and no further chunk
    // reaches the callback), Failed when it failed, ReconciliationRequired
    // when cancelled. Error texts: <zelmarik/core/runtime_context/dispatch_errors.hpp>.
    ChatCompletion dispatch(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                            CompletionRequest request);

    // Texts masked in the error texts of outcomes. Set before the first
    // dispatch (not synchronised with dispatches in flight).
    void set_secrets(std::vector<std::string> secrets);
    const std::vector<std::string>& secrets() const noexcept { return secrets_; }

private:
    friend class RuntimeInterpositionController;
    // Looks at an answer before the dispatch's outcome is written; an error
    // it raises discards the answer (the caller never gets it).
    using AnswerCheck = std::function<void(const ChatCompletion&)>;
    // The dispatch itself, for a request whose digest `digest` is known to
    // be the assembly receipt's (the controller's own assembled turn). An
    // answer `accept` (may be empty) refuses settles Failed with its digest
    // and why it was discarded, and the refusal is raised.
    ChatCompletion dispatch_assembled(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                                      CompletionRequest request, std::string digest, const AnswerCheck& accept = {});
    // The same, its errors unmasked but those of the call itself, which it
    // masks as it records them (and then sets `shown`).
    ChatCompletion journaled_call(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                                  CompletionRequest request, std::string digest, const AnswerCheck& accept,
                                  bool& shown);

    std::shared_ptr<Provider> provider_;
    std::shared_ptr<ProviderDispatchReceiptStore> receipts_;
    ProviderDispatchOutcomeStore* outcomes_;
    std::string identity_;
    std::vector<std::string> secrets_;
};

// Publishes a provider-phase event of an engine run's model call: through
// `controller_hooks` under `event_id` when the controller has a hook runtime,
// else through the run's own. Either way the event carries the run's data
// and its waits end with the run's cancel and deadline.
using ProviderHookPublisher = std::function<void(HookPhase, json data,
                                                 const std::shared_ptr<HookRuntime>& controller_hooks,
                                                 std::string_view event_id)>;

class ZK_API RuntimeInterpositionController {
public:
    RuntimeInterpositionController(std::shared_ptr<Provider> provider, std::shared_ptr<ContextStore> context_store,
                                   std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store,
                                   std::string provider_binding_identity, std::uint64_t max_input_tokens,
                                   std::vector<std::string> static_required_skill_artifact_ids);
    // The same with required context artifacts besides the skills.
    RuntimeInterpositionController(std::shared_ptr<Provider> provider, std::shared_ptr<ContextStore> context_store,
                                   std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store,
                                   std::string provider_binding_identity, std::uint64_t max_input_tokens,
                                   RuntimeContextRequirements requirements);
    ~RuntimeInterpositionController();
    RuntimeInterpositionController(const RuntimeInterpositionController&) = delete;
    RuntimeInterpositionController& operator=(const RuntimeInterpositionController&) = delete;

    void activate(std::string owner_id, ContextEpoch epoch);
    void clear();
    bool active() const;
    void set_hook_runtime(std::shared_ptr<HookRuntime> runtime);
    std::shared_ptr<HookRuntime> hook_runtime() const;
    // As ControlledProvider::set_secrets: before the first invoke.
    void set_secrets(std::vector<std::string> secrets) { dispatcher_.set_secrets(std::move(secrets)); }

    // One model call of the active epoch. `on_chunk` (may be empty) is called
    // on this thread while the call runs.
    ChatCompletion invoke(CompletionParams params, ChunkCallback on_chunk);
    // The same for an engine run: the provider phases go to `run_publisher`
    // (may be empty), with the controller's hook runtime when it has one.
    // `dispatch_key` (may be empty: a random id) names the call within its
    // run, the same when the call is made again (its step resumed after a
    // crash): its dispatch id is made from it (routed_dispatch_id), so a
    // dispatch admitted and never settled is not called again but settled
    // ReconciliationRequired (ControlledProvider::dispatch).
    ChatCompletion invoke(CompletionParams params, ChunkCallback on_chunk, const ProviderHookPublisher& fallback,
                          std::string_view dispatch_key = {});

private:
    // `dispatched` is true while the dispatch runs: its errors leave it masked.
    ChatCompletion invoke_unmasked(CompletionParams params, ChunkCallback on_chunk,
                                   const ProviderHookPublisher& fallback, std::string_view dispatch_key,
                                   bool& dispatched);
    // The id for the call named `key`: the first of its sequence whose
    // dispatch is not journaled Failed. Ends with the call's cancel.
    std::string routed_dispatch(std::string_view key, const CompletionParams& params);
    struct Active {
        std::string owner_id;
        ContextEpoch epoch;
    };

    std::shared_ptr<Provider> provider_;
    std::shared_ptr<ContextStore> context_store_;
    std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store_;
    ControlledProvider dispatcher_;
    RuntimeTurnAssembler assembler_;
    mutable ForkSafeMutex mu_;
    std::optional<Active> active_;
    std::shared_ptr<HookRuntime> hooks_;
};

struct ZK_API StrictRuntimeProfileConfig {
    std::shared_ptr<Provider> provider;
    std::shared_ptr<DurableContextStore> context_store;
    std::shared_ptr<DurableProviderDispatchReceiptStore> dispatch_store;
    std::shared_ptr<HookRuntime> hook_runtime;
    std::string provider_binding_identity;
    std::uint64_t max_input_tokens = 0;
    std::vector<std::string> required_context_artifact_ids;
    std::vector<std::string> required_skill_artifact_ids;
    // Texts masked in the error texts of outcomes.
    std::vector<std::string> secrets;
};

class ZK_API StrictRuntimeProfile {
public:
    explicit StrictRuntimeProfile(StrictRuntimeProfileConfig config);
    ~StrictRuntimeProfile();
    StrictRuntimeProfile(const StrictRuntimeProfile&) = delete;
    StrictRuntimeProfile& operator=(const StrictRuntimeProfile&) = delete;

    void activate(std::string owner_id, ContextEpoch epoch);
    void clear();
    bool active() const;
    // Installs this profile's controller and hook runtime on `engine`.
    void attach(graph::GraphEngine& engine);
    const std::shared_ptr<RuntimeInterpositionController>& interposition() const noexcept { return controller_; }
    const std::shared_ptr<HookRuntime>& hooks() const noexcept { return config_.hook_runtime; }
    const std::shared_ptr<DurableContextStore>& context_store() const noexcept { return config_.context_store; }
    const std::shared_ptr<DurableProviderDispatchReceiptStore>& dispatch_store() const noexcept {
        return config_.dispatch_store;
    }

private:
    StrictRuntimeProfileConfig config_;
    std::shared_ptr<RuntimeInterpositionController> controller_;
};

}  // namespace zelmarik
