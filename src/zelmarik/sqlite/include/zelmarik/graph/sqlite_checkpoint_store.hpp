#pragma once
// Checkpoints in one SQLite file, shared by every process that opens it.
#include <cstddef>
#include <memory>
#include <string>

#include <zelmarik/graph/checkpoint.hpp>

namespace zelmarik::graph {

// The file is opened (and created when missing) by the constructor, which
// also creates the zelmarik_ tables, switches the file to WAL mode and sets a
// busy timeout, so several processes can read and write it at once. Channel
// values are stored once per thread and shared between checkpoints; each
// write (a checkpoint, with its pending writes) is one transaction. Every
// value reaches SQL as a bound parameter. ":memory:" gives a private
// database that lives as long as the store.
class ZK_API SqliteCheckpointStore : public CheckpointStore {
public:
    explicit SqliteCheckpointStore(const std::string& db_path);
    ~SqliteCheckpointStore() override;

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

    // Distinct channel values currently stored (all threads).
    std::size_t blob_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelmarik::graph
