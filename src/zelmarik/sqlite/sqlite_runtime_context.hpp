#pragma once
// The durable context and dispatch receipt stores in one SQLite file each
// (or both in one file: their tables do not overlap). Layout and rules:
// docs/runtime-context.md. Every row read back is parsed and checked again;
// a damaged row is a std::runtime_error naming its table.
#include <memory>
#include <string>

#include <zelmarik/core/runtime_context/stores.hpp>

namespace zelmarik {

namespace sqlite {
class SqliteSession;
}

class ZK_API SQLiteContextStore : public DurableContextStore {
public:
    explicit SQLiteContextStore(std::string database_path);
    ~SQLiteContextStore() override;

    ContextStoreAppendResult append_history(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
                                            std::optional<std::string> expected_head) override;
    ContextStoreHead history_head(const ContextStoreFeed& feed) override;
    ContextArtifactPutResult put_artifact(std::string_view owner_id, const ContextArtifact& artifact) override;
    std::optional<ContextArtifact> get_artifact(std::string_view owner_id, std::string_view artifact_id) override;
    std::vector<RuntimeHistoryRecord> read_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                                   std::uint64_t through_sequence) override;

private:
    std::unique_ptr<sqlite::SqliteSession> db_;
};

class ZK_API SQLiteProviderDispatchReceiptStore : public DurableProviderDispatchReceiptStore {
public:
    explicit SQLiteProviderDispatchReceiptStore(std::string database_path);
    ~SQLiteProviderDispatchReceiptStore() override;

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
    std::unique_ptr<sqlite::SqliteSession> db_;
};

}  // namespace zelmarik
