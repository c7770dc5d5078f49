#pragma once
// One SQLite connection as an sql::Session: bound parameters only, prepared
// statements cached by the address of their text, one transaction per call
// of `transaction` under the connection's mutex; a process made by fork()
// opens the file again instead of using the parent's connection.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <zelmarik/core/graph/sql_checkpoints.hpp>

namespace zelmarik::sqlite {

class ZK_API SqliteSession {
public:
    // Opens (creating when missing) `db_path`: NUL characters refused, URIs
    // as SQLite reads them, ":memory:" a private database. The busy timeout
    // is set before anything else, then WAL and synchronous=NORMAL, then
    // `schema` runs in one transaction. While other processes set up the same
    // new file, the WAL switch and the schema are tried again (within the
    // busy timeout) instead of failing with "database is locked".
    // `owner` names the store in error messages, `path_argument` the path in
    // the NUL refusal.
    // `upgrade`, when given, runs first in the schema's transaction: it
    // brings a file of an older layout to the current one (a kill part way
    // leaves the file as it was).
    // In a child made by fork(), a file's connection is the parent's and is
    // not used: the first use of any session in the child closes every
    // inherited file connection (without a checkpoint of the WAL, which the
    // parent may be using) and each session opens its file again, as above,
    // on its next use. A database in memory stays the child's own copy.
    // fork() waits for the transactions in progress to end.
    SqliteSession(const std::string& db_path, std::string owner, const std::string& schema,
                  std::string_view path_argument = "database_path",
                  std::function<void(graph::sql::Session&)> upgrade = {});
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
