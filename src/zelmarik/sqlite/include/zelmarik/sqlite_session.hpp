#pragma once
// One SQLite connection as an sql::Session: bound parameters only, prepared
// statements cached by the address of their text, one transaction per call
// of `transaction` under the connection's mutex.
#include <functional>
#include <memory>
#include <string>

#include <zelmarik/graph/sql_checkpoints.hpp>

namespace zelmarik::sqlite {

class ZK_API SqliteSession {
public:
    // Opens (creating when missing) `db_path` the way the checkpoint store
    // does: NUL characters refused, URIs as SQLite reads them, ":memory:" a
    // private database. The busy timeout is set before anything else, then
    // WAL and synchronous=NORMAL, then `schema` runs in one transaction.
    // `owner` names the store in error messages.
    SqliteSession(const std::string& db_path, std::string owner, const char* schema);
    ~SqliteSession();
    SqliteSession(const SqliteSession&) = delete;
    SqliteSession& operator=(const SqliteSession&) = delete;

    // Runs fn in one transaction (BEGIN IMMEDIATE when `write`): committed
    // when fn returns, rolled back when it throws.
    void transaction(bool write, const std::function<void(graph::sql::Session&)>& fn);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelmarik::sqlite
