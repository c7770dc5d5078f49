// The PostgreSQL store's pool of libpq connections (see pg_connection.hpp).
#include "pg_connection.hpp"

#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>

namespace zelmarik::graph {

namespace {
void no_notices(void*, const char*) {}
}  // namespace

using pg::PgError;

PostgresCheckpointStore::Impl::~Impl() {
    for (PGconn* c : conns) {
        if (c != nullptr) PQfinish(c);
    }
}

std::string PostgresCheckpointStore::Impl::scrub(std::string text) const {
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

PGconn* PostgresCheckpointStore::Impl::connect() const {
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

std::size_t PostgresCheckpointStore::Impl::acquire() {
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

void PostgresCheckpointStore::Impl::release(std::size_t slot) {
    {
        std::lock_guard<std::mutex> lock(mu);
        idle.push_back(slot);
    }
    cv.notify_one();
}

void PostgresCheckpointStore::Impl::fail_result(PGconn* c, PGresult* r, const char* context) const {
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

// Its status is bad, or the statement failed with a connection exception
// (class 08) or an operator intervention that ends the session (57P..).
bool PostgresCheckpointStore::Impl::broken_state(PGconn* c, const std::string& sqlstate) {
    return PQstatus(c) == CONNECTION_BAD || sqlstate.rfind("08", 0) == 0 || sqlstate.rfind("57P", 0) == 0;
}

void PostgresCheckpointStore::Impl::exec_simple(PGconn* c, const char* sql) const {
    PGresult* r = PQexec(c, sql);
    const auto st = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail_result(c, r, "statement failed");
    PQclear(r);
}

}  // namespace zelmarik::graph
