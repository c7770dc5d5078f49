// The CREATE statements of the zelmarik_ tables for one database's column
// types.
#include <zelmarik/core/graph/sql_schema.hpp>

namespace zelmarik::graph::sql {

// The statements are built from the dialect's types: d.integer, d.bytes, ordered_key for seq, and
// row_key for blob_id and idx. Every statement uses IF NOT EXISTS, so running it again leaves
// existing tables and indexes in place. channel_count alone is nullable, and readers skip the
// count check on NULL. The (thread_id, seq) and (checkpoint_id, seq) indexes serve the readers'
// ORDER BY seq DESC lookups.
std::string schema(const Dialect& d) {
    const std::string i = d.integer, b = d.bytes;
    return "CREATE TABLE IF NOT EXISTS zelmarik_checkpoints (\n"
           "  seq " + std::string(d.ordered_key) + ",\n"
           "  thread_id TEXT NOT NULL,\n"
           "  checkpoint_id TEXT NOT NULL,\n"
           "  parent_id TEXT NOT NULL,\n"
           "  current_node TEXT NOT NULL,\n"
           "  next_nodes " + b + " NOT NULL,\n"
           "  phase " + i + " NOT NULL,\n"
           "  barrier_state " + b + " NOT NULL,\n"
           "  channel_versions " + b + " NOT NULL,\n"
           "  metadata " + b + " NOT NULL,\n"
           "  step " + i + " NOT NULL,\n"
           "  ts " + i + " NOT NULL,\n"
           "  schema_version " + i + " NOT NULL,\n"
           "  values_kind " + i + " NOT NULL,\n"
           "  channel_count " + i + ",\n"
           "  UNIQUE (thread_id, checkpoint_id));\n"
           "CREATE INDEX IF NOT EXISTS zelmarik_checkpoints_thread ON zelmarik_checkpoints (thread_id, seq);\n"
           "CREATE INDEX IF NOT EXISTS zelmarik_checkpoints_id ON zelmarik_checkpoints (checkpoint_id, seq);\n"
           "CREATE TABLE IF NOT EXISTS zelmarik_blobs (\n"
           "  blob_id " + d.row_key + ",\n"
           "  thread_id TEXT NOT NULL,\n"
           "  hash " + i + " NOT NULL,\n"
           "  data " + b + " NOT NULL);\n"
           "CREATE INDEX IF NOT EXISTS zelmarik_blobs_hash ON zelmarik_blobs (thread_id, hash);\n"
           "CREATE TABLE IF NOT EXISTS zelmarik_checkpoint_values (\n"
           "  seq " + i + " NOT NULL,\n"
           "  pos " + i + " NOT NULL,\n"
           "  channel TEXT NOT NULL,\n"
           "  blob_id " + i + " NOT NULL,\n"
           "  PRIMARY KEY (seq, pos));\n"
           "CREATE INDEX IF NOT EXISTS zelmarik_checkpoint_values_blob ON zelmarik_checkpoint_values (blob_id);\n"
           "CREATE TABLE IF NOT EXISTS zelmarik_writes (\n"
           "  idx " + d.row_key + ",\n"
           "  thread_id TEXT NOT NULL,\n"
           "  checkpoint_id TEXT NOT NULL,\n"
           "  task_id TEXT NOT NULL,\n"
           "  task_path TEXT NOT NULL,\n"
           "  node_name TEXT NOT NULL,\n"
           "  writes " + b + " NOT NULL,\n"
           "  command " + b + " NOT NULL,\n"
           "  sends " + b + " NOT NULL,\n"
           "  step " + i + " NOT NULL,\n"
           "  ts " + i + " NOT NULL,\n"
           "  UNIQUE (thread_id, checkpoint_id, task_id));\n";
}

// Adds channel_count to a checkpoints table that lacks it. The column type is appended by
// add_channel_count. The column has no NOT NULL, so existing rows read NULL and are not
// count-checked.
const char* const kAddChannelCount = "ALTER TABLE zelmarik_checkpoints ADD COLUMN IF NOT EXISTS channel_count ";

std::string add_channel_count(const Dialect& d) { return std::string(kAddChannelCount) + d.integer; }

}  // namespace zelmarik::graph::sql
