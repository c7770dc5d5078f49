#include <zelmarik/graph/postgres_checkpoint_store.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <libpq-fe.h>

#include <zelmarik/errors.hpp>
#include <zelmarik/graph/sql_checkpoints.hpp>
#include <zelmarik/thread_hooks.hpp>

namespace zelmarik::graph {

namespace {

const sql::Dialect kDialect{"BIGSERIAL PRIMARY KEY", "BIGSERIAL PRIMARY KEY", "BIGINT", "BYTEA"};

// Makes concurrent constructors create the tables one after another.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7310293011642390271)";

constexpr Oid kInt8 = 20;
constexpr Oid kInt4 = 23;
constexpr Oid kText = 25;
constexpr Oid kBytea = 17;

// An error of one statement. `broken` is set when the connection itself is
// gone, so that a fresh connection may succeed.
struct PgError : std::runtime_error {
    bool broken;
    PgError(const std::string& what, bool broken_) : std::runtime_error(what), broken(broken_) {}
};

void no_notices(void*, const char*) {}

std::uint64_t be64(std::uint64_t v) {
    std::uint64_t out = 0;
    for (int i = 0; i < 8; ++i) out = (out << 8) | ((v >> (8 * i)) & 0xff);
    return out;
}

std::int64_t read_be(const char* p, int len) {
    std::uint64_t v = 0;
    for (int i = 0; i < len; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    if (len == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return static_cast<std::int64_t>(v);
}

}  // namespace

struct PostgresCheckpointStore::Impl {
    std::string conn_str;  // kept to reconnect; never part of a message
    std::string password;  // removed from every message, whatever its source
    std::vector<PGconn*> conns;
    // Per connection: the statements prepared on it, by SQL text address.
    std::vector<std::unordered_map<const char*, std::string>> prepared;
    std::vector<std::size_t> idle;
    std::mutex mu;
    std::condition_variable cv;

    ~Impl() {
        for (PGconn* c : conns) {
            if (c != nullptr) PQfinish(c);
        }
    }

    // Removes the password (and the whole connection string) from a text.
    std::string scrub(std::string text) const {
        for (const std::string* secret : {&conn_str, &password}) {
            if (secret->empty()) continue;
            for (std::size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at)) {
                text.replace(at, secret->size(), "***");
                at += 3;
            }
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }

    PGconn* connect() const {
        // An unreachable server must not hang the caller: a default connect
        // timeout applies unless the connection string names its own.
        const char* keys[] = {"connect_timeout", "dbname", nullptr};
        const char* vals[] = {"10", conn_str.c_str(), nullptr};
        PGconn* c = PQconnectdbParams(keys, vals, 1);
        if (c == nullptr) throw std::bad_alloc();
        if (PQstatus(c) != CONNECTION_OK) {
            std::string msg = scrub(PQerrorMessage(c));
            PQfinish(c);
            throw PgError("PostgresCheckpointStore: cannot connect: " + msg, true);
        }
        PQsetNoticeProcessor(c, &no_notices, nullptr);
        return c;
    }

    std::size_t acquire() {
        std::unique_lock<std::mutex> lock(mu);
        // Every connection busy: the host may end the wait (Ctrl-C), asked
        // without the pool's mutex held.
        while (!cv.wait_for(lock, kInterruptPoll, [&] { return !idle.empty(); })) {
            lock.unlock();
            const bool stop = host_interrupted();
            lock.lock();
            if (stop && idle.empty()) {
                throw graph::CancelledException("PostgresCheckpointStore: interrupted while waiting for a connection");
            }
        }
        const std::size_t slot = idle.back();
        idle.pop_back();
        return slot;
    }
    void release(std::size_t slot) {
        {
            std::lock_guard<std::mutex> lock(mu);
            idle.push_back(slot);
        }
        cv.notify_one();
    }

    [[noreturn]] void fail_result(PGconn* c, PGresult* r, const char* context) const {
        // Everything read from the result is copied out before it is freed.
        std::string state;
        std::string msg;
        if (r != nullptr) {
            if (const char* field = PQresultErrorField(r, PG_DIAG_SQLSTATE)) state = field;
            msg = PQresultErrorMessage(r);
            PQclear(r);
        }
        if (msg.empty()) msg = PQerrorMessage(c);
        throw PgError(std::string("PostgresCheckpointStore: ") + context + ": " + scrub(msg), broken_state(c, state));
    }

    // The connection is gone (so a new one may succeed): its status is bad,
    // or the statement failed with a connection exception (class 08) or an
    // operator intervention that ends the session (57P..).
    static bool broken_state(PGconn* c, const std::string& sqlstate) {
        return PQstatus(c) == CONNECTION_BAD || sqlstate.rfind("08", 0) == 0 || sqlstate.rfind("57P", 0) == 0;
    }

    void exec_simple(PGconn* c, const char* sql) const {
        PGresult* r = PQexec(c, sql);
        const auto st = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail_result(c, r, "statement failed");
        PQclear(r);
    }
};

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
        std::vector<Oid> types(n);
        std::vector<const char*> values(n);
        std::vector<int> lengths(n);
        std::vector<int> formats(n, 1);
        std::vector<std::uint64_t> ints(n);
        for (std::size_t i = 0; i < n; ++i) {
            const sql::Param& p = params[i];
            if (p.kind == sql::Param::Kind::Int) {
                ints[i] = be64(static_cast<std::uint64_t>(p.number));
                types[i] = kInt8;
                values[i] = reinterpret_cast<const char*>(&ints[i]);
                lengths[i] = 8;
            } else {
                types[i] = p.kind == sql::Param::Kind::Text ? kText : kBytea;
                values[i] = p.bytes.data() != nullptr ? p.bytes.data() : "";
                lengths[i] = static_cast<int>(p.bytes.size());
            }
        }
        // Each statement is parsed and planned once per connection (named by
        // its text's address, which is static).
        auto it = prepared_.find(sql_text);
        if (it == prepared_.end()) {
            char name[32];
            std::snprintf(name, sizeof name, "zk%zx", reinterpret_cast<std::size_t>(sql_text));
            if (PQsendPrepare(conn_, name, sql_text, static_cast<int>(n), types.data()) != 1) {
                fail_connection("cannot send");
            }
            it = prepared_.emplace(sql_text, name).first;
            pending_.push_back(Pending{nullptr, sql_text});
        }
        // libpq copies the parameters into its buffer here.
        if (PQsendQueryPrepared(conn_, it->second.c_str(), static_cast<int>(n), values.data(), lengths.data(),
                                formats.data(), 1) != 1) {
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
                if (p.rows != nullptr) *p.rows = rows_of(r);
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

    static std::vector<sql::Row> rows_of(PGresult* r) {
        std::vector<sql::Row> rows(static_cast<std::size_t>(PQntuples(r)));
        const int cols = PQnfields(r);
        for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
            rows[row].resize(static_cast<std::size_t>(cols));
            for (int c = 0; c < cols; ++c) {
                if (PQgetisnull(r, row, c)) continue;
                const char* p = PQgetvalue(r, row, c);
                const int len = PQgetlength(r, row, c);
                const Oid t = PQftype(r, c);
                if (t == kInt8 || t == kInt4) {
                    rows[row][c].type = sql::Value::Type::Integer;
                    rows[row][c].number = read_be(p, len);
                } else {
                    rows[row][c].type = sql::Value::Type::Other;
                    rows[row][c].bytes.assign(p, static_cast<std::size_t>(len));
                }
            }
        }
        return rows;
    }

    const PostgresCheckpointStore::Impl& impl_;
    PGconn* conn_;
    std::unordered_map<const char*, std::string>& prepared_;
    std::deque<Pending> pending_;
    bool synced_ = false;
};

}  // namespace

namespace {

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

}  // namespace

PostgresCheckpointStore::PostgresCheckpointStore(const std::string& conn_str, std::size_t pool_size)
    : pool_size_(pool_size), impl_(std::make_unique<Impl>()) {
    if (pool_size == 0) throw std::invalid_argument("PostgresCheckpointStore: pool_size must be at least 1");
    if (conn_str.find('\0') != std::string::npos) {
        throw std::invalid_argument("PostgresCheckpointStore: the connection string must not contain NUL characters");
    }
    impl_->conn_str = conn_str;
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(conn_str.c_str(), &err);
    if (opts == nullptr) {
        // libpq's message may quote pieces of the string: leave it out.
        if (err != nullptr) PQfreemem(err);
        throw std::invalid_argument("PostgresCheckpointStore: the connection string is not valid libpq syntax");
    }
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
        if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr) impl_->password = o->val;
    }
    PQconninfoFree(opts);

    impl_->conns.assign(pool_size, nullptr);
    impl_->prepared.resize(pool_size);
    try {
        for (std::size_t i = 0; i < pool_size; ++i) impl_->conns[i] = impl_->connect();
        impl_->exec_simple(impl_->conns[0], "BEGIN");
        try {
            impl_->exec_simple(impl_->conns[0], kSchemaLock);
            impl_->exec_simple(impl_->conns[0], sql::schema(kDialect).c_str());
            impl_->exec_simple(impl_->conns[0], "COMMIT");
        } catch (...) {
            PQclear(PQexec(impl_->conns[0], "ROLLBACK"));
            throw;
        }
    } catch (const PgError& e) {
        throw std::runtime_error(e.what());
    }
    for (std::size_t i = pool_size; i > 0; --i) impl_->idle.push_back(i - 1);
}

PostgresCheckpointStore::~PostgresCheckpointStore() = default;

void PostgresCheckpointStore::transaction(bool write, const std::function<void(sql::Session&)>& fn) const {
    with_transaction(*impl_, reconnects_, fn);
}

}  // namespace zelmarik::graph
