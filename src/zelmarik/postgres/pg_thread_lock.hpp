#pragma once
// The PostgreSQL store's writer of a thread: session-level advisory locks
// (two-key form, apart from the transactions' one-key thread locks) held by
// a connection of its own for the writer's life: the thread's key (hashing
// the schema with the thread id) and the writer's own key (hashing its
// writer id), by which another process tells whether the writer of a claim
// is gone. The server lets them go when the session ends: the client's
// process died (its socket closed), or the session stayed idle past
// idle_session_timeout (PostgreSQL 14+) — a live writer's connection says
// `SELECT 1` every quarter of that bound, so only a frozen or cut-off client
// goes silent that long. The bound is the session's idle_session_timeout
// when the connection string, role or database sets one, else
// kDefaultWriterIdle. A session that ends under a live writer (terminated,
// cut, the server restarted, idle past its bound by the client's clock)
// loses the hold for good: the session is closed, the writer's stop is
// called and its writes are refused (ThreadHoldLost), so a key absent from
// pg_locks means its writer writes no more.
#include <chrono>
#include <memory>
#include <string>

#include <zelmarik/core/graph/thread_hold.hpp>

#include "pg_connection.hpp"

namespace zelmarik::graph::pg {

inline constexpr std::chrono::milliseconds kDefaultWriterIdle{60000};

// Holds `thread_id`: refused at once while a writer of this process holds it
// in the store's data (server, database and schema), waited for (at most
// kThreadHoldWait, asking the host's interrupt) while another session does,
// or while the store's writer connections (at most its pool size) are all
// in use. Throws ThreadBusy, CancelledException, or std::runtime_error when
// the server cannot be reached.
std::unique_ptr<ThreadHold> hold_thread(PostgresCheckpointStore::Impl& impl, const std::string& thread_id,
                                        const std::string& writer);

// What is known of the writer `writer_id`: this process's from the
// registry; another process's is gone when no session holds its key.
WriterState writer_state(PostgresCheckpointStore::Impl& impl, const std::string& writer_id);

}  // namespace zelmarik::graph::pg
