#pragma once
// Checkpoints in a PostgreSQL database, through a fixed pool of libpq
// connections.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zelmarik/graph/checkpoint.hpp>

namespace zelmarik::graph {

// The constructor opens all pool_size connections and creates the zelmarik_
// tables when missing, so a bad address, credentials or permissions fail
// there. An operation whose connection turns out broken (server restart,
// pooler timeout, network) gets a fresh connection and runs once more;
// reconnect_count() counts those replacements. Every value reaches SQL as a
// bound parameter; the connection string (which may hold a password) is kept
// only to reconnect and never appears in an error text.
class ZK_API PostgresCheckpointStore : public CheckpointStore {
public:
    PostgresCheckpointStore(const std::string& conn_str, std::size_t pool_size = 8);
    ~PostgresCheckpointStore() override;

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

    std::size_t pool_size() const noexcept { return pool_size_; }
    std::uint64_t reconnect_count() const noexcept { return reconnects_.load(std::memory_order_acquire); }

    // Distinct channel values currently stored (all threads).
    std::size_t blob_count() const;

    struct Impl;  // the pool and its connections (opaque)

private:
    std::size_t pool_size_;
    mutable std::atomic<std::uint64_t> reconnects_{0};
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelmarik::graph
