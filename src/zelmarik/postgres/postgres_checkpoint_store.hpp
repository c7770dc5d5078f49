#pragma once
// Checkpoints in a PostgreSQL database, through a fixed pool of libpq
// connections.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <zelmarik/core/graph/sql_checkpoints.hpp>

namespace zelmarik::graph {

// The constructor opens all pool_size connections and creates the zelmarik_
// tables when missing, so a bad address, credentials or permissions fail
// there. An operation whose connection turns out broken (server restart,
// pooler timeout, network) gets a fresh connection and runs once more;
// reconnect_count() counts those replacements. Every value reaches SQL as a
// bound parameter; the connection string (which may hold a password) is kept
// only to reconnect and never appears in an error text.
class ZK_API PostgresCheckpointStore : public SqlCheckpointStore {
public:
    PostgresCheckpointStore(const std::string& conn_str, std::size_t pool_size = 8);
    ~PostgresCheckpointStore() override;

    std::size_t pool_size() const noexcept { return pool_size_; }
    std::uint64_t reconnect_count() const noexcept { return reconnects_.load(std::memory_order_acquire); }

    // A writer of a thread holds it through a session-level advisory lock
    // on a connection of its own (pg_thread_lock.hpp), which the server lets
    // go when the client dies or goes silent past idle_session_timeout.
    std::unique_ptr<ThreadHold> hold_thread(const std::string& thread_id, const std::string& writer) override;
    bool holds_across_processes() const noexcept override { return true; }
    // A writer of another process is gone when no session holds its key.
    WriterState claim_writer(const std::string& writer_id) override;

    struct Impl;  // the pool and its connections (opaque)

protected:
    void transaction(bool write, const std::function<void(sql::Session&)>& fn) const override;

private:
    std::size_t pool_size_;
    mutable std::atomic<std::uint64_t> reconnects_{0};
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelmarik::graph
