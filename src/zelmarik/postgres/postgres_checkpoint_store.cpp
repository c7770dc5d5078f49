#include <zelmarik/graph/postgres_checkpoint_store.hpp>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <libpq-fe.h>

#include <zelmarik/graph/sql_checkpoints.hpp>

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
        cv.wait(lock, [&] { return !idle.empty(); });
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

// One statement at a time on one pooled connection, parameters and results
// in binary form.
class PgSession final : public sql::Session {
public:
    PgSession(const PostgresCheckpointStore::Impl& impl, PGconn* conn,
              std::unordered_map<const char*, std::string>& prepared)
        : impl_(impl), conn_(conn), prepared_(prepared) {}

    std::vector<sql::Row> execute(const char* sql_text, const sql::Param* params, std::size_t n) override {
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
        // Each statement is parsed and planned once per connection.
        auto it = prepared_.find(sql_text);
        if (it == prepared_.end()) {
            std::string name = "zk" + std::to_string(prepared_.size());
            PGresult* r = PQprepare(conn_, name.c_str(), sql_text, static_cast<int>(n), types.data());
            if (r == nullptr || PQresultStatus(r) != PGRES_COMMAND_OK) impl_.fail_result(conn_, r, "prepare failed");
            PQclear(r);
            it = prepared_.emplace(sql_text, std::move(name)).first;
        }
        PGresult* r = PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(n), values.data(), lengths.data(),
                                     formats.data(), 1);
        const auto st = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) impl_.fail_result(conn_, r, "statement failed");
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
                    rows[row][c].number = read_be(p, len);
                } else {
                    rows[row][c].bytes.assign(p, static_cast<std::size_t>(len));
                }
            }
        }
        PQclear(r);
        return rows;
    }

    void lock_thread(const std::string& thread_id) override {
        const auto key = static_cast<std::int64_t>(checkpoint_detail::fnv1a64(thread_id.data(), thread_id.size()));
        run("SELECT pg_advisory_xact_lock($1)", {sql::Param::integer(key)});
    }

private:
    const PostgresCheckpointStore::Impl& impl_;
    PGconn* conn_;
    std::unordered_map<const char*, std::string>& prepared_;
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
    auto replace = [&] {
        if (impl.conns[slot] != nullptr) PQfinish(impl.conns[slot]);
        impl.conns[slot] = nullptr;
        impl.prepared[slot].clear();
        impl.conns[slot] = impl.connect();
        reconnects.fetch_add(1, std::memory_order_acq_rel);
    };
    for (int attempt = 0;; ++attempt) {
        try {
            if (impl.conns[slot] == nullptr || PQstatus(impl.conns[slot]) != CONNECTION_OK) replace();
            PGconn* c = impl.conns[slot];
            PgSession session(impl, c, impl.prepared[slot]);
            impl.exec_simple(c, "BEGIN");
            try {
                fn(session);
                impl.exec_simple(c, "COMMIT");
                return;
            } catch (...) {
                if (PQstatus(c) == CONNECTION_OK) PQclear(PQexec(c, "ROLLBACK"));
                throw;
            }
        } catch (const PgError& e) {
            if (!e.broken || attempt > 0) throw std::runtime_error(e.what());
            if (impl.conns[slot] != nullptr) {
                PQfinish(impl.conns[slot]);
                impl.conns[slot] = nullptr;
            }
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
