#pragma once
// The PostgreSQL store's connections: the fixed pool of libpq connections,
// how one is opened, and how a failed statement becomes an error whose text
// never holds the connection string or its password.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <libpq-fe.h>

#include <zelmarik/postgres/postgres_checkpoint_store.hpp>

namespace zelmarik::graph {

namespace pg {

// An error of one statement. `broken` is set when the connection itself is
// gone, so that a fresh connection may succeed.
struct PgError : std::runtime_error {
    bool broken;
    PgError(const std::string& what, bool broken_) : std::runtime_error(what), broken(broken_) {}
};

}  // namespace pg

struct PostgresCheckpointStore::Impl {
    std::string conn_str;  // kept to reconnect; never part of a message
    std::string password;  // removed from every message, whatever its source
    std::vector<PGconn*> conns;
    // Per connection: the statements prepared on it, by SQL text address.
    std::vector<std::unordered_map<const char*, std::string>> prepared;
    std::vector<std::size_t> idle;
    std::mutex mu;
    std::condition_variable cv;

    ~Impl();

    // Removes the password (and the whole connection string) from a text.
    std::string scrub(std::string text) const;

    // Opens a connection; throws PgError (broken) when it cannot.
    PGconn* connect() const;

    // Takes an idle pool slot, waiting for one; the host may end the wait.
    std::size_t acquire();
    void release(std::size_t slot);

    // Throws the error of a failed result (freed here).
    [[noreturn]] void fail_result(PGconn* c, PGresult* r, const char* context) const;

    // The connection is gone (so a new one may succeed).
    static bool broken_state(PGconn* c, const std::string& sqlstate);

    void exec_simple(PGconn* c, const char* sql) const;
};

}  // namespace zelmarik::graph
