#pragma once
// Checkpoints in one SQLite file, shared by every process that opens it.
#include <memory>
#include <string>

#include <zelmarik/core/graph/sql_checkpoints.hpp>

namespace zelmarik::sqlite {
class SqliteSession;
}

namespace zelmarik::graph {

// The file is opened (and created when missing) by the constructor, which
// also creates the zelmarik_ tables, switches the file to WAL mode and sets a
// busy timeout, so several processes can read and write it at once. Channel
// values are stored once per thread and shared between checkpoints; each
// operation (a checkpoint with its pending writes included) is one
// transaction. Every value reaches SQL as a bound parameter. ":memory:" gives
// a private database that lives as long as the store.
class ZK_API SqliteCheckpointStore : public SqlCheckpointStore {
public:
    explicit SqliteCheckpointStore(const std::string& db_path);
    ~SqliteCheckpointStore() override;

    // A writer of a thread holds it through a lock on a side file beside
    // the database ("<database>-zkwriters"; sqlite_thread_lock.hpp), which
    // the system lets go when the holding process ends. A database in
    // memory is this process's alone: its writers are held by the store
    // object, or by the database's name for a shared-cache one (every store
    // object over it).
    std::unique_ptr<ThreadHold> hold_thread(const std::string& thread_id, const std::string& writer) override;
    bool holds_across_processes() const noexcept override { return true; }
    // A writer of another process is gone when its byte of the side file is
    // free; a database in memory has none.
    WriterState claim_writer(const std::string& writer_id) override;

protected:
    void transaction(bool write, const std::function<void(sql::Session&)>& fn) const override;

private:
    std::unique_ptr<sqlite::SqliteSession> db_;
    std::string file_;    // the database file ("": in memory)
    std::string shared_;  // a shared-cache database in memory: its name ("": none)
};

}  // namespace zelmarik::graph
