#pragma once
// The tables of the SQL checkpoint stores, as CREATE statements for one
// database's column types (the layout kept by PostgreSQL; SQLite has its own,
// see sqlite_checkpoint_store.cpp).
#include <string>

#include <zelmarik/core/export.hpp>

namespace zelmarik::graph::sql {

// Column types of one database, for schema().
struct Dialect {
    const char* ordered_key;  // key column whose values grow with each insert
    const char* row_key;      // key column assigned on insert
    const char* integer;      // 64-bit integer
    const char* bytes;        // binary string
};
// The CREATE statements (IF NOT EXISTS) of the four tables and their indexes.
// A checkpoint row's channel_count is the number of its rows in
// zelmarik_checkpoint_values (NULL in rows written before the column was
// added: not checked).
ZK_API std::string schema(const Dialect& dialect);
// The column channel_count added to a table made before it existed.
ZK_API std::string add_channel_count(const Dialect& dialect);
}  // namespace zelmarik::graph::sql
