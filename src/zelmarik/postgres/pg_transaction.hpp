#pragma once
// One transaction of the PostgreSQL store on a pooled connection, and what
// happens when the connection breaks during it.
#include <atomic>
#include <cstdint>
#include <functional>

#include "pg_connection.hpp"

namespace zelmarik::graph::pg {

// Runs fn(session) in one transaction on a pooled connection.
void with_transaction(PostgresCheckpointStore::Impl& impl, std::atomic<std::uint64_t>& reconnects,
                      const std::function<void(sql::Session&)>& fn);

}  // namespace zelmarik::graph::pg
