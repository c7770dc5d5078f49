// One transaction of the PostgreSQL store on a pooled connection (see
// pg_transaction.hpp).
#include "pg_transaction.hpp"

#include <deque>
#include <optional>
#include <cstdio>

#include "pg_rows.hpp"

namespace zelmarik::graph::pg {

namespace {

// One transaction on one pooled connection, in libpq's pipeline mode: the
// statements of a transaction are sent without waiting for their answers,
// which are read when a statement's rows are needed (execute, flush) and at
// the commit. A save, whose statements need no answer, is one round trip.
// Parameters and results travel in binary form.
class PgSession final : public sql::Session {
public:
    PgSession(const PostgresCheckpointStore::Impl& impl, PGconn* conn,
              std::unordered_map<const char*, std::string>& prepared)
        : impl_(impl), conn_(conn), prepared_(prepared) {}

    using sql::Session::queue;

    void begin() {
        if (PQenterPipelineMode(conn_) != 1) fail_connection("cannot start a pipeline");
        send_plain("BEGIN");
    }

    // Sends COMMIT and reads every answer; throws the first failure.
    void commit() {
        send_plain("COMMIT");
        if (PQpipelineSync(conn_) != 1) fail_connection("cannot send");
        synced_ = true;
        read_pending();
        read_sync();
        if (PQexitPipelineMode(conn_) != 1) fail_connection("cannot end the pipeline");
    }

    // After a failure: ends the pipeline and rolls back. False when the
    // connection could not be brought back to an idle state.
    bool abandon() noexcept {
        if (PQstatus(conn_) != CONNECTION_OK) return false;
        if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) {
            if (!synced_ && PQpipelineSync(conn_) != 1) return false;
            int nulls = 0;
            for (;;) {
                PGresult* r = PQgetResult(conn_);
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
        if (ts == PQTRANS_INTRANS || ts == PQTRANS_INERROR) PQclear(PQexec(conn_, "ROLLBACK"));
        return PQtransactionStatus(conn_) == PQTRANS_IDLE;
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
                fail_connection("cannot send");
            }
            it = prepared_.emplace(sql_text, name).first;
            pending_.push_back(Pending{nullptr, sql_text});
        }
        // libpq copies the parameters into its buffer here.
        if (PQsendQueryPrepared(conn_, it->second.c_str(), static_cast<int>(n), bound.values.data(),
                                bound.lengths.data(), bound.formats.data(), 1) != 1) {
            fail_connection("cannot send");
        }
        pending_.push_back(Pending{rows, nullptr});
    }

    void flush() override {
        if (pending_.empty()) return;
        if (PQsendFlushRequest(conn_) != 1 || PQflush(conn_) != 0) fail_connection("cannot send");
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
    };

    [[noreturn]] void fail_connection(const char* what) const {
        throw PgError(std::string("PostgresCheckpointStore: ") + what + ": " + impl_.scrub(PQerrorMessage(conn_)),
                      true);
    }

    void send_plain(const char* sql_text) {
        if (PQsendQueryParams(conn_, sql_text, 0, nullptr, nullptr, nullptr, nullptr, 1) != 1) {
            fail_connection("cannot send");
        }
        pending_.push_back(Pending{nullptr, nullptr});
    }

    // Reads the answers of everything sent; throws the first failure once
    // all are read (those after it were skipped by the server).
    void read_pending() {
        std::optional<PgError> failure;
        while (!pending_.empty()) {
            const Pending p = pending_.front();
            pending_.pop_front();
            PGresult* r = PQgetResult(conn_);
            if (r == nullptr) {
                pending_.clear();
                fail_connection("no answer");
            }
            const auto st = PQresultStatus(r);
            if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
                if (p.rows != nullptr) *p.rows = decode_rows(r);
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
            while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);
        }
        if (failure) throw *failure;
    }

    void read_sync() {
        PGresult* r = PQgetResult(conn_);
        const auto st = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        if (r != nullptr) PQclear(r);
        if (st != PGRES_PIPELINE_SYNC) fail_connection("no answer");
    }

    const PostgresCheckpointStore::Impl& impl_;
    PGconn* conn_;
    std::unordered_map<const char*, std::string>& prepared_;
    std::deque<Pending> pending_;
    bool synced_ = false;
};

}  // namespace

// Runs fn(session) in one transaction on a pooled connection. When the
// connection proves broken, the slot gets a new connection and the whole
// transaction runs once more (every operation of the store is idempotent).
void with_transaction(PostgresCheckpointStore::Impl& impl, std::atomic<std::uint64_t>& reconnects,
                      const std::function<void(sql::Session&)>& fn) {
    const std::size_t slot = impl.acquire();
    struct Return {
        PostgresCheckpointStore::Impl& impl;
        std::size_t slot;
        ~Return() { impl.release(slot); }
    } give_back{impl, slot};
    auto drop = [&] {
        if (impl.conns[slot] != nullptr) PQfinish(impl.conns[slot]);
        impl.conns[slot] = nullptr;
        impl.prepared[slot].clear();
    };
    for (int attempt = 0;; ++attempt) {
        try {
            if (impl.conns[slot] == nullptr || PQstatus(impl.conns[slot]) != CONNECTION_OK) {
                drop();
                impl.conns[slot] = impl.connect();
                reconnects.fetch_add(1, std::memory_order_acq_rel);
            }
            PgSession session(impl, impl.conns[slot], impl.prepared[slot]);
            try {
                session.begin();
                fn(session);
                session.commit();
                return;
            } catch (...) {
                // A connection that cannot be brought back is replaced on
                // the next use.
                if (!session.abandon()) drop();
                throw;
            }
        } catch (const PgError& e) {
            if (!e.broken || attempt > 0) throw std::runtime_error(e.what());
            drop();
        }
    }
}

}  // namespace zelmarik::graph::pg
