#pragma once
// SqlCheckpointStore: the checkpoint store over SQL shared by the SQLite and
// PostgreSQL stores. Every operation is one transaction of the database
// store, which supplies only transaction() over an sql::Session; the store
// remembers, per thread, the channels it saved last, so that a step's
// unchanged channels are referred to instead of written again.
//
// Tables (each store creates them with its own column types):
//   zelmarik_checkpoints        one row per checkpoint, seq = order of saving
//   zelmarik_blobs              channel values, stored once per thread
//   zelmarik_checkpoint_values  (checkpoint seq, position) -> channel, blob
//                               (PostgreSQL; SQLite keeps the list in the
//                               checkpoint's row, column `channels`)
//   zelmarik_writes             pending writes, one row per task, idx = order
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/graph/checkpoint.hpp>
#include <zelmarik/core/graph/sql_channels.hpp>
#include <zelmarik/core/graph/sql_read.hpp>
#include <zelmarik/core/graph/sql_schema.hpp>
#include <zelmarik/core/graph/sql_session.hpp>
#include <zelmarik/core/graph/sql_write.hpp>

namespace zelmarik::graph {

// Every store operation, each in one transaction of the database store.
class ZK_API SqlCheckpointStore : public CheckpointStore {
public:
    ~SqlCheckpointStore() override;

    void save(const Checkpoint& checkpoint) override;
    std::optional<Checkpoint> load_latest(const std::string& thread_id) override;
    std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override;
    std::vector<Checkpoint> list(const std::string& thread_id, std::int32_t limit) override;
    void delete_thread(const std::string& thread_id) override;
    void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                    const PendingWrite& write) override;
    std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                         const std::string& parent_checkpoint_id) override;
    void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override;
    void save_with_writes(const Checkpoint& checkpoint, const std::vector<PendingWrite>& writes,
                          bool clear_parent_writes) override;
    bool keeps_pending_writes() const noexcept override;

    void save_shared(const Checkpoint& checkpoint, const SharedChannels& channels,
                     const std::vector<PendingWrite>& writes, bool clear_parent_writes) override;
    void save_claiming(Checkpoint&& checkpoint, const SharedChannels& channels,
                       const std::vector<PendingWrite>& writes, bool clear_parent_writes) override;

    // Distinct channel values currently stored (all threads).
    std::size_t blob_count() const;

protected:
    // Runs fn in one transaction: committed when fn returns, rolled back
    // when it throws (the exception then passes on). `write` transactions
    // change data.
    virtual void transaction(bool write, const std::function<void(sql::Session&)>& fn) const = 0;

private:
    template <typename Fn>
    auto in_transaction(bool write, Fn&& fn) const;

    // Per thread, the channels of the checkpoint this store saved last
    // through save_shared: the pointer each value came in as, its blob and
    // position. The next checkpoint of that thread takes the channels whose
    // pointer is unchanged from its parent's rows, without encoding them.
    struct KnownChannel {
        std::string name;
        std::weak_ptr<const json> source;  // empty after a save by value
        const json* source_raw = nullptr;
        std::size_t quick = 0;  // ChannelPart::quick, 0 when not known
        std::int64_t blob_id = 0;
        std::int64_t pos = 0;
    };
    struct LastSaved {
        std::string checkpoint_id;
        std::int64_t seq = 0;  // its row's seq
        std::vector<KnownChannel> channels;
    };
    void forget(const std::string& thread_id) const;
    // The parent's remembered channels matching `parts` (by name and quick
    // hash, or by pointer when `channels` is given) become taken from the
    // parent; the others are hashed for saving by value.
    bool match_parent(const Checkpoint& checkpoint, std::vector<sql::ChannelPart>& parts,
                      const SharedChannels* channels) const;
    // Saves in one transaction and remembers the channels for the next save
    // of the thread; when parts taken from the parent fail, once more with
    // every part by value. A `claim` (save_claiming) that is lost throws
    // CheckpointClaimLost at once.
    void save_remembered(const Checkpoint& checkpoint, std::vector<sql::ChannelPart>& parts,
                         const SharedChannels* channels, const std::vector<PendingWrite>& writes,
                         bool clear_parent_writes, bool claim = false);

    mutable ForkSafeMutex known_mu_;
    mutable std::unordered_map<std::string, LastSaved> known_;
};

}  // namespace zelmarik::graph
