#pragma once
// The PostgreSQL store's writer of a thread: a session-level advisory lock
// (two-key form, apart from the transactions' one-key thread locks) held by
// a connection of its own for the writer's life. The server lets it go when
// the session ends: the client's process died (its socket closed), or the
// session stayed idle past idle_session_timeout (PostgreSQL 14+) — a live
// writer's connection says `SELECT 1` every quarter of that bound, so only a
// frozen or cut-off client goes silent that long. The bound is the session's
// idle_session_timeout when the connection string, role or database sets
// one, else kDefaultWriterIdle.
#include <chrono>
#include <memory>
#include <string>

#include <zelmarik/core/graph/thread_hold.hpp>

#include "pg_connection.hpp"

namespace zelmarik::graph::pg {

inline constexpr std::chrono::milliseconds kDefaultWriterIdle{60000};

// Holds `thread_id`: refused at once while a writer of this store object
// holds it, waited for (at most kThreadHoldWait, asking the host's
// interrupt) while another session does. Throws ThreadBusy,
// CancelledException, or std::runtime_error when the server cannot be
// reached.
std::unique_ptr<ThreadHold> hold_thread(PostgresCheckpointStore::Impl& impl, const std::string& thread_id,
                                        const std::string& writer);

}  // namespace zelmarik::graph::pg
