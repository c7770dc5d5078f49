// The controlled provider, runtime interposition and the strict profile.
#include <zelmarik/core/runtime_context/interposition.hpp>

#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

#include <sys/random.h>

#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/engine/engine.hpp>
#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/core/graph/cancel.hpp>
#include <zelmarik/core/hooks/hook_runtime.hpp>
#include <zelmarik/core/runtime_context/dispatch_errors.hpp>

#include "message_json.hpp"

namespace zelmarik {

namespace {

template <class T>
std::shared_ptr<T> required(std::shared_ptr<T> p, const char* owner, const char* what) {
    if (!p) throw std::invalid_argument(std::string("zelmarik: ") + owner + ": " + what + " is required");
    return p;
}

ProviderDispatchOutcomeStore* outcome_store(ProviderDispatchReceiptStore* store) {
    auto* o = dynamic_cast<ProviderDispatchOutcomeStore*>(store);
    if (o == nullptr) throw std::invalid_argument("zelmarik: ControlledProvider: the receipt store keeps no outcomes");
    return o;
}

// The SHA-256 of the canonical answer {"message", "stop_reason"}, written
// straight into one buffer. Any bytes have a digest (an answer that is not
// UTF-8 still gets one), so a call that was answered is always journaled.
std::string response_digest(const ChatCompletion& c) {
    std::string text;
    text.reserve(256 + c.message.content.size() + c.message.reasoning.size());
    text += "{\"message\":";
    runtime_context_detail::write_message(text, c.message, true);
    text += ",\"stop_reason\":";
    canonical::append_string_lossless(text, c.stop_reason);
    text.push_back('}');
    return canonical::sha256_hex(text);
}

// The outcome of the dispatch whose receipt has the id `receipt_id`.
ProviderDispatchOutcomeReceipt make_outcome(const std::string& dispatch_id, const std::string& receipt_id,
                                            ProviderDispatchState state, std::string digest, std::string error) {
    ProviderDispatchOutcomeReceiptData d;
    d.dispatch_id = dispatch_id;
    d.dispatch_receipt_id = receipt_id;
    d.state = state;
    d.response_digest = std::move(digest);
    d.error = std::move(error);
    if (d.state == ProviderDispatchState::Failed && d.error.empty()) d.error = "unknown error";
    return ProviderDispatchOutcomeReceipt::create(std::move(d));
}

void check_settled(ProviderDispatchOutcomePutResult r, const std::string& dispatch_id) {
    if (r == ProviderDispatchOutcomePutResult::Stored || r == ProviderDispatchOutcomePutResult::AlreadyPresent) return;
    throw std::runtime_error("zelmarik: dispatch '" + dispatch_id + "': the receipt store refused its outcome");
}

}  // namespace

std::string new_dispatch_id() {
    // Straight from the kernel (getrandom(2)): no library state that the
    // process's exit tears down while a daemon thread still dispatches, and
    // nothing shared with a parent after fork().
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            throw std::runtime_error("zelmarik: no randomness for a dispatch id");
        }
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id = "dispatch-";
    for (unsigned char b : bytes) {
        id.push_back(kHex[b >> 4]);
        id.push_back(kHex[b & 0xF]);
    }
    return id;
}

std::string routed_dispatch_id(std::string_view key, std::uint64_t again) {
    std::string text(key);
    if (again > 0) text += "\nagain " + std::to_string(again);
    return "dispatch-" + canonical::sha256_hex(text).substr(0, 32);
}

// --- controlled provider --------------------------------------------------

ControlledProvider::ControlledProvider(std::shared_ptr<Provider> provider,
                                       std::shared_ptr<ProviderDispatchReceiptStore> receipts,
                                       std::string provider_binding_identity)
    : provider_(required(std::move(provider), "ControlledProvider", "a provider")),
      receipts_(required(std::move(receipts), "ControlledProvider", "a receipt store")),
      outcomes_(outcome_store(receipts_.get())),
      identity_(std::move(provider_binding_identity)) {
    if (identity_.empty()) {
        throw std::invalid_argument("zelmarik: ControlledProvider: provider_binding_identity must not be empty");
    }
}

ControlledProvider::~ControlledProvider() = default;

void ControlledProvider::set_secrets(std::vector<std::string> secrets) { secrets_ = std::move(secrets); }

namespace {

// The caller's chunk callback as the provider sees it: an error it raises
// is kept for the caller and no further chunk reaches it, while the call
// itself runs on to its answer, so that the journal records what the
// provider did.
// Chunks may come from any thread; no lock is held while the callback runs
// (it may wait for a lock of the host's own).
struct CallerChunks {
    ChunkCallback callback;
    std::atomic<bool> failed{false};
    std::mutex mutex;  // guards error
    std::exception_ptr error;

    void deliver(const std::string& chunk) {
        if (failed.load(std::memory_order_acquire)) return;
        try {
            callback(chunk);
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!error) error = std::current_exception();
            failed.store(true, std::memory_order_release);
        }
    }

    std::exception_ptr first_error() {
        std::lock_guard lock(mutex);
        return error;
    }
};

// The calls of this process that are dispatching an id, by store: a
// dispatch found journaled and unsettled is another thread's call in flight
// when one is counted here, else one that an earlier process admitted and
// never settled (it ended during the call). Every call is counted before it
// asks the store to admit the id and until it has settled it, so a call
// that the store admitted is counted for as long as it is in flight; which
// call makes the dispatch is the store's answer (Stored), never this count.
class DispatchesInFlight {
public:
    void enter(const void* store, const std::string& id) {
        std::lock_guard lock(mutex_);
        ++calls_[{store, id}];
    }
    void leave(const void* store, const std::string& id) {
        std::lock_guard lock(mutex_);
        auto it = calls_.find({store, id});
        if (it != calls_.end() && --it->second == 0) calls_.erase(it);
    }
    // The calls counted for the id besides the caller's own.
    std::size_t others(const void* store, const std::string& id) {
        std::lock_guard lock(mutex_);
        auto it = calls_.find({store, id});
        return it == calls_.end() ? 0 : it->second - 1;
    }

private:
    ForkSafeMutex mutex_;  // held only to look up or change the counts
    std::map<std::pair<const void*, std::string>, std::size_t> calls_;
};

DispatchesInFlight& dispatches_in_flight() {
    static auto* const in_flight = new DispatchesInFlight();  // never destroyed: daemon threads may dispatch at exit
    return *in_flight;
}

struct InFlight {
    const void* store;
    const std::string& id;
    InFlight(const void* s, const std::string& i) : store(s), id(i) { dispatches_in_flight().enter(s, i); }
    ~InFlight() { dispatches_in_flight().leave(store, id); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    bool others_in_flight() const { return dispatches_in_flight().others(store, id) > 0; }
};

const char* state_name(ProviderDispatchState state) {
    switch (state) {
        case ProviderDispatchState::Unavailable: return "Unavailable";
        case ProviderDispatchState::Missing: return "Missing";
        case ProviderDispatchState::AdmittedPending: return "AdmittedPending";
        case ProviderDispatchState::Succeeded: return "Succeeded";
        case ProviderDispatchState::Failed: return "Failed";
        case ProviderDispatchState::ReconciliationRequired: return "ReconciliationRequired";
    }
    return "unknown";
}

}  // namespace

ChatCompletion ControlledProvider::dispatch(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                                            CompletionRequest request) {
    std::string digest = RuntimeTurnAssembler::normalized_request_digest(request.params);
    if (digest != assembly.normalized_request_digest()) {
        throw std::invalid_argument("zelmarik: dispatch '" + dispatch_id +
                                    "': the request is not the one its assembly receipt describes");
    }
    return dispatch_assembled(std::move(dispatch_id), assembly, std::move(request), std::move(digest));
}

ChatCompletion ControlledProvider::dispatch_assembled(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                                                      CompletionRequest request, std::string digest,
                                                      const AnswerCheck& accept) {
    // Whatever leaves the dispatch shows no configured secret; the errors
    // of the call itself are masked as their outcome is written.
    bool shown = false;
    try {
        return journaled_call(std::move(dispatch_id), assembly, std::move(request), std::move(digest), accept, shown);
    } catch (...) {
        if (shown) throw;
        rethrow_masked(std::current_exception(), secrets_);
    }
}

ChatCompletion ControlledProvider::journaled_call(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                                                  CompletionRequest request, std::string digest,
                                                  const AnswerCheck& accept, bool& shown) {
    ProviderDispatchReceiptData d;
    d.dispatch_id = dispatch_id;
    d.provider_binding_identity = identity_;
    d.assembly_receipt_id = assembly.id();
    d.normalized_request_digest = std::move(digest);
    d.model = request.params.model;
    const auto receipt = ProviderDispatchReceipt::create(std::move(d));
    const InFlight in_flight(receipts_.get(), dispatch_id);
    const auto persisted = receipts_->persist(receipt);
    auto settle = [&](ProviderDispatchState state, std::string digest, std::string error) {
        check_settled(outcomes_->settle(dispatch_id, make_outcome(dispatch_id, receipt.id(), state, std::move(digest),
                                                                  std::move(error))),
                      dispatch_id);
    };
    if (persisted != ProviderDispatchReceiptPutResult::Stored) {
        const std::string refused = "zelmarik: dispatch '" + dispatch_id + "' is already journaled";
        // Asked before the store: a call of this process that the store
        // admitted is counted until it has settled.
        const bool live_here = in_flight.others_in_flight();
        if (persisted != ProviderDispatchReceiptPutResult::AlreadyPresent) {
            // Another request under the id (a routed call whose turn is
            // assembled differently now): what the store holds says what
            // became of the call it admitted.
            const ProviderDispatchHeld held = receipts_->held(dispatch_id);
            if (held.state != ProviderDispatchState::AdmittedPending || live_here) {
                throw DispatchRefused(refused + " for another request (" +
                                      (held.state == ProviderDispatchState::AdmittedPending
                                           ? std::string("AdmittedPending: in flight")
                                           : std::string(state_name(held.state))) +
                                      "); a dispatch id is never dispatched twice");
            }
            // Admitted for that request by a process that ended during the
            // call: the provider may have acted on it, and what it answered
            // is unknown. Flagged under the receipt the store holds.
            const std::string unknown =
                refused + " for another request (AdmittedPending: admitted for another request and never settled, "
                          "its process ended during the call, so its outcome is unknown); it is not dispatched again";
            if (held.receipt_id.empty()) {
                throw DispatchRefused(unknown +
                                      "; the receipt store does not name the receipt it holds (it defines no held()), "
                                      "so it is not marked ReconciliationRequired: find out what the provider did and "
                                      "settle it Succeeded or Failed");
            }
            const ProviderDispatchOutcomePutResult flagged = outcomes_->settle(
                dispatch_id,
                make_outcome(dispatch_id, held.receipt_id, ProviderDispatchState::ReconciliationRequired, "",
                             "the dispatch was admitted for another request and never settled (its process ended "
                             "during the call); it was not dispatched again"));
            if (flagged != ProviderDispatchOutcomePutResult::Stored &&
                flagged != ProviderDispatchOutcomePutResult::AlreadyPresent) {
                throw DispatchRefused(unknown + "; the receipt store refused to mark it ReconciliationRequired");
            }
            throw DispatchRefused(unknown +
                                  " and is now ReconciliationRequired: find out what the provider did and settle it "
                                  "Succeeded or Failed");
        }
        // The same dispatch was admitted before: made again after a crash (a
        // resumed step), or by another thread now. Never called twice.
        if (std::optional<ProviderDispatchOutcomeReceipt> known = outcomes_->outcome(dispatch_id, receipt.id())) {
            if (known->dispatch_id() != dispatch_id || known->dispatch_receipt_id() != receipt.id()) {
                throw std::runtime_error("zelmarik: dispatch '" + dispatch_id +
                                         "': the receipt store answered the outcome of another dispatch ('" +
                                         known->dispatch_id() + "')");
            }
            throw DispatchRefused(refused + " (" + state_name(known->state()) +
                                  "); a dispatch id is never dispatched twice");
        }
        if (live_here) {
            throw DispatchRefused(refused + " and in flight; a dispatch id is never dispatched twice");
        }
        // Admitted and never settled, by no call of this process: an earlier
        // one ended during the call. The provider may have acted on it.
        settle(ProviderDispatchState::ReconciliationRequired, "",
               "the dispatch was admitted and never settled (its process ended during the call); "
               "it was not dispatched again");
        throw DispatchRefused(
            refused + " (AdmittedPending: admitted and never settled, its process ended during the call); it is "
                      "not dispatched again and is now ReconciliationRequired: find out what the provider did and "
                      "settle it Succeeded or Failed");
    }
    // The call ends where it failed (the exception being handled): its
    // outcome is recorded and its error leaves masked. A store that cannot
    // record it raises its own failure, with the call's error kept as its
    // cause; but an error that ends the run (Ctrl-C: KeyboardInterrupt)
    // stays the one raised, the store's failure kept with it. An answer
    // the caller never got (`discarded`: its digest) is recorded with it.
    auto fail = [&](ProviderDispatchState state, std::string discarded = {}) {
        ShownError error = show_error(std::current_exception(), secrets_);
        // The host's "stop now" (Ctrl-C) came while the provider ran: it may
        // have acted on the request, as when the call is cancelled. Once it
        // answered, what it did is known.
        const bool stops_run = host_stops_run(error.error);
        if (stops_run && discarded.empty()) state = ProviderDispatchState::ReconciliationRequired;
        shown = true;
        try {
            if (!discarded.empty()) error.text = "the provider answered; its answer was discarded: " + error.text;
            settle(state, std::move(discarded), std::move(error.text));
        } catch (...) {
            if (!stops_run) rethrow_with_cause(std::current_exception(), error.error, secrets_);
            std::exception_ptr store_error;
            try {
                rethrow_masked(std::current_exception(), secrets_);
            } catch (...) {
                store_error = std::current_exception();
            }
            rethrow_with_cause(error.error, store_error, {});  // both masked already
        }
        std::rethrow_exception(error.error);
    };
    // A call cancelled while its receipt was written is not made; the
    // provider was not asked, so the dispatch failed.
    if (const auto& cancel = request.params.cancel_token; cancel && cancel->is_cancelled()) {
        try {
            throw graph::CancelledException("zelmarik: run cancelled");
        } catch (...) {
            fail(ProviderDispatchState::Failed);
        }
    }
    // From here on the provider is called: whatever happens, the dispatch
    // ends with an outcome that says what is known of the call.
    std::shared_ptr<CallerChunks> chunks;
    ChunkCallback on_chunk;
    if (request.stream && request.on_chunk) {
        chunks = std::make_shared<CallerChunks>();
        chunks->callback = std::move(request.on_chunk);
        on_chunk = [chunks](const std::string& chunk) { chunks->deliver(chunk); };
    }
    ChatCompletion completion;
    try {
        completion = provider_->invoke(request.params, std::move(on_chunk));
    } catch (const graph::CancelledException&) {
        // The provider may have acted on the request before it stopped.
        fail(ProviderDispatchState::ReconciliationRequired);
    } catch (...) {
        fail(ProviderDispatchState::Failed);
    }
    // The provider answered.
    std::string answer_digest;
    try {
        answer_digest = response_digest(completion);
    } catch (const std::exception&) {  // out of memory: the answer is not known to the journal
        fail(ProviderDispatchState::ReconciliationRequired);
    }
    // An answer refused before the caller got it (an AfterProviderResponse
    // hook blocked it) was never used: its dispatch failed, and a call made
    // again goes on under the next id (routed_dispatch). An answer whose
    // chunk callback failed is the caller's error, raised once it settled.
    if (accept && !(chunks && chunks->first_error())) {
        try {
            accept(completion);
        } catch (...) {
            fail(ProviderDispatchState::Failed, std::move(answer_digest));
        }
    }
    settle(ProviderDispatchState::Succeeded, std::move(answer_digest), "");
    if (chunks) {
        if (std::exception_ptr error = chunks->first_error()) rethrow_masked(error, secrets_);
    }
    return completion;
}

// --- runtime interposition ------------------------------------------------

RuntimeInterpositionController::RuntimeInterpositionController(
    std::shared_ptr<Provider> provider, std::shared_ptr<ContextStore> context_store,
    std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store, std::string provider_binding_identity,
    std::uint64_t max_input_tokens, std::vector<std::string> static_required_skill_artifact_ids)
    : RuntimeInterpositionController(std::move(provider), std::move(context_store), std::move(dispatch_store),
                                     std::move(provider_binding_identity), max_input_tokens,
                                     RuntimeContextRequirements{{}, std::move(static_required_skill_artifact_ids)}) {}

RuntimeInterpositionController::RuntimeInterpositionController(
    std::shared_ptr<Provider> provider, std::shared_ptr<ContextStore> context_store,
    std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store, std::string provider_binding_identity,
    std::uint64_t max_input_tokens, RuntimeContextRequirements requirements)
    : provider_(required(std::move(provider), "RuntimeInterpositionController", "a provider")),
      context_store_(required(std::move(context_store), "RuntimeInterpositionController", "a context store")),
      dispatch_store_(required(std::move(dispatch_store), "RuntimeInterpositionController", "a receipt store")),
      dispatcher_(provider_, dispatch_store_, std::move(provider_binding_identity)),
      assembler_(*context_store_, max_input_tokens, std::move(requirements)) {}

RuntimeInterpositionController::~RuntimeInterpositionController() = default;

void RuntimeInterpositionController::activate(std::string owner_id, ContextEpoch epoch) {
    if (owner_id.empty()) throw std::invalid_argument("zelmarik: activate: owner_id must not be empty");
    std::lock_guard<std::mutex> lock(mu_);
    active_.emplace(Active{std::move(owner_id), std::move(epoch)});
}

void RuntimeInterpositionController::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    active_.reset();
}

bool RuntimeInterpositionController::active() const {
    std::lock_guard<std::mutex> lock(mu_);
    return active_.has_value();
}

void RuntimeInterpositionController::set_hook_runtime(std::shared_ptr<HookRuntime> runtime) {
    std::shared_ptr<HookRuntime> old;
    std::lock_guard<std::mutex> lock(mu_);
    old = std::move(hooks_);
    hooks_ = std::move(runtime);
}

std::shared_ptr<HookRuntime> RuntimeInterpositionController::hook_runtime() const {
    std::lock_guard<std::mutex> lock(mu_);
    return hooks_;
}

ChatCompletion RuntimeInterpositionController::invoke(CompletionParams params, ChunkCallback on_chunk) {
    return invoke(std::move(params), std::move(on_chunk), ProviderHookPublisher{});
}

ChatCompletion RuntimeInterpositionController::invoke(CompletionParams params, ChunkCallback on_chunk,
                                                      const ProviderHookPublisher& fallback,
                                                      std::string_view dispatch_key) {
    // Whatever leaves the call (a hook's block, a store's or the provider's
    // error) shows no configured secret.
    bool dispatched = false;  // the dispatch's own errors leave it masked
    try {
        return invoke_unmasked(std::move(params), std::move(on_chunk), fallback, dispatch_key, dispatched);
    } catch (...) {
        if (dispatched) throw;
        rethrow_masked(std::current_exception(), dispatcher_.secrets());
    }
}

std::string RuntimeInterpositionController::routed_dispatch(std::string_view key, const CompletionParams& params) {
    // The same call made again (its step resumed after a crash or a failure)
    // gets the same id, so the store sees the earlier admission. One whose
    // earlier dispatch failed (the provider answered with an error, or a
    // reconciler found it never acted) may be made again: under the next
    // id of the sequence, whatever request it was made with then (a turn
    // assembled from another epoch is the same call made again). Each id of
    // the walk is new (the count never wraps), one store read each; a store
    // that answers Failed for every id is walked until the run's cancel or
    // deadline ends the call.
    const std::shared_ptr<graph::CancelToken>& cancel = params.cancel_token;
    for (std::uint64_t again = 0;; ++again) {
        if (cancel && cancel->is_cancelled()) throw graph::CancelledException("zelmarik: run cancelled");
        std::string id = routed_dispatch_id(key, again);
        if (dispatcher_.receipts_->state(id) != ProviderDispatchState::Failed) return id;
        if (again == std::numeric_limits<std::uint64_t>::max()) {
            throw std::runtime_error("zelmarik: routed dispatch: every id of the call is journaled Failed");
        }
    }
}

ChatCompletion RuntimeInterpositionController::invoke_unmasked(CompletionParams params, ChunkCallback on_chunk,
                                                               const ProviderHookPublisher& fallback,
                                                               std::string_view dispatch_key, bool& dispatched) {
    std::optional<Active> active;
    std::shared_ptr<HookRuntime> hooks;
    {
        std::lock_guard<std::mutex> lock(mu_);
        active = active_;
        hooks = hooks_;
    }
    if (!active) throw std::runtime_error("zelmarik: runtime interposition: no epoch is active (call activate first)");
    const bool stream = static_cast<bool>(on_chunk);
    AssembledTurn turn = assembler_.assemble(active->owner_id, active->epoch,
                                             CompletionRequest{std::move(params), stream, std::move(on_chunk)});
    const std::string dispatch_id =
        dispatch_key.empty() ? new_dispatch_id() : routed_dispatch(dispatch_key, turn.request.params);
    const std::shared_ptr<graph::CancelToken> cancel = turn.request.params.cancel_token;
    const bool published = hooks || fallback;  // else the events' data is not even built
    auto publish = [&](HookPhase phase, json data) {
        if (fallback) {
            // An engine run's call: the run's event data, cancel and deadline.
            fallback(phase, std::move(data), hooks, dispatch_id + ":" + std::string(hook_phase_name(phase)));
            return;
        }
        RuntimeEvent event;
        event.type = std::string(hook_phase_name(phase));
        event.owner_scope = active->owner_id;
        event.run_id = active->epoch.run_id();
        event.event_id = dispatch_id + ":" + event.type;
        event.data = std::move(data);
        // Waiting for a hook ends with the call's cancel.
        HookWaitCheck check;
        if (cancel) {
            check = [&cancel] {
                if (cancel->is_cancelled()) throw graph::CancelledException("zelmarik: run cancelled");
            };
        }
        hooks->publish(phase, event, check, cancel);
    };
    if (published) {
        publish(HookPhase::BeforeProviderRequest,
                json{{"dispatch_id", dispatch_id},
                     {"model", turn.request.params.model},
                     {"message_count", turn.request.params.messages.size()},
                     {"assembly_receipt_id", turn.receipt.id()}});
    }
    // A call cancelled while its hooks ran is not dispatched.
    if (cancel && cancel->is_cancelled()) throw graph::CancelledException("zelmarik: run cancelled");
    // The request is the assembled one: its digest is the receipt's. The
    // answer passes AfterProviderResponse before its outcome is written: one
    // a hook blocks was never used (ControlledProvider::dispatch_assembled).
    ControlledProvider::AnswerCheck accept;
    if (published) {
        accept = [&](const ChatCompletion& completion) {
            publish(HookPhase::AfterProviderResponse,
                    json{{"dispatch_id", dispatch_id}, {"content", completion.message.content}});
        };
    }
    dispatched = true;
    ChatCompletion completion = dispatcher_.dispatch_assembled(dispatch_id, turn.receipt, std::move(turn.request),
                                                               turn.receipt.normalized_request_digest(), accept);
    dispatched = false;
    return completion;
}

// --- strict profile -------------------------------------------------------

StrictRuntimeProfile::StrictRuntimeProfile(StrictRuntimeProfileConfig config) : config_(std::move(config)) {
    required(config_.provider, "StrictRuntimeProfile", "a provider");
    required(config_.context_store, "StrictRuntimeProfile", "a durable context store");
    required(config_.dispatch_store, "StrictRuntimeProfile", "a durable receipt store");
    required(config_.hook_runtime, "StrictRuntimeProfile", "a hook runtime");
    RuntimeContextRequirements requirements{config_.required_context_artifact_ids, config_.required_skill_artifact_ids};
    controller_ = std::make_shared<RuntimeInterpositionController>(
        config_.provider, config_.context_store, config_.dispatch_store, config_.provider_binding_identity,
        config_.max_input_tokens, std::move(requirements));
    controller_->set_hook_runtime(config_.hook_runtime);
    controller_->set_secrets(config_.secrets);
}

StrictRuntimeProfile::~StrictRuntimeProfile() = default;

void StrictRuntimeProfile::activate(std::string owner_id, ContextEpoch epoch) {
    controller_->activate(std::move(owner_id), std::move(epoch));
}

void StrictRuntimeProfile::clear() { controller_->clear(); }

bool StrictRuntimeProfile::active() const { return controller_->active(); }

void StrictRuntimeProfile::attach(graph::GraphEngine& engine) {
    engine.set_runtime_interposition(controller_);
    engine.set_hook_runtime(config_.hook_runtime);
}

}  // namespace zelmarik
