// SqliteCheckpointStore: the SQL checkpoint store over an SQLite session,
// its layout (the channel list inside each checkpoint's row) and the upgrade
// of files of the earlier layouts.
#include <zelmarik/sqlite/sqlite_checkpoint_store.hpp>

#include <stdexcept>

#include <zelmarik/core/graph/checkpoint_values.hpp>
#include <zelmarik/core/graph/sql_checkpoints.hpp>
#include <zelmarik/sqlite/sqlite_session.hpp>
#include <zelmarik/sqlite/sqlite_thread_lock.hpp>

namespace zelmarik::graph {

namespace {

using sql::Param;

// Layout 3 (PRAGMA user_version): a step writes its checkpoint row (which
// lists its channels and their value ids) and the values that changed; an
// index by thread for the latest and the history, one by id that also keeps
// ids unique per thread. A seq is never given twice, so that a remembered
// parent row cannot be mistaken for a newer one: the row goes in with seq =
// 1 + the greater of the highest seq and zelmarik_seq_floor, which is raised
// to the highest seq before rows are deleted. (Layout 2 had AUTOINCREMENT for
// this, whose counter row is one more page written by every step.)
#define ZK_CHECKPOINTS_COLUMNS \
    "(\n" \
    "  seq INTEGER PRIMARY KEY,\n" \
    "  thread_id TEXT NOT NULL,\n" \
    "  checkpoint_id TEXT NOT NULL,\n" \
    "  parent_id TEXT NOT NULL,\n" \
    "  current_node TEXT NOT NULL,\n" \
    "  next_nodes BLOB NOT NULL,\n" \
    "  phase INTEGER NOT NULL,\n" \
    "  barrier_state BLOB NOT NULL,\n" \
    "  channel_versions BLOB NOT NULL,\n" \
    "  metadata BLOB NOT NULL,\n" \
    "  step INTEGER NOT NULL,\n" \
    "  ts INTEGER NOT NULL,\n" \
    "  schema_version INTEGER NOT NULL,\n" \
    "  values_kind INTEGER NOT NULL,\n" \
    "  channels BLOB NOT NULL)"

#define ZK_SEQ_FLOOR \
    "CREATE TABLE IF NOT EXISTS zelmarik_seq_floor (\n" \
    "  id INTEGER PRIMARY KEY CHECK (id = 0),\n" \
    "  seq INTEGER NOT NULL)"

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS zelmarik_checkpoints " ZK_CHECKPOINTS_COLUMNS ";\n"
    ZK_SEQ_FLOOR ";\n"
           "CREATE UNIQUE INDEX IF NOT EXISTS zelmarik_checkpoints_key ON zelmarik_checkpoints "
           "(checkpoint_id, thread_id);\n"
           "CREATE INDEX IF NOT EXISTS zelmarik_checkpoints_thread ON zelmarik_checkpoints (thread_id, seq);\n"
           "CREATE TABLE IF NOT EXISTS zelmarik_blobs (\n"
           "  blob_id INTEGER PRIMARY KEY,\n"
           "  thread_id TEXT NOT NULL,\n"
           "  hash INTEGER NOT NULL,\n"
           "  data BLOB NOT NULL);\n"
           "CREATE INDEX IF NOT EXISTS zelmarik_blobs_hash ON zelmarik_blobs (thread_id, hash);\n"
           "CREATE TABLE IF NOT EXISTS zelmarik_writes (\n"
           "  idx INTEGER PRIMARY KEY,\n"
           "  thread_id TEXT NOT NULL,\n"
           "  checkpoint_id TEXT NOT NULL,\n"
           "  task_id TEXT NOT NULL,\n"
           "  task_path TEXT NOT NULL,\n"
           "  node_name TEXT NOT NULL,\n"
           "  writes BLOB NOT NULL,\n"
           "  command BLOB NOT NULL,\n"
           "  sends BLOB NOT NULL,\n"
           "  step INTEGER NOT NULL,\n"
           "  ts INTEGER NOT NULL,\n"
           "  UNIQUE (thread_id, checkpoint_id, task_id));\n";

// The layout this build writes (PRAGMA user_version).
constexpr std::int64_t kLayout = sqlite::kNewestLayout;

// Fills zelmarik_checkpoints_new, a table of the current layout, by `copy`.
void rebuild_checkpoints(sql::Session& s, const char* copy) {
    s.run("CREATE TABLE zelmarik_checkpoints_new " ZK_CHECKPOINTS_COLUMNS, {});
    s.run(copy, {});
}

bool has_table(sql::Session& s, const char* name) {
    return !s.run("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = $1", {Param::text(name)}).empty();
}

// Puts zelmarik_checkpoints_new in the old table's place (whose indexes go
// with it). The old table's AUTOINCREMENT counter, read before it goes,
// becomes the seq floor.
void replace_checkpoints(sql::Session& s) {
    const bool counted = has_table(s, "sqlite_sequence");
    std::int64_t given = 0;
    if (counted) {
        auto counter = s.run("SELECT seq FROM sqlite_sequence WHERE name = 'zelmarik_checkpoints'", {});
        given = counter.empty() ? 0 : counter[0][0].number;
    }
    s.run("DROP TABLE zelmarik_checkpoints", {});
    s.run("ALTER TABLE zelmarik_checkpoints_new RENAME TO zelmarik_checkpoints", {});
    if (counted) s.run("DELETE FROM sqlite_sequence WHERE name = 'zelmarik_checkpoints'", {});
    s.run(ZK_SEQ_FLOOR, {});
    s.run("INSERT INTO zelmarik_seq_floor (id, seq) SELECT 0, max($1, coalesce((SELECT max(seq) FROM "
          "zelmarik_checkpoints), 0), coalesce((SELECT seq FROM zelmarik_seq_floor), 0)) WHERE true "
          "ON CONFLICT (id) DO UPDATE SET seq = excluded.seq",
          {Param::integer(given)});
}

// Layout 1 to 3: the checkpoints table anew with each row's channel list
// built from its rows in zelmarik_checkpoint_values, which is dropped with
// the old indexes.
void upgrade_from_rows(sql::Session& s) {
    rebuild_checkpoints(
        s, "INSERT INTO zelmarik_checkpoints_new (seq, thread_id, checkpoint_id, parent_id, current_node, "
           "next_nodes, phase, barrier_state, channel_versions, metadata, step, ts, schema_version, values_kind, "
           "channels) SELECT seq, thread_id, checkpoint_id, parent_id, current_node, next_nodes, phase, "
           "barrier_state, channel_versions, metadata, step, ts, schema_version, values_kind, x'80' FROM "
           "zelmarik_checkpoints");
    // Each checkpoint's rows in order, as one list.
    std::int64_t seq = -1;
    json list = json::array();
    auto flush = [&] {
        if (seq < 0) return;
        const std::string bytes = checkpoint_detail::encode_value(list);
        s.run("UPDATE zelmarik_checkpoints_new SET channels = $1 WHERE seq = $2",
              {Param::blob(bytes), Param::integer(seq)});
        list = json::array();
    };
    for (auto& row : s.run("SELECT seq, channel, blob_id FROM zelmarik_checkpoint_values ORDER BY seq, pos", {})) {
        if (row[0].number != seq) {
            flush();
            seq = row[0].number;
        }
        list.push_back(json::array({std::move(row[1].bytes), row[2].number}));
    }
    flush();
    s.run("DROP TABLE zelmarik_checkpoint_values", {});
    replace_checkpoints(s);
}

// Layout 2 to 3: the checkpoints table anew without AUTOINCREMENT, rows as
// they are.
void upgrade_autoincrement(sql::Session& s) {
    rebuild_checkpoints(
        s, "INSERT INTO zelmarik_checkpoints_new (seq, thread_id, checkpoint_id, parent_id, current_node, "
           "next_nodes, phase, barrier_state, channel_versions, metadata, step, ts, schema_version, values_kind, "
           "channels) SELECT seq, thread_id, checkpoint_id, parent_id, current_node, next_nodes, phase, "
           "barrier_state, channel_versions, metadata, step, ts, schema_version, values_kind, channels FROM "
           "zelmarik_checkpoints");
    replace_checkpoints(s);
}

// Brings the file at `path` to layout 3, in the set-up transaction (a kill
// part way leaves the file as it was), or refuses it, leaving it as it was.
// The layout is the file's user_version, checked against its tables:
// - no checkpoints table: a new file (user_version 0) gets layout 3; one of
//   layout 3 gets its tables again; anything else is refused.
// - layout 1 (user_version 0; the first builds set none) keeps a row per
//   channel in zelmarik_checkpoint_values: the lists are built from those
//   rows. A layout-1 file without that table is damaged.
// - layout 2 (seq AUTOINCREMENT, the list in the row): rows as they are.
// - layout 3: nothing is done, and user_version is not written.
// A layout above 3 or below 0 is refused by the session (for every store of
// the file), a user_version that names a layout the tables are not of here. A zelmarik_checkpoint_values table in a file of layout
// 2 or 3 is left alone while empty (an earlier build opening the file
// creates it so) and refused when it holds rows: the file's lists are its
// values, never those rows.
void upgrade(sql::Session& s, const std::string& path) {
    auto refuse = [&](const std::string& why) {
        throw std::runtime_error("SqliteCheckpointStore: " + why + " (database '" + path + "')");
    };
    auto version = s.run("PRAGMA user_version", {});
    const std::int64_t layout = version.empty() ? 0 : version[0][0].number;
    const std::string stated = "user_version " + std::to_string(layout);
    // (A layout above 3 or below 0 the session has refused already.)
    const bool has_values = has_table(s, "zelmarik_checkpoint_values");
    if (!has_table(s, "zelmarik_checkpoints")) {
        if (layout == kLayout) return;
        if (layout != 0 || has_values) {
            refuse(stated + " names layout " + std::to_string(layout) +
                   ", but the file has no zelmarik_checkpoints table; it is left as it is");
        }
        s.run("PRAGMA user_version = 3", {});
        return;
    }
    const bool in_row =
        !s.run("SELECT 1 FROM pragma_table_info('zelmarik_checkpoints') WHERE name = 'channels'", {}).empty();
    if (!in_row) {
        if (layout > 1) {
            refuse(stated + " names layout " + std::to_string(layout) +
                   ", but zelmarik_checkpoints keeps no channel lists (layout 1); the file is left as it is");
        }
        if (!has_values) refuse("damaged database: table zelmarik_checkpoint_values is missing");
        upgrade_from_rows(s);
        s.run("PRAGMA user_version = 3", {});
        return;
    }
    if (layout < 2) {
        refuse(stated + " names layout 1, but zelmarik_checkpoints keeps channel lists (layout 2 or 3); "
               "the file is left as it is");
    }
    if (has_values && !s.run("SELECT 1 FROM zelmarik_checkpoint_values LIMIT 1", {}).empty()) {
        refuse("zelmarik_checkpoint_values holds rows, but the file is of layout " + std::to_string(layout) +
               ", whose checkpoints keep their channel lists in their rows; the file is left as it is");
    }
    // Layout 2 gave seq by AUTOINCREMENT; layout 3 by its floor.
    const bool autoincrement =
        !s.run("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'zelmarik_checkpoints' AND "
               "sql LIKE '%AUTOINCREMENT%'",
               {})
             .empty();
    if (autoincrement != (layout == 2)) {
        refuse(stated + " names layout " + std::to_string(layout) + ", but zelmarik_checkpoints is of layout " +
               (autoincrement ? "2 (seq AUTOINCREMENT)" : "3 (no AUTOINCREMENT)") + "; the file is left as it is");
    }
    if (layout == kLayout) return;
    upgrade_autoincrement(s);
    s.run("PRAGMA user_version = 3", {});
}

// The name of a shared-cache database in memory ("file:NAME?mode=memory&
// cache=shared", "file::memory:?cache=shared"), which every connection of
// the process opening that name shares; "" for any other path.
std::string shared_memory_name(const std::string& path) {
    if (path.rfind("file:", 0) != 0) return {};
    const std::size_t q = path.find('?');
    const std::string name = path.substr(5, q == std::string::npos ? std::string::npos : q - 5);
    const std::string query = q == std::string::npos ? std::string() : "&" + path.substr(q + 1);
    const std::size_t hash = query.find('#');
    const std::string params = "&" + query.substr(1, hash == std::string::npos ? std::string::npos : hash - 1) + "&";
    if (params.find("&cache=shared&") == std::string::npos) return {};
    return name;
}

}  // namespace

SqliteCheckpointStore::SqliteCheckpointStore(const std::string& db_path)
    : db_(std::make_unique<sqlite::SqliteSession>(db_path, "SqliteCheckpointStore", kSchema, "db_path",
                                                  [path = db_path](sql::Session& s) { upgrade(s, path); })),
      file_(db_->file_name()),
      shared_(file_.empty() ? shared_memory_name(db_path) : std::string()) {}

SqliteCheckpointStore::~SqliteCheckpointStore() = default;

std::unique_ptr<ThreadHold> SqliteCheckpointStore::hold_thread(const std::string& thread_id,
                                                               const std::string& writer) {
    if (!shared_.empty()) return hold_in_process("sqlite-memory:" + shared_, thread_id, writer);
    if (file_.empty()) return CheckpointStore::hold_thread(thread_id, writer);
    return sqlite::hold_file_thread(file_, thread_id, writer, "SqliteCheckpointStore");
}

WriterState SqliteCheckpointStore::claim_writer(const std::string& writer_id) {
    if (file_.empty()) {
        // Another process (the parent of a fork) writes its own copy.
        const WriterState here = writer_state_here(writer_id);
        return here == WriterState::Unknown ? WriterState::Gone : here;
    }
    return sqlite::file_writer_state(file_, writer_id, "SqliteCheckpointStore");
}

void SqliteCheckpointStore::transaction(bool write, const std::function<void(sql::Session&)>& fn) const {
    db_->transaction(write, fn);
}

}  // namespace zelmarik::graph
