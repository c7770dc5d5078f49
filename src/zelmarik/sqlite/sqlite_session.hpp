#pragma once
// One SQLite connection as an sql::Session: bound parameters only, prepared
// statements cached by the address of their text, one transaction per call
// of `transaction` under the connection's mutex; a process made by fork()
// opens the file again instead of using the parent's connection.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <zelmarik/core/graph/sql_checkpoints.hpp>

namespace zelmarik::sqlite {

// The newest layout of the zelmarik_ tables this build knows: a file's
// PRAGMA user_version, shared by every store that keeps tables in it (the
// checkpoint store's upgrades are in sqlite_checkpoint_store.cpp).
inline constexpr std::int64_t kNewestLayout = 3;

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
    // A file whose user_version is above kNewestLayout (a later build's, or
    // another program's) or below 0 is refused before anything is written
    // to it, naming the file: the tables this build would add or read there
    // need not be the ones that file keeps.
    // `upgrade`, when given, runs next in the schema's transaction: it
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

    // The database file's full name as SQLite opened it ("" for a database
    // in memory or a temporary one).
    std::string file_name() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelmarik::sqlite
