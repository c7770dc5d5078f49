// One transaction of the PostgreSQL store on a pooled connection (see
// pg_transaction.hpp).
#include "pg_transaction.hpp"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <thread>

#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/graph/checkpoint_values.hpp>

#include "pg_rows.hpp"

namespace zelmarik::graph::pg {

namespace {

// One transaction on one pooled connection, in libpq's pipeline mode: the
// statements of a transaction are sent without waiting for their answers,
// which are read when a statement's rows are needed (execute, flush) and at
// the commit. A save, whose statements need no answer, is one round trip.
// Parameters and results travel in binary form. A write transaction asks
// for its transaction id before COMMIT, so that a COMMIT whose answer is
// lost can be looked up.
class PgSession final : public sql::Session {
public:
    PgSession(const PostgresCheckpointStore::Impl& impl, PGconn* conn,
              std::unordered_map<const char*, std::string>& prepared, bool write)
        : impl_(impl), conn_(conn), prepared_(prepared), write_(write), backend_pid_(PQbackendPID(conn)) {}

    using sql::Session::queue;

    // A read sees one snapshot (REPEATABLE READ): a checkpoint's row and its
    // channel rows, read by separate statements, are of the same moment, so
    // a concurrent replace or delete shows the checkpoint whole or not at
    // all. Writes run at READ COMMITTED under the thread's lock, whatever
    // default_transaction_isolation the server, role or connection sets: a
    // snapshot taken by the statement that waits for the lock would not see
    // what the writer before it committed (a parent it replaced, the values
    // it removed), and the save would refer to values no longer there.
    void begin() {
        if (PQenterPipelineMode(conn_) != 1) impl_.fail_connection(conn_, "cannot start a pipeline");
        send_plain(write_ ? "BEGIN ISOLATION LEVEL READ COMMITTED" : "BEGIN ISOLATION LEVEL REPEATABLE READ");
    }

    // Sends COMMIT and reads every answer; throws the first failure. A write
    // transaction asks for its id just before: the flush request makes the
    // server send that answer (and those before it) before it runs COMMIT,
    // so a connection cut later has most likely delivered it, and a server
    // error read before it proves COMMIT was never run. Sent in the same
    // write as COMMIT, it costs no round trip.
    void commit() {
        if (write_) {
            send_plain("SELECT txid_current()", &xid_rows_);
            if (PQsendFlushRequest(conn_) != 1) impl_.fail_connection(conn_, "cannot send");
        }
        send_plain("COMMIT");
        if (PQpipelineSync(conn_) != 1) impl_.fail_connection(conn_, "cannot send");
        synced_ = true;
        commit_sent_ = true;
        read_pending();
        read_sync();
        if (PQexitPipelineMode(conn_) != 1) impl_.fail_connection(conn_, "cannot end the pipeline");
    }

    bool commit_sent() const noexcept { return commit_sent_; }
    // The transaction's id once its answer was read (0: not known).
    std::int64_t xid() const noexcept {
        if (xid_rows_.size() != 1 || xid_rows_[0].empty()) return 0;
        return std::strtoll(xid_rows_[0][0].bytes.c_str(), nullptr, 10);
    }
    int backend_pid() const noexcept { return backend_pid_; }

    // After a statement's failure: ends the pipeline and rolls back, within
    // the answer deadline. False when the connection could not be brought
    // back to an idle state.
    bool abandon() noexcept {
        try {
            if (PQstatus(conn_) != CONNECTION_OK) return false;
            const auto deadline = impl_.answer_deadline();
            if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) {
                if (!synced_ && PQpipelineSync(conn_) != 1) return false;
                int nulls = 0;
                for (;;) {
                    PGresult* r = impl_.next_result(conn_, deadline);
                    if (r == nullptr) {
                        if (PQstatus(conn_) != CONNECTION_OK || ++nulls >= 2) break;
                        continue;
                    }
                    nulls = 0;
                    const auto st = PQresultStatus(r);
                    PQclear(r);
                    if (st == PGRES_PIPELINE_SYNC) break;
                }
                if (PQexitPipelineMode(conn_) != 1) return false;
            }
            const auto ts = PQtransactionStatus(conn_);
            if (ts == PQTRANS_INTRANS || ts == PQTRANS_INERROR) PQclear(impl_.exec(conn_, "ROLLBACK"));
            return PQtransactionStatus(conn_) == PQTRANS_IDLE;
        } catch (...) {
            return false;
        }
    }

    std::vector<sql::Row> execute(const char* sql_text, const sql::Param* params, std::size_t n) override {
        std::vector<sql::Row> rows;
        queue(sql_text, params, n, &rows);
        flush();
        return rows;
    }

    void queue(const char* sql_text, const sql::Param* params, std::size_t n, std::vector<sql::Row>* rows) override {
        const BoundParams bound(params, n);
        // Each statement is parsed and planned once per connection (named by
        // its text's address, which is static).
        auto it = prepared_.find(sql_text);
        if (it == prepared_.end()) {
            char name[32];
            std::snprintf(name, sizeof name, "zk%zx", reinterpret_cast<std::size_t>(sql_text));
            if (PQsendPrepare(conn_, name, sql_text, static_cast<int>(n), bound.types.data()) != 1) {
                impl_.fail_connection(conn_, "cannot send");
            }
            it = prepared_.emplace(sql_text, name).first;
            pending_.push_back(Pending{nullptr, sql_text});
        }
        // libpq copies the parameters into its buffer here.
        if (PQsendQueryPrepared(conn_, it->second.c_str(), static_cast<int>(n), bound.values.data(),
                                bound.lengths.data(), bound.formats.data(), 1) != 1) {
            impl_.fail_connection(conn_, "cannot send");
        }
        pending_.push_back(Pending{rows, nullptr});
    }

    // A Sync, not a mere flush request: the server then counts the wait for
    // the rest of the transaction as idle in it, so the session's
    // idle_in_transaction_session_timeout ends a transaction whose client
    // froze meanwhile (and lets its locks go). Inside BEGIN it commits
    // nothing; an error before it leaves the transaction failed, which the
    // caller rolls back.
    void flush() override {
        if (pending_.empty()) return;
        if (PQpipelineSync(conn_) != 1) impl_.fail_connection(conn_, "cannot send");
        pending_.push_back(Pending{nullptr, nullptr, false, true});
        read_pending();
    }

    bool pipelined() const override { return true; }
    bool modifying_with() const override { return true; }
    std::string owner() const override { return "PostgresCheckpointStore"; }

    void lock_thread(const std::string& thread_id) override {
        const auto key = static_cast<std::int64_t>(checkpoint_detail::fnv1a64(thread_id.data(), thread_id.size()));
        queue("SELECT pg_advisory_xact_lock($1)", {sql::Param::integer(key)});
    }

private:
    struct Pending {
        std::vector<sql::Row>* rows;  // where a statement's rows go
        const char* prepared;         // set for a statement being prepared
        bool text = false;            // rows in text form (a plain statement)
        bool sync = false;            // the answer to a Sync
    };

    void send_plain(const char* sql_text, std::vector<sql::Row>* rows = nullptr) {
        if (PQsendQueryParams(conn_, sql_text, 0, nullptr, nullptr, nullptr, nullptr, 0) != 1) {
            impl_.fail_connection(conn_, "cannot send");
        }
        pending_.push_back(Pending{rows, nullptr, true});
    }

    // Reads the answers of everything sent; throws the first failure once
    // all are read (those after it were skipped by the server). Each answer
    // is awaited for at most the answer deadline.
    void read_pending() {
        std::optional<PgError> failure;
        while (!pending_.empty()) {
            const Pending p = pending_.front();
            pending_.pop_front();
            const auto deadline = impl_.answer_deadline();
            if (p.sync) {
                read_sync();
                continue;
            }
            PGresult* r = impl_.next_result(conn_, deadline);
            if (r == nullptr) {
                pending_.clear();
                impl_.fail_connection(conn_, "no answer");
            }
            const auto st = PQresultStatus(r);
            if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
                if (p.rows != nullptr) *p.rows = p.text ? text_rows(r) : decode_rows(r);
                PQclear(r);
            } else {
                // A statement that could not be prepared is not there.
                if (p.prepared != nullptr) prepared_.erase(p.prepared);
                if (st == PGRES_PIPELINE_ABORTED) {
                    PQclear(r);
                } else if (!failure) {
                    try {
                        impl_.fail_result(conn_, r, "statement failed");
                    } catch (const PgError& e) {
                        failure.emplace(e);
                    }
                } else {
                    PQclear(r);
                }
            }
            // Each statement's answers end with a null result.
            while (PGresult* extra = impl_.next_result(conn_, deadline)) PQclear(extra);
        }
        if (failure) throw *failure;
    }

    void read_sync() {
        PGresult* r = impl_.next_result(conn_, impl_.answer_deadline());
        const auto st = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        if (r != nullptr) PQclear(r);
        if (st != PGRES_PIPELINE_SYNC) impl_.fail_connection(conn_, "no answer");
    }

    static std::vector<sql::Row> text_rows(PGresult* r) {
        std::vector<sql::Row> rows(static_cast<std::size_t>(PQntuples(r)));
        for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
            rows[row].resize(static_cast<std::size_t>(PQnfields(r)));
            for (int c = 0; c < PQnfields(r); ++c) rows[row][c].bytes = PQgetvalue(r, row, c);
        }
        return rows;
    }

    const PostgresCheckpointStore::Impl& impl_;
    PGconn* conn_;
    std::unordered_map<const char*, std::string>& prepared_;
    bool write_;
    int backend_pid_;
    std::deque<Pending> pending_;
    std::vector<sql::Row> xid_rows_;
    bool synced_ = false;
    bool commit_sent_ = false;
};

enum class Outcome { committed, rolled_back, unknown };

// The outcome of transaction `xid`, whose COMMIT was sent on the session of
// backend `pid` before the connection was lost, asked on a new connection
// of `slot`. A transaction still in progress (its session has not noticed
// yet that the client is gone) has its session ended first, so that its
// outcome is final.
Outcome look_up(PostgresCheckpointStore::Impl& impl, std::size_t slot, std::int64_t xid, int pid,
                std::atomic<std::uint64_t>& reconnects) {
    if (xid <= 0) return Outcome::unknown;
    try {
        impl.drop(slot);
        impl.conns[slot] = impl.connect();
        reconnects.fetch_add(1, std::memory_order_acq_rel);
        PGconn* c = impl.conns[slot];
        const std::string status_sql = "SELECT txid_status(" + std::to_string(xid) + ")";
        for (int round = 0; round < 3; ++round) {
            PGresult* r = impl.exec(c, status_sql.c_str());
            std::string status;
            if (r != nullptr && PQntuples(r) == 1 && !PQgetisnull(r, 0, 0)) status = PQgetvalue(r, 0, 0);
            PQclear(r);
            if (status == "committed") return Outcome::committed;
            if (status == "aborted") return Outcome::rolled_back;
            if (status != "in progress") return Outcome::unknown;
            // Ends that session only if it still runs this transaction.
            const std::string end_sql = "SELECT pg_terminate_backend(pid, 2000) FROM pg_stat_activity WHERE pid = " +
                                        std::to_string(pid) + " AND backend_xid::text = '" +
                                        std::to_string(static_cast<std::uint64_t>(xid) & 0xffffffffu) + "'";
            PQclear(impl.exec(c, end_sql.c_str()));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } catch (const PgError&) {
        impl.drop(slot);
    } catch (...) {
        impl.drop(slot);
        throw;
    }
    return Outcome::unknown;
}

bool retryable_state(const std::string& sqlstate) {
    // deadlock_detected, serialization_failure: the server rolled the
    // transaction back.
    return sqlstate == "40P01" || sqlstate == "40001";
}

}  // namespace

// Runs fn(session) in one transaction on a pooled connection.
//  - A statement the server refuses fails the call; a deadlock or
//    serialization failure (rolled back by the server) runs it again.
//  - A connection that breaks before COMMIT was sent: nothing was
//    committed; the slot gets a new connection and the transaction runs once
//    more.
//  - A connection lost after COMMIT was sent: the transaction's outcome is
//    looked up on a new connection: committed is success, rolled back runs
//    it once more, anything else fails the call as "outcome unknown". Never
//    a blind repeat: another writer may have acted in between.
//  - No answer within the deadline, or the host's interrupt: the statement
//    is cancelled, the connection closed; an interrupt fails at once, a
//    stall after COMMIT was sent is looked up as above.
void with_transaction(PostgresCheckpointStore::Impl& impl, std::atomic<std::uint64_t>& reconnects, bool write,
                      const std::function<void(sql::Session&)>& fn) {
    const std::size_t slot = impl.acquire();
    struct Return {
        PostgresCheckpointStore::Impl& impl;
        std::size_t slot;
        ~Return() { impl.release(slot); }
    } give_back{impl, slot};
    int broken_retries = 0;
    int conflict_retries = 0;
    for (;;) {
        if (impl.conns[slot] == nullptr || PQstatus(impl.conns[slot]) != CONNECTION_OK) {
            impl.drop(slot);
            try {
                impl.conns[slot] = impl.connect();
            } catch (const PgError& e) {
                throw std::runtime_error(e.what());
            }
            reconnects.fetch_add(1, std::memory_order_acq_rel);
        }
        PgSession session(impl, impl.conns[slot], impl.prepared[slot], write);
        try {
            session.begin();
            fn(session);
            session.commit();
            return;
        } catch (const PgError& e) {
            if (e.kind == PgError::Kind::statement && session.abandon()) {
                if (retryable_state(e.sqlstate) && ++conflict_retries <= 5) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5 * conflict_retries));
                    continue;
                }
                throw std::runtime_error(e.what());
            }
            impl.drop(slot);
            if (e.kind == PgError::Kind::statement) throw std::runtime_error(e.what());
            // Nothing of it was committed: a read commits nothing; COMMIT
            // was not sent; or the server ended the session with an error
            // before it answered for the transaction id, which it does
            // ahead of anything after it, COMMIT included.
            if (!write || !session.commit_sent() || (session.xid() == 0 && !e.sqlstate.empty())) {
                if (e.kind == PgError::Kind::stalled || broken_retries++ > 0) throw std::runtime_error(e.what());
                continue;
            }
            switch (look_up(impl, slot, session.xid(), session.backend_pid(), reconnects)) {
                case Outcome::committed:
                    return;
                case Outcome::rolled_back:
                    if (e.kind != PgError::Kind::stalled && broken_retries++ == 0) continue;
                    throw std::runtime_error(std::string(e.what()) + " (the transaction was rolled back)");
                case Outcome::unknown:
                    break;
            }
            throw std::runtime_error(
                "PostgresCheckpointStore: the connection was lost after COMMIT was sent and whether the "
                "transaction committed could not be established (outcome unknown): " +
                std::string(e.what()));
        } catch (const CancelledException&) {
            impl.drop(slot);
            throw;
        } catch (...) {
            if (!session.abandon()) impl.drop(slot);
            throw;
        }
    }
}

}  // namespace zelmarik::graph::pg
