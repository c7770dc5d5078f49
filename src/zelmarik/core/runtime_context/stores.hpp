#pragma once
// Context stores (history feeds and artifacts) and provider dispatch receipt
// stores. Results and the meaning of every argument: docs/runtime-context.md.
// Stores are safe to use from several threads at once.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/runtime_context/records.hpp>

namespace zelmarik {

struct ZK_API ContextStoreFeed {
    std::string owner_id;
    std::string feed_id;
};

struct ZK_API ContextStoreHead {
    std::uint64_t sequence = 0;
    std::optional<std::string> record_id;
};

struct ZK_API ContextHistoryRange {
    std::string owner_id;
    std::string feed_id;
    std::uint64_t from_sequence = 0;
    std::uint64_t through_sequence = 0;
    std::string digest;
    std::string artifact_uri;
};

class ZK_API ContextStore {
public:
    virtual ~ContextStore();

    // `expected_head`: the record id the caller expects at the feed's head
    // ("" for an empty feed); another head gives Conflict. nullopt: no guard.
    virtual ContextStoreAppendResult append_history(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
                                                    std::optional<std::string> expected_head) = 0;
    virtual ContextStoreHead history_head(const ContextStoreFeed& feed) = 0;
    virtual ContextHistoryRange snapshot_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                                 std::uint64_t through_sequence);
    virtual std::string hydrate_history(const ContextHistoryRange& range);
    virtual ContextArtifactPutResult put_artifact(std::string_view owner_id, const ContextArtifact& artifact) = 0;
    virtual std::optional<ContextArtifact> get_artifact(std::string_view owner_id, std::string_view artifact_id) = 0;
    // The feed's records with sequences in [from, through], in order; throws
    // std::invalid_argument unless 1 <= from <= through <= head.
    virtual std::vector<RuntimeHistoryRecord> read_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                                           std::uint64_t through_sequence) = 0;
};

// A store whose content outlives the process.
class ZK_API DurableContextStore : public ContextStore {
public:
    ~DurableContextStore() override;
};

class ZK_API InMemoryContextStore : public ContextStore {
public:
    InMemoryContextStore();
    ~InMemoryContextStore() override;

    ContextStoreAppendResult append_history(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
                                            std::optional<std::string> expected_head) override;
    ContextStoreHead history_head(const ContextStoreFeed& feed) override;
    ContextArtifactPutResult put_artifact(std::string_view owner_id, const ContextArtifact& artifact) override;
    std::optional<ContextArtifact> get_artifact(std::string_view owner_id, std::string_view artifact_id) override;
    std::vector<RuntimeHistoryRecord> read_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                                   std::uint64_t through_sequence) override;

private:
    ForkSafeMutex mu_;
    std::map<std::pair<std::string, std::string>, std::vector<RuntimeHistoryRecord>> feeds_;
    std::map<std::pair<std::string, std::string>, ContextArtifact> artifacts_;
};

// What a receipt store holds under a dispatch id: the dispatch's state and
// the id of the receipt admitted under it ("" when there is none, or the
// store cannot tell).
struct ZK_API ProviderDispatchHeld {
    ProviderDispatchState state = ProviderDispatchState::Unavailable;
    std::string receipt_id;
};

namespace runtime_context_rules {
// The shared decisions of every context store.
// A record at an existing sequence: AlreadyPresent or Conflict.
ZK_API ContextStoreAppendResult existing(const RuntimeHistoryRecord& stored, const RuntimeHistoryRecord& record);
// Whether `record` may follow `head` (and `expected_head` allows it).
ZK_API bool may_append(const ContextStoreHead& head, const RuntimeHistoryRecord& record,
                       const std::optional<std::string>& expected_head);
ZK_API void check_feed(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record);
ZK_API void check_range(const ContextStoreHead& head, std::uint64_t from_sequence, std::uint64_t through_sequence);
ZK_API std::string history_uri(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                               std::uint64_t through_sequence);
// The hydrated text of a range: a JSON array of the records' canonical texts.
ZK_API std::string history_text(const std::vector<RuntimeHistoryRecord>& records);

ZK_API ProviderDispatchReceiptPutResult persist(const std::optional<ProviderDispatchReceipt>& stored,
                                                const ProviderDispatchReceipt& receipt);
// nullopt: store `outcome`; else the answer without storing.
ZK_API std::optional<ProviderDispatchOutcomePutResult> settle(std::string_view dispatch_id,
                                                              const std::optional<ProviderDispatchReceipt>& receipt,
                                                              const std::optional<ProviderDispatchOutcomeReceipt>& stored,
                                                              const ProviderDispatchOutcomeReceipt& outcome);
ZK_API ProviderDispatchState state(const std::optional<ProviderDispatchReceipt>& receipt,
                                   const std::optional<ProviderDispatchOutcomeReceipt>& outcome);
ZK_API ProviderDispatchHeld held(const std::optional<ProviderDispatchReceipt>& receipt,
                                 const std::optional<ProviderDispatchOutcomeReceipt>& outcome);
}  // namespace runtime_context_rules

// --- provider dispatch receipt stores -------------------------------------

class ZK_API ProviderDispatchReceiptStore {
public:
    virtual ~ProviderDispatchReceiptStore();

    virtual ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) = 0;
    // The same on behalf of a run; the run id is not part of the receipt.
    virtual ProviderDispatchReceiptPutResult persist(std::string_view run_id, const ProviderDispatchReceipt& receipt);
    // Stores that cannot tell answer Unavailable.
    virtual ProviderDispatchState state(std::string_view dispatch_id);
    virtual ProviderDispatchState state(std::string_view run_id, std::string_view dispatch_id);
    // The state and the held receipt's id, read together. Stores that
    // cannot name the receipt answer state() and "".
    virtual ProviderDispatchHeld held(std::string_view dispatch_id);
};

class ZK_API ProviderDispatchOutcomeStore {
public:
    virtual ~ProviderDispatchOutcomeStore();

    virtual ProviderDispatchOutcomePutResult settle(std::string_view dispatch_id,
                                                    const ProviderDispatchOutcomeReceipt& outcome) = 0;
    virtual std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view dispatch_id,
                                                                  std::string_view dispatch_receipt_id) = 0;
};

class ZK_API DurableProviderDispatchReceiptStore : public ProviderDispatchReceiptStore,
                                                   public ProviderDispatchOutcomeStore {
public:
    ~DurableProviderDispatchReceiptStore() override;
};

class ZK_API InMemoryProviderDispatchReceiptStore : public ProviderDispatchReceiptStore,
                                                    public ProviderDispatchOutcomeStore {
public:
    InMemoryProviderDispatchReceiptStore();
    ~InMemoryProviderDispatchReceiptStore() override;

    using ProviderDispatchReceiptStore::persist;
    using ProviderDispatchReceiptStore::state;
    ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) override;
    ProviderDispatchState state(std::string_view dispatch_id) override;
    ProviderDispatchHeld held(std::string_view dispatch_id) override;
    ProviderDispatchOutcomePutResult settle(std::string_view dispatch_id,
                                            const ProviderDispatchOutcomeReceipt& outcome) override;
    std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view dispatch_id,
                                                          std::string_view dispatch_receipt_id) override;

private:
    // Looked up by a dispatch id's view, without a copy.
    struct IdHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
    };
    template <class V>
    using ById = std::unordered_map<std::string, V, IdHash, std::equal_to<>>;

    ForkSafeMutex mu_;
    ById<ProviderDispatchReceipt> receipts_;
    ById<ProviderDispatchOutcomeReceipt> outcomes_;
};

}  // namespace zelmarik
