// SqliteCheckpointStore: the SQL checkpoint store over an SQLite session.
#include <zelmarik/sqlite/sqlite_checkpoint_store.hpp>

#include <zelmarik/core/graph/sql_checkpoints.hpp>
#include <zelmarik/sqlite/sqlite_session.hpp>

namespace zelmarik::graph {

namespace {

const sql::Dialect kDialect{"INTEGER PRIMARY KEY AUTOINCREMENT", "INTEGER PRIMARY KEY", "INTEGER", "BLOB"};

}  // namespace

SqliteCheckpointStore::SqliteCheckpointStore(const std::string& db_path)
    : db_(std::make_unique<sqlite::SqliteSession>(db_path, "SqliteCheckpointStore", sql::schema(kDialect),
                                                  "db_path")) {}

SqliteCheckpointStore::~SqliteCheckpointStore() = default;

void SqliteCheckpointStore::transaction(bool write, const std::function<void(sql::Session&)>& fn) const {
    db_->transaction(write, fn);
}

}  // namespace zelmarik::graph
